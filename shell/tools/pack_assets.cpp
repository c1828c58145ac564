// pack_assets: the build step that turns the pages folder into the embedded asset table.
//
//   orvanta-pack-assets <pages dir> <out.cpp> <out.bin> [function name [more dirs...]]
//
// Every regular file below the folder becomes one record keyed by its path with a leading "/".
// Further folders (generated at build time, such as the emoji set) are packed the same way; a
// key found in two folders is an error.
// Each distinct content is compressed once (brotli, best quality) into out.bin; files with the
// same bytes share that stream. out.cpp lists the records sorted by key and pulls out.bin into
// the program with .incbin, so the compiler never sees the bytes as source text. The table is
// reached through the named function (default embedded_assets). Compressed streams are kept in
// <out.bin>.cache/ by content, so a repack after a page edit compresses only what changed.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  uint64_t offset = 0;
  uint64_t stored = 0;
  uint64_t size = 0;
};

bool printable_key(const std::string& key) {
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string compress(const std::string& data) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(out_size);
  return out;
}

// fnv64 tags the blob in the generated source, so a build cache that hashes only the source
// still sees every change of the bytes.
uint64_t fnv64(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A cached stream counts only when it decodes to exactly the content (a hash may collide).
bool decodes_to(const std::string& packed, const std::string& data) {
  std::string out(data.size(), '\0');
  std::size_t out_size = out.size();
  return BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()),
                                 &out_size, reinterpret_cast<uint8_t*>(out.data())) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         out_size == data.size() && out == data;
}

void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_all(p) == text) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string compress_cached(const fs::path& cache, const std::string& data) {
  std::ostringstream name;
  name << std::hex << fnv64(data) << '-' << std::dec << data.size();
  const fs::path file = cache / name.str();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::string packed = read_all(file);
    if (decodes_to(packed, data)) return packed;
  }
  std::string packed = compress(data);
  fs::create_directories(cache, ec);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << packed;  // a failed write only costs time
  return packed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: orvanta-pack-assets <pages dir> <out.cpp> <out.bin> [function [dirs...]]\n";
    return 2;
  }
  try {
    std::vector<fs::path> roots{argv[1]};
    for (int i = 5; i < argc; ++i) roots.emplace_back(argv[i]);
    const std::string function = argc >= 5 ? argv[4] : "embedded_assets";
    fs::path cache = argv[3];
    cache += ".cache";
    std::string label = "orvanta_asset_blob_";
    label += function;
    std::vector<std::pair<fs::path, fs::path>> files;  // root, file
    for (const auto& root : roots) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.emplace_back(root, e.path());
      }
    }
    std::vector<Entry> entries;
    std::vector<std::size_t> content_of;            // entry -> index into contents
    std::vector<std::string> contents;              // each distinct content once, in first-seen order
    std::map<std::string, std::size_t> by_content;  // content -> its index
    for (const auto& [root, f] : files) {
      Entry e;
      // Appended, not "/" + ...: GCC 12 warns falsely (-Wrestrict) on that form.
      e.key = "/";
      e.key += fs::relative(f, root).generic_string();
      if (!printable_key(e.key)) throw std::runtime_error("file name not printable ASCII: " + e.key);
      std::string data = read_all(f);
      e.size = data.size();
      auto [it, fresh] = by_content.try_emplace(std::move(data), contents.size());
      if (fresh) contents.push_back(it->first);
      content_of.push_back(it->second);
      entries.push_back(std::move(e));
    }
    // Best-quality brotli is slow; the thousands of pictures are compressed on every core.
    std::vector<std::string> packed(contents.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
      for (std::size_t i = next++; i < contents.size(); i = next++) {
        try {
          packed[i] = compress_cached(cache, contents[i]);
        } catch (...) {
          const std::lock_guard lock(failure_mutex);
          failure = std::current_exception();
        }
      }
    };
    std::vector<std::thread> workers;
    const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 1; t < cores; ++t) workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
    if (failure) std::rethrow_exception(failure);
    std::string blob;
    std::vector<uint64_t> offsets(contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      offsets[i] = blob.size();
      blob += packed[i];
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].offset = offsets[content_of[i]];
      entries[i].stored = packed[content_of[i]].size();
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].key == entries[i - 1].key) {
        throw std::runtime_error("file in two folders: " + entries[i].key);
      }
    }

    write_if_changed(argv[3], blob);
    std::ostringstream src;
    src << "// Generated by orvanta-pack-assets from the pages folder; do not edit.\n"
        << "#include \"asset_table.hpp\"\n\n"
        << "// blob " << std::hex << fnv64(blob) << std::dec << ", " << blob.size() << " bytes\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \"" << label << ":\\n\"\n"
        << "        \".incbin \\\"" << fs::absolute(argv[3]).generic_string() << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n"
        << "extern \"C\" const unsigned char " << label << "[];\n\n"
        << "namespace orvanta::assets {\nnamespace {\n"
        << "constexpr AssetRecord kRecords[] = {\n";
    for (const auto& e : entries) {
      src << "    {\"" << e.key << "\", " << e.offset << "u, " << e.stored << "u, " << e.size
          << "u},\n";
    }
    src << "};\n}  // namespace\n\n"
        << "const AssetTable& " << function << "() {\n"
        << "  static const AssetTable table(kRecords, " << label << ");\n"
        << "  return table;\n}\n\n}  // namespace orvanta::assets\n";
    write_if_changed(argv[2], src.str());
  } catch (const std::exception& e) {
    std::cerr << "orvanta-pack-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
