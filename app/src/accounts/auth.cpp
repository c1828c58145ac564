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

// UnwrappedKey is the master key opened with the password, or the text of why the server's
// copy cannot be the account's.
using UnwrappedKey = AppResult<SecretBytes>;

// open_master_key unwraps the server's copy of the master key and checks its binding to the
// login before anything derived from it is used. The password stretching makes it CPU work.
UnwrappedKey open_master_key(const Json& done, std::string_view login, std::string_view password) {
  const std::string* wrapped = orvanta_core::json::text_of(done, "encrypted_master_key");
  if (!wrapped) return fail(ErrorCode::Parse, kNoEncryptedMasterKey);
  auto master_key = account::unwrap_master_key(*wrapped, password);
  if (!master_key) return fail(ErrorCode::Local, kMasterKeyUnwrapFailed);
  if (auto bound = account::verify_master_key_binding(
          *master_key, login, *wrapped, text_or_empty(done, "master_key_binding_sig"),
          text_or_empty(done, "master_key_binding_sik_pub"));
      !bound) {
    return fail(ErrorCode::Local, std::string(kKeySubstitutionPrefix) + bound.error() +
                                      std::string(kKeySubstitutionSuffix));
  }
  return std::move(*master_key);
}

asio::awaitable<AppResult<OpenedAccount>> opaque_login(Backend& backend,
                                                       std::string_view device_id,
                                                       std::string_view login,
                                                       std::string_view password) {
  const Config& config = backend.config;
  const auto start = orvanta_core::login_start(as_bytes(password));
  Json body = Json::object();
  body["login"] = std::string(login);
  body["credential_request"] = codec::base64_encode(start.request);
  auto reply = require_success(
      co_await post_anonymous(config, device_id, "opaque/login/start", std::move(body)),
      "login/start");
  if (!reply) co_return fail(reply.error());
  const Json* state_id_ptr = member(*reply, "state_id");
  const Json state_id = state_id_ptr ? *state_id_ptr : Json(nullptr);
  const std::string* response_text = orvanta_core::json::text_of(*reply, "credential_response");
  if (!response_text) co_return fail(ErrorCode::Parse, kNoCredentialResponse);
  auto response = codec::base64_decode(*response_text);
  if (!response) co_return fail(ErrorCode::Parse, response.error());

  auto finish = co_await backend.runtime.on_compute([&] {
    return orvanta_core::login_finish(as_bytes(password), start.state.view(), *response);
  });
  if (!finish) {
    Json failed = Json::object();
    failed["login"] = std::string(login);
    (void)co_await post_anonymous(config, device_id, "opaque/login/failed", std::move(failed));
    co_return fail(ErrorCode::Refused, kWrongCredentials);
  }

  Json fin = Json::object();
  fin["state_id"] = state_id;
  fin["credential_finalization"] = codec::base64_encode(finish->finalization);
  auto done = require_success(
      co_await post_anonymous(config, device_id, "opaque/login/finish", std::move(fin)),
      "login/finish");
  if (!done) co_return fail(done.error());
  auto master_key =
      co_await backend.runtime.on_compute([&] { return open_master_key(*done, login, password); });
  if (!master_key) co_return fail(master_key.error());
  auto& token = (*done)["session_token"];
  OpenedAccount out{std::move(*master_key), SecretString(text_or_empty(*done, "session_token")),
                    user_id_of(*done)};
  wipe_json_text(token);
  co_return out;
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

// post_checked posts one enrolment step: nothing, or the step's failure.
asio::awaitable<AppResult<void>> post_checked(const Config& config, const SessionContext& session,
                                              std::string_view action, Json body) {
  auto reply =
      require_success(co_await post_session(config, session, action, std::move(body)), action);
  if (!reply) co_return fail(reply.error());
  co_return AppResult<void>();
}

}  // namespace

// ---- Device enrolment -----------------------------------------------------------------------

asio::awaitable<AppResult<void>> enroll_device(Backend& backend, client::Client& c,
                                               const std::filesystem::path& device_dir,
                                               const SessionContext& session) {
  const Config& config = backend.config;
  // The new signed prekey's private half is on disk before anything names it.
  Json signed_prekey = client::signed_prekey_publication(c, true);
  if (auto saved = save_device_keys(c, device_dir); !saved) co_return saved;

  if (auto r = co_await post_checked(config, session, "publish_public_key",
                                     client::identity_publication(c));
      !r) {
    co_return r;
  }
  if (auto r = co_await post_checked(config, session, "register_device",
                                     client::device_publication(c, kDeviceLabel));
      !r) {
    co_return r;
  }
  if (auto r = co_await post_checked(config, session, "upload_signed_prekey",
                                     std::move(signed_prekey));
      !r) {
    co_return r;
  }

  auto count = co_await post_session(config, session, "get_one_time_prekey_count", Json::object());
  if (!count) co_return fail(count.error());
  // Only a count that is plainly an integer of 30 or more spares the top-up.
  if (const auto n = orvanta_core::json::non_negative(member(*count, "count"));
      n && *n >= static_cast<uint64_t>(kPrekeyTopUpThreshold)) {
    co_return AppResult<void>();
  }
  Json one_time =
      co_await backend.runtime.on_compute([&] { return client::prekeys_publication(c, kPrekeyTopUpSize); });
  if (auto saved = save_device_keys(c, device_dir); !saved) co_return saved;
  co_return co_await post_checked(config, session, "upload_one_time_prekeys", std::move(one_time));
}

namespace {

// start_device_session builds the account's client on this device (from the restored prekey
// store, else the one on disk, with the saved peer sessions), clears the queues' leftover
// temporary files, enrols the device and refreshes its recovery record: the session a login
// installs.
asio::awaitable<AppResult<UserSession>> start_device_session(Backend& backend,
                                                             const SessionContext& ctx,
                                                             orvanta_core::ByteView master_key,
                                                             std::optional<Json> restored_prekeys) {
  const Config& config = backend.config;
  auto device_dir = device_store_dir(config.data_dir, ctx.login, ctx.device_id);
  if (!device_dir) co_return local_error(device_dir.error());
  const std::optional<Json> prekeys =
      restored_prekeys ? std::move(restored_prekeys) : load_prekeys(*device_dir, master_key);
  auto built = client::init_client(master_key, ctx.device_id, ctx.login, ctx.user_id, prekeys);
  if (!built) co_return local_error(built.error());
  auto core_client = std::make_shared<client::Client>(std::move(*built));
  load_sessions(*core_client, *device_dir);
  // Queue writes that a killed process never renamed would otherwise stay for ever.
  remove_queue_leftovers(config.clock, *device_dir);
  if (auto enrolled = co_await enroll_device(backend, *core_client, *device_dir, ctx); !enrolled) {
    co_return fail(enrolled.error());
  }

  UserSession session;
  session.client = std::move(core_client);
  session.session_token = ctx.session_token;
  session.login = ctx.login;
  session.device_id = ctx.device_id;
  session.device_dir = *device_dir;
  session.user_id = ctx.user_id;
  const Json record = device_recovery_record(session);
  co_await save_device_recovery(config, ctx, master_key, record);
  co_return session;
}

// on_credentials runs a credential-store call off the loop: the desktop's store answers over
// D-Bus and may wait for the user to unlock it.
template <class F>
auto on_credentials(Backend& backend, F f) {
  return backend.runtime.on_compute(std::move(f));
}

}  // namespace

// ---- Login ----------------------------------------------------------------------------------

Task login_flow(Backend& backend, std::string_view login, std::string_view password) {
  const Config& config = backend.config;
  const bool fresh_installation = !device_id_file_exists(config.data_dir);
  auto local_device_id = load_or_create_device_id(config.data_dir);
  if (!local_device_id) co_return local_error(local_device_id.error());
  std::string device_id = std::move(*local_device_id);

  auto opened = co_await opaque_login(backend, device_id, login, password);
  if (!opened) co_return fail(opened.error());
  const SecretBytes& master_key = opened->master_key;
  SessionContext ctx{device_id, opened->session_token, opened->user_id, std::string(login)};

  // Only an installation without a device id continues as a device restored from the server.
  std::optional<Json> restored_prekeys;
  if (fresh_installation) {
    if (auto recovered = co_await fetch_device_recovery(config, ctx, master_key)) {
      if (auto stored = store_device_id(config.data_dir, recovered->device_id); !stored) {
        co_return local_error(stored.error());
      }
      device_id = std::move(recovered->device_id);
      ctx.device_id = device_id;
      restored_prekeys = std::move(recovered->prekeys);
    }
  }

  auto enrolled =
      co_await start_device_session(backend, ctx, master_key, std::move(restored_prekeys));
  if (!enrolled) co_return fail(enrolled.error());
  UserSession session = std::move(*enrolled);

  if (setting_is(load_account_settings(config.data_dir), "presence_visible", true)) {
    Json body = Json::object();
    body["visibility"] = "visible";
    (void)co_await post_session(config, ctx, "presence_pref", std::move(body));
  }

  // The previous session's event stream ends with it.
  backend.event_stream->stop();
  replace_session(backend.data, std::move(session));
  // The password is remembered only when the user asks for it (the pages' remember_user): on a
  // shared computer a login must not leave an automatic login behind.
  set_last_account(config.data_dir, login);

  Json result = Json::object();
  result["login"] = std::string(login);
  result["success"] = true;
  result["user_id"] = opened->user_id;
  co_return result;
}

Task login_with_saved_password(Backend& backend, std::string_view login) {
  CredentialStore& store = credential_store_of(backend.config);
  auto password = co_await on_credentials(backend, [&] { return credential_get(store, login); });
  if (!password) co_return fail(ErrorCode::Local, kNoSavedPassword);
  co_return co_await login_flow(backend, login, password->view());
}

asio::awaitable<Json> try_autologin(Backend& backend) {
  const Json settings = load_account_settings(backend.config.data_dir);
  if (setting_is(settings, "autologin", false)) co_return Json{{"entered", false}};
  const std::string* last = orvanta_core::json::text_of(settings, "last_account");
  if (!last || last->empty()) co_return Json{{"entered", false}};
  const bool entered = (co_await login_with_saved_password(backend, *last)).has_value();
  co_return Json{{"entered", entered}};
}

// ---- Logout ---------------------------------------------------------------------------------

asio::awaitable<Json> logout(Backend& backend) {
  auto ctx = require_session(backend.data);
  if (ctx) {
    (void)co_await post_session(backend.config, *ctx, "logout_current", Json::object());
    // A login that finished during the request keeps its session (and its event stream).
    if (clear_session_if(backend.data, *ctx)) backend.event_stream->stop();
  }
  set_last_account(backend.config.data_dir, std::nullopt);
  co_return nullptr;
}

// ---- Registration ---------------------------------------------------------------------------

Task register_flow(Backend& backend, std::string_view login, std::string_view username_in,
                   std::string_view password) {
  const Config& config = backend.config;
  auto device_id = load_or_create_device_id(config.data_dir);
  if (!device_id) co_return local_error(device_id.error());
  if (contains_white_space(login) || contains_white_space(username_in) ||
      contains_white_space(password)) {
    co_return fail(ErrorCode::InvalidArgument, kRegisterWhiteSpace);
  }
  const std::string username(username_in.empty() ? login : username_in);
  auto names = [&] {
    Json body = Json::object();
    body["login"] = std::string(login);
    body["username"] = username;
    return body;
  };

  if (auto r = require_success(
          co_await post_anonymous(config, *device_id, "opaque/register/start", names()),
          "register/start");
      !r) {
    co_return r;
  }
  const auto start = orvanta_core::registration_start(as_bytes(password));
  Json finish_body = names();
  finish_body["registration_request"] = codec::base64_encode(start.request);
  auto finished = require_success(
      co_await post_anonymous(config, *device_id, "opaque/register/finish", std::move(finish_body)),
      "register/finish");
  if (!finished) co_return finished;
  auto response = server_response_of(*finished);
  if (!response) co_return fail(response.error());

  const SecretBytes master_key = account::generate_master_key();
  auto secrets = co_await backend.runtime.on_compute(
      [&] { return make_password_secrets(password, start, *response, master_key, login); });
  if (!secrets) co_return fail(secrets.error());
  Json upload_body = names();
  add_password_secrets(upload_body, *secrets);
  auto uploaded = require_success(
      co_await post_anonymous(config, *device_id, "opaque/register/upload", std::move(upload_body)),
      "register/upload");
  if (!uploaded) co_return uploaded;
  const int64_t user_id = user_id_of(*uploaded);
  const SessionContext ctx{*device_id, SecretString(text_or_empty(*uploaded, "session_token")),
                           user_id, std::string(login)};

  // A new account's keys open no file of an earlier one: the client starts empty.
  if (auto enrolled = co_await start_device_session(backend, ctx, master_key, std::nullopt);
      !enrolled) {
    co_return fail(enrolled.error());
  }
  (void)co_await post_session(config, ctx, "logout_current", Json::object());

  // Registration always ends with nobody logged in.
  backend.event_stream->stop();
  clear_session(backend.data);

  Json result = Json::object();
  result["login"] = std::string(login);
  result["success"] = true;
  result["user_id"] = user_id;
  co_return result;
}

// ---- Profile and password -------------------------------------------------------------------

Task settings_init(Backend& backend) {
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto info = co_await post_session(backend.config, *ctx, "info", Json::object());
  if (!info) co_return fail(info.error());

  Json avatar = nullptr;
  Json body = Json::object();
  body["target_user_id"] = ctx->user_id;
  if (auto reply = co_await post_session(backend.config, *ctx, "get_avatar", std::move(body));
      reply && says_success(*reply)) {
    // Only base64 is passed on: the page puts the text into an image address.
    const std::string* text = orvanta_core::json::text_of(*reply, "avatar");
    if (text && codec::base64_decode(*text)) avatar = *text;
  }
  Json out = Json::object();
  out["avatar"] = std::move(avatar);
  out["username"] = text_or_empty(*info, "username");
  co_return out;
}

Task change_name(Backend& backend, std::string_view name) {
  // White space anywhere, also all of it, or no name at all.
  if (name.empty() || contains_white_space(name)) {
    co_return fail(ErrorCode::InvalidArgument, kNameWhiteSpace);
  }
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["username"] = std::string(name);
  auto reply = require_success(
      co_await post_session(backend.config, *ctx, "update_profile", std::move(body)),
      "update_profile");
  if (!reply) co_return fail(reply.error());
  co_return nullptr;
}

Task change_password(Backend& backend, std::string_view new_password) {
  if (contains_white_space(new_password)) {
    co_return fail(ErrorCode::InvalidArgument, kPasswordWhiteSpace);
  }
  auto taken = snapshot_session(backend.data);
  if (!taken) co_return fail(taken.error());
  const SessionContext& ctx = taken->ctx;

  const auto start = orvanta_core::registration_start(as_bytes(new_password));
  Json request = Json::object();
  request["registration_request"] = codec::base64_encode(start.request);
  auto reply = require_success(
      co_await post_session(backend.config, ctx, "opaque/change_password/get_server_response",
                            std::move(request)),
      "change_password/get_server_response");
  if (!reply) co_return reply;
  auto response = server_response_of(*reply);
  if (!response) co_return fail(response.error());
  auto secrets = co_await backend.runtime.on_compute([&] {
    return make_password_secrets(new_password, start, *response, taken->master_key, ctx.login);
  });
  if (!secrets) co_return fail(secrets.error());
  Json body = Json::object();
  add_password_secrets(body, *secrets);
  auto uploaded = require_success(
      co_await post_session(backend.config, ctx, "opaque/change_password/upload", std::move(body)),
      "change_password/upload");
  if (!uploaded) co_return uploaded;
  co_return nullptr;
}

// ---- Commands -------------------------------------------------------------------------------

void register_auth_handlers(Dispatcher& d) {
  d.set_task("login", [](Backend& b, CommandCall& c) -> Task {
    auto login = c.text("login");
    if (!login) co_return fail(login.error());
    auto password = c.secret("password");
    if (!password) co_return fail(password.error());
    co_return co_await login_flow(b, *login, password->view());
  });
  d.set_task("login_remembered", [](Backend& b, CommandCall& c) -> Task {
    auto account_login = c.text("account");
    if (!account_login) co_return fail(account_login.error());
    co_return co_await login_with_saved_password(b, *account_login);
  });
  d.set_task("try_autologin",
             [](Backend& b, CommandCall&) -> Task { co_return co_await try_autologin(b); });
  d.set_task("logout", [](Backend& b, CommandCall&) -> Task { co_return co_await logout(b); });
  d.set_task("register", [](Backend& b, CommandCall& c) -> Task {
    auto login = c.text("login");
    if (!login) co_return fail(login.error());
    auto username = c.text("username");
    if (!username) co_return fail(username.error());
    auto password = c.secret("password");
    if (!password) co_return fail(password.error());
    co_return co_await register_flow(b, *login, *username, password->view());
  });
  d.set_task("settings_init", [](Backend& b, CommandCall&) { return settings_init(b); });
  d.set_task("change_name", [](Backend& b, CommandCall& c) -> Task {
    auto name = c.text("name");
    if (!name) co_return fail(name.error());
    co_return co_await change_name(b, *name);
  });
  d.set_task("change_password", [](Backend& b, CommandCall& c) -> Task {
    auto password = c.secret("newPassword");
    if (!password) co_return fail(password.error());
    co_return co_await change_password(b, password->view());
  });
}

}  // namespace orvanta
