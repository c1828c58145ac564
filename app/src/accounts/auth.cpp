#include "accounts/auth.hpp"

#include "base/chatutil.hpp"
#include "base/text.hpp"
#include "net/session_post.hpp"
#include "accounts/recovery.hpp"
#include "store/storage.hpp"
#include "orvanta_core/account.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/opaque.hpp"

#include <sodium.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace orvanta {
namespace {

namespace account = orvanta_core::account;
namespace client = orvanta_core::client;
namespace codec = orvanta_core::codec;
using orvanta_core::as_bytes;
using orvanta_core::SecretBytes;
using orvanta_core::json::member;

// text_or_empty is the member when it is a text, else the empty text.
std::string text_or_empty(const Json& reply, std::string_view key) {
  const std::string* v = orvanta_core::json::text_of(reply, key);
  return v ? *v : std::string();
}

// user_id_of is the reply's "user_id" when it is an integer that fits 64 signed bits, else 0.
int64_t user_id_of(const Json& reply) {
  return orvanta_core::json::as_i64(member(reply, "user_id")).value_or(0);
}

// server_response_of reads and decodes a registration response.
AppResult<orvanta_core::Bytes> server_response_of(const Json& reply) {
  const std::string* text = orvanta_core::json::text_of(reply, "server_response");
  if (!text) return fail(ErrorCode::Parse, kNoServerResponse);
  auto bytes = codec::base64_decode(*text);
  if (!bytes) return fail(ErrorCode::Parse, bytes.error());
  return std::move(*bytes);
}

// setting_is reads a boolean setting: the given value only when the file holds exactly it.
bool setting_is(const Json& settings, std::string_view key, bool value) {
  const Json* v = member(settings, key);
  return v && v->is_boolean() && v->get<bool>() == value;
}

// device_id_file_exists: any failure to look counts as absence.
bool device_id_file_exists(const DataDir& data) {
  auto path = device_id_path(data);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec) && !ec;
}

// PasswordSecrets are what a registration or password change uploads beside the OPAQUE record.
struct PasswordSecrets {
  std::string registration_upload;
  std::string wrapped;
  account::MasterKeyBinding binding;
};

// make_password_secrets finishes the OPAQUE registration for the password and wraps and binds
// the master key under it. The export key is not used.
AppResult<PasswordSecrets> make_password_secrets(std::string_view password,
                                              const orvanta_core::RegistrationStart& start,
                                              orvanta_core::ByteView response,
                                              orvanta_core::ByteView master_key,
                                              std::string_view login) {
  auto finish = orvanta_core::registration_finish(as_bytes(password), start.state.view(), response);
  if (!finish) return local_error(finish.error());
  PasswordSecrets out;
  out.registration_upload = codec::base64_encode(finish->record);
  out.wrapped = account::wrap_master_key(master_key, password);
  auto binding = account::sign_master_key_binding(master_key, login, out.wrapped);
  if (!binding) return local_error(binding.error());
  out.binding = std::move(*binding);
  return out;
}

void add_password_secrets(Json& body, PasswordSecrets& s) {
  body["registration_upload"] = std::move(s.registration_upload);
  body["encrypted_master_key"] = std::move(s.wrapped);
  body["master_key_binding_sig"] = std::move(s.binding.signature);
  body["master_key_binding_sik_pub"] = std::move(s.binding.sik_public);
}

// ---- OPAQUE login -------------------------------------------------------------------------

// OpenedAccount is what the login handshake yields: the checked master key and the session.
struct OpenedAccount {
  SecretBytes master_key;
  SecretString session_token;
  int64_t user_id = 0;
};

AppResult<OpenedAccount> opaque_login(const Config& config, std::string_view device_id,
                                      std::string_view login, std::string_view password) {
  const auto start = orvanta_core::login_start(as_bytes(password));
  Json body = Json::object();
  body["login"] = std::string(login);
  body["credential_request"] = codec::base64_encode(start.request);
  auto reply = require_success(
      post_anonymous(config, device_id, "opaque/login/start", std::move(body)), "login/start");
  if (!reply) return fail(reply.error());
  const Json* state_id_ptr = member(*reply, "state_id");
  const Json state_id = state_id_ptr ? *state_id_ptr : Json(nullptr);
  const std::string* response_text = orvanta_core::json::text_of(*reply, "credential_response");
  if (!response_text) return fail(ErrorCode::Parse, kNoCredentialResponse);
  auto response = codec::base64_decode(*response_text);
  if (!response) return fail(ErrorCode::Parse, response.error());

  auto finish = orvanta_core::login_finish(as_bytes(password), start.state.view(), *response);
  if (!finish) {
    (void)post_anonymous(config, device_id, "opaque/login/failed",
                         Json{{"login", std::string(login)}});
    return fail(ErrorCode::Refused, kWrongCredentials);
  }

  Json fin = Json::object();
  fin["state_id"] = state_id;
  fin["credential_finalization"] = codec::base64_encode(finish->finalization);
  auto done = require_success(
      post_anonymous(config, device_id, "opaque/login/finish", std::move(fin)), "login/finish");
  if (!done) return fail(done.error());
  const std::string* wrapped = orvanta_core::json::text_of(*done, "encrypted_master_key");
  if (!wrapped) return fail(ErrorCode::Parse, kNoEncryptedMasterKey);

  auto master_key = account::unwrap_master_key(*wrapped, password);
  if (!master_key) return fail(ErrorCode::Local, kMasterKeyUnwrapFailed);
  // Nothing derived from the key is used before the server's key proves to be the account's.
  if (auto bound = account::verify_master_key_binding(
          *master_key, login, *wrapped, text_or_empty(*done, "master_key_binding_sig"),
          text_or_empty(*done, "master_key_binding_sik_pub"));
      !bound) {
    return fail(ErrorCode::Local, std::string(kKeySubstitutionPrefix) + bound.error() +
                                      std::string(kKeySubstitutionSuffix));
  }
  auto& token = (*done)["session_token"];
  OpenedAccount out{std::move(*master_key), SecretString(text_or_empty(*done, "session_token")),
                    user_id_of(*done)};
  wipe_json_text(token);
  return out;
}

// save_device_keys writes the client's prekey store, private halves included; a failure is
// the enrolment's failure, so nothing is published that could not be kept.
AppResult<void> save_device_keys(const client::Client& c, const std::filesystem::path& device_dir) {
  if (auto saved = save_prekeys_value(device_dir, orvanta_core::ByteView(c.master_key),
                                      client::export_prekeys(c));
      !saved) {
    return fail(ErrorCode::Local, std::string(kKeysNotSaved) + saved.error());
  }
  return {};
}

}  // namespace

// ---- Device enrolment -----------------------------------------------------------------------

AppResult<void> enroll_device(const Config& config, client::Client& c,
                              const std::filesystem::path& device_dir,
                              const SessionContext& session) {
  auto post = [&](std::string_view action, Json body) -> AppResult<void> {
    auto reply = require_success(post_session(config, session, action, std::move(body)), action);
    if (!reply) return fail(reply.error());
    return {};
  };
  // The new signed prekey's private half is on disk before anything names it.
  Json signed_prekey = client::signed_prekey_publication(c, true);
  if (auto saved = save_device_keys(c, device_dir); !saved) return saved;

  if (auto r = post("publish_public_key", client::identity_publication(c)); !r) return r;
  if (auto r = post("register_device", client::device_publication(c, kDeviceLabel)); !r) return r;
  if (auto r = post("upload_signed_prekey", std::move(signed_prekey)); !r) return r;

  auto count = post_session(config, session, "get_one_time_prekey_count", Json::object());
  if (!count) return fail(count.error());
  // Only a count that is plainly an integer of 30 or more spares the top-up.
  if (const auto n = orvanta_core::json::non_negative(member(*count, "count"));
      n && *n >= static_cast<uint64_t>(kPrekeyTopUpThreshold)) {
    return {};
  }
  Json one_time = client::prekeys_publication(c, kPrekeyTopUpSize);
  if (auto saved = save_device_keys(c, device_dir); !saved) return saved;
  return post("upload_one_time_prekeys", std::move(one_time));
}

namespace {

// start_device_session builds the account's client on this device (from the restored prekey
// store, else the one on disk, with the saved peer sessions), enrols the device and refreshes
// its recovery record: the session a login installs.
AppResult<UserSession> start_device_session(const Config& config, const SessionContext& ctx,
                                            orvanta_core::ByteView master_key,
                                            std::optional<Json> restored_prekeys) {
  auto device_dir = device_store_dir(config.data_dir, ctx.login, ctx.device_id);
  if (!device_dir) return local_error(device_dir.error());
  const std::optional<Json> prekeys =
      restored_prekeys ? std::move(restored_prekeys) : load_prekeys(*device_dir, master_key);
  auto built = client::init_client(master_key, ctx.device_id, ctx.login, ctx.user_id, prekeys);
  if (!built) return local_error(built.error());
  auto core_client = std::make_shared<client::Client>(std::move(*built));
  load_sessions(*core_client, *device_dir);
  if (auto enrolled = enroll_device(config, *core_client, *device_dir, ctx); !enrolled) {
    return fail(enrolled.error());
  }

  UserSession session;
  session.client = std::move(core_client);
  session.session_token = ctx.session_token;
  session.login = ctx.login;
  session.device_id = ctx.device_id;
  session.device_dir = *device_dir;
  session.user_id = ctx.user_id;
  save_device_recovery(config, ctx, master_key, device_recovery_record(session));
  return session;
}

}  // namespace

// ---- Login ----------------------------------------------------------------------------------

AppResult<Json> login_flow(Backend& backend, std::string_view login, std::string_view password) {
  const Config& config = backend.config;
  const bool fresh_installation = !device_id_file_exists(config.data_dir);
  auto local_device_id = load_or_create_device_id(config.data_dir);
  if (!local_device_id) return local_error(local_device_id.error());
  std::string device_id = std::move(*local_device_id);

  auto opened = opaque_login(config, device_id, login, password);
  if (!opened) return fail(opened.error());
  const SecretBytes& master_key = opened->master_key;
  SessionContext ctx{device_id, opened->session_token, opened->user_id, std::string(login)};

  // Only an installation without a device id continues as a device restored from the server.
  std::optional<Json> restored_prekeys;
  if (fresh_installation) {
    if (auto recovered = fetch_device_recovery(config, ctx, master_key)) {
      if (auto stored = store_device_id(config.data_dir, recovered->device_id); !stored) {
        return local_error(stored.error());
      }
      device_id = std::move(recovered->device_id);
      ctx.device_id = device_id;
      restored_prekeys = std::move(recovered->prekeys);
    }
  }

  auto enrolled = start_device_session(config, ctx, master_key, std::move(restored_prekeys));
  if (!enrolled) return fail(enrolled.error());
  UserSession session = std::move(*enrolled);

  if (setting_is(load_account_settings(config.data_dir), "presence_visible", true)) {
    (void)post_session(config, ctx, "presence_pref", Json{{"visibility", "visible"}});
  }

  // The previous session's event stream ends with it.
  backend.event_stream->stop();
  replace_session(backend.data, std::move(session));
  set_last_account(config.data_dir, login);
  if (!setting_is(load_account_settings(config.data_dir), "autologin", false)) {
    (void)remember_account(credential_store_of(config), login, "", password);
  }

  Json result = Json::object();
  result["login"] = std::string(login);
  result["success"] = true;
  result["user_id"] = opened->user_id;
  return result;
}

AppResult<Json> login_with_saved_password(Backend& backend, std::string_view login) {
  auto password = credential_get(credential_store_of(backend.config), login);
  if (!password) return fail(ErrorCode::Local, kNoSavedPassword);
  return login_flow(backend, login, password->view());
}

Json try_autologin(Backend& backend) {
  const Json settings = load_account_settings(backend.config.data_dir);
  if (setting_is(settings, "autologin", false)) return Json{{"entered", false}};
  const std::string* last = orvanta_core::json::text_of(settings, "last_account");
  if (!last || last->empty()) return Json{{"entered", false}};
  const bool entered = login_with_saved_password(backend, *last).has_value();
  return Json{{"entered", entered}};
}

// ---- Logout ---------------------------------------------------------------------------------

Json logout(Backend& backend) {
  auto ctx = require_session(backend.data);
  if (ctx) {
    (void)post_session(backend.config, *ctx, "logout_current", Json::object());
    // A login that finished during the request keeps its session (and its event stream).
    if (clear_session_if(backend.data, *ctx)) backend.event_stream->stop();
  }
  set_last_account(backend.config.data_dir, std::nullopt);
  return nullptr;
}

// ---- Registration ---------------------------------------------------------------------------

AppResult<Json> register_flow(Backend& backend, std::string_view login,
                              std::string_view username_in, std::string_view password) {
  const Config& config = backend.config;
  auto device_id = load_or_create_device_id(config.data_dir);
  if (!device_id) return local_error(device_id.error());
  if (contains_white_space(login) || contains_white_space(username_in) ||
      contains_white_space(password)) {
    return fail(ErrorCode::InvalidArgument, kRegisterWhiteSpace);
  }
  const std::string username(username_in.empty() ? login : username_in);
  auto names = [&] {
    Json body = Json::object();
    body["login"] = std::string(login);
    body["username"] = username;
    return body;
  };

  if (auto r = require_success(post_anonymous(config, *device_id, "opaque/register/start", names()),
                               "register/start");
      !r) {
    return r;
  }
  const auto start = orvanta_core::registration_start(as_bytes(password));
  Json finish_body = names();
  finish_body["registration_request"] = codec::base64_encode(start.request);
  auto finished = require_success(
      post_anonymous(config, *device_id, "opaque/register/finish", std::move(finish_body)),
      "register/finish");
  if (!finished) return finished;
  auto response = server_response_of(*finished);
  if (!response) return fail(response.error());

  const SecretBytes master_key = account::generate_master_key();
  auto secrets = make_password_secrets(password, start, *response, master_key, login);
  if (!secrets) return fail(secrets.error());
  Json upload_body = names();
  add_password_secrets(upload_body, *secrets);
  auto uploaded = require_success(
      post_anonymous(config, *device_id, "opaque/register/upload", std::move(upload_body)),
      "register/upload");
  if (!uploaded) return uploaded;
  const int64_t user_id = user_id_of(*uploaded);
  const SessionContext ctx{*device_id, SecretString(text_or_empty(*uploaded, "session_token")),
                           user_id, std::string(login)};

  // A new account's keys open no file of an earlier one: the client starts empty.
  if (auto enrolled = start_device_session(config, ctx, master_key, std::nullopt); !enrolled) {
    return fail(enrolled.error());
  }
  (void)post_session(config, ctx, "logout_current", Json::object());

  // Registration always ends with nobody logged in.
  backend.event_stream->stop();
  clear_session(backend.data);

  Json result = Json::object();
  result["login"] = std::string(login);
  result["success"] = true;
  result["user_id"] = user_id;
  return result;
}

// ---- Profile and password -------------------------------------------------------------------

AppResult<Json> settings_init(Backend& backend) {
  auto ctx = require_session(backend.data);
  if (!ctx) return fail(ctx.error());
  auto info = post_session(backend.config, *ctx, "info", Json::object());
  if (!info) return fail(info.error());

  Json avatar = nullptr;
  if (auto reply = post_session(backend.config, *ctx, "get_avatar",
                                Json{{"target_user_id", ctx->user_id}});
      reply && says_success(*reply)) {
    // Only base64 is passed on: the page puts the text into an image address.
    const std::string* text = orvanta_core::json::text_of(*reply, "avatar");
    if (text && codec::base64_decode(*text)) avatar = *text;
  }
  Json out = Json::object();
  out["avatar"] = std::move(avatar);
  out["username"] = text_or_empty(*info, "username");
  return out;
}

AppResult<Json> change_name(Backend& backend, std::string_view name) {
  // White space anywhere, also all of it, or no name at all.
  if (name.empty() || contains_white_space(name)) {
    return fail(ErrorCode::InvalidArgument, kNameWhiteSpace);
  }
  auto ctx = require_session(backend.data);
  if (!ctx) return fail(ctx.error());
  auto reply = require_success(post_session(backend.config, *ctx, "update_profile",
                                            Json{{"username", std::string(name)}}),
                               "update_profile");
  if (!reply) return fail(reply.error());
  return nullptr;
}

AppResult<Json> change_password(Backend& backend, std::string_view new_password) {
  if (contains_white_space(new_password)) {
    return fail(ErrorCode::InvalidArgument, kPasswordWhiteSpace);
  }
  auto taken = snapshot_session(backend.data);
  if (!taken) return fail(taken.error());
  const SessionContext& ctx = taken->ctx;

  const auto start = orvanta_core::registration_start(as_bytes(new_password));
  auto reply = require_success(
      post_session(backend.config, ctx, "opaque/change_password/get_server_response",
                   Json{{"registration_request", codec::base64_encode(start.request)}}),
      "change_password/get_server_response");
  if (!reply) return reply;
  auto response = server_response_of(*reply);
  if (!response) return fail(response.error());
  auto secrets =
      make_password_secrets(new_password, start, *response, taken->master_key, ctx.login);
  if (!secrets) return fail(secrets.error());
  Json body = Json::object();
  add_password_secrets(body, *secrets);
  auto uploaded = require_success(
      post_session(backend.config, ctx, "opaque/change_password/upload", std::move(body)),
      "change_password/upload");
  if (!uploaded) return uploaded;
  return nullptr;
}

// ---- Commands -------------------------------------------------------------------------------

void register_auth_handlers(Dispatcher& d) {
  d.set_handler("login", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    auto login = c.text("login");
    if (!login) return fail(login.error());
    auto password = c.secret("password");
    if (!password) return fail(password.error());
    return login_flow(b, *login, password->view());
  });
  d.set_handler("login_remembered", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    auto account_login = c.text("account");
    if (!account_login) return fail(account_login.error());
    return login_with_saved_password(b, *account_login);
  });
  d.set_handler("try_autologin",
                [](Backend& b, CommandCall&) -> AppResult<Json> { return try_autologin(b); });
  d.set_handler("logout", [](Backend& b, CommandCall&) -> AppResult<Json> { return logout(b); });
  d.set_handler("register", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    auto login = c.text("login");
    if (!login) return fail(login.error());
    auto username = c.text("username");
    if (!username) return fail(username.error());
    auto password = c.secret("password");
    if (!password) return fail(password.error());
    return register_flow(b, *login, *username, password->view());
  });
  d.set_handler("settings_init",
                [](Backend& b, CommandCall&) -> AppResult<Json> { return settings_init(b); });
  d.set_handler("change_name", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    auto name = c.text("name");
    if (!name) return fail(name.error());
    return change_name(b, *name);
  });
  d.set_handler("change_password", [](Backend& b, CommandCall& c) -> AppResult<Json> {
    auto password = c.secret("newPassword");
    if (!password) return fail(password.error());
    return change_password(b, password->view());
  });
}

}  // namespace orvanta
