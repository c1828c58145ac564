// The quick account commands: settings file, current user, and the remembered-account commands
// as the dispatcher runs them.
#include "orvanta/lib.hpp"
#include "accounts/settings.hpp"
#include "store/storage.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

namespace orvanta {
namespace {

class AccountSettingsTest : public ::testing::Test {
 protected:

  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // code under test reads it. A failed ASSERT here leaves only this helper, not the test.
  void write_settings(const std::string& text) {
    auto path = account_settings_path(dir);
    ASSERT_TRUE(path);
    std::ofstream(*path, std::ios::binary) << text;
  }
  std::string settings_text() {
    auto path = account_settings_path(dir);
    std::ifstream in(*path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // home must stay above dir: members are initialised in order, and dir is taken from home.
  test::ScopedDataHome home;
  DataDir dir = home.dir();
};

// Before the first write there is no settings file, and that already has to read as the defaults.
TEST_F(AccountSettingsTest, ReadRules) {
  const Json defaults = {{"autologin", true}, {"last_account", nullptr}, {"presence_visible", false}};
  EXPECT_EQ(get_account_settings(dir), defaults);
  struct Case {
    const char* file;
    Json expected;
  };
  // Each key is judged alone: a value of the wrong type takes its default, an empty last_account
  // is kept as text, and an unknown key is dropped. Text that is no JSON object gives all the
  // defaults.
  const std::vector<Case> cases = {
      {R"({"autologin":"no","last_account":5,"presence_visible":1})", defaults},
      {R"({"autologin":false,"last_account":"","presence_visible":true})",
       {{"autologin", false}, {"last_account", ""}, {"presence_visible", true}}},
      {R"({"last_account":"bob","other":1})",
       {{"autologin", true}, {"last_account", "bob"}, {"presence_visible", false}}},
      {"[1,2]", defaults},
      {"not json", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_settings(c.file);
    EXPECT_EQ(get_account_settings(dir), c.expected);
  }
}

TEST_F(AccountSettingsTest, SetAutologinKeepsOtherKeysAndReplacesNonObjects) {
  write_settings(R"({"last_account":"bob","presence_visible":true})");
  EXPECT_EQ(set_autologin(dir, false), nullptr);
  EXPECT_EQ(Json::parse(settings_text()),
            (Json{{"autologin", false}, {"last_account", "bob"}, {"presence_visible", true}}));
  // An array cannot hold the key, so the result is a new object with autologin alone. The raw text
  // is compared, which also pins the compact form.
  write_settings("[true]");
  EXPECT_EQ(set_autologin(dir, true), nullptr);
  EXPECT_EQ(settings_text(), R"({"autologin":true})");
  // With the whole data directory gone, saving must still succeed and leave a file that can be
  // read back.
  std::filesystem::remove_all(home.root());
  EXPECT_EQ(set_autologin(dir, false), nullptr);
  EXPECT_EQ(settings_text(), R"({"autologin":false})");
}

TEST(CurrentUser, ReportsTheSessionOrNull) {
  AppData app;
  EXPECT_EQ(current_user(app), nullptr);
  UserSession s;
  s.login = "alice";
  s.device_id = "dev-1";
  s.user_id = -42;
  s.session_token = SecretString("secret");
  replace_session(app, std::move(s));
  // The exact text shows that the session token is not handed out and that a negative user id
  // passes unchanged.
  EXPECT_EQ(current_user(app).dump(), R"({"device_id":"dev-1","login":"alice","user_id":-42})");
  clear_session(app);
  EXPECT_EQ(current_user(app), nullptr);
}

using test::MemoryStore;

class NullEmitter final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

TEST(QuickCommands, RememberedAccountsThroughTheDispatcher) {
  // These are declared before the backend built from them, so they are destroyed after it.
  AppData app;
  Runtime runtime{1};
  NullEmitter emitter;
  auto store = std::make_shared<MemoryStore>();
  test::ScopedDataHome home;
  Backend backend{app, runtime, emitter, {},
                  Config{.server_url = std::nullopt,
                         .data_dir = home.dir(),
                         .http = nullptr,
                         .credentials = store,
                         .clock = {},
                         .pause_clock = nullptr,
                         .request_timeout = std::nullopt}};
  Dispatcher dispatcher(backend);

  auto call = [&](std::string_view name, Json args) {
    // Starts as an error, so a command that has not answered by the time call returns makes
    // value() throw at the caller instead of passing unnoticed.
    Result<Json> out = std::unexpected(std::string("no answer"));
    Responder r([&](Result<Json> v) { out = std::move(v); });
    EXPECT_TRUE(dispatcher.dispatch_command(name, std::move(args), r));
    return out;  // quick commands answer before dispatch returns
  };

  EXPECT_EQ(call("list_remembered", Json::object()).value(), Json::array());
  // An empty name for an unlisted login is stored as the login itself, hence "name":"a" in the
  // index below.
  EXPECT_EQ(call("remember_user", {{"login", "a"}, {"name", ""}, {"password", "pw"}}).value(),
            nullptr);
  EXPECT_EQ(store->entries.at("OrvantaChats|a"), "pw");
  EXPECT_EQ(store->entries.at("OrvantaChats|__index__"), R"([{"login":"a","name":"a"}])");
  EXPECT_EQ(call("list_remembered", Json::object()).value(),
            Json::parse(R"([{"login":"a","name":"a"}])"));

  // A failing store must reach the caller as an error with the store's own text after the prefix.
  store->broken = true;
  auto refused = call("remember_user", {{"login", "b"}, {"name", "B"}, {"password", "pw"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kStoreErrorPrefix) + "locked");
  store->broken = false;

  EXPECT_EQ(call("forget_user", {{"login", "a"}}).value(), nullptr);
  EXPECT_FALSE(store->entries.contains("OrvantaChats|a"));
  // The empty list also shows that the refused "b" left no row behind.
  EXPECT_EQ(call("list_remembered", Json::object()).value(), Json::array());
  // Remembering an account does not log anyone in.
  EXPECT_EQ(call("current_user", Json::object()).value(), nullptr);
}

}  // namespace
}  // namespace orvanta
