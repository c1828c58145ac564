#include "sending/outbox.hpp"

#include "base/chatutil.hpp"
#include "net/session_post.hpp"
#include "sending/clearing.hpp"
#include "sending/delivery.hpp"
#include "store/files.hpp"
#include "store/storage.hpp"

#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <utility>
#include <vector>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace core_storage = orvanta_core::storage;

using store_files::parse_json;
using store_files::read_file;

constexpr std::string_view kSendMessage = "send_message";
constexpr std::string_view kSentEvent = "orvanta://sent";

std::string text_member(const Json& object, std::string_view key) {
  const std::string* text = cj::text_of(object, key);
  return text ? *text : std::string();
}

// Store is the caller's device directory and the key that seals its queue entries, copied
// while the session was still the caller's.
struct Store {
  fs::path dir;
  orvanta_core::SecretBytes key;
};

bool still_ours(AppData& app, const SessionContext& ctx) {
  auto session = app.session.lock();
  return session->has_value() && (*session)->login == ctx.login &&
         (*session)->device_id == ctx.device_id;
}

std::optional<Store> own_store(AppData& app, const SessionContext& ctx) {
  auto session = app.session.lock();
  if (!session->has_value() || (*session)->login != ctx.login ||
      (*session)->device_id != ctx.device_id || (*session)->device_dir.empty() ||
      !(*session)->client) {
    return std::nullopt;
  }
  const auto& key = (*session)->client->master_key;
  return Store{(*session)->device_dir, orvanta_core::SecretBytes(key.begin(), key.end())};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// open_entry opens a queue entry's bytes: sealed, else plain JSON text.
std::optional<Json> open_entry(std::string_view bytes, const Store& store) {
  if (auto v = core_storage::open_value(store.key, core_storage::kQueueLabel,
                                        orvanta_core::as_bytes(bytes))) {
    return std::move(*v);
  }
  return parse_json(bytes);
}

bool is_accepted(const Json& entry) {
  const Json* accepted = cj::member(entry, "accepted");
  return accepted && accepted->is_boolean() && accepted->get<bool>();
}

void announce_sent(Backend& backend, const std::string& mgid) {
  Json payload = Json::object();
  payload["mgid"] = mgid;
  backend.events.emit(kSentEvent, payload);
}

// mark_resend_accepted marks the resend entry of a message whose stored body the server took,
// so the periodic pass leaves it alone. Messages without an entry (control messages) get none.
void mark_resend_accepted(const Clock& clock, const Store& store, const Json& body) {
  const std::string receiver = text_member(body, "receiver_login");
  const std::string mgid = text_member(body, "message_group_id");
  if (receiver.empty() || mgid.empty()) return;
  const fs::path path = resend_dir(store.dir, receiver) / (sanitize_component(mgid, "msg") + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  auto entry = read_queue_entry(path, store.key);
  if (!entry || !entry->is_object() || is_accepted(*entry)) return;
  (*entry)["accepted"] = true;
  save_resend_entry(clock, store.dir, store.key, receiver, mgid, *entry);
}

// valid_utf8 tells whether bytes are well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong_or_surrogate = n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF));
    if (overlong_or_surrogate || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    i += n + 1;
  }
  return true;
}

// pending_pass delivers every pending entry again; the count is the accepted ones.
asio::awaitable<int64_t> pending_pass(Backend& backend, const SessionContext& ctx, const Store& store) {
  int64_t sent = 0;
  for (const fs::path& path : queue_json_files(store.dir / "pending")) {
    auto bytes = read_file(path);
    if (!bytes) continue;
    std::optional<Json> entry = open_entry(*bytes, store);
    if (!entry) {
      remove_quietly(path);
      continue;
    }
    const std::string mgid = text_member(*entry, "mgid");
    const DeliveryOutcome outcome = co_await deliver_message(backend, ctx, std::move(*entry));
    if (outcome == DeliveryOutcome::Accepted) {
      remove_quietly(path);  // gone already, unless an older version named it otherwise
      announce_sent(backend, mgid);
      ++sent;
    } else if (outcome == DeliveryOutcome::SendFailed) {
      remove_quietly(path);  // the message now waits in the outbox
    }
  }
  co_return sent;
}

// outbox_pass posts every stored request body again, as it was stored.
asio::awaitable<int64_t> outbox_pass(Backend& backend, const SessionContext& ctx, const Store& store) {
  int64_t sent = 0;
  for (const fs::path& path : queue_json_files(store.dir / "outbox")) {
    if (!still_ours(backend.data, ctx)) break;
    auto bytes = read_file(path);
    if (!bytes) continue;
    std::optional<Json> body = parse_json(*bytes);
    if (!body) {
      remove_quietly(path);
      continue;
    }
    const std::string mgid = text_member(*body, "message_group_id");
    JsonText text{std::move(*bytes)};
    auto reply = co_await post_session_text(backend.config, ctx, kSendMessage, std::move(text));
    if (!reply) {
      if (!is_duplicate_refusal(reply.error())) continue;
    } else if (!says_success(*reply)) {
      continue;
    } else {
      ++sent;
    }
    remove_quietly(path);
    mark_resend_accepted(backend.config.clock, store, *body);
    announce_sent(backend, mgid);
  }
  co_return sent;
}

// resend_pass delivers, oldest first, every resend entry the server has not yet accepted; the
// count is those it now got accepted, each announced like the other passes' (the page still
// shows them as unsent). Every entry stays.
asio::awaitable<int64_t> resend_pass(Backend& backend, const SessionContext& ctx, const Store& store) {
  int64_t sent = 0;
  std::vector<fs::path> peers;
  {
    std::error_code ec;
    fs::directory_iterator it(store.dir / "resend", ec);
    if (ec) co_return sent;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      if (!fs::is_directory(it->path(), dec)) continue;
      if (!valid_utf8(it->path().filename().native())) continue;
      peers.push_back(it->path());
    }
  }
  for (const fs::path& peer : peers) {
    if (!still_ours(backend.data, ctx)) co_return sent;
    prune_resend(backend.config.clock, peer);
    std::vector<fs::path> files = queue_json_files(peer);
    sort_queue_files_by_mtime(files);
    for (const fs::path& path : files) {
      auto bytes = read_file(path);
      if (!bytes) continue;
      std::optional<Json> entry = open_entry(*bytes, store);
      // Accepted entries are left as they are: re-sending them would only spend the
      // receivers' skipped-message keys and restart their 30 days.
      if (!entry || is_accepted(*entry)) continue;
      const std::string mgid = text_member(*entry, "mgid");
      if (co_await deliver_message(backend, ctx, std::move(*entry)) == DeliveryOutcome::Accepted) {
        announce_sent(backend, mgid);
        ++sent;
      }
    }
  }
  co_return sent;
}

}  // namespace

std::atomic<uint64_t>& last_resend_pass_ms() {
  static std::atomic<uint64_t> last{0};
  return last;
}

bool open_resend_gate(std::atomic<uint64_t>& last, uint64_t now) {
  uint64_t seen = last.load();
  const uint64_t elapsed = now > seen ? now - seen : 0;
  if (elapsed <= kResendPassIntervalMs) return false;
  return last.compare_exchange_strong(seen, now);
}

Task flush_outbox(Backend& backend, CommandCall&) {
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  std::optional<Store> store = own_store(backend.data, *ctx);
  if (!store) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);

  int64_t sent = co_await pending_pass(backend, *ctx, *store);
  sent += co_await outbox_pass(backend, *ctx, *store);
  const uint64_t now = static_cast<uint64_t>(now_ms(backend.config.clock));
  if (open_resend_gate(last_resend_pass_ms(), now)) sent += co_await resend_pass(backend, *ctx, *store);
  co_return Json{{"sent", sent}};
}

Task resend_to_peer(Backend& backend, CommandCall& call) {
  auto peer = call.text("peer");
  if (!peer) co_return fail(peer.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  int64_t resent = 0;
  // A session that ended meanwhile has no directory to look into.
  std::optional<Store> store = own_store(backend.data, *ctx);
  if (!store) co_return Json{{"resent", resent}};

  const fs::path dir = resend_dir(store->dir, *peer);
  prune_resend(backend.config.clock, dir);
  std::vector<fs::path> files = queue_json_files(dir);
  sort_queue_files_by_mtime(files);
  for (const fs::path& path : files) {
    auto bytes = read_file(path);
    if (!bytes) continue;
    std::optional<Json> entry = open_entry(*bytes, *store);
    // A folder an older version shared between logins holds other peers' entries too.
    if (!entry || text_member(*entry, "receiver_login") != *peer) continue;
    if (co_await deliver_message(backend, *ctx, std::move(*entry)) == DeliveryOutcome::Accepted) {
      ++resent;
    }
  }
  co_return Json{{"resent", resent}};
}

void register_outbox_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("flush_outbox", flush_outbox);
  dispatcher.set_task("resend_to_peer", resend_to_peer);
  register_clearing_handlers(dispatcher);
}

}  // namespace orvanta
