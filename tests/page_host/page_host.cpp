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
//   GET  /__shell/socket   a WebSocket for large calls: {"id": id, "cmd": name, "args": {...}}
//                          in, {"id": id, "ok": ...} out, one call at a time (the id as sent)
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
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <optional>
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
// Makes an awaited asio operation hand back its error code and results as a tuple instead of
// throwing, so each co_await below has to look at the error code itself before it uses what was
// read.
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
  function post(path, body) {
    return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (r) { return r.json(); });
  }
  // A large call (a 4 MiB file piece) goes over a WebSocket as a Blob: chromium uploads a large
  // HTTP body several times slower. Small calls stay HTTP requests, which a test can watch.
  // As in the shell, a call's id carries this page load's random key and only an answer with
  // one of this load's ids resolves a call (an HTTP answer belongs to its own request anyway).
  var socket = null, waiting = {}, nextCall = 0;
  var loadKey = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b + 256).toString(16).slice(1);
  }).join('');
  function callNumber(id) { return Number(id.slice(loadKey.length + 1)); }
  function openSocket() {
    var ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/__shell/socket');
    ws.onmessage = function (e) {
      var r = JSON.parse(e.data), id = r.id;
      // A call the host could not read comes back without its id; calls are answered in order,
      // so it is this socket's oldest.
      if (id === null) {
        id = Object.keys(waiting).filter(function (k) { return waiting[k].ws === ws; })
          .reduce(function (a, k) { return a === null || callNumber(k) < callNumber(a) ? k : a; }, null);
      }
      if (typeof id !== 'string' || id.indexOf(loadKey + ':') !== 0) return;
      if (!Object.prototype.hasOwnProperty.call(waiting, id)) return;
      var w = waiting[id];
      delete waiting[id];
      if (w) w.resolve(r);
    };
    ws.onclose = function () {
      if (socket === ws) socket = null;
      Object.keys(waiting).forEach(function (id) {
        if (waiting[id].ws === ws) { waiting[id].reject('bridge closed'); delete waiting[id]; }
      });
    };
    return ws;
  }
  // A large call's text is written as UTF-8 into one buffer kept from call to call: each copy
  // chromium makes of a fresh string of megabytes costs more than sending it. A long argument
  // that needs no escaping (base64) is written as it stands, not run through JSON.stringify.
  var LARGE = 1048576, PLAIN = /^[\x20\x21\x23-\x5b\x5d-\x7e]*$/;
  var wire = new Uint8Array(0), encoder = new TextEncoder();
  // largeCall is the call's text after its opening brace, as a list of texts, when an argument
  // is a plain string over LARGE; otherwise null.
  function largeCall(body) {
    var args = body.args, keys = args && Object.getPrototypeOf(args) === Object.prototype ? Object.keys(args) : [];
    if (!keys.some(function (k) { return typeof args[k] === 'string' && args[k].length > LARGE; })) return null;
    var texts = ['"cmd":' + JSON.stringify(body.cmd) + ',"args":{'], comma = '';
    keys.forEach(function (k) {
      var v = args[k];
      var plain = typeof v === 'string' && v.length > LARGE && PLAIN.test(v);
      var text = plain ? null : JSON.stringify(v);
      if (!plain && text === undefined) return;
      texts.push(comma + JSON.stringify(k) + ':');
      if (plain) texts.push('"', v, '"'); else texts.push(text);
      comma = ',';
    });
    texts.push('}}');
    return texts;
  }
  // put writes p at n, growing the buffer when p does not fit, and answers where it ended.
  function put(n, p) {
    for (;;) {
      var r = encoder.encodeInto(p, wire.subarray(n));
      if (r.read === p.length) return n + r.written;
      var bigger = new Uint8Array(Math.max(wire.length * 2, n + p.length * 3));
      bigger.set(wire.subarray(0, n));
      wire = bigger;
    }
  }
  function viaSocket(texts) {
    if (!socket) socket = openSocket();
    var ws = socket, id = loadKey + ':' + (++nextCall);
    texts.unshift('{"id":' + JSON.stringify(id) + ',');
    var n = texts.reduce(put, 0);  // first: it may replace the buffer
    var message = new Blob([wire.subarray(0, n)]);
    return new Promise(function (resolve, reject) {
      waiting[id] = { resolve: resolve, reject: reject, ws: ws };
      if (ws.readyState === 1) ws.send(message);
      else ws.addEventListener('open', function () { ws.send(message); });
    });
  }
  function call(body) {
    var texts = largeCall(body);
    if (texts) return viaSocket(texts);
    var text = JSON.stringify(body);
    if (text.length <= LARGE) {
      return fetch('/__shell/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text })
        .then(function (r) { return r.json(); });
    }
    return viaSocket([text.slice(1)]);
  }
  var bridge = {
    invoke: function (cmd, args) {
      return call({ cmd: String(cmd), args: args === undefined ? {} : args })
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

// Sends back-end events to the pages that hold /__shell/events open. A socket enters through add
// once its response header is out, and leaves when a write to it fails; there is no other removal,
// so a closed page is noticed at a later event.
class SseEmitter final : public orvanta::EventEmitter {
 public:
  struct Client {
    std::shared_ptr<tcp::socket> socket;
  };
  explicit SseEmitter(asio::io_context& io) : io_(io) {}
  // The list's reference is what keeps the connection open, because the serve coroutine that
  // accepted the socket ends right after this call.
  void add(std::shared_ptr<tcp::socket> s) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(s));
  }
  void emit(std::string_view event, const Json& payload) noexcept override {
    // The method is noexcept, so an exception that got past the catch would end the process. An
    // event that can't be built or posted is dropped instead.
    try {
      const Json frame = {{"event", std::string(event)}, {"payload", payload}};
      // Written without indentation, the JSON has no raw line break (those inside strings are
      // escaped), so the event stays one "data:" line and the blank line after it ends the event.
      // Bytes that are not UTF-8 are replaced, where the default handler would throw.
      auto text = std::make_shared<std::string>(
          "data: " + frame.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
      // The write is posted to the host's context, so emit returns to its caller without touching
      // a socket. The lambda shares ownership of the text, which has to outlive this call.
      asio::post(io_, [this, text] {
        // The lock is held over the writes as well as the list: two events posted together can run
        // on the host's two threads, and their bytes must not mix on one socket.
        std::lock_guard lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
          asio::error_code ec;
          asio::write(**it, asio::buffer(*text), ec);
          // erase returns the next client, so the loop goes on after a failed write without using
          // the dead iterator.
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

// One parsed HTTP request. range is held in lower case and without its header name, while
// websocket_key keeps its case; both are empty when the header is absent.
struct Request {
  std::string method, target, body, range, websocket_key;
};

// Builds a complete response. Only 200 gets the reason "OK", any other status reads "Error", as
// clients go by the number. Connection: close matches serve, which answers one request per
// connection.
std::string response(int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                    "\r\nContent-Type: " + std::string(type) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Finds the first key=value pair with this key after the '?', or gives an empty string. The value
// is returned as it stands in the target, percent escapes included: for "/a?x=1&path=%2Ftmp" and
// "path" the result is "%2Ftmp".
std::string query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // For the last pair amp is npos, and substr then takes all that remains.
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
  // Puts the header right after the status line, the first "\r\n", so that a full answer also
  // tells the player it may ask for ranges.
  auto with_head = [&](std::string out) { return out.insert(out.find("\r\n") + 2, head); };
  const std::size_t size = bytes.size();
  // With no range, another unit or a list of ranges, the whole file goes out as a 200, which HTTP
  // allows, since a server may ignore a Range header.
  if (!range.starts_with("bytes=") || range.find(',') != std::string::npos) {
    return with_head(response(200, "application/octet-stream", bytes));
  }
  const std::string bytes_range = range.substr(6);
  const auto dash = bytes_range.find('-');
  if (dash == std::string::npos) return with_head(response(200, "application/octet-stream", bytes));
  // first and last are both inclusive offsets. For an empty file last is 0 rather than size - 1,
  // which would wrap round; the size check further down rejects that case.
  std::size_t first = 0, last = size ? size - 1 : 0;
  try {
    if (dash == 0) {
      // The suffix form asks for the final n bytes: with 1000 bytes, "bytes=-200" gives first 800
      // and last 999. An n of the file's size or more means the whole file, and the test keeps the
      // subtraction from going below zero.
      const std::size_t n = std::stoull(bytes_range.substr(1));
      first = n >= size ? 0 : size - n;
    } else {
      first = std::stoull(bytes_range.substr(0, dash));
      // An open end, "bytes=100-", leaves last at the final byte. A given end is cut to the file:
      // with 1000 bytes, "bytes=900-5000" becomes 900 to 999.
      if (dash + 1 < bytes_range.size()) last = std::min<std::size_t>(last, std::stoull(bytes_range.substr(dash + 1)));
    }
  } catch (...) {
    // stoull throws on text that is not a number or is too large for it. Such a header is treated
    // as if it were absent.
    return with_head(response(200, "application/octet-stream", bytes));
  }
  // Nothing can be sent for an empty file, a start past the end or a reversed range such as
  // "bytes=500-100". This check also guards the length sum below, which is unsigned, and the
  // append, which throws if first is past the end.
  if (size == 0 || first >= size || first > last) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  // Both ends count, hence the + 1 in the length: "bytes=100-199" of 1000 bytes answers "bytes
  // 100-199/1000" with a Content-Length of 100.
  std::string out = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n" + head +
                    "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(size) + "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(last - first + 1) + "\r\n\r\n";
  out.append(bytes, first, last - first + 1);
  return out;
}

// Strips blanks at both ends and also a trailing '\r', which getline leaves on a header line
// because it splits at '\n' alone.
std::string trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

// websocket_accept is the handshake's answer to the page's key.
std::string websocket_accept(const std::string& key) {
  // The fixed GUID of RFC 6455 is joined to the key exactly as the browser sent it. The browser
  // does the same sum and drops the connection if the answers differ.
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // The 20 raw digest bytes are encoded, not their hex text.
  return orvanta_core::codec::base64_encode(orvanta_core::ByteView(digest, sizeof digest));
}

// A call's message is at most a file piece in base64 and its JSON: a larger one ends the socket.
constexpr std::size_t kMaxMessage = 64u << 20;

// One WebSocket frame with its payload already unmasked. A message may span several: the first
// carries the real opcode, the following ones opcode 0, and fin is set on the last.
struct Frame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
};

// read_frame reads one frame of the page's (masked, as a browser's always are); none on a
// broken, unmasked or oversized frame.
asio::awaitable<std::optional<Frame>> read_frame(tcp::socket& s) {
  // The first byte holds the fin bit and, in its low four bits, the opcode. The second holds the
  // mask bit and a seven-bit length.
  unsigned char head[2];
  auto [head_ec, head_n] = co_await asio::async_read(s, asio::buffer(head), kNoThrow);
  if (head_ec) co_return std::nullopt;
  Frame f;
  f.fin = (head[0] & 0x80) != 0;
  f.opcode = head[0] & 0x0f;
  if ((head[1] & 0x80) == 0) co_return std::nullopt;
  uint64_t length = head[1] & 0x7f;
  // Lengths 126 and 127 are markers for a length in the next 2 or 8 bytes, highest byte first.
  // Marker 126 followed by 0x01 0x2C gives 1 * 256 + 44 = 300.
  if (length >= 126) {
    unsigned char ext[8];
    const std::size_t size = length == 126 ? 2 : 8;
    auto [ext_ec, ext_n] = co_await asio::async_read(s, asio::buffer(ext, size), kNoThrow);
    if (ext_ec) co_return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | ext[i];
  }
  // Checked before the resize, so a frame that merely claims a huge length causes no allocation of
  // that size.
  if (length > kMaxMessage) co_return std::nullopt;
  unsigned char mask[4];
  auto [mask_ec, mask_n] = co_await asio::async_read(s, asio::buffer(mask), kNoThrow);
  if (mask_ec) co_return std::nullopt;
  f.payload.resize(static_cast<std::size_t>(length));
  auto [body_ec, body_n] = co_await asio::async_read(s, asio::buffer(f.payload), kNoThrow);
  if (body_ec) co_return std::nullopt;
  // The four mask bytes repeat over the payload, so byte 5 uses mask[1]. XOR with the same mask
  // undoes the browser's masking.
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i & 3]);
  co_return f;
}

// write_frame sends one unmasked frame, as a server's are.
asio::awaitable<bool> write_frame(tcp::socket& s, int opcode, std::string_view payload) {
  // 0x80 is the fin bit: a reply always goes out as one frame and is not split.
  std::string head(1, static_cast<char>(0x80 | opcode));
  const uint64_t length = payload.size();
  // The shortest length form that fits is used, as the protocol demands: 125 fits in the byte
  // itself, while 300 is written as 126, 0x01, 0x2C, and anything over 65535 as 127 and eight
  // bytes.
  if (length < 126) {
    head += static_cast<char>(length);
  } else if (length <= 0xffff) {
    head += static_cast<char>(126);
    head += static_cast<char>(length >> 8);
    head += static_cast<char>(length & 0xff);
  } else {
    head += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
  }
  // Header and payload go out in one gathered write without being copied together. payload is only
  // a view, so the caller must keep its bytes alive until the await returns.
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(payload)};
  auto [ec, n] = co_await asio::async_write(s, buffers, kNoThrow);
  co_return !ec;
}

// Owns the back end and answers every connection. serve reads one request and sends it one of
// three ways: to calls for a WebSocket, to the emitter for the event stream, or to answer for the
// rest. HTTP and WebSocket calls meet in run_call. Connections are served at the same time on two
// threads, so state they share needs a lock.
class Host {
 public:
  Host(asio::io_context& io, std::filesystem::path app_dir)
      : io_(io), emitter_(io), app_dir_(std::move(app_dir)),
        backend_{data_, orvanta::shared_runtime(), emitter_, {}, {}}, dispatcher_(backend_) {}

  asio::awaitable<void> serve(tcp::socket socket) {
    // Shared, because an event stream's socket has to outlive this coroutine; on the other paths
    // it closes when the coroutine ends.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    std::string buffer;
    // The read may take in more than the header. n counts up to and including the blank line, so
    // what lies after it in the buffer is the start of the body.
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buffer), "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    Request req;
    std::istringstream head(buffer.substr(0, n));
    head >> req.method >> req.target;
    std::size_t length = 0;
    std::string line;
    // The first line read here is the rest of the request line, which matches no header name.
    // Names are compared in lower case because HTTP ignores their case.
    while (std::getline(head, line)) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) length = std::stoul(lower.substr(15));
      // Taken from the original line and not from the lowered one: the key is base64, where case
      // matters, and a lowered key would give a wrong handshake answer.
      if (lower.starts_with("sec-websocket-key:")) req.websocket_key = trimmed(line.substr(18));
      if (lower.starts_with("range:")) {
        req.range = lower.substr(6);
        while (!req.range.empty() && (req.range.back() == '\r' || req.range.back() == ' ')) req.range.pop_back();
        while (!req.range.empty() && req.range.front() == ' ') req.range.erase(0, 1);
      }
    }
    req.body = buffer.substr(n);
    // Reads just the part of the body still to come: with a Content-Length of 5000 and 1200 bytes
    // already in the buffer, 3800 more. Without that header length is 0 and nothing is read.
    if (req.body.size() < length) {
      std::string more(length - req.body.size(), '\0');
      auto [ec2, m] = co_await asio::async_read(*s, asio::buffer(more), kNoThrow);
      if (ec2) co_return;
      req.body += more.substr(0, m);
    }
    // A request for this path without a key is not a handshake and falls through to answer.
    if (req.target == "/__shell/socket" && !req.websocket_key.empty()) {
      co_await calls(*s, req.websocket_key);
      co_return;
    }
    if (req.target == "/__shell/events") {
      // There is no Content-Length, since the stream has no end. The line ": open" is a comment in
      // the event stream format, which the page's EventSource skips.
      const std::string open =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n: open\n\n";
      co_await asio::async_write(*s, asio::buffer(open), kNoThrow);
      // Added only after the header is written, as an event sent earlier would land in front of
      // the status line.
      emitter_.add(s);
      co_return;
    }
    std::string out = co_await answer(req);
    co_await asio::async_write(*s, asio::buffer(out), kNoThrow);
    asio::error_code ignored;
    // Tells the client that the answer is complete; an error here means the client has gone
    // already.
    s->shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  // Chooses the response by method and path. The two POST routes must stay ahead of the method
  // check, which turns away everything else that is not a GET.
  asio::awaitable<std::string> answer(const Request& req) {
    if (req.method == "POST" && req.target == "/__shell/invoke") co_return co_await invoke(req.body);
    if (req.method == "POST" && req.target == "/__shell/open") {
      auto v = orvanta_core::json::parse(req.body);
      // is_object has to come first, since indexing a JSON value of another type by name throws. A
      // missing "url" reads as null and so becomes an empty string, which goes through the same
      // check as any other.
      const std::string url = v && v->is_object() && (*v)["url"].is_string() ? (*v)["url"].get<std::string>() : "";
      if (!orvanta::is_external_url_allowed(url)) {
        co_return response(200, "application/json", Json{{"ok", false}, {"error", "not allowed to open " + url}}.dump());
      }
      // No co_await may come between taking this lock and the end of the block: the coroutine
      // could resume on the other thread, and a mutex must be released by the thread that locked
      // it.
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      co_return response(200, "application/json", Json{{"ok", true}}.dump());
    }
    if (req.method != "GET") co_return response(405, "text/plain", "method");
    if (req.target == "/__shell/bridge.js") {
      // The script constant is a function expression in parentheses; the text added here calls it
      // with the call ICE JSON as its callIce argument.
      co_return response(200, "text/javascript", std::string(kBridgeJs) + "(" + orvanta::call_ice_json() + ");\n");
    }
    if (req.target == "/__shell/opened") {
      std::lock_guard lock(mutex_);
      co_return response(200, "application/json", Json(opened_).dump());
    }
    if (req.target.starts_with("/__shell/asset?")) {
      // The path comes from the page, so the file is opened only under the name that the scope
      // check returns, and a refusal becomes a 403 with its reason.
      auto file = orvanta::resolve_asset_path(app_dir_, query_value(req.target, "path"));
      if (!file) co_return response(403, "text/plain", file.error());
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      co_return ranged(req.range, bytes.str());
    }
    // The query plays no part in the asset lookup. Without a '?' find gives npos and the whole
    // target is kept.
    const std::string path = req.target.substr(0, req.target.find('?'));
    auto served = orvanta::assets::serve_app_path(orvanta::assets::embedded_assets(), path);
    if (!served) co_return response(404, "text/plain", "not found");
    const auto type = orvanta::assets::content_type(served->key);
    if (type == "text/html") {
      // The bridge first, as the shell puts it before the page's own scripts.
      const std::string tag = "<script src=\"/__shell/bridge.js\"></script>";
      // The tag goes straight after "<head>", whose length is the 6 added here. A page without
      // exactly that text gets the tag at its very start, so the bridge still runs ahead of the
      // page's scripts.
      const auto at = served->bytes.find("<head>");
      if (at != std::string::npos) served->bytes.insert(at + 6, tag);
      else served->bytes.insert(0, tag);
    }
    co_return response(200, type, served->bytes);
  }

  // Only a malformed call is an HTTP error. A command that fails still answers 200, with "ok"
  // false in the body, and the bridge turns that into a rejected promise.
  asio::awaitable<std::string> invoke(const std::string& body) {
    auto v = orvanta_core::json::parse(body);
    if (!v || !v->is_object() || !(*v)["cmd"].is_string()) {
      co_return response(400, "text/plain", "bad call");
    }
    const Json out = co_await run_call(std::move(*v));
    co_return response(200, "application/json", out.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // calls answers the calls of one WebSocket, one at a time, until the page closes it.
  asio::awaitable<void> calls(tcp::socket& s, const std::string& key) {
    const std::string accept =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        websocket_accept(key) + "\r\n\r\n";
    auto [accept_ec, accept_n] = co_await asio::async_write(s, asio::buffer(accept), kNoThrow);
    if (accept_ec) co_return;
    // Collects the frames of one message until one with fin arrives.
    std::string message;
    for (;;) {
      auto frame = co_await read_frame(s);
      if (!frame || frame->opcode == 8) break;
      // A ping is answered with a pong carrying the same payload. Control frames are dealt with
      // before message is touched, as they may arrive between the frames of a split message.
      if (frame->opcode == 9) {
        const bool ponged = co_await write_frame(s, 10, frame->payload);
        if (!ponged) break;
        continue;
      }
      if (frame->opcode == 10) continue;
      // Any opcode but 0 starts a new message; text and binary are treated alike, and the bridge
      // sends binary because it passes a Blob.
      if (frame->opcode != 0) message.clear();
      // read_frame limits one frame only, so the sum over a split message is checked here.
      if (message.size() + frame->payload.size() > kMaxMessage) break;
      message += frame->payload;
      if (!frame->fin) continue;
      auto v = orvanta_core::json::parse(message);
      message.clear();
      // This stands as the reply when the message can't be read as a call. Its id stays null, and
      // the bridge then takes it for its socket's oldest waiting call, which holds only while
      // replies keep the order of the calls.
      Json out = {{"ok", false}, {"error", "bad call"}};
      Json id = nullptr;
      if (v && v->is_object() && (*v)["cmd"].is_string()) {
        // The id is copied out before v is moved into run_call. It is not interpreted, and a call
        // without one is answered with null.
        id = (*v)["id"];
        // The next frame is not read until this call is finished and its reply sent, which is what
        // keeps replies in order.
        out = co_await run_call(std::move(*v));
      }
      out["id"] = std::move(id);
      const std::string reply = out.dump(-1, ' ', false, Json::error_handler_t::replace);
      // Opcode 1 is text: the bridge gives e.data to JSON.parse, which needs a string and not a
      // Blob.
      const bool sent = co_await write_frame(s, 1, reply);
      if (!sent) break;
    }
    // A close frame with no payload: fin and opcode 8, then length 0. It is sent however the loop
    // ended, and the result is ignored as the page may be gone.
    const std::string close = {static_cast<char>(0x88), 0};
    co_await asio::async_write(s, asio::buffer(close), kNoThrow);
  }

  // run_call is one call {"cmd", "args"} through the dispatcher: {"ok": true, "value": v} or
  // {"ok": false, "error": text}.
  asio::awaitable<Json> run_call(Json v) {
    std::string cmd = v["cmd"].get<std::string>();
    // args is moved, not copied, because it may hold megabytes of file data. Leaving it out means
    // an empty object.
    Json args = v.contains("args") ? std::move(v["args"]) : Json::object();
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
    auto result = co_await orvanta::await_callback<orvanta::Result<Json>>(std::move(start));
    if (!result) co_return Json{{"ok", false}, {"error", result.error()}};
    Json out = {{"ok", true}};
    out["value"] = std::move(*result);
    co_return out;
  }

  asio::io_context& io_;
  SseEmitter emitter_;
  std::filesystem::path app_dir_;
  orvanta::AppData data_;
  // Members are built in the order of declaration. The back end is given data_ and emitter_, and
  // the dispatcher the back end, so these must stay in this order; destruction runs the other way.
  orvanta::Backend backend_;
  orvanta::Dispatcher dispatcher_;
  // Guards opened_, which /__shell/open appends to and /__shell/opened reads, possibly on
  // different threads.
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Starts a detached coroutine for each connection, so a long event stream or call does not hold up
// the next accept. acceptor and host are held by reference and must outlive the loop; main owns
// both.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Host& host) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), host.serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system pick a free one, so several hosts can run side by side. A "--port" with
  // no value after it is ignored.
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
  // The port is read back from the socket, since it may have been picked by the system. endl
  // flushes, so a program reading this output through a pipe gets the line at once.
  std::cout << "page-host listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << "/"
            << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run return on both threads, which lets the joins below finish.
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, host), asio::detached);
  std::vector<std::thread> threads;
  // Two threads share the one context, so work that blocks one of them, such as reading a media
  // file, leaves the other free for further connections.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  std::_Exit(0);  // the back end's loop may still hold tasks; nothing is left to flush
}
