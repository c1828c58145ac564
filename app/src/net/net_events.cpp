// The live event stream: framing of server-sent events and the one event task.
#include "net/net.hpp"

#include "base/text.hpp"
#include "orvanta_core/json.hpp"

#include <algorithm>
#include <atomic>

namespace orvanta {
namespace {

// trim_unicode removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(s, next))) break;
    start = next;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const bool space = is_white_space(next_code_point(s, i));
    if (!space) end = i;
  }
  return s.substr(start, end - start);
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
    const std::size_t sep = buffer_.find("\n\n", std::max(start, scanned_));
    if (sep == std::string::npos) break;
    out.push_back(parse_frame(std::string_view(buffer_).substr(start, sep - start)));
    start = sep + 2;
  }
  buffer_.erase(0, start);
  // A "\n" at the very end may pair with the first byte of the next chunk.
  scanned_ = buffer_.empty() ? 0 : buffer_.size() - 1;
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
      auto parsed = orvanta_core::json::parse(frame.data);
      if (parsed) payload = std::move(*parsed);
    }
    return PageEvent{e.page, std::move(payload)};
  }
  return std::nullopt;
}

struct EventStream::Task {
  std::string key;
  std::stop_source stop;
  std::atomic<bool> finished{false};
  Runtime* runtime = nullptr;

  // halt stops the task; once it returns the task emits nothing more. Emitting happens on the
  // loop, so a pass of the loop after the stop is enough; on the loop itself (an emitter that
  // stops the stream) the task sees the stop before its next event.
  void halt() {
    stop.request_stop();
    runtime->barrier();
  }
};

namespace {

std::string session_key(const SessionContext& s) {
  return s.device_id + "\n" + std::string(s.session_token.view()) + "\n" + std::to_string(s.user_id);
}

asio::awaitable<void> run_event_task(std::shared_ptr<EventStream::Task> task,
                                     EventEmitter& emitter, AppData& data,
                                     SessionContext session,
                                     std::chrono::milliseconds reconnect_pause,
                                     RequestPolicy policy) {
  const std::stop_token stop = task->stop.get_token();

  // still_ours checks that the task may go on: not stopped, and the session in AppData is still
  // the one it was started for.
  auto still_ours = [&]() {
    if (stop.stop_requested()) return false;
    const auto current = require_session(data);
    if (!current || session_key(*current) != task->key) {
      task->stop.request_stop();
      return false;
    }
    return true;
  };

  while (still_ours()) {
    // A client of its own per connection, without a request timeout: the stream stays open
    // for as long as the server keeps it.
    auto client = AsyncHttpClient::build(task->runtime->loop(), {});
    if (!client) break;

    SseParser parser;
    std::vector<SseFrame> frames;
    bool unauthorized = false;
    bool ended = false;

    HttpRequest request;
    request.method = "GET";
    request.url = (policy.base_url ? policy.base_url() : server_base_url()) + "api/events";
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
        if (!still_ours()) {
          ended = true;
          return false;
        }
        emitter.emit(event->name, event->payload);  // no lock held: it may call start or stop
      }
      return fits;  // an endless frame drops the connection
    };
    (void)co_await (*client)->async_send(std::move(request));
    if (unauthorized || ended) break;
    if (!co_await steady_pause_clock()->pause(reconnect_pause, stop)) break;
  }
  task->finished = true;
}

}  // namespace

EventStream::~EventStream() { stop(); }

void EventStream::start(Runtime& runtime, EventEmitter& emitter, AppData& data,
                        const SessionContext& session) {
  std::shared_ptr<Task> old;
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    const std::string key = session_key(session);
    if (current_ && !current_->finished && !current_->stop.stop_requested() &&
        current_->key == key) {
      return;
    }
    old = std::move(current_);
    task = std::make_shared<Task>();
    task->key = key;
    task->runtime = &runtime;
    current_ = task;
  }
  // Outside the lock: halting waits for the loop, where an emitter may be calling start.
  if (old) old->halt();
  runtime.spawn(run_event_task(task, emitter, data, session, reconnect_pause, policy));
}

void EventStream::stop() {
  std::shared_ptr<Task> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(current_);
  }
  if (old) old->halt();
}

bool EventStream::running() const {
  std::lock_guard lock(mutex_);
  return current_ && !current_->finished && !current_->stop.stop_requested();
}

}  // namespace orvanta
