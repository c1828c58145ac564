#include "receiving/messaging.hpp"

#include "base/chatutil.hpp"
#include "media/fetch.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"
#include "render/message_record.hpp"
#include "store/storage.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/sealed_sender.hpp"
#include "orvanta_core/storage.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace core_client = orvanta_core::client;
namespace core_storage = orvanta_core::storage;
using orvanta_core::storage::kFileCacheLabel;
using orvanta_core::storage::kMessageCacheLabel;

constexpr std::string_view kMessagesKind = "messages";

std::string text_or_empty(const Json& object, std::string_view key) {
  const std::string* t = cj::text_of(object, key);
  return t ? *t : std::string();
}

bool present_not_null(const Json& object, std::string_view key) {
  const Json* v = cj::member(object, key);
  return v && !v->is_null();
}

Json empty_cache() {
  return Json{{"archive_id", 0}, {"file_meta", Json::object()}, {"msgs", Json::array()}};
}

// ContactLocks lets the receive steps and history loads of one contact take turns without
// holding a thread: a waiter sleeps on the holder's timer, which the holder cancels on release.
class ContactLocks {
 public:
  struct Entry {
    bool held = false;
    std::shared_ptr<asio::steady_timer> wake;
  };

  asio::awaitable<void> acquire(std::string key) {
    for (;;) {
      std::shared_ptr<asio::steady_timer> wait;
      {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[key];
        if (!e.held) {
          e.held = true;
          co_return;
        }
        if (!e.wake) {
          e.wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
          e.wake->expires_at(asio::steady_timer::time_point::max());
        }
        wait = e.wake;
      }
      asio::error_code ec;
      co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void release(const std::string& key) {
    std::shared_ptr<asio::steady_timer> wake;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      wake = std::move(it->second.wake);
      entries_.erase(it);
    }
    if (wake) wake->cancel();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

ContactLocks& contact_locks() {
  static ContactLocks locks;
  return locks;
}

// ContactTurn holds a contact's turn until it goes away.
struct ContactTurn {
  std::string key;
  ~ContactTurn() { contact_locks().release(key); }
};

// is_caller tells whether the logged-in session is still the one ctx was taken from.
bool is_caller(const std::optional<UserSession>& s, const SessionContext& ctx) {
  return s && s->login == ctx.login && s->device_id == ctx.device_id;
}

// SessionData is what a step copies from the session under one lock.
struct SessionData {
  SessionContext ctx;
  fs::path device_dir;
  orvanta_core::SecretBytes master_key;
};

AppResult<SessionData> session_data(AppData& app, const SessionContext& ctx) {
  auto s = app.session.lock();
  if (!is_caller(*s, ctx)) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  const auto key = storage_key(**s);
  return SessionData{ctx, (*s)->device_dir, orvanta_core::SecretBytes(key.begin(), key.end())};
}

// store_file_metas puts the entries into AppData.file_metas while the session is still the
// caller's: a load that waited across a logout and another login must not leave one account's
// file keys with the other. Fails as not logged in otherwise.
AppResult<void> store_file_metas(AppData& app, const SessionContext& ctx, FileMetaEntries& entries) {
  auto s = app.session.lock();
  if (!is_caller(*s, ctx)) return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  for (auto& [key, meta] : entries) app.file_metas.lock()->insert_or_assign(std::move(key), std::move(meta));
  entries.clear();
  return {};
}

// ReceiveState is the working state of one receive step or history load.
struct ReceiveState {
  std::vector<Json> records;   // the receive step's records, in the server's order
  Json controls = Json::array();
  Json archive_entries = Json::array();
  std::map<std::string, Json> new_file_meta;
  std::vector<std::pair<std::string, std::string>> reset_candidates;
  std::map<std::string, std::string> peer_handles;  // one keyed hash per peer and step
  int64_t max_id = 0;
};

// SealedClaim is the sender a sealed envelope names for itself, read before the core opens it.
struct SealedClaim {
  std::string login;
  std::string device;
  std::string sik;  // the certificate's signing key, base64 as carried
};

// Prepared is a step's listed messages with their wires parsed once, the claims of the sealed
// ones (by position), and the signing key the server publishes for every claimed login met
// without a session (none when it published no usable key).
struct Prepared {
  std::vector<Json> messages;
  std::vector<std::optional<SealedClaim>> claims;
  std::map<std::string, std::optional<orvanta_core::Bytes>> published;
};

// parse_wire turns a wire sent as text into its object, so the core reads it in place; a text
// that does not parse stays for the core to refuse with its own words.
void parse_wire(Json& message) {
  auto it = message.find("wire");
  if (it == message.end() || !it->is_string()) return;
  if (auto parsed = cj::parse(it->get_ref<const std::string&>())) *it = std::move(*parsed);
}

std::optional<SealedClaim> sealed_claim(const core_client::Client& client, const Json& message) {
  const Json* wire = cj::member(message, "wire");
  if (!wire) return std::nullopt;
  const std::string* type = cj::text_of(*wire, "type");
  const Json* sealed = cj::member(*wire, "sealed");
  if (!type || *type != "sealed" || !sealed) return std::nullopt;
  auto opened = orvanta_core::sealed_sender::open(client.sessions.identity, client.user_id, client.device_id,
                                                  *sealed);
  if (!opened || opened->sender_login.empty() || opened->sender_device_id.empty()) return std::nullopt;
  return SealedClaim{std::move(opened->sender_login), std::move(opened->sender_device_id),
                     std::move(opened->sender_sik_pub)};
}

// published_sik is the account signing key of a "get_prekey_bundle" reply, when it has one.
std::optional<orvanta_core::Bytes> published_sik(const Json& reply) {
  if (!cj::is_true(reply, "success")) return std::nullopt;
  const Json* identity = cj::member(reply, "identity");
  const std::string* sik = identity ? cj::text_of(*identity, "sik") : nullptr;
  if (!sik) return std::nullopt;
  auto bytes = orvanta_core::codec::base64_decode(*sik);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// refused_lookup tells a key lookup the server turned down (any 4xx but 429) from one that may
// pass later: anyone can name a login that does not exist, and such an envelope must not hold
// back the rest of the chat.
bool refused_lookup(const AppError& e) {
  return e.code == ErrorCode::Refused && e.status >= 400 && e.status < 500 && e.status != 429;
}

// prepare_messages parses the listed wires and, for every sealed envelope from a sender we hold
// no session with, asks the server once per claimed login which signing key that login
// publishes. The claims are read under the session lock; the requests run without it. Messages
// whose group id `merge` already knows are not looked at. A refused lookup means no published
// key; a request that fails otherwise fails the step before anything is opened or written, so
// the next step sees the same messages again.
asio::awaitable<AppResult<Prepared>> prepare_messages(Backend& backend, const SessionContext& ctx, Json list,
                                                      const MergeMap* merge) {
  Prepared p;
  if (list.is_array()) {
    p.messages.reserve(list.size());
    for (Json& m : list) {
      p.messages.push_back(std::move(m));
      parse_wire(p.messages.back());
    }
  }
  p.claims.resize(p.messages.size());
  std::set<std::string> unknown;
  {
    auto s = backend.data.session.lock();
    if (!is_caller(*s, ctx)) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    const core_client::Client& client = *(*s)->client;
    for (std::size_t i = 0; i < p.messages.size(); ++i) {
      const Json& m = p.messages[i];
      const std::string mgid = text_or_empty(m, "message_group_id");
      if (merge && !mgid.empty() && merge->contains(mgid)) continue;
      p.claims[i] = sealed_claim(client, m);
      if (p.claims[i] &&
          !orvanta_core::session::has_session(client.sessions, p.claims[i]->login, p.claims[i]->device)) {
        unknown.insert(p.claims[i]->login);
      }
    }
  }
  for (const std::string& login : unknown) {
    Json body = Json::object();
    body["contact_login"] = login;
    auto reply = co_await post_session(backend.config, ctx, "get_prekey_bundle", std::move(body));
    if (!reply && !refused_lookup(reply.error())) co_return fail(std::move(reply.error()));
    p.published[login] = reply ? published_sik(*reply) : std::nullopt;
  }
  co_return p;
}

// first_contact_refusal tells why a sealed envelope may not be opened: a sender we hold no
// session with must certify with the very key the server publishes for the login it claims,
// or anyone could start a conversation under another person's name.
std::optional<std::string> first_contact_refusal(const core_client::Client& client, const Prepared& p,
                                                 std::size_t i) {
  const auto& claim = p.claims[i];
  if (!claim || orvanta_core::session::has_session(client.sessions, claim->login, claim->device)) {
    return std::nullopt;
  }
  auto it = p.published.find(claim->login);
  auto carried = orvanta_core::codec::base64_decode(claim->sik);
  if (it != p.published.end() && it->second && carried && *carried == *it->second) return std::nullopt;
  return "sealed sender " + claim->login + ":" + claim->device + " does not sign with the key published for " +
         claim->login;
}

// KnownGroups is the group ids of listed messages that the contact's cache already holds: a
// message stored before a crash came before its session save is listed again, and opens again,
// but must not be stored twice.
using KnownGroups = std::unordered_set<std::string>;

KnownGroups cached_groups(const Json& cache, const std::vector<Json>& listed) {
  KnownGroups wanted, known;
  for (const Json& m : listed)
    if (std::string g = text_or_empty(m, "message_group_id"); !g.empty()) wanted.insert(std::move(g));
  const Json* msgs = cj::member(cache, "msgs");
  if (wanted.empty() || !msgs || !msgs->is_array()) return known;
  for (const Json& r : *msgs) {
    const std::string* g = cj::text_of(r, "message_group_id");
    if (g && wanted.contains(*g)) known.insert(*g);
  }
  return known;
}

// open_messages is the opening pass, run while the caller holds the session lock: every listed
// message counts for the maximum id, then opens; chat records of the contact (or copies from the
// own devices) are kept, through `merge` when given. Messages whose group id `merge` or `known`
// holds are not opened. Nothing is saved here: the caller stores what was opened before it saves
// the sessions.
void open_messages(UserSession& session, AppData& app, const SessionData& sd, const std::string& contact,
                   const Prepared& prepared, ReceiveState& st, MergeMap* merge, const KnownGroups& known) {
  core_client::Client& client = *session.client;
  const std::string& own = sd.ctx.login;
  for (std::size_t i = 0; i < prepared.messages.size(); ++i) {
    const Json& m = prepared.messages[i];
    const auto id = cj::as_i64(cj::member(m, "id"));
    if (id && *id > st.max_id) st.max_id = *id;
    const std::string mgid = text_or_empty(m, "message_group_id");
    if (!mgid.empty() && ((merge && merge->contains(mgid)) || known.contains(mgid))) continue;
    if (first_contact_refusal(client, prepared, i)) continue;

    auto in = core_client::receive_message(client, m);
    if (!in) {
      if (in.error().kind != core_client::ReceiveKind::NoSession) continue;
      const std::string* login = cj::text_of(m, "sender_login");
      const std::string* device = cj::text_of(m, "sender_device_id");
      if (login && !login->empty() && device && *login != own &&
          !orvanta_core::session::has_session(client.sessions, *login, *device)) {
        st.reset_candidates.emplace_back(*login, *device);
      }
      continue;
    }
    const Json& payload = in->payload;
    const std::string* kind = cj::text_of(payload, "kind");
    if (kind && *kind == "rekey_ping") continue;
    const std::string ts = text_or_empty(m, "client_timestamp");
    if (cj::member(payload, "ctrl")) {
      st.controls.push_back(
          Json{{"client_timestamp", ts}, {"ctrl", payload["ctrl"]}, {"from", in->sender_login}});
      continue;
    }
    const std::string text = text_or_empty(payload, "text");
    const auto file_id = cj::as_i64(cj::member(payload, "file_id"));
    const Json* meta = cj::member(payload, "file_meta");
    const bool has_meta = meta && !meta->is_null();
    const std::string* receiver_text = cj::text_of(m, "receiver_login");
    const std::string receiver = receiver_text ? *receiver_text : own;
    const Json id_value = cj::member(m, "id") ? m["id"] : Json();

    Json record;
    if (file_id && has_meta) {
      app.file_metas.lock()->insert_or_assign(FileMetaKey{*file_id, FileOwner{in->sender_login}}, *meta);
      record = build_file_message_json(id_value, in->sender_login, text, ts, Json(mgid), *file_id,
                                       *meta);
    } else {
      record = build_ui_message(id_value, in->sender_login, text, ts, Json(mgid));
    }
    if (present_not_null(payload, "reply_to")) record["reply_to"] = payload["reply_to"];
    if (present_not_null(payload, "forward_from")) record["forward_from"] = payload["forward_from"];

    // Only the contact's own messages and copies from the account's other devices belong in
    // this chat; anything else is still archived under its true peer.
    const bool belongs = in->sender_login == contact || (in->sender_login == own && receiver == contact);
    if (belongs) {
      if (file_id && has_meta) st.new_file_meta[std::to_string(*file_id)] = *meta;
      if (merge) {
        const std::string key = mgid.empty() ? "id_" + id_value.dump() : mgid;
        merge->insert(key, ts, record);
      } else {
        st.records.push_back(std::move(record));
      }
    }

    const bool sync = in->sender_login == own;
    Json archive = {{"kind", sync ? "sync" : "received"},
                    {"sender_login", in->sender_login},
                    {"sender_device_id", in->sender_device_id},
                    {"receiver_login", receiver},
                    {"text", text},
                    {"file_id", file_id ? Json(*file_id) : Json()},
                    {"file_meta", has_meta ? *meta : Json()},
                    {"client_timestamp", ts},
                    {"message_group_id", mgid},
                    {"reply_to", present_not_null(payload, "reply_to") ? payload["reply_to"] : Json()},
                    {"forward_from",
                     present_not_null(payload, "forward_from") ? payload["forward_from"] : Json()}};
    auto sealed = core_storage::archive_encrypt(sd.master_key, archive);
    if (!sealed) continue;
    const std::string peer = sync ? receiver : in->sender_login;
    auto [h, fresh] = st.peer_handles.try_emplace(peer);
    if (fresh) h->second = core_storage::archive_peer_handle(sd.master_key, peer);
    const std::string& handle = h->second;
    const Json* ct = cj::member(*sealed, "ciphertext");
    const Json* nonce = cj::member(*sealed, "nonce");
    st.archive_entries.push_back(
        Json{{"peer_handle", handle},
             {"ciphertext", ct ? *ct : Json()},
             {"nonce", nonce ? *nonce : Json()},
             {"message_group_id", mgid}});
  }
}

// QueuedBatch is the batch a step has just queued, still in memory, so that its upload need not
// read it back. An empty path: the queue could not be written, and the copies go only from here.
struct QueuedBatch {
  fs::path path;
  Json entries;
};

// queue_archive_copies seals the step's history copies into the device's pending queue, so that
// they survive until the server has taken them.
std::optional<QueuedBatch> queue_archive_copies(const Clock& clock, const SessionData& sd, ReceiveState& st) {
  if (st.archive_entries.empty()) return std::nullopt;
  auto path = save_archive_pending(clock, sd.device_dir, sd.master_key, st.archive_entries);
  return QueuedBatch{path ? std::move(*path) : fs::path(), std::move(st.archive_entries)};
}

// UploadClaims keeps two steps of this process from sending the same batch at once.
class UploadClaims {
 public:
  bool claim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return busy_.insert(path).second;
  }
  void release(const std::string& path) {
    std::lock_guard lock(mutex_);
    busy_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> busy_;
};

UploadClaims& upload_claims() {
  static UploadClaims claims;
  return claims;
}

struct UploadClaim {
  std::string path;
  ~UploadClaim() { upload_claims().release(path); }
};

// upload_archive_copies sends the queued history copies, oldest batch first, one request per
// batch; a batch leaves the queue only when the server accepted it. The first failure stops the
// round: the rest waits for the next receive step or outbox flush.
asio::awaitable<void> upload_archive_copies(Backend& backend, const SessionData& sd,
                                           std::optional<QueuedBatch> fresh = std::nullopt) {
  if (fresh && fresh->path.empty()) {
    Json body = {{"entries", std::move(fresh->entries)}};
    fresh.reset();
    auto reply = co_await post_session(backend.config, sd.ctx, "archive_upload", std::move(body));
    if (!reply || !cj::is_true(*reply, "success")) co_return;
  }
  for (const fs::path& path : archive_pending_files(sd.device_dir)) {
    if (!upload_claims().claim(path.string())) continue;
    UploadClaim held{path.string()};
    Json body = Json::object();
    if (fresh && fresh->path == path) {
      body["entries"] = std::move(fresh->entries);
      fresh.reset();
    } else {
      auto batch = read_queue_entry(path, sd.master_key);
      const Json* entries = batch ? cj::member(*batch, "entries") : nullptr;
      if (!entries || !entries->is_array() || entries->empty()) {
        remove_archive_pending(path);  // damaged or empty: nothing in it can be sent
        continue;
      }
      body["entries"] = std::move((*batch)["entries"]);
    }
    auto reply = co_await post_session(backend.config, sd.ctx, "archive_upload", std::move(body));
    if (!reply || !cj::is_true(*reply, "success")) break;
    remove_archive_pending(path);
  }
}

// send_resets sends the session-reset replies.
asio::awaitable<void> send_resets(Backend& backend, const SessionData& sd, ReceiveState& st,
                                  const ControlSender& send_control) {
  std::set<std::string> taken;
  for (const auto& [login, device] : st.reset_candidates) {
    if (!taken.insert(login).second) continue;
    bool due = false;
    {
      auto s = backend.data.session.lock();
      due = is_caller(*s, sd.ctx) &&
            !orvanta_core::session::has_session((*s)->client->sessions, login, device);
    }
    if (due && send_control && throttle_key(backend.config.clock, login)) {
      Json ctrl = {{"type", "session_reset"}};
      co_await send_control(backend, sd.ctx, login, std::move(ctrl));
    }
  }
}

// advance_checkpoint raises the contact's member, never lowering it, while the session is
// still the caller's.
AppResult<void> advance_checkpoint(AppData& app, const SessionData& sd, const std::string& contact,
                                   int64_t since, int64_t max_id) {
  if (max_id <= since) return {};
  auto s = app.session.lock();
  if (!is_caller(*s, sd.ctx)) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  advance_msg_checkpoint(sd.device_dir, contact, max_id);
  return {};
}

AppResult<int64_t> read_since(AppData& app, const SessionData& sd, const std::string& contact) {
  auto s = app.session.lock();
  if (!is_caller(*s, sd.ctx)) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  return checkpoint_of(load_msg_checkpoint(sd.device_dir), contact);
}

bool wants_thumbnail(const Json& record) {
  if (cj::is_true(record, "is_image_only")) return true;
  const Json* info = cj::member(record, "file_info");
  return info && cj::is_true(*info, "is_video");
}

// attach_thumbnails fills "file_info"."thumbnail" of image and video records, at most eight
// fetched at once; a cached picture costs no request.
asio::awaitable<void> attach_thumbnails(Backend& backend, const SessionData& sd,
                                        std::vector<Json>& records) {
  std::vector<ThumbnailRequest> requests;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!wants_thumbnail(records[i])) continue;
    const Json* info = cj::member(records[i], "file_info");
    if (!info) continue;
    const auto id = cj::as_i64(cj::member(*info, "id"));
    const Json* meta = cj::member(*info, "file_meta");
    if (!id || !meta) continue;
    requests.push_back(ThumbnailRequest{i, *id, *meta});
  }
  if (requests.empty()) co_return;
  CacheSession cache{sd.ctx, sd.device_dir, sd.master_key};
  auto results = co_await fetch_file(backend, cache, std::move(requests));
  for (auto& r : results)
    if (r.thumbnail) records[r.position]["file_info"]["thumbnail"] = std::move(*r.thumbnail);
}

Json records_json(std::vector<Json>&& records) {
  Json out = Json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

// SinceReply is the contact's checkpoint and the server's answer to the request from it.
struct SinceReply {
  int64_t since = 0;
  Json reply;
};

// messages_since reads the checkpoint and asks for what came after it.
asio::awaitable<AppResult<SinceReply>> messages_since(Backend& backend, const SessionContext& ctx,
                                                      const SessionData& sd, const std::string& contact) {
  auto since = read_since(backend.data, sd, contact);
  if (!since) co_return fail(since.error());
  Json body = Json::object();
  body["contact_login"] = contact;
  body["since_id"] = *since;
  auto reply = co_await post_session_bounded(backend.config, ctx, "get_messages_since", std::move(body),
                                             kMessagesReplyBounds);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return SinceReply{*since, std::move(*reply)};
}

// receive_new_messages is the receive step for one contact.
asio::awaitable<AppResult<Json>> receive_new_messages(Backend& backend, SessionContext ctx,
                                                      std::string contact,
                                                      const ControlSender& send_control) {
  auto sd = session_data(backend.data, ctx);
  if (!sd) co_return fail(sd.error());
  co_await contact_locks().acquire(sd->device_dir.string() + '\n' + contact);
  ContactTurn turn{sd->device_dir.string() + '\n' + contact};

  auto asked = co_await messages_since(backend, ctx, *sd, contact);
  if (!asked) co_return fail(std::move(asked.error()));
  const int64_t since = asked->since;
  Json& reply = asked->reply;
  const Json* list = cj::member(reply, "messages");
  if (!cj::is_true(reply, "success") || !list || !list->is_array() || list->empty()) {
    co_await upload_archive_copies(backend, *sd);
    co_return Json{{"messages", Json::array()}};
  }

  Json listed = std::move(reply["messages"]);
  auto prepared = co_await prepare_messages(backend, ctx, std::move(listed), nullptr);
  if (!prepared) co_return fail(std::move(prepared.error()));
  ReceiveState st;
  st.max_id = since;
  std::optional<QueuedBatch> queued;
  {
    // What the pass opens is on disk, the history copies queued and the records cached, before
    // the sessions that spent its message keys are saved: a crash at any point loses nothing,
    // and a message listed again after one is not stored twice.
    auto s = backend.data.session.lock();
    if (!is_caller(*s, ctx)) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    auto cache = read_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind,
                                  contact);
    Json value = cache && cache->is_object() ? std::move(*cache) : empty_cache();
    open_messages(**s, backend.data, *sd, contact, *prepared, st, nullptr,
                  cached_groups(value, prepared->messages));
    queued = queue_archive_copies(backend.config.clock, *sd, st);
    if (!st.records.empty()) {
      if (auto it = value.find("msgs"); it != value.end() && it->is_array()) {
        for (const auto& r : st.records) it->push_back(r);
      }
      if (auto it = value.find("file_meta"); it != value.end() && it->is_object()) {
        for (const auto& [k, v] : st.new_file_meta) (*it)[k] = v;
      }
      write_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind, contact, value);
    }
    (void)save_sessions(**s);
  }
  co_await send_resets(backend, *sd, st, send_control);
  if (auto moved = advance_checkpoint(backend.data, *sd, contact, since, st.max_id); !moved) {
    co_return fail(moved.error());
  }
  co_await upload_archive_copies(backend, *sd, std::move(queued));
  co_await attach_thumbnails(backend, *sd, st.records);
  Json controls = std::move(st.controls);
  co_return Json{{"controls", std::move(controls)}, {"messages", records_json(std::move(st.records))}};
}

// record_from_entry turns one opened archive record into a page record (none without a group id).
std::optional<Json> record_from_entry(FileMetaEntries& metas, const Json& entry, const Json& record,
                                      std::string_view own, std::string_view contact,
                                      std::map<std::string, Json>& file_meta, std::string& mgid,
                                      std::string& time) {
  if (const std::string* g = cj::text_of(record, "message_group_id")) mgid = *g;
  else mgid = text_or_empty(entry, "message_group_id");
  if (mgid.empty()) return std::nullopt;
  const std::string* kind = cj::text_of(record, "kind");
  const std::string* sender_text = cj::text_of(record, "sender_login");
  const std::string sender = kind && *kind == "sent" ? std::string(own)
                             : sender_text           ? *sender_text
                                                     : std::string(contact);
  const std::string text = text_or_empty(record, "text");
  if (const std::string* t = cj::text_of(record, "client_timestamp")) time = *t;
  else time = text_or_empty(entry, "created_at");
  Json id = "archive_" + (cj::member(entry, "archive_id") ? entry["archive_id"].dump() : "null");
  const auto file_id = cj::as_i64(cj::member(record, "file_id"));
  Json out;
  if (file_id && present_not_null(record, "file_meta")) {
    const Json& meta = record["file_meta"];
    metas.emplace_back(FileMetaKey{*file_id, FileOwner{sender}}, meta);
    file_meta[std::to_string(*file_id)] = meta;
    out = build_file_message_json(std::move(id), sender, text, time, Json(mgid), *file_id, meta);
  } else {
    out = build_ui_message(std::move(id), sender, text, time, Json(mgid));
  }
  if (present_not_null(record, "reply_to")) out["reply_to"] = record["reply_to"];
  if (present_not_null(record, "forward_from")) out["forward_from"] = record["forward_from"];
  return out;
}

// load_history is the history load for one contact: cache, archive, new messages, merged.
asio::awaitable<AppResult<Json>> load_history(Backend& backend, SessionContext ctx, std::string contact,
                                              const ControlSender& send_control) {
  auto sd = session_data(backend.data, ctx);
  if (!sd) co_return fail(sd.error());
  co_await contact_locks().acquire(sd->device_dir.string() + '\n' + contact);
  ContactTurn turn{sd->device_dir.string() + '\n' + contact};

  MergeMap merge;
  std::map<std::string, Json> file_meta;
  FileMetaEntries metas;
  int64_t archive_pos = 0;
  if (auto cache = read_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind,
                                    contact);
      cache) {
    archive_pos = cj::as_i64(cj::member(*cache, "archive_id")).value_or(0);
    if (const Json* msgs = cj::member(*cache, "msgs"); msgs && msgs->is_array()) {
      for (const Json& r : *msgs) {
        std::string key = text_or_empty(r, "message_group_id");
        if (key.empty()) {
          // Records that came without a group id keep the key of their server id.
          const Json* id = cj::member(r, "id");
          if (!id) continue;
          key = "id_" + id->dump();
        }
        merge.insert(key, time_text_of(r), r);
      }
    }
    if (const Json* fm = cj::member(*cache, "file_meta"); fm && fm->is_object()) {
      for (const auto& [k, v] : fm->items()) file_meta[k] = v;
    }
    metas = cached_file_metas(*cache, ctx.login, contact);
  }
  if (auto stored = store_file_metas(backend.data, ctx, metas); !stored) co_return fail(stored.error());

  Json fetch = Json::object();
  fetch["peer_handle"] = core_storage::archive_peer_handle(sd->master_key, contact);
  fetch["since_archive_id"] = archive_pos;
  auto fetched = co_await post_session(backend.config, ctx, "archive_fetch", std::move(fetch));
  if (fetched && cj::is_true(*fetched, "success")) {
    if (const Json* entries = cj::member(*fetched, "entries"); entries && entries->is_array()) {
      for (const Json& e : *entries) {
        auto record = core_storage::archive_decrypt(sd->master_key, text_or_empty(e, "ciphertext"),
                                                    text_or_empty(e, "nonce"));
        if (!record) continue;
        if (auto aid = cj::as_i64(cj::member(e, "archive_id")); aid && *aid > archive_pos) archive_pos = *aid;
        std::string mgid, time;
        auto page = record_from_entry(metas, e, *record, ctx.login, contact, file_meta, mgid, time);
        if (page) merge.insert(mgid, time, std::move(*page));
      }
    }
  }
  if (auto stored = store_file_metas(backend.data, ctx, metas); !stored) co_return fail(stored.error());

  auto asked = co_await messages_since(backend, ctx, *sd, contact);
  if (!asked) co_return fail(std::move(asked.error()));
  const int64_t since = asked->since;
  Json& reply = asked->reply;

  ReceiveState st;
  st.max_id = since;
  std::vector<Json> list;
  std::optional<QueuedBatch> queued;
  // rewrite_cache replaces the contact's cache with the merged chat.
  auto rewrite_cache = [&] {
    list = merge.take();
    Json fm = Json::object();
    for (auto& [k, v] : file_meta) fm[k] = std::move(v);
    Json msgs = Json::array();
    for (const auto& r : list) msgs.push_back(r);
    Json value = {{"archive_id", archive_pos}, {"file_meta", std::move(fm)}, {"msgs", std::move(msgs)}};
    write_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind, contact, value);
  };
  if (cj::is_true(reply, "success")) {
    Json listed = reply.is_object() && reply.contains("messages") ? std::move(reply["messages"]) : Json();
    auto prepared = co_await prepare_messages(backend, ctx, std::move(listed), &merge);
    if (!prepared) co_return fail(std::move(prepared.error()));
    // As in the receive step: copies queued and the chat cached before the sessions are saved.
    auto s = backend.data.session.lock();
    if (!is_caller(*s, ctx)) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    open_messages(**s, backend.data, *sd, contact, *prepared, st, &merge, KnownGroups());
    for (auto& [k, v] : st.new_file_meta) file_meta[k] = std::move(v);
    queued = queue_archive_copies(backend.config.clock, *sd, st);
    rewrite_cache();
    (void)save_sessions(**s);
  } else {
    rewrite_cache();
  }
  co_await send_resets(backend, *sd, st, send_control);
  if (auto moved = advance_checkpoint(backend.data, *sd, contact, since, st.max_id); !moved) {
    co_return fail(moved.error());
  }
  co_await upload_archive_copies(backend, *sd, std::move(queued));
  co_await attach_thumbnails(backend, *sd, list);
  Json controls = std::move(st.controls);
  co_return Json{{"controls", std::move(controls)}, {"messages", records_json(std::move(list))}};
}

using SharedSender = std::shared_ptr<const ControlSender>;

Task fetch_new_messages(Backend& backend, CommandCall& call, SharedSender sender) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  co_return co_await receive_new_messages(backend, std::move(*ctx), std::move(*contact), *sender);
}

Task load_messages(Backend& backend, CommandCall& call, SharedSender sender) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  co_return co_await load_history(backend, std::move(*ctx), std::move(*contact), *sender);
}

Task load_messages_cached(Backend& backend, CommandCall& call) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto sd = session_data(backend.data, *ctx);
  if (!sd) co_return fail(sd.error());
  auto cache = read_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind,
                                *contact);
  if (!cache) co_return Json{{"cached", false}, {"messages", Json::array()}};
  FileMetaEntries metas = cached_file_metas(*cache, ctx->login, *contact);
  if (auto stored = store_file_metas(backend.data, *ctx, metas); !stored) co_return fail(stored.error());
  // The records are sorted where they were parsed: the reply is the cache's own array.
  Json messages = Json::array();
  if (auto msgs = cache->find("msgs"); msgs != cache->end() && msgs->is_array()) messages = std::move(*msgs);
  auto& records = messages.get_ref<Json::array_t&>();
  sort_by_client_timestamp(records);
  for (Json& r : records) {
    if (!wants_thumbnail(r)) continue;
    const Json* info = cj::member(r, "file_info");
    const auto id = info ? cj::as_i64(cj::member(*info, "id")) : std::nullopt;
    if (!id) continue;
    auto thumb = read_cache_value(sd->device_dir, sd->master_key, kFileCacheLabel, kThumbnailCacheKind,
                                  thumbnail_cache_name(*id));
    if (thumb && thumb->is_string()) r["file_info"]["thumbnail"] = std::move(*thumb);
  }
  co_return Json{{"cached", true}, {"messages", std::move(messages)}};
}

Task load_previews(Backend& backend, CommandCall& call) {
  auto logins = call.texts("contactLogins");
  if (!logins) co_return fail(logins.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto key = own_master_key(backend.data, *ctx);
  if (!key) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  std::map<std::string, std::string> handles;
  for (const std::string& login : *logins) handles[core_storage::archive_peer_handle(*key, login)] = login;
  Json body = Json::object();
  auto reply = co_await post_session(backend.config, *ctx, "last_archive_per_peer", std::move(body));
  if (!reply) co_return fail(std::move(reply.error()));
  Json previews = Json::object();
  if (const Json* entries = cj::member(*reply, "entries"); entries && entries->is_array()) {
    for (const Json& e : *entries) {
      auto it = handles.find(text_or_empty(e, "peer_handle"));
      if (it == handles.end()) continue;
      auto record = core_storage::archive_decrypt(*key, text_or_empty(e, "ciphertext"), text_or_empty(e, "nonce"));
      if (!record) continue;
      Json preview = preview_of(*record, ctx->login, it->second);
      // The page follows later edits and deletions of the previewed message by its group id;
      // a sent record carries it beside its sealed text only.
      const std::string* mgid = cj::text_of(*record, "message_group_id");
      if (!mgid) mgid = cj::text_of(e, "message_group_id");
      preview["message_group_id"] = mgid ? *mgid : std::string();
      previews[it->second] = std::move(preview);
    }
  }
  co_return Json{{"previews", std::move(previews)}};
}

Task poll_messages(Backend& backend, CommandCall& call) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto since = call.integer("sinceId");
  if (!since) co_return fail(since.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["contact_login"] = *contact;
  body["since_id"] = *since;
  auto reply = require_success(
      co_await post_session_bounded(backend.config, *ctx, "get_messages_since", std::move(body),
                                    kMessagesReplyBounds),
      "get_messages_since");
  if (!reply) co_return fail(std::move(reply.error()));

  Json listed = reply->is_object() && reply->contains("messages") ? std::move((*reply)["messages"]) : Json();
  auto prepared = co_await prepare_messages(backend, *ctx, std::move(listed), nullptr);
  if (!prepared) co_return fail(std::move(prepared.error()));

  auto s = backend.data.session.lock();
  if (!is_caller(*s, *ctx)) {
    co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  int64_t max_id = *since;
  Json out = Json::array();
  for (std::size_t i = 0; i < prepared->messages.size(); ++i) {
    const Json& m = prepared->messages[i];
    const int64_t id = cj::as_i64(cj::member(m, "id")).value_or(max_id);
    if (id > max_id) max_id = id;
    if (auto refused = first_contact_refusal(*(*s)->client, *prepared, i)) {
      out.push_back(Json{{"error", std::move(*refused)}, {"id", id}});
      continue;
    }
    auto in = core_client::receive_message(*(*s)->client, m);
    if (!in) {
      const auto k = in.error().kind;
      if (k == core_client::ReceiveKind::Duplicate || k == core_client::ReceiveKind::NoSession) continue;
      const std::string text = k == core_client::ReceiveKind::RatchetFailure
                                   ? "rekey: " + in.error().text
                                   : in.error().text;
      out.push_back(Json{{"error", text}, {"id", id}});
      continue;
    }
    const std::string* kind = cj::text_of(in->payload, "kind");
    if (kind && *kind == "rekey_ping") continue;
    const Json* ts = cj::member(m, "client_timestamp");
    const Json* mgid = cj::member(m, "message_group_id");
    out.push_back(Json{{"client_timestamp", ts ? *ts : Json()},
                       {"id", id},
                       {"message_group_id", mgid ? *mgid : Json()},
                       {"sealed", in->sealed},
                       {"sender_login", in->sender_login},
                       {"text", text_or_empty(in->payload, "text")}});
  }
  (void)save_sessions(**s);
  co_return Json{{"max_id", max_id}, {"messages", std::move(out)}, {"success", true}};
}

}  // namespace

bool throttle_key_at(std::string_view key, int64_t now_ms) {
  static std::mutex mutex;
  static std::map<std::string, int64_t, std::less<>> last;
  std::lock_guard lock(mutex);
  auto it = last.find(key);
  const int64_t before = it == last.end() ? 0 : it->second;
  if (now_ms - before < kResetThrottleMs) return false;
  last.insert_or_assign(std::string(key), now_ms);
  return true;
}

bool throttle_key(const Clock& clock, std::string_view key) { return throttle_key_at(key, now_ms(clock)); }

std::optional<int64_t> parse_file_id_key(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string text;
  if (negative) text.push_back('-');
  text.append(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

FileMetaEntries cached_file_metas(const Json& cache, std::string_view own, std::string_view contact) {
  FileMetaEntries out;
  const Json* fm = cj::member(cache, "file_meta");
  const Json* msgs = cj::member(cache, "msgs");
  if (!fm || !fm->is_object() || !msgs || !msgs->is_array()) return out;
  // Shown is who of the chat's two sides shows a file, with the own record's copy of its metadata.
  struct Shown {
    bool by_contact = false;
    bool by_own = false;
    const Json* own_meta = nullptr;
  };
  std::map<int64_t, Shown> shown;
  for (const Json& r : *msgs) {
    const Json* info = cj::member(r, "file_info");
    const auto id = info ? cj::as_i64(cj::member(*info, "id")) : std::nullopt;
    const std::string* sender = cj::text_of(r, "sender_login");
    if (!id || !sender) continue;
    if (*sender == contact) {
      shown[*id].by_contact = true;
    } else if (*sender == own) {
      Shown& s = shown[*id];
      s.by_own = true;
      if (const Json* m = cj::member(*info, "file_meta"); m && !m->is_null()) s.own_meta = m;
    }
  }
  for (const auto& [k, v] : fm->items()) {
    const auto id = parse_file_id_key(k);
    const auto it = id ? shown.find(*id) : shown.end();
    if (it == shown.end()) continue;
    if (it->second.by_contact) out.emplace_back(FileMetaKey{*id, FileOwner{std::string(contact)}}, v);
    // The map keeps one entry per id: when the contact showed the file too, the entry may be
    // the contact's, so the user's own gets its record's copy and never the map's.
    if (it->second.by_own && !it->second.by_contact) {
      out.emplace_back(FileMetaKey{*id, FileOwner{std::string(own)}}, v);
    } else if (it->second.by_own && it->second.own_meta) {
      out.emplace_back(FileMetaKey{*id, FileOwner{std::string(own)}}, *it->second.own_meta);
    }
  }
  return out;
}

std::string time_text_of(const Json& record) {
  if (const std::string* t = cj::text_of(record, "client_timestamp")) return *t;
  if (const std::string* t = cj::text_of(record, "timestamp")) return *t;
  return {};
}

void sort_by_client_timestamp(std::vector<Json>& records) {
  // Each key is looked up once; std::string_view compares as unsigned bytes through
  // char_traits<char>. A chat is mostly in order already, which costs one pass.
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string* t = cj::text_of(records[i], "client_timestamp");
    keys.emplace_back(t ? std::string_view(*t) : std::string_view(), i);
  }
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(keys.begin(), keys.end(), by_key)) return;
  std::stable_sort(keys.begin(), keys.end(), by_key);
  std::vector<Json> sorted;
  sorted.reserve(records.size());
  for (const auto& k : keys) sorted.push_back(std::move(records[k.second]));
  records = std::move(sorted);
}

int64_t checkpoint_of(const Json& checkpoint, std::string_view contact) {
  return cj::as_i64(cj::member(checkpoint, contact)).value_or(0);
}

bool MergeMap::insert(const std::string& key, std::string time, Json record) {
  if (!index_.insert(key).second) return false;
  items_.emplace_back(std::move(time), std::move(record));
  return true;
}

std::vector<Json> MergeMap::take() {
  std::vector<std::pair<std::string, Json>> items = std::move(items_);
  items_.clear();
  index_.clear();
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  std::vector<Json> out;
  out.reserve(items.size());
  for (auto& [t, r] : items) out.push_back(std::move(r));
  return out;
}

Json preview_of(const Json& record, std::string_view own_login, std::string_view peer_login) {
  const std::string* kind = cj::text_of(record, "kind");
  const std::string* sender = cj::text_of(record, "sender_login");
  Json preview = Json::object();
  preview["sender_login"] = kind && *kind == "sent" ? std::string(own_login)
                            : sender                ? *sender
                                                    : std::string(peer_login);
  preview["text"] = text_or_empty(record, "text");
  preview["client_timestamp"] = text_or_empty(record, "client_timestamp");
  const auto file_id = cj::as_i64(cj::member(record, "file_id"));
  if (!file_id || !present_not_null(record, "file_meta")) {
    preview["file_info"] = nullptr;
    return preview;
  }
  const Json& meta = record["file_meta"];
  auto copy_or = [&](std::string_view key, Json fallback) {
    const Json* v = cj::member(meta, key);
    return v ? *v : fallback;
  };
  const std::string type = text_or_empty(meta, "type");
  preview["file_info"] = Json{{"id", *file_id},
                              {"type", type},
                              {"is_voice", copy_or("is_voice", false)},
                              {"is_circle", copy_or("is_circle", false)},
                              {"is_image_only", copy_or("is_image_only", false)},
                              {"is_video", type.starts_with("video/")},
                              {"album_id", copy_or("album_id", nullptr)},
                              {"name", copy_or("name", nullptr)}};
  return preview;
}

asio::awaitable<void> upload_queued_archive(Backend& backend, SessionContext ctx) {
  auto sd = session_data(backend.data, ctx);
  if (!sd) co_return;
  co_await upload_archive_copies(backend, *sd);
}

void register_messaging_handlers(Dispatcher& dispatcher, ControlSender send_control) {
  auto sender = std::make_shared<const ControlSender>(std::move(send_control));
  dispatcher.set_task("fetch_new_messages", [sender](Backend& backend, CommandCall& call) {
    return fetch_new_messages(backend, call, sender);
  });
  dispatcher.set_task("load_messages", [sender](Backend& backend, CommandCall& call) {
    return load_messages(backend, call, sender);
  });
  dispatcher.set_task("load_messages_cached", load_messages_cached);
  dispatcher.set_task("load_previews", load_previews);
  dispatcher.set_task("poll_messages", poll_messages);
}

}  // namespace orvanta
