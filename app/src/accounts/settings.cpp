/*
 * Carries out the page's account commands: remembered logins, local settings, the encrypted
 * profile and favorites, the avatar, login sessions and the cleanup interval. Blob commands take
 * one session snapshot, read the blob, and either decrypt it for the page or put a newly sealed
 * record with the version just read. Plain server commands go through forward, which posts one
 * action and keeps at most one field of the reply. register_settings_handlers binds the lot to the
 * dispatcher, local commands as direct handlers and those that wait on the server or a dialog as
 * tasks.
 */
#include "accounts/settings.hpp"

#include "net/session_post.hpp"
#include "store/storage.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/user_blob.hpp"

#include <tuple>
#include <utility>

namespace orvanta {
namespace {

namespace user_blob = orvanta_core::user_blob;
using orvanta_core::SecretBytes;

// ---- Blobs ------------------------------------------------------------------------------------

// explicitly_refused: a reply that says "success": false. Such a reply to user_blob_get is a
// failed read, not an empty store.
bool explicitly_refused(const Json& reply) {
  // A reply that is not an object counts as refused, as it has no fields to read. A missing
  // "success" does not: {"blob": null} passes and means an empty store.
  if (!reply.is_object()) return true;
  const Json* s = orvanta_core::json::member(reply, "success");
  return s && s->is_boolean() && !s->get<bool>();
}

// BlobCommand is what every blob command takes at its start.
struct BlobCommand {
  // config is a reference, so the command must not outlive the backend. The session is held by
  // value, so the read and the write of one command use the same key and context.
  const Config& config;
  SessionSnapshot session;
};

AppResult<BlobCommand> open_blob_command(Backend& backend) {
  auto snapshot = snapshot_session(backend.data);
  if (!snapshot) return fail(snapshot.error());
  return BlobCommand{backend.config, std::move(*snapshot)};
}

// read_blob posts one user_blob_get: the reply's blob (null when none) or the failure.
Task read_blob(const BlobCommand& cmd, std::string_view kind) {
  Json body = Json::object();
  body["kind"] = std::string(kind);
  auto reply = co_await post_session(cmd.config, cmd.session.ctx, "user_blob_get", std::move(body));
  if (!reply) co_return fail(reply.error());
  if (explicitly_refused(*reply)) {
    AppError e{ErrorCode::Refused, server_error_text(*reply, "user_blob_get"), 0, {}};
    // The server's own error text is kept apart from the message, and only when it is a string.
    if (const std::string* error = orvanta_core::json::text_of(*reply, "error")) {
      e.server_error = *error;
    }
    co_return fail(std::move(e));
  }
  const Json* blob = orvanta_core::json::member(*reply, "blob");
  // A missing "blob" and a null one come out the same, so callers need just one is_null test.
  co_return blob ? *blob : Json(nullptr);
}

// write_blob seals the record and puts it with the expected version; a failed or refused put is
// reported, never taken for success.
Task write_blob(const BlobCommand& cmd, std::string_view kind, const Json& record,
                int64_t expected_version) {
  // Sealing comes before the request, so a record that cannot be encrypted sends nothing to the
  // server.
  auto sealed = user_blob::encrypt_blob(cmd.session.master_key, kind, record);
  if (!sealed) co_return local_error(sealed.error());
  Json body = {{"kind", std::string(kind)},
               {"ciphertext", (*sealed)["ciphertext"]},
               {"nonce", (*sealed)["nonce"]},
               {"expected_version", expected_version}};
  auto reply = require_success(
      co_await post_session(cmd.config, cmd.session.ctx, "user_blob_put", std::move(body)),
      "user_blob_put");
  if (!reply) co_return fail(reply.error());
  co_return Json(nullptr);
}

// parse_json_argument reads the page's JSON text; the reader's message on a syntax error.
AppResult<Json> parse_json_argument(std::string_view text) {
  auto v = orvanta_core::json::parse(text);
  if (!v) return fail(ErrorCode::InvalidArgument, v.error());
  return std::move(*v);
}

// Gives one line without indentation. Bytes that are not UTF-8 become replacement characters; the
// default handler would throw on them.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// read_record is the readers' shared body: the decrypted record, or none when nothing is stored.
asio::awaitable<AppResult<std::optional<Json>>> read_record(Backend& backend,
                                                           std::string_view kind) {
  auto cmd = open_blob_command(backend);
  if (!cmd) co_return fail(cmd.error());
  auto blob = co_await read_blob(*cmd, kind);
  if (!blob) co_return fail(blob.error());
  // Nothing stored is a success holding an empty optional, which leaves the default to each
  // reader: "{}", "[]" or an empty bio.
  if (blob->is_null()) co_return std::optional<Json>();
  auto record = user_blob::decrypt_blob(cmd->session.master_key, kind, *blob);
  if (!record) co_return local_error(record.error());
  co_return std::optional<Json>(std::move(*record));
}

// replace_record is the body of bio_set and fav_set: the version is read, the record is not.
Task replace_record(const BlobCommand& cmd, std::string_view kind, const Json& record) {
  // Nothing of the stored record is needed here, so a failed read does not stop the command: the
  // put goes out expecting version 0. With version 4 stored and read, it expects 4.
  auto blob = co_await read_blob(cmd, kind);
  const int64_t version = blob ? blob_version(*blob) : 0;
  co_return co_await write_blob(cmd, kind, record, version);
}

// ---- Avatar, sessions, cleanup ------------------------------------------------------------------

// forward posts one action and builds the result: the reply's value under `key` (default when
// absent) as the only member, or null when key is empty.
Task forward(Backend& backend, std::string_view action, Json body, std::string_view key,
             Json fallback) {
  // action and key are views kept across the wait, so their text must outlive the task. The
  // callers in this file pass literals, which do.
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto reply = require_success(
      co_await post_session(backend.config, *ctx, action, std::move(body)), action);
  if (!reply) co_return fail(reply.error());
  if (key.empty()) co_return Json(nullptr);
  const Json* value = orvanta_core::json::member(*reply, key);
  // With key "sessions" and no such field in the reply, the result is {"sessions": []} for a
  // fallback of an empty array.
  co_return Json{{std::string(key), value ? *value : fallback}};
}

// send_avatar posts the picture. The avatar the server answers with reaches the page only when
// it is base64 text (the page puts it into an image address); anything else counts as none.
Task send_avatar(Backend& backend, orvanta_core::ByteView bytes) {
  Json body = Json::object();
  body["avatar"] = orvanta_core::codec::base64_encode(bytes);
  auto result = co_await forward(backend, "update_profile", std::move(body), "avatar", nullptr);
  if (!result) co_return result;
  // A reference into the result, so the assignment below changes what is returned. The member
  // exists because forward was given a key.
  Json& avatar = (*result)["avatar"];
  // is_string is tested first because get_ref throws on another type. The decoded bytes are
  // dropped: decoding serves as the check, and the page gets the text as the server sent it.
  if (!avatar.is_string() ||
      !orvanta_core::codec::base64_decode(avatar.get_ref<const std::string&>())) {
    avatar = nullptr;
  }
  co_return result;
}

}  // namespace

// ---- Remembered accounts, settings file, current user -----------------------------------------

AppResult<Json> remember_user(CredentialStore& store, std::string_view login,
                              std::string_view name, std::string_view password) {
  // A reserved login, a password that is not text or is too long, and a store failure all arrive
  // here as one message and become a local error.
  if (auto r = remember_account(store, login, name, password); !r) {
    return local_error(r.error());
  }
  return Json(nullptr);
}

Json list_remembered(CredentialStore& store) { return remembered_index_read(store); }

// Answers null whether or not a password was stored for the login.
Json forget_user(CredentialStore& store, std::string_view login) {
  forget_account(store, login);
  return nullptr;
}

Json set_autologin(const DataDir& data, bool enabled) {
  // The callback touches one key and leaves the rest of the settings as they were.
  update_account_settings(data, [enabled](Json& settings) { settings["autologin"] = enabled; });
  return nullptr;
}

Json get_account_settings(const DataDir& data) {
  const AccountSettings s = read_account_settings(load_account_settings(data));
  // Both branches for last_account are wrapped in Json because the conditional operator needs one
  // common type. The key is present even when there is no account, with null as its value.
  return Json{{"autologin", s.autologin},
              {"last_account", s.last_account ? Json(*s.last_account) : Json(nullptr)},
              {"presence_visible", s.presence_visible}};
}

Json current_user(AppData& app) {
  // The lock is held until the function returns, since s points into the guarded session while its
  // fields are copied out.
  auto session = app.session.lock();
  if (!session->has_value()) return nullptr;
  const UserSession& s = **session;
  return Json{{"device_id", s.device_id}, {"login", s.login}, {"user_id", s.user_id}};
}

// ---- Encrypted profile and favorites ------------------------------------------------------------

int64_t blob_version(const Json& blob) {
  // Takes the blob itself, where recovery_blob_version takes the whole reply: {"version": 3} gives
  // 3, and a null blob gives 0.
  return orvanta_core::json::as_i64(orvanta_core::json::member(blob, "version")).value_or(0);
}

Task profile_get(Backend& backend) {
  auto record = co_await read_record(backend, user_blob::kProfileKind);
  if (!record) co_return fail(record.error());
  // The page receives JSON text inside a string, not an object, and has to parse it. fav_get
  // answers in the same form.
  co_return Json(*record ? compact(**record) : "{}");
}

Task fav_get(Backend& backend) {
  auto record = co_await read_record(backend, user_blob::kFavoritesKind);
  if (!record) co_return fail(record.error());
  co_return Json(*record ? compact(**record) : "[]");
}

Task bio_get(Backend& backend) {
  auto record = co_await read_record(backend, user_blob::kProfileKind);
  if (!record) co_return fail(record.error());
  // The bio is one key of the profile record, not a blob of its own. No record, no "bio" and a
  // "bio" that is not text all give the empty string, while a failed read stays an error.
  if (*record) {
    if (const std::string* bio = orvanta_core::json::text_of(**record, "bio")) co_return Json(*bio);
  }
  co_return Json("");
}

Task profile_set(Backend& backend, std::string json_text) {
  auto cmd = open_blob_command(backend);
  if (!cmd) co_return fail(cmd.error());
  auto update = parse_json_argument(json_text);
  if (!update) co_return fail(update.error());

  // A failed read must not turn into a write of the update alone: that would wipe the stored
  // record's other keys.
  auto blob = co_await read_blob(*cmd, user_blob::kProfileKind);
  if (!blob) co_return fail(blob.error());
  // Version and record come from the same read, so the put expects the very version that the merge
  // started from.
  const int64_t version = blob_version(*blob);
  Json record = Json::object();
  if (!blob->is_null()) {
    auto stored = user_blob::decrypt_blob(cmd->session.master_key, user_blob::kProfileKind, *blob);
    if (stored && stored->is_object()) record = std::move(*stored);
  }
  // An update of another JSON type, such as [1], changes no key, though the record is still sealed
  // and put again.
  if (update->is_object()) {
    // The merge is shallow: {"bio": "a", "x": 1} updated with {"bio": "b"} gives {"bio": "b", "x":
    // 1}. A nested object is replaced whole, and a null is stored as null and does not delete the
    // key.
    for (const auto& [key, value] : update->items()) record[key] = value;
  }
  co_return co_await write_blob(*cmd, user_blob::kProfileKind, record, version);
}

Task bio_set(Backend& backend, std::string text) {
  auto cmd = open_blob_command(backend);
  if (!cmd) co_return fail(cmd.error());
  // The new record holds "bio" alone; other profile keys are not carried over, unlike in
  // profile_set.
  Json record = Json::object();
  record["bio"] = std::move(text);
  co_return co_await replace_record(*cmd, user_blob::kProfileKind, record);
}

Task fav_set(Backend& backend, std::string json_text) {
  auto cmd = open_blob_command(backend);
  if (!cmd) co_return fail(cmd.error());
  auto value = parse_json_argument(json_text);
  if (!value) co_return fail(value.error());
  // The parsed value becomes the whole record, whatever its JSON type; there is no merge with the
  // stored favorites.
  co_return co_await replace_record(*cmd, user_blob::kFavoritesKind, *value);
}

// ---- Avatar, login sessions, cleanup interval ----------------------------------------------------

Task change_avatar(Backend& backend) {
  // Checked before the dialog opens, so nobody picks a file without a session. The context is not
  // kept: forward asks for it again, as the session may end while the dialog is open.
  if (auto ctx = require_session(backend.data); !ctx) co_return fail(ctx.error());
  // A copy of the pointer keeps the dialog alive for the whole wait, and the lambda below refers
  // to this local.
  const std::shared_ptr<FileDialog> dialog = backend.dialog;
  if (!dialog) co_return fail(ErrorCode::Local, kNoFileDialog);
  // By reference: GCC 12 destroys a lambda's copied captures twice inside a co_await.
  auto picked = co_await await_callback<FileDialog::Picked>([&dialog](auto done) {
    dialog->pick_open_file({{"Изображения", {"jpg", "jpeg", "png", "gif", "bmp", "webp"}}},
                           std::move(done));
  });
  // Three outcomes: an error from the dialog, an empty value when the user cancelled, or the
  // chosen path.
  if (!picked) co_return local_error(picked.error());
  if (!*picked) co_return fail(ErrorCode::Cancelled, kCancelled);
  // The result is nested in the same way: the outer level reports a read error, and an empty inner
  // value means the file exceeds kAvatarFileMax.
  auto bytes = read_file_up_to(**picked, kAvatarFileMax);
  if (!bytes) co_return local_error(bytes.error());
  if (!*bytes) co_return fail(ErrorCode::InvalidArgument, kAvatarFileTooLarge);
  // The view points into bytes, which stays in this coroutine's frame until send_avatar has
  // finished.
  co_return co_await send_avatar(backend, orvanta_core::as_bytes(**bytes));
}

Task set_avatar_bytes(Backend& backend, std::string data_b64) {
  if (auto ctx = require_session(backend.data); !ctx) co_return fail(ctx.error());
  auto bytes = orvanta_core::codec::base64_decode(data_b64);
  if (!bytes) co_return fail(ErrorCode::InvalidArgument, bytes.error());
  if (bytes->empty()) co_return fail(ErrorCode::InvalidArgument, kAvatarEmpty);
  // The limit applies to the decoded picture, not to the base64 text, which is about a third
  // longer. Exactly kAvatarBytesMax bytes still pass.
  if (bytes->size() > kAvatarBytesMax) co_return fail(ErrorCode::InvalidArgument, kAvatarTooLarge);
  co_return co_await send_avatar(backend, *bytes);
}

// Not a coroutine: it hands on forward's task, so nothing local may be passed by reference. The
// body is moved in by value.
Task get_sessions_list(Backend& backend) {
  return forward(backend, "get_sessions", Json::object(), "sessions", Json::array());
}

Task logout_session(Backend& backend, std::string session_id) {
  Json body = Json::object();
  body["target_session_id"] = std::move(session_id);
  // The empty key makes the result null: success is all the page learns.
  return forward(backend, "logout_session", std::move(body), "", nullptr);
}

Task logout_all_sessions(Backend& backend) {
  return forward(backend, "logout_all_sessions", Json::object(), "", nullptr);
}

Task get_cleanup(Backend& backend) {
  // The reply names the field "cleanup_interval", while set_cleanup sends it as "interval". A
  // reply without it reads as 0.
  return forward(backend, "get_cleanup_interval", Json::object(), "cleanup_interval", Json(0));
}

Task set_cleanup(Backend& backend, int64_t interval) {
  Json body = Json::object();
  body["interval"] = interval;
  return forward(backend, "set_cleanup_interval", std::move(body), "", nullptr);
}

// ---- Registration ---------------------------------------------------------------------------------

void register_settings_handlers(Dispatcher& dispatcher) {
  // Quick commands: the dispatcher has checked their arguments' types already.
  dispatcher.set_handler("remember_user", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    // The password is fetched through secret, apart from args, and must stay in this local because
    // remember_user gets only a view of it.
    auto password = c.secret("password");
    if (!password) return fail(password.error());
    return remember_user(credential_store_of(b.config),
                         c.args["login"].get_ref<const std::string&>(),
                         c.args["name"].get_ref<const std::string&>(), password->view());
  });
  dispatcher.set_handler("list_remembered", [](Backend& b, CommandCall&) -> AppResult<Json> {
    return list_remembered(credential_store_of(b.config));
  });
  dispatcher.set_handler("forget_user", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    return forget_user(credential_store_of(b.config), c.args["login"].get_ref<const std::string&>());
  });
  dispatcher.set_handler("set_autologin", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    return set_autologin(b.config.data_dir, c.args["enabled"].get<bool>());
  });
  dispatcher.set_handler("get_account_settings", [](Backend& b, CommandCall&) -> AppResult<Json> {
    return get_account_settings(b.config.data_dir);
  });
  dispatcher.set_handler("current_user", [](Backend& b, CommandCall&) -> AppResult<Json> {
    return current_user(b.data);
  });

  // Tasks: each reads its own arguments.
  using Simple = Task (*)(Backend&);
  const std::pair<const char*, Simple> simple[] = {
      {"profile_get", profile_get},         {"bio_get", bio_get},
      {"fav_get", fav_get},                 {"get_sessions_list", get_sessions_list},
      {"logout_all_sessions", logout_all_sessions}, {"get_cleanup", get_cleanup},
      {"change_avatar", change_avatar},
  };
  for (const auto& [name, fn] : simple) {
    // fn is captured by value because the table is gone once registration returns. The lambda is
    // not a coroutine, so its capture is not needed after the call.
    dispatcher.set_task(name, [fn](Backend& b, CommandCall&) { return fn(b); });
  }
  using WithText = Task (*)(Backend&, std::string);
  // Each row gives the command, the name of its single text argument and the function that
  // receives it.
  const std::tuple<const char*, const char*, WithText> with_text[] = {
      {"profile_set", "json", profile_set},
      {"bio_set", "text", bio_set},
      {"fav_set", "json", fav_set},
      {"set_avatar_bytes", "dataB64", set_avatar_bytes},
      {"logout_session", "sessionId", logout_session},
  };
  for (const auto& [name, key, fn] : with_text) {
    // This lambda is a coroutine, and captures live in the closure, not in the coroutine frame.
    // The stored handler must therefore still exist when the task starts and reads key and fn.
    dispatcher.set_task(name, [key, fn](Backend& b, CommandCall& c) -> Task {
      auto arg = c.text(key);
      if (!arg) co_return fail(arg.error());
      // The text is moved into a by-value parameter, so the called coroutine owns it across its
      // own waits.
      co_return co_await fn(b, std::move(*arg));
    });
  }
  // Registered on its own because its argument is an integer, which the text table cannot carry.
  dispatcher.set_task("set_cleanup", [](Backend& b, CommandCall& c) -> Task {
    auto interval = c.integer("interval");
    if (!interval) co_return fail(interval.error());
    co_return co_await set_cleanup(b, *interval);
  });
}

}  // namespace orvanta
