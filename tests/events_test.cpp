// The event task against the devserver: frames to page events, reconnection, the one-task
// rule, a refused session, and the hand-over between accounts.
#include "devserver_fixture.hpp"

#include "connection/platform.hpp"

#include <functional>
#include <thread>
#include <utility>

namespace orvanta {
namespace {

using orvanta::testing::AppTest;
using orvanta_devserver::Fault;
using namespace std::chrono_literals;

// Runs the event task over real HTTP against the local devserver. A test installs a session with
// log_in, sends start_events and waits for the open stream; only then does it push frames, which
// the task turns into page events kept by the recording emitter. The session in data is what
// start_events reads, so log_in has to come first. Silence is checked either by a later marker on
// the same stream or by a short sleep. Progress on other threads is polled with bounded loops, so
// a failure ends the wait instead of hanging it.
class EventsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Set before any start_events, so a reconnecting test loses only 50 ms per attempt.
    backend.event_stream->reconnect_pause = 50ms;
    alice = server.create_user_session("alice");
  }

  // wait_streams waits until exactly n event streams are open at the server.
  bool wait_streams(std::size_t n) {
    // About 10 s in all. The count must be equal, so two open streams never pass for one.
    for (int i = 0; i < 1000; ++i) {
      if (server.event_stream_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // wait_stream_of waits until a stream of this user has reached the server and it is the
  // only open one.
  bool wait_stream_of(int64_t user) {
    for (int i = 0; i < 1000; ++i) {
      // One copy of the log serves both the empty check and back(). The stream count alone is not
      // enough after a hand-over, when the single open stream may still be the previous account's.
      const auto log = server.requests("events");
      if (!log.empty() && log.back().header("X-User-Id") == std::to_string(user) &&
          server.event_stream_count() == 1) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // marker sends a frame that is always emitted, so a test knows everything before it arrived.
  void marker(int64_t user, int n) { server.emit_event(user, "avatar_updated", {{"n", n}}); }

  orvanta_devserver::SessionUser alice;
};

TEST_F(EventsTest, StartEventsNeedsALogin) {
  EXPECT_EQ(call("start_events").error(), "не выполнен вход");
  // With no session the command fails before a task or a request exists.
  EXPECT_FALSE(backend.event_stream->running());
  EXPECT_TRUE(server.requests("events").empty());
}

TEST_F(EventsTest, FrameTable) {
  log_in(alice);
  ASSERT_EQ(call("start_events"), Json(nullptr));
  ASSERT_TRUE(wait_streams(1));
  const auto req = server.requests("events").at(0);
  EXPECT_EQ(req.method, "GET");
  // The identity headers come from the session that log_in installed; the user id travels as
  // decimal text.
  EXPECT_EQ(req.header("X-Device-ID"), alice.device_id);
  EXPECT_EQ(req.header("X-Session-Token"), alice.token);
  EXPECT_EQ(req.header("X-User-Id"), std::to_string(alice.user_id));

  // The chunks are separate raw writes in order. An empty expected list means that the frames are
  // dropped.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, Json>> expected;
  };
  // Three letters of two bytes each. Cutting after byte 3 leaves D0 B1 D0 in one chunk and BE D0
  // B1 in the next, so the middle letter is whole only once the chunks are joined.
  const std::string cyr = "\xD0\xB1\xD0\xBE\xD0\xB1";  // "боб"
  // Rules held by the table: names match by exact case and need the space after "event:"; of
  // several data lines the last wins, so 1 then 2 gives 2; data that is not JSON becomes null, but
  // the event still goes out.
  const std::vector<Case> cases{
      {"event with data", {"event: presence\ndata: {\"user_id\":7,\"status\":\"online\"}\n\n"},
       {{"orvanta://presence", {{"user_id", 7}, {"status", "online"}}}}},
      {"frame split across chunks", {"event: new_mes", "sage\ndata: {\"sender_login\"", ":\"bob\"}\n", "\n"},
       {{"orvanta://new-message", {{"sender_login", "bob"}}}}},
      {"split inside a multi-byte character",
       {"event: new_message\ndata: {\"sender_login\":\"" + cyr.substr(0, 3), cyr.substr(3) + "\"}\n\n"},
       {{"orvanta://new-message", {{"sender_login", cyr}}}}},
      {"two frames in one chunk",
       {"event: msg_deleted\ndata: {\"message_group_id\":\"g1\"}\n\nevent: chat_cleared\ndata: "
        "{\"peer_login\":\"bob\"}\n\n"},
       {{"orvanta://msg-deleted", {{"message_group_id", "g1"}}},
        {"orvanta://chat-cleared", {{"peer_login", "bob"}}}}},
      {"two data lines", {"event: presence\ndata: 1\ndata: 2\n\n"}, {{"orvanta://presence", 2}}},
      {"CRLF line ends", {"event: presence\r\ndata: 3\r\n\r\n"}, {{"orvanta://presence", 3}}},
      {"event: without a space", {"event:presence\ndata: 4\n\n"}, {}},
      {"data that is not JSON", {"event: presence\ndata: not json\n\n"},
       {{"orvanta://presence", nullptr}}},
      {"avatar_updated drops its data", {"event: avatar_updated\ndata: {\"x\":1}\n\n"},
       {{"orvanta://avatar-updated", nullptr}}},
      {"unknown or wrong-case names", {"event: Presence\ndata: 5\n\nevent: typing\ndata: 6\n\n"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case has already waited for its marker, the last frame it sent, so none of its
    // events can land after this.
    emitter.clear();
    for (const auto& chunk : c.chunks) {
      server.emit_raw(alice.user_id, chunk);
      std::this_thread::sleep_for(5ms);  // let the pieces travel apart
    }
    marker(alice.user_id, ++n);
    // The extra one is the marker. Frames of one stream keep their order, so its arrival shows
    // that the case's frames were handled, including those that emit nothing.
    ASSERT_TRUE(emitter.wait_for(c.expected.size() + 1));
    auto got = emitter.events();
    ASSERT_EQ(got.size(), c.expected.size() + 1);
    // An unwanted event could fill the count before the marker does; then the last entry is not
    // the marker and this fails.
    EXPECT_EQ(got.back().first, "orvanta://avatar-updated");
    got.pop_back();
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(server.requests("events").size(), 1u);  // one connection carried it all
}

TEST_F(EventsTest, ReconnectsAfterTheServerClosesTheStream) {
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
  server.cut_event_streams();
  // A new connection comes after the pause and carries events again.
  for (int i = 0; i < 500 && server.requests("events").size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(wait_streams(1));
  EXPECT_EQ(server.requests("events").size(), 2u);
  marker(alice.user_id, 1);
  ASSERT_TRUE(emitter.wait_for(1));
  EXPECT_TRUE(backend.event_stream->running());
}

TEST_F(EventsTest, AnEndlessFrameDropsTheConnection) {
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
  // The data line never ends, so the frame can never be completed. These 1,126,400 bytes are
  // enough to make the client give up and connect again.
  server.emit_raw(alice.user_id, "event: presence\ndata: " + std::string(1100 * 1024, 'x'));
  for (int i = 0; i < 500 && server.requests("events").size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.requests("events").size(), 2u);
  // The new stream may register a moment after its request: knock until it answers.
  for (int i = 0; i < 50 && !emitter.wait_for(1, 200ms); ++i) marker(alice.user_id, i);
  // Several markers may have got through by now, so only the first event is compared.
  const auto got = emitter.events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].first, "orvanta://avatar-updated");  // the cut frame was never emitted
}

TEST_F(EventsTest, ErrorStatusIsReadThenRetried) {
  // The queued fault answers the first request only; the second one opens the stream, hence two
  // requests below.
  server.push_fault("events", Fault::status_reply(500, R"({"error":"later"})"));
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
  EXPECT_EQ(server.requests("events").size(), 2u);
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(EventsTest, UnauthorizedEmitsNothingAndStops) {
  // The client keeps a session whose token the server no longer accepts.
  server.end_session(alice.token);
  log_in(alice);
  // The command still succeeds: the refusal is met by the task, not reported by start_events.
  ASSERT_TRUE(call("start_events").has_value());
  for (int i = 0; i < 500 && backend.event_stream->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(backend.event_stream->running());
  std::this_thread::sleep_for(200ms);  // several reconnect pauses: no second attempt
  EXPECT_EQ(server.requests("events").size(), 1u);
  EXPECT_TRUE(emitter.events().empty());

  // A later start_events may try again.
  alice = server.create_user_session("alice2");
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
}

TEST_F(EventsTest, TwoStartsLeaveOneStream) {
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  // The second start may find the first still connecting, while the third, below, finds the stream
  // open. Neither may add a connection.
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
  ASSERT_TRUE(call("start_events").has_value());
  // Two reconnect pauses, time enough for a surplus connection to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.event_stream_count(), 1u);
  EXPECT_EQ(server.requests("events").size(), 1u);
  marker(alice.user_id, 1);
  ASSERT_TRUE(emitter.wait_for(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(emitter.events().size(), 1u);  // once, not once per call
}

TEST_F(EventsTest, NoEventOfTheFirstAccountAfterTheHandOver) {
  const auto bob = server.create_user_session("bob");
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));

  // Another account takes the session; the login step stops the old stream.
  log_in(bob);
  backend.event_stream->stop();
  // Cleared after the stop, so whatever is recorded from here on came after the hand-over.
  emitter.clear();
  marker(alice.user_id, 1);
  server.emit_event(alice.user_id, "new_message", {{"sender_login", "eve"}});

  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_stream_of(bob.user_id));
  marker(bob.user_id, 2);
  ASSERT_TRUE(emitter.wait_for(1));
  std::this_thread::sleep_for(100ms);
  const auto got = emitter.events();
  // Alice's marker would look just like Bob's, so the exact count is what rules it out.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<std::string, Json>{"orvanta://avatar-updated", nullptr}));
  EXPECT_EQ(server.requests("events").back().header("X-User-Id"), std::to_string(bob.user_id));
}

TEST_F(EventsTest, ANewSessionReplacesTheRunningTask) {
  const auto bob = server.create_user_session("bob");
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
  log_in(bob);
  // The same command that leaves a stream alone for an unchanged session must replace it here,
  // because the session now belongs to another account.
  ASSERT_TRUE(call("start_events").has_value());  // without an explicit stop
  ASSERT_TRUE(wait_stream_of(bob.user_id));
  marker(alice.user_id, 1);
  marker(bob.user_id, 2);
  ASSERT_TRUE(emitter.wait_for(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(emitter.events().size(), 1u);
}

TEST_F(EventsTest, StopEndsAStreamInTheMiddleOfARead) {
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
  const auto start = std::chrono::steady_clock::now();
  backend.event_stream->stop();
  // running() turns false as soon as stop returns; the server may notice the closed connection
  // later, so that is polled.
  EXPECT_FALSE(backend.event_stream->running());
  ASSERT_TRUE(wait_streams(0));
  // Tighter than the roughly 10 s that wait_streams allows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(EventsTest, LogoutEndsTheTaskByItself) {
  log_in(alice);
  ASSERT_TRUE(call("start_events").has_value());
  ASSERT_TRUE(wait_streams(1));
  // Only the session is removed; nothing tells the stream, so it takes an event to make the task
  // look.
  clear_session(data);
  // The next event finds no session of its own: it is not emitted and the task ends.
  marker(alice.user_id, 1);
  for (int i = 0; i < 500 && backend.event_stream->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(backend.event_stream->running());
  EXPECT_TRUE(emitter.events().empty());
}

// ReentrantEmitter records the events and then calls back into the stream, as a shell whose
// page answers an event with start_events or stop_events would.
class ReentrantEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    // Recorded first, so a waiting test may go on while on_emit is still running.
    events.emit(event, payload);
    if (on_emit) on_emit();
  }
  testing::RecordingEmitter events;
  // Assigned before the stream starts, because emit reads it without a lock.
  std::function<void()> on_emit;
};

TEST_F(EventsTest, AnEmitterMayStartAndStopTheStream) {
  log_in(alice);
  const auto session = *require_session(data);
  struct Case {
    const char* name;
    bool stop;
    bool restart;
    std::size_t events;     // emitted out of the two markers
    std::size_t connections;
  };
  // The callback runs during the first marker, which therefore counts in each case. After a plain
  // stop the second marker finds no stream, giving 1 event; a start for the running session keeps
  // the connection, giving 2 events over 1 connection; stop and start give 2 over 2.
  const std::vector<Case> cases{
      {"stop", true, false, 1, 1},
      {"start of the running session", false, true, 2, 1},
      {"stop, then start", true, true, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connections are counted per case, so the log starts empty.
    server.clear_requests();
    EventStream stream;
    stream.reconnect_pause = 50ms;
    stream.policy.base_url = [url = server.base_url()] { return url; };
    ReentrantEmitter em;
    bool first = true;
    em.on_emit = [&] {
      // Acts on the first event only; otherwise the last case would stop and restart at each
      // marker.
      if (!std::exchange(first, false)) return;
      // Called from inside the emission, so a stop that waited for the emission to finish would
      // hang here.
      if (c.stop) stream.stop();
      if (c.restart) stream.start(shared_runtime(), em, data, session);
    };
    stream.start(shared_runtime(), em, data, session);
    ASSERT_TRUE(wait_streams(1));
    marker(alice.user_id, 1);
    ASSERT_TRUE(em.events.wait_for(1));
    // The first event is visible before the callback has finished, so the second request has to be
    // awaited, not assumed.
    if (c.connections == 2) {
      for (int i = 0; i < 500 && server.requests("events").size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(wait_streams(1));
    }
    // The new stream may register a moment after its request: knock until it answers.
    for (int i = 2; c.events == 2 && i < 50 && !em.events.wait_for(2, 200ms); ++i) {
      marker(alice.user_id, i);
    }
    // Gives a stream that wrongly survived the stop 100 ms to deliver the second marker.
    if (c.events == 1) {
      marker(alice.user_id, 2);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(em.events.events().size(), c.events);
    EXPECT_EQ(stream.running(), c.restart);
    EXPECT_EQ(server.requests("events").size(), c.connections);
    // The emitter and the callback's locals are destroyed before the stream, so it is stopped
    // while they still exist.
    stream.stop();
    EXPECT_FALSE(stream.running());
    ASSERT_TRUE(wait_streams(0));
  }
}

}  // namespace
}  // namespace orvanta
