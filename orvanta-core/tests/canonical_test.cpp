/*
 * Pins the exact bytes the canonical JSON writer produces, so a change in member order, escaping
 * or number layout shows up as a text difference. Tables of value and expected text cover the
 * fixed rules, random doubles cover reading back, and the library's own writer serves as a second
 * reference. The remaining tests cover appending to a caller's buffer, values that throw, and very
 * deep nesting. No state is shared between tests.
 */
#include "orvanta_core/canonical.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;
using orvanta_core::Bytes;
using orvanta_core::canonical::canonical_json;
using orvanta_core::canonical::to_canonical_bytes;
using orvanta_core::canonical::to_canonical_string;

struct Case {
  const char* name;
  json value;
  std::string text;
};

TEST(Canonical, StructureAndOrdering) {
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"booleans", json::array({true, false}), "[true,false]"},
      {"empty array", json::array(), "[]"},
      {"empty object", json::object(), "{}"},
      {"array order kept", json::array({3, 1, 2}), "[3,1,2]"},
      {"members sorted", json{{"b", 1}, {"a", json::array({true, nullptr})}},
       "{\"a\":[true,null],\"b\":1}"},
      {"utf-8 byte order", json{{"\xc3\xa9", 1}, {"Z", 2}, {"a", 3}},
       "{\"Z\":2,\"a\":3,\"\xc3\xa9\":1}"},
      {"prefix first", json{{"ab", 1}, {"z", 2}, {"a", 3}, {"A", 4}},
       "{\"A\":4,\"a\":3,\"ab\":1,\"z\":2}"},
      {"nested objects sorted",
       json{{"y", json{{"d", 1}, {"c", json::array({json{{"f", 1}, {"e", 2}}})}}}, {"x", 0}},
       "{\"x\":0,\"y\":{\"c\":[{\"e\":2,\"f\":1}],\"d\":1}}"},
      {"escaped key", json{{"a\nb", 1}}, "{\"a\\nb\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_canonical_string(c.value), c.text) << c.name;
  }
  // Index 5 is the "members sorted" row, whose text is 23 bytes without whitespace; a row inserted
  // above it shifts the index.
  EXPECT_EQ(to_canonical_string(cases[5].value).size(), 23u);
}

// Keys with an embedded NUL sort by their bytes, not as C strings.
TEST(Canonical, KeysCompareAsWholeByteStrings) {
  // The lengths 3 and 2 are needed because a bare literal would end at its first NUL. A key that
  // is a prefix of another sorts first, whatever the insertion order.
  json j = json::object();
  j[std::string("a\0b", 3)] = 1;
  j["a"] = 2;
  j[std::string("a\0", 2)] = 3;
  EXPECT_EQ(to_canonical_string(j), std::string("{\"a\":2,\"a\\u0000\":3,\"a\\u0000b\":1}"));
}

// Controls without a short escape become four lowercase hex digits, while slash, DEL and bytes
// from 0x80 up pass through raw. That includes 0xFF 0xFE, which is not valid UTF-8 and which the
// library's default dump would throw on.
TEST(Canonical, StringEscaping) {
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"other controls", std::string("\x01\x0b\x1f\x00", 4), "\"\\u0001\\u000b\\u001f\\u0000\""},
      {"raw slash, DEL and non-ASCII", "/\x7f\xc3\xa9\xf0\x9f\x98\x80",
       "\"/\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
      {"bytes kept as given", "\xff\xfe", "\"\xff\xfe\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_canonical_string(c.value), c.text) << c.name;
  }
}

// The rows sit on both sides of the switch to exponents: 0.00001 stays plain but 1e-6 does not,
// and 1e15 is written out with a trailing .0 but 1e16 is not.
TEST(Canonical, Numbers) {
  const Case cases[] = {
      {"int -5", -5, "-5"},
      {"int 0", 0, "0"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"1.0", 1.0, "1.0"},
      {"100.0", 100.0, "100.0"},
      {"0.25", 0.25, "0.25"},
      {"0.1", 0.1, "0.1"},
      {"123.456", 123.456, "123.456"},
      {"-1.5", -1.5, "-1.5"},
      {"0.00001", 0.00001, "0.00001"},
      {"0.000012345", 0.000012345, "0.000012345"},
      {"1e-6", 1e-6, "1e-6"},
      {"-1e-7", -1e-7, "-1e-7"},
      {"2.5e-7", 2.5e-7, "2.5e-7"},
      {"1e15", 1e15, "1000000000000000.0"},
      {"1.5e15", 1.5e15, "1500000000000000.0"},
      {"2^53+1 rounds", 9007199254740993.0, "9007199254740992.0"},
      {"1e16", 1e16, "1e+16"},
      {"1.2345678901234568e17", 123456789012345678.0, "1.2345678901234568e+17"},
      {"0.0", 0.0, "0.0"},
      {"-0.0", -0.0, "-0.0"},
      {"min subnormal", 5e-324, "5e-324"},
      {"max double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"lowest double", -1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_canonical_string(c.value), c.text) << c.name;
  }
  // Parsed text keeps its kind: 1 is an integer, 1.0 a double.
  EXPECT_EQ(to_canonical_string(json::parse("[1,1.0,1e2,-0,-0.0]")), "[1,1.0,100.0,0,-0.0]");
}

// Random finite doubles: the text reads back to the same double and has the fixed layout.
TEST(Canonical, DoublesRoundTrip) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // Raw 64-bit patterns spread over the whole exponent range, which a uniform range of values
    // would not. Infinities and NaNs turn up about once in 2048 and are skipped.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = to_canonical_string(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const bool plain = text.find('e') == std::string::npos;
    const double mag = std::fabs(d);
    // Zero lies below 1e-5 yet is written plainly, so the magnitude rule leaves it out.
    if (d != 0.0) {
      ASSERT_EQ(plain, mag >= 1e-5 && mag < 1e16) << text;
    }
    if (plain) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    } else {
      // Steps over the e and its sign: in 2.5e-7 the e is at index 3, so index 5 is the 7. A
      // padded e-07 would fail.
      const char after_sign = text[text.find('e') + 2];
      ASSERT_NE(after_sign, '0') << text;
    }
  }
}

// Without doubles the text equals the library's compact writer.
TEST(Canonical, MatchesCompactWriterWithoutDoubles) {
  const json j = json::parse(R"({"z":[1,-2,{"k":"v\u0001\t"}],"A":null,"m":{"b":true,"a":"\u00e9/"}})");
  EXPECT_EQ(to_canonical_string(j), j.dump());
}

TEST(Canonical, AppendsToBuffer) {
  Bytes out = {'x'};
  canonical_json(json{{"a", 1}}, out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "x{\"a\":1}");
  EXPECT_EQ(to_canonical_bytes(json::array()), (Bytes{'[', ']'}));
}

// Values no JSON text can hold are programming errors; the buffer is left untouched.
TEST(Canonical, RejectsNonFiniteAndBinary) {
  Bytes out = {'x'};
  // The 1 precedes the infinity, so writing straight into the buffer would leave a partial array
  // behind.
  EXPECT_THROW(canonical_json(json::array({1, std::numeric_limits<double>::infinity()}), out),
               std::invalid_argument);
  EXPECT_THROW(canonical_json(json{{"a", std::nan("")}}, out), std::invalid_argument);
  EXPECT_THROW(canonical_json(json::binary({1, 2}), out), std::invalid_argument);
  EXPECT_EQ(out, Bytes{'x'});
}

TEST(Canonical, DeepNestingDoesNotExhaustTheStack) {
  constexpr std::size_t depth = 200000;
  json j = json::array();
  for (std::size_t i = 0; i < depth; ++i) {
    json outer = json::object();
    // Moving avoids copying the whole nested value again at each level.
    outer["k"] = std::move(j);
    j = std::move(outer);
  }
  const std::string text = to_canonical_string(j);
  // Each level adds 5 bytes in front and 1 behind, and the innermost [] adds 2, giving 1,200,002.
  // The [] therefore starts at depth * 5.
  EXPECT_EQ(text.size(), depth * 6 + 2);
  EXPECT_EQ(text.substr(0, 12), "{\"k\":{\"k\":{\"");
  EXPECT_EQ(text.substr(depth * 5, 3), "[]}");
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
