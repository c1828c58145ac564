#include "net/net.hpp"

#include "base/text.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orvanta {
namespace {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool header_value_ok(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void interruptible_sleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// Transfer is the state of one exchange seen by the libcurl callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  bool head_done = false;
  long status = 0;
  bool ended_by_us = false;
  std::string body;

  // Sockets of a cancellable exchange, so that a stop can shut them down at once.
  std::mutex sock_mutex;
  std::vector<curl_socket_t> sockets;
  bool cancelled = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->head_done = false;
    t->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      for (std::size_t k = sp + 1; k < line.size() && k < sp + 4; ++k) {
        if (line[k] < '0' || line[k] > '9') break;
        status = status * 10 + (line[k] - '0');
      }
      t->status = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {  // 1xx heads are followed by the real one
      t->head_done = true;
      if (t->request->on_head && !t->request->on_head(t->status)) {
        t->ended_by_us = true;
        return 0;
      }
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->request->on_chunk) {
    if (!t->request->on_chunk(std::string_view(data, len))) {
      t->ended_by_us = true;
      return 0;
    }
  } else {
    t->body.append(data, len);
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop.stop_requested() ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->sock_mutex);
  if (t->cancelled) return CURL_SOCKET_BAD;
  const curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s != CURL_SOCKET_BAD) t->sockets.push_back(s);
  return s;
}

int on_close_socket(void* user, curl_socket_t s) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->sock_mutex);
  std::erase(t->sockets, s);
  return ::close(s);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(d)].unlock();
  }

  // acquire takes an idle handle (its fixed options already set) or makes a new one; `fresh`
  // tells which. Handles are not reset between requests: a reset costs more than the rest of
  // the request's setup, and every option that varies is set again by every request.
  CURL* acquire(bool& fresh) {
    {
      std::lock_guard g(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        fresh = false;
        return h;
      }
    }
    fresh = true;
    return curl_easy_init();
  }
  void release(CURL* h) {
    std::lock_guard g(pool_mutex);
    idle.push_back(h);
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(HttpClientSettings s, std::unique_ptr<Impl> impl)
    : settings_(std::move(s)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientSettings& s) {
  ensure_curl_global();
  auto impl = std::make_unique<Impl>();
  // One pool of connections, names and TLS sessions for every request of this client.
  impl->share = curl_share_init();
  if (impl->share) {
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return std::shared_ptr<HttpClient>(new HttpClient(s, std::move(impl)));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!header_value_ok(name) || !header_value_ok(value)) {
      return std::unexpected(HttpError{false, 0, "недопустимое значение заголовка " + name});
    }
  }
  if (request.stop.stop_requested()) {
    return std::unexpected(HttpError{false, 0, "запрос отменён"});
  }

  std::optional<std::chrono::milliseconds> timeout =
      request.timeout ? request.timeout : settings_.total_timeout;
  if (request.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *request.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(HttpError{false, 0, "общий срок запроса истёк"});
    }
    timeout = timeout ? std::min(*timeout, left) : left;
  }

  // A cancellable exchange gets a handle and a connection of its own, so that a stop can shut
  // its socket down and end a blocking read at once; the handle is dropped afterwards.
  const bool cancellable = request.stop.stop_possible();
  bool fresh = true;
  CURL* h = cancellable ? curl_easy_init() : impl_->acquire(fresh);
  if (!h) return std::unexpected(HttpError{false, 0, "не удалось создать запрос"});

  Transfer t;
  t.request = &request;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);

  if (fresh) {
    // Fixed for every request of this client.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_time.count()));
    if (settings_.max_idle_connections) {
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, *settings_.max_idle_connections);
    }
    // A proxy's tunnel reply must not pass for the server's reply head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(timeout->count()) : 0L);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (request.method == "POST") {
    // The body goes in the request itself, without waiting for "100 Continue".
    add_header("Expect:");
    static const char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (cancellable) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    on_stop.emplace(request.stop, std::function<void()>([&t] {
                      std::lock_guard lock(t.sock_mutex);
                      t.cancelled = true;
                      for (curl_socket_t s : t.sockets) ::shutdown(s, SHUT_RDWR);
                    }));
  }

  const CURLcode rc = curl_easy_perform(h);
  on_stop.reset();
  if (cancellable) {
    curl_easy_cleanup(h);
  } else {
    // Nothing of this exchange may outlive it inside the pooled handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    impl_->release(h);
  }

  if (rc == CURLE_OK || (t.ended_by_us && t.head_done)) {
    if (!t.head_done) {
      return std::unexpected(HttpError{false, 0, "ответ без заголовка HTTP"});
    }
    return HttpResponse{t.status, std::move(t.body)};
  }
  std::string description;
  if (request.stop.stop_requested()) {
    description = "запрос отменён";
  } else if (errbuf[0] != '\0') {
    description = errbuf.data();
  } else {
    description = curl_easy_strerror(rc);
  }
  return std::unexpected(HttpError{t.head_done, t.head_done ? t.status : 0, description});
}

std::string server_base_url(const std::optional<std::string>& override_url) {
  std::string base;
  const char* env = std::getenv("ORVANTA_SERVER_URL");
  if (override_url) {
    base = *override_url;
  } else if (env) {
    std::string_view v(env);
    std::string check;
    const std::string tail = orvanta_core::codec::utf8_lossy_append(v, check, false);
    // Only text that survives decoding unchanged is valid Unicode.
    if (tail.empty() && check == v) base = std::string(v);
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
  static const std::shared_ptr<HttpClient> client = [] {
    HttpClientSettings s;
    s.total_timeout = std::chrono::seconds(30);
    s.idle_time = std::chrono::seconds(120);
    s.max_idle_connections = 8;
    auto built = HttpClient::build(s);
    if (!built) built = HttpClient::build({});
    return built ? *built : nullptr;
  }();
  return client;
}

namespace {

// refused is the failure of a reply with a refused status: the reply's "error" text when it has
// one, else the status alone.
AppError refused(long status, const std::string& text) {
  AppError e{ErrorCode::Refused, {}, status, {}};
  auto v = orvanta_core::json::parse(text);
  if (v) {
    if (const std::string* error = orvanta_core::json::text_of(*v, "error")) {
      e.server_error = *error;
      e.text = "сервер " + std::to_string(status) + ": " + *error;
      return e;
    }
  }
  e.text = "сервер вернул " + std::to_string(status) + " (перезапусти app.py?)";
  return e;
}

}  // namespace

AppResult<Json> post_action(HttpClient& client, std::string_view action, Json body,
                         std::string_view device_id,
                         std::optional<std::string_view> session_token,
                         std::optional<int64_t> user_id, const PostOptions& options) {
  HttpRequest request;
  request.method = "POST";
  request.url = server_base_url(options.base_url) + "api/" + std::string(action);
  request.headers.emplace_back("X-Device-ID", std::string(device_id));
  request.headers.emplace_back("Content-Type", "application/json");
  if (session_token) request.headers.emplace_back("X-Session-Token", std::string(*session_token));
  if (user_id) request.headers.emplace_back("X-User-Id", std::to_string(*user_id));
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.deadline = options.deadline;
  request.stop = options.stop;

  // pause waits before a retry; false when the deadline or a stop leaves no room for it.
  auto pause = [&](std::chrono::milliseconds d) {
    if (options.stop.stop_requested()) return false;
    if (options.deadline && std::chrono::steady_clock::now() + d >= *options.deadline) {
      return false;
    }
    if (options.sleeper) options.sleeper(d);
    else interruptible_sleep(d, options.stop);
    return !options.stop.stop_requested();
  };

  unsigned rate_limit_retries = 0;
  unsigned transport_retries = 0;
  for (;;) {
    auto reply = client.send(request);
    if (!reply && !reply.error().head_received) {
      const std::string failure = std::string(kNetworkErrorPrefix) + reply.error().description;
      if (transport_retries >= 4) return fail(ErrorCode::Network, failure);
      ++transport_retries;
      if (!pause(std::chrono::milliseconds(500) * transport_retries)) {
        return fail(ErrorCode::Network, failure);
      }
      continue;
    }
    if (!reply) {
      return fail(ErrorCode::Read, std::string(kReadErrorPrefix) + reply.error().description);
    }

    const long status = reply->status;
    const std::string text = utf8_lossy(reply->body);
    if (status == 429 && rate_limit_retries <= 5) {
      ++rate_limit_retries;
      if (pause(std::chrono::milliseconds(300) * rate_limit_retries)) continue;
      return fail(refused(status, text));
    }
    if (status == 401 && session_token) return fail(ErrorCode::Relogin, kRelogin);
    if (status >= 200 && status <= 299) {
      auto parsed = orvanta_core::json::parse(text);
      if (!parsed) return fail(ErrorCode::Parse, std::string(kParseErrorPrefix) + parsed.error());
      return std::move(*parsed);
    }
    return fail(refused(status, text));
  }
}

}  // namespace orvanta
