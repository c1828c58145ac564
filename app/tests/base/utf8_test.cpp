// Lossy UTF-8 decoding, whole and in pieces.
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"plain", "plain"},
      {"\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\xBF\xD1\x80\xD0\xB8"},  // Cyrillic
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // 4-byte emoji
      {"a\xFFz", "a" + R + "z"},
      {"\xC0\xAF", R + R},                      // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},              // overlong 3-byte form
      {"\xED\xA0\x80", R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // beyond U+10FFFF
      {"\xE2\x82", R},                          // truncated: one fault for the maximal prefix
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"long ASCII runs\xFF" "around a fault", "long ASCII runs" + R + "around a fault"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Stream, CharactersSplitAcrossPiecesStayWhole) {
  const std::string text = "при\xF0\x9F\x98\x80вет";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Stream s;
    std::string out = s.feed(text.substr(0, cut));
    out += s.feed(text.substr(cut));
    out += s.finish();
    EXPECT_EQ(out, text) << "cut at " << cut;
  }
  Utf8Stream bytewise;
  std::string out;
  for (char c : text) out += bytewise.feed(std::string(1, c));
  EXPECT_EQ(out + bytewise.finish(), text);
}

TEST(Utf8Stream, BrokenSequencesStillBecomeReplacements) {
  Utf8Stream s;
  EXPECT_EQ(s.feed("a\xE2\x82"), "a");
  EXPECT_EQ(s.feed("z"), R + "z");  // the held-back prefix did not complete
  EXPECT_EQ(s.feed("\xF0\x9F"), "");
  EXPECT_EQ(s.finish(), R);         // the stream ended inside a character
}

}  // namespace
}  // namespace orvanta
