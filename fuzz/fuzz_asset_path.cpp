// The two paths a page names: an application path answered from the asset table, and an asset
// URL's path resolved in the media scope. An answered path is always a record of the table with
// its own bytes; a resolved file always lies below a media folder of the data directory, whatever
// escapes, dots or links the text holds.
#include "fuzz_support.hpp"

#include "asset_scope.hpp"
#include "asset_table.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Tree is a data directory with one media file, a file beside the media folder, one outside,
// and links out of and into the media folder.
struct Tree {
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-fuzz-scope-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    app = root / "app";
    media = app / "crypto/a/devices/d/media";
    fs::create_directories(media);
    std::ofstream(media / "f.bin") << "media";
    std::ofstream(app / "crypto/a/devices/d/keys.bin") << "keys";
    std::ofstream(root / "outside") << "outside";
    fs::create_symlink(root / "outside", media / "out");
    fs::create_directory_symlink(root, media / "up");
    canonical_app = fs::canonical(app);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, app, media, canonical_app;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace assets = orvanta::assets;

  const auto& table = assets::embedded_assets();
  if (auto served = assets::serve_app_path(table, text)) {
    FUZZ_CHECK(table.find(served->key) != nullptr, "served a key the table does not hold");
    FUZZ_CHECK(table.read(served->key) == served->bytes, "served bytes that are not the key's");
  } else {
    FUZZ_CHECK(!table.read("/index.html"), "no answer although index.html exists");
  }

  if (auto decoded = assets::percent_decode(text)) {
    std::string encoded;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : *decoded) {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
    FUZZ_CHECK(assets::percent_decode(encoded) == decoded, "percent decoding does not round trip");
  }

  const Tree& t = tree();
  // The input as a path below the media folder, and as it stands.
  const std::string below = t.media.string() + "/" + std::string(text);
  for (const std::string& path : {below, std::string(text)}) {
    if (auto file = orvanta::resolve_asset_path(t.app, path)) {
      const fs::path rel = file->lexically_relative(t.canonical_app);
      auto it = rel.begin();
      std::vector<fs::path> parts(it, rel.end());
      FUZZ_CHECK(parts.size() >= 6 && parts[0] == "crypto" && parts[2] == "devices" &&
                     parts[4] == "media" && parts[0] != "..",
                 "a file outside the media folders was resolved");
      FUZZ_CHECK(fs::is_regular_file(*file), "a resolved path is not a file");
    }
  }
  return 0;
}
