// codec: strict text encodings of bytes shared by the whole system.
//
// base64 is the standard alphabet with '=' padding. Decoding is strict: canonical padding,
// zero stray bits in the last symbol, and no white space or other characters. Its error texts
// are the ones the pages show:
//   "Invalid symbol {byte}, offset {pos}."   a byte outside the alphabet (or a misplaced '=')
//   "Invalid input length: {n}"              n symbols, a count no valid text can have
//   "Invalid last symbol {byte}, offset {pos}." stray bits in the last symbol
//   "Invalid padding"                        missing, short or excess '=' padding
// hex is lower case on output; base32 is RFC 4648 without padding.
#pragma once

#include "orvanta_core/bytes.hpp"

#include <string>
#include <string_view>

namespace orvanta_core::codec {

// base64_encode writes standard base64 with padding.
std::string base64_encode(ByteView data);

// base64_decode reads strict standard base64 with canonical padding.
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

// hex_encode writes two lower-case hex digits per byte, high nibble first.
std::string hex_encode(ByteView data);

// hex_decode reads hex digits (either case); an odd length or another character fails.
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

// base32_encode writes RFC 4648 base32 (A-Z, 2-7) without padding.
std::string base32_encode(ByteView data);

// base32_decode reads RFC 4648 base32 without padding (upper case only).
[[nodiscard]] Result<Bytes> base32_decode(std::string_view text);

}  // namespace orvanta_core::codec
