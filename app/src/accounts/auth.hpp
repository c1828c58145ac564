// auth: registration, login (typed, remembered and automatic), logout, device enrolment, the
// profile name and the password change.
//
// The password never leaves the client: registration and login run OPAQUE against the server,
// which hands out the account's master key only wrapped under the password, together with a
// signature binding it to the login. Login checks that binding before any key derived from the
// master key is used, enrols this device again, refreshes its recovery record and only then
// installs the new session. Every flow here is a coroutine on the back end's loop; the password
// stretching inside OPAQUE and the master-key wrapping run on its compute pool.
//
//   auto r = co_await orvanta::login_flow(backend, "alice", password);   // {"login","success",...}
//   orvanta::register_auth_handlers(dispatcher);                        // the commands
#pragma once

#include "orvanta/credentials.hpp"
#include "orvanta/lib.hpp"
#include "base/text.hpp"
#include "net/session_post.hpp"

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

// kKeysNotSaved begins the error of an enrolment whose keys could not be written.
inline constexpr std::string_view kKeysNotSaved = "ключи устройства не сохранены: ";

// enroll_device makes the device known to the server: publishes the account identity,
// registers the device key, uploads a fresh signed prekey, and tops up the one-time prekeys
// when the server holds fewer than 30. Strictly in that order; the first failure ends it. New
// private keys are saved into device_dir before their public halves are sent: a failed save
// fails the enrolment before anything is posted for those keys.
[[nodiscard]] asio::awaitable<AppResult<void>> enroll_device(
    Backend& backend, orvanta_core::client::Client& client,
    const std::filesystem::path& device_dir, const SessionContext& session);

// ---- Flows --------------------------------------------------------------------------------
// The texts they take are the caller's: it keeps them until the flow is over.

// login_flow logs in with a typed password and installs the session: {"login", "success": true,
// "user_id"}, or an error for the page. A failed login leaves the previous session.
[[nodiscard]] Task login_flow(Backend& backend, std::string_view login,
                              std::string_view password);

// login_with_saved_password runs login_flow with the password remembered for the login.
[[nodiscard]] Task login_with_saved_password(Backend& backend, std::string_view login);

// try_autologin logs the last account in when autologin is on: {"entered": bool}, never an
// error.
asio::awaitable<Json> try_autologin(Backend& backend);

// logout ends the server session and forgets the local one and the last account; always null.
// A session that replaced the logged-out one meanwhile is kept.
asio::awaitable<Json> logout(Backend& backend);

// register_flow creates an account and enrols this installation as its first device, then logs
// the new session out again: {"success": true, "user_id", "login"} or an error.
[[nodiscard]] Task register_flow(Backend& backend, std::string_view login,
                                 std::string_view username, std::string_view password);

// ---- Profile and password -----------------------------------------------------------------

// settings_init reads the account's user name and avatar: {"avatar": text or null, "username"}.
[[nodiscard]] Task settings_init(Backend& backend);

// change_name sets the user name others see; null.
[[nodiscard]] Task change_name(Backend& backend, std::string_view name);

// change_password replaces the password on the server, keeping the master key; null.
[[nodiscard]] Task change_password(Backend& backend, std::string_view new_password);

// register_auth_handlers installs login, login_remembered, try_autologin, logout, register,
// settings_init, change_name and change_password.
void register_auth_handlers(Dispatcher& dispatcher);

}  // namespace orvanta
