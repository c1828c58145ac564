// The live event stream: framing of server-sent events and the one event task.
#include "net/net.hpp"

#include <atomic>
#include <condition_variable>

namespace orvanta {
namespace {

// decode_one reads the code point starting at s[i] (valid UTF-8) and its length.
char32_t decode_one(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// trim_unicode removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_one(s, start, len))) break;
    start += len;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 0;
    const bool space = is_unicode_space(decode_one(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

void pause_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

bool SseParser::feed(std::string_view bytes, std::vector<SseFrame>& out) {
  std::string text = utf8_.feed(bytes);
  if (pending_cr_) {
    text.insert(text.begin(), '\r');
    pending_cr_ = false;
  }
  // A CR at the end may be the first half of a CRLF; it waits for the next chunk.
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
    pending_cr_ = true;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    buffer_.push_back(text[i]);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = buffer_.find("\n\n", start);
    if (sep == std::string::npos) break;
    out.push_back(parse_frame(std::string_view(buffer_).substr(start, sep - start)));
    start = sep + 2;
  }
  buffer_.erase(0, start);
  return buffer_.size() <= kMaxBuffer;
}

SseFrame parse_frame(std::string_view frame) {
  SseFrame f;
  std::size_t pos = 0;
  while (pos <= frame.size()) {
    const std::size_t nl = frame.find('\n', pos);
    const std::string_view line =
        frame.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with("event: ")) {
      f.event = std::string(trim_unicode(line.substr(7)));
    } else if (line.starts_with("data: ")) {
      f.data = std::string(line.substr(6));  // a later data line replaces an earlier one
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return f;
}

std::optional<PageEvent> page_event(const SseFrame& frame) {
  struct Entry {
    std::string_view server;
    std::string_view page;
    bool with_data;
  };
  static constexpr Entry kTable[] = {
      {"presence", "orvanta://presence", true},
      {"new_message", "orvanta://new-message", true},
      {"msg_deleted", "orvanta://msg-deleted", true},
      {"chat_cleared", "orvanta://chat-cleared", true},
      {"avatar_updated", "orvanta://avatar-updated", false},
  };
  for (const auto& e : kTable) {
    if (frame.event != e.server) continue;
    Json payload = nullptr;
    if (e.with_data) {
      payload = Json::parse(frame.data, nullptr, false);
      if (payload.is_discarded()) payload = nullptr;
    }
    return PageEvent{e.page, std::move(payload)};
  }
  return std::nullopt;
}

struct EventStream::Task {
  std::string key;
  std::stop_source stop;
  std::mutex gate;  // held while the task touches AppData or the emitter
  std::atomic<bool> finished{false};

  // halt stops the task; once it returns the task touches nothing outside itself.
  void halt() {
    stop.request_stop();
    std::lock_guard wait_out(gate);
  }
};

namespace {

std::string session_key(const SessionContext& s) {
  return s.device_id + "\n" + std::string(s.session_token.view()) + "\n" + std::to_string(s.user_id);
}

void run_event_task(const std::shared_ptr<EventStream::Task>& task, EventEmitter& emitter,
                    AppData& data, const SessionContext& session,
                    std::chrono::milliseconds reconnect_pause,
                    const std::optional<std::string>& base_url) {
  const std::stop_token stop = task->stop.get_token();

  // still_ours checks, under the gate, that the task may go on: not stopped, and the session
  // in AppData is still the one it was started for.
  auto still_ours = [&]() {
    if (stop.stop_requested()) return false;
    const auto current = require_session(data);
    if (!current || session_key(*current) != task->key) {
      task->stop.request_stop();
      return false;
    }
    return true;
  };

  while (!stop.stop_requested()) {
    {
      std::lock_guard g(task->gate);
      if (!still_ours()) break;
    }
    // A client of its own per connection, without a request timeout: the stream stays open
    // for as long as the server keeps it.
    auto client = HttpClient::build({});
    if (!client) break;

    SseParser parser;
    std::vector<SseFrame> frames;
    bool unauthorized = false;
    bool ended = false;

    HttpRequest request;
    request.method = "GET";
    request.url = server_base_url(base_url) + "api/events";
    request.headers = {{"X-Device-ID", session.device_id},
                       {"X-Session-Token", std::string(session.session_token.view())},
                       {"X-User-Id", std::to_string(session.user_id)}};
    request.stop = stop;
    request.on_head = [&](long status) {
      unauthorized = status == 401;
      return !unauthorized;
    };
    request.on_chunk = [&](std::string_view bytes) {
      frames.clear();
      const bool fits = parser.feed(bytes, frames);
      for (const auto& frame : frames) {
        auto event = page_event(frame);
        if (!event) continue;
        std::lock_guard g(task->gate);
        if (!still_ours()) {
          ended = true;
          return false;
        }
        emitter.emit(event->name, event->payload);
      }
      return fits;  // an endless frame drops the connection
    };
    (void)(*client)->send(request);
    if (unauthorized || ended) break;
    pause_for(reconnect_pause, stop);
  }
  task->finished = true;
}

}  // namespace

EventStream::~EventStream() { stop(); }

void EventStream::start(TaskRuntime& runtime, EventEmitter& emitter, AppData& data,
                        const SessionContext& session) {
  std::lock_guard lock(mutex_);
  const std::string key = session_key(session);
  if (current_ && !current_->finished && !current_->stop.stop_requested() &&
      current_->key == key) {
    return;
  }
  if (current_) current_->halt();
  auto task = std::make_shared<Task>();
  task->key = key;
  current_ = task;
  runtime.spawn([task, &emitter, &data, session, pause = reconnect_pause, url = base_url] {
    run_event_task(task, emitter, data, session, pause, url);
  });
}

void EventStream::stop() {
  std::lock_guard lock(mutex_);
  if (current_) current_->halt();
  current_.reset();
}

bool EventStream::running() const {
  std::lock_guard lock(mutex_);
  return current_ && !current_->finished && !current_->stop.stop_requested();
}

}  // namespace orvanta
