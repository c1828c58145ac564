// orvanta-page-host: the pages without the desktop shell, for browser tests. It serves the
// asset table over loopback HTTP and carries shellBridge calls to a real dispatcher, whose
// back end talks to the server named by ORVANTA_SERVER_URL (a devserver). One process is one
// user: give each its own XDG_DATA_HOME.
//
//   orvanta-page-host [--port N]      prints "page-host listening on http://127.0.0.1:N/"
//
// Every HTML page gets the host's shellBridge (/__shell/bridge.js) before its own scripts:
//   POST /__shell/invoke   {"cmd": name, "args": {...}} -> {"ok": true, "value": v} or
//                          {"ok": false, "error": text}
//   GET  /__shell/events   the back end's events as a server-sent event stream
//   GET  /__shell/asset?path=P   a media file, in the same scope as the shell's asset protocol,
//                                whole or the byte range its Range header asks for
//   GET  /__shell/opened   the URLs handed to openExternal so far (nothing leaves the host)
#include "asset_scope.hpp"
#include "asset_table.hpp"
#include "call_ice.hpp"
#include "lifecycle.hpp"
#include "net/net.hpp"
#include "orvanta/lib.hpp"
#include "orvanta_core/json.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using orvanta::Json;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The page side: the same surface as the shell's bridge, over HTTP.
constexpr std::string_view kBridgeJs = R"JS((function (callIce) {
  var listeners = {}, nextListener = 0, source = null;
  function ensureEvents() {
    if (source) return;
    source = new EventSource('/__shell/events');
    source.onmessage = function (e) {
      var m; try { m = JSON.parse(e.data); } catch (err) { return; }
      var set = listeners[m.event];
      if (!set) return;
      Object.keys(set).forEach(function (k) {
        try { set[k]({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
      });
    };
  }
  // A large body (a 4 MiB file piece) goes as a Blob, which chromium uploads far faster than the
  // same text as a string; small ones stay text, which a test watching requests can read.
  function post(path, body) {
    var text = JSON.stringify(body);
    var sent = text.length > 1048576 ? new Blob([text], { type: 'application/json' }) : text;
    return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: sent })
      .then(function (r) { return r.json(); });
  }
  var bridge = {
    invoke: function (cmd, args) {
      return post('/__shell/invoke', { cmd: String(cmd), args: args === undefined ? {} : args })
        .then(function (r) { if (r.ok) return r.value; throw r.error; });
    },
    listen: function (event, handler) {
      ensureEvents();
      var name = String(event), id = ++nextListener;
      (listeners[name] = listeners[name] || {})[id] = handler;
      return Promise.resolve(function () { if (listeners[name]) delete listeners[name][id]; });
    },
    assetUrl: function (path) { return '/__shell/asset?path=' + encodeURIComponent(String(path)); },
    openWindow: function (url) {
      return window.open(String(url), '_blank') ? Promise.resolve(null) : Promise.reject('blocked');
    },
    openExternal: function (url) {
      return post('/__shell/open', { url: String(url) })
        .then(function (r) { if (r.ok) return null; throw r.error; });
    },
    notify: Object.assign(function () {}, {
      isPermissionGranted: function () { return Promise.resolve(false); },
      requestPermission: function () { return Promise.resolve('denied'); },
      sendNotification: function () {},
      onAction: function () {}
    }),
    callIceServers: Object.freeze(Array.isArray(callIce) ? callIce.slice() : [])
  };
  Object.defineProperty(window, 'shellBridge', { value: Object.freeze(bridge) });
})
)JS";

class SseEmitter final : public orvanta::EventEmitter {
 public:
  struct Client {
    std::shared_ptr<tcp::socket> socket;
  };
  explicit SseEmitter(asio::io_context& io) : io_(io) {}
  void add(std::shared_ptr<tcp::socket> s) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(s));
  }
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      const Json frame = {{"event", std::string(event)}, {"payload", payload}};
      auto text = std::make_shared<std::string>(
          "data: " + frame.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
      asio::post(io_, [this, text] {
        std::lock_guard lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
          asio::error_code ec;
          asio::write(**it, asio::buffer(*text), ec);
          it = ec ? clients_.erase(it) : std::next(it);
        }
      });
    } catch (...) {
    }
  }

 private:
  asio::io_context& io_;
  std::mutex mutex_;
  std::list<std::shared_ptr<tcp::socket>> clients_;
};

struct Request {
  std::string method, target, body, range;
};

std::string response(int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                    "\r\nContent-Type: " + std::string(type) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(std::string(key) + "=")) return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// A media file whole, or the one byte range "bytes=a-b" / "bytes=a-" / "bytes=-n" asked for, as
// the web view's media player asks for it.
std::string ranged(const std::string& range, const std::string& bytes) {
  const std::string head = "Accept-Ranges: bytes\r\n";
  auto with_head = [&](std::string out) { return out.insert(out.find("\r\n") + 2, head); };
  const std::size_t size = bytes.size();
  if (!range.starts_with("bytes=") || range.find(',') != std::string::npos) {
    return with_head(response(200, "application/octet-stream", bytes));
  }
  const std::string spec = range.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return with_head(response(200, "application/octet-stream", bytes));
  std::size_t first = 0, last = size ? size - 1 : 0;
  try {
    if (dash == 0) {
      const std::size_t n = std::stoull(spec.substr(1));
      first = n >= size ? 0 : size - n;
    } else {
      first = std::stoull(spec.substr(0, dash));
      if (dash + 1 < spec.size()) last = std::min<std::size_t>(last, std::stoull(spec.substr(dash + 1)));
    }
  } catch (...) {
    return with_head(response(200, "application/octet-stream", bytes));
  }
  if (size == 0 || first >= size || first > last) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  std::string out = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n" + head +
                    "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(size) + "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(last - first + 1) + "\r\n\r\n";
  out.append(bytes, first, last - first + 1);
  return out;
}

class Host {
 public:
  Host(asio::io_context& io, std::filesystem::path app_dir)
      : io_(io), emitter_(io), app_dir_(std::move(app_dir)),
        backend_{data_, orvanta::shared_runtime(), emitter_, {}, {}}, dispatcher_(backend_) {}

  asio::awaitable<void> serve(tcp::socket socket) {
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    std::string buffer;
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buffer), "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    Request req;
    std::istringstream head(buffer.substr(0, n));
    head >> req.method >> req.target;
    std::size_t length = 0;
    std::string line;
    while (std::getline(head, line)) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) length = std::stoul(lower.substr(15));
      if (lower.starts_with("range:")) {
        req.range = lower.substr(6);
        while (!req.range.empty() && (req.range.back() == '\r' || req.range.back() == ' ')) req.range.pop_back();
        while (!req.range.empty() && req.range.front() == ' ') req.range.erase(0, 1);
      }
    }
    req.body = buffer.substr(n);
    if (req.body.size() < length) {
      std::string more(length - req.body.size(), '\0');
      auto [ec2, m] = co_await asio::async_read(*s, asio::buffer(more), kNoThrow);
      if (ec2) co_return;
      req.body += more.substr(0, m);
    }
    if (req.target == "/__shell/events") {
      const std::string open =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n: open\n\n";
      co_await asio::async_write(*s, asio::buffer(open), kNoThrow);
      emitter_.add(s);
      co_return;
    }
    std::string out = co_await answer(req);
    co_await asio::async_write(*s, asio::buffer(out), kNoThrow);
    asio::error_code ignored;
    s->shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  asio::awaitable<std::string> answer(const Request& req) {
    if (req.method == "POST" && req.target == "/__shell/invoke") co_return co_await invoke(req.body);
    if (req.method == "POST" && req.target == "/__shell/open") {
      auto v = orvanta_core::json::parse(req.body);
      const std::string url = v && v->is_object() && (*v)["url"].is_string() ? (*v)["url"].get<std::string>() : "";
      if (!orvanta::is_external_url_allowed(url)) {
        co_return response(200, "application/json", Json{{"ok", false}, {"error", "not allowed to open " + url}}.dump());
      }
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      co_return response(200, "application/json", Json{{"ok", true}}.dump());
    }
    if (req.method != "GET") co_return response(405, "text/plain", "method");
    if (req.target == "/__shell/bridge.js") {
      co_return response(200, "text/javascript", std::string(kBridgeJs) + "(" + orvanta::call_ice_json() + ");\n");
    }
    if (req.target == "/__shell/opened") {
      std::lock_guard lock(mutex_);
      co_return response(200, "application/json", Json(opened_).dump());
    }
    if (req.target.starts_with("/__shell/asset?")) {
      auto file = orvanta::resolve_asset_path(app_dir_, query_value(req.target, "path"));
      if (!file) co_return response(403, "text/plain", file.error());
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      co_return ranged(req.range, bytes.str());
    }
    const std::string path = req.target.substr(0, req.target.find('?'));
    auto served = orvanta::assets::serve_app_path(orvanta::assets::embedded_assets(), path);
    if (!served) co_return response(404, "text/plain", "not found");
    const auto type = orvanta::assets::content_type(served->key);
    if (type == "text/html") {
      // The bridge first, as the shell puts it before the page's own scripts.
      const std::string tag = "<script src=\"/__shell/bridge.js\"></script>";
      const auto at = served->bytes.find("<head>");
      if (at != std::string::npos) served->bytes.insert(at + 6, tag);
      else served->bytes.insert(0, tag);
    }
    co_return response(200, type, served->bytes);
  }

  asio::awaitable<std::string> invoke(const std::string& body) {
    auto v = orvanta_core::json::parse(body);
    if (!v || !v->is_object() || !(*v)["cmd"].is_string()) {
      co_return response(400, "text/plain", "bad call");
    }
    std::string cmd = (*v)["cmd"].get<std::string>();
    Json args = v->contains("args") ? (*v)["args"] : Json::object();
    // The answer comes from the back end's loop or at once; either way it resumes this one.
    auto start = [this, cmd, args = std::move(args)](
                     std::move_only_function<void(orvanta::Result<Json>)> done) mutable {
      orvanta::Responder responder(std::move(done));
      if (!args.is_object()) {
        responder.complete(std::unexpected("command " + cmd + ": arguments are not an object"));
      } else if (!dispatcher_.dispatch_command(cmd, std::move(args), responder)) {
        responder.complete(std::unexpected("command " + cmd + " not found"));
      }
    };
    const auto result = co_await orvanta::await_callback<orvanta::Result<Json>>(std::move(start));
    const Json out = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    co_return response(200, "application/json", out.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  asio::io_context& io_;
  SseEmitter emitter_;
  std::filesystem::path app_dir_;
  orvanta::AppData data_;
  orvanta::Backend backend_;
  orvanta::Dispatcher dispatcher_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Host& host) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), host.serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = static_cast<unsigned short>(std::stoi(argv[++i]));
  }
  const auto app_dir = orvanta::DataDir{}.ensure();
  if (!app_dir) {
    std::cerr << "page-host: no application-data directory: " << app_dir.error() << "\n";
    return 1;
  }
  asio::io_context io;
  Host host(io, *app_dir);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::cout << "page-host listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << "/"
            << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, host), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  std::_Exit(0);  // the back end's loop may still hold tasks; nothing is left to flush
}
