// net: the one road from the back end to the server.
//
// Every command talks to the server through `post_action`: a JSON value POSTed to
// base URL + "api/" + action, with the session headers, retries after rate limiting and short
// network failures, and exactly one error text on failure. The event stream and the
// reachability check use the lower-level `HttpClient::send`.
//
//   auto reply = orvanta::post_action(*orvanta::shared_http_client(), "presence_get",
//                                     {{"peer_user_ids", ids}}, ctx.device_id,
//                                     ctx.session_token, ctx.user_id);
//   if (!reply) return std::unexpected(reply.error());   // the text goes to the page as is
//
// The client speaks HTTP/1.1 only, never follows redirects (a followed redirect would carry
// the session token to another host) and accepts only http and https URLs.
#pragma once

#include "base/text.hpp"
#include "orvanta/error.hpp"
#include "orvanta/runtime.hpp"
#include "orvanta/state.hpp"
#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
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

// HttpClient is a libcurl-backed client whose connection pool is shared by every request made
// through it; safe for concurrent use.
class HttpClient {
 public:
  // build makes a client with these settings.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> build(const HttpClientSettings& s = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // send performs one exchange: no retries, no redirects.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

  const HttpClientSettings& settings() const noexcept { return settings_; }

  struct Impl;

 private:
  explicit HttpClient(HttpClientSettings s, std::unique_ptr<Impl> impl);
  HttpClientSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// shared_http_client returns the process's client (30 s per request, idle connections kept
// 120 s, at most 8), built by the first call.
std::shared_ptr<HttpClient> shared_http_client();

// Sleeper pauses between retries. Tests replace it to record the pauses instead of waiting.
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

// post_action POSTs body to server_base_url() + "api/" + action and returns the reply's JSON
// value (any 2xx) or one error: Network, Read, Parse, Refused (with the status and the reply's
// "error" text) or Relogin, each with its page text. Retries: up to 6 times after status 429 (pauses n*300 ms)
// and, separately, up to 4 times after a failure before the reply head (pauses n*500 ms).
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

// EventStream runs the one event task of the process. start is a no-op while the task of the
// same session runs and replaces a task of another session; stop ends the task, and once stop
// returns the task emits nothing more. A 401 reply ends the task by itself, and so does
// finding that the session in AppData is no longer its own.
class EventStream {
 public:
  EventStream() = default;
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // start begins the task for the session unless it already runs for it.
  void start(TaskRuntime& runtime, EventEmitter& emitter, AppData& data,
             const SessionContext& session);
  // stop ends the running task, if any.
  void stop();
  // running tells whether a task is live.
  bool running() const;

  // reconnect_pause is the wait before every new connection (tests shorten it).
  std::chrono::milliseconds reconnect_pause{1000};
  // base_url replaces server_base_url() for the stream (the configuration's server URL); set
  // before the first start.
  std::optional<std::string> base_url;

  struct Task;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Task> current_;
};

}  // namespace orvanta
