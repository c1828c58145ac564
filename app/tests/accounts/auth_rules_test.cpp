// The small rules of the account flows that need no server: which characters count as white
// space, and which version a recovery write expects.
#include "accounts/auth.hpp"
#include "orvanta/lib.hpp"
#include "accounts/recovery.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

// utf8 encodes one code point.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(WhiteSpace, EveryListedCharacterAndNoOther) {
  const char32_t listed[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                             0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                             0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : listed) {
    EXPECT_TRUE(contains_white_space("a" + utf8(c) + "b")) << std::hex << static_cast<uint32_t>(c);
    EXPECT_TRUE(contains_white_space(utf8(c)));
  }
  // Neighbours and look-alikes that are not white space: zero-width space and joiner, the
  // Mongolian vowel separator, the byte-order mark, the replacement character.
  const char32_t not_space[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                0xA1,   0x180E, 0x1FFF, 0x200B, 0x200D, 0x2027, 0x202A,
                                0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x1F600};
  for (char32_t c : not_space) {
    EXPECT_FALSE(contains_white_space("a" + utf8(c) + "b")) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_FALSE(contains_white_space(""));
  EXPECT_FALSE(contains_white_space("Логин_42"));
  // Broken UTF-8 is not white space, and does not hide white space after it.
  EXPECT_FALSE(contains_white_space("\xC2"));
  EXPECT_FALSE(contains_white_space("\xE2\x80"));
  EXPECT_TRUE(contains_white_space("\xC2 "));
  EXPECT_TRUE(contains_white_space("\xE2\x80\xE2\x80\xA8"));
}

TEST(RecoveryBlobVersion, OnlyASignedIntegerCounts) {
  using nlohmann::json;
  const struct {
    json reply;
    int64_t version;
  } cases[] = {
      {json::object(), 0},
      {{{"success", false}}, 0},
      {{{"blob", nullptr}}, 0},
      {{{"blob", {{"version", 7}}}}, 7},
      {{{"success", false}, {"blob", {{"version", 7}}}}, 7},
      {{{"blob", {{"version", -3}}}}, -3},
      {{{"blob", {{"version", "7"}}}}, 0},
      {{{"blob", {{"version", 7.5}}}}, 0},
      {{{"blob", {{"version", 18446744073709551615ULL}}}}, 0},
      {{{"blob", {{"version", 9223372036854775807LL}}}}, 9223372036854775807LL},
      {{{"blob", json::object()}}, 0},
      {{{"blob", "v"}}, 0},
      {json::array(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery_blob_version(c.reply), c.version) << c.reply.dump();
  }
}

// The flows stretch passwords: none of their commands may run on the caller's thread.
TEST(AuthCommands, RunAsTasks) {
  for (std::string_view name : {"login", "login_remembered", "try_autologin", "logout", "register",
                                "settings_init", "change_name", "change_password"}) {
    const int i = Dispatcher::find(name);
    ASSERT_GE(i, 0) << name;
    EXPECT_EQ(command_names()[static_cast<std::size_t>(i)].mode, CommandMode::Task) << name;
  }
}

}  // namespace
}  // namespace orvanta
