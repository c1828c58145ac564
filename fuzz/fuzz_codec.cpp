// The strict decoders (base64, hex, base32), the lossy UTF-8 decoder and its valid-prefix scan
// on any bytes, with their round trips: decode(encode(x)) == x, and a text a strict decoder
// accepts is the one its encoder writes (hex: up to letter case).
#include "fuzz_support.hpp"

#include <algorithm>
#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz;
  const ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = codec::base64_decode(text))
    FUZZ_CHECK(codec::base64_encode(*d) == text, "base64 accepted a non-canonical text");
  if (auto d = codec::base32_decode(text))
    FUZZ_CHECK(codec::base32_encode(*d) == text, "base32 accepted a non-canonical text");
  if (auto d = codec::hex_decode(text)) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    FUZZ_CHECK(codec::hex_encode(*d) == lower, "hex accepted a text it would not write");
  }

  auto b64 = codec::base64_decode(codec::base64_encode(bytes));
  FUZZ_CHECK(b64 && std::ranges::equal(*b64, bytes), "base64 round trip");
  auto hex = codec::hex_decode(codec::hex_encode(bytes));
  FUZZ_CHECK(hex && std::ranges::equal(*hex, bytes), "hex round trip");
  auto b32 = codec::base32_decode(codec::base32_encode(bytes));
  FUZZ_CHECK(b32 && std::ranges::equal(*b32, bytes), "base32 round trip");

  // The valid prefix is UTF-8, and no character after it would keep it so.
  const std::size_t valid = codec::utf8_valid_prefix(text);
  FUZZ_CHECK(valid <= size && is_utf8(text.substr(0, valid)), "the valid prefix is not UTF-8");
  for (std::size_t k = 1; k <= 4 && valid + k <= size; ++k) {
    FUZZ_CHECK(!is_utf8(text.substr(0, valid + k)), "the valid prefix is not the longest");
  }

  const std::string lossy = codec::utf8_lossy(bytes);
  FUZZ_CHECK(is_utf8(lossy), "lossy decoding is not UTF-8");
  if (is_utf8(text)) FUZZ_CHECK(lossy == text, "lossy decoding changed valid UTF-8");
  // A stream that keeps back a cut-off character ends up with the same text once it is flushed.
  std::string streamed;
  const std::size_t cut = size / 2;
  std::string tail = codec::utf8_lossy_append(text.substr(0, cut), streamed, true);
  FUZZ_CHECK(tail.size() < 4, "kept back more than a character");
  tail += text.substr(cut);
  codec::utf8_lossy_append(tail, streamed, false);
  FUZZ_CHECK(streamed == lossy, "decoding in two pieces differs from decoding at once");
  return 0;
}
