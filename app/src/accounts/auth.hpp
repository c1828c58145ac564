// auth: registration, login (typed, remembered and automatic), logout, device enrolment, the
// profile name and the password change.
//
// The password never leaves the client: registration and login run OPAQUE against the server,
// which hands out the account's master key only wrapped under the password, together with a
// signature binding it to the login. Login checks that binding before any key derived from the
// master key is used, enrols this device again, refreshes its recovery record and only then
// installs the new session. Every flow here is a task: the password stretching inside OPAQUE and
// the master-key wrapping take noticeable time.
//
//   auto r = orvanta::login_flow(backend, *store, "alice", password);   // {"login","success","user_id"}
//   orvanta::register_auth_handlers(dispatcher);                        // the commands
#pragma once

#include "orvanta/credentials.hpp"
#include "orvanta/lib.hpp"
#include "net/net.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orvanta_core::client {
struct Client;
}

namespace orvanta {

// ---- Error texts --------------------------------------------------------------------------

inline constexpr std::string_view kWrongCredentials = "Неверный логин или пароль";
inline constexpr std::string_view kNoCredentialResponse = "нет credential_response";
inline constexpr std::string_view kNoEncryptedMasterKey = "нет encrypted_master_key";
inline constexpr std::string_view kMasterKeyUnwrapFailed = "Не удалось расшифровать master key";
// kKeySubstitutionPrefix and kKeySubstitutionSuffix enclose the core's text of a failed
// master-key binding check.
inline constexpr std::string_view kKeySubstitutionPrefix =
    "Подмена ключа аккаунта обнаружена, вход отклонён (";
inline constexpr std::string_view kKeySubstitutionSuffix = ")";
inline constexpr std::string_view kNoSavedPassword = "Сохранённый пароль не найден";
inline constexpr std::string_view kRegisterWhiteSpace =
    "Логин, имя и пароль не должны содержать пробелы";
inline constexpr std::string_view kNoServerResponse = "нет server_response";
inline constexpr std::string_view kNameWhiteSpace = "Имя не должно содержать пробелы";
inline constexpr std::string_view kPasswordWhiteSpace = "Пароль не должен содержать пробелы";

// ---- Device enrolment -----------------------------------------------------------------------

// kDeviceLabel is the label every device of this program registers under.
inline constexpr std::string_view kDeviceLabel = "Orvanta Desktop";
// kPrekeyTopUpThreshold: a server stock of this many one-time prekeys needs no top-up.
inline constexpr int64_t kPrekeyTopUpThreshold = 30;
// kPrekeyTopUpSize is how many one-time prekeys a top-up uploads.
inline constexpr std::size_t kPrekeyTopUpSize = 100;

// enroll_device makes the device known to the server: publishes the account identity,
// registers the device key, uploads a fresh signed prekey, and tops up the one-time prekeys
// when the server holds fewer than 30. Strictly in that order; the first failure ends it. The
// client's prekey store gains the new keys even when a later step fails; the caller saves it
// only after success.
[[nodiscard]] Result<void> enroll_device(HttpClient& http, orvanta_core::client::Client& client,
                                         std::string_view device_id,
                                         std::string_view session_token, int64_t user_id);

// ---- Flows --------------------------------------------------------------------------------

// contains_white_space tells whether any character of the UTF-8 text has Unicode's White_Space
// property. Bytes that are not UTF-8 are not white space.
bool contains_white_space(std::string_view text);

// login_flow logs in with a typed password and installs the session: {"login", "success": true,
// "user_id"}, or an error text for the page. A failed login leaves the previous session.
[[nodiscard]] Result<Json> login_flow(Backend& backend, CredentialStore& credentials,
                                      std::string_view login, std::string_view password);

// login_with_saved_password runs login_flow with the password remembered for the login.
[[nodiscard]] Result<Json> login_with_saved_password(Backend& backend,
                                                     CredentialStore& credentials,
                                                     std::string_view login);

// try_autologin logs the last account in when autologin is on: {"entered": bool}, never an
// error.
Json try_autologin(Backend& backend, CredentialStore& credentials);

// logout ends the server session and forgets the local one and the last account; always null.
// A session that replaced the logged-out one meanwhile is kept.
Json logout(Backend& backend);

// register_flow creates an account and enrols this installation as its first device, then logs
// the new session out again: {"success": true, "user_id", "login"} or an error text.
[[nodiscard]] Result<Json> register_flow(Backend& backend, std::string_view login,
                                         std::string_view username, std::string_view password);

// ---- Profile and password -----------------------------------------------------------------

// settings_init reads the account's user name and avatar: {"avatar": text or null, "username"}.
[[nodiscard]] Result<Json> settings_init(AppData& app);

// change_name sets the user name others see; null.
[[nodiscard]] Result<Json> change_name(AppData& app, std::string_view name);

// change_password replaces the password on the server, keeping the master key; null.
[[nodiscard]] Result<Json> change_password(AppData& app, std::string_view new_password);

// register_auth_handlers installs login, login_remembered, try_autologin, logout, register,
// settings_init, change_name and change_password. A null store means the process's one.
void register_auth_handlers(Dispatcher& dispatcher,
                            std::shared_ptr<CredentialStore> credentials = nullptr);

}  // namespace orvanta
