// The HTTP client: libcurl's multi interface driven by the event loop. libcurl tells which
// sockets it wants watched (socket callback) and when to call it back (timer callback); the
// loop waits on those sockets with stream_descriptor waits and on one steady_timer, and hands
// readiness back through curl_multi_socket_action. Every exchange is a coroutine waiting for
// its transfer to finish; nothing blocks a thread.
// GCC 12 takes the coroutine frames' sized operator delete for a mismatch with their new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "net/net.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace orvanta {
namespace {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool header_value_ok(std::string_view v) {
  // A plain loop: find_first_of searches the three characters once per byte.
  for (const char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;
using UniqueMulti = std::unique_ptr<CURLM, MultiDeleter>;
using UniqueSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// Handle is an easy handle with what the last request set on it. The requests of a session
// carry the same headers to the same few URLs, so the next one mostly finds its header list
// and texts already in place instead of building and copying them again.
struct Handle {
  UniqueSlist headers;  // the handle's CURLOPT_HTTPHEADER
  std::optional<std::string> url;
  std::optional<std::string> proxy;
  bool fixed_set = false;  // the options every request of the client shares
  UniqueEasy easy;         // last, so that it goes before the list it points to
};
using HandlePtr = std::unique_ptr<Handle>;

// header_line is one header as libcurl takes it. libcurl drops "Name: " with nothing after
// it; "Name;" is its form for a header sent with an empty value.
void header_line(std::string& line, const std::string& name, const std::string& value) {
  line.assign(name);
  if (value.empty()) {
    line.push_back(';');
  } else {
    line.append(": ").append(value);
  }
}

// same_lines tells whether list holds exactly the request's header lines, then "Expect:" for
// a POST.
bool same_lines(const curl_slist* list, const HttpRequest& r, bool post) {
  for (const auto& [name, value] : r.headers) {
    if (!list) return false;
    const std::string_view line(list->data);
    const std::string_view separator = value.empty() ? ";" : ": ";
    if (line.size() != name.size() + separator.size() + value.size() || !line.starts_with(name) ||
        line.substr(name.size(), separator.size()) != separator || !line.ends_with(value)) {
      return false;
    }
    list = list->next;
  }
  if (post) {
    if (!list || std::string_view(list->data) != "Expect:") return false;
    list = list->next;
  }
  return list == nullptr;
}

// header_list makes the request's header lines, then "Expect:" for a POST: the body goes in
// the request itself, without waiting for "100 Continue".
UniqueSlist header_list(const HttpRequest& r, bool post) {
  UniqueSlist list;
  std::string line;
  auto add = [&](const char* text) {
    if (curl_slist* next = curl_slist_append(list.get(), text)) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : r.headers) {
    header_line(line, name, value);
    add(line.c_str());
  }
  if (post) add("Expect:");
  return list;
}

// Idle easy handles kept for reuse; a burst of concurrent requests beyond this makes new ones.
constexpr std::size_t kMaxIdleHandles = 32;

bool is_http_url(std::string_view url) {
  if (url.size() < 7) return false;
  std::string scheme(url.substr(0, 7));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http://";
}

const char* non_empty(const char* v) { return v && *v ? v : nullptr; }

}  // namespace

std::optional<std::string> proxy_for_url(std::string_view url, const EnvReader& getenv) {
  if (!is_http_url(url)) return std::nullopt;
  if (!non_empty(getenv("REQUEST_METHOD"))) {
    if (const char* p = non_empty(getenv("HTTP_PROXY"))) return std::string(p);
    if (const char* p = non_empty(getenv("http_proxy"))) return std::string(p);
  }
  if (const char* p = non_empty(getenv("all_proxy"))) return std::string(p);
  if (const char* p = non_empty(getenv("ALL_PROXY"))) return std::string(p);
  // Set, not left to libcurl, which would still read http_proxy.
  return std::string();
}

namespace {

// ProxyEnvironment reads the variables proxy_for_url asks for in one walk over the environment,
// at the first question: a getenv for each would walk all of it five times on every request.
class ProxyEnvironment {
 public:
  const char* operator()(const char* name) {
    if (!read_) read();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return values_[i];
    }
    return std::getenv(name);
  }

 private:
  void read() {
    read_ = true;
    for (char** e = environ; e && *e; ++e) {
      const char* entry = *e;
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        const std::string_view name = kNames[i];
        if (entry[0] != name[0] || values_[i]) continue;  // getenv's answer is the first one
        if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=') {
          values_[i] = entry + name.size() + 1;
        }
      }
    }
  }

  static constexpr std::array<std::string_view, 5> kNames{"REQUEST_METHOD", "HTTP_PROXY",
                                                          "http_proxy", "all_proxy", "ALL_PROXY"};
  std::array<const char*, 5> values_{};
  bool read_ = false;
};

using Wake = std::move_only_function<void(bool now)>;

// Transfer is one exchange in the multi handle. Only the loop touches it.
struct Transfer {
  const HttpRequest* request = nullptr;  // lives in the waiting coroutine's frame
  HandlePtr handle;
  CURL* easy = nullptr;  // handle's, also once the handle went back to the pool
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  bool head_done = false;
  long status = 0;
  bool ended_by_us = false;
  std::string body;

  bool done = false;
  bool cancelled = false;
  CURLcode rc = CURLE_OK;
  // wake resumes the waiting coroutine: at once when `now` and on its executor's thread, else
  // posted to its executor.
  Wake wake;
};

// has_name tells whether a header line starts with name (lower case), in any case.
bool has_name(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != name[i]) return false;
  }
  return true;
}

// reserve_for_length sizes a reply's buffer once from its Content-Length, so a body of
// megabytes is not grown by doubling. The server's number is trusted only up to a bound.
void reserve_for_length(std::string& body, std::string_view value) {
  constexpr std::size_t kMaxReserve = std::size_t{64} << 20;
  std::size_t n = 0;
  bool digits = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits = true;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > kMaxReserve) return;
  }
  if (digits && n > body.capacity()) body.reserve(n);
}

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
  } else if (!t->request->on_chunk && has_name(line, "content-length:")) {
    reserve_for_length(t->body, line.substr(15));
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

// Watch is one socket libcurl asked us to watch.
struct Watch {
  explicit Watch(const LoopExecutor& ex) : descriptor(ex) {}
  asio::posix::stream_descriptor descriptor;  // released, never closed: the socket is libcurl's
  int what = 0;                               // CURL_POLL_IN / OUT / INOUT
  bool reading = false;                       // a read wait is pending
  bool writing = false;
  bool gone = false;                          // libcurl is done with the socket
};

}  // namespace

struct AsyncHttpClient::Impl {
  explicit Impl(const LoopExecutor& ex) : loop(ex), timer(ex) {}

  LoopExecutor loop;
  UniqueMulti multi;
  // The timer is lazy: libcurl moves its timeout on nearly every call, and re-arming the clock
  // each time costs a system call. A wait already pending that ends no later than libcurl's
  // new time is kept; when it ends early it waits again for `due` instead of calling libcurl.
  asio::steady_timer timer;
  bool timer_pending = false;
  std::uint64_t timer_wait = 0;  // the wait that counts; an older one that ends is ignored
  std::optional<std::chrono::steady_clock::time_point> due;  // none: libcurl wants no call
  std::uint64_t timer_generation = 0;  // tells a posted "now" whether it is still wanted
  bool adding = false;                 // inside curl_multi_add_handle
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // active owns every transfer inside the multi handle, so that none outlives its easy handle.
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<HandlePtr> idle;
  std::weak_ptr<AsyncHttpClient> owner;

  ~Impl() {
    timer.cancel();
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi.get(), easy);
    active.clear();
    idle.clear();
    multi.reset();  // closes the pooled connections through close_socket
    for (auto& [s, w] : watches) forget(*w);
  }

  static void forget(Watch& w) {
    w.gone = true;
    if (w.descriptor.is_open()) (void)w.descriptor.release();  // deregisters, cancels waits
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* im = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      // The socket often stays open in the connection pool for the next request: it stays
      // registered with the loop, unwatched, until close_socket.
      if (auto it = im->watches.find(s); it != im->watches.end()) it->second->what = 0;
      return 0;
    }
    auto& w = im->watches[s];
    if (!w) {
      w = std::make_shared<Watch>(im->loop);
      std::error_code ec;
      w->descriptor.assign(s, ec);
      if (ec) {
        im->watches.erase(s);
        return -1;
      }
    }
    w->what = what;
    im->arm(s, w);
    return 0;
  }

  static int close_socket(void* user, curl_socket_t s) {
    // libcurl may close a pooled connection without a CURL_POLL_REMOVE first.
    auto* im = static_cast<Impl*>(user);
    if (auto it = im->watches.find(s); it != im->watches.end()) {
      forget(*it->second);
      im->watches.erase(it);
    }
    return ::close(s);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* im = static_cast<Impl*>(user);
    const std::uint64_t generation = ++im->timer_generation;
    im->due.reset();
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      // A handle going in: send_on_loop makes the call itself right after.
      if (im->adding) return 0;
      // "Now" needs no timer: a handler of its own is cheaper than arming the clock.
      asio::post(im->loop, [self = im->owner, generation] {
        auto client = self.lock();
        if (!client || generation != client->impl_->timer_generation) return;
        client->impl_->act(CURL_SOCKET_TIMEOUT, 0, true);
      });
      return 0;
    }
    im->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!im->timer_pending || im->timer.expiry() > *im->due) im->arm_timer();
    return 0;
  }

  void arm_timer() {
    timer.expires_at(*due);  // also drops a pending wait
    timer_pending = true;
    timer.async_wait([self = owner, id = ++timer_wait](std::error_code ec) {
      auto client = self.lock();
      if (!client || ec == asio::error::operation_aborted) return;
      Impl& i = *client->impl_;
      if (id != i.timer_wait) return;
      i.timer_pending = false;
      if (!i.due) return;
      if (std::chrono::steady_clock::now() < *i.due) {
        i.arm_timer();
        return;
      }
      i.due.reset();
      i.act(CURL_SOCKET_TIMEOUT, 0, true);
    });
  }

  // arm starts the waits libcurl wants on s that are not pending yet.
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) && !w->reading) wait(s, w, true);
    if ((w->what & CURL_POLL_OUT) && !w->writing) wait(s, w, false);
  }

  void wait(curl_socket_t s, const std::shared_ptr<Watch>& w, bool in) {
    (in ? w->reading : w->writing) = true;
    auto ready = [self = owner, s, w, in](std::error_code ec) {
      (in ? w->reading : w->writing) = false;
      auto client = self.lock();
      if (!client || w->gone || ec == asio::error::operation_aborted) return;
      if (!(w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // no longer wanted
      Impl& i = *client->impl_;
      i.act(s, ec ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT), true);
      if (!w->gone) i.arm(s, w);
    };
    // The loop's waits are edge-triggered, but starting one re-arms the socket in epoll, which
    // reports readiness that is already there (data libcurl left unread, a socket still
    // writable): no need to ask the socket first.
    w->descriptor.async_wait(in ? asio::posix::stream_descriptor::wait_read
                                : asio::posix::stream_descriptor::wait_write,
                             std::move(ready));
  }

  // act hands readiness (or a timeout) to libcurl and finishes the transfers that ended. Called
  // by a handler of its own (resume_now), it resumes one of their coroutines right here instead
  // of queueing it: one trip less through the loop per request. Inside a coroutine it only
  // queues them, so that requests failing at once one after another cannot grow the stack.
  void act(curl_socket_t s, int events, bool resume_now = false) {
    int running = 0;
    curl_multi_socket_action(multi.get(), s, events, &running);
    CURLMsg* m = nullptr;
    int left = 0;
    Wake first;
    while ((m = curl_multi_info_read(multi.get(), &left)) != nullptr) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = active.find(m->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      t->rc = m->data.result;
      Wake wake = finish(*t);
      if (!wake) continue;
      if (resume_now && !first) first = std::move(wake);
      else wake(false);
    }
    // Last: the resumed coroutine may start the next request on this very multi handle.
    if (first) first(true);
  }

  // finish takes the transfer out of the multi handle and returns what resumes its coroutine.
  Wake finish(Transfer& t) {
    curl_multi_remove_handle(multi.get(), t.easy);
    auto keep = active.extract(t.easy);
    t.done = true;
    return std::move(t.wake);
  }

  void cancel(Transfer& t) {
    if (t.done || !active.contains(t.easy)) return;
    t.cancelled = true;
    if (auto wake = finish(t)) wake(false);
  }

  // acquire takes an idle handle or makes a new one. Handles are not reset between requests:
  // a reset costs more than the rest of the request's setup, and every option that varies is
  // set again by every request (or is known to hold the same value already).
  HandlePtr acquire() {
    if (!idle.empty()) {
      HandlePtr h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
    auto h = std::make_unique<Handle>();
    h->easy.reset(curl_easy_init());
    return h->easy ? std::move(h) : nullptr;
  }

  void release(HandlePtr h) {
    // Nothing of this exchange may outlive it inside the pooled handle; its own header list
    // may.
    CURL* e = h->easy.get();
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

AsyncHttpClient::AsyncHttpClient(LoopExecutor loop, HttpClientSettings s)
    : loop_(std::move(loop)), settings_(std::move(s)), impl_(std::make_unique<Impl>(loop_)) {}

AsyncHttpClient::~AsyncHttpClient() = default;

Result<std::shared_ptr<AsyncHttpClient>> AsyncHttpClient::build(LoopExecutor loop,
                                                                const HttpClientSettings& s) {
  ensure_curl_global();
  // The loop owns the client's sockets and timer, so the client goes away on the loop. A loop
  // that ends before it gets to the deletion drops the queued handler as it shuts down, and the
  // client goes with it there: no thread runs the loop any more by then.
  std::shared_ptr<AsyncHttpClient> client(new AsyncHttpClient(loop, s), [](AsyncHttpClient* c) {
    if (c->loop_.running_in_this_thread()) {
      delete c;
    } else {
      auto ex = c->loop_;
      asio::post(ex, [owned = std::unique_ptr<AsyncHttpClient>(c)] {});
    }
  });
  Impl& im = *client->impl_;
  im.owner = client;
  im.multi.reset(curl_multi_init());
  if (!im.multi) return std::unexpected(std::string("не удалось создать HTTP-клиент"));
  CURLM* m = im.multi.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &im);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, &im);
  if (s.max_idle_connections) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, *s.max_idle_connections);
  return client;
}

namespace {

// run_on runs task on loop and resumes the caller on its own executor. co_spawn with
// use_awaitable would drop its count of the caller's outstanding work on the loop's thread, after
// the caller already runs again: a caller that ends its own loop on the reply would have that
// loop touched once it is gone. Here the count travels with the reply, and the caller's own
// thread drops it; the loop touches the caller's executor last to queue the reply.
template <class T, class Loop>
asio::awaitable<T> run_on(const Loop& loop, asio::awaitable<T> task) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [&loop](auto handler, asio::awaitable<T> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto caller = asio::get_associated_executor(handler);
        auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
        auto hand_back = [handler = std::move(handler), work = std::move(work),
                          caller = asio::prefer(caller, asio::execution::outstanding_work.untracked)](
                             std::exception_ptr e, T value) mutable {
          asio::post(caller, [handler = std::move(handler), work = std::move(work), e,
                              value = std::move(value)]() mutable {
            { auto done = std::move(work); }
            std::move(handler)(e, std::move(value));
          });
        };
        asio::co_spawn(loop, std::move(t), asio::bind_cancellation_slot(slot, std::move(hand_back)));
      },
      asio::use_awaitable, std::move(task));
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> AsyncHttpClient::async_send(
    HttpRequest request) {
  if (loop_.running_in_this_thread()) co_return co_await send_on_loop(request);
  // Called from another executor: the exchange itself still runs on the loop.
  co_return co_await run_on(loop_, send_owned(std::move(request)));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> AsyncHttpClient::async_send_ref(
    const HttpRequest& request) {
  if (loop_.running_in_this_thread()) co_return co_await send_on_loop(request);
  // From another executor the exchange runs on the loop with a copy of its own: the caller may
  // go away before it ends.
  co_return co_await run_on(loop_, send_owned(request));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> AsyncHttpClient::send_owned(
    HttpRequest request) {
  co_return co_await send_on_loop(request);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> AsyncHttpClient::send_on_loop(
    const HttpRequest& request) {
  const auto self = shared_from_this();  // the client outlives its exchanges
  Impl& im = *impl_;
  for (const auto& [name, value] : request.headers) {
    if (!header_value_ok(name) || !header_value_ok(value)) {
      co_return std::unexpected(HttpError{false, 0, "недопустимое значение заголовка " + name});
    }
  }
  if (request.stop.stop_requested()) {
    co_return std::unexpected(HttpError{false, 0, std::string(kCancelledRequest)});
  }

  std::optional<std::chrono::milliseconds> timeout =
      request.timeout ? request.timeout : settings_.total_timeout;
  if (request.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *request.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      co_return std::unexpected(HttpError{false, 0, "общий срок запроса истёк"});
    }
    timeout = timeout ? std::min(*timeout, left) : left;
  }

  auto t = std::make_shared<Transfer>();
  t->request = &request;
  t->handle = im.acquire();
  if (!t->handle) co_return std::unexpected(HttpError{false, 0, "не удалось создать запрос"});
  Handle& handle = *t->handle;
  CURL* h = handle.easy.get();
  t->easy = h;

  if (!handle.fixed_set) {
    // Fixed for every request of this client.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_time.count()));
    // A proxy's tunnel reply must not pass for the server's reply head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &im);
    handle.fixed_set = true;
  }
  // libcurl copies the texts it is given; the same text again needs no new copy.
  if (!handle.url || *handle.url != request.url) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    handle.url = request.url;
  }
  ProxyEnvironment env;
  auto proxy = proxy_for_url(request.url, [&env](const char* n) { return env(n); });
  if (proxy != handle.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
    handle.proxy = std::move(proxy);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf.data());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(timeout->count()) : 0L);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());

  const bool post = request.method == "POST";
  if (post) {
    static const char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    // A body of megabytes (a file chunk) goes out in 2 MiB writes instead of 64 KiB ones:
    // through the loop every write is a readiness wait, and the small ones cost a fifth more.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, size > (1 << 20) ? 2L << 20 : 65536L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!handle.headers || !same_lines(handle.headers.get(), request, post)) {
    UniqueSlist lines = header_list(request, post);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
    handle.headers = std::move(lines);  // the old list goes once libcurl no longer holds it
  }

  im.adding = true;
  const CURLMcode added = curl_multi_add_handle(im.multi.get(), h);
  im.adding = false;
  if (added != CURLM_OK) {
    im.release(std::move(t->handle));
    co_return std::unexpected(HttpError{false, 0, "не удалось начать запрос"});
  }
  im.active.emplace(h, t);
  // However this coroutine ends (also destroyed or cancelled before it waits), the transfer
  // leaves the multi handle with it: its callbacks point into this frame.
  struct LeaveMulti {
    Impl& im;
    std::shared_ptr<Transfer> t;
    ~LeaveMulti() {
      if (!t->done) im.cancel(*t);
    }
  } leave_multi{im, t};

  // A stop or a cancellation may come from anywhere, also from inside a libcurl callback, where
  // the handle may not be removed: the cancel itself always runs as a handler of its own.
  const std::weak_ptr<Transfer> weak = t;
  auto cancel_later = [weak, client = std::weak_ptr<AsyncHttpClient>(self)] {
    auto c = client.lock();
    if (!c) return;
    asio::post(c->loop_, [weak, client] {
      auto tr = weak.lock();
      auto cl = client.lock();
      if (tr && cl) cl->impl_->cancel(*tr);
    });
  };
  std::optional<std::stop_callback<decltype(cancel_later)>> on_stop;
  if (request.stop.stop_possible()) on_stop.emplace(request.stop, cancel_later);

  // Adding the handle asked libcurl's timer for "now": the call is made here, so the request
  // goes out without a trip through the loop.
  im.act(CURL_SOCKET_TIMEOUT, 0);
  if (!t->done) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([cancel_later](asio::cancellation_type) { cancel_later(); });
          auto ex = asio::get_associated_executor(handler, loop_);
          t->wake = [handler = std::move(handler), ex](bool now) mutable {
            if (now) asio::dispatch(ex, std::move(handler));
            else asio::post(ex, std::move(handler));
          };
        },
        asio::use_awaitable);
  }
  on_stop.reset();

  const bool cancelled = t->cancelled;
  const bool head_done = t->head_done;
  if (cancelled) {
    t->handle.reset();  // its connection was cut in the middle; the handle goes with it
  } else {
    im.release(std::move(t->handle));
  }

  if (!cancelled && (t->rc == CURLE_OK || (t->ended_by_us && head_done))) {
    if (!head_done) co_return std::unexpected(HttpError{false, 0, "ответ без заголовка HTTP"});
    co_return HttpResponse{t->status, std::move(t->body)};
  }
  std::string description;
  if (cancelled || request.stop.stop_requested()) {
    description = std::string(kCancelledRequest);
  } else if (t->errbuf[0] != '\0') {
    description = t->errbuf.data();
  } else {
    description = curl_easy_strerror(t->rc);
  }
  co_return std::unexpected(HttpError{head_done, head_done ? t->status : 0, description});
}

// ---- The blocking face ------------------------------------------------------------------------

HttpClient::HttpClient(Runtime& runtime, std::shared_ptr<AsyncHttpClient> async)
    : runtime_(runtime), async_(std::move(async)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientSettings& s) {
  Runtime& rt = shared_runtime();
  auto async = AsyncHttpClient::build(rt.loop(), s);
  if (!async) return std::unexpected(async.error());
  return std::shared_ptr<HttpClient>(new HttpClient(rt, std::move(*async)));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  if (runtime_.in_loop()) {
    return std::unexpected(HttpError{false, 0, "блокирующий запрос из цикла событий"});
  }
  return runtime_.block_on(async_->async_send_ref(request));
}

}  // namespace orvanta
