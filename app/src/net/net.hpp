// net: the one road from the back end to the server.
//
// Every command talks to the server through `async_post_action` (code outside the loop, such as
// tests, waits with `post_action`): a JSON value POSTed to base URL + "api/" + action, with the session headers,
// retries after rate limiting and short network failures, and exactly one error on failure.
// Requests run on libcurl's multi interface driven by the event loop (orvanta/runtime.hpp): a
// waiting request or a retry pause holds no thread.
//
//   auto reply = co_await orvanta::async_post_action(shared_http_client()->async(), "presence_get",
//                                                    {{"peer_user_ids", ids}}, ctx.device_id,
//                                                    ctx.session_token, ctx.user_id);
//   if (!reply) co_return std::unexpected(reply.error());   // AppError: code and page text
//
// The client speaks HTTP/1.1 only, never follows redirects (a followed redirect would carry
// the session token to another host) and accepts only http and https URLs.
#pragma once

#include "base/text.hpp"
#include "orvanta/error.hpp"
#include "orvanta/runtime.hpp"
#include "orvanta/state.hpp"
#include "orvanta_core/bytes.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta {

using orvanta_core::Result;
using Json = nlohmann::json;

// kBuiltinServerUrl is the server used when ORVANTA_SERVER_URL is not set. A build setting.
#ifdef ORVANTA_DEFAULT_SERVER_URL
inline constexpr std::string_view kBuiltinServerUrl = ORVANTA_DEFAULT_SERVER_URL;
#else
inline constexpr std::string_view kBuiltinServerUrl = "https://api.orvanta.chat/";
#endif

// The fixed beginnings of post_action's error texts; the rest is filled in as noted.
inline constexpr std::string_view kNetworkErrorPrefix = "сеть (сервер недоступен): ";  // + cause
inline constexpr std::string_view kReadErrorPrefix = "чтение ответа: ";                 // + cause
inline constexpr std::string_view kParseErrorPrefix = "разбор ответа: ";                // + cause
inline constexpr std::string_view kRelogin = "__RELOGIN__";

// kReplyTooLong ends the read error of a reply that grew past its ReplyBounds total.
inline constexpr std::string_view kReplyTooLong = "ответ длиннее допустимого";

// kCancelledRequest describes a request ended by its stop token or by cancelling its coroutine.
inline constexpr std::string_view kCancelledRequest = "запрос отменён";

// server_base_url returns the override when set, else ORVANTA_SERVER_URL (re-read on every
// call; also when empty), else the built-in URL; always ending in "/".
std::string server_base_url(const std::optional<std::string>& override_url = std::nullopt);

// server_error_text returns reply["error"] when the reply is an object and that member is a
// text, else the fallback.
std::string server_error_text(const Json& reply, std::string_view fallback);

// HttpClientSettings are the knobs of one client. Empty optionals mean libcurl's defaults.
struct HttpClientSettings {
  // total_timeout bounds one request from connecting until the last body byte.
  std::optional<std::chrono::milliseconds> total_timeout;
  // idle_time is how long an idle connection stays open for reuse.
  std::chrono::seconds idle_time{90};
  // max_idle_connections bounds the connections kept for reuse.
  std::optional<long> max_idle_connections;
};

// HttpRequest is one exchange for HttpClient::send.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // headers are sent in this order. A value containing CR, LF or NUL makes send fail.
  std::vector<std::pair<std::string, std::string>> headers;
  // body, when present, is sent as is (POST).
  std::optional<std::string> body;
  // timeout replaces the client's total timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // deadline cuts the request off at this moment, whatever the timeouts say.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // stop cancels the request promptly, also in the middle of reading a body.
  std::stop_token stop;
  // on_chunk, when set, receives the body piece by piece instead of collecting it; returning
  // false ends the exchange quietly (send then reports success).
  std::function<bool(std::string_view)> on_chunk;
  // on_head, when set, is called once with the status when the reply head is complete;
  // returning false ends the exchange without reading the body.
  std::function<bool(long)> on_head;
};

// HttpResponse is a reply whose head arrived.
struct HttpResponse {
  long status = 0;
  std::string body;  // raw bytes; empty when on_chunk took them
};

// HttpError tells a failure before the reply head from one while the body arrived.
struct HttpError {
  bool head_received = false;
  long status = 0;  // when head_received
  std::string description;
};

// EnvReader reads one environment variable; null when it is not set.
using EnvReader = std::function<const char*(const char*)>;

// proxy_for_url is the proxy to set for a request to url, or none to leave it to libcurl's own
// environment rules. libcurl reads only lower-case http_proxy for http URLs; here HTTP_PROXY
// counts too, and neither counts when REQUEST_METHOD is set (a CGI program's HTTP_PROXY may come
// from a request header). Then all_proxy/ALL_PROXY, else an empty text: no proxy at all.
std::optional<std::string> proxy_for_url(std::string_view url, const EnvReader& getenv);

// AsyncHttpClient is a libcurl multi handle driven by an event loop: every exchange is a
// coroutine that waits on the loop, and all of them share the one handle's connection pool.
// Use it on its loop only; the last reference may be dropped anywhere.
class AsyncHttpClient : public std::enable_shared_from_this<AsyncHttpClient> {
 public:
  // build makes a client whose exchanges run on loop.
  [[nodiscard]] static Result<std::shared_ptr<AsyncHttpClient>> build(
      LoopExecutor loop, const HttpClientSettings& s = {});

  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;
  ~AsyncHttpClient();

  // async_send performs one exchange: no retries, no redirects. The request's callbacks run on
  // the loop. Cancelling the awaiting coroutine or the request's stop token ends it promptly
  // with kCancelledRequest.
  [[nodiscard]] asio::awaitable<std::expected<HttpResponse, HttpError>> async_send(
      HttpRequest request);
  // async_send_ref is async_send of a request the caller keeps until the exchange ends: a
  // caller that retries sends the same request again without copying it.
  [[nodiscard]] asio::awaitable<std::expected<HttpResponse, HttpError>> async_send_ref(
      const HttpRequest& request);

  const HttpClientSettings& settings() const noexcept { return settings_; }
  // executor is the loop the client runs on.
  const LoopExecutor& executor() const noexcept { return loop_; }

  struct Impl;

 private:
  AsyncHttpClient(LoopExecutor loop, HttpClientSettings s);
  asio::awaitable<std::expected<HttpResponse, HttpError>> send_owned(HttpRequest request);
  asio::awaitable<std::expected<HttpResponse, HttpError>> send_on_loop(const HttpRequest& request);

  LoopExecutor loop_;
  HttpClientSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// HttpClient owns an AsyncHttpClient on the shared loop and gives it a blocking face for code
// outside the loop (tests, tools); safe for concurrent use, never from the loop's own thread.
class HttpClient {
 public:
  // build makes a client with these settings.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> build(const HttpClientSettings& s = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // send performs one exchange and waits for it: no retries, no redirects. Called on the
  // loop's thread it fails at once instead of waiting forever.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

  const HttpClientSettings& settings() const noexcept { return async_->settings(); }
  // async is the client underneath, with the same connection pool.
  AsyncHttpClient& async() const noexcept { return *async_; }

 private:
  HttpClient(Runtime& runtime, std::shared_ptr<AsyncHttpClient> async);
  Runtime& runtime_;
  std::shared_ptr<AsyncHttpClient> async_;
};

// shared_http_client returns the process's client (30 s per request, idle connections kept
// 120 s, at most 8), built by the first call.
std::shared_ptr<HttpClient> shared_http_client();

// PauseClock waits out post_action's retry pauses. The real one is a steady_timer wait on the
// loop; tests put in a ManualPauseClock and watch the pauses without anything sleeping.
class PauseClock {
 public:
  virtual ~PauseClock() = default;
  // pause waits d, or less when stop is requested; false when it was.
  virtual asio::awaitable<bool> pause(std::chrono::milliseconds d, std::stop_token stop) = 0;
};

// steady_pause_clock is the real clock, shared by every call.
std::shared_ptr<PauseClock> steady_pause_clock();

// ManualPauseClock is a clock the test drives: a pause waits until advance() has moved the
// clock past its end (or returns at once with auto_advance). Every pause asked is recorded.
class ManualPauseClock : public PauseClock {
 public:
  explicit ManualPauseClock(bool auto_advance = false) : auto_advance_(auto_advance) {}
  asio::awaitable<bool> pause(std::chrono::milliseconds d, std::stop_token stop) override;

  // pauses lists every pause asked so far, in milliseconds.
  std::vector<long> pauses() const;
  // waiting is the number of pauses not yet over.
  std::size_t waiting() const;
  // wait_until_waiting blocks the calling (test) thread until n pauses wait; false after limit.
  bool wait_until_waiting(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // advance moves the clock and ends the pauses that are now over.
  void advance(std::chrono::milliseconds d);

  struct Waiter;

 private:
  void release_due(std::unique_lock<std::mutex>& lock);

  bool auto_advance_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::vector<long> pauses_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// RequestPolicy is what every request of a command follows beyond its own arguments; tests set
// it once for every command instead of changing each.
struct RequestPolicy {
  // clock waits out retry pauses; null means steady_pause_clock().
  std::shared_ptr<PauseClock> clock;
  // request_timeout replaces the client's total timeout for each attempt.
  std::optional<std::chrono::milliseconds> request_timeout;
  // base_url gives the server's base URL; empty means server_base_url(), read at every call.
  std::function<std::string()> base_url;
};

// ReplyBounds bound what one reply can make the client hold. A text value (or key) longer than
// longest_text bytes as sent is read as the empty text, so whatever carried it fails to open
// instead of being held; a body still longer than total bytes fails the call with a read error.
struct ReplyBounds {
  std::size_t longest_text = 0;
  std::size_t total = 0;
};

// CallControl bounds one call from the caller's side.
struct CallControl {
  // deadline bounds the whole call, retries and pauses included.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // stop cancels the call; it then fails with the network error.
  std::stop_token stop;
  // reply_bounds, when set, bounds the reply as it is read.
  std::optional<ReplyBounds> reply_bounds;
};

// is_reply_too_long tells the error of a reply that grew past its ReplyBounds total.
bool is_reply_too_long(const AppError& e);

// BoundedBody collects a reply body piece by piece within ReplyBounds (see there). JSON texts
// are found byte by byte: a quote or backslash byte never occurs inside a UTF-8 sequence.
class BoundedBody {
 public:
  explicit BoundedBody(ReplyBounds bounds) : bounds_(bounds) {}
  // add takes the next piece; false once the body has grown past the total.
  bool add(std::string_view piece);
  // over tells whether the body grew past the total.
  bool over() const noexcept { return over_; }
  std::string take() { return std::move(out_); }

 private:
  void keep(std::string_view run);

  ReplyBounds bounds_;
  std::string out_;
  bool in_text_ = false;
  bool escaped_ = false;
  bool dropping_ = false;
  bool over_ = false;
  std::size_t text_start_ = 0;
  std::size_t text_size_ = 0;
};

// async_post_action POSTs body to the policy's base URL + "api/" + action and returns the
// reply's JSON value (any 2xx) or one AppError. Retries: up to 6 times after status 429 (pauses
// n*300 ms) and, separately, up to 4 times after a failure before the reply head (pauses
// n*500 ms). A 401 to a call with a session token is ErrorCode::Relogin. Run it on the client's
// loop; the client must outlive the call.
[[nodiscard]] asio::awaitable<AppResult<Json>> async_post_action(
    AsyncHttpClient& client, std::string action, Json body, std::string device_id,
    std::optional<std::string> session_token, std::optional<int64_t> user_id,
    RequestPolicy policy = {}, CallControl control = {});

// JsonText is a request body already written as one compact JSON text. Large bodies (megabytes
// of base64) are written straight into it instead of through a Json value and its writer.
struct JsonText {
  std::string text;
};

// to_json_text writes a value as a request body: compact, ill-formed UTF-8 replaced.
JsonText to_json_text(const Json& value);

// async_post_text is async_post_action with a body already written: the text is sent as it is.
[[nodiscard]] asio::awaitable<AppResult<Json>> async_post_text(
    AsyncHttpClient& client, std::string action, JsonText body, std::string device_id,
    std::optional<std::string> session_token, std::optional<int64_t> user_id,
    RequestPolicy policy = {}, CallControl control = {});

// LiftedReply is a 2xx reply read with one large text member left where it arrived: `value`
// holds the other members (the lifted one as ""), member() views the lifted characters in
// `text`. Not lifted (a value with escapes, or none), the member is in `value` as usual.
struct LiftedReply {
  Json value;
  std::string text;
  std::size_t at = 0;
  std::size_t size = 0;
  bool lifted = false;

  std::string_view member() const { return std::string_view(text).substr(at, size); }
};

// async_post_lifting is async_post_text for replies that carry megabytes in one text member
// (file chunks): that member is never copied into a value (see orvanta_core::json::parse_lifting).
[[nodiscard]] asio::awaitable<AppResult<LiftedReply>> async_post_lifting(
    AsyncHttpClient& client, std::string action, JsonText body, std::string lifted_key,
    std::string device_id, std::optional<std::string> session_token, std::optional<int64_t> user_id,
    RequestPolicy policy = {}, CallControl control = {});

// Sleeper pauses between retries of the blocking post_action. It runs on the loop, so it must
// return at once: tests use it to record the pauses.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// PostOptions are what post_action takes beyond the request itself.
struct PostOptions {
  // sleeper replaces the real pause (which also ends early on stop).
  Sleeper sleeper;
  // deadline bounds the whole call, retries and pauses included.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // stop cancels the call; it then fails with the network error text.
  std::stop_token stop;
  // base_url replaces server_base_url() (the configuration's server URL).
  std::optional<std::string> base_url;
};

// post_action is async_post_action run on the shared loop while the calling thread waits.
// Never call it on the loop's thread.
[[nodiscard]] AppResult<Json> post_action(HttpClient& client, std::string_view action, Json body,
                                       std::string_view device_id,
                                       std::optional<std::string_view> session_token,
                                       std::optional<int64_t> user_id,
                                       const PostOptions& options = {});

// ---- The live event stream --------------------------------------------------------------------

// SseFrame is one server-sent event: its name ("event: ") and its data ("data: ", the last
// data line of the frame).
struct SseFrame {
  std::string event;
  std::string data;
};

// SseParser cuts a byte stream into frames. Characters split between chunks are decoded whole,
// "\r\n" line ends count as "\n", and a buffer that grows past kMaxBuffer without a frame end
// makes feed fail (the caller drops the connection).
class SseParser {
 public:
  static constexpr std::size_t kMaxBuffer = 1 << 20;

  // feed appends the frames completed by this chunk to out; false when the buffer overflowed.
  [[nodiscard]] bool feed(std::string_view bytes, std::vector<SseFrame>& out);

 private:
  Utf8Stream utf8_;
  std::string buffer_;
  // scanned_ is where the next search for a frame end starts: everything before it is known
  // to hold none, so a long frame arriving in small chunks is searched once, not per chunk.
  std::size_t scanned_ = 0;
  bool pending_cr_ = false;
};

// parse_frame reads one frame's text (without its separator).
SseFrame parse_frame(std::string_view frame);

// PageEvent is what a server event becomes for the pages.
struct PageEvent {
  std::string_view name;  // "orvanta://..."
  Json payload;
};

// page_event maps a frame through the event table; none for a name outside it.
std::optional<PageEvent> page_event(const SseFrame& frame);

// EventStream runs the one event task of the process, a coroutine on the event loop. start is
// a no-op while the task of the same session runs and replaces a task of another session; stop
// ends the task, and once stop returns the task emits nothing more. A 401 reply ends the task by
// itself, and so does finding that the session in AppData is no longer its own. Events are
// emitted on the loop with no lock of the stream held, so an emitter may call start and stop.
class EventStream {
 public:
  EventStream() = default;
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // start begins the task for the session on the runtime's loop unless it already runs for it.
  void start(Runtime& runtime, EventEmitter& emitter, AppData& data, const SessionContext& session);
  // stop ends the running task, if any.
  void stop();
  // running tells whether a task is live.
  bool running() const;

  // reconnect_pause is the wait before every new connection (tests shorten it).
  std::chrono::milliseconds reconnect_pause{1000};
  // policy gives the base URL of the stream (empty: server_base_url() at every connection).
  RequestPolicy policy;

  struct Task;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Task> current_;
};

}  // namespace orvanta
