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
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (ci & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  if (auto cp = decode_code_point(text, pos)) return *cp;
  ++pos;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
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
