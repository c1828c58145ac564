#include "sending/delivery.hpp"

#include "sending/outbox.hpp"

#include "base/chatutil.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"
#include "render/message_record.hpp"
#include "store/storage.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <utility>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace core_client = orvanta_core::client;
namespace core_storage = orvanta_core::storage;

constexpr std::string_view kGetPrekeyBundle = "get_prekey_bundle";
constexpr std::string_view kSendMessage = "send_message";

std::string text_member(const Json& object, std::string_view key) {
  const std::string* text = cj::text_of(object, key);
  return text ? *text : std::string();
}

// present_member is a member that is there and not null (a page's optional reference).
std::optional<Json> present_member(const Json& object, std::string_view key) {
  const Json* v = cj::member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// compact is the JSON text that is encrypted or stored; text that is not UTF-8 is replaced
// rather than thrown over.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// owned_by tells whether the session is the one ctx was taken from.
bool owned_by(const std::optional<UserSession>& session, const SessionContext& ctx) {
  return session.has_value() && session->login == ctx.login && session->device_id == ctx.device_id;
}

// own_device_dir is the device directory of ctx's session; none when that session is gone or
// replaced, or has no directory.
std::optional<fs::path> own_device_dir(AppData& app, const SessionContext& ctx) {
  auto session = app.session.lock();
  if (!owned_by(*session, ctx) || (*session)->device_dir.empty()) return std::nullopt;
  return (*session)->device_dir;
}

// OwnStore is the caller's device directory with the key that seals its queue entries.
struct OwnStore {
  fs::path dir;
  orvanta_core::SecretBytes key;
};

std::optional<OwnStore> own_store(AppData& app, const SessionContext& ctx) {
  auto session = app.session.lock();
  if (!owned_by(*session, ctx) || (*session)->device_dir.empty() || !(*session)->client) {
    return std::nullopt;
  }
  const auto& key = (*session)->client->master_key;
  return OwnStore{(*session)->device_dir, orvanta_core::SecretBytes(key.begin(), key.end())};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Sealed is one message encrypted for every target device, with the sender's history copy.
struct Sealed {
  Json envelopes = Json::array();
  Json archive_self = nullptr;
};

// SealInput is what the encryption step takes; the pointers are optional members.
struct SealInput {
  std::string_view receiver;
  std::string_view plaintext;
  const Json* receiver_bundle = nullptr;
  const Json* own_bundle = nullptr;  // null: the receiver's devices only
  const Json* archive = nullptr;     // null: no history copy
  std::string_view mgid;
};

// seal_for_devices encrypts under the session lock, which it holds through the saves of the
// sessions it advanced and the prekey store, so they are on disk before the message leaves; a
// failed save is the error, the envelopes are dropped and the sessions are as they were before.
// Only ctx's own session is used. No envelope means nothing changed, and nothing is saved. It
// runs on the loop like the queue writes around it: a message's ratchet steps and small sealed
// writes cost less than a hop to the compute pool and back.
AppResult<Sealed> seal_for_devices(AppData& app, const SessionContext& ctx, const SealInput& in) {
  auto locked = app.session.lock();
  if (!owned_by(*locked, ctx) || !(*locked)->client) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  UserSession& session = **locked;
  auto& manager = session.client->sessions;
  // The sessions are sealed in place but put back as they were unless the message may leave:
  // retries of an unsaved delivery must not spend chain steps the peer would keep keys for.
  const std::vector<SessionKey> touched =
      core_client::delivery_targets(*session.client, in.receiver, *in.receiver_bundle, in.own_bundle);
  orvanta_core::session::SessionSnapshot before =
      orvanta_core::session::snapshot_sessions(manager, touched);
  auto envelopes = core_client::encrypt_for_user(
      *session.client, in.receiver, orvanta_core::as_bytes(in.plaintext), *in.receiver_bundle,
      in.own_bundle);
  if (!envelopes) {
    orvanta_core::session::restore_sessions(manager, std::move(before));
    return local_error(std::move(envelopes.error()));
  }
  Sealed out;
  if (envelopes->empty()) return out;
  for (const auto& e : *envelopes) out.envelopes.push_back(e);

  if (in.archive) {
    const auto& key = session.client->master_key;
    // A history copy that cannot be made leaves the message without one; it is still sent.
    if (auto entry = core_storage::archive_encrypt(key, *in.archive)) {
      const Json* ciphertext = cj::member(*entry, "ciphertext");
      const Json* nonce = cj::member(*entry, "nonce");
      out.archive_self = Json{{"ciphertext", ciphertext ? *ciphertext : Json()},
                              {"message_group_id", in.mgid},
                              {"nonce", nonce ? *nonce : Json()},
                              {"peer_handle", core_storage::archive_peer_handle(key, in.receiver)}};
    }
  }
  // A chain step that is not on disk would be taken again after a restart, sealing another
  // message under the same key and nonce: without the saves nothing may be posted.
  if (!session.device_dir.empty()) {
    auto saved = save_named_sessions(session, touched);
    if (saved) saved = save_prekeys(session);
    if (!saved) {
      orvanta_core::session::restore_sessions(manager, std::move(before));
      return local_error(std::move(saved.error()));
    }
  }
  return out;
}

// Bundles are the receiver's "get_prekey_bundle" reply and the own one when it said success.
struct Bundles {
  Json receiver;
  std::optional<Json> own;
};

// fetch_bundles asks for the receiver's bundle (its failure or refusal is the error) and then
// the sender's own (whose failure only means no envelopes for the sender's other devices).
asio::awaitable<AppResult<Bundles>> fetch_bundles(Backend& backend, const SessionContext& ctx,
                                                  const std::string& receiver) {
  Json receiver_body = Json::object();
  receiver_body["contact_login"] = receiver;
  auto receiver_reply = require_success(
      co_await post_session(backend.config, ctx, kGetPrekeyBundle, std::move(receiver_body)),
      kGetPrekeyBundle);
  if (!receiver_reply) co_return fail(std::move(receiver_reply.error()));
  Json own_body = Json::object();
  own_body["contact_login"] = ctx.login;
  auto own_reply = co_await post_session(backend.config, ctx, kGetPrekeyBundle, std::move(own_body));
  Bundles out{std::move(*receiver_reply), std::nullopt};
  if (own_reply && says_success(*own_reply)) out.own = std::move(*own_reply);
  co_return out;
}

// write_entries writes an entry's resend file and, for a fresh entry, its pending file.
asio::awaitable<void> write_entries(const Clock& clock, const std::optional<OwnStore>& store,
                                    const PendingEntry& e, const Json& entry, bool fresh) {
  if (!store) co_return;
  if (fresh) save_pending(store->dir, store->key, e.mgid, entry);
  save_resend_entry(clock, store->dir, store->key, e.receiver_login, e.mgid, entry);
}

// five_key_request is the request of a control message or a single-shot send: no file id and
// no history copy.
SendMessageRequest five_key_request(std::string receiver, Json envelopes, std::string nonce,
                                    const Clock& clock) {
  SendMessageRequest r;
  r.receiver_login = std::move(receiver);
  r.envelopes = std::move(envelopes);
  r.nonce = std::move(nonce);
  r.client_timestamp = now_iso8601(clock);
  r.message_group_id = random_uuid();
  return r;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------

Json PendingEntry::to_json() const {
  Json out = Json::object();
  out["archive"] = archive;
  out["file_id"] = file_id;
  out["mgid"] = mgid;
  out["payload"] = payload;
  out["receiver_login"] = receiver_login;
  out["ts"] = ts;
  out["v"] = 1;
  return out;
}

PendingEntry PendingEntry::from_json(const Json& entry) {
  PendingEntry e;
  e.mgid = text_member(entry, "mgid");
  e.ts = text_member(entry, "ts");
  e.receiver_login = text_member(entry, "receiver_login");
  if (const Json* v = cj::member(entry, "file_id")) e.file_id = *v;
  if (const Json* v = cj::member(entry, "payload")) e.payload = *v;
  if (const Json* v = cj::member(entry, "archive")) e.archive = *v;
  return e;
}

Json SendMessageRequest::to_json() const {
  Json out = Json::object();
  if (archive_self) out["archive_self"] = *archive_self;
  out["client_timestamp"] = client_timestamp;
  out["envelopes"] = envelopes;
  if (file_id) out["file_id"] = *file_id;
  out["message_group_id"] = message_group_id;
  out["nonce"] = nonce;
  out["receiver_login"] = receiver_login;
  return out;
}

// ---- Delivery ---------------------------------------------------------------------------------

bool is_duplicate_error(std::string_view text) {
  return text.find("\xD0\x94\xD1\x83\xD0\xB1") != std::string_view::npos;  // "Дуб"
}

bool is_duplicate_refusal(const AppError& error) {
  const bool refused_status = error.status != 0 && (error.status < 200 || error.status > 299);
  return error.code == ErrorCode::Refused && refused_status && is_duplicate_error(error.server_error);
}

asio::awaitable<AppResult<Json>> send_via_outbox(Backend& backend, SessionContext ctx,
                                                 std::string mgid, Json body) {
  std::optional<fs::path> outbox;
  if (auto dir = own_device_dir(backend.data, ctx)) outbox = outbox_path(*dir, mgid);
  // Without the file the post still goes out; only a later flush would miss it.
  if (outbox) (void)atomic_write(*outbox, orvanta_core::as_bytes(compact(body)));

  auto reply = co_await post_session(backend.config, ctx, kSendMessage, std::move(body));
  if (!reply) {
    if (!is_duplicate_refusal(reply.error())) co_return fail(std::move(reply.error()));
    if (outbox) remove_quietly(*outbox);
    co_return Json{{"deduped", true}, {"success", true}};
  }
  auto accepted = require_success(std::move(reply), kSendMessage);
  if (accepted && outbox) remove_quietly(*outbox);
  co_return accepted;
}

asio::awaitable<DeliveryOutcome> deliver_message(Backend& backend, SessionContext ctx, Json entry,
                                                 bool fresh) {
  const PendingEntry e = PendingEntry::from_json(entry);
  const std::optional<OwnStore> store = own_store(backend.data, ctx);
  if (e.receiver_login.empty() || e.mgid.empty()) {
    // Nothing to deliver to; a fresh entry still stays pending.
    if (fresh && store && !e.mgid.empty()) save_pending(store->dir, store->key, e.mgid, entry);
    co_return DeliveryOutcome::NotSent;
  }

  // The resend entry is written at every attempt (and a fresh entry's pending file with it)
  // while the first bundle request is on its way: a fetch changes nothing that needs them, and
  // they are on disk before the message is sealed or sent.
  using namespace asio::experimental::awaitable_operators;
  auto bundles = co_await (fetch_bundles(backend, ctx, e.receiver_login) &&
                           write_entries(backend.config.clock, store, e, entry, fresh));
  if (!bundles) co_return DeliveryOutcome::NotSent;

  const std::string plaintext = compact(e.payload);
  const std::optional<fs::path> dir = own_device_dir(backend.data, ctx);
  SealInput in;
  in.receiver = e.receiver_login;
  in.plaintext = plaintext;
  in.receiver_bundle = &bundles->receiver;
  in.own_bundle = bundles->own ? &*bundles->own : nullptr;
  in.archive = e.archive.is_null() ? nullptr : &e.archive;
  in.mgid = e.mgid;
  auto sealed = seal_for_devices(backend.data, ctx, in);
  if (!sealed || sealed->envelopes.empty()) co_return DeliveryOutcome::NotSent;

  if (dir) remove_quietly(pending_path(*dir, e.mgid));

  SendMessageRequest request;
  request.receiver_login = e.receiver_login;
  request.envelopes = std::move(sealed->envelopes);
  request.client_timestamp = e.ts;
  request.nonce = random_short_id();
  request.message_group_id = e.mgid;
  request.file_id = e.file_id;
  request.archive_self = std::move(sealed->archive_self);
  Json body = request.to_json();
  auto sent = co_await send_via_outbox(backend, ctx, e.mgid, std::move(body));
  if (!sent) co_return DeliveryOutcome::SendFailed;

  // The periodic resend pass leaves accepted entries alone.
  if (store && entry.is_object()) {
    entry["accepted"] = true;
    save_resend_entry(backend.config.clock, store->dir, store->key, e.receiver_login, e.mgid, entry);
  }
  co_return DeliveryOutcome::Accepted;
}

asio::awaitable<AppResult<bool>> send_control_message(Backend& backend, SessionContext ctx,
                                                      std::string peer, Json ctrl) {
  auto bundles = co_await fetch_bundles(backend, ctx, peer);
  if (!bundles) co_return fail(std::move(bundles.error()));
  Json payload = Json::object();
  payload["ctrl"] = std::move(ctrl);
  const std::string plaintext = compact(payload);
  SealInput in;
  in.receiver = peer;
  in.plaintext = plaintext;
  in.receiver_bundle = &bundles->receiver;
  in.own_bundle = bundles->own ? &*bundles->own : nullptr;
  auto sealed = seal_for_devices(backend.data, ctx, in);
  if (!sealed) co_return fail(std::move(sealed.error()));
  if (sealed->envelopes.empty()) co_return false;

  SendMessageRequest request =
      five_key_request(peer, std::move(sealed->envelopes), random_short_id(), backend.config.clock);
  std::string mgid = request.message_group_id;
  Json body = request.to_json();
  auto sent = co_await send_via_outbox(backend, ctx, std::move(mgid), std::move(body));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return says_success(*sent);
}

// ---- File messages ----------------------------------------------------------------------------

asio::awaitable<Json> record_sent_message(Backend& backend, SessionContext ctx, std::string receiver,
                                          std::string text, int64_t file_id, Json meta,
                                          std::optional<Json> forward_from,
                                          std::optional<std::string> mgid) {
  PendingEntry entry;
  entry.ts = now_iso8601(backend.config.clock);
  entry.mgid = mgid.value_or("");
  if (entry.mgid.empty()) entry.mgid = random_uuid();
  if (forward_from && forward_from->is_null()) forward_from.reset();
  entry.receiver_login = receiver;
  entry.file_id = file_id;
  entry.payload = Json{{"file_id", file_id}, {"file_meta", meta}, {"text", text}};
  if (forward_from) entry.payload["forward_from"] = *forward_from;
  entry.archive = Json{{"client_timestamp", entry.ts},
                       {"file_id", file_id},
                       {"file_meta", meta},
                       {"forward_from", forward_from.value_or(nullptr)},
                       {"kind", "sent"},
                       {"receiver_login", receiver},
                       {"sender_device_id", ctx.device_id},
                       {"sender_login", ctx.login},
                       {"text", text}};
  Json pending = entry.to_json();
  const DeliveryOutcome outcome = co_await deliver_message(backend, ctx, std::move(pending), true);

  Json record = build_file_message_json("local_" + entry.mgid, ctx.login, text, entry.ts,
                                        entry.mgid, file_id, meta);
  record["__sent"] = outcome == DeliveryOutcome::Accepted;
  if (forward_from) record["forward_from"] = *forward_from;
  co_return record;
}

asio::awaitable<AppResult<SealedMessage>> seal_message(Backend& backend, SessionContext ctx,
                                                       std::string receiver, Json payload,
                                                       Json archive, std::string mgid) {
  auto bundles = co_await fetch_bundles(backend, ctx, receiver);
  if (!bundles) co_return fail(std::move(bundles.error()));
  const std::string plaintext = compact(payload);
  SealInput in;
  in.receiver = receiver;
  in.plaintext = plaintext;
  in.receiver_bundle = &bundles->receiver;
  in.own_bundle = bundles->own ? &*bundles->own : nullptr;
  in.archive = archive.is_null() ? nullptr : &archive;
  in.mgid = mgid;
  auto sealed = seal_for_devices(backend.data, ctx, in);
  if (!sealed) co_return fail(std::move(sealed.error()));
  co_return SealedMessage{std::move(sealed->envelopes), std::move(sealed->archive_self)};
}

// ---- Commands ---------------------------------------------------------------------------------

Task chat_send_message(Backend& backend, CommandCall& call) {
  auto receiver = call.text("receiverLogin");
  if (!receiver) co_return fail(receiver.error());
  auto text = call.text("text");
  if (!text) co_return fail(text.error());
  auto given_mgid = call.optional_text("mgid");
  if (!given_mgid) co_return fail(given_mgid.error());
  const std::optional<Json> reply_to = present_member(call.args, "replyTo");
  const std::optional<Json> forward_from = present_member(call.args, "forwardFrom");
  if (text->empty() && !forward_from) co_return fail(ErrorCode::InvalidArgument, kEmptyMessage);
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());

  PendingEntry entry;
  entry.payload = Json{{"text", *text}};
  if (reply_to) entry.payload["reply_to"] = *reply_to;
  if (forward_from) entry.payload["forward_from"] = *forward_from;
  entry.ts = now_iso8601(backend.config.clock);
  entry.mgid = given_mgid->value_or("");
  if (entry.mgid.empty()) entry.mgid = random_uuid();
  entry.receiver_login = *receiver;
  entry.archive = Json{{"client_timestamp", entry.ts},
                       {"file_id", nullptr},
                       {"file_meta", nullptr},
                       {"forward_from", forward_from.value_or(nullptr)},
                       {"kind", "sent"},
                       {"receiver_login", *receiver},
                       {"reply_to", reply_to.value_or(nullptr)},
                       {"sender_device_id", ctx->device_id},
                       {"sender_login", ctx->login},
                       {"text", *text}};
  Json pending = entry.to_json();
  const DeliveryOutcome outcome = co_await deliver_message(backend, *ctx, std::move(pending), true);

  UiMessage record = build_ui_message("local_" + entry.mgid, ctx->login, *text, entry.ts, entry.mgid);
  if (reply_to) record["reply_to"] = *reply_to;
  if (forward_from) record["forward_from"] = *forward_from;
  record["__sent"] = outcome == DeliveryOutcome::Accepted;
  co_return record;
}

Task send_control(Backend& backend, CommandCall& call) {
  auto receiver = call.text("receiverLogin");
  if (!receiver) co_return fail(receiver.error());
  const Json* ctrl = cj::member(call.args, "ctrl");
  if (!ctrl) co_return fail(ErrorCode::InvalidArgument,
                            invalid_argument_text(call.name, "ctrl", "значение JSON"));
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto sent = co_await send_control_message(backend, *ctx, *receiver, *ctrl);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return Json{{"success", *sent}};
}

Task send_message(Backend& backend, CommandCall& call) {
  auto receiver = call.text("receiverLogin");
  if (!receiver) co_return fail(receiver.error());
  auto text = call.text("text");
  if (!text) co_return fail(text.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());

  auto bundles = co_await fetch_bundles(backend, *ctx, *receiver);
  if (!bundles) co_return fail(std::move(bundles.error()));
  Json payload = Json::object();
  payload["text"] = *text;
  const std::string plaintext = compact(payload);
  SealInput in;
  in.receiver = *receiver;
  in.plaintext = plaintext;
  in.receiver_bundle = &bundles->receiver;
  in.own_bundle = bundles->own ? &*bundles->own : nullptr;
  auto sealed = seal_for_devices(backend.data, *ctx, in);
  if (!sealed) co_return fail(std::move(sealed.error()));
  if (sealed->envelopes.empty()) co_return fail(ErrorCode::Local, kNoReceiverDevices);

  std::string nonce = random_short_id();
  Json body =
      five_key_request(*receiver, std::move(sealed->envelopes), std::move(nonce), backend.config.clock)
          .to_json();
  auto reply = require_success(co_await post_session(backend.config, *ctx, kSendMessage, std::move(body)),
                               kSendMessage);
  if (!reply) co_return fail(std::move(reply.error()));
  const Json* stamp = cj::member(*reply, "client_timestamp");
  co_return Json{{"client_timestamp", stamp ? *stamp : Json()}, {"success", true}, {"text", *text}};
}

void register_delivery_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("chat_send_message", chat_send_message);
  dispatcher.set_task("send_control", send_control);
  dispatcher.set_task("send_message", send_message);
  register_outbox_handlers(dispatcher);
}

}  // namespace orvanta
