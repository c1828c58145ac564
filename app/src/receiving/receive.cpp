/*
 * Runs the receive step for one contact and holds the parts that the poll shares with it. A step
 * takes the contact's turn, asks for messages after the checkpoint, looks up published keys for
 * unknown sealed senders, and then opens the list under the session lock. Opening spends message
 * keys, so the order afterwards matters: history copies are queued, the chat cache is written, the
 * sessions are saved, and only then does the checkpoint move. A snapshot taken before opening lets
 * the step put the sessions back when nothing could be kept. Network calls happen outside the
 * session lock, so each stage that takes it again first checks that the login is still the
 * caller's.
 */
#include "receiving/receive.hpp"

#include "receiving/internal.hpp"

#include "base/chatutil.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"
#include "render/message_record.hpp"
#include "store/storage.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/sealed_sender.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

namespace orvanta {
namespace receiving_detail {
namespace {

// Stands in when no cache object can be read; the step appends into "msgs" and "file_meta" only if
// they exist with the right type, so both must be present here.
Json empty_cache() {
  return Json{{"archive_id", 0}, {"file_meta", Json::object()}, {"msgs", Json::array()}};
}

// parse_wire turns a wire sent as text into its object, so the core reads it in place; a text
// that does not parse stays for the core to refuse with its own words.
void parse_wire(Json& message) {
  auto it = message.find("wire");
  if (it == message.end() || !it->is_string()) return;
  if (auto parsed = cj::parse(it->get_ref<const std::string&>())) *it = std::move(*parsed);
}

// Opens just the sealed sender envelope, with the client left unchanged, to learn which login,
// device and signing key it names. A wire of another type, an envelope that does not open, or one
// with an empty login or device gives nothing. The result is a claim until first_contact_refusal
// has compared its key with the published one.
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
  // An unsuccessful reply, a missing key and one that does not decode all end as nullopt, which
  // first_contact_refusal later treats as no match.
  if (!cj::is_true(reply, "success")) return std::nullopt;
  const Json* identity = cj::member(reply, "identity");
  const std::string* sik = identity ? cj::text_of(*identity, "sik") : nullptr;
  if (!sik) return std::nullopt;
  auto bytes = orvanta_core::codec::base64_decode(*sik);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// no_such_login tells a key lookup answered "no such user" (404) from one that may pass later:
// anyone can name a login that does not exist, and such an envelope must not hold back the rest
// of the chat, but a passing refusal must not drop a genuine first message.
bool no_such_login(const AppError& e) { return e.code == ErrorCode::Refused && e.status == 404; }

// message_key is how a chat tells its records apart: the group id, else the server id (records
// that came without a group id); empty when the message has neither.
std::string message_key(const Json& m) {
  std::string mgid = text_or_empty(m, "message_group_id");
  if (!mgid.empty()) return mgid;
  const Json* id = cj::member(m, "id");
  // The id is written as JSON: the number 12 gives "id_12", while the text "12" keeps its quotes
  // in the key and so is a different record.
  return id ? "id_" + id->dump() : std::string();
}

// Picks from the cache the records that the server has listed again. Only keys of the listed
// messages are collected, so the result stays as small as the list however long the chat is; when
// two cached records share a key, the first stays.
KnownRecords cached_records(const Json& cache, const std::vector<Json>& listed) {
  std::unordered_set<std::string> wanted;
  KnownRecords known;
  for (const Json& m : listed)
    if (std::string k = message_key(m); !k.empty()) wanted.insert(std::move(k));
  const Json* msgs = cj::member(cache, "msgs");
  if (wanted.empty() || !msgs || !msgs->is_array()) return known;
  for (const Json& r : *msgs) {
    std::string k = message_key(r);
    if (!k.empty() && wanted.contains(k)) known.try_emplace(std::move(k), r);
  }
  return known;
}

// Puts back what take_snapshot copied and uses the snapshot up. The byte count goes back together
// with the buffer it measures, so the two keep agreeing.
void restore_snapshot(core_client::Client& client, StepSnapshot&& snap) {
  auto& manager = client.sessions;
  orvanta_core::session::restore_sessions(manager, std::move(snap.sessions));
  manager.prekeys = std::move(snap.prekeys);
  manager.inbound_buffer = std::move(snap.buffered);
  manager.inbound_buffer_bytes = snap.buffered_bytes;
}

// log_unopened writes one line about a message that did not open: who sent it and the core's
// words, never its content. Names come from outside, so control characters are escaped.
void log_unopened(std::string_view login, std::string_view device, std::string_view why) {
  std::string line = "orvanta: a message from ";
  auto put = [&](std::string_view text) {
    // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 names
    // pass unchanged, and keeps both hex indexes within 0 to 15. A newline, 0x0a, becomes the four
    // characters \x0a and cannot start a second log line.
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        line += "\\x";
        line += kHex[c >> 4];
        line += kHex[c & 15];
      } else {
        line += static_cast<char>(c);
      }
    }
  };
  put(login);
  line += " device ";
  put(device);
  line += " did not open: ";
  put(why);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// Reads the checkpoint under the session lock, the same lock advance_checkpoint holds when it
// writes. A contact without a stored id gives 0, so the request asks from the start.
AppResult<int64_t> read_since(AppData& app, const SessionData& sd, const std::string& contact) {
  auto s = app.session.lock();
  if (!is_caller(*s, sd.ctx)) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  return checkpoint_of(load_msg_checkpoint(sd.device_dir), contact);
}

}  // namespace

// Does the waiting that opening needs, ahead of time, because open_messages runs under the session
// lock and cannot await. It works in two passes: under the lock it reads the claims and notes
// logins whose device has no session, then with the lock released it fetches their keys. A list
// that is not an array gives an empty result.
asio::awaitable<AppResult<Prepared>> prepare_messages(Backend& backend, const SessionContext& ctx, Json list) {
  Prepared p;
  if (list.is_array()) {
    p.messages.reserve(list.size());
    for (Json& m : list) {
      p.messages.push_back(std::move(m));
      parse_wire(p.messages.back());
    }
  }
  // claims runs parallel to messages: index i in one belongs to index i in the other, and later
  // stages rely on that.
  p.claims.resize(p.messages.size());
  // A set, so ten first messages from one login cost one key lookup.
  std::set<std::string> unknown;
  {
    auto s = backend.data.session.lock();
    if (!is_caller(*s, ctx)) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    const core_client::Client& client = *(*s)->client;
    for (std::size_t i = 0; i < p.messages.size(); ++i) {
      p.claims[i] = sealed_claim(client, p.messages[i]);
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
    // An unknown login goes on with no published key, and its messages are refused one by one
    // later. Another failure ends the whole step here, before anything is opened or the checkpoint
    // moves, so the same messages are listed again next time.
    if (!reply && !no_such_login(reply.error())) co_return fail(std::move(reply.error()));
    p.published[login] = reply ? published_sik(*reply) : std::nullopt;
  }
  co_return p;
}

std::optional<std::string> first_contact_refusal(const core_client::Client& client, const Prepared& p,
                                                 std::size_t i) {
  const auto& claim = p.claims[i];
  // The session is looked up at the moment of opening, not taken from prepare_messages, so one
  // that an earlier message of the same list set up already counts. Messages without a sealed
  // claim are not judged here.
  if (!claim || orvanta_core::session::has_session(client.sessions, claim->login, claim->device)) {
    return std::nullopt;
  }
  // Passing needs all of it: a lookup result, a published key in it, a carried key that decodes,
  // and equal bytes. If one is missing the message is refused, so a sealed envelope cannot open a
  // first session under a login whose key it does not carry.
  auto it = p.published.find(claim->login);
  auto carried = orvanta_core::codec::base64_decode(claim->sik);
  if (it != p.published.end() && it->second && carried && *carried == *it->second) return std::nullopt;
  return "sealed sender " + claim->login + ":" + claim->device + " does not sign with the key published for " +
         claim->login;
}

// Copies the state that opening may change, for restore_snapshot. Sessions are copied only for the
// senders in the list, while the prekeys and the inbound buffer are copied whole. It must run
// before open_messages, or the spent state would be what gets restored.
StepSnapshot take_snapshot(const core_client::Client& client, const Prepared& prepared) {
  const auto& manager = client.sessions;
  std::vector<orvanta_core::session::SessionKey> keys;
  for (std::size_t i = 0; i < prepared.messages.size(); ++i) {
    const Json& m = prepared.messages[i];
    // Both names are taken, the one on the message and the one inside the sealed envelope, since
    // they can differ and either may point to the session that moves.
    keys.push_back({text_or_empty(m, "sender_login"), text_or_empty(m, "sender_device_id")});
    if (const auto& claim = prepared.claims[i]) keys.push_back({claim->login, claim->device});
  }
  // unique drops only neighbours that are equal, so the keys have to be sorted first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return {orvanta_core::session::snapshot_sessions(manager, keys), manager.prekeys, manager.inbound_buffer,
          manager.inbound_buffer_bytes};
}

// Opens the list in order and sorts each result into the state: records for the chat, controls,
// archive entries, reset candidates and a count of unopened messages. The caller holds the session
// lock and has taken the snapshot. With a merge map, new records go there instead of into the
// state's records. Nothing is written to disk here; the caller does that from the state.
void open_messages(UserSession& session, AppData& app, const SessionData& sd, const std::string& contact,
                   const Prepared& prepared, ReceiveState& st, MergeMap* merge, const KnownRecords& known) {
  core_client::Client& client = *session.client;
  const std::string& own = sd.ctx.login;
  for (std::size_t i = 0; i < prepared.messages.size(); ++i) {
    const Json& m = prepared.messages[i];
    const auto id = cj::as_i64(cj::member(m, "id"));
    // Raised before any branch below can leave the loop, so refused, duplicate and unopened
    // messages also count towards the new checkpoint and do not come back on each step.
    if (id && *id > st.max_id) st.max_id = *id;
    const std::string mgid = text_or_empty(m, "message_group_id");
    const std::string key = message_key(m);
    const auto cached = key.empty() ? known.end() : known.find(key);
    // The message may be known from the cache or already gathered in the merge map. Without any
    // key it cannot be matched, so it counts as new.
    const bool stored = cached != known.end() || (merge && !key.empty() && merge->contains(key));
    if (auto refused = first_contact_refusal(client, prepared, i)) {
      ++st.unopened;
      log_unopened(prepared.claims[i]->login, prepared.claims[i]->device, *refused);
      continue;
    }

    auto in = core_client::receive_message(client, m);
    // A message listed again after an interrupted step either opens once more or reports
    // Duplicate. Both return the cached record, marked not fresh, so the answer shows it without
    // it being cached a second time.
    if (cached != known.end() && (in || in.error().kind == core_client::ReceiveKind::Duplicate)) {
      st.records.push_back(cached->second);
      st.fresh.push_back(false);
    }
    if (!in) {
      const auto kind = in.error().kind;
      // A duplicate was opened before, so it is neither counted nor logged as unopened.
      if (kind == core_client::ReceiveKind::Duplicate) continue;
      const std::string login = text_or_empty(m, "sender_login");
      const std::string device = text_or_empty(m, "sender_device_id");
      ++st.unopened;
      log_unopened(login, device, in.error().text);
      if (kind != core_client::ReceiveKind::NoSession) continue;
      // A reset is worth asking for only when the sender is fully named, is another login, and
      // still has no session; other failures are counted and logged but never become candidates.
      if (!login.empty() && !device.empty() && login != own &&
          !orvanta_core::session::has_session(client.sessions, login, device)) {
        st.reset_candidates.emplace_back(login, device);
      }
      continue;
    }
    // Tested only after receive_message, because the session has to advance past this message even
    // when its record is already stored.
    if (stored) continue;
    const Json& payload = in->payload;
    const std::string* kind = cj::text_of(payload, "kind");
    if (kind && *kind == "rekey_ping") continue;
    const std::string ts = text_or_empty(m, "client_timestamp");
    // Controls go to the caller in the answer and leave the loop here, so they reach neither the
    // chat cache nor the archive.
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
    // A message that names no receiver is taken as sent to this login.
    const std::string receiver = receiver_text ? *receiver_text : own;
    const Json id_value = cj::member(m, "id") ? m["id"] : Json();

    Json record;
    if (file_id && has_meta) {
      // Keyed by file id and sender together, so the same id from another sender does not replace
      // this entry.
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
        merge->insert(mgid.empty() ? "id_" + id_value.dump() : mgid, ts, record);
      } else {
        // records and fresh grow together, one flag for each record; the cache write indexes both
        // with the same i.
        st.records.push_back(std::move(record));
        st.fresh.push_back(true);
      }
    }

    // The archive files a message under the other side of the conversation. With own login A, a
    // message from B is "received" under B, while a copy of A's message to B is "sync" and also
    // goes under B.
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
    // try_emplace reports whether the peer is new, so the handle is derived once per peer and
    // reused for later messages in the list.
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

asio::awaitable<void> send_resets(Backend& backend, const SessionData& sd, ReceiveState& st,
                                  const ControlSender& send_control) {
  std::set<std::string> taken;
  for (const auto& [login, device] : st.reset_candidates) {
    // Several failed messages from one login lead to at most one reset in a step.
    if (!taken.insert(login).second) continue;
    bool due = false;
    {
      // Checked again after the whole pass, since a later message of the list may have set the
      // session up. The braces release the lock before the send is awaited.
      auto s = backend.data.session.lock();
      due = is_caller(*s, sd.ctx) &&
            !orvanta_core::session::has_session((*s)->client->sessions, login, device);
    }
    // The throttle is asked last because asking records a pass; asked earlier, a reset that is not
    // due would use up the login's 30 seconds.
    if (due && send_control && throttle_key(backend.config.clock, login)) {
      Json ctrl = {{"type", "session_reset"}};
      co_await send_control(backend, sd.ctx, login, std::move(ctrl));
    }
  }
}

AppResult<void> advance_checkpoint(AppData& app, const SessionData& sd, const std::string& contact,
                                   int64_t since, int64_t max_id) {
  // With nothing newer than the starting id there is no write, and the stored id cannot go down.
  if (max_id <= since) return {};
  auto s = app.session.lock();
  if (!is_caller(*s, sd.ctx)) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  advance_msg_checkpoint(sd.device_dir, contact, max_id);
  return {};
}

// Decides whether the opened state may become permanent, and must run under the same session lock
// as the opening. On failure the sessions in memory return to the snapshot, so the caller can
// report the error and the messages can be opened again later.
AppResult<void> settle_sessions(UserSession& session, StepSnapshot&& snap, bool to_keep, const CacheWrite& cache,
                                const Queued& queued) {
  // One durable place is enough. If the cache write failed but the queued copies are on disk, the
  // messages survive in the history and the sessions may be saved; when there was nothing to keep,
  // neither is needed.
  if (to_keep && !cache.durable && !queued.durable) {
    // Without this the message keys would stay spent in memory, and the next try could not open
    // messages that were kept nowhere.
    restore_snapshot(*session.client, std::move(snap));
    for (const auto& b : queued.batches)
      if (!b.path.empty()) remove_archive_pending(b.path);  // the next step queues them again
    return fail(ErrorCode::Local, cache.error ? *cache.error : queued.error.value_or("nothing was written"));
  }
  // A failed save also rolls back, so memory does not run ahead of the stored sessions. The cache
  // and queue stay as written; the next step finds the records by key and does not add them again.
  if (auto saved = save_sessions(session); !saved) {
    restore_snapshot(*session.client, std::move(snap));
    return fail(ErrorCode::Local, std::move(saved.error()));
  }
  return {};
}

// Returns the starting id with the reply, so the caller later compares against the id the request
// really used. The checkpoint is read afresh here, so the contact's turn must already be held.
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

namespace {

// receive_new_messages is the receive step for one contact.
asio::awaitable<AppResult<Json>> receive_new_messages(Backend& backend, SessionContext ctx,
                                                      std::string contact,
                                                      const ControlSender& send_control) {
  auto sd = session_data(backend.data, ctx);
  if (!sd) co_return fail(sd.error());
  // Taken before the checkpoint is read, so two steps for one contact cannot fetch from the same
  // id. The key joins device directory and contact, so other contacts, and other devices'
  // directories, do not wait.
  co_await contact_locks().acquire(sd->device_dir.string() + '\n' + contact);
  ContactTurn turn{sd->device_dir.string() + '\n' + contact};

  auto asked = co_await messages_since(backend, ctx, *sd, contact);
  if (!asked) co_return fail(std::move(asked.error()));
  const int64_t since = asked->since;
  Json& reply = asked->reply;
  const Json* list = cj::member(reply, "messages");
  if (!cj::is_true(reply, "success") || !list || !list->is_array() || list->empty()) {
    // Even with nothing to open, copies left queued by earlier steps get another chance to upload.
    co_await upload_archive_copies(backend, *sd);
    co_return Json{{"messages", Json::array()}};
  }

  Json listed = std::move(reply["messages"]);
  auto prepared = co_await prepare_messages(backend, ctx, std::move(listed));
  if (!prepared) co_return fail(std::move(prepared.error()));
  ReceiveState st;
  st.max_id = since;
  Queued queued;
  {
    // What the pass opens is on disk, the history copies queued and the records cached, before
    // the sessions that spent its message keys are saved: a crash at any point loses nothing,
    // and a message listed again after one is opened again but not stored twice.
    auto s = backend.data.session.lock();
    // The lock taken above is held from here until the sessions are settled, with no wait in
    // between, so nobody else can move a session between the snapshot and the save.
    if (!is_caller(*s, ctx)) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    auto cache = read_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind,
                                  contact);
    Json value = cache && cache->is_object() ? std::move(*cache) : empty_cache();
    StepSnapshot snap = take_snapshot(*(*s)->client, *prepared);
    open_messages(**s, backend.data, *sd, contact, *prepared, st, nullptr,
                  cached_records(value, prepared->messages));
    const bool fresh = std::find(st.fresh.begin(), st.fresh.end(), true) != st.fresh.end();
    // A message that belongs to another chat makes an archive entry but no fresh record. Then the
    // cache is not written, yet the step still has something to keep and the queue alone must be
    // durable.
    const bool to_keep = fresh || !st.archive_entries.empty();
    queued = queue_archive_copies(backend.config.clock, *sd, st);
    CacheWrite cached;
    if (fresh) {
      if (auto it = value.find("msgs"); it != value.end() && it->is_array()) {
        for (std::size_t i = 0; i < st.records.size(); ++i)
          if (st.fresh[i]) it->push_back(st.records[i]);
      }
      if (auto it = value.find("file_meta"); it != value.end() && it->is_object()) {
        for (const auto& [k, v] : st.new_file_meta) (*it)[k] = v;
      }
      cached = write_chat_cache(*sd, contact, value);
    }
    if (auto settled = settle_sessions(**s, std::move(snap), to_keep, cached, queued); !settled) {
      co_return fail(std::move(settled.error()));
    }
  }
  co_await send_resets(backend, *sd, st, send_control);
  // Moves last of the stored state. If the process stops before this, the same messages are listed
  // again, and those already cached are answered from the cache.
  if (auto moved = advance_checkpoint(backend.data, *sd, contact, since, st.max_id); !moved) {
    co_return fail(moved.error());
  }
  co_await upload_archive_copies(backend, *sd, std::move(queued.batches));
  // Runs after the cache was written from its own copies, so what it adds to these records goes
  // into the answer and not into the cache.
  co_await attach_thumbnails(backend, *sd, st.records);
  Json controls = std::move(st.controls);
  co_return with_unopened(
      Json{{"controls", std::move(controls)}, {"messages", records_json(std::move(st.records))}}, st.unopened);
}

}  // namespace
}  // namespace receiving_detail

using namespace receiving_detail;

// The sender is held by value in this coroutine because the receive step only borrows it by
// reference across its waits; it must not be null.
Task fetch_new_messages(Backend& backend, CommandCall& call, SharedSender sender) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  co_return co_await receive_new_messages(backend, std::move(*ctx), std::move(*contact), *sender);
}

// Only a pass moves the stored time. After a pass at 100000, a call at 129999 is refused and one
// at 130000 passes, becoming the new start; refused calls in between do not prolong the wait. A
// key not seen before counts from 0, so it passes at once for any time of at least 30000.
bool throttle_key_at(std::string_view key, int64_t now_ms) {
  static std::mutex mutex;
  // The transparent comparison lets find take the string_view directly; a string is built only
  // when a pass is stored.
  static std::map<std::string, int64_t, std::less<>> last;
  std::lock_guard lock(mutex);
  auto it = last.find(key);
  const int64_t before = it == last.end() ? 0 : it->second;
  if (now_ms - before < kResetThrottleMs) return false;
  last.insert_or_assign(std::string(key), now_ms);
  return true;
}

bool throttle_key(const Clock& clock, std::string_view key) { return throttle_key_at(key, now_ms(clock)); }

int64_t checkpoint_of(const Json& checkpoint, std::string_view contact) {
  return cj::as_i64(cj::member(checkpoint, contact)).value_or(0);
}

}  // namespace orvanta
