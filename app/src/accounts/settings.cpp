#include "accounts/settings.hpp"

#include "orvanta/lib.hpp"
#include "net/net.hpp"
#include "store/storage.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/user_blob.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <limits>
#include <tuple>
#include <utility>

namespace orvanta {
namespace {

namespace user_blob = orvanta_core::user_blob;
using orvanta_core::SecretBytes;

Result<Json> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// post posts one action with the context's session on the shared client.
Result<Json> post(const SessionContext& ctx, std::string_view action, Json body) {
  return post_action(*shared_http_client(), action, std::move(body), ctx.device_id,
                     ctx.session_token, ctx.user_id);
}

bool says_success(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto it = reply.find("success");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// explicitly_refused: a reply that says "success": false. Such a reply to user_blob_get is a
// failed read, not an empty store.
bool explicitly_refused(const Json& reply) {
  if (!reply.is_object()) return true;
  const auto it = reply.find("success");
  return it != reply.end() && it->is_boolean() && !it->get<bool>();
}

// ---- Blobs ------------------------------------------------------------------------------------

// BlobCommand holds what every blob command takes at its start: the session context and a
// private copy of the master key.
struct BlobCommand {
  SessionContext ctx;
  SecretBytes master_key;
};

Result<BlobCommand> open_blob_command(AppData& app) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  auto key = session_master_key(app, *ctx);
  if (!key) return std::unexpected(key.error());
  return BlobCommand{std::move(*ctx), std::move(*key)};
}

// read_blob posts one user_blob_get: the reply's blob (null when none) or the failure.
Result<Json> read_blob(const BlobCommand& cmd, std::string_view kind) {
  auto reply = post(cmd.ctx, "user_blob_get", Json{{"kind", std::string(kind)}});
  if (!reply) return std::unexpected(reply.error());
  if (explicitly_refused(*reply)) {
    return std::unexpected(server_error_text(*reply, "user_blob_get"));
  }
  const auto it = reply->find("blob");
  if (it == reply->end()) return Json(nullptr);
  return *it;
}

// write_blob seals the record and puts it with the expected version; a failed or refused put is
// reported, never taken for success.
Result<Json> write_blob(const BlobCommand& cmd, std::string_view kind, const Json& record,
                        int64_t expected_version) {
  auto sealed = user_blob::encrypt_blob(cmd.master_key, kind, record);
  if (!sealed) return std::unexpected(sealed.error());
  Json body = {{"kind", std::string(kind)},
               {"ciphertext", (*sealed)["ciphertext"]},
               {"nonce", (*sealed)["nonce"]},
               {"expected_version", expected_version}};
  auto reply = post(cmd.ctx, "user_blob_put", std::move(body));
  if (!reply) return std::unexpected(reply.error());
  if (!says_success(*reply)) return std::unexpected(server_error_text(*reply, "user_blob_put"));
  return Json(nullptr);
}

// parse_json_argument reads the page's JSON text; the reader's message on a syntax error.
Result<Json> parse_json_argument(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// read_record is the readers' shared body: the decrypted record, or none when nothing is stored.
Result<std::optional<Json>> read_record(AppData& app, std::string_view kind) {
  auto cmd = open_blob_command(app);
  if (!cmd) return std::unexpected(cmd.error());
  auto blob = read_blob(*cmd, kind);
  if (!blob) return std::unexpected(blob.error());
  if (blob->is_null()) return std::optional<Json>();
  auto record = user_blob::decrypt_blob(cmd->master_key, kind, *blob);
  if (!record) return std::unexpected(record.error());
  return std::optional<Json>(std::move(*record));
}

// replace_record is the body of bio_set and fav_set: the version is read, the record is not.
Result<Json> replace_record(BlobCommand& cmd, std::string_view kind, const Json& record) {
  auto blob = read_blob(cmd, kind);
  const int64_t version = blob ? blob_version(*blob) : 0;
  return write_blob(cmd, kind, record, version);
}

// ---- Avatar, sessions, cleanup ------------------------------------------------------------------

// forward posts one action and builds the result: the reply's value under `key` (default when
// absent) as the only member, or null when key is empty.
Result<Json> forward(const SessionContext& ctx, std::string_view action, Json body,
                     std::string_view key, const Json& fallback) {
  auto reply = post(ctx, action, std::move(body));
  if (!reply) return std::unexpected(reply.error());
  if (!says_success(*reply)) return std::unexpected(server_error_text(*reply, action));
  if (key.empty()) return Json(nullptr);
  const auto it = reply->find(key);
  return Json{{std::string(key), it == reply->end() ? fallback : *it}};
}

// send_avatar posts the picture. The avatar the server answers with reaches the page only when
// it is base64 text (the page puts it into an image address); anything else counts as none.
Result<Json> send_avatar(const SessionContext& ctx, orvanta_core::ByteView bytes) {
  auto result = forward(ctx, "update_profile",
                        Json{{"avatar", orvanta_core::codec::base64_encode(bytes)}}, "avatar",
                        Json(nullptr));
  if (!result) return result;
  Json& avatar = (*result)["avatar"];
  if (!avatar.is_string() ||
      !orvanta_core::codec::base64_decode(avatar.get_ref<const std::string&>())) {
    avatar = nullptr;
  }
  return result;
}

// read_file_up_to reads a whole file; none when it holds more than limit bytes (it is not read
// past that). Failures give the system's text.
Result<std::optional<orvanta_core::Bytes>> read_file_up_to(const std::filesystem::path& path,
                                                           std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  orvanta_core::Bytes out;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::optional<orvanta_core::Bytes>();
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<orvanta_core::Bytes>(std::move(out));
}

}  // namespace

// ---- Remembered accounts, settings file, current user -----------------------------------------

Result<Json> remember_user(CredentialStore& store, std::string_view login, std::string_view name,
                           std::string_view password) {
  if (auto r = remember_account(store, login, name, password); !r) {
    return std::unexpected(r.error());
  }
  return Json(nullptr);
}

Json list_remembered(CredentialStore& store) { return remembered_index_read(store); }

Json forget_user(CredentialStore& store, std::string_view login) {
  forget_account(store, login);
  return nullptr;
}

Json set_autologin(bool enabled) {
  update_account_settings([enabled](Json& settings) { settings["autologin"] = enabled; });
  return nullptr;
}

Json get_account_settings() {
  const AccountSettings s = read_account_settings(load_account_settings());
  return Json{{"autologin", s.autologin},
              {"last_account", s.last_account ? Json(*s.last_account) : Json(nullptr)},
              {"presence_visible", s.presence_visible}};
}

Json current_user(AppData& app) {
  auto session = app.session.lock();
  if (!session->has_value()) return nullptr;
  const UserSession& s = **session;
  return Json{{"device_id", s.device_id}, {"login", s.login}, {"user_id", s.user_id}};
}

// ---- Encrypted profile and favorites ------------------------------------------------------------

Result<SecretBytes> session_master_key(AppData& app, const SessionContext& ctx) {
  auto key = own_master_key(app, ctx);
  if (!key) return std::unexpected(std::string(kNoSession));
  return std::move(*key);
}

int64_t blob_version(const Json& blob) {
  if (!blob.is_object()) return 0;
  const auto it = blob.find("version");
  if (it == blob.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? static_cast<int64_t>(u)
               : 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

Result<Json> profile_get(AppData& app) {
  auto record = read_record(app, user_blob::kProfileKind);
  if (!record) return std::unexpected(record.error());
  return Json(*record ? compact(**record) : "{}");
}

Result<Json> fav_get(AppData& app) {
  auto record = read_record(app, user_blob::kFavoritesKind);
  if (!record) return std::unexpected(record.error());
  return Json(*record ? compact(**record) : "[]");
}

Result<Json> bio_get(AppData& app) {
  auto record = read_record(app, user_blob::kProfileKind);
  if (!record) return std::unexpected(record.error());
  if (*record && (*record)->is_object()) {
    const auto it = (*record)->find("bio");
    if (it != (*record)->end() && it->is_string()) return *it;
  }
  return Json("");
}

Result<Json> profile_set(AppData& app, std::string_view json_text) {
  auto cmd = open_blob_command(app);
  if (!cmd) return std::unexpected(cmd.error());
  auto update = parse_json_argument(json_text);
  if (!update) return std::unexpected(update.error());

  // A failed read must not turn into a write of the update alone: that would wipe the stored
  // record's other keys.
  auto blob = read_blob(*cmd, user_blob::kProfileKind);
  if (!blob) return std::unexpected(blob.error());
  const int64_t version = blob_version(*blob);
  Json record = Json::object();
  if (!blob->is_null()) {
    auto stored = user_blob::decrypt_blob(cmd->master_key, user_blob::kProfileKind, *blob);
    if (stored && stored->is_object()) record = std::move(*stored);
  }
  if (update->is_object()) {
    for (const auto& [key, value] : update->items()) record[key] = value;
  }
  return write_blob(*cmd, user_blob::kProfileKind, record, version);
}

Result<Json> bio_set(AppData& app, std::string_view text) {
  auto cmd = open_blob_command(app);
  if (!cmd) return std::unexpected(cmd.error());
  return replace_record(*cmd, user_blob::kProfileKind, Json{{"bio", std::string(text)}});
}

Result<Json> fav_set(AppData& app, std::string_view json_text) {
  auto cmd = open_blob_command(app);
  if (!cmd) return std::unexpected(cmd.error());
  auto value = parse_json_argument(json_text);
  if (!value) return std::unexpected(value.error());
  return replace_record(*cmd, user_blob::kFavoritesKind, *value);
}

// ---- Avatar, login sessions, cleanup interval ----------------------------------------------------

Result<Json> change_avatar(AppData& app, FileDialog* dialog) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  if (!dialog) return fail(kNoFileDialog);
  const std::vector<FileFilter> filters = {
      {"Изображения", {"jpg", "jpeg", "png", "gif", "bmp", "webp"}}};
  auto picked = dialog->pick_open_file(filters);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return fail(kCancelled);
  auto bytes = read_file_up_to(**picked, kAvatarFileMax);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail(kAvatarFileTooLarge);
  return send_avatar(*ctx, **bytes);
}

Result<Json> set_avatar_bytes(AppData& app, std::string_view data_b64) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  auto bytes = orvanta_core::codec::base64_decode(data_b64);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return fail(kAvatarEmpty);
  if (bytes->size() > kAvatarBytesMax) return fail(kAvatarTooLarge);
  return send_avatar(*ctx, *bytes);
}

Result<Json> get_sessions_list(AppData& app) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  return forward(*ctx, "get_sessions", Json::object(), "sessions", Json::array());
}

Result<Json> logout_session(AppData& app, std::string_view session_id) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  return forward(*ctx, "logout_session", Json{{"target_session_id", std::string(session_id)}}, "",
                 nullptr);
}

Result<Json> logout_all_sessions(AppData& app) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  return forward(*ctx, "logout_all_sessions", Json::object(), "", nullptr);
}

Result<Json> get_cleanup(AppData& app) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  return forward(*ctx, "get_cleanup_interval", Json::object(), "cleanup_interval", Json(0));
}

Result<Json> set_cleanup(AppData& app, int64_t interval) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  return forward(*ctx, "set_cleanup_interval", Json{{"interval", interval}}, "", nullptr);
}

}  // namespace orvanta

// ---- Registration ---------------------------------------------------------------------------------

namespace orvanta {

void register_settings_handlers(Dispatcher& dispatcher, SettingsPlatform platform) {
  auto store = platform.credentials ? platform.credentials : default_credential_store();
  auto dialog = platform.dialog;

  // Quick commands: the dispatcher has checked their arguments' types already.
  dispatcher.set_handler("remember_user", [store](Backend&, const CommandCall& c) -> Result<Json> {
    return remember_user(*store, c.args["login"].get_ref<const std::string&>(),
                         c.args["name"].get_ref<const std::string&>(),
                         c.args["password"].get_ref<const std::string&>());
  });
  dispatcher.set_handler("list_remembered", [store](Backend&, const CommandCall&) -> Result<Json> {
    return list_remembered(*store);
  });
  dispatcher.set_handler("forget_user", [store](Backend&, const CommandCall& c) -> Result<Json> {
    return forget_user(*store, c.args["login"].get_ref<const std::string&>());
  });
  dispatcher.set_handler("set_autologin", [](Backend&, const CommandCall& c) -> Result<Json> {
    return set_autologin(c.args["enabled"].get<bool>());
  });
  dispatcher.set_handler("get_account_settings", [](Backend&, const CommandCall&) -> Result<Json> {
    return get_account_settings();
  });
  dispatcher.set_handler("current_user", [](Backend& b, const CommandCall&) -> Result<Json> {
    return current_user(b.data);
  });

  // Tasks: each reads its own arguments.
  using Simple = Result<Json> (*)(AppData&);
  const std::pair<const char*, Simple> simple[] = {
      {"profile_get", profile_get},         {"bio_get", bio_get},
      {"fav_get", fav_get},                 {"get_sessions_list", get_sessions_list},
      {"logout_all_sessions", logout_all_sessions}, {"get_cleanup", get_cleanup},
  };
  for (const auto& [name, fn] : simple) {
    dispatcher.set_handler(name, [fn](Backend& b, const CommandCall&) { return fn(b.data); });
  }
  using WithText = Result<Json> (*)(AppData&, std::string_view);
  const std::tuple<const char*, const char*, WithText> with_text[] = {
      {"profile_set", "json", profile_set},
      {"bio_set", "text", bio_set},
      {"fav_set", "json", fav_set},
      {"set_avatar_bytes", "dataB64", set_avatar_bytes},
      {"logout_session", "sessionId", logout_session},
  };
  for (const auto& [name, key, fn] : with_text) {
    dispatcher.set_handler(name, [key, fn](Backend& b, const CommandCall& c) -> Result<Json> {
      auto arg = c.text(key);
      if (!arg) return std::unexpected(arg.error());
      return fn(b.data, *arg);
    });
  }
  dispatcher.set_handler("set_cleanup", [](Backend& b, const CommandCall& c) -> Result<Json> {
    auto interval = c.integer("interval");
    if (!interval) return std::unexpected(interval.error());
    return set_cleanup(b.data, *interval);
  });
  dispatcher.set_handler("change_avatar", [dialog](Backend& b, const CommandCall&) {
    return change_avatar(b.data, dialog.get());
  });
}

}  // namespace orvanta
