// The request operation: post_action's retry rules and error texts, its pause clocks, and the
// shared client.
// GCC 12 takes the coroutine frames' sized operator delete for a mismatch with their new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "net/net.hpp"

#include "base/crash_point.hpp"
#include "base/text.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>

namespace orvanta {

// A variable that is set but empty is kept as the base, so the result is "/", while an unset one
// gives the built-in URL.
std::string server_base_url(const std::optional<std::string>& override_url) {
  std::string base;
  const char* env = std::getenv("ORVANTA_SERVER_URL");
  if (override_url) {
    base = *override_url;
  } else if (env) {
    const std::string_view v(env);
    // utf8_valid_prefix equals the full length only when every byte is well-formed; an environment
    // value with one bad byte is dropped whole in favour of the built-in URL.
    if (orvanta_core::codec::utf8_valid_prefix(v) == v.size()) base = std::string(v);
    else base = std::string(kBuiltinServerUrl);
  } else {
    base = std::string(kBuiltinServerUrl);
  }
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base;
}

std::string server_error_text(const Json& reply, std::string_view fallback) {
  if (reply.is_object()) {
    const auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::shared_ptr<HttpClient> shared_http_client() {
  // The static is initialised once, under the language's own lock, so concurrent first callers get
  // the same client. The outcome is kept for good, a null pointer included.
  static const std::shared_ptr<HttpClient> client = [] {
    HttpClientSettings s;
    s.total_timeout = std::chrono::seconds(30);
    s.idle_time = std::chrono::seconds(120);
    s.max_idle_connections = 8;
    auto built = HttpClient::build(s);
    // If these settings are refused, the client is tried once more with the defaults; when that
    // fails too, callers receive null.
    if (!built) built = HttpClient::build({});
    return built ? *built : nullptr;
  }();
  return client;
}

// ---- Pause clocks -----------------------------------------------------------------------------

namespace {

class SteadyPauseClock : public PauseClock {
 public:
  asio::awaitable<bool> pause(std::chrono::milliseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) co_return false;
    const auto ex = co_await asio::this_coro::executor;
    // The timer is shared so that the stop callback can hold it weakly: a cancel posted just
    // before the pause ends may run after the timer is gone, and then does nothing.
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    // A stop may come from any thread; the timer is cancelled on its own executor.
    auto wake = [ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
    std::stop_callback<decltype(wake)> on_stop(stop, wake);
    // as_tuple hands the timer's error back as a value, so a cancelled wait does not throw here;
    // the stop token, not that error, decides the result.
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<PauseClock> steady_pause_clock() {
  static const std::shared_ptr<PauseClock> clock = std::make_shared<SteadyPauseClock>();
  return clock;
}

// A waiter's fields are guarded by the clock's mutex once it is shared. `over` is set once, by
// whichever of a stop or advance() comes first, and that side also takes `wake`, so the coroutine
// is resumed exactly once. `wake` stays empty until the coroutine has really suspended.
struct ManualPauseClock::Waiter {
  std::chrono::milliseconds end{0};
  bool over = false;
  std::move_only_function<void()> wake;
};

asio::awaitable<bool> ManualPauseClock::pause(std::chrono::milliseconds d, std::stop_token stop) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    pauses_.push_back(static_cast<long>(d.count()));
    if (auto_advance_) now_ += d;
    waiter->end = now_ + d;
    if (auto_advance_ || stop.stop_requested()) waiter->over = true;
    changed_.notify_all();
  }
  // No lock is needed for this read, since nothing else holds the waiter yet. A pause that is
  // already over returns without suspending.
  if (!waiter->over) {
    // This runs on whichever thread requests the stop, or inside the stop_callback constructor if
    // the stop came first. In that early case `wake` is still empty, and only `over` is left
    // behind for the initiation below to find.
    auto on_stop_fn = [this, weak = std::weak_ptr<Waiter>(waiter)] {
      std::unique_lock lock(mutex_);
      auto w = weak.lock();
      if (!w || w->over) return;
      w->over = true;
      std::erase(waiters_, w);
      auto wake = std::move(w->wake);
      // The wake is called with the mutex free, as in release_due, so no handler code runs under
      // the clock's lock.
      lock.unlock();
      if (wake) wake();
    };
    std::stop_callback<decltype(on_stop_fn)> on_stop(stop, on_stop_fn);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          // The handler is posted to its own executor instead of being called, so the coroutine
          // resumes there and not on the thread that called advance() or requested the stop.
          std::move_only_function<void()> wake = [handler = std::move(handler), ex]() mutable {
            asio::post(ex, std::move(handler));
          };
          std::unique_lock lock(mutex_);
          // A stop may have landed between registering the callback and this point. The check and
          // the registration below share one lock hold; without that, such a stop would find no
          // wake to call and the pause would hang until advance().
          if (waiter->over) {
            lock.unlock();
            wake();
            return;
          }
          waiter->wake = std::move(wake);
          waiters_.push_back(waiter);
          changed_.notify_all();
        },
        asio::use_awaitable);
  }
  co_return !stop.stop_requested();
}

std::vector<long> ManualPauseClock::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

std::size_t ManualPauseClock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// The predicate is tested before the first wait, so it returns true at once when n pauses already
// wait. It counts only suspended pauses, which makes a following advance() sure to see them.
bool ManualPauseClock::wait_until_waiting(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
}

void ManualPauseClock::advance(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  now_ += d;
  release_due(lock);
}

// The lock must be held on entry and is released on return. Due wakes are first moved out under
// the lock, then called without it. A pause of 500 ms asked at time 0 survives advance(499 ms) and
// ends with a further advance(1 ms), because an end equal to now_ counts as due.
void ManualPauseClock::release_due(std::unique_lock<std::mutex>& lock) {
  std::vector<std::move_only_function<void()>> due;
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
    if (w->end > now_) return false;
    w->over = true;
    due.push_back(std::move(w->wake));
    return true;
  });
  changed_.notify_all();
  lock.unlock();
  for (auto& wake : due) wake();
}

// ---- post_action ------------------------------------------------------------------------------

namespace {

// refused is the error of a non-2xx reply: "сервер N: error" when the body is an object whose
// "error" is a text, else "сервер вернул N (перезапусти app.py?)".
AppError refused(long status, const std::string& text) {
  AppError e{ErrorCode::Refused, {}, status, {}};
  // A body that is not JSON, such as a proxy's HTML page, falls through to the general text. With
  // status 403 and {"error":"no"} the text becomes "сервер 403: no".
  if (auto v = orvanta_core::json::parse(text)) {
    if (const std::string* error = orvanta_core::json::text_of(*v, "error")) {
      e.server_error = *error;
      e.text = "сервер " + std::to_string(status) + ": " + *error;
      return e;
    }
  }
  e.text = "сервер вернул " + std::to_string(status) + " (перезапусти app.py?)";
  return e;
}

// reply_text is the reply body as UTF-8 text, ill-formed parts replaced; a body that is
// well-formed already, as nearly every one is, is taken as it is instead of copied.
std::string reply_text(std::string body) {
  if (orvanta_core::codec::utf8_valid_prefix(body) == body.size()) return body;
  return utf8_lossy(body);
}

// retry_pause waits before a retry; false when the deadline, a stop or a cancellation of the
// calling coroutine leaves no room for it.
asio::awaitable<bool> retry_pause(PauseClock& clock, std::chrono::milliseconds d,
                                  const CallControl& control) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  if (control.stop.stop_requested()) co_return false;
  // A pause that would end at or after the deadline is refused before it begins: with 400 ms left,
  // a 500 ms pause returns false at once and the caller reports the failure it already has.
  if (control.deadline && std::chrono::steady_clock::now() + d >= *control.deadline) {
    co_return false;
  }
  co_return co_await clock.pause(d, control.stop);
}

}  // namespace

// Requiring the exact combined length along with both ends amounts to comparing with prefix +
// kReplyTooLong without building that string, so a read error with another cause between them does
// not match.
bool is_reply_too_long(const AppError& e) {
  return e.code == ErrorCode::Read && e.text.size() == kReadErrorPrefix.size() + kReplyTooLong.size() &&
         e.text.starts_with(kReadErrorPrefix) && e.text.ends_with(kReplyTooLong);
}

// keep adds a run of a text's bytes. Whichever bound a byte of the run passes first decides, as
// if the bytes came one by one: the text is dropped, or the body is over.
void BoundedBody::keep(std::string_view run) {
  if (dropping_ || over_) return;
  // The min() keeps these unsigned subtractions from wrapping when a size already stands past its
  // bound.
  const std::size_t text_room = bounds_.longest_text - std::min(text_size_, bounds_.longest_text);
  const std::size_t body_room = bounds_.total - std::min(out_.size(), bounds_.total);
  text_size_ += run.size();
  // With 2 bytes of text room and 50 of body room, a run of 4 drops the text. With 20 and 10, a
  // run of 25 ends the body instead, since the body bound is met first. On a tie the text is
  // dropped, which frees its room.
  if (run.size() > text_room && text_room <= body_room) {
    // Cutting back to just after the opening quote removes everything kept of this text, so no
    // half escape or split character can remain.
    out_.resize(text_start_);
    dropping_ = true;
  } else if (run.size() > body_room) {
    over_ = true;
  } else {
    out_.append(run);
  }
}

// The state lives in members, so a piece may end anywhere, even between a backslash and the
// character it escapes. With longest_text 3, {"a":"hello"} is collected as {"a":""}: the key fits,
// the value is dropped, and both quotes stay so that the JSON remains well-formed.
bool BoundedBody::add(std::string_view piece) {
  while (!piece.empty() && !over_) {
    if (!in_text_) {
      const std::size_t quote = piece.find('"');
      const std::size_t n = quote == std::string_view::npos ? piece.size() : quote + 1;
      out_.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (quote != std::string_view::npos) {
        in_text_ = true;
        escaped_ = false;
        dropping_ = false;
        text_start_ = out_.size();
        text_size_ = 0;
      }
    } else if (escaped_) {
      escaped_ = false;
      keep(piece.substr(0, 1));
      piece.remove_prefix(1);
    } else {
      const std::size_t stop = piece.find_first_of("\\\"");
      keep(piece.substr(0, stop));
      if (stop == std::string_view::npos) break;
      if (piece[stop] == '\\') {
        escaped_ = true;
        // The backslash counts towards the text's length like any other byte, so bounds apply to
        // the text as sent, not as decoded.
        keep(piece.substr(stop, 1));
      } else {
        in_text_ = false;
        out_.push_back('"');
      }
      piece.remove_prefix(stop + 1);
    }
    // keep() guards the total for bytes inside texts; this check covers the structure and quotes
    // appended directly, so out_ may pass the total by part of one piece before the body is
    // declared over.
    if (out_.size() > bounds_.total) over_ = true;
  }
  return !over_;
}

JsonText to_json_text(const Json& value) {
  // Indent -1 gives the compact form, false leaves non-ASCII characters as UTF-8, and the replace
  // handler keeps dump() from throwing on ill-formed text.
  return JsonText{value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

asio::awaitable<AppResult<Json>> async_post_action(AsyncHttpClient& client, std::string action,
                                                   Json body, std::string device_id,
                                                   std::optional<std::string> session_token,
                                                   std::optional<int64_t> user_id,
                                                   RequestPolicy policy, CallControl control) {
  // This is a plain function, not a coroutine: the body is written when it is called, not when the
  // result is awaited, and the value is freed before the exchange so that both forms are not held
  // while waiting.
  JsonText text = to_json_text(body);
  body = Json();
  return async_post_text(client, std::move(action), std::move(text), std::move(device_id),
                           std::move(session_token), user_id, std::move(policy),
                           std::move(control));
}

namespace {

// exchange posts a written body with the retries of async_post_action and returns the text of
// a 2xx reply, or the one error.
asio::awaitable<AppResult<std::string>> exchange(AsyncHttpClient& client, const std::string& action,
                                                 JsonText body, std::string device_id,
                                                 std::optional<std::string> session_token,
                                                 std::optional<int64_t> user_id,
                                                 RequestPolicy policy, CallControl control) {
  const std::shared_ptr<PauseClock> clock = policy.clock ? policy.clock : steady_pause_clock();
  HttpRequest request;
  request.method = "POST";
  // The base URL is read once per call, so every retry goes to the same server. A policy's
  // base_url must end in "/" itself, because nothing here adds it.
  request.url = policy.base_url ? policy.base_url() : server_base_url();
  request.url.append("api/").append(action);
  request.headers.reserve(4);
  request.headers.emplace_back("X-Device-ID", std::move(device_id));
  request.headers.emplace_back("Content-Type", "application/json");
  if (session_token) request.headers.emplace_back("X-Session-Token", *session_token);
  if (user_id) request.headers.emplace_back("X-User-Id", std::to_string(*user_id));
  request.body = std::move(body.text);
  request.timeout = policy.request_timeout;
  request.deadline = control.deadline;
  request.stop = control.stop;

  // A bounded reply is collected here, afresh for every attempt.
  std::optional<BoundedBody> bounded;
  if (control.reply_bounds) {
    // The callback refers to `bounded` in this coroutine's frame, which outlives each awaited
    // send. Returning false from it stops the transfer once the total is passed.
    request.on_chunk = [&bounded](std::string_view piece) { return bounded->add(piece); };
  }

  unsigned rate_limit_retries = 0;
  unsigned transport_retries = 0;
  for (;;) {
    // Without a fresh body, bytes of a failed or rate-limited attempt would run into the next
    // reply.
    if (control.reply_bounds) bounded.emplace(*control.reply_bounds);
    auto reply = co_await client.async_send_ref(request);
    crash_point();
    // This must come before the reply is looked at: an exchange ended by on_chunk is reported as a
    // success, so a cut-off body would otherwise be taken for a whole one.
    if (bounded && bounded->over()) {
      co_return fail(ErrorCode::Read, std::string(kReadErrorPrefix) + std::string(kReplyTooLong));
    }
    if (reply && bounded) reply->body = bounded->take();
    // Only a failure before the reply head is retried; one in the middle of the body ends the call
    // with a read error below.
    if (!reply && !reply.error().head_received) {
      AppError failure{ErrorCode::Network,
                       std::string(kNetworkErrorPrefix) + reply.error().description, 0, {}};
      // The pauses are 500, 1000, 1500 and 2000 ms, and the fifth failure is returned. The two
      // retry counters are separate and are not reset by each other's failures.
      if (transport_retries >= 4) co_return std::unexpected(std::move(failure));
      ++transport_retries;
      // When the pause is refused or stopped, the caller gets the network failure that led to it,
      // not a separate deadline error.
      if (!co_await retry_pause(*clock, std::chrono::milliseconds(500) * transport_retries, control)) {
        co_return std::unexpected(std::move(failure));
      }
      continue;
    }
    if (!reply) {
      co_return fail(ErrorCode::Read, std::string(kReadErrorPrefix) + reply.error().description);
    }

    const long status = reply->status;
    std::string text = reply_text(std::move(reply->body));
    // Counts 0 to 5 allow six retries with pauses of 300 to 1800 ms; a seventh 429 falls through
    // to the refusal at the end.
    if (status == 429 && rate_limit_retries <= 5) {
      ++rate_limit_retries;
      if (co_await retry_pause(*clock, std::chrono::milliseconds(300) * rate_limit_retries, control)) continue;
      co_return std::unexpected(refused(status, text));
    }
    // Without a session token there is nothing to log in again for, so a 401 is then reported as
    // an ordinary refusal with the server's text.
    if (status == 401 && session_token) co_return fail(ErrorCode::Relogin, kRelogin);
    if (status >= 200 && status <= 299) co_return text;
    co_return std::unexpected(refused(status, text));
  }
}

AppError parse_failure(const std::string& detail) {
  return AppError{ErrorCode::Parse, std::string(kParseErrorPrefix) + detail, 0, {}};
}

}  // namespace

asio::awaitable<AppResult<Json>> async_post_text(AsyncHttpClient& client, std::string action,
                                                 JsonText body, std::string device_id,
                                                 std::optional<std::string> session_token,
                                                 std::optional<int64_t> user_id,
                                                 RequestPolicy policy, CallControl control) {
  auto text = co_await exchange(client, action, std::move(body), std::move(device_id),
                                std::move(session_token), user_id, std::move(policy), std::move(control));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto value = orvanta_core::json::parse(*text);
  if (!value) co_return std::unexpected(parse_failure(value.error()));
  co_return std::move(*value);
}

asio::awaitable<AppResult<LiftedReply>> async_post_lifting(AsyncHttpClient& client, std::string action,
                                                           JsonText body, std::string lifted_key,
                                                           std::string device_id,
                                                           std::optional<std::string> session_token,
                                                           std::optional<int64_t> user_id,
                                                           RequestPolicy policy, CallControl control) {
  auto text = co_await exchange(client, action, std::move(body), std::move(device_id),
                                std::move(session_token), user_id, std::move(policy), std::move(control));
  if (!text) co_return std::unexpected(std::move(text.error()));
  LiftedReply out;
  // The text has to reach its final place before parsing, because the lifted view points into it.
  out.text = std::move(*text);
  auto read = orvanta_core::json::parse_lifting(out.text, lifted_key);
  if (!read) co_return std::unexpected(parse_failure(read.error()));
  out.value = std::move(read->value);
  if (read->lifted) {
    // The position is stored as an offset, not a view, since moving a LiftedReply may relocate a
    // short string's characters. Lifting "d" from {"d":"abc"} gives at 6 and size 3.
    out.at = static_cast<std::size_t>(read->text.data() - out.text.data());
    out.size = read->text.size();
    out.lifted = true;
  }
  co_return out;
}

namespace {

// SleeperClock runs a blocking post_action's sleeper in place of the pause.
class SleeperClock : public PauseClock {
 public:
  explicit SleeperClock(Sleeper s) : sleeper_(std::move(s)) {}
  asio::awaitable<bool> pause(std::chrono::milliseconds d, std::stop_token stop) override {
    // Nothing is awaited here, so the next attempt follows as soon as the sleeper returns; a stop
    // requested inside the sleeper is still seen below.
    sleeper_(d);
    co_return !stop.stop_requested();
  }

 private:
  Sleeper sleeper_;
};

}  // namespace

AppResult<Json> post_action(HttpClient& client, std::string_view action, Json body,
                            std::string_view device_id,
                            std::optional<std::string_view> session_token,
                            std::optional<int64_t> user_id, const PostOptions& options) {
  Runtime& rt = shared_runtime();
  // Blocking the loop's own thread would wait for a coroutine that only this thread can run, so
  // the call fails at once.
  if (rt.in_loop()) {
    return fail(ErrorCode::Network,
                std::string(kNetworkErrorPrefix) + "блокирующий запрос из цикла событий");
  }
  RequestPolicy policy;
  if (options.sleeper) policy.clock = std::make_shared<SleeperClock>(options.sleeper);
  if (options.base_url) {
    // Passing the URL through server_base_url skips the environment and adds the closing "/" that
    // exchange relies on.
    policy.base_url = [url = *options.base_url] { return server_base_url(url); };
  }
  std::optional<std::string> token;
  if (session_token) token = std::string(*session_token);
  auto r = rt.block_on(async_post_action(client.async(), std::string(action), std::move(body),
                                         std::string(device_id), std::move(token), user_id,
                                         std::move(policy),
                                         CallControl{options.deadline, options.stop, std::nullopt}));
  return r;
}

}  // namespace orvanta
