// codec: strict text encodings of bytes shared by the whole system.
//
// base64 is the standard alphabet with '=' padding. Decoding is strict: canonical padding,
// zero stray bits in the last symbol, and no white space or other characters. Its error texts
// are the ones the pages show:
//   "Invalid symbol {byte}, offset {pos}."   a byte outside the alphabet (or a misplaced '=')
//   "Invalid input length: {n}"              n symbols, a count no valid text can have
//   "Invalid last symbol {byte}, offset {pos}." stray bits in the last symbol
//   "Invalid padding"                        missing, short or excess '=' padding
// The trailing run of '=' is the padding; an '=' anywhere before it is an invalid symbol.
// Checks run in this order and the first failure is reported: every symbol before the padding
// (the first bad one wins), then the symbol count n (n % 4 == 1 is impossible), then the padding
// length (exactly (4 - n % 4) % 4 '='), then the spare bits of the last symbol. The empty text
// decodes to no bytes.
//
// hex is lower case on output and either case on input. base32 is RFC 4648 (A-Z, 2-7) without
// padding, upper case only, with zero spare bits. Their decoders check symbols first, then the
// length, then (base32) the spare bits, and fail with texts of the same shape:
//   "Invalid hex symbol {byte}, offset {pos}."     "Invalid hex length: {n}"
//   "Invalid base32 symbol {byte}, offset {pos}."  "Invalid base32 length: {n}"
//   "Invalid base32 last symbol {byte}, offset {pos}."
#pragma once

#include "orvanta_core/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvanta_core::codec {

// base64_encode writes standard base64 with padding.
std::string base64_encode(ByteView data);

// base64_decode reads strict standard base64 with canonical padding.
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

// The _into forms write into a buffer the caller keeps (its capacity is reused, so a thread
// that only fills buffers allocates nothing); on a decoding failure out's content is undefined.
[[nodiscard]] Result<void> base64_decode_into(std::string_view text, Bytes& out);
void base64_encode_into(ByteView data, std::string& out);

// hex_encode writes two lower-case hex digits per byte, high nibble first.
std::string hex_encode(ByteView data);

// hex_decode reads hex digits (either case); an odd length or another character fails.
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

// base32_encode writes RFC 4648 base32 (A-Z, 2-7) without padding.
std::string base32_encode(ByteView data);

// base32_decode reads RFC 4648 base32 without padding (upper case only).
[[nodiscard]] Result<Bytes> base32_decode(std::string_view text);

// utf8_length is the length of the well-formed UTF-8 character at p, or 0 with `bad` set to the
// length of the maximal ill-formed subpart there (Unicode's "maximal subpart" rule).
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  const unsigned c = p[0];
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  if (end - p < 2 || p[1] < lo || p[1] > hi) {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 2; k < len; ++k) {
    if (static_cast<std::size_t>(end - p) <= k || (p[k] & 0xC0) != 0x80) {
      bad = k;
      return 0;
    }
  }
  return len;
}

// utf8_valid_prefix is the length of the longest well-formed UTF-8 prefix of in: in.size() when
// all of it is well-formed.
std::size_t utf8_valid_prefix(std::string_view in);

// utf8_lossy_append appends in to out as UTF-8, each maximal ill-formed subpart replaced by
// U+FFFD (Unicode's recommended practice: "\xF0\x9F\x98" is one replacement, "\xFF\xFF" two).
// With keep_tail, a character cut off at the very end is returned instead of being replaced,
// so a stream can carry it over to its next chunk.
std::string utf8_lossy_append(std::string_view in, std::string& out, bool keep_tail = false);

// utf8_lossy is the bytes as UTF-8 text with ill-formed parts replaced.
std::string utf8_lossy(ByteView bytes);

// decode_code_point decodes the UTF-8 character at text[pos] and advances pos past it; none
// (pos unchanged) for a malformed sequence: overlong forms, surrogates and values above
// U+10FFFF included.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos);

// next_code_point is decode_code_point where a byte that does not start a well-formed sequence
// decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace orvanta_core::codec
