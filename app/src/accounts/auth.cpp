#include "accounts/auth.hpp"

#include "base/chatutil.hpp"
#include "base/text.hpp"
#include "connection/platform.hpp"
#include "accounts/recovery.hpp"
#include "store/storage.hpp"
#include "orvanta_core/account.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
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

Result<Json> fail(std::string_view text) { return std::unexpected(std::string(text)); }

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool says_success(const Json& reply) {
  const Json* s = member(reply, "success");
  return s && s->is_boolean() && s->get<bool>();
}

// text_or_empty is the member when it is a text, else the empty text.
std::string text_or_empty(const Json& reply, const char* key) {
  const Json* v = member(reply, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// user_id_of is the reply's "user_id" when it is an integer that fits 64 signed bits, else 0.
int64_t user_id_of(const Json& reply) {
  const Json* v = member(reply, "user_id");
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : 0;
  }
  return v->is_number_integer() ? v->get<int64_t>() : 0;
}

// checked is a reply that must say "success": true; otherwise its "error" text, else fallback.
Result<Json> checked(Result<Json> reply, std::string_view fallback) {
  if (!reply) return reply;
  if (!says_success(*reply)) return fail(server_error_text(*reply, fallback));
  return reply;
}

// Requests before a session exists carry the device id only.
Result<Json> post_anonymous(HttpClient& http, std::string_view action, Json body,
                            std::string_view device_id) {
  return post_action(http, action, std::move(body), device_id, std::nullopt, std::nullopt);
}

Result<Json> post_session(const SessionContext& ctx, std::string_view action, Json body) {
  return post_action(*shared_http_client(), action, std::move(body), ctx.device_id,
                     ctx.session_token, ctx.user_id);
}

// server_response_of reads and decodes a registration response.
Result<orvanta_core::Bytes> server_response_of(const Json& reply) {
  const Json* text = member(reply, "server_response");
  if (!text || !text->is_string()) return std::unexpected(std::string(kNoServerResponse));
  return codec::base64_decode(text->get_ref<const std::string&>());
}

// settings_flag reads a boolean setting: the given value only when the file holds exactly it.
bool setting_is(const Json& settings, const char* key, bool value) {
  const Json* v = member(settings, key);
  return v && v->is_boolean() && v->get<bool>() == value;
}

// device_id_file_exists: any failure to look counts as absence.
bool device_id_file_exists() {
  auto path = device_id_path();
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec) && !ec;
}

// SessionKey is what a command takes from the session before its first wait.
struct SessionKey {
  SessionContext ctx;
  SecretBytes master_key;
};

// take_session_key copies the master key out of the session of ctx; a session replaced in
// between counts as nobody logged in, so one account's key never serves another's command.
Result<SessionKey> take_session_key(AppData& app) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  auto key = own_master_key(app, *ctx);
  if (!key) return std::unexpected(std::string(kNotLoggedIn));
  return SessionKey{std::move(*ctx), std::move(*key)};
}

// PasswordSecrets are what a registration or password change uploads beside the OPAQUE record.
struct PasswordSecrets {
  std::string registration_upload;
  std::string wrapped;
  account::MasterKeyBinding binding;
};

// make_password_secrets finishes the OPAQUE registration for the password and wraps and binds
// the master key under it. The export key is not used.
Result<PasswordSecrets> make_password_secrets(std::string_view password,
                                              const orvanta_core::RegistrationStart& start,
                                              orvanta_core::ByteView response,
                                              orvanta_core::ByteView master_key,
                                              std::string_view login) {
  auto finish = orvanta_core::registration_finish(as_bytes(password), start.state.view(), response);
  if (!finish) return std::unexpected(finish.error());
  PasswordSecrets out;
  out.registration_upload = codec::base64_encode(finish->record);
  out.wrapped = account::wrap_master_key(master_key, password);
  auto binding = account::sign_master_key_binding(master_key, login, out.wrapped);
  if (!binding) return std::unexpected(binding.error());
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
  std::string session_token;
  int64_t user_id = 0;
};

Result<OpenedAccount> opaque_login(HttpClient& http, std::string_view device_id,
                                   std::string_view login, std::string_view password) {
  const auto start = orvanta_core::login_start(as_bytes(password));
  Json body = Json::object();
  body["login"] = std::string(login);
  body["credential_request"] = codec::base64_encode(start.request);
  auto reply = checked(post_anonymous(http, "opaque/login/start", std::move(body), device_id),
                       "login/start");
  if (!reply) return std::unexpected(reply.error());
  const Json* state_id_ptr = member(*reply, "state_id");
  const Json state_id = state_id_ptr ? *state_id_ptr : Json(nullptr);
  const Json* response_text = member(*reply, "credential_response");
  if (!response_text || !response_text->is_string()) {
    return std::unexpected(std::string(kNoCredentialResponse));
  }
  auto response = codec::base64_decode(response_text->get_ref<const std::string&>());
  if (!response) return std::unexpected(response.error());

  auto finish = orvanta_core::login_finish(as_bytes(password), start.state.view(), *response);
  if (!finish) {
    (void)post_anonymous(http, "opaque/login/failed", Json{{"login", std::string(login)}},
                         device_id);
    return std::unexpected(std::string(kWrongCredentials));
  }

  Json fin = Json::object();
  fin["state_id"] = state_id;
  fin["credential_finalization"] = codec::base64_encode(finish->finalization);
  auto done = checked(post_anonymous(http, "opaque/login/finish", std::move(fin), device_id),
                      "login/finish");
  if (!done) return std::unexpected(done.error());
  const Json* wrapped = member(*done, "encrypted_master_key");
  if (!wrapped || !wrapped->is_string()) return std::unexpected(std::string(kNoEncryptedMasterKey));
  const std::string& wrapped_text = wrapped->get_ref<const std::string&>();

  auto master_key = account::unwrap_master_key(wrapped_text, password);
  if (!master_key) return std::unexpected(std::string(kMasterKeyUnwrapFailed));
  // Nothing derived from the key is used before the server's key proves to be the account's.
  if (auto bound = account::verify_master_key_binding(
          *master_key, login, wrapped_text, text_or_empty(*done, "master_key_binding_sig"),
          text_or_empty(*done, "master_key_binding_sik_pub"));
      !bound) {
    return std::unexpected(std::string(kKeySubstitutionPrefix) + bound.error() +
                           std::string(kKeySubstitutionSuffix));
  }
  return OpenedAccount{std::move(*master_key), text_or_empty(*done, "session_token"),
                       user_id_of(*done)};
}

}  // namespace

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_white_space(next_code_point(text, pos))) return true;
  }
  return false;
}

// ---- Device enrolment -----------------------------------------------------------------------

Result<void> enroll_device(HttpClient& http, client::Client& c, std::string_view device_id,
                           std::string_view session_token, int64_t user_id) {
  auto post = [&](std::string_view action, Json body) -> Result<void> {
    auto reply = checked(post_action(http, action, std::move(body), device_id, session_token, user_id),
                         action);
    if (!reply) return std::unexpected(reply.error());
    return {};
  };
  if (auto r = post("publish_public_key", client::identity_publication(c)); !r) return r;
  if (auto r = post("register_device", client::device_publication(c, kDeviceLabel)); !r) return r;
  if (auto r = post("upload_signed_prekey", client::signed_prekey_publication(c, true)); !r) {
    return r;
  }

  auto count = post_action(http, "get_one_time_prekey_count", Json::object(), device_id,
                           session_token, user_id);
  if (!count) return std::unexpected(count.error());
  // Only a count that is plainly an integer of 30 or more spares the top-up.
  if (const Json* n = member(*count, "count")) {
    const bool enough = n->is_number_unsigned()
                            ? n->get<uint64_t>() >= static_cast<uint64_t>(kPrekeyTopUpThreshold)
                            : n->is_number_integer() && n->get<int64_t>() >= kPrekeyTopUpThreshold;
    if (enough) return {};
  }
  return post("upload_one_time_prekeys", client::prekeys_publication(c, kPrekeyTopUpSize));
}

// ---- Login ----------------------------------------------------------------------------------

Result<Json> login_flow(Backend& backend, CredentialStore& credentials, std::string_view login,
                        std::string_view password) {
  const bool fresh_installation = !device_id_file_exists();
  auto local_device_id = load_or_create_device_id();
  if (!local_device_id) return fail(local_device_id.error());
  std::string device_id = std::move(*local_device_id);
  auto http = shared_http_client();

  auto opened = opaque_login(*http, device_id, login, password);
  if (!opened) return std::unexpected(opened.error());
  const SecretBytes& master_key = opened->master_key;

  // Only an installation without a device id continues as a device restored from the server.
  std::optional<Json> restored_prekeys;
  if (fresh_installation) {
    if (auto recovered = fetch_device_recovery(*http, device_id, opened->session_token,
                                               opened->user_id, master_key)) {
      store_device_id(recovered->device_id);
      device_id = std::move(recovered->device_id);
      restored_prekeys = std::move(recovered->prekeys);
    }
  }

  auto device_dir = device_store_dir(login, device_id);
  if (!device_dir) return fail(device_dir.error());
  const std::optional<Json> prekeys =
      restored_prekeys ? restored_prekeys : load_prekeys(*device_dir, master_key);
  auto built = client::init_client(master_key, device_id, std::string(login), opened->user_id,
                                   prekeys);
  if (!built) return fail(built.error());
  auto core_client = std::make_shared<client::Client>(std::move(*built));
  load_sessions(*core_client, *device_dir);

  if (auto enrolled = enroll_device(*http, *core_client, device_id, opened->session_token,
                                    opened->user_id);
      !enrolled) {
    return fail(enrolled.error());
  }

  UserSession session;
  session.client = std::move(core_client);
  session.session_token = opened->session_token;
  session.login = std::string(login);
  session.device_id = device_id;
  session.device_dir = *device_dir;
  session.user_id = opened->user_id;
  save_prekeys(session);
  save_device_recovery(*http, device_id, session.session_token, master_key,
                       device_recovery_record(session), session.user_id);

  if (setting_is(load_account_settings(), "presence_visible", true)) {
    (void)post_action(*http, "presence_pref", Json{{"visibility", "visible"}}, device_id,
                      session.session_token, session.user_id);
  }

  // The previous session's event stream ends with it.
  stop_events(backend);
  replace_session(backend.data, std::move(session));
  set_last_account(login);
  if (!setting_is(load_account_settings(), "autologin", false)) {
    (void)remember_account(credentials, login, "", password);
  }

  Json result = Json::object();
  result["login"] = std::string(login);
  result["success"] = true;
  result["user_id"] = opened->user_id;
  return result;
}

Result<Json> login_with_saved_password(Backend& backend, CredentialStore& credentials,
                                       std::string_view login) {
  auto password = credential_get(credentials, login);
  if (!password) return fail(kNoSavedPassword);
  auto result = login_flow(backend, credentials, login, *password);
  sodium_memzero(password->data(), password->size());
  return result;
}

Json try_autologin(Backend& backend, CredentialStore& credentials) {
  const Json settings = load_account_settings();
  if (setting_is(settings, "autologin", false)) return Json{{"entered", false}};
  const Json* last = member(settings, "last_account");
  if (!last || !last->is_string() || last->get_ref<const std::string&>().empty()) {
    return Json{{"entered", false}};
  }
  const bool entered =
      login_with_saved_password(backend, credentials, last->get_ref<const std::string&>())
          .has_value();
  return Json{{"entered", entered}};
}

// ---- Logout ---------------------------------------------------------------------------------

Json logout(Backend& backend) {
  auto ctx = require_session(backend.data);
  if (ctx) {
    (void)post_session(*ctx, "logout_current", Json::object());
    // A login that finished during the request keeps its session (and its event stream).
    if (clear_session_if(backend.data, *ctx)) stop_events(backend);
  }
  set_last_account(std::nullopt);
  return nullptr;
}

// ---- Registration ---------------------------------------------------------------------------

Result<Json> register_flow(Backend& backend, std::string_view login, std::string_view username_in,
                           std::string_view password) {
  auto device_id = load_or_create_device_id();
  if (!device_id) return fail(device_id.error());
  if (contains_white_space(login) || contains_white_space(username_in) ||
      contains_white_space(password)) {
    return fail(kRegisterWhiteSpace);
  }
  const std::string username(username_in.empty() ? login : username_in);
  auto http = shared_http_client();
  auto names = [&] {
    Json body = Json::object();
    body["login"] = std::string(login);
    body["username"] = username;
    return body;
  };

  if (auto r = checked(post_anonymous(*http, "opaque/register/start", names(), *device_id),
                       "register/start");
      !r) {
    return r;
  }
  const auto start = orvanta_core::registration_start(as_bytes(password));
  Json finish_body = names();
  finish_body["registration_request"] = codec::base64_encode(start.request);
  auto finished = checked(post_anonymous(*http, "opaque/register/finish", std::move(finish_body),
                                         *device_id),
                          "register/finish");
  if (!finished) return finished;
  auto response = server_response_of(*finished);
  if (!response) return fail(response.error());

  const SecretBytes master_key = account::generate_master_key();
  auto secrets = make_password_secrets(password, start, *response, master_key, login);
  if (!secrets) return fail(secrets.error());
  Json upload_body = names();
  add_password_secrets(upload_body, *secrets);
  auto uploaded = checked(post_anonymous(*http, "opaque/register/upload", std::move(upload_body),
                                         *device_id),
                          "register/upload");
  if (!uploaded) return uploaded;
  const int64_t user_id = user_id_of(*uploaded);
  const std::string token = text_or_empty(*uploaded, "session_token");

  auto device_dir = device_store_dir(login, *device_id);
  if (!device_dir) return fail(device_dir.error());
  auto built = client::init_client(master_key, *device_id, std::string(login), user_id, std::nullopt);
  if (!built) return fail(built.error());
  auto core_client = std::make_shared<client::Client>(std::move(*built));
  if (auto enrolled = enroll_device(*http, *core_client, *device_id, token, user_id); !enrolled) {
    return fail(enrolled.error());
  }

  UserSession session;
  session.client = std::move(core_client);
  session.session_token = token;
  session.login = std::string(login);
  session.device_id = *device_id;
  session.device_dir = *device_dir;
  session.user_id = user_id;
  save_prekeys(session);
  save_device_recovery(*http, *device_id, token, master_key, device_recovery_record(session),
                       user_id);
  (void)post_action(*http, "logout_current", Json::object(), *device_id, token, user_id);

  // Registration always ends with nobody logged in.
  stop_events(backend);
  clear_session(backend.data);

  Json result = Json::object();
  result["login"] = std::string(login);
  result["success"] = true;
  result["user_id"] = user_id;
  return result;
}

// ---- Profile and password -------------------------------------------------------------------

Result<Json> settings_init(AppData& app) {
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  auto info = post_session(*ctx, "info", Json::object());
  if (!info) return std::unexpected(info.error());

  Json avatar = nullptr;
  if (auto reply = post_session(*ctx, "get_avatar", Json{{"target_user_id", ctx->user_id}});
      reply && says_success(*reply)) {
    // Only base64 is passed on: the page puts the text into an image address.
    const Json* text = member(*reply, "avatar");
    if (text && text->is_string() && codec::base64_decode(text->get_ref<const std::string&>())) {
      avatar = *text;
    }
  }
  Json out = Json::object();
  out["avatar"] = std::move(avatar);
  out["username"] = text_or_empty(*info, "username");
  return out;
}

Result<Json> change_name(AppData& app, std::string_view name) {
  // White space anywhere, also all of it, or no name at all.
  if (name.empty() || contains_white_space(name)) return fail(kNameWhiteSpace);
  auto ctx = require_session(app);
  if (!ctx) return std::unexpected(ctx.error());
  auto reply = checked(post_session(*ctx, "update_profile", Json{{"username", std::string(name)}}),
                       "update_profile");
  if (!reply) return std::unexpected(reply.error());
  return nullptr;
}

Result<Json> change_password(AppData& app, std::string_view new_password) {
  if (contains_white_space(new_password)) return fail(kPasswordWhiteSpace);
  auto taken = take_session_key(app);
  if (!taken) return std::unexpected(taken.error());
  const SessionContext& ctx = taken->ctx;

  const auto start = orvanta_core::registration_start(as_bytes(new_password));
  auto reply = checked(post_session(ctx, "opaque/change_password/get_server_response",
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
  auto uploaded =
      checked(post_session(ctx, "opaque/change_password/upload", std::move(body)),
              "change_password/upload");
  if (!uploaded) return uploaded;
  return nullptr;
}

// ---- Commands -------------------------------------------------------------------------------

void register_auth_handlers(Dispatcher& d, std::shared_ptr<CredentialStore> credentials) {
  auto store = credentials ? std::move(credentials) : default_credential_store();

  d.set_handler("login", [store](Backend& b, const CommandCall& c) -> Result<Json> {
    auto login = c.text("login");
    if (!login) return std::unexpected(login.error());
    auto password = c.text("password");
    if (!password) return std::unexpected(password.error());
    return login_flow(b, *store, *login, *password);
  });
  d.set_handler("login_remembered", [store](Backend& b, const CommandCall& c) -> Result<Json> {
    auto account_login = c.text("account");
    if (!account_login) return std::unexpected(account_login.error());
    return login_with_saved_password(b, *store, *account_login);
  });
  d.set_handler("try_autologin", [store](Backend& b, const CommandCall&) -> Result<Json> {
    return try_autologin(b, *store);
  });
  d.set_handler("logout", [](Backend& b, const CommandCall&) -> Result<Json> { return logout(b); });
  d.set_handler("register", [](Backend& b, const CommandCall& c) -> Result<Json> {
    auto login = c.text("login");
    if (!login) return std::unexpected(login.error());
    auto username = c.text("username");
    if (!username) return std::unexpected(username.error());
    auto password = c.text("password");
    if (!password) return std::unexpected(password.error());
    return register_flow(b, *login, *username, *password);
  });
  d.set_handler("settings_init",
                [](Backend& b, const CommandCall&) -> Result<Json> { return settings_init(b.data); });
  d.set_handler("change_name", [](Backend& b, const CommandCall& c) -> Result<Json> {
    auto name = c.text("name");
    if (!name) return std::unexpected(name.error());
    return change_name(b.data, *name);
  });
  d.set_handler("change_password", [](Backend& b, const CommandCall& c) -> Result<Json> {
    auto password = c.text("newPassword");
    if (!password) return std::unexpected(password.error());
    return change_password(b.data, *password);
  });
}

}  // namespace orvanta
