// asset_table: the pages, packed into the program at build time, and how a page's request for
// an application path finds its file.
//
// The build step (tools/pack_assets.cpp) compresses every file of the pages folder with brotli
// and lists them by key: the file's path with "/" separators and a leading "/". Files with the
// same bytes share one stored stream. Nothing is read from disk to show a page, and nothing
// decompressed is kept: each request decompresses its record again.
//
//   const auto& table = orvanta::assets::embedded_assets();
//   if (auto file = orvanta::assets::serve_app_path(table, "/messages")) {
//     reply(file->key, file->bytes);            // "/messages.html"
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::assets {

// AssetRecord is one file of the table: its key and where its compressed stream lies.
struct AssetRecord {
  std::string_view key;
  uint32_t offset;  // into the blob
  uint32_t stored;  // compressed size
  uint32_t size;    // decompressed size
};

// AssetTable is a read-only table over records sorted by key; safe to read from any thread.
class AssetTable {
 public:
  AssetTable(std::span<const AssetRecord> records, const unsigned char* blob)
      : records_(records), blob_(blob) {}

  // find returns the record of exactly this key, or null.
  const AssetRecord* find(std::string_view key) const noexcept;
  // read decompresses the file of this key; none when there is no such key or its stream does
  // not decompress to the recorded size.
  std::optional<std::string> read(std::string_view key) const;
  // stored is the compressed stream of a record.
  std::span<const unsigned char> stored(const AssetRecord& r) const noexcept {
    return {blob_ + r.offset, r.stored};
  }
  std::span<const AssetRecord> records() const noexcept { return records_; }

 private:
  std::span<const AssetRecord> records_;
  const unsigned char* blob_;
};

// embedded_assets is the table built from the pages folder.
const AssetTable& embedded_assets();

// percent_decode decodes %XX escapes; none for a malformed escape. Other bytes pass as they are.
std::optional<std::string> percent_decode(std::string_view text);

// ServedAsset is the answer to one request: the key that matched and the file's bytes.
struct ServedAsset {
  std::string key;
  std::string bytes;
};

// serve_app_path answers a page's request for an application path: one trailing "/" dropped,
// percent-decoded, one leading "/" dropped, empty meaning "index.html"; then the key itself,
// the key + ".html", the key + "/index.html", and last "index.html". None only when even that
// is missing. A record that does not decompress counts as missing at its step.
std::optional<ServedAsset> serve_app_path(const AssetTable& table, std::string_view path);

// content_type is the MIME type sent with a file, from its key's extension.
std::string_view content_type(std::string_view key) noexcept;

}  // namespace orvanta::assets
