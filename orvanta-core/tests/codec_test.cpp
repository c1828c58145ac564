/*
 * Checks the text codecs (base64, hex, unpadded base32) and the UTF-8 prefix scan against fixed
 * vectors, OpenSSL's encoder and their own inverses. Encoders return plain text. Decoders return
 * either bytes or an error message, so the tests assert has_value before they dereference a
 * result. Error messages are compared word for word, which pins the symbol value, the offset and
 * the order in which faults are reported. Random data comes from generators with fixed seeds, so a
 * failing length fails again on the next run.
 */
#include "orvanta_core/codec.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvanta_core::Bytes;
using orvanta_core::as_bytes;
using namespace orvanta_core::codec;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps the low 8 bits of each draw. The generator is passed by reference, so successive calls
// continue one sequence and do not repeat the same bytes.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct Vector {
  std::string_view plain;
  std::string_view base64;
  std::string_view base32;  // RFC text with its '=' padding removed
};

// RFC 4648 section 10.
constexpr Vector kRfcVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "MY"},
    {"fo", "Zm8=", "MZXQ"},
    {"foo", "Zm9v", "MZXW6"},
    {"foob", "Zm9vYg==", "MZXW6YQ"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI"},
};

TEST(Codec, Rfc4648Vectors) {
  for (const auto& v : kRfcVectors) {
    // The trace names the vector in a failure; without it the loop would not show which input was
    // at fault.
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(base64_encode(as_bytes(v.plain)), v.base64);
    EXPECT_EQ(base32_encode(as_bytes(v.plain)), v.base32);
    auto b64 = base64_decode(v.base64);
    ASSERT_TRUE(b64.has_value()) << b64.error();
    EXPECT_EQ(*b64, bytes_of(v.plain));
    auto b32 = base32_decode(v.base32);
    ASSERT_TRUE(b32.has_value()) << b32.error();
    EXPECT_EQ(*b32, bytes_of(v.plain));
  }
}

// Every length through three full groups and every tail, and past several blocks of the vector
// encoder, against OpenSSL's encoder.
TEST(Codec, Base64MatchesOpenSslAndRoundTrips) {
  std::mt19937 rng(7);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 130; ++n) lengths.push_back(n);
  // 255 and 2064 leave no tail, 256 and 1000 leave one byte, 65537 leaves two.
  for (std::size_t n : {255, 256, 1000, 2064, 65537}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    const Bytes data = random_bytes(rng, n);
    // EVP_EncodeBlock also writes a terminating NUL, hence the + 1. For n = 4 that is 4 * 2 + 1 =
    // 9 bytes. The returned length, 8, leaves the NUL out, and the resize below cuts it off before
    // the comparison.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(),
                                    static_cast<int>(n));
    expected.resize(static_cast<std::size_t>(len));
    const std::string text = base64_encode(data);
    EXPECT_EQ(text, expected) << "n=" << n;
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, data) << "n=" << n;
  }
}

TEST(Codec, Base64IntoReusesTheCallersBuffers) {
  std::mt19937 rng(11);
  Bytes bytes;
  // Both reserves exceed the largest case: 65537 bytes need 4 * 21846 = 87384 symbols. No call has
  // a reason to reallocate, so a changed data pointer after the loop means that a buffer was
  // replaced.
  bytes.reserve(70000);
  std::string text;
  text.reserve(100000);
  const auto* bytes_at = bytes.data();
  const auto* text_at = text.data();
  // Longer and shorter inputs in turn: nothing of an earlier one may be left over.
  for (std::size_t n : {65537, 3, 0, 1000, 2, 65536, 1}) {
    const Bytes data = random_bytes(rng, n);
    base64_encode_into(data, text);
    EXPECT_EQ(text, base64_encode(data)) << "n=" << n;
    ASSERT_TRUE(base64_decode_into(text, bytes)) << "n=" << n;
    EXPECT_EQ(bytes, data) << "n=" << n;
  }
  EXPECT_EQ(bytes.data(), bytes_at);
  EXPECT_EQ(text.data(), text_at);
  // Three symbols could stand for two bytes, but the '=' is missing, so the error is about padding
  // and not about length.
  EXPECT_EQ(base64_decode_into("AAA", bytes).error(), "Invalid padding");
}

TEST(Codec, Base64NamesTheFirstBadSymbolAnywhereInALongText) {
  std::mt19937 rng(11);
  const std::string good = base64_encode(random_bytes(rng, 150));  // 200 symbols, no padding
  // ':', '@', '[' and '{' sit directly beside the ranges 0-9, A-Z and a-z, where a range check
  // that is off by one would let them in. '-' and '_' belong to the URL-safe alphabet, and 0x80
  // and 0xFF would be negative as signed chars.
  for (const uint8_t bad : {uint8_t{'*'}, uint8_t{'='}, uint8_t{'-'}, uint8_t{'_'}, uint8_t{' '}, uint8_t{0},
                            uint8_t{0x80}, uint8_t{0xFF}, uint8_t{'@'}, uint8_t{'['}, uint8_t{'{'}, uint8_t{':'}}) {
    // The last position is left out because a '=' there is legal padding: 199 symbols and one '='
    // have a valid shape, so the error would not be "Invalid symbol 61".
    for (std::size_t k = 0; k + 1 < good.size(); ++k) {
      std::string text = good;
      text[k] = static_cast<char>(bad);
      auto r = base64_decode(text);
      ASSERT_FALSE(r.has_value()) << "byte " << int(bad) << " at " << k;
      EXPECT_EQ(r.error(), "Invalid symbol " + std::to_string(bad) + ", offset " + std::to_string(k) + ".");
    }
  }
}

// 64 symbols of 6 bits make exactly 48 bytes, so no padding is involved. Getting the same text
// back shows that the decoder gives each symbol its own value and agrees with the encoder.
TEST(Codec, Base64DecodesAllAlphabetSymbols) {
  const std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto d = base64_decode(all);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(base64_encode(*d), all);
}

// One refused input with its exact message, shared by the base64, hex and base32 error tables.
struct Bad {
  std::string_view text;
  std::string_view error;
};

TEST(Codec, Base64Strictness) {
  using namespace std::string_view_literals;
  // Messages give the byte in decimal and its offset from 0, so the two-byte letter in the table
  // is reported by its first byte, 195. The entry with \0 needs the sv suffix: built from a plain
  // literal, the view would end at the NUL and hold "QU" only.
  const Bad cases[] = {
      // missing, short and excess padding
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QQ===", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      {"QUJD=", "Invalid padding"},
      {"QUJD====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      // stray bits in the last symbol: 'R' = 17 leaves 0001 after one byte, 'J' = 9 leaves 01
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"AAAAQR==", "Invalid last symbol 82, offset 5."},
      // symbols outside the alphabet, the first one reported
      {"QUJD-_==", "Invalid symbol 45, offset 4."},
      {"QQ!=", "Invalid symbol 33, offset 2."},
      {"\xc3\xa9QQ=", "Invalid symbol 195, offset 0."},
      {"QU\0D"sv, "Invalid symbol 0, offset 2."},
      // white space anywhere
      {" QQ==", "Invalid symbol 32, offset 0."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      // after a line feed the '=' no longer ends the text, so it is the first bad symbol
      {"QQ==\n", "Invalid symbol 61, offset 2."},
      {"QUJD\r\nQUJD", "Invalid symbol 13, offset 4."},
      {"QU\tJD", "Invalid symbol 9, offset 2."},
      // '=' before the trailing padding run
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q=Q=", "Invalid symbol 61, offset 1."},
      {"=QUJD", "Invalid symbol 61, offset 0."},
      // symbol counts no text can have, with or without padding
      {"Q", "Invalid input length: 1"},
      {"Q===", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDR===", "Invalid input length: 5"},
      // order: symbols before length, length before padding, padding before spare bits
      {"QUJDR!", "Invalid symbol 33, offset 5."},
      {"QUJDR=", "Invalid input length: 5"},
      {"QR", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.text;
  }
}

// In "QUI=" the 'I' is 8 = 001000, whose two spare low bits are zero, and in "QQ==" the 'Q' is 16
// = 010000 with four zero bits. "//79" is 63, 63, 59, 61, which regroups to ff fe fd and also
// covers '/'.
TEST(Codec, Base64AcceptsCanonicalTails) {
  EXPECT_EQ(base64_decode("QUI=").value(), bytes_of("AB"));
  EXPECT_EQ(base64_decode("QQ==").value(), bytes_of("A"));
  EXPECT_EQ(base64_decode("//79").value(), (Bytes{0xff, 0xfe, 0xfd}));
  EXPECT_TRUE(base64_decode("").value().empty());
}

TEST(Codec, HexRoundTripAndCase) {
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  const std::string text = hex_encode(all);
  // Fatal on purpose: substr(504) below throws if the text is shorter than that.
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex_decode(text).value(), all);
  // The encoder writes lower case only, while the decoder takes both cases, even mixed within one
  // byte.
  EXPECT_EQ(hex_decode("ABcdEf").value(), (Bytes{0xab, 0xcd, 0xef}));
  EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(Codec, HexErrors) {
  // "00 11" and "abz" also have odd lengths, yet the symbol is reported: symbols are checked
  // before the length. A "0x" prefix is not accepted.
  const Bad cases[] = {
      {"abc", "Invalid hex length: 3"},
      {"0g", "Invalid hex symbol 103, offset 1."},
      {"00 11", "Invalid hex symbol 32, offset 2."},
      {"0x00", "Invalid hex symbol 120, offset 1."},
      {"-1", "Invalid hex symbol 45, offset 0."},
      {"abz", "Invalid hex symbol 122, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.text;
  }
}

TEST(Codec, Base32RoundTripsEveryTail) {
  std::mt19937 rng(11);
  // Lengths 0 to 40 cover each tail of 0 to 4 bytes after up to eight full five-byte groups.
  for (std::size_t n = 0; n < 41; ++n) {
    const Bytes data = random_bytes(rng, n);
    const std::string text = base32_encode(data);
    // This is 8n / 5 rounded up, as no padding is written: 3 bytes are 24 bits and give (24 + 4) /
    // 5 = 5 symbols.
    EXPECT_EQ(text.size(), (n * 8 + 4) / 5) << "n=" << n;
    auto back = base32_decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, data) << "n=" << n;
  }
  // 30 bytes give exactly 48 symbols.
  EXPECT_EQ(base32_encode(Bytes(30, 0xff)), std::string(48, '7'));
}

TEST(Codec, Base32Errors) {
  // Whole bytes leave 0, 2, 4, 5 or 7 symbols after the groups of eight, so 1, 3 and 6 are
  // refused, and 9 for its remainder of 1. Lower case and '=' count as bad symbols. "MY1" has a
  // bad length too, but the symbol is reported first. In "MZXR" the 'R' is 17 = 10001 and leaves
  // 0001 after two bytes.
  const Bad cases[] = {
      {"my", "Invalid base32 symbol 109, offset 0."},
      {"MY1", "Invalid base32 symbol 49, offset 2."},
      {"MY======", "Invalid base32 symbol 61, offset 2."},
      {"MZXW 6", "Invalid base32 symbol 32, offset 4."},
      {"M", "Invalid base32 length: 1"},
      {"MZX", "Invalid base32 length: 3"},
      {"MZXW6Y", "Invalid base32 length: 6"},
      {"MZXW6YTBO", "Invalid base32 length: 9"},
      // 'Z' = 25 leaves 01 after one byte
      {"MZ", "Invalid base32 last symbol 90, offset 1."},
      {"MZXR", "Invalid base32 last symbol 82, offset 3."},
  };
  for (const auto& c : cases) {
    auto r = base32_decode(c.text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.text;
  }
}

// decoded_prefix is the longest well-formed prefix as the code point decoder finds it.
std::size_t decoded_prefix(std::string_view s) {
  std::size_t pos = 0;
  // The body is empty because decode_code_point moves pos itself. The result is right only if a
  // failed call leaves pos at the start of the faulty sequence.
  while (pos < s.size() && decode_code_point(s, pos)) {
  }
  return pos;
}

TEST(Codec, Utf8ValidPrefixStopsAtTheFirstFault) {
  // Each fault at every place of a text with a long ASCII run, so that it also falls inside
  // and after the words the ASCII run is scanned in.
  const std::string text = "abcdefghijklmnopq\xD0\xBF\xF0\x9F\x98\x80xyz";
  // The empty fault leaves the text valid, so the whole length must come back. The others are a
  // byte that UTF-8 never uses, an overlong '/', an encoded surrogate and a four-byte sequence
  // without its last byte. Where the cut falls inside one of the text's own multi-byte characters,
  // that character is broken as well.
  const std::vector<std::string> faults{"", "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x98"};
  for (const auto& fault : faults) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string s = text.substr(0, cut) + fault + text.substr(cut);
      EXPECT_EQ(utf8_valid_prefix(s), decoded_prefix(s)) << "cut at " << cut;
    }
  }
}

}  // namespace
