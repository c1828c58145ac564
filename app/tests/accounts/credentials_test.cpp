// Remembered accounts against a real Secret Service (scripts/test starts one). Each test keeps
// its entries under a service name of its own, so parallel test processes never share a list.
#include "orvanta/credentials.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvanta {
namespace {

using nlohmann::json;
using test::IsolatedStore;


class RememberedAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    store = std::make_unique<IsolatedStore>(std::string("OrvantaChatsTest/") + info->name() +
                                            "/" + std::to_string(::getpid()));
    // One trial write decides whether the test can run. ORVANTA_REQUIRE_KEYRING turns the skip
    // into a failure; it only has to be set, its value is not looked at. Both macros return from
    // SetUp, and GoogleTest then leaves out the test body.
    if (auto probe = store->raw_write("probe", "x"); !probe) {
      if (std::getenv("ORVANTA_REQUIRE_KEYRING"))
        FAIL() << "no Secret Service: " << probe.error();
      GTEST_SKIP() << "no Secret Service: " << probe.error();
    }
  }
  // Runs after a skipped or failed SetUp too, hence the check that the store was made.
  void TearDown() override {
    if (store) store->wipe();
  }

  json list() { return remembered_index_read(*store); }

  std::unique_ptr<IsolatedStore> store;
};

// The index is compared as raw text: compact, keys in sorted order, and names kept as UTF-8 rather
// than escaped.
TEST_F(RememberedAccounts, StoresPasswordAndRowWithCompactIndexText) {
  ASSERT_TRUE(remember_account(*store, "alice", "Алиса", "pässwörd 1"));
  EXPECT_EQ(credential_get(*store, "alice"), "pässwörd 1");
  auto raw = store->raw(kIndexAccount);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"([{"login":"alice","name":"Алиса"}])");
  EXPECT_EQ(credential_get(*store, "nobody"), std::nullopt);
}

// The name is chosen in this order: a given name that is not blank, exactly as typed; else the
// text already listed for the login, even if empty; else the login. So "   " given over a listed
// "Боб" stores "Боб", and with no row it stores "bob".
TEST_F(RememberedAccounts, NameRules) {
  struct Case {
    const char* what;
    std::optional<std::string> listed;  // name already listed for the login, if any row
    std::string given;
    std::string stored;
  };
  // The unicode blank is U+3000 followed by U+00A0, so a test for ASCII blanks alone would wrongly
  // take it as a name.
  const std::vector<Case> cases = {
      {"empty, not listed", std::nullopt, "", "bob"},
      {"blank, not listed", std::nullopt, " \t\n", "bob"},
      {"empty keeps listed", "Боб", "", "Боб"},
      {"blank keeps listed", "Боб", "   ", "Боб"},
      {"unicode blank keeps listed", "Боб", "\xE3\x80\x80\xC2\xA0", "Боб"},
      {"listed empty name is kept", "", "", ""},
      {"given name wins, untrimmed", "Боб", "  Роберт ", "  Роберт "},
      {"given name, not listed", std::nullopt, "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json rows = json::array();
    if (c.listed) rows.push_back({{"login", "bob"}, {"name", *c.listed}});
    // Writing the index directly replaces the whole list, so no row carries over between cases,
    // and it allows an empty listed name, which remember_account would not create for a new login.
    remembered_index_write(*store, rows);
    ASSERT_TRUE(remember_account(*store, "bob", c.given, "pw"));
    EXPECT_EQ(list(), json::array({{{"login", "bob"}, {"name", c.stored}}}));
  }
  // A listed row whose name is not a text counts as no name.
  remembered_index_write(*store, json::array({{{"login", "bob"}, {"name", 5}}}));
  ASSERT_TRUE(remember_account(*store, "bob", "", "pw"));
  EXPECT_EQ(list(), json::array({{{"login", "bob"}, {"name", "bob"}}}));
}

TEST_F(RememberedAccounts, RememberingAgainMovesRowToEndAndReplacesPassword) {
  ASSERT_TRUE(remember_account(*store, "a", "A", "1"));
  ASSERT_TRUE(remember_account(*store, "b", "B", "2"));
  ASSERT_TRUE(remember_account(*store, "c", "C", "3"));
  // The empty name keeps "A" from the old row, while the row itself moves behind "c".
  ASSERT_TRUE(remember_account(*store, "a", "", "new"));
  EXPECT_EQ(list(), json::parse(R"([{"login":"b","name":"B"},{"login":"c","name":"C"},
                                    {"login":"a","name":"A"}])"));
  EXPECT_EQ(credential_get(*store, "a"), "new");
}

// Logins are compared exactly. The empty names let each row take its own login as its name, which
// tells the two apart in the list.
TEST_F(RememberedAccounts, LoginsDifferingInCaseAreTwoRows) {
  ASSERT_TRUE(remember_account(*store, "Alice", "", "1"));
  ASSERT_TRUE(remember_account(*store, "alice", "", "2"));
  EXPECT_EQ(list().size(), 2u);
  forget_account(*store, "alice");
  EXPECT_EQ(list(), json::array({{{"login", "Alice"}, {"name", "Alice"}}}));
  EXPECT_EQ(credential_get(*store, "Alice"), "1");
  EXPECT_EQ(credential_get(*store, "alice"), std::nullopt);
}

// Entries that are not login rows must pass through every rewrite unchanged and in place, since
// the list is read, changed and written back as a whole.
TEST_F(RememberedAccounts, RowsOfOtherShapesSurvive) {
  const json odd = json::parse(R"([7,{"name":"no login"},{"login":5},"x",
                                   {"extra":true,"login":"bob","name":"B"},null])");
  ASSERT_TRUE(store->raw_write(kIndexAccount, odd.dump()));
  EXPECT_EQ(list(), odd);
  ASSERT_TRUE(remember_account(*store, "carol", "", "pw"));
  json expected = odd;
  expected.push_back({{"login", "carol"}, {"name", "carol"}});
  EXPECT_EQ(list(), expected);
  // Forgetting removes every row of the login, the odd ones with extra keys included.
  forget_account(*store, "bob");
  forget_account(*store, "carol");
  // {"login":5} stays because a number matches no login text.
  EXPECT_EQ(list(), json::parse(R"([7,{"name":"no login"},{"login":5},"x",null])"));
}

TEST_F(RememberedAccounts, UnreadableIndexCountsAsEmpty) {
  // The whole text must be one JSON array: an object, a number, two arrays in a row and a text cut
  // short all read as an empty list. White space around the array is allowed, as the next case
  // shows.
  for (const char* text : {R"({"login":"a"})", "[1] [2]", "not json", "", "[1,", "5"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(store->raw_write(kIndexAccount, text));
    EXPECT_EQ(list(), json::array());
  }
  ASSERT_TRUE(store->raw_write(kIndexAccount, " \n [ 1 ] \t"));
  EXPECT_EQ(list(), json::array({1}));

  // Forgetting rewrites the index even when the login is not in it, so an unreadable index becomes
  // "[]". Remembering starts from the same empty list and leaves just the new row.
  ASSERT_TRUE(store->raw_write(kIndexAccount, R"({"a":1})"));
  forget_account(*store, "zed");
  EXPECT_EQ(store->raw(kIndexAccount).value_or("?"), "[]");
  ASSERT_TRUE(store->raw_write(kIndexAccount, R"({"a":1})"));
  ASSERT_TRUE(remember_account(*store, "zed", "", "pw"));
  EXPECT_EQ(store->raw(kIndexAccount).value_or("?"), R"([{"login":"zed","name":"zed"}])");
}

TEST_F(RememberedAccounts, ForgettingAnUnlistedLoginDeletesItsPasswordAndKeepsTheList) {
  ASSERT_TRUE(remember_account(*store, "a", "A", "1"));
  // Sets the password alone, without a list row, so forgetting must not depend on finding a row
  // first.
  ASSERT_TRUE(credential_set(*store, "ghost", "pw"));
  forget_account(*store, "ghost");
  EXPECT_EQ(credential_get(*store, "ghost"), std::nullopt);
  EXPECT_EQ(list(), json::array({{{"login", "a"}, {"name", "A"}}}));
  // A login with neither password nor row is no error and changes nothing.
  forget_account(*store, "never-stored");
  EXPECT_EQ(list(), json::array({{{"login", "a"}, {"name", "A"}}}));
}

// The limit is 1280 UTF-16 units, not bytes or characters. The cases sit right at the limit or one
// unit above it, where a wrong way of counting would show.
TEST_F(RememberedAccounts, SecretLengthLimitCountsUtf16Units) {
  ASSERT_TRUE(remember_account(*store, "a", "A", "old"));
  const std::string at_limit(kMaxSecretUnits, 'p');
  ASSERT_TRUE(credential_set(*store, "a", at_limit));
  EXPECT_EQ(credential_get(*store, "a"), at_limit);

  // 640 characters outside the basic plane are 1280 units; one more is too many.
  std::string astral;
  // U+1F600 takes four bytes and two units: 640 of them are 2560 bytes but exactly 1280 units, so
  // the secret is accepted.
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x98\x80";
  ASSERT_TRUE(credential_set(*store, "a", astral));
  // 1281 two-byte characters: 2562 bytes but 1281 units.
  std::string too_long;
  for (int i = 0; i < 1281; ++i) too_long += "ж";
  auto refused = remember_account(*store, "a", "New", too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSecretTooLong);
  // The refusal leaves both halves as they were: the old password stays, and the row is still
  // named "A", not "New".
  EXPECT_EQ(credential_get(*store, "a"), astral);
  EXPECT_EQ(list(), json::array({{{"login", "a"}, {"name", "A"}}}));

  // 1280 units plus one is 1281. For a login not seen before, a refusal must leave neither a
  // password nor a row.
  auto fresh = remember_account(*store, "b", "", astral + "x");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(credential_get(*store, "b"), std::nullopt);
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(RememberedAccounts, ListTooLongForOneSecretStaysAsItWas) {
  // One row with this name makes an index of 1225 units, which fits in 1280; two rows would need
  // 2449.
  const std::string long_name(1200, 'n');
  ASSERT_TRUE(remember_account(*store, "a", long_name, "1"));
  const auto before = store->raw(kIndexAccount);
  ASSERT_TRUE(before);
  // The second row would push the list past the size of one secret: the password is stored,
  // the list is not rewritten, and nothing is reported.
  ASSERT_TRUE(remember_account(*store, "b", long_name, "2"));
  EXPECT_EQ(credential_get(*store, "b"), "2");
  EXPECT_EQ(store->raw(kIndexAccount).value_or("?"), *before);
}

TEST_F(RememberedAccounts, PasswordsKeepEveryByte) {
  // The length is passed because the constructor would otherwise stop at the zero byte. The rest
  // covers characters that need escaping in JSON or a shell, and a two-byte letter.
  const std::string pw = std::string("a\0b", 3) + " \t\"\\ ё";
  ASSERT_TRUE(remember_account(*store, "nul", "", pw));
  EXPECT_EQ(credential_get(*store, "nul"), pw);
  // These bytes are not valid UTF-8, so the secret is refused and nothing is stored for the login.
  EXPECT_FALSE(credential_set(*store, "bad", "\xFF\xFE"));
  EXPECT_EQ(credential_get(*store, "bad"), std::nullopt);
}

TEST_F(RememberedAccounts, IndexLoginCannotHarmTheList) {
  ASSERT_TRUE(remember_account(*store, "a", "A", "1"));
  const auto before = store->raw(kIndexAccount);
  ASSERT_TRUE(before);

  // The index lies in the same store as the passwords, under this account name. If it were
  // accepted as a login, the password "[]" would replace the list with an empty one, and
  // forgetting it would delete the list.
  auto refused = remember_account(*store, kIndexAccount, "", "[]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kReservedLogin);
  EXPECT_FALSE(credential_set(*store, kIndexAccount, "[]"));
  // The index text must not come back as if it were a password.
  EXPECT_EQ(credential_get(*store, kIndexAccount), std::nullopt);
  forget_account(*store, kIndexAccount);
  EXPECT_EQ(store->raw(kIndexAccount).value_or("?"), *before);
  EXPECT_EQ(list(), json::array({{{"login", "a"}, {"name", "A"}}}));
}

// Each call reads the list, changes it and writes it back. If two calls overlapped in between, the
// later write would drop the other's row, so the calls have to take turns.
TEST_F(RememberedAccounts, OverlappingRememberAndForgetLoseNoRow) {
  // Mind the size limit when raising these counts. At most 24 "keep" rows and 6 "gone" rows exist
  // at once, 1171 units of index text. Past 1280 the list is silently not rewritten, and rows
  // would go missing for that reason alone.
  constexpr int kThreads = 6;
  constexpr int kPerThread = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads start. The rest is held by reference,
    // which holds good only because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string keep = "keep-" + std::to_string(t) + "-" + std::to_string(i);
        const std::string gone = "gone-" + std::to_string(t) + "-" + std::to_string(i);
        if (!remember_account(*store, keep, "", "pw")) ++failures;
        if (!remember_account(*store, gone, "", "pw")) ++failures;
        forget_account(*store, gone);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  // The row order depends on how the threads ran, so only the set of logins is compared.
  std::set<std::string> logins;
  for (const auto& row : list()) logins.insert(row.at("login").get<std::string>());
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      expected.insert("keep-" + std::to_string(t) + "-" + std::to_string(i));
  EXPECT_EQ(logins, expected);
}

// A code point up to U+FFFF is one unit and a higher one is two, whatever its length in bytes: the
// three bytes of U+20AC count as 1. Malformed UTF-8 has no length at all, which is kept apart from
// the 0 of an empty text.
TEST(CredentialText, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("жё"), 2u);
  EXPECT_EQ(utf16_length("\xE2\x82\xAC"), 1u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(utf16_length("\xC0\xAF"), std::nullopt);          // overlong
  EXPECT_EQ(utf16_length("\xED\xA0\x80"), std::nullopt);      // surrogate
  EXPECT_EQ(utf16_length("\xF4\x90\x80\x80"), std::nullopt);  // above U+10FFFF
  EXPECT_EQ(utf16_length("\xE2\x82"), std::nullopt);          // cut short
}

}  // namespace
}  // namespace orvanta
