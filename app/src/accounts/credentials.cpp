/*
 * Stores account passwords in the desktop's Secret Service through libsecret and keeps beside them
 * a JSON list of remembered logins and display names. The list is itself one entry of the same
 * store, under kIndexAccount, so that name is refused or skipped wherever a login comes in. Writes
 * pass through write_secret, which checks text and size before the store sees them.
 * remember_account and forget_account change a password and the list together under index_lock;
 * credential_get and credential_set deal with the password alone and take no lock.
 */
#include "orvanta/credentials.hpp"

#include "base/chatutil.hpp"
#include "base/handles.hpp"
#include "base/text.hpp"
#include "orvanta_core/json.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <utility>

namespace orvanta {
namespace {

using nlohmann::json;


// has_visible_character tells whether the text holds a character that is not white space.
// Bytes that are not UTF-8 count as visible: they are not white space.
bool has_visible_character(std::string_view s) {
  // decode_code_point moves pos forward itself; the loop has no other step. An empty text never
  // enters the loop and counts as having nothing visible.
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = decode_code_point(s, pos);
    if (!c || !is_white_space(*c)) return true;
  }
  return false;
}

// index_lock serialises the read-modify-write of the list within the process.
std::mutex& index_lock() {
  // Built on first use. The mutex is not recursive, so code that holds it must not call
  // remember_account or forget_account.
  static std::mutex m;
  return m;
}

// write_secret applies the size and text rules every store shares, then writes.
Result<void> write_secret(CredentialStore& store, std::string_view account,
                          std::string_view secret) {
  // The limit counts UTF-16 units, not bytes, and a secret of exactly kMaxSecretUnits still
  // passes.
  const auto units = utf16_length(secret);
  if (!units) return std::unexpected(std::string(kSecretNotText));
  if (*units > kMaxSecretUnits) return std::unexpected(std::string(kSecretTooLong));
  return store.write(kCredentialService, account, secret);
}

// Compares byte for byte, so case matters. A malformed row matches no login, and is_string must
// come before get_ref, which throws on another type.
bool row_has_login(const json& row, std::string_view login) {
  if (!row.is_object()) return false;
  const auto it = row.find("login");
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == login;
}

// Drops duplicates of the login too and keeps the remaining rows, malformed ones included, in
// their order.
json without_login(const json& rows, std::string_view login) {
  json out = json::array();
  for (const auto& row : rows)
    if (!row_has_login(row, login)) out.push_back(row);
  return out;
}

// ---- Secret Service ---------------------------------------------------------------------------

const SecretSchema* schema() {
  // Lookups match the schema name as well as the attributes, so renaming either would leave
  // existing entries unfound. The null name ends the attribute list.
  static const SecretSchema s = {
      "com.orvanta.messenger.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

using ErrorPtr = CPtr<GError, g_error_free>;
void unref_value(SecretValue* v) { secret_value_unref(v); }
using ValuePtr = CPtr<SecretValue, unref_value>;

// error_text turns a GError into this module's failure text.
std::string error_text(const ErrorPtr& error, std::string_view fallback) {
  // libsecret reports a missing entry without setting an error; the fallback covers that case.
  std::string text(kStoreErrorPrefix);
  if (error) {
    text += error->message ? error->message : "";
  } else {
    text += fallback;
  }
  return text;
}

// Holds no state. The libsecret calls are the synchronous ones and block the calling thread until
// the service answers.
class SecretServiceStore final : public CredentialStore {
 public:
  Result<SecretString> read(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* raw_error = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(
        schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr));
    ErrorPtr error(raw_error);
    if (!value) return std::unexpected(error_text(error, "запись не найдена"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The length comes from libsecret, not from a terminating zero, so zero bytes inside the
    // secret survive.
    return SecretString(std::string_view(bytes ? bytes : "", bytes ? length : 0));
  }

  Result<void> write(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    const std::string s(service), a(account);
    const std::string label = s + "/" + a;
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                    "text/plain"));
    GError* raw_error = nullptr;
    // An entry with the same service and account is updated in place, so saving a password again
    // adds no second one.
    const gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw_error,
        "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (!ok) return std::unexpected(error_text(error, "запись не сохранена"));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* raw_error = nullptr;
    // The result is false both on an error and when nothing matched, so removing an absent entry
    // is reported as a failure.
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw_error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (!removed) return std::unexpected(error_text(error, "запись не найдена"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

std::shared_ptr<CredentialStore> default_credential_store() {
  static const std::shared_ptr<CredentialStore> store = make_secret_service_store();
  return store;
}

// The reference stays valid as long as config keeps its store; the default one is held by a static
// until the process ends.
CredentialStore& credential_store_of(const Config& config) {
  return config.credentials ? *config.credentials : *default_credential_store();
}

// Code points from 0x10000 up take a surrogate pair: the letter a followed by U+1F600 is five
// bytes and gives 1 + 2 = 3. Empty text gives 0.
std::optional<std::size_t> utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto c = decode_code_point(utf8, pos);
    if (!c) return std::nullopt;
    units += *c >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::optional<SecretString> credential_get(CredentialStore& store, std::string_view login) {
  if (login == kIndexAccount) return std::nullopt;
  auto secret = store.read(kCredentialService, login);
  // A failed read and a stored value that is not UTF-8 both look like no password to the caller.
  if (!secret || !utf16_length(secret->view())) return std::nullopt;
  return std::move(*secret);
}

Result<void> credential_set(CredentialStore& store, std::string_view login,
                            std::string_view secret) {
  if (login == kIndexAccount) return std::unexpected(std::string(kReservedLogin));
  return write_secret(store, login, secret);
}

// Takes no lock itself; a caller that writes the list back must already hold index_lock.
json remembered_index_read(CredentialStore& store) {
  auto text = store.read(kCredentialService, kIndexAccount);
  if (!text) return json::array();
  auto rows = orvanta_core::json::parse(text->view());
  if (!rows || !rows->is_array()) return json::array();
  return std::move(*rows);
}

void remembered_index_write(CredentialStore& store, const json& rows) {
  std::string text;
  try {
    // Bytes that are not UTF-8 are replaced rather than losing the whole list.
    text = rows.is_array() ? rows.dump(-1, ' ', false, json::error_handler_t::replace) : "[]";
  } catch (const json::exception&) {
    text = "[]";
  }
  (void)write_secret(store, kIndexAccount, text);
}

Result<void> remember_account(CredentialStore& store, std::string_view login,
                              std::string_view name, std::string_view password) {
  if (login == kIndexAccount) return std::unexpected(std::string(kReservedLogin));
  std::lock_guard turn(index_lock());
  // The password goes first: if it is refused, the list gains no row for a login without one.
  if (auto stored = write_secret(store, login, password); !stored) return stored;

  json rows = remembered_index_read(store);
  std::optional<std::string> old_name;
  for (const auto& row : rows) {
    if (!row_has_login(row, login)) continue;
    const auto it = row.find("name");
    if (it != row.end() && it->is_string()) old_name = it->get<std::string>();
    break;
  }
  // A blank name does not erase a known one: with "  " given and "Anna" stored, "Anna" stays.
  // Without a stored name the login is shown.
  std::string chosen = has_visible_character(name) ? std::string(name)
                       : old_name                   ? *old_name
                                                    : std::string(login);
  // Removing before appending keeps one row per login and moves the latest one to the end.
  rows = without_login(rows, login);
  rows.push_back(json{{"login", std::string(login)}, {"name", std::move(chosen)}});
  remembered_index_write(store, rows);
  return {};
}

void forget_account(CredentialStore& store, std::string_view login) {
  std::lock_guard turn(index_lock());
  // The list's own entry is never deleted through a login.
  if (login != kIndexAccount) (void)store.remove(kCredentialService, login);
  remembered_index_write(store, without_login(remembered_index_read(store), login));
}

}  // namespace orvanta
