// settings: the account commands that need no login protocol.
//
// Remembered accounts (over the credential store), the settings file, who is logged in, the
// encrypted profile and favorites records on the server, the avatar, the list of login sessions
// and the server's cleanup interval. Each command is a plain function returning the page's JSON
// value or an error text (the tasks as coroutines); register_settings_handlers puts them into
// the dispatcher.
//
//   auto text = co_await orvanta::profile_get(backend);   // AppResult<Json>: the record's JSON text
//   orvanta::register_settings_handlers(dispatcher);
#pragma once

#include "orvanta/credentials.hpp"
#include "orvanta/lib.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {


// ---- Error texts ----------------------------------------------------------------------------

inline constexpr std::string_view kCancelled = "__cancelled__";
inline constexpr std::string_view kAvatarFileTooLarge =
    "Изображение слишком большое (максимум 150KB)!";
inline constexpr std::string_view kAvatarEmpty = "пустое изображение";
inline constexpr std::string_view kAvatarTooLarge = "Изображение слишком большое";

// Avatar limits, in bytes.
inline constexpr std::size_t kAvatarFileMax = 153600;
inline constexpr std::size_t kAvatarBytesMax = 5242880;

// ---- Remembered accounts, settings file, current user (quick commands) ---------------------

// remember_user stores the password and lists the login; null, or the store's failure text.
[[nodiscard]] AppResult<Json> remember_user(CredentialStore& store, std::string_view login,
                                            std::string_view name, std::string_view password);
// list_remembered is the stored list as it is, or [].
Json list_remembered(CredentialStore& store);
// forget_user deletes the password and the login's rows; always null.
Json forget_user(CredentialStore& store, std::string_view login);
// set_autologin writes "autologin" into the settings file, keeping its other keys; null.
Json set_autologin(const DataDir& data, bool enabled);
// get_account_settings reads {"autologin", "last_account", "presence_visible"} with defaults.
Json get_account_settings(const DataDir& data);
// current_user is {"device_id", "login", "user_id"} of the session, or null.
Json current_user(AppData& app);

// ---- Encrypted profile and favorites (tasks) ------------------------------------------------
// Readers return the record as compact JSON text (a JSON string value); setters return null.
// Every task is a coroutine on the back end's loop and owns its arguments.

[[nodiscard]] Task profile_get(Backend& backend);
[[nodiscard]] Task profile_set(Backend& backend, std::string json_text);
[[nodiscard]] Task bio_get(Backend& backend);
[[nodiscard]] Task bio_set(Backend& backend, std::string text);
[[nodiscard]] Task fav_get(Backend& backend);
[[nodiscard]] Task fav_set(Backend& backend, std::string json_text);

// blob_version reads a blob's "version" for sending back: the signed 64-bit integer, else 0.
int64_t blob_version(const Json& blob);

// ---- Avatar, login sessions, cleanup interval (tasks) ---------------------------------------

[[nodiscard]] Task change_avatar(Backend& backend);
[[nodiscard]] Task set_avatar_bytes(Backend& backend, std::string data_b64);
[[nodiscard]] Task get_sessions_list(Backend& backend);
[[nodiscard]] Task logout_session(Backend& backend, std::string session_id);
[[nodiscard]] Task logout_all_sessions(Backend& backend);
[[nodiscard]] Task get_cleanup(Backend& backend);
[[nodiscard]] Task set_cleanup(Backend& backend, int64_t interval);

// ---- Registration ---------------------------------------------------------------------------

// register_settings_handlers installs the handlers of every command above. The credential
// store comes from the backend's configuration, the file dialog from the backend.
void register_settings_handlers(Dispatcher& dispatcher);

}  // namespace orvanta
