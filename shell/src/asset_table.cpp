/*
 * Answers a page's path by trying a short list of keys in turn, looking each up by binary search
 * and decompressing the first that can be read. The table only points at its records and blob, so
 * both must outlive it. Each read has its own decoder and buffer, and therefore shares no changing
 * state with other calls.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace orvanta::assets {

// The search relies on records sorted by key in byte order; in an unsorted table existing keys
// could be missed. lower_bound gives the first key not less than the wanted one, so equality is
// still checked.
const AssetRecord* AssetTable::find(std::string_view key) const noexcept {
  const auto it = std::lower_bound(records_.begin(), records_.end(), key,
                                   [](const AssetRecord& r, std::string_view k) { return r.key < k; });
  if (it == records_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::read(std::string_view key) const {
  const AssetRecord* r = find(key);
  if (!r) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  // The buffer starts at the compressed size and grows; the recorded size is the bound.
  std::string out(std::max<std::size_t>(r->stored, 64), '\0');
  std::size_t in_left = r->stored;
  const uint8_t* in = blob_ + r->offset;
  std::size_t written = 0;
  for (;;) {
    std::size_t out_left = out.size() - written;
    // Computed anew each round because resize may move the buffer.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
    const auto status =
        BrotliDecoderDecompressStream(dec.get(), &in_left, &in, &out_left, &next_out, nullptr);
    written = out.size() - out_left;
    if (written > r->size) return std::nullopt;
    if (status == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // The limit is one byte above the recorded size, so a stream that is too long shows itself
      // by filling that byte. With stored 10 and size 100 the buffer goes from 64 to min(128, 101)
      // = 101.
      out.resize(std::min<std::size_t>(std::max<std::size_t>(out.size() * 2, 64),
                                       std::size_t(r->size) + 1));
      continue;
    }
    return std::nullopt;  // an error, or a stream cut short
  }
  // Input left over after the end of the stream also counts as damage.
  if (written != r->size || in_left != 0) return std::nullopt;
  out.resize(written);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2 and is refused, "%41" has size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<ServedAsset> serve_app_path(const AssetTable& table, std::string_view path) {
  // This happens before decoding, so an encoded slash at the end is kept as part of the name.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> candidates;
  // A malformed escape names no file: only the last fallback answers it.
  if (auto name = percent_decode(path)) {
    if (!name->empty() && name->front() == '/') name->erase(0, 1);
    if (name->empty()) *name = "index.html";
    candidates = {"/" + *name, "/" + *name + ".html", "/" + *name + "/index.html"};
  }
  candidates.emplace_back("/index.html");
  for (auto& key : candidates) {
    if (auto bytes = table.read(key)) return ServedAsset{std::move(key), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view key) noexcept {
  // The comparison is case-sensitive, so "/A.PNG" gets the general type at the end.
  const auto dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

}  // namespace orvanta::assets
