/*
 * Classifies characters with ICU's property tables and leaves UTF-8 decoding to the core library.
 * Utf8Stream carries the unfinished end of one piece in pending_ over to the next feed. finish has
 * to follow the last piece, or those bytes are lost.
 */
#include "base/text.hpp"

#include "orvanta_core/codec.hpp"

#include <unicode/uchar.h>

namespace orvanta {

// ---------------------------------------------------------------------------------------------
// Unicode

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(cp);
  // Decimal digits lack the Alphabetic property, so numbers are recognised by their category.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_white_space(next_code_point(text, pos))) return true;
  }
  return false;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  orvanta_core::codec::utf8_lossy_append(bytes, out, false);
  return out;
}

std::string Utf8Stream::feed(std::string_view bytes) {
  std::string out;
  if (pending_.empty()) {
    pending_ = orvanta_core::codec::utf8_lossy_append(bytes, out, true);
  } else {
    // The kept bytes go in front of the new piece, so a character cut after D0 is whole once 96
    // arrives.
    std::string joined = std::move(pending_);
    joined.append(bytes);
    pending_ = orvanta_core::codec::utf8_lossy_append(joined, out, true);
  }
  return out;
}

std::string Utf8Stream::finish() {
  std::string out;
  if (!pending_.empty()) orvanta_core::codec::utf8_lossy_append(pending_, out, false);
  pending_.clear();
  return out;
}

}  // namespace orvanta
