// settings: the account commands that need no login protocol.
//
// Remembered accounts (over the credential store), the settings file, who is logged in, the
// encrypted profile and favorites records on the server, the avatar, the list of login sessions
// and the server's cleanup interval. Each command is a plain function returning the page's JSON
// value or an error text; register_settings_handlers puts them into the dispatcher.
//
//   auto text = orvanta::profile_get(app);        // Result<Json>: the record's JSON text
//   orvanta::register_settings_handlers(dispatcher, {store, dialog});
#pragma once

#include "orvanta/credentials.hpp"
#include "orvanta/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

using Json = nlohmann::json;
class Dispatcher;

// ---- Error texts ----------------------------------------------------------------------------

inline constexpr std::string_view kNoSession = "нет сессии";
inline constexpr std::string_view kCancelled = "__cancelled__";
inline constexpr std::string_view kAvatarFileTooLarge =
    "Изображение слишком большое (максимум 150KB)!";
inline constexpr std::string_view kAvatarEmpty = "пустое изображение";
inline constexpr std::string_view kAvatarTooLarge = "Изображение слишком большое";
inline constexpr std::string_view kNoFileDialog = "выбор файла недоступен";

// Avatar limits, in bytes.
inline constexpr std::size_t kAvatarFileMax = 153600;
inline constexpr std::size_t kAvatarBytesMax = 5242880;

// ---- Platform: the open-file dialog ---------------------------------------------------------

// FileFilter is one named entry of a file dialog's type list.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// FileDialog is the shell's native dialog facility.
class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // pick_open_file shows a dialog for one existing file and blocks until it closes: the chosen
  // local path, none when nothing was chosen, or the facility's text (e.g. for an item that is
  // not a local file).
  [[nodiscard]] virtual Result<std::optional<std::filesystem::path>> pick_open_file(
      const std::vector<FileFilter>& filters) = 0;
};

// ---- Remembered accounts, settings file, current user (quick commands) ---------------------

// remember_user stores the password and lists the login; null, or the store's failure text.
[[nodiscard]] Result<Json> remember_user(CredentialStore& store, std::string_view login,
                                         std::string_view name, std::string_view password);
// list_remembered is the stored list as it is, or [].
Json list_remembered(CredentialStore& store);
// forget_user deletes the password and the login's rows; always null.
Json forget_user(CredentialStore& store, std::string_view login);
// set_autologin writes "autologin" into the settings file, keeping its other keys; null.
Json set_autologin(bool enabled);
// get_account_settings reads {"autologin", "last_account", "presence_visible"} with defaults.
Json get_account_settings();
// current_user is {"device_id", "login", "user_id"} of the session, or null.
Json current_user(AppData& app);

// ---- Encrypted profile and favorites (tasks) ------------------------------------------------
// Readers return the record as compact JSON text (a JSON string value); setters return null.

[[nodiscard]] Result<Json> profile_get(AppData& app);
[[nodiscard]] Result<Json> profile_set(AppData& app, std::string_view json_text);
[[nodiscard]] Result<Json> bio_get(AppData& app);
[[nodiscard]] Result<Json> bio_set(AppData& app, std::string_view text);
[[nodiscard]] Result<Json> fav_get(AppData& app);
[[nodiscard]] Result<Json> fav_set(AppData& app, std::string_view json_text);

// session_master_key copies the master key out of the session ctx was taken from; fails with
// kNoSession when that session is gone or was replaced by another, so one account's key never
// seals another account's record.
[[nodiscard]] Result<orvanta_core::SecretBytes> session_master_key(AppData& app,
                                                                   const SessionContext& ctx);

// blob_version reads a blob's "version" for sending back: the signed 64-bit integer, else 0.
int64_t blob_version(const Json& blob);

// ---- Avatar, login sessions, cleanup interval (tasks) ---------------------------------------

[[nodiscard]] Result<Json> change_avatar(AppData& app, FileDialog* dialog);
[[nodiscard]] Result<Json> set_avatar_bytes(AppData& app, std::string_view data_b64);
[[nodiscard]] Result<Json> get_sessions_list(AppData& app);
[[nodiscard]] Result<Json> logout_session(AppData& app, std::string_view session_id);
[[nodiscard]] Result<Json> logout_all_sessions(AppData& app);
[[nodiscard]] Result<Json> get_cleanup(AppData& app);
[[nodiscard]] Result<Json> set_cleanup(AppData& app, int64_t interval);

// ---- Registration ---------------------------------------------------------------------------

// SettingsPlatform is what these commands take from the platform besides AppData.
struct SettingsPlatform {
  std::shared_ptr<CredentialStore> credentials;  // null: the process's Secret Service store
  std::shared_ptr<FileDialog> dialog;            // null: change_avatar fails
};

// register_settings_handlers installs the handlers of every command above.
void register_settings_handlers(Dispatcher& dispatcher, SettingsPlatform platform = {});

}  // namespace orvanta
