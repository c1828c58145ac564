// The reader must give exactly the values nlohmann's own parser gives (the canonical writer
// depends on the kinds of numbers), refuse what it refuses, and refuse nesting past the limit.
#include "orvanta_core/json.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace reader = orvanta_core::json;
namespace fs = std::filesystem;
using orvanta_core::test::nested_arrays;

// identical compares values and, unlike ==, the kinds of numbers and the sign of a zero.
bool identical(const json& a, const json& b) {
  // Kinds are compared first because nlohmann's == converts between them: an unsigned 1, a signed
  // 1 and 1.0 all compare equal, and a reader that mixed them up would pass unnoticed.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // nlohmann's default object keeps its members sorted by key, so both iterators walk in the
      // same order. The sizes are already equal, so one end test serves both, and a missing key
      // shows up as a key mismatch.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !identical(*ia, *ib)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::number_float:
      // The bit patterns differ for 0.0 and -0.0, which == treats as equal, so a lost minus sign
      // is caught here.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

// expect_same_as_nlohmann parses text with both readers and compares the outcomes.
void expect_same_as_nlohmann(std::string_view text, const std::string& where) {
  // The last argument turns exceptions off: a malformed text comes back as a discarded value, so a
  // refusal can be compared like any other outcome.
  const json reference = json::parse(text, nullptr, false);
  auto ours = reader::parse(text);
  if (reference.is_discarded()) {
    EXPECT_FALSE(ours.has_value()) << where << ": nlohmann refuses, ours reads " << ours->dump();
    if (!ours) {
      // rfind with start position 0 can match only at the beginning, so this is a "starts with"
      // test; a prefix found further on gives npos and fails.
      EXPECT_EQ(ours.error().rfind("parse error: ", 0), 0u) << where << ": " << ours.error();
    }
    return;
  }
  // A failed ASSERT returns from this helper only, before ours is dereferenced; the calling loop
  // goes on with its next text.
  ASSERT_TRUE(ours.has_value()) << where << ": nlohmann reads " << reference.dump() << ", ours fails with "
                                << ours.error();
  EXPECT_TRUE(identical(*ours, reference)) << where << ": ours " << ours->dump() << ", nlohmann "
                                           << reference.dump();
}

// expect_lifting_agrees reads text with parse_lifting and checks it against parse: the lifted
// characters put back give parse's value; a text parse refuses is refused too, unless the fault
// lies in the lifted characters, which are the caller's to check.
void expect_lifting_agrees(std::string_view text, std::string_view key, const std::string& where) {
  auto whole = reader::parse(text);
  auto lifted = reader::parse_lifting(text, key);
  if (!whole) {
    // parse refused the text but lifting read it. That is allowed only if the lifted characters
    // are at fault, so they are put between quotes and must be refused on their own, as with a raw
    // 0x01 byte inside the string.
    if (lifted && lifted->lifted) {
      const std::string quoted = "\"" + std::string(lifted->text) + "\"";
      EXPECT_TRUE(json::parse(quoted, nullptr, false).is_discarded()) << where << ": refused only as a whole";
    } else {
      EXPECT_FALSE(lifted.has_value()) << where << ": parse refuses, lifting reads " << lifted->value.dump();
    }
    return;
  }
  ASSERT_TRUE(lifted.has_value()) << where << ": " << lifted.error();
  json rebuilt = lifted->value;
  if (lifted->lifted) {
    // The lifted member stays in the value as an empty string. If it were missing, operator[]
    // would insert a null, which is not equal to "" and fails here too.
    ASSERT_EQ(rebuilt[std::string(key)], "") << where;
    // The characters go back undecoded. That gives parse's value only because a string with an
    // escape is not lifted, as the "QU\/JD" case below requires.
    rebuilt[std::string(key)] = std::string(lifted->text);
  }
  EXPECT_TRUE(identical(rebuilt, *whole)) << where << ": " << rebuilt.dump() << " vs " << whole->dump();
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps every byte as stored, with no line ending conversion on any platform.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// raw_string_literals collects the contents of the R"(...)" literals of a source file: the JSON
// texts (and the non-JSON texts) the tests feed to readers.
std::vector<std::string> raw_string_literals(const std::string& source) {
  std::vector<std::string> out;
  for (std::size_t at = source.find("R\"("); at != std::string::npos; at = source.find("R\"(", at)) {
    // Skips the three characters of the opener. For a literal holding [1], the copy starts at the
    // bracket and stops before the closing parenthesis and quote.
    const std::size_t begin = at + 3;
    const std::size_t end = source.find(")\"", begin);
    // An opener without a closer ends the scan, and the literals found so far are still returned.
    if (end == std::string::npos) break;
    out.push_back(source.substr(begin, end - begin));
    // Searching on from behind the closer moves the position forward in every round, so the loop
    // ends and an opener inside a literal is not counted again.
    at = end + 2;
  }
  return out;
}

TEST(JsonReader, SameValuesAsNlohmannOverThePublicVectors) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(ORVANTA_VECTORS_DIR)) {
    if (entry.path().extension() != ".json") continue;
    const std::string text = read_file(entry.path());
    expect_same_as_nlohmann(text, entry.path().filename().string());
    ++files;
  }
  // Without a lower bound, a directory with no vectors in it would pass with nothing compared.
  EXPECT_GE(files, 10);
}

TEST(JsonReader, SameOutcomesAsNlohmannOverTheTestsTexts) {
  // Every test's literal texts, and every prefix of the short ones (mostly errors, which must
  // agree as well).
  int texts = 0;
  for (const char* dir : {"orvanta-core/tests", "app/tests", "tests", "devserver"}) {
    const fs::path root = fs::path(ORVANTA_SOURCE_DIR) / dir;
    // The recursive iterator throws on a missing directory, so a source tree without one of these
    // directories is passed over here.
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      for (const std::string& text : raw_string_literals(read_file(entry.path()))) {
        const std::string where = entry.path().filename().string() + ": " + text.substr(0, 60);
        expect_same_as_nlohmann(text, where);
        if (text.size() <= 300) {
          // The prefixes run from the empty text to one byte short of the whole, which was checked
          // above: "[1]" gives "", "[" and "[1". The work grows with the square of the length,
          // about 45,000 bytes for a text of 300, hence the limit.
          for (std::size_t n = 0; n < text.size(); ++n) expect_same_as_nlohmann(text.substr(0, n), where);
        }
        ++texts;
      }
    }
  }
  EXPECT_GT(texts, 50);
}

TEST(JsonReader, SameOutcomesAsNlohmannOverTrickyTexts) {
  using namespace std::string_literals;
  // The s suffix keeps NUL bytes: "[1]\0junk"s has 8 characters, while the plain literal would be
  // cut to 3 on conversion. The no-break space is a separate literal from the "1" after it,
  // because a hex escape takes in every hex digit that follows.
  const std::string texts[] = {
      // numbers at the edges of the 64-bit kinds, and beyond them
      "0", "-0", "[-0]", "{\"a\":-0}", "-0.0", "-0e0", "0e0", "1.0", "1e2", "1E+2", "1e-2", "-1",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "-18446744073709551616", "123456789012345678901234567890",
      "[18446744073709551616,-0,1]", "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072014e-308",
      "1.7976931348623157e308", "0.1", "3.141592653589793238462643383279", "1.00000000000000011102230246251565",
      "01", "-", "-a", "1.", ".5", "+1", "1e", "1e+", "0x10", "NaN", "Infinity", "-Infinity", "1.5e",
      // strings, escapes, surrogates and UTF-8
      R"("")", R"("\u0000")", R"("a\u0000b")", R"({"\u0000":1,"k\u0000":2})", R"("\"\\\/\b\f\n\r\t")",
      R"("\u00e9\u041f\uFFFF")", R"("\ud83d\ude00")", R"("\uD83D\uDE00")", R"("\ud800")", R"("\udc00")",
      R"("\ud800\u0041")", R"("\ud800\ud800")", R"("\u12")", R"("\x41")", R"("\a")", "\"\xD0\x9F\xD1\x80\"",
      "\"\xF0\x9F\x98\x80\"", "\"\xFF\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\x01\"", "\"\t\"", "\"\x7F\"", "\"abc", "\"", "[\"a\",\"\xE2\x82\"]",
      // structure, trailing commas and trailing content
      "[]", "{}", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\"}", "{\"a\":}", "{1:2}", "[1 2]", "{\"a\":1 \"b\":2}",
      "[1]]", "[[1]", "{\"a\":{}", "[1] 2", "[1],", "1 2", "{} {}", "true false", "truex", "nul", "nulll", "True",
      "null", "true", "false", R"({"a":1,"a":2})", R"({"b":[1,{"a":null}],"a":true})",
      // white space, empty input, byte order marks and NUL bytes
      "", " ", "\t\n\r ", " [1] ", "\n{}\n", "\f1", "\v1", "1\f", "\xC2\xA0" "1", "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF",
      " \xEF\xBB\xBF[1]", "\xEF\xBB\xBF\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "[1]\0"s, "[1]\0junk"s, "12\0 3"s, "\0"s,
      "\"a\0\""s, "tr\0ue"s, "[1,\0]"s,
  };
  // The label is the text written as an ASCII JSON string. Some texts are invalid UTF-8, on which
  // dump throws by default; the replace handler substitutes a replacement character instead.
  for (const std::string& text : texts) expect_same_as_nlohmann(text, "text " + json(text).dump(-1, ' ', true, json::error_handler_t::replace));
}

TEST(JsonReader, KeepsNulInStringsAndKeys) {
  auto v = reader::parse(R"({"k\u0000x":"a\u0000b"})");
  ASSERT_TRUE(v) << v.error();
  // The explicit length is needed: built from the literal alone, the string would stop at the NUL
  // and be just "k".
  const std::string key("k\0x", 3);
  ASSERT_TRUE(v->contains(key));
  EXPECT_EQ((*v)[key].get<std::string>(), std::string("a\0b", 3));
}

// A depth of 2 gives {"a":{"a":0}}, and a depth of 0 gives the bare 0. The innermost value is a
// scalar, so it adds no level.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "0";
  out += std::string(depth, '}');
  return out;
}

TEST(JsonReader, NestingLimit) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    bool reads;
  };
  // Depth counts open containers: "1" has depth 0 and reads under a limit of 0, while "[]" has
  // depth 1 and does not. The limit itself is still allowed. The texts nested 200,000 deep must
  // end in an ordinary error, not in an exhausted stack.
  const Case cases[] = {
      {nested_arrays(reader::kMaxDepth), reader::kMaxDepth, true},
      {nested_objects(reader::kMaxDepth), reader::kMaxDepth, true},
      {nested_arrays(reader::kMaxDepth + 1), reader::kMaxDepth, false},
      {nested_objects(reader::kMaxDepth + 1), reader::kMaxDepth, false},
      {nested_arrays(100), reader::kMaxDepth, true},
      {nested_arrays(200'000), reader::kMaxDepth, false},
      {nested_objects(200'000), reader::kMaxDepth, false},
      {std::string(200'000, '['), reader::kMaxDepth, false},
      // Brackets inside texts do not nest.
      {"[\"" + std::string(1000, '[') + "\"]", reader::kMaxDepth, true},
      {nested_arrays(3), 3, true},
      {nested_arrays(4), 3, false},
      {"1", 0, true},
      // A limit above the default reads deeper texts; no limit is too large to ask for.
      {nested_arrays(1000), 1000, true},
      {nested_arrays(1001), 1000, false},
      {nested_arrays(5000), SIZE_MAX, true},
      {"[]", 0, false},
      // The texts nlohmann reads in our place (integers beyond 64 bits, -0) keep the limit too.
      {"[[[18446744073709551616]]]", 3, true},
      {"[[[[18446744073709551616]]]]", 3, false},
      {"[[[-0]]]", 3, true},
      {std::string(200'000, '[') + "18446744073709551616" + std::string(200'000, ']'), reader::kMaxDepth, false},
      {std::string(200'000, '[') + "-0" + std::string(200'000, ']'), reader::kMaxDepth, false},
  };
  for (const Case& c : cases) {
    auto v = reader::parse(c.text, c.max_depth);
    // Only the first 40 characters go into the message, since some of these texts are hundreds of
    // thousands of bytes long.
    EXPECT_EQ(v.has_value(), c.reads) << c.text.substr(0, 40) << " limit " << c.max_depth;
    if (!v) {
      EXPECT_EQ(v.error().rfind("parse error: ", 0), 0u) << v.error();
    }
  }
  auto deep = reader::parse(nested_arrays(200'000));
  ASSERT_FALSE(deep);
  // Checks the reason as well, because the prefix alone would also fit a syntax error.
  EXPECT_NE(deep.error().find("too deep"), std::string::npos) << deep.error();
}

TEST(JsonReader, ReadsLargeTextsAndAgainAfterThem) {
  // A text past the reused buffers' size is read with buffers of its own.
  constexpr int kCount = 200'000;
  std::string text = "[";
  for (int i = 0; i < kCount; ++i) {
    if (i > 0) text += ',';
    text += R"({"i":)" + std::to_string(i - 7) + R"(,"s":"строка )" + std::to_string(i) + R"(\u0000"})";
  }
  text += "]";
  // Makes sure the text stays above 4 MiB (4,194,304 bytes) if the records are ever changed. With
  // over 40 bytes for a typical record it is now about 9 million bytes.
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  auto v = reader::parse(text);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), std::size_t{kCount});
  // Records 6, 7 and 8 hold -1, 0 and 1, the change from signed to unsigned; the others sample
  // both ends and the middle.
  for (int i : {0, 6, 7, 8, kCount / 2, kCount - 1}) {
    const json& record = (*v)[static_cast<std::size_t>(i)];
    EXPECT_EQ(record["i"].get<std::int64_t>(), i - 7);
    EXPECT_EQ(record["i"].is_number_unsigned(), i >= 7);
    EXPECT_EQ(record["s"].get<std::string>(), "строка " + std::to_string(i) + std::string(1, '\0'));
  }
  // A small text right after the large one shows that nothing of the earlier read carries over
  // into the next result.
  auto small = reader::parse(R"({"after":[1,2.5,-3]})");
  ASSERT_TRUE(small) << small.error();
  EXPECT_TRUE(identical(*small, json::parse(R"({"after":[1,2.5,-3]})")));
}

TEST(JsonReader, MemberReaders) {
  // Built with nlohmann's parser, so a fault in reader::parse cannot disturb the checks of the
  // member functions.
  const json v = json::parse(R"({"u":5,"i":-5,"big":18446744073709551615,"f":1.0,"t":"x","yes":true,"no":1})");
  EXPECT_EQ(reader::as_i64(reader::member(v, "u")), 5);
  EXPECT_EQ(reader::as_i64(reader::member(v, "i")), -5);
  // 18446744073709551615 is above the largest signed 64-bit value and must give nothing rather
  // than wrap to -1. The 1.0 below is refused for its kind, although it is a whole number.
  EXPECT_EQ(reader::as_i64(reader::member(v, "big")), std::nullopt);
  EXPECT_EQ(reader::as_i64(reader::member(v, "f")), std::nullopt);
  EXPECT_EQ(reader::non_negative(reader::member(v, "big")), UINT64_MAX);
  EXPECT_EQ(reader::non_negative(reader::member(v, "i")), std::nullopt);
  // A value that is not an object gives the same null pointer as a missing member, and does not
  // throw as nlohmann's own lookups can.
  EXPECT_EQ(reader::member(json::array(), "u"), nullptr);
  EXPECT_EQ(reader::member(v, "missing"), nullptr);
  ASSERT_NE(reader::text_of(v, "t"), nullptr);
  EXPECT_EQ(*reader::text_of(v, "t"), "x");
  EXPECT_EQ(reader::text_of(v, "u"), nullptr);
  EXPECT_TRUE(reader::is_true(v, "yes"));
  // Only the boolean true counts; the number 1 is not converted.
  EXPECT_FALSE(reader::is_true(v, "no"));
}


TEST(JsonReader, LiftingAgreesWithParse) {
  struct Case {
    const char* text;
    // True if the text must be read with its member lifted out; false covers both texts that are
    // refused and texts that are read whole.
    bool lifted;
  };
  // The member must be at the top level and hold a string without escapes. A nested "data" is
  // passed over, and of two the last decides, so a final number means no lifting. An escaped
  // spelling of the key, or a byte order mark in front, also rules it out. The 0x01 case is lifted
  // although parse refuses it.
  const Case cases[] = {
      {R"({"success": true, "data": "QUJD", "eof": false})", true},
      {R"( { "data" : "QUJD" } )", true},
      {R"({"meta": {"data": "x", "l": [1, "]}", {"data": 2}]}, "data": "QUJD"})", true},
      {R"({"data": "first", "n": 1, "data": "last"})", true},
      {R"({"data": "last-is-a-number", "data": 5})", false},
      {R"({"data": "QU\/JD"})", false},
      {R"({"d\u0061ta": "QUJD", "data": "x"})", false},
      {R"({"data": null})", false},
      {R"({"other": "QUJD"})", false},
      {R"(["data", "QUJD"])", false},
      {R"({"data": "QUJD"} trailing)", false},
      {R"({"data": "QUJD", })", false},
      {R"({"data": "QUJD")", false},
      {"{\"data\": \"\x01\"}", true},
      {"\xEF\xBB\xBF{\"data\": \"QUJD\"}", false},
  };
  for (const Case& c : cases) {
    expect_lifting_agrees(c.text, "data", c.text);
    auto lifted = reader::parse_lifting(c.text, "data");
    // A refused text has no result to look into; the && stops there and counts it as not lifted.
    EXPECT_EQ(lifted && lifted->lifted, c.lifted) << c.text;
  }
  // The tests' own texts and the prefixes of the short ones, with two member names.
  for (const char* dir : {"orvanta-core/tests", "app/tests", "tests"}) {
    const fs::path root = fs::path(ORVANTA_SOURCE_DIR) / dir;
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      for (const std::string& text : raw_string_literals(read_file(entry.path()))) {
        const std::string where = entry.path().filename().string() + ": " + text.substr(0, 60);
        for (const char* key : {"data", "a"}) {
          expect_lifting_agrees(text, key, where);
          if (text.size() <= 200) {
            // Each prefix goes through both readers once for each key.
            for (std::size_t n = 0; n < text.size(); ++n) expect_lifting_agrees(text.substr(0, n), key, where);
          }
        }
      }
    }
  }
}

}  // namespace
