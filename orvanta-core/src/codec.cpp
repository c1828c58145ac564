#include "orvanta_core/codec.hpp"

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace orvanta_core::codec {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kNoSymbol = 0xFF;

// Reverse tables: the value of each byte as a symbol, or kNoSymbol.
constexpr std::array<uint8_t, 256> reverse_table(const char* alphabet, std::size_t n) {
  std::array<uint8_t, 256> t{};
  t.fill(kNoSymbol);
  for (std::size_t i = 0; i < n; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr auto kBase64Values = reverse_table(kBase64Alphabet, 64);
constexpr auto kBase32Values = reverse_table(kBase32Alphabet, 32);

constexpr std::array<uint8_t, 256> hex_table() {
  std::array<uint8_t, 256> t{};
  t.fill(kNoSymbol);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}

constexpr auto kHexValues = hex_table();

// Pairs of base64 symbols for every 12-bit value: one lookup writes two symbols.
constexpr std::array<std::array<char, 2>, 4096> base64_pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < 4096; ++v) t[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
  return t;
}

constexpr auto kBase64Pairs = base64_pair_table();

// base64_encode_scalar writes the symbols of whole 3-byte groups; returns how many bytes it read.
std::size_t base64_encode_scalar(const uint8_t* p, std::size_t full, char* o) {
  for (std::size_t i = 0; i < full; i += 3, o += 4) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kBase64Pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kBase64Pairs[v & 0xFFF].data(), 2);
  }
  return full;
}

// base64_encode_avx2 writes 32 symbols per 24 bytes while at least 28 bytes remain (every load
// reads 32 bytes from 4 before the group, the first one masked so that it stays in the input);
// returns how many bytes it read, a multiple of 3. A ciphertext of a few kilobytes goes through
// here for every device of every message.
__attribute__((target("avx2"))) std::size_t base64_encode_avx2(const uint8_t* p, std::size_t n, char* o) {
  if (n < 28) return 0;
  // Spread 3 bytes over 4 lanes of 16 bits, then move each 6-bit field to its own byte.
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                         14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  // Offsets from a 6-bit value to its symbol, by range: A-Z, a-z, 0-9, '+', '/'.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  __m256i in = _mm256_maskload_epi32(reinterpret_cast<const int*>(p - 4),
                                     _mm256_set_epi32(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                                                      INT32_MIN, INT32_MIN, 0));
  for (;;) {
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(hi, lo);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), symbols);
    i += 24;
    o += 32;
    if (n - i < 28) break;
    in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 4));
  }
  return i;
}

// base64_decode_avx2 decodes 32 symbols into 24 bytes at a time while at least 32 symbols
// remain and all of them are in the alphabet; returns how many symbols it read (a multiple of
// 32), leaving any block with a bad symbol to the byte-wise loop, which names the symbol.
__attribute__((target("avx2"))) std::size_t base64_decode_avx2(const char* text, std::size_t n, uint8_t* o) {
  // A symbol is valid when the classes of its low and high nibble share no bit; its value is
  // the symbol plus an offset chosen by the high nibble ('/' shares its nibble with '+').
  const __m256i lo_classes = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                              0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                              0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                              0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10,  //
                                              0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  // Within each 32-bit group the four 6-bit values become three bytes, most significant first.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; n - i >= 32; i += 32, o += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_shuffle_epi8(lo_classes, _mm256_and_si256(in, nibble));
    const __m256i hi = _mm256_shuffle_epi8(hi_classes, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(in, nibble);
    const __m256i values =
        _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(is_slash, hi_nibbles)));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order),
                                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(packed, 1));
  }
  return i;
}

std::string symbol_error(const char* what, uint8_t byte, std::size_t pos) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(pos) + ".";
}

}  // namespace

std::string base64_encode(ByteView data) {
  std::string out;
  base64_encode_into(data, out);
  return out;
}

void base64_encode_into(ByteView data, std::string& out) {
  // Sized once and written through a pointer: envelopes encode kilobytes per device.
  out.assign((data.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const uint8_t* p = data.data();
  const std::size_t full = data.size() / 3 * 3;
  std::size_t done = __builtin_cpu_supports("avx2") ? base64_encode_avx2(p, data.size(), o) : 0;
  base64_encode_scalar(p + done, full - done, o + done / 3 * 4);
  o += full / 3 * 4;
  const std::size_t rest = data.size() - full;
  if (rest > 0) {
    const uint32_t v = (uint32_t{p[full]} << 16) | (rest == 2 ? uint32_t{p[full + 1]} << 8 : 0);
    o[0] = kBase64Alphabet[(v >> 18) & 63];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kBase64Alphabet[(v >> 6) & 63];
  }
}

Result<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  if (auto r = base64_decode_into(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<void> base64_decode_into(std::string_view text, Bytes& out) {
  // The trailing run of '=' is the padding; everything before it must be alphabet symbols.
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') --n;
  const std::size_t pad = text.size() - n;

  // One pass decodes the full quads and notices a bad symbol (kNoSymbol has its top bit set);
  // errors keep their order: any bad symbol first, then the length, then the padding.
  auto first_bad_symbol = [&](std::size_t from) -> std::optional<std::string> {
    for (std::size_t k = from; k < n; ++k) {
      const auto b = static_cast<uint8_t>(text[k]);
      if (kBase64Values[b] == kNoSymbol) return symbol_error("Invalid symbol ", b, k);
    }
    return std::nullopt;
  };
  out.reserve(n / 4 * 3 + 2);
  out.resize(n / 4 * 3);
  uint8_t* o = out.data();
  std::size_t i = __builtin_cpu_supports("avx2") ? base64_decode_avx2(text.data(), n, o) : 0;
  o += i / 4 * 3;
  for (; i + 4 <= n; i += 4, o += 3) {
    const uint8_t a = kBase64Values[static_cast<uint8_t>(text[i])];
    const uint8_t b = kBase64Values[static_cast<uint8_t>(text[i + 1])];
    const uint8_t c = kBase64Values[static_cast<uint8_t>(text[i + 2])];
    const uint8_t d = kBase64Values[static_cast<uint8_t>(text[i + 3])];
    if (((a | b | c | d) & 0x80) != 0) break;
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (auto bad = first_bad_symbol(i)) return std::unexpected(std::move(*bad));
  if (n % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(n));
  if (pad != (4 - n % 4) % 4) return std::unexpected(std::string("Invalid padding"));

  const std::size_t rest = n - i;
  if (rest == 0) return {};

  // Two symbols carry one byte (4 spare bits), three carry two bytes (2 spare bits);
  // the spare bits of the last symbol must be zero so that every byte string has one text.
  uint32_t v = 0;
  for (std::size_t k = 0; k < rest; ++k) v = (v << 6) | kBase64Values[static_cast<uint8_t>(text[i + k])];
  const uint8_t last = kBase64Values[static_cast<uint8_t>(text[n - 1])];
  const uint8_t spare_mask = rest == 2 ? 0x0F : 0x03;
  if ((last & spare_mask) != 0) {
    return std::unexpected(
        symbol_error("Invalid last symbol ", static_cast<uint8_t>(text[n - 1]), n - 1));
  }
  if (rest == 2) {
    out.push_back(static_cast<uint8_t>(v >> 4));
  } else {
    out.push_back(static_cast<uint8_t>(v >> 10));
    out.push_back(static_cast<uint8_t>(v >> 2));
  }
  return {};
}

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (kHexValues[b] == kNoSymbol) return std::unexpected(symbol_error("Invalid hex symbol ", b, i));
  }
  if (text.size() % 2 != 0) return std::unexpected("Invalid hex length: " + std::to_string(text.size()));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>((kHexValues[static_cast<uint8_t>(text[i])] << 4) |
                                       kHexValues[static_cast<uint8_t>(text[i + 1])]));
  }
  return out;
}

std::string base32_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> base32_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (kBase32Values[b] == kNoSymbol) return std::unexpected(symbol_error("Invalid base32 symbol ", b, i));
  }
  // A group of 8 symbols carries 5 bytes; a shorter final group has 2, 4, 5 or 7 symbols.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) {
    return std::unexpected("Invalid base32 length: " + std::to_string(text.size()));
  }
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    buffer = (buffer << 5) | kBase32Values[static_cast<uint8_t>(c)];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  // Fewer than 5 bits are left over; they must be zero for the text to be canonical.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    const auto b = static_cast<uint8_t>(text.back());
    return std::unexpected(symbol_error("Invalid base32 last symbol ", b, text.size() - 1));
  }
  return out;
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_valid_prefix(std::string_view in) {
  const auto* begin = reinterpret_cast<const unsigned char*>(in.data());
  const auto* p = begin;
  const auto* end = p + in.size();
  while (p < end) {
    // Text is mostly ASCII: eight bytes at a time while none has its high bit set.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080u) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_length(p, end, bad);
    if (len == 0) break;
    p += len;
  }
  return static_cast<std::size_t>(p - begin);
}

std::string utf8_lossy_append(std::string_view in, std::string& out, bool keep_tail) {
  while (!in.empty()) {
    const std::size_t good = utf8_valid_prefix(in);
    out.append(in.substr(0, good));
    in.remove_prefix(good);
    if (in.empty()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t bad = 0;
    (void)utf8_length(p, p + in.size(), bad);
    // An ill-formed part that runs to the end may be a character split between two pieces.
    if (keep_tail && bad == in.size() && *p >= 0xC2 && *p <= 0xF4) return std::string(in);
    out.append(kReplacement);  // the maximal ill-formed subpart counts as one fault
    in.remove_prefix(bad);
  }
  return {};
}

std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c0 = b(pos);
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
    const unsigned char ci = b(pos + i);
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

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8_lossy_append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out, false);
  return out;
}

}  // namespace orvanta_core::codec
