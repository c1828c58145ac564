#include "orvanta_devserver/server.hpp"

#include "actions.hpp"

#include "orvanta_core/json.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace orvanta_devserver {
namespace {

using asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the coroutines below test ec after each co_await.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a non-ASCII byte can have.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Only the text on the status line depends on this table. A code without a case is still sent with
// its number, followed by the word "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Content-Length is taken from the body as given, so an empty body is announced as 0. The
// Connection header only tells the client what will happen; the caller must really close the
// socket when it passes false.
std::string render(const Reply& r, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += r.body;
  return out;
}

// Turns 24 random bytes into 48 hex digits, high half first: the byte 0xa7 becomes "a7". libsodium
// must be initialised before this runs, which the constructor of Impl takes care of.
std::string random_token() {
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Subscriber is one open event stream. Touched only on the server's thread.
struct Subscriber {
  std::shared_ptr<tcp::socket> socket;
  int64_t user_id = 0;
  std::string device_id;
  // Frames waiting their turn; the one being written has already been taken out.
  std::deque<std::string> queue;
  // True from the start of a write until its completion handler runs. pump relies on it to keep
  // two writes from overlapping on one socket.
  bool writing = false;
};

}  // namespace

// Wall-clock milliseconds since the epoch, so values can jump when the system clock is set. It
// lies outside the unnamed namespace because the action files call it too.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names are compared without regard to case, as HTTP requires. If a header is repeated, the first
// one received wins.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

struct Server::Impl {
  // Held by pointer so that stop can destroy the context, and the coroutine frames in it, while
  // the mutex and the maps those frames use still exist. As the first member it would otherwise be
  // destroyed last.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  // Set once by stop. After that io is null, so a method that posts work has to test this flag
  // first.
  bool stopped = false;
  // Counts accepted connections and is not lowered when one closes. It is atomic because the
  // server's thread raises it while other threads read it without the mutex.
  std::atomic<std::size_t> connections{0};

  // Filled in the constructor and only looked up afterwards.
  ActionTable actions;

  mutable std::mutex mutex;  // guards everything below
  State state;
  std::map<std::string, std::deque<Fault>> one_time_faults;
  std::map<std::string, Fault> sticky_faults;
  // MixState is one action's fault mix with its generator and counts.
  struct MixState {
    FaultMix mix;
    std::mt19937_64 random;
    // Faults dealt since a request was last let through.
    int in_a_row = 0;
    // Faults dealt since the mix was set; faults from the queue or the sticky table are not
    // included.
    std::size_t dealt = 0;
  };
  std::map<std::string, MixState, std::less<>> mixes;
  std::map<std::string, Reply> canned;
  std::map<std::string, std::function<Reply(const LoggedRequest&)>, std::less<>> handlers;
  std::map<std::string, std::list<asio::steady_timer*>, std::less<>> held;  // timers live on the io thread
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> flight;  // now, peak
  std::vector<LoggedRequest> log;
  bool keep_log = true;
  std::list<std::shared_ptr<Subscriber>> subscribers;

  Impl() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    register_account_actions(actions);
    register_profile_actions(actions);
    register_presence_actions(actions);
    register_auth_actions(actions);
    register_file_actions(actions);
    register_story_actions(actions);
    register_contact_actions(actions);
    register_message_actions(actions);
    register_history_actions(actions);
  }

  // take_fault finds the fault the request meets: the first queued one-time fault of its action
  // that matches its body, else the action's sticky fault if that matches.
  std::optional<Fault> take_fault(const LoggedRequest& req) {
    // The search and the removal happen under one lock, so a queued fault is met by exactly one
    // request.
    std::lock_guard lock(mutex);
    std::optional<Json> body;  // parsed only when a fault asks about it
    const auto matches = [&](const Fault& f) {
      // A fault whose match is not an object applies to any request of its action. Otherwise each
      // listed member must be present in the body with an equal value; further body members are
      // ignored, and a body that does not parse to an object matches nothing.
      if (!f.match.is_object()) return true;
      if (!body) body = orvanta_core::json::parse(req.body).value_or(Json());
      if (!body->is_object()) return false;
      for (const auto& [key, value] : f.match.items()) {
        const auto it = body->find(key);
        if (it == body->end() || *it != value) return false;
      }
      return true;
    };
    auto q = one_time_faults.find(req.action);
    if (q != one_time_faults.end()) {
      for (auto it = q->second.begin(); it != q->second.end(); ++it) {
        // A fault that does not match stays in the queue at its place and later ones are still
        // tried, so it waits for a fitting request without blocking the others.
        if (!matches(*it)) continue;
        Fault f = std::move(*it);
        q->second.erase(it);
        return f;
      }
    }
    auto s = sticky_faults.find(req.action);
    if (s != sticky_faults.end() && matches(s->second)) return s->second;
    // The mix comes last. It is also asked when a sticky fault exists but does not match this
    // body.
    auto m = mixes.find(req.action);
    if (m != mixes.end()) return draw_fault(m->second);
    return std::nullopt;
  }

  // Decides by one random draw whether the request gets a fault and which one. The caller must
  // hold the mutex, because the generator and the counts change here.
  static std::optional<Fault> draw_fault(MixState& state) {
    const FaultMix& mix = state.mix;
    // Bounds a run of faults so that a retrying client gets through. With max_in_a_row at 2, two
    // faults in a row let the third request pass, and no number is drawn for it.
    if (state.in_a_row >= mix.max_in_a_row) {
      state.in_a_row = 0;
      return std::nullopt;
    }
    const double x = std::uniform_real_distribution<double>(0.0, 1.0)(state.random);
    std::optional<Fault> f;
    // The shares are laid end to end on the range from 0 to 1. With too_many at 0.1 and
    // server_error at 0.2, a draw of 0.05 gives 429, 0.25 gives 500, and 0.3 or more goes on to
    // the next shares. A draw beyond their sum means no fault.
    double edge = mix.too_many;
    if (x < edge) {
      f = Fault::status_reply(429, R"({"error":"slow down","success":false})");
    } else if (x < (edge += mix.server_error)) {
      f = Fault::status_reply(500, "boom", "text/plain");
    } else if (x < (edge += mix.drop)) {
      f = Fault::drop();
    } else if (x < (edge += mix.hang)) {
      f = Fault::hang();
    }
    if (!f) {
      state.in_a_row = 0;
      return f;
    }
    ++state.in_a_row;
    ++state.dealt;
    return f;
  }

  // session_of checks the three session headers against the session table.
  std::optional<SessionUser> session_of(const LoggedRequest& req) {
    // All three headers are required. The caller must hold the mutex; the result is a copy, so it
    // stays valid after the lock is released.
    const auto token = req.header("X-Session-Token");
    const auto device = req.header("X-Device-ID");
    const auto user = req.header("X-User-Id");
    if (!token || !device || !user) return std::nullopt;
    auto it = state.sessions.find(*token);
    if (it == state.sessions.end()) return std::nullopt;
    // The id is compared as text, so a header of "007" does not match user 7.
    if (std::to_string(it->second.user_id) != *user) return std::nullopt;
    // A token from a login has no device until that device registers; until then it serves
    // the device the request names.
    if (it->second.device_id.empty()) {
      SessionUser u = it->second;
      u.device_id = *device;
      return u;
    }
    if (it->second.device_id != *device) return std::nullopt;
    return it->second;
  }

  // Writes queued frames to one stream, one write at a time.
  void pump(const std::shared_ptr<Subscriber>& sub) {
    // Called both when a frame is queued and when a write ends. If a write is running, its
    // completion handler calls pump again, so the new frame is not lost.
    if (sub->writing || sub->queue.empty()) return;
    sub->writing = true;
    // asio does not copy the buffer, so the string must live until the write completes. The
    // handler owns it through data, and keeps the socket alive through sub.
    auto data = std::make_shared<std::string>(std::move(sub->queue.front()));
    sub->queue.pop_front();
    asio::async_write(*sub->socket, asio::buffer(*data),
                      [this, sub, data](std::error_code ec, std::size_t) {
                        sub->writing = false;
                        if (ec) {
                          // The stream is not removed here. event_stream does that once its own
                          // read on the socket fails.
                          sub->queue.clear();
                          return;
                        }
                        pump(sub);
                      });
  }

  // Queues the bytes on each open stream of the user, whatever the device. The work is posted
  // because queue and writing belong to the server's thread; a caller on another thread returns
  // before anything is written.
  void send_to_user(int64_t user_id, std::string bytes) {
    asio::post(*io, [this, user_id, bytes = std::move(bytes)] {
      std::vector<std::shared_ptr<Subscriber>> targets;
      {
        // The lock covers only the search; the collected pointers keep the subscribers alive while
        // the frames are queued without it.
        std::lock_guard lock(mutex);
        for (auto& s : subscribers)
          if (s->user_id == user_id) targets.push_back(s);
      }
      for (auto& s : targets) {
        s->queue.push_back(bytes);
        pump(s);
      }
    });
  }

  // Builds one server-sent event, where the empty line at the end marks the event as complete.
  // dump without an indent escapes line breaks inside strings, so the JSON stays on a single data
  // line.
  static std::string frame(std::string_view name, const Json& data) {
    return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
      if (ec) {
        // Only a closed acceptor ends the loop; after another error it goes on accepting.
        if (!acceptor->is_open()) co_return;
        continue;
      }
      // Turns off Nagle's algorithm, so short replies and event frames go out without waiting for
      // more data.
      socket.set_option(tcp::no_delay(true));
      connections.fetch_add(1);
      // The connection runs as its own coroutine and the loop returns to accepting at once, so a
      // held or hanging request does not block other clients.
      asio::co_spawn(*io, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  // wait_for_close reads and drops whatever comes until the peer leaves.
  static asio::awaitable<void> wait_for_close(std::shared_ptr<tcp::socket> s) {
    char sink[512];
    for (;;) {
      // The bytes are of no interest. The pending read is how the coroutine learns that the peer,
      // or cut_event_streams, has closed the socket.
      auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) co_return;
    }
  }

  // InFlight counts one request of an action from its arrival until its coroutine moves on.
  struct InFlight {
    Impl& im;
    std::string action;
    InFlight(Impl& i, std::string a) : im(i), action(std::move(a)) {
      std::lock_guard lock(im.mutex);
      auto& [now, peak] = im.flight[action];
      // The new request is included before the comparison: from now 1 and peak 3 it goes to 2 and
      // 3, from 3 and 3 to 4 and 4.
      peak = std::max(peak, ++now);
    }
    // Locks the mutex, so the object must not go out of scope while the same thread holds it. This
    // also applies when stop destroys suspended coroutine frames.
    ~InFlight() {
      std::lock_guard lock(im.mutex);
      --im.flight[action].first;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

  // hold waits until release_held for the action (or the server stops).
  asio::awaitable<void> hold(const std::string& action) {
    // The timer is set to the end of time, so in practice only a cancel completes the wait.
    asio::steady_timer timer(*io, asio::steady_timer::time_point::max());
    std::list<asio::steady_timer*>::iterator entry;
    {
      std::lock_guard lock(mutex);
      auto& list = held[action];
      // The table stores a plain pointer to a timer in this coroutine frame. A list keeps the
      // iterator valid while other requests come and go, so each one can remove its own entry.
      entry = list.insert(list.end(), &timer);
    }
    // A cancel arrives here as an error code, which kNoThrow hands back as a value; it is ignored
    // because being woken is all that matters. The mutex is not held while waiting.
    co_await timer.async_wait(kNoThrow);
    std::lock_guard lock(mutex);
    held[action].erase(entry);
  }

  // Handles the requests of one connection one after another. Malformed input ends the coroutine
  // without a reply, and the socket closes when its last reference goes. buf lives across rounds
  // because a read may bring in bytes of the following request.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    std::string buf;
    for (;;) {
      // The call returns the length up to and including the blank line, while buf may already hold
      // more. A head that does not fit within kMaxHead ends in an error here.
      auto [ec, head_len] =
          co_await asio::async_read_until(*s, asio::dynamic_buffer(buf, kMaxHead), "\r\n\r\n",
                                          kNoThrow);
      if (ec) co_return;
      LoggedRequest req;
      // Drops the closing blank line. head and the views cut from it point into buf, so whatever
      // must outlast the erase below is copied into strings.
      std::string_view head(buf.data(), head_len - 4);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.rfind(' ');
      // The first and the last space enclose the target, so a request line needs two different
      // ones. "POST /api/story_view HTTP/1.1" gives the method "POST" and the target
      // "/api/story_view".
      if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      bool keep_alive = true;
      // line_end is the end of the previous line, and becomes npos after the last one. With no
      // headers at all the loop is skipped.
      while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        const std::string lname = lower(name);
        if (lname == "content-length") {
          const auto [ptr, err] =
              std::from_chars(value.data(), value.data() + value.size(), content_length);
          // The whole value has to be a number that fits: "12a", "-1" and an empty value all end
          // the connection, since the start of the next request could not be found.
          if (err != std::errc() || ptr != value.data() + value.size()) co_return;
        }
        if (lname == "connection" && lower(value) == "close") keep_alive = false;
        if (lname == "transfer-encoding") co_return;  // the client always sends a length
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      // Bytes after the head stay in buf as the beginning of the body.
      buf.erase(0, head_len);
      // Checked before the body is read, so an oversized request is cut off without storing it.
      if (content_length > kMaxBody) co_return;
      // A read may return less than is missing or run past the body. The loop goes on until enough
      // is there, and the surplus stays for the next round.
      while (buf.size() < content_length) {
        auto [rec, n] = co_await asio::async_read(*s, asio::dynamic_buffer(buf),
                                                  asio::transfer_at_least(1), kNoThrow);
        if (rec) co_return;
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      // The query string is not part of the action: "/api/events?x=1" gives "events". A path
      // outside "/api/" leaves the action empty, so it meets no faults and is not counted in
      // flight.
      std::string path = req.target.substr(0, req.target.find('?'));
      if (path.starts_with("/api/")) req.action = path.substr(5);
      {
        std::lock_guard lock(mutex);
        // Logged before a fault is chosen, so requests that are dropped or left hanging appear in
        // the log as well.
        if (keep_log) log.push_back(req);
      }

      // Lives until this round ends or the coroutine returns, so the count includes delays, holds,
      // the writing of the reply and the whole life of an event stream.
      std::optional<InFlight> in_flight;
      if (!req.action.empty()) in_flight.emplace(*this, req.action);
      std::optional<Fault> fault;
      if (!req.action.empty()) fault = take_fault(req);
      if (fault) {
        switch (fault->kind) {
          case Fault::Kind::Delay: {
            asio::steady_timer timer(*io, fault->delay);
            co_await timer.async_wait(kNoThrow);
            // Delay and Hold only postpone the request, which then goes on to its normal handling.
            // The other kinds end the connection.
            break;
          }
          case Fault::Kind::Drop:
            co_return;  // the socket closes with the last reference
          case Fault::Kind::Hang:
            co_await wait_for_close(s);
            co_return;
          case Fault::Kind::Hold:
            // Passing req.action by reference works because req stays in this frame for as long as
            // hold is awaited.
            co_await hold(req.action);
            break;
          case Fault::Kind::Status: {
            // A fault reply ends its connection, so that the client's next attempt is a new
            // connection and the faults are met in the order they were queued.
            const std::string out = render({fault->status, fault->body, fault->content_type}, false);
            co_await asio::async_write(*s, asio::buffer(out), kNoThrow);
            co_return;
          }
          case Fault::Kind::CutBody: {
            std::string out = render({fault->status, fault->body, fault->content_type}, false);
            // The head still announces the full length, but the last half of the body is missing.
            // With a body of 10 bytes the client is promised 10, receives 5 and then sees the
            // connection close. An odd size is rounded down, so of 5 bytes 3 are sent.
            out.resize(out.size() - fault->body.size() / 2);
            co_await asio::async_write(*s, asio::buffer(out), kNoThrow);
            co_return;
          }
        }
      }

      // Comes after the faults, so opening a stream can be delayed or refused like any other
      // action. The connection then belongs to the stream and takes no further requests.
      if (req.method == "GET" && req.action == "events") {
        co_await event_stream(s, req);
        co_return;
      }

      const Reply reply = run_action(req);
      const std::string out = render(reply, keep_alive);
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(out), kNoThrow);
      if (wec || !keep_alive) co_return;
    }
  }

  // Answers a POST from the first source that knows the action: a fixed reply, then a handler,
  // then the action table. The first two come before the body is parsed and the session checked,
  // so they also answer requests that would be refused later.
  Reply run_action(const LoggedRequest& req) {
    if (req.method != "POST" || req.action.empty()) {
      return refuse("not found", 404);
    }
    std::vector<OutEvent> events;
    Reply reply;
    {
      // Held while the handler or action runs, so the state does not change beneath it. A handler
      // therefore must not call a Server method that takes this mutex, or the server's thread
      // blocks itself.
      std::lock_guard lock(mutex);
      if (auto c = canned.find(req.action); c != canned.end()) return c->second;
      if (auto h = handlers.find(req.action); h != handlers.end()) return h->second(req);
      auto it = actions.find(req.action);
      if (it == actions.end()) return refuse("unknown action " + req.action, 404);
      auto parsed = orvanta_core::json::parse(req.body);
      if (!parsed) return refuse("bad json", 400);
      Json body = std::move(*parsed);
      std::optional<SessionUser> user;
      if (it->second.needs_session) {
        user = session_of(req);
        if (!user) return refuse("invalid session", 401);
      }
      // The user pointer is null for an action that needs no session, even when the request
      // carries valid session headers.
      Call call{state, req, user ? &*user : nullptr, body, events};
      try {
        reply = it->second.run(call);
      } catch (const std::exception& e) {
        // A body of an unexpected shape is the client's fault, not a reason to drop the line.
        events.clear();
        reply = refuse(std::string("bad request: ") + e.what(), 400);
      }
    }
    // Events gathered by the action are sent only when it returned without an exception.
    for (auto& e : events) send_to_user(e.user_id, frame(e.name, e.data));
    return reply;
  }

  asio::awaitable<void> event_stream(std::shared_ptr<tcp::socket> s, const LoggedRequest& req) {
    std::optional<SessionUser> user;
    {
      std::lock_guard lock(mutex);
      // The session is checked only when the stream opens. Ending it later leaves the stream open.
      user = session_of(req);
    }
    if (!user) {
      const std::string out = render(refuse("invalid session", 401), false);
      co_await asio::async_write(*s, asio::buffer(out), kNoThrow);
      co_return;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    // The head is written before the stream is registered, because a frame sent by pump could
    // otherwise get ahead of it.
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(head), kNoThrow);
    if (wec) co_return;
    auto sub = std::make_shared<Subscriber>();
    sub->socket = s;
    sub->user_id = user->user_id;
    sub->device_id = user->device_id;
    {
      std::lock_guard lock(mutex);
      // From here on events reach this stream; earlier ones are not kept for it.
      // event_stream_count shows when this point has been reached.
      subscribers.push_back(sub);
    }
    co_await wait_for_close(s);
    std::lock_guard lock(mutex);
    subscribers.remove(sub);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { stop(); }

// Port 0 lets the system choose a free port, and the return value is the real one. The socket is
// listening before this returns, so a client may connect at once.
uint16_t Server::start(uint16_t port) {
  auto& im = *impl_;
  if (im.thread.joinable() || im.stopped) throw std::logic_error("devserver already started");
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  im.acceptor.emplace(*im.io);
  im.acceptor->open(ep.protocol());
  im.acceptor->set_option(tcp::acceptor::reuse_address(true));
  im.acceptor->bind(ep);
  im.acceptor->listen();
  im.port = im.acceptor->local_endpoint().port();
  // Spawned before the thread starts, so that run finds work and does not return immediately.
  asio::co_spawn(*im.io, im.accept_loop(), asio::detached);
  im.thread = std::thread([&im] { im.io->run(); });
  return im.port;
}

// Repeated calls do nothing, and the destructor relies on that. It joins the server's thread, so
// it must not be called from a handler, which runs on that thread.
void Server::stop() {
  auto& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  if (im.thread.joinable()) {
    asio::post(*im.io, [&im] {
      std::error_code ec;
      im.acceptor->close(ec);
    });
    im.io->stop();
    // After the join no other thread runs coroutines, so their remaining data can be taken apart
    // here.
    im.thread.join();
  }
  {
    std::lock_guard lock(im.mutex);
    // Subscribers hold sockets, which have to be gone before the io_context they belong to. The
    // same goes for the acceptor below.
    im.subscribers.clear();
  }
  // Pending connections (and their coroutine frames) go with the io_context.
  im.acceptor.reset();
  // Destroying the frames runs ~InFlight, which takes the mutex, so the lock above has to be
  // released by now.
  im.io.reset();
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

// Creates a new user and a first session in one step, even if the login is already in use by
// another id. Without a device id a random one is made up, so the session is bound to a device
// from the start.
SessionUser Server::create_user_session(const std::string& login, const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  SessionUser u;
  u.login = login;
  u.user_id = impl_->state.next_user_id++;
  u.device_id = device_id.empty() ? "dev-" + random_token().substr(0, 16) : device_id;
  u.token = random_token();
  impl_->state.logins[u.user_id] = login;
  impl_->state.sessions[u.token] = u;
  return u;
}

// Keeps the login and user id but gets its own token; the session passed in stays valid.
SessionUser Server::add_device_session(const SessionUser& user, const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  SessionUser u = user;
  u.device_id = device_id.empty() ? "dev-" + random_token().substr(0, 16) : device_id;
  u.token = random_token();
  impl_->state.sessions[u.token] = u;
  return u;
}

void Server::declare_contacts(int64_t a, int64_t b) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.contacts[a].insert(b);
  impl_->state.contacts[b].insert(a);
}

void Server::replace_identity_key(int64_t user_id, const std::string& x25519) {
  std::lock_guard lock(impl_->mutex);
  // The qualified name is needed: inside this member the plain name would find the member itself
  // and not the free function. The forwarding methods further down do the same.
  orvanta_devserver::replace_identity_key(impl_->state, user_id, x25519);
}

void Server::end_session(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.sessions.erase(token);
}

void Server::push_fault(const std::string& action, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->one_time_faults[action].push_back(std::move(fault));
}

// Passing no fault removes the sticky one. Queued one-time faults are left alone and are tried
// first.
void Server::set_fault(const std::string& action, std::optional<Fault> fault) {
  std::lock_guard lock(impl_->mutex);
  if (fault) impl_->sticky_faults[action] = std::move(*fault);
  else impl_->sticky_faults.erase(action);
}

void Server::set_fault_mix(const std::string& action, std::optional<FaultMix> mix) {
  std::lock_guard lock(impl_->mutex);
  if (!mix) {
    impl_->mixes.erase(action);
    return;
  }
  auto& state = impl_->mixes[action];
  state.mix = *mix;
  // Seeding anew makes the sequence of draws repeatable, also when the same mix is set a second
  // time.
  state.random.seed(mix->seed);
  state.in_a_row = 0;
  state.dealt = 0;
}

std::size_t Server::faults_injected(std::string_view action) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->mixes.find(action);
  return it == impl_->mixes.end() ? 0 : it->second.dealt;
}

void Server::set_reply(const std::string& action, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned[action] = std::move(reply);
}

void Server::set_handler(const std::string& action,
                         std::function<Reply(const LoggedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[action] = std::move(handler);
}

// Removes fixed replies and handlers as well as faults, and with the mixes their counts. Requests
// already being held keep waiting for release_held.
void Server::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->one_time_faults.clear();
  impl_->sticky_faults.clear();
  impl_->mixes.clear();
  impl_->canned.clear();
  impl_->handlers.clear();
}

std::size_t Server::held_count(std::string_view action) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->held.find(action);
  return it == impl_->held.end() ? 0 : it->second.size();
}

void Server::release_held(const std::string& action) {
  if (impl_->stopped) return;
  // The timers belong to the server's thread: they are woken there.
  asio::post(*impl_->io, [im = impl_.get(), action] {
    std::lock_guard lock(im->mutex);
    // cancel only queues the wake-up, so no coroutine alters the list during this loop. Requests
    // held after this point need another call.
    for (asio::steady_timer* t : im->held[action]) t->cancel();
  });
}

std::size_t Server::in_flight(std::string_view action) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->flight.find(action);
  return it == impl_->flight.end() ? 0 : it->second.first;
}

std::size_t Server::peak_in_flight(std::string_view action) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->flight.find(action);
  return it == impl_->flight.end() ? 0 : it->second.second;
}

// Starts a new measurement without forgetting running requests: now 2 and peak 5 become 2 and 2.
void Server::reset_peaks() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [action, counts] : impl_->flight) counts.second = counts.first;
}

std::vector<LoggedRequest> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<LoggedRequest> Server::requests(std::string_view action) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log)
    if (r.action == action) out.push_back(r);
  return out;
}

// Turning the log off keeps the entries already recorded.
void Server::keep_request_log(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_log = keep;
}

void Server::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void Server::emit_event(int64_t user_id, std::string_view name, const Json& data) {
  if (impl_->stopped) return;
  impl_->send_to_user(user_id, Impl::frame(name, data));
}

// The bytes go out unchanged, so the caller supplies the event framing, or leaves it out on
// purpose.
void Server::emit_raw(int64_t user_id, std::string bytes) {
  if (impl_->stopped) return;
  impl_->send_to_user(user_id, std::move(bytes));
}

void Server::cut_event_streams() {
  if (impl_->stopped) return;
  asio::post(*impl_->io, [im = impl_.get()] {
    std::vector<std::shared_ptr<Subscriber>> all;
    {
      std::lock_guard lock(im->mutex);
      all.assign(im->subscribers.begin(), im->subscribers.end());
    }
    // Closing makes the pending read in event_stream fail, and that coroutine then removes its
    // subscriber. The count therefore drops a little after this call, not during it.
    for (auto& s : all) {
      std::error_code ec;
      s->socket->shutdown(tcp::socket::shutdown_both, ec);
      s->socket->close(ec);
    }
  });
}

bool Server::truncate_file(int64_t file_id, std::size_t size) {
  std::lock_guard lock(impl_->mutex);
  return orvanta_devserver::truncate_file(impl_->state, file_id, size);
}

bool Server::flip_file_byte(int64_t file_id, std::size_t offset) {
  std::lock_guard lock(impl_->mutex);
  return orvanta_devserver::flip_file_byte(impl_->state, file_id, offset);
}

void Server::set_login_reply_override(const std::string& login, Json fields) {
  std::lock_guard lock(impl_->mutex);
  orvanta_devserver::set_login_reply_override(impl_->state, login, std::move(fields));
}

Json Server::stored_messages(int64_t user_id, std::string_view device_id) const {
  std::lock_guard lock(impl_->mutex);
  return orvanta_devserver::stored_messages(impl_->state, user_id, device_id);
}

Json Server::stored_archive(int64_t user_id, std::string_view peer_handle) const {
  std::lock_guard lock(impl_->mutex);
  return orvanta_devserver::stored_archive(impl_->state, user_id, peer_handle);
}

std::size_t Server::connection_count() const { return impl_->connections.load(); }

std::size_t Server::event_stream_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->subscribers.size();
}

}  // namespace orvanta_devserver
