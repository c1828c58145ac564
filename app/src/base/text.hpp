// text: Unicode helpers for UTF-8 text: character classes and decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// is_alphanumeric is true for characters with the Unicode Alphabetic property or a numeric
// general category (Nd, Nl, No); ASCII letters and digits included.
bool is_alphanumeric(char32_t c);

// decode_code_point decodes the UTF-8 character at text[pos] and advances pos past it; none
// (pos unchanged) for a malformed sequence: overlong forms, surrogates and values above
// U+10FFFF included.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos);

// next_code_point is decode_code_point where a byte that does not start a well-formed sequence
// decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// is_white_space is Unicode's White_Space property.
bool is_white_space(char32_t c);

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
