// The asset protocol's scope: only files inside the media folders, decided on the canonical
// path, so escapes by "..", links or percent-encoding are refused.
#include "asset_scope.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// encode percent-encodes every byte but letters and digits, as the page's encodeURIComponent
// would (and more).
std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-scope-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    app = root / "com.orvanta.messenger";
    media = app / "crypto" / "alice" / "devices" / "dev1" / "media";
    fs::create_directories(media);
    fs::create_directories(app / "crypto" / "alice" / "devices" / "dev1" / "sessions");
    write(media / "7_clip.webm", "0123456789");
    write(app / "crypto" / "alice" / "devices" / "dev1" / "prekeys.bin", "secret");
    write(app / "account_settings.json", "{}");
    write(root / "outside.txt", "outside");
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root, app, media;
};

TEST_F(AssetScope, MediaFilesResolveToTheirCanonicalPath) {
  const auto file = resolve_asset_path(app, encode((media / "7_clip.webm").string()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, fs::canonical(media / "7_clip.webm"));
  // Plain (unencoded) paths and an encoded path without the URL's "/" work as well.
  EXPECT_TRUE(resolve_asset_path(app, (media / "7_clip.webm").string()));
  EXPECT_TRUE(resolve_asset_path(app, encode((media / "7_clip.webm").string()).substr(1)));
  // A "." or ".." that stays inside the media folder is fine once canonical.
  EXPECT_TRUE(resolve_asset_path(app, encode((media / "." / "7_clip.webm").string())));
  EXPECT_TRUE(resolve_asset_path(app, encode((media / ".." / "media" / "7_clip.webm").string())));
  // Any login, any device.
  const fs::path bob = app / "crypto" / "bob" / "devices" / "d2" / "media";
  fs::create_directories(bob / "sub");
  write(bob / "sub" / "x.jpg", "x");
  EXPECT_TRUE(resolve_asset_path(app, encode((bob / "sub" / "x.jpg").string())));
}

TEST_F(AssetScope, EverythingElseIsRefused) {
  const fs::path dev = app / "crypto" / "alice" / "devices" / "dev1";
  const std::string refused[] = {
      encode((root / "outside.txt").string()),
      encode((dev / "prekeys.bin").string()),                          // beside media
      encode((app / "account_settings.json").string()),
      encode((media / ".." / "prekeys.bin").string()),                 // ".." out of media
      encode((media / ".." / ".." / ".." / ".." / ".." / ".." / "outside.txt").string()),
      "/" + (media / "%2e%2e" / "prekeys.bin").string(),               // encoded ".."
      "/" + media.string() + "%2F..%2Fprekeys.bin",                    // encoded "/"
      encode(media.string()),                                          // the folder itself
      encode((media / "missing.webm").string()),
      encode("/etc/passwd"),
      encode("relative/7_clip.webm"),
      "/" + (media / "7_clip.webm").string() + "%00.jpg",              // NUL
      "/" + (media / "7_clip.webm").string() + "%",                    // malformed escape
      "/" + (media / "7_clip%zz.webm").string(),
      encode((app / "crypto" / "alice" / "media" / "x").string()),    // not below devices
  };
  for (const auto& path : refused) {
    EXPECT_FALSE(resolve_asset_path(app, path)) << path;
  }
}

TEST_F(AssetScope, SymbolicLinksAreFollowedBeforeTheTest) {
  // A link inside the media folder that points out of it is refused...
  fs::create_symlink(root / "outside.txt", media / "link_out.webm");
  EXPECT_FALSE(resolve_asset_path(app, encode((media / "link_out.webm").string())));
  fs::create_directory_symlink(root, media / "dir_out");
  EXPECT_FALSE(resolve_asset_path(app, encode((media / "dir_out" / "outside.txt").string())));
  // ...and a link from outside into the media folder leads to a file that is inside.
  fs::create_symlink(media / "7_clip.webm", root / "link_in.webm");
  const auto in = resolve_asset_path(app, encode((root / "link_in.webm").string()));
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(*in, fs::canonical(media / "7_clip.webm"));
  // A media folder that is itself a link elsewhere does not widen the scope.
  const fs::path dev2 = app / "crypto" / "eve" / "devices" / "d" ;
  fs::create_directories(dev2);
  fs::create_directory_symlink(root, dev2 / "media");
  EXPECT_FALSE(resolve_asset_path(app, encode((dev2 / "media" / "outside.txt").string())));
}

TEST_F(AssetScope, TheApplicationDirectoryMayItselfBeALink) {
  const fs::path alias = root / "alias";
  fs::create_directory_symlink(app, alias);
  EXPECT_TRUE(resolve_asset_path(alias, encode((media / "7_clip.webm").string())));
  EXPECT_TRUE(resolve_asset_path(app, encode((alias / "crypto/alice/devices/dev1/media/7_clip.webm").string())));
}

}  // namespace
}  // namespace orvanta
