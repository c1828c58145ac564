// credentials: remembered passwords in the desktop's credential store, and the list of
// remembered accounts kept beside them.
//
// Every entry is addressed by the service "OrvantaChats" and an account text. A login's entry
// holds its password; one more entry holds the remembered-accounts list as a JSON array of
// {"login", "name"} rows. The list entry is reserved: no login can read, overwrite or delete it
// through the functions below, and the login that would collide with it cannot be remembered.
//
//   auto store = orvanta::default_credential_store();
//   if (auto r = orvanta::remember_account(*store, "alice", "", password); !r) show(r.error());
//   auto password = orvanta::credential_get(*store, "alice");       // SecretString; none when not stored
//
// There is no plaintext fallback: without a Secret Service every write fails with a clear text
// and every read gives none.
#pragma once

#include "orvanta/config.hpp"
#include "orvanta/secret_string.hpp"
#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

using orvanta_core::Result;

// kCredentialService is the service name of every entry.
inline constexpr std::string_view kCredentialService = "OrvantaChats";
// kIndexAccount is the account of the remembered-accounts list entry.
inline constexpr std::string_view kIndexAccount = "__index__";
// kMaxSecretUnits bounds a secret, in UTF-16 code units, so that every store behaves alike.
inline constexpr std::size_t kMaxSecretUnits = 1280;

// Error texts of this module.
inline constexpr std::string_view kSecretTooLong =
    "пароль слишком длинный для хранилища паролей (не больше 1280 знаков)";
inline constexpr std::string_view kSecretNotText = "пароль не является текстом UTF-8";
inline constexpr std::string_view kReservedLogin =
    "логин \"__index__\" зарезервирован и не может быть запомнен";
inline constexpr std::string_view kStoreErrorPrefix = "хранилище паролей недоступно: ";

// CredentialStore is the platform's store of secret texts addressed by (service, account).
// Implementations are safe to call from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // read returns the secret, or a failure text (a missing entry is a failure like any other).
  [[nodiscard]] virtual Result<SecretString> read(std::string_view service,
                                                  std::string_view account) = 0;
  // write creates the entry or replaces its secret whole.
  [[nodiscard]] virtual Result<void> write(std::string_view service, std::string_view account,
                                           std::string_view secret) = 0;
  // remove deletes the entry; a missing entry is a failure.
  [[nodiscard]] virtual Result<void> remove(std::string_view service,
                                            std::string_view account) = 0;
};

// make_secret_service_store returns the store backed by the freedesktop Secret Service
// (libsecret), in its default collection.
std::shared_ptr<CredentialStore> make_secret_service_store();

// default_credential_store is the process's store (the Secret Service one), built on first use.
std::shared_ptr<CredentialStore> default_credential_store();

// credential_store_of is the configured store, else the process's one.
CredentialStore& credential_store_of(const Config& config);

// utf16_length counts the UTF-16 code units of UTF-8 text; none for text that is not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view utf8);

// credential_get returns the stored password of a login, or none on any failure. The reserved
// list account gives none.
std::optional<SecretString> credential_get(CredentialStore& store, std::string_view login);

// credential_set stores the password of a login, replacing any earlier one. A secret longer than
// kMaxSecretUnits, or not UTF-8, is refused before anything is written. The reserved list
// account is refused.
[[nodiscard]] Result<void> credential_set(CredentialStore& store, std::string_view login,
                                          std::string_view secret);

// remembered_index_read returns the stored list, always a JSON array: rows unchanged, or empty
// when the entry is missing, unreadable or not one JSON array.
nlohmann::json remembered_index_read(CredentialStore& store);

// remembered_index_write stores the rows as compact JSON; a failed write is not reported and
// leaves the stored list as it was.
void remembered_index_write(CredentialStore& store, const nlohmann::json& rows);

// remember_account stores the password, then moves the login's row to the end of the list with
// the chosen name (the given one unless blank, else the listed one, else the login). Fails only
// when the password cannot be stored; the list is then untouched. Updates of the list within
// the process take turns, so overlapping calls lose no row.
[[nodiscard]] Result<void> remember_account(CredentialStore& store, std::string_view login,
                                            std::string_view name, std::string_view password);

// forget_account deletes the login's password (a missing one is fine) and its rows, and writes
// the list back also when nothing was removed.
void forget_account(CredentialStore& store, std::string_view login);

}  // namespace orvanta
