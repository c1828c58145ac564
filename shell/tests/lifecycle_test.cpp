// Closing the main window and quitting from the tray, against the devserver with a fake
// window: which requests go out and how the program ends.
#include "lifecycle.hpp"

#include "devserver_fixture.hpp"
#include "store/storage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {
namespace {

// FakeHost is the window and application as the exit rules see them.
class FakeHost : public ShellHost {
 public:
  explicit FakeHost(bool tray) : tray_(tray) {}
  bool tray_host_available() override { return tray_; }
  void hide_main() override { actions.push_back("hide"); }
  // Only records the call and returns, so a test goes on after quit_application and can look at
  // the code. An empty exit_code therefore means exit was not called.
  void exit(int code) override {
    actions.push_back("exit");
    exit_code = code;
  }
  // Calls in the order they came. Tests compare the whole vector, so an extra or repeated call
  // fails too.
  std::vector<std::string> actions;
  std::optional<int> exit_code;

 private:
  bool tray_;
};

// The forms the setting can take on disk: a JSON boolean, the string "false", a valid file without
// the key, or no file at all.
enum class Autologin { True, False, FalseText, Missing, NoFile };

class ExitRules : public AppTest {
 protected:
  void set_autologin(Autologin a) {
    const auto dir = backend.config.data_dir.ensure();
    // The path is dereferenced next. A failed ASSERT leaves only this helper, and the calling test
    // runs on.
    ASSERT_TRUE(dir);
    const auto file = *dir / "account_settings.json";
    // NoFile returns before anything is written, so without this removal it would read the file
    // left by the previous case.
    std::filesystem::remove(file);
    Json settings = {{"last_account", "alice"}};
    switch (a) {
      case Autologin::True: settings["autologin"] = true; break;
      case Autologin::False: settings["autologin"] = false; break;
      case Autologin::FalseText: settings["autologin"] = "false"; break;
      case Autologin::Missing: break;
      case Autologin::NoFile: return;
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the code under test reads it.
    std::ofstream(file) << settings.dump();
  }

  void log_in_alice() {
    // Replaces the member on each login, so the header checks compare with the latest session and
    // not one from an earlier case.
    alice = server.create_user_session("alice");
    log_in(alice);
  }

  // expect_logout_sent checks what leaving posts: "offline", then the logout, each once, with
  // the three session headers and nothing of the login.
  void expect_logout_sent() {
    const auto log = server.requests();
    // Counts the whole log, so a stray third request fails as well. It must stop here on a
    // mismatch, because log[0] and log[1] are read below.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].action, "presence_set");
    EXPECT_EQ(Json::parse(log[0].body), Json({{"status", "offline"}}));
    EXPECT_EQ(log[1].action, "logout_current");
    EXPECT_EQ(Json::parse(log[1].body), Json::object());
    for (const auto& req : log) {
      EXPECT_EQ(req.header("X-Device-ID"), alice.device_id);
      EXPECT_EQ(req.header("X-Session-Token"), alice.token);
      EXPECT_EQ(req.header("X-User-Id"), std::to_string(alice.user_id));
      EXPECT_EQ(req.body.find(alice.login), std::string::npos);
    }
  }

  bool session_still(const std::string& token) {
    // The has_value test comes first, so a cleared session gives false instead of a read of an
    // empty optional.
    auto s = data.session.lock();
    return s->has_value() && (*s)->session_token == token;
  }

  orvanta_devserver::SessionUser alice;
};

TEST_F(ExitRules, CloseMatrix) {
  struct Case {
    bool logged_in;
    Autologin autologin;
    bool tray;
    // The value handle_close_request must return. In the rows below, false goes together with
    // "hide".
    bool closes;
    const char* action;  // what the window sees; "" for nothing
  } cases[] = {
      {false, Autologin::True, true, true, ""},
      {false, Autologin::False, true, true, ""},
      {false, Autologin::FalseText, true, true, ""},
      {false, Autologin::Missing, true, true, ""},
      {false, Autologin::NoFile, false, true, ""},
      {true, Autologin::True, true, false, "hide"},
      {true, Autologin::FalseText, true, false, "hide"},  // only the boolean false is off
      {true, Autologin::Missing, true, false, "hide"},
      {true, Autologin::NoFile, true, false, "hide"},
      // No tray host: nothing could bring a hidden window back, so the close quits and logs
      // out whatever autologin says.
      {true, Autologin::True, false, true, ""},
      {true, Autologin::Missing, false, true, ""},
      {true, Autologin::FalseText, false, true, ""},
      {true, Autologin::NoFile, false, true, ""},
      {true, Autologin::False, true, true, ""},
      {true, Autologin::False, false, true, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << i++);
    server.clear_requests();
    // The cases share one fixture. Without this, a logged-out case after a logged-in one would
    // still hold its session.
    clear_session(data);
    if (c.logged_in) log_in_alice();
    set_autologin(c.autologin);
    FakeHost host(c.tray);
    EXPECT_EQ(handle_close_request(backend, host), c.closes);
    // The first character decides: "" starts with the terminating zero and gives an empty vector,
    // not one holding an empty string, while "hide" gives {"hide"}.
    const std::vector<std::string> expected =
        *c.action ? std::vector<std::string>{c.action} : std::vector<std::string>{};
    EXPECT_EQ(host.actions, expected);
    // Even a close that is let through does not call exit itself; that is what sets it apart from
    // quit_application.
    EXPECT_FALSE(host.exit_code.has_value());
    if (c.logged_in && c.closes) {
      expect_logout_sent();
      // Nothing local changes: the session stays until the process ends.
      EXPECT_TRUE(session_still(alice.token));
    } else {
      // Looks at the logout alone, so other requests would not fail a hidden window or a
      // logged-out close.
      EXPECT_TRUE(server.requests("logout_current").empty());
    }
  }
}

TEST_F(ExitRules, QuitMatrix) {
  for (bool logged_in : {false, true}) {
    // Autologin must make no difference here: every combination expects the same exit, and only
    // logged_in decides whether requests go out.
    for (Autologin a : {Autologin::True, Autologin::False, Autologin::FalseText, Autologin::NoFile}) {
      SCOPED_TRACE(::testing::Message() << "logged in " << logged_in << ", autologin "
                                        << static_cast<int>(a));
      server.clear_requests();
      clear_session(data);
      if (logged_in) log_in_alice();
      set_autologin(a);
      FakeHost host(true);
      quit_application(backend, host);
      EXPECT_EQ(host.actions, std::vector<std::string>{"exit"});
      EXPECT_EQ(host.exit_code, 0);
      if (logged_in) {
        expect_logout_sent();
        EXPECT_TRUE(session_still(alice.token));
      } else {
        // Stricter than the close test: without a session not even the "offline" report may be
        // sent.
        EXPECT_TRUE(server.requests().empty());
      }
    }
  }
}

TEST_F(ExitRules, RefusedOrFailedLogoutIsIgnored) {
  log_in_alice();
  set_autologin(Autologin::False);
  for (int status : {401, 500, 429}) {
    SCOPED_TRACE(status);
    // Replaces the reply set in the previous round, so both exits below meet the same status.
    server.set_fault("logout_current", orvanta_devserver::Fault::status_reply(status, R"({"error":"x"})"));
    FakeHost host(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(handle_close_request(backend, host));
    quit_application(backend, host);
    EXPECT_EQ(host.exit_code, 0);
    // Two exits run one after the other, each allowed 3500 ms as in the tests below, which makes
    // 7000.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000));
    EXPECT_TRUE(session_still(alice.token));
  }
}

TEST_F(ExitRules, ServerThatNeverAnswersHoldsTheExitAtMostThreeSeconds) {
  log_in_alice();
  server.set_fault("logout_current", orvanta_devserver::Fault::hang());
  set_autologin(Autologin::False);
  {
    FakeHost host(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(handle_close_request(backend, host));
    const auto took = std::chrono::steady_clock::now() - start;
    // Three seconds of waiting plus half a second of slack for a slow machine; the lower limit
    // leaves the same slack the other way.
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_GE(took, std::chrono::milliseconds(2500));  // it did wait for the server
  }
  {
    FakeHost host(true);
    const auto start = std::chrono::steady_clock::now();
    quit_application(backend, host);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    EXPECT_EQ(host.exit_code, 0);
  }
  // At least one logout from the close and one from the quit, so the second exit did not skip its
  // own attempt.
  EXPECT_GE(server.requests("logout_current").size(), 2u);
}

TEST_F(ExitRules, SlowOfflineReportStillLeavesTimeForTheLogout) {
  log_in_alice();
  // The "offline" report goes first, so if it could use up the whole wait, the logout would never
  // be sent within the limit.
  server.set_fault("presence_set", orvanta_devserver::Fault::hang());
  FakeHost host(true);
  const auto start = std::chrono::steady_clock::now();
  quit_application(backend, host);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(host.exit_code, 0);
  const auto logouts = server.requests("logout_current");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("X-Session-Token"), alice.token);
}

TEST_F(ExitRules, UnreachableServerEndsWithinTheBound) {
  log_in_alice();
  // Changed only after the login, so there is a session and quitting really has something to send.
  // No lower time limit is checked, since a refused connection fails at once.
  backend.config.server_url = "http://127.0.0.1:1/";  // nothing listens: every attempt refused
  FakeHost host(true);
  const auto start = std::chrono::steady_clock::now();
  quit_application(backend, host);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(host.exit_code, 0);
}

TEST_F(ExitRules, AutologinReading) {
  EXPECT_TRUE(autologin_on(Json::object()));
  EXPECT_TRUE(autologin_on(Json{{"autologin", true}}));
  EXPECT_FALSE(autologin_on(Json{{"autologin", false}}));
  EXPECT_TRUE(autologin_on(Json{{"autologin", "false"}}));
  EXPECT_TRUE(autologin_on(Json{{"autologin", 0}}));
  EXPECT_TRUE(autologin_on(Json{{"autologin", nullptr}}));
  // A document that is not an object has no key to look up; it must count as on, even with false
  // inside, and must not throw.
  EXPECT_TRUE(autologin_on(Json::array({false})));
  EXPECT_TRUE(autologin_on(Json("x")));
}

TEST_F(ExitRules, ShowMainWindowCommand) {
  int shown = 0;
  // The callback refers to the local counter, so it must not be called after this test; it is set
  // to null below.
  backend.show_main_window = [&] { ++shown; };
  auto r = call("show_main_window");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(shown, 1);
  // With no window to show it still answers null.
  backend.show_main_window = nullptr;
  r = call("show_main_window");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
}

TEST(ExternalUrls, OnlyMailPhoneAndWebGoToTheSystem) {
  // Each row feeds both functions. Whatever may load in a link window may also go to the system,
  // but mail and phone links go only to the system. Schemes match in any case, a leading space is
  // refused, and web addresses need "//" and a host.
  struct Case {
    const char* url;
    bool external;
    bool link_window;
  } cases[] = {
      {"https://example.com/a?b#c", true, true},
      {"http://example.com", true, true},
      {"HTTPS://EXAMPLE.COM", true, true},
      {"mailto:support@example.com?subject=x", true, false},
      {"MailTo:a@b", true, false},
      {"tel:+123456", true, false},
      {"javascript:alert(1)", false, false},
      {"JavaScript:alert(1)", false, false},
      {" javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,<b>x</b>", false, false},
      {"app://localhost/index.html", false, false},
      {"asset://localhost/%2Fetc%2Fpasswd", false, false},
      {"ftp://example.com", false, false},
      {"http:example.com", false, false},
      {"https://", false, false},
      {"//example.com", false, false},
      {"", false, false},
      {"mailto", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_external_url_allowed(c.url), c.external) << c.url;
    EXPECT_EQ(is_link_window_url(c.url), c.link_window) << c.url;
  }
}

TEST(SuggestedNames, ReducedToThePlainName) {
  EXPECT_EQ(safe_suggested_name("photo.jpg"), "photo.jpg");
  EXPECT_EQ(safe_suggested_name("../../etc/passwd"), "passwd");
  // The part after the last slash is empty here, so the fallback name is used, as for an empty
  // name.
  EXPECT_EQ(safe_suggested_name("/abs/dir/"), "file");
  EXPECT_EQ(safe_suggested_name(""), "file");
  EXPECT_EQ(safe_suggested_name(".."), "file");
  // The explicit length 7 keeps the zero byte; built from the bare literal, the string would end
  // after "a". The zero byte comes out as an underscore.
  EXPECT_EQ(safe_suggested_name(std::string("a\0b.txt", 7)), "a_b.txt");
}

}  // namespace
}  // namespace orvanta::testing
