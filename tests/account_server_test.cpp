// Avatar, login sessions and the cleanup interval against the devserver, and the settings
// commands reached through the dispatcher.
#include "account_fixture.hpp"
#include "file_dialog_fake.hpp"
#include "orvanta/lib.hpp"
#include "accounts/settings.hpp"
#include "orvanta_core/codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <unistd.h>

namespace orvanta {
namespace {

using testing::AccountTest;
using testing::FakeDialog;
using testing::error_of;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
namespace codec = orvanta_core::codec;

// Adds a scratch folder for avatar files to the logged-in session that AccountTest sets up. The
// tests call the account coroutines directly through run(), which blocks until the back end's loop
// has finished them, and then read the devserver's request log to see what was really sent.
class AccountServer : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The process id and the test name keep runs apart: SetAvatarBytesLimits in process 4242 works
    // in orvanta-avatar-4242-SetAvatarBytesLimits, so test processes running side by side do not
    // delete each other's files.
    dir = std::filesystem::temp_directory_path() /
          ("orvanta-avatar-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT, so the folder goes even when the test body stopped
    // halfway.
    std::filesystem::remove_all(dir);
    AccountTest::TearDown();
  }

  // Byte i is i * 7 + 1 cut to eight bits: 1, 8, 15 and so on. Since 7 shares no factor with 256,
  // a long file holds every byte value, zero and line ends included, which is why the stream is
  // binary. The stream closes as the function returns, so the caller finds the complete file; size
  // 0 gives an empty one.
  std::filesystem::path file_of(std::size_t size, const std::string& name) {
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 1));
    return path;
  }

  std::filesystem::path dir;
};

TEST_F(AccountServer, ChangeAvatarSendsTheFileUpToItsLimit) {
  auto shared_dialog = std::make_shared<FakeDialog>();
  // The back end shares ownership of the dialog. This reference lets the test change the outcome
  // between calls, and it stays valid after backend.dialog is reset because shared_dialog still
  // holds the object.
  FakeDialog& dialog = *shared_dialog;
  backend.dialog = shared_dialog;
  // An outcome takes three forms in this test: a path for a chosen file, an empty optional for a
  // cancelled choice, and an unexpected text for a dialog that failed. This first file is exactly
  // at the limit and must pass.
  dialog.outcome = std::optional(file_of(kAvatarFileMax, "max.jpg"));
  auto sent = run(change_avatar(backend));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(dialog.seen.size(), 1u);
  EXPECT_EQ(dialog.seen[0].name, "Изображения");
  EXPECT_EQ(dialog.seen[0].extensions,
            (std::vector<std::string>{"jpg", "jpeg", "png", "gif", "bmp", "webp"}));
  const auto body = bodies("update_profile");
  ASSERT_EQ(body.size(), 1u);
  auto bytes = codec::base64_decode(body[0]["avatar"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kAvatarFileMax);
  EXPECT_EQ(*sent, (Json{{"avatar", body[0]["avatar"]}}));

  // Emptying the log makes the check after the refusals cover just those five calls; the accepted
  // upload above would otherwise be counted.
  server.clear_requests();
  dialog.outcome = std::optional(file_of(kAvatarFileMax + 1, "big.png"));
  EXPECT_EQ(error_of(run(change_avatar(backend))), kAvatarFileTooLarge);
  dialog.outcome = std::optional(dir / "missing.png");
  EXPECT_EQ(error_of(run(change_avatar(backend))), "No such file or directory");
  dialog.outcome = std::optional(dir);
  EXPECT_EQ(error_of(run(change_avatar(backend))), "Is a directory");
  dialog.outcome = std::optional<std::filesystem::path>();
  EXPECT_EQ(error_of(run(change_avatar(backend))), "__cancelled__");
  dialog.outcome = std::unexpected(std::string("не локальный файл"));
  EXPECT_EQ(error_of(run(change_avatar(backend))), "не локальный файл");
  EXPECT_TRUE(server.requests("update_profile").empty());

  // An empty file passes and is sent as an empty avatar.
  dialog.outcome = std::optional(file_of(0, "empty.gif"));
  ASSERT_TRUE(run(change_avatar(backend)));
  // Index 0 is this upload, because the log was cleared and the refusals sent nothing.
  // set_avatar_bytes differs here: it refuses empty input with kAvatarEmpty.
  EXPECT_EQ(bodies("update_profile").at(0)["avatar"], "");

  backend.dialog = nullptr;
  EXPECT_EQ(error_of(run(change_avatar(backend))), kNoFileDialog);
}

TEST_F(AccountServer, SetAvatarBytesLimits) {
  // The limit counts decoded bytes, not base64 characters. Three bytes become four characters, so
  // this text is about a third longer than kAvatarBytesMax and still passes.
  const std::string max_b64 = codec::base64_encode(orvanta_core::Bytes(kAvatarBytesMax, 0xAB));
  auto sent = run(set_avatar_bytes(backend, max_b64));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (Json{{"avatar", max_b64}}));
  EXPECT_EQ(bodies("update_profile").at(0)["avatar"], max_b64);

  server.clear_requests();
  const std::string over = codec::base64_encode(orvanta_core::Bytes(kAvatarBytesMax + 1, 1));
  EXPECT_EQ(error_of(run(set_avatar_bytes(backend, over))), kAvatarTooLarge);
  EXPECT_EQ(error_of(run(set_avatar_bytes(backend, ""))), kAvatarEmpty);
  EXPECT_TRUE(server.requests("update_profile").empty());
  // "AQ==" is the single byte 1. On failure value_or gives JSON null, which cannot equal the
  // expected object, so a failed call shows up as a mismatch.
  EXPECT_EQ(run(set_avatar_bytes(backend, "AQ==")).value_or(nullptr), (Json{{"avatar", "AQ=="}}));
}

TEST_F(AccountServer, SetAvatarBytesBase64Errors) {
  // The texts give a character's code and position: in "A QID" the space, code 32, is at offset 1.
  // The "-" of the URL-safe alphabet is refused as well. "AQIDB" leaves one character after a full
  // group of four, too few for a byte. In "AR==" the R stands for 17, binary 010001, whose low
  // four bits belong to no byte and must be zero; Q, which is 16, would pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AQ", "Invalid padding"},
      {"AQ=", "Invalid padding"},
      {"AQID\n", "Invalid symbol 10, offset 4."},
      {"A QID", "Invalid symbol 32, offset 1."},
      {"AQ-D", "Invalid symbol 45, offset 2."},
      {"AQIDB", "Invalid input length: 5"},
      {"AR==", "Invalid last symbol 82, offset 1."},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(run(set_avatar_bytes(backend, text))), error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountServer, LoggedOutFailsBeforeAnyCheck) {
  clear_session(app);
  auto dialog = std::make_shared<FakeDialog>();
  backend.dialog = dialog;
  EXPECT_EQ(error_of(run(change_avatar(backend))), kNotLoggedIn);
  EXPECT_EQ(dialog->opened, 0);
  // "!!" is not base64, yet the error is the missing session: the login is checked before the
  // input is decoded, just as the dialog above was never opened.
  EXPECT_EQ(error_of(run(set_avatar_bytes(backend, "!!"))), kNotLoggedIn);
  EXPECT_EQ(error_of(run(get_sessions_list(backend))), kNotLoggedIn);
  EXPECT_EQ(error_of(run(logout_session(backend, "x"))), kNotLoggedIn);
  EXPECT_EQ(error_of(run(logout_all_sessions(backend))), kNotLoggedIn);
  EXPECT_EQ(error_of(run(get_cleanup(backend))), kNotLoggedIn);
  EXPECT_EQ(error_of(run(set_cleanup(backend, 1))), kNotLoggedIn);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountServer, ReplyDefaultsAndRefusals) {
  server.set_reply("update_profile", Reply::json({{"success", true}}));
  server.set_reply("get_sessions", Reply::json({{"success", true}}));
  server.set_reply("get_cleanup_interval", Reply::json({{"success", true}, {"extra", 1}}));
  // A successful reply that lacks its field gets a default: a null avatar, an empty list, an
  // interval of 0. The extra field in the third reply is dropped.
  EXPECT_EQ(run(set_avatar_bytes(backend, "AQ==")).value_or("?"), (Json{{"avatar", nullptr}}));
  EXPECT_EQ(run(get_sessions_list(backend)).value_or("?"), (Json{{"sessions", Json::array()}}));
  EXPECT_EQ(run(get_cleanup(backend)).value_or("?"), (Json{{"cleanup_interval", 0}}));

  // An avatar that is not base64 text is no avatar.
  for (const Json& odd : {Json("\"><img src=x onerror=alert(1)>"), Json(5), Json::object(),
                          Json("AQ")}) {
    // The four values are markup, a number, an object and base64 text without its padding. The
    // request itself succeeded, so the call still returns success, with null in place of the
    // value.
    server.set_reply("update_profile", Reply::json({{"success", true}, {"avatar", odd}}));
    EXPECT_EQ(run(set_avatar_bytes(backend, "AQ==")).value_or("?"), (Json{{"avatar", nullptr}}));
  }
  // An empty string is kept as it is, so callers can tell it from null, the answer for a missing
  // or malformed avatar.
  server.set_reply("update_profile", Reply::json({{"success", true}, {"avatar", ""}}));
  EXPECT_EQ(run(set_avatar_bytes(backend, "AQ==")).value_or("?"), (Json{{"avatar", ""}}));

  // Other values are passed on whatever their type.
  server.set_reply("get_cleanup_interval",
                   Reply::json({{"success", true}, {"cleanup_interval", "soon"}}));
  EXPECT_EQ(run(get_cleanup(backend)).value_or("?"), (Json{{"cleanup_interval", "soon"}}));

  struct Case {
    Json reply;
    std::string error;
  };
  // Only the JSON boolean true counts as success; "true" and 1 are refusals. A text in "error" is
  // returned as it stands, even when empty. A missing or non-text error, or a reply that is no
  // object, falls back to the name of the server action, get_sessions, not of the command
  // get_sessions_list.
  const std::vector<Case> refusals = {
      {{{"success", false}, {"error", ""}}, ""},
      {Json::object(), "get_sessions"},
      {{{"success", "true"}}, "get_sessions"},
      {{{"success", 1}, {"error", "нет"}}, "нет"},
      {{{"success", false}, {"error", 5}}, "get_sessions"},
      {Json::array({true}), "get_sessions"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.reply.dump());
    server.set_reply("get_sessions", Reply::json(c.reply));
    EXPECT_EQ(error_of(run(get_sessions_list(backend))), c.error);
  }
  server.set_reply("logout_all_sessions", Reply::json({{"success", "true"}}));
  EXPECT_EQ(error_of(run(logout_all_sessions(backend))), "logout_all_sessions");
  server.set_reply("set_cleanup_interval", Reply::json({{"ok", true}}));
  EXPECT_EQ(error_of(run(set_cleanup(backend, 5))), "set_cleanup_interval");
  server.set_reply("logout_session", Reply::json({{"success", true}, {"x", 1}}));
  EXPECT_EQ(run(logout_session(backend, "s")).value_or("?"), nullptr);
}

TEST_F(AccountServer, SessionsAreListedAndEnded) {
  // With the session from SetUp, alice now has three. Mallory's session belongs to another
  // account, so it must neither be listed here nor end with alice's.
  const auto laptop = server.add_device_session(alice);
  const auto phone = server.add_device_session(alice);
  auto other = server.create_user_session("mallory");

  auto listed = run(get_sessions_list(backend));
  ASSERT_TRUE(listed) << listed.error();
  const Json sessions = (*listed)["sessions"];
  ASSERT_EQ(sessions.size(), 3u);
  int current = 0;
  std::vector<std::string> others;
  for (const auto& s : sessions) {
    EXPECT_TRUE(s["is_active"].get<bool>());
    EXPECT_TRUE(s["last_used_at"].is_string());
    if (s["is_current"].get<bool>()) {
      ++current;
    } else {
      others.push_back(s["session_id"].get<std::string>());
    }
  }
  EXPECT_EQ(current, 1);
  ASSERT_EQ(others.size(), 2u);

  ASSERT_TRUE(run(logout_session(backend, others[0])));
  EXPECT_EQ(bodies("logout_session").back(), (Json{{"target_session_id", others[0]}}));
  EXPECT_EQ(error_of(run(logout_session(backend, others[0]))), "сервер 404: сессия не найдена");
  EXPECT_EQ(error_of(run(logout_session(backend, "s-unknown"))), "сервер 404: сессия не найдена");

  // The ended session stays listed as inactive until the cleanup interval passes; 0 drops it.
  listed = run(get_sessions_list(backend));
  ASSERT_TRUE(listed);
  int inactive = 0;
  for (const auto& s : (*listed)["sessions"]) inactive += s["is_active"].get<bool>() ? 0 : 1;
  EXPECT_EQ(inactive, 1);
  // Three sessions are listed at this point, one of them inactive, so the interval of 0 must leave
  // two.
  ASSERT_TRUE(run(set_cleanup(backend, 0)));
  EXPECT_EQ(run(get_sessions_list(backend)).value_or("?")["sessions"].size(), 2u);

  ASSERT_TRUE(run(logout_all_sessions(backend)));
  listed = run(get_sessions_list(backend));
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["sessions"].size(), 1u);
  EXPECT_TRUE((*listed)["sessions"][0]["is_current"].get<bool>());

  // The ended devices are logged out on the server; the other account was not touched.
  for (const auto& ended : {laptop, phone}) {
    // One device was ended by its session id and the other by logout_all_sessions, and the test
    // does not know which was which, so both are asked with their own tokens.
    auto r = post_action(*shared_http_client(), "get_cleanup_interval", Json::object(),
                         ended.device_id, ended.token, ended.user_id, options());
    EXPECT_EQ(error_of(r), "__RELOGIN__");
  }
  auto still = post_action(*shared_http_client(), "get_sessions", Json::object(), other.device_id,
                           other.token, other.user_id, options());
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ((*still)["sessions"].size(), 1u);

  // Ending the own session logs this device out.
  const std::string own = (*listed)["sessions"][0]["session_id"].get<std::string>();
  ASSERT_TRUE(run(logout_session(backend, own)));
  EXPECT_EQ(error_of(run(get_sessions_list(backend))), "__RELOGIN__");
}

TEST_F(AccountServer, CleanupInterval) {
  EXPECT_EQ(run(get_cleanup(backend)).value_or("?"), (Json{{"cleanup_interval", 86400}}));
  for (int64_t v : {0LL, 604800LL, 2592000LL}) {
    ASSERT_TRUE(run(set_cleanup(backend, v)));
    // The request names the value "interval", while the reply and the command's result name it
    // "cleanup_interval".
    EXPECT_EQ(bodies("set_cleanup_interval").back(), (Json{{"interval", v}}));
    EXPECT_EQ(run(get_cleanup(backend)).value_or("?"), (Json{{"cleanup_interval", v}}));
  }
  // A negative interval is sent unchanged; this server refuses it.
  EXPECT_EQ(error_of(run(set_cleanup(backend, -5))), "сервер 400: неверный интервал");
  // The body holding -5 reached the server, so the refusal is the server's and not a check on this
  // side.
  EXPECT_EQ(bodies("set_cleanup_interval").back(), (Json{{"interval", -5}}));
}

// ---- Through the dispatcher -------------------------------------------------------------------

class DispatchedCommands : public AccountServer {
 protected:
  // Turns the answer that the dispatcher gives through a Responder into a return value: the
  // responder fulfils a promise and the test waits on its future. After 30 seconds the result is
  // the error "timed out", so a command that never answers fails its test instead of hanging the
  // run.
  Result<Json> call(std::string_view name, Json args) {
    std::promise<Result<Json>> done;
    auto answer = done.get_future();
    Responder r([&](Result<Json> v) { done.set_value(std::move(v)); });
    EXPECT_TRUE(dispatcher.dispatch_command(name, std::move(args), r));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::unexpected(std::string("timed out"));
    return answer.get();
  }

  Dispatcher dispatcher{backend};
};

TEST_F(DispatchedCommands, EveryCommandReachesItsHandler) {
  auto dialog = std::make_shared<FakeDialog>();
  backend.dialog = dialog;

  EXPECT_EQ(call("current_user", Json::object()).value_or("?"),
            (Json{{"device_id", alice.device_id}, {"login", "alice"}, {"user_id", alice.user_id}}));
  EXPECT_EQ(call("profile_set", {{"json", R"({"bio":"b"})"}}).value_or("?"), nullptr);
  // The profile travels as text in both directions: the string given to profile_set comes back as
  // the same string, not as a parsed object.
  EXPECT_EQ(call("profile_get", Json::object()).value_or("?"), R"({"bio":"b"})");
  EXPECT_EQ(call("bio_set", {{"text", "c"}}).value_or("?"), nullptr);
  EXPECT_EQ(call("bio_get", Json::object()).value_or("?"), "c");
  EXPECT_EQ(call("fav_set", {{"json", "[1]"}}).value_or("?"), nullptr);
  EXPECT_EQ(call("fav_get", Json::object()).value_or("?"), "[1]");
  EXPECT_EQ(call("set_avatar_bytes", {{"dataB64", "AQ=="}}).value_or("?"),
            (Json{{"avatar", "AQ=="}}));
  // A FakeDialog whose outcome was never set reports a cancelled choice, which is enough to show
  // that the handler reached the dialog.
  EXPECT_EQ(call("change_avatar", Json::object()).error(), "__cancelled__");
  EXPECT_EQ(dialog->opened, 1);
  EXPECT_EQ(call("get_sessions_list", Json::object()).value_or("?")["sessions"].size(), 1u);
  // This leaves the caller's own session alive, so the commands below still find a login.
  EXPECT_EQ(call("logout_all_sessions", Json::object()).value_or("?"), nullptr);
  EXPECT_EQ(call("set_cleanup", {{"interval", 604800}}).value_or("?"), nullptr);
  EXPECT_EQ(call("get_cleanup", Json::object()).value_or("?"), (Json{{"cleanup_interval", 604800}}));
  EXPECT_EQ(error_of(call("logout_session", {{"sessionId", "nope"}})),
            "сервер 404: сессия не найдена");
}

TEST_F(DispatchedCommands, BadArgumentsAreRefusedBeforeTheBody) {
  server.clear_requests();
  // 1e3 is whole in value but held as floating point, so it is refused like 1.5.
  // 9223372036854775808 is one more than the largest int64_t.
  const std::vector<std::pair<const char*, Json>> bad = {
      {"set_cleanup", {{"interval", 1.5}}},
      {"set_cleanup", {{"interval", 1e3}}},
      {"set_cleanup", {{"interval", 9223372036854775808ULL}}},
      {"set_cleanup", {{"interval", "5"}}},
      {"set_avatar_bytes", Json::object()},
      {"logout_session", {{"sessionId", 5}}},
      {"profile_set", {{"json", Json::object()}}},
      {"bio_set", {{"text", nullptr}}},
      {"fav_set", Json::object()},
  };
  for (const auto& [name, args] : bad) {
    SCOPED_TRACE(std::string(name) + " " + args.dump());
    auto r = call(name, args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(name), std::string::npos) << r.error();
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvanta
