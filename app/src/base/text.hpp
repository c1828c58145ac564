// text: Unicode helpers for UTF-8 text: character classes and decoding.
#pragma once

#include "orvanta_core/codec.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// is_alphanumeric is true for characters with the Unicode Alphabetic property or a numeric
// general category (Nd, Nl, No); ASCII letters and digits included.
bool is_alphanumeric(char32_t c);

// The one UTF-8 decoder is the core's.
using orvanta_core::codec::decode_code_point;
using orvanta_core::codec::next_code_point;

// is_white_space is Unicode's White_Space property.
bool is_white_space(char32_t c);

// contains_white_space tells whether any character of the UTF-8 text has Unicode's White_Space
// property. Bytes that are not UTF-8 are not white space.
bool contains_white_space(std::string_view text);

// utf8_lossy decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Utf8Stream decodes UTF-8 arriving in pieces: a character split between two pieces is kept
// back and decoded whole with the next piece instead of turning into U+FFFD.
class Utf8Stream {
 public:
  // feed decodes a piece; an incomplete character at its end waits for the next piece.
  std::string feed(std::string_view bytes);
  // finish flushes a pending incomplete character as U+FFFD.
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace orvanta
