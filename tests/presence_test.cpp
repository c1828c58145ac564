// Presence, call-relay and reachability commands against the devserver.
#include "devserver_fixture.hpp"

#include "store/storage.hpp"

#include <asio.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace orvanta {
namespace {

using orvanta::testing::AppTest;
using orvanta::testing::thread_count;
using namespace std::chrono_literals;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;

// The commands run through the app's own dispatcher while the devserver logs what reaches it, so a
// test can check both what the page gets and what was sent. Both users have a session on the
// server, but the app itself stays logged out until a test calls log_in.
class PresenceTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    alice = server.create_user_session("alice");
    bob = server.create_user_session("bob");
  }

  // Parses the body of request number i for the action, counted from 0 since the log was last
  // cleared. at() throws when there were fewer requests, which fails the test.
  Json body_of(const std::string& action, std::size_t i = 0) {
    return Json::parse(server.requests(action).at(i).body);
  }

  orvanta_devserver::SessionUser alice, bob;
};

// The page passes a boolean and the server gets the word "online" or "offline". The answer to the
// page is success even when the server refuses.
TEST_F(PresenceTest, SetStatusSendsTheStatusAndAlwaysSucceeds) {
  log_in(alice);
  EXPECT_EQ(call("presence_set_status", {{"online", true}}), Json({{"success", true}}));
  EXPECT_EQ(call("presence_set_status", {{"online", false}}), Json({{"success", true}}));
  EXPECT_EQ(body_of("presence_set", 0), Json({{"status", "online"}}));
  EXPECT_EQ(body_of("presence_set", 1), Json({{"status", "offline"}}));
  const auto req = server.requests("presence_set").at(0);
  EXPECT_EQ(req.header("X-Session-Token"), alice.token);
  EXPECT_EQ(req.header("X-User-Id"), std::to_string(alice.user_id));

  // A refused token does not reach the page from the heartbeat.
  server.end_session(alice.token);
  EXPECT_EQ(call("presence_set_status", {{"online", true}}), Json({{"success", true}}));
}

// Without a login each command has its own answer: the heartbeat says success false, the two that
// need the server return an error, and the presence choice is stored on disk and reported as a
// success. None of them sends a request.
TEST_F(PresenceTest, LoggedOutPaths) {
  EXPECT_EQ(call("presence_set_status", {{"online", true}}), Json({{"success", false}}));
  EXPECT_EQ(call("get_presence", {{"peerUserIds", {1}}}).error(), "не выполнен вход");
  EXPECT_EQ(call("get_turn_credentials").error(), "не выполнен вход");
  EXPECT_EQ(call("set_presence_pref", {{"visible", true}}),
            Json({{"presence_visible", true}, {"success", true}}));
  EXPECT_EQ(load_account_settings(backend.config.data_dir), Json({{"presence_visible", true}}));
  EXPECT_TRUE(server.requests().empty());
}

// The presence choice and the autologin switch share the settings file: written at the same
// moment, neither update is lost.
TEST_F(PresenceTest, ConcurrentSettingsWritersLoseNothing) {
  for (int round = 0; round < 1000; ++round) {
    // The two switches take opposite values and both flip each round. A lost update would
    // therefore leave the value of the round before, which always differs from the one expected.
    const bool on = round % 2 == 0;
    std::thread presence([&] { ASSERT_TRUE(call("set_presence_pref", {{"visible", on}})); });
    std::thread autologin([&] { ASSERT_TRUE(call("set_autologin", {{"enabled", !on}})); });
    presence.join();
    autologin.join();
    // Read from disk after both threads have been joined, so the file is in its final state for
    // the round.
    const Json settings = load_account_settings(backend.config.data_dir);
    ASSERT_EQ(settings.value("presence_visible", Json()), Json(on)) << "round " << round;
    ASSERT_EQ(settings.value("autologin", Json()), Json(!on)) << "round " << round;
  }
}

// A server that takes requests and never answers holds no thread of the back end: commands that
// need no server, and logout, finish while 200 commands wait.
TEST_F(PresenceTest, AStalledServerHoldsNoThreadOfTheCommands) {
  log_in(alice);
  // Every thread the back end has is up before counting: loops, pools, the client.
  ASSERT_TRUE(call("get_turn_credentials"));
  server.set_fault("presence_get", Fault::hold());
  // Answers with the first id asked for, which links each reply to the command that caused it.
  server.set_handler("presence_get", [](const orvanta_devserver::LoggedRequest& r) {
    return Reply::json({{"n", Json::parse(r.body).at("peer_user_ids").at(0)}});
  });
  ASSERT_TRUE(call("set_call_audio_mode", {{"speaker", true}, {"active", true}}));
  const std::size_t threads_before = thread_count();

  std::vector<std::future<Result<Json>>> held;
  std::vector<Responder> responders;
  for (int n = 0; n < 200; ++n) {
    // The promise is shared with the responder, because the answer arrives long after this round
    // of the loop has ended.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    held.push_back(promise->get_future());
    Responder r([promise](Result<Json> v) { promise->set_value(std::move(v)); });
    // Uses the dispatcher directly: call() waits for the answer and could not leave 200 commands
    // open at once.
    ASSERT_TRUE(dispatcher.dispatch_command("get_presence", {{"peerUserIds", {n}}}, r));
  }
  for (int i = 0; i < 1000 && server.held_count("presence_get") < 200; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Each of the 200 must be waiting at the server before the next commands can prove anything.
  ASSERT_EQ(server.held_count("presence_get"), 200u);

  // call() waits for its result, so these three lines would hang if the open commands were using
  // up the threads that run commands.
  EXPECT_EQ(call("set_call_audio_mode", {{"speaker", false}, {"active", true}}), Json(nullptr));
  EXPECT_EQ(call("logout"), Json(nullptr));
  EXPECT_EQ(call("current_user"), Json(nullptr));
  EXPECT_LE(thread_count(), threads_before);
  for (auto& h : held) ASSERT_EQ(h.wait_for(0s), std::future_status::timeout);

  server.release_held("presence_get");
  // The requests outlive the logout: each one still completes, with the reply to its own question.
  for (int n = 0; n < 200; ++n) {
    auto& h = held[static_cast<std::size_t>(n)];
    ASSERT_EQ(h.wait_for(10s), std::future_status::ready) << n;
    EXPECT_EQ(h.get(), Json({{"n", n}})) << n;
  }
}

// The configured pause clock and timeout reach every request a command makes.
TEST_F(PresenceTest, CommandsPauseOnTheConfiguredClock) {
  log_in(alice);
  // Built with true, the clock lets pauses pass without the test moving it and still records them.
  auto clock = std::make_shared<ManualPauseClock>(true);
  backend.config.pause_clock = clock;
  backend.config.request_timeout = 200ms;
  // Traced through: 429 gives 300, 429 gives 600, the 2 s delay exceeds the 200 ms timeout and
  // gives the first network pause of 500, then the third 429 gives 900. The fifth attempt
  // succeeds.
  server.push_fault("presence_get", Fault::status_reply(429));
  server.push_fault("presence_get", Fault::status_reply(429));
  server.push_fault("presence_get", Fault::delay_by(2s));
  server.push_fault("presence_get", Fault::status_reply(429));
  EXPECT_TRUE(call("get_presence", {{"peerUserIds", {1}}}));
  // The slow attempt is cut off by the timeout and counts as a network failure.
  EXPECT_EQ(clock->pauses(), (std::vector<long>{300, 600, 500, 900}));
}

// A string for a boolean, a string inside the id list and a missing argument are each refused. The
// app is logged in, so the empty log shows that the arguments are checked before any request is
// made.
TEST_F(PresenceTest, ArgumentsAreChecked) {
  log_in(alice);
  EXPECT_FALSE(call("presence_set_status", {{"online", "yes"}}).has_value());
  EXPECT_FALSE(call("get_presence", {{"peerUserIds", {"1"}}}).has_value());
  EXPECT_FALSE(call("set_call_audio_mode", {{"speaker", true}}).has_value());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PresenceTest, PresenceGetAndTheEventsContactsSee) {
  server.declare_contacts(alice.user_id, bob.user_id);
  // The app holds one account at a time. Bob logs in to report himself online, then Alice takes
  // his place, and his status on the server stays as he left it.
  log_in(bob);
  ASSERT_TRUE(call("presence_set_status", {{"online", true}}).has_value());

  log_in(alice);
  // The ids go to the server as given, the negative one included. An id the server has no status
  // for comes back as "offline".
  const auto r = call("get_presence", {{"peerUserIds", {bob.user_id, 5, -3}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(body_of("presence_get"), Json({{"peer_user_ids", {bob.user_id, 5, -3}}}));
  EXPECT_EQ((*r)["presence"][std::to_string(bob.user_id)]["status"], "online");
  EXPECT_EQ((*r)["presence"]["5"]["status"], "offline");

  // An empty list is not answered locally; it is sent like any other.
  const auto empty = call("get_presence", {{"peerUserIds", Json::array()}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(body_of("presence_get", 1), Json({{"peer_user_ids", Json::array()}}));

  // Alice's stream hears about Bob going offline.
  ASSERT_TRUE(call("start_events").has_value());
  // Waits up to 5 s for the event stream to be open, since a change made earlier might not be
  // delivered to it.
  for (int i = 0; i < 500 && server.event_stream_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.clear_requests();
  {
    // Bob's heartbeat, posted as his own client would.
    auto c = *HttpClient::build({});
    ASSERT_TRUE(post_action(*c, "presence_set", {{"status", "offline"}}, bob.device_id, bob.token,
                            bob.user_id, options())
                    .has_value());
  }
  ASSERT_TRUE(emitter.wait_for(1));
  const auto [name, payload] = emitter.events().at(0);
  EXPECT_EQ(name, "orvanta://presence");
  EXPECT_EQ(payload["user_id"], bob.user_id);
  EXPECT_EQ(payload["status"], "offline");
  EXPECT_TRUE(payload["last_seen_ms"].is_number_integer());
}

// A user who quits (logs out without saying "offline" first) goes offline with their last
// session, and contacts hear it at once; logging out of one device of two changes nothing.
TEST_F(PresenceTest, LastLogoutTakesTheUserOffline) {
  server.declare_contacts(alice.user_id, bob.user_id);
  // A second session for the same user, so that his first logout is not his last.
  const auto bob_laptop = server.add_device_session(bob);
  auto c = *HttpClient::build({});
  // Posts straight to the server as the given user and goes round the app, which is logged in as
  // Alice.
  auto post_as = [&](const orvanta_devserver::SessionUser& u, const char* action, Json body) {
    ASSERT_TRUE(post_action(*c, action, std::move(body), u.device_id, u.token, u.user_id, options())
                    .has_value())
        << action;
  };
  post_as(bob, "presence_set", {{"status", "online"}});

  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  for (int i = 0; i < 500 && server.event_stream_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A failed request becomes a JSON string starting with "error ", so a comparison that fails
  // shows the reason.
  auto bob_status = [&] {
    const auto r = call("get_presence", {{"peerUserIds", {bob.user_id}}});
    return r ? (*r)["presence"][std::to_string(bob.user_id)]["status"] : Json("error " + r.error());
  };

  post_as(bob_laptop, "logout_current", Json::object());
  EXPECT_EQ(bob_status(), "online");
  post_as(bob, "logout_current", Json::object());
  ASSERT_TRUE(emitter.wait_for(1));
  const auto events = emitter.events();
  // Exactly one event: Bob came online before the stream was opened, and the laptop's logout
  // announced nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "orvanta://presence");
  EXPECT_EQ(events[0].second["user_id"], bob.user_id);
  EXPECT_EQ(events[0].second["status"], "offline");
  EXPECT_EQ(bob_status(), "offline");
}

TEST_F(PresenceTest, GetPresencePassesRequestErrorsOn) {
  log_in(alice);
  server.end_session(alice.token);
  EXPECT_EQ(call("get_presence", {{"peerUserIds", {1}}}).error(), "__RELOGIN__");
  // The prepared reply is served although Alice's session has ended, so this check sees the 500
  // and not a relogin.
  server.set_reply("turn_credentials", Reply::json({{"error", "нет реле"}}, 500));
  EXPECT_EQ(call("get_turn_credentials").error(), "сервер 500: нет реле");
}

// The request body is an empty object, and the fields of the server's reply reach the page under
// the same names.
TEST_F(PresenceTest, TurnCredentialsComeBackUnchanged) {
  log_in(alice);
  const auto r = call("get_turn_credentials");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(body_of("turn_credentials"), Json::object());
  EXPECT_EQ((*r)["available"], true);
  EXPECT_TRUE((*r)["urls"].is_array());
  EXPECT_TRUE((*r)["username"].is_string());
  EXPECT_TRUE((*r)["credential"].is_string());
}

TEST_F(PresenceTest, PresencePrefStoresFirstAndReportsTheServer) {
  // A settings file that holds an array becomes an object with only the new key.
  {
    auto path = account_settings_path(backend.config.data_dir);
    ASSERT_TRUE(path.has_value());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command reads the file.
    std::ofstream(*path) << "[1,2]";
  }
  log_in(alice);
  EXPECT_EQ(call("set_presence_pref", {{"visible", false}}),
            Json({{"presence_visible", false}, {"success", true}}));
  // The stored setting is a boolean, while the server is told "hidden" or "visible".
  EXPECT_EQ(body_of("presence_pref"), Json({{"visibility", "hidden"}}));
  EXPECT_EQ(load_account_settings(backend.config.data_dir), Json({{"presence_visible", false}}));

  // Other keys survive.
  save_account_settings(backend.config.data_dir, {{"autologin", false}, {"last_account", "alice"}});
  ASSERT_TRUE(call("set_presence_pref", {{"visible", true}}).has_value());
  EXPECT_EQ(body_of("presence_pref", 1), Json({{"visibility", "visible"}}));
  EXPECT_EQ(load_account_settings(backend.config.data_dir),
            Json({{"autologin", false}, {"last_account", "alice"}, {"presence_visible", true}}));

  // A refusal or a failed request is reported, after the setting was stored.
  server.set_reply("presence_pref", Reply::json({{"success", false}, {"error", "запрещено"}}));
  // A reply with status 200 and success false is turned into an error here. The setting has still
  // changed on disk, so the local choice and the server's may differ after a failure.
  EXPECT_EQ(call("set_presence_pref", {{"visible", false}}).error(), "запрещено");
  EXPECT_EQ(load_account_settings(backend.config.data_dir)["presence_visible"], false);
  server.set_reply("presence_pref", Reply::json({{"error", "сломалось"}}, 500));
  EXPECT_EQ(call("set_presence_pref", {{"visible", true}}).error(), "сервер 500: сломалось");
  // The stored value went from false to true, so this is the new choice and not one left over from
  // the step before.
  EXPECT_EQ(load_account_settings(backend.config.data_dir)["presence_visible"], true);
}

// The command returns null and sends nothing, even with a user logged in.
TEST_F(PresenceTest, CallAudioModeDoesNothing) {
  log_in(alice);
  EXPECT_EQ(call("set_call_audio_mode", {{"speaker", true}, {"active", false}}), Json(nullptr));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PresenceTest, PingServer) {
  // The devserver answers the bare base URL with 404; any status means "reachable".
  auto r = call("ping_server");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "сервер на связи (HTTP 404)");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/");
  // The ping is a bare GET of the base address and does not carry the device header that
  // post_action adds.
  EXPECT_FALSE(req.header("X-Device-ID"));

  // 503 from a server that is there but unwell.
  std::string base = server.base_url() + "api/health/";
  // The fault is registered under the part of the path that follows /api/, including the final
  // slash.
  server.push_fault("health/", Fault::status_reply(503));
  backend.config.server_url = base;
  EXPECT_EQ(call("ping_server"), Json("сервер на связи (HTTP 503)"));

  uint16_t closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The port is read while the acceptor still holds it. The acceptor closes with the block, so
    // the ping below is refused.
    closed = a.local_endpoint().port();
  }
  backend.config.server_url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  r = call("ping_server");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("сервер недоступен: ")) << r.error();

  // An address that cannot form a request is reported with the same prefix as a server that
  // refuses the connection.
  backend.config.server_url = "";
  r = call("ping_server");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("сервер недоступен: ")) << r.error();
}

}  // namespace
}  // namespace orvanta
