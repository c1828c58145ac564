// Accounts over OPAQUE (registration, login, password change), session tokens, and the key
// publications behind get_prekey_bundle.
//
// Expected refusals (a taken login, a wrong password) answer 200 with "success": false, so the
// client shows the text; malformed requests answer 400.
#include "actions.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include <sodium.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace orvanta_devserver {

namespace opaque = orvanta_core::opaque;
namespace codec = orvanta_core::codec;
using orvanta_core::as_bytes;
using orvanta_core::Bytes;

// Each AuthState draws its own key pair and seed, so an account registered against one instance
// cannot log in against another.
AuthState::AuthState() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  server_keys = opaque::generate_server_key_pair();
  // The seed has to stay the same for the life of the state. register_finish and login_start both
  // derive from it, so a changed seed would make every stored record fail at login, even with the
  // right password.
  oprf_seed.resize(opaque::kHashSize);
  orvanta_core::primitives::random_fill(std::span<uint8_t>(oprf_seed.data(), oprf_seed.size()));
}

namespace {

// decline is an expected refusal the client shows as it is.
Reply decline(const std::string& text) {
  return Reply::json({{"success", false}, {"error", text}});
}

// id_member is a member that is a non-negative integer, else -1.
int64_t id_member(const Json& body, const char* key) {
  // Entries of an uploaded prekey list arrive here unchecked, so an entry that is a plain number
  // or string also ends as -1.
  if (!body.is_object()) return -1;
  const auto it = body.find(key);
  if (it == body.end()) return -1;
  const auto v = as_i64(*it);
  // Zero is a valid id. A float such as 3.0, a text "7" and an integer above the signed 64-bit
  // maximum are all turned away by as_i64 and become -1.
  return v && *v >= 0 ? *v : -1;
}

// base64_member decodes a standard base64 text member of exactly `size` bytes (any size for 0).
std::optional<Bytes> base64_member(const Json& body, const char* key, std::size_t size = 0) {
  const std::string* text = text_member(body, key);
  if (!text) return std::nullopt;
  auto bytes = codec::base64_decode(*text);
  // The size is compared with the decoded bytes, not with the text: a 32-byte key arrives as 44
  // base64 characters.
  if (!bytes || (size != 0 && bytes->size() != size)) return std::nullopt;
  return std::move(*bytes);
}

// The text is twice as long as the argument: 24 random bytes give a 48-character token, 16 give a
// 32-character state id.
std::string random_hex(std::size_t bytes) {
  return codec::hex_encode(orvanta_core::primitives::random_bytes(bytes));
}

AuthState& auth(Call& call) { return call.state.auth; }

// Both places must be searched, because a login can stand in logins without having an OPAQUE
// account; change_password_response has an answer for just that case.
bool login_taken(const State& state, std::string_view login) {
  if (state.auth.accounts.contains(login)) return true;
  for (const auto& [id, name] : state.logins)
    if (name == login) return true;
  return false;
}

// The map is keyed by id, so finding a login means walking it.
std::optional<int64_t> user_id_of(const State& state, std::string_view login) {
  for (const auto& [id, name] : state.logins)
    if (name == login) return id;
  return std::nullopt;
}

// Works on any map whose values carry an expires time. No timer runs it: handlers call it before
// their lookup, so that a find cannot return a handshake that is past its time.
template <class Map>
void drop_expired(Map& map) {
  const auto now = AuthClock::now();
  // An entry whose time equals now is already gone, so a lifetime excludes its last instant.
  std::erase_if(map, [&](const auto& entry) { return entry.second.expires <= now; });
}

// issue_session makes a token for the account. Its device is not fixed yet: a login may
// continue as a device restored from the server, so the token binds to a device only when that
// device registers (register_device).
std::string issue_session(State& state, const std::string& login, int64_t user_id) {
  SessionUser u;
  u.login = login;
  u.user_id = user_id;
  u.token = random_hex(24);
  // The token is both the map key and a member of the value, and the two must agree: logout erases
  // by the member, while a password change compares the key with it.
  state.sessions[u.token] = u;
  return u.token;
}

// binding_verifies checks the master-key binding signature against the key it names; the
// server cannot open the wrapped key, so this is all it can check.
bool binding_verifies(std::string_view login, std::string_view wrapped, const Bytes& signature,
                      const Bytes& sik_public) {
  // The digest covers the login and the wrapped key as text, so a binding signed for one login
  // does not verify under another. A digest that cannot be made counts as a failed signature.
  auto digest = orvanta_core::account::master_key_binding_digest(login, wrapped);
  return digest && orvanta_core::primitives::ed25519_verify(sik_public, *digest, signature);
}

// UploadedSecrets are the password-dependent members of a registration or password change.
struct UploadedSecrets {
  // Only the record is kept as decoded bytes, for generate_ke2. The other members stay in the
  // base64 or text form they came in, so that login_finish can return them unchanged.
  Bytes record;
  std::string wrapped;
  std::string signature;
  std::string sik_public;
};

// Returns nothing for a missing member, a wrong length or a bad signature alike. The signing key
// comes from the same upload, so success shows only that the upload is consistent; comparing the
// key with an earlier one is left to change_password_upload.
std::optional<UploadedSecrets> read_uploaded_secrets(const Json& body, std::string_view login) {
  auto record = base64_member(body, "registration_upload", opaque::kRecordSize);
  const std::string* wrapped = text_member(body, "encrypted_master_key");
  const std::string* sig_text = text_member(body, "master_key_binding_sig");
  const std::string* sik_text = text_member(body, "master_key_binding_sik_pub");
  auto sig = base64_member(body, "master_key_binding_sig", 64);
  auto sik = base64_member(body, "master_key_binding_sik_pub", 32);
  // sig_text and sik_text need no test of their own: base64_member has a value only where
  // text_member found text under the same key.
  if (!record || !wrapped || !sig || !sik) return std::nullopt;
  if (!binding_verifies(login, *wrapped, *sig, *sik)) return std::nullopt;
  return UploadedSecrets{std::move(*record), *wrapped, *sig_text, *sik_text};
}

// ---- Registration -----------------------------------------------------------------------------

Reply register_start(Call& call) {
  // First of three steps: start records the wish, finish answers the OPAQUE request, upload
  // creates the account. No user id is spent until the last one.
  const std::string* login = text_member(call.body, "login");
  const std::string* username = text_member(call.body, "username");
  if (!login || !username) return refuse("нужны login и username");
  if (login->empty()) return decline("Логин не может быть пустым");
  auto& a = auth(call);
  drop_expired(a.registrations);
  if (login_taken(call.state, *login)) return decline("Логин уже занят");
  // A second start for the same login replaces the first: response_sent falls back to false and
  // the time runs anew, so an upload is declined until finish has been called again.
  a.registrations[*login] = {*username, false, AuthClock::now() + kHandshakeLifetime};
  return ok();
}

Reply register_finish(Call& call) {
  const std::string* login = text_member(call.body, "login");
  const std::string* username = text_member(call.body, "username");
  auto request = base64_member(call.body, "registration_request", opaque::kRegistrationRequestSize);
  if (!login || !username || !request) return refuse("неверный запрос регистрации");
  auto& a = auth(call);
  drop_expired(a.registrations);
  const auto it = a.registrations.find(*login);
  // The username has to match the one given at start, here and again at upload, so a different one
  // cannot slip in halfway.
  if (it == a.registrations.end() || it->second.username != *username) {
    return decline("Регистрация не начата или устарела");
  }
  // Nothing of this exchange is stored except the flag below. The login bytes and the seed are
  // inputs, and login_start has to pass the same two for the resulting record to work.
  auto response = opaque::create_registration_response(*request, a.server_keys.public_key,
                                                       as_bytes(*login), a.oprf_seed);
  if (!response) return refuse(response.error());
  // Lets register_upload proceed. The expiry is not extended, so all three steps share the time
  // granted at start.
  it->second.response_sent = true;
  return ok({{"server_response", codec::base64_encode(*response)}});
}

Reply register_upload(Call& call) {
  const std::string* login = text_member(call.body, "login");
  const std::string* username = text_member(call.body, "username");
  if (!login || !username) return refuse("неверный запрос регистрации");
  auto& a = auth(call);
  drop_expired(a.registrations);
  const auto it = a.registrations.find(*login);
  // Without response_sent a client could skip finish and upload a record that this server had no
  // part in.
  if (it == a.registrations.end() || !it->second.response_sent ||
      it->second.username != *username) {
    return decline("Регистрация не начата или устарела");
  }
  // Read before the pending entry is erased: a malformed upload leaves the entry in place, and the
  // client may try again until it expires.
  auto secrets = read_uploaded_secrets(call.body, *login);
  if (!secrets) return refuse("неверная запись регистрации или подпись ключа");
  a.registrations.erase(it);
  // The login was free at start, but it may have been taken since, so it is checked once more just
  // before the account is made.
  if (login_taken(call.state, *login)) return decline("Логин уже занят");

  // The id is taken and the counter then moves on: from the initial 1001, the first user gets 1001
  // and the next 1002.
  const int64_t user_id = call.state.next_user_id++;
  call.state.logins[user_id] = *login;
  a.usernames[user_id] = *username;
  // One account is spread over three maps, accounts by login and logins and usernames by id. They
  // are filled together, after the last check that can refuse.
  a.accounts[*login] = {user_id, *login, std::move(secrets->record), std::move(secrets->wrapped),
                        std::move(secrets->signature), std::move(secrets->sik_public)};
  const std::string token = issue_session(call.state, *login, user_id);
  return ok({{"user_id", user_id}, {"session_token", token}});
}

// ---- Login ------------------------------------------------------------------------------------

Reply login_start(Call& call) {
  const std::string* login = text_member(call.body, "login");
  auto ke1 = base64_member(call.body, "credential_request", opaque::kKe1Size);
  if (!login || !ke1) return refuse("неверный запрос входа");
  auto& a = auth(call);
  // Pending logins are keyed by a random state id and not by login, so several devices can log in
  // to one account at the same time.
  drop_expired(a.logins);

  const auto account = a.accounts.find(*login);
  const bool known = account != a.accounts.end();
  // An unknown login is answered with a made-up record, so that its reply looks like any other
  // and the client fails in the same place as with a wrong password.
  const Bytes record = known ? account->second.record : opaque::random_fake_record();
  // The login and the seed must be the ones register_finish used; otherwise the client derives a
  // different key and its password looks wrong.
  auto ke2 = opaque::generate_ke2({}, a.server_keys, record, as_bytes(*login), a.oprf_seed, *ke1,
                                  {});
  if (!ke2) return refuse(ke2.error());

  const std::string state_id = random_hex(16);
  PendingLogin pending{*login, std::nullopt, AuthClock::now() + kHandshakeLifetime};
  // For an unknown login the state stays empty. That is the only trace of the difference, and
  // login_finish turns it into the ordinary wrong-password answer.
  if (known) pending.state = std::move(ke2->state);
  a.logins.emplace(state_id, std::move(pending));
  return ok({{"state_id", state_id}, {"credential_response", codec::base64_encode(ke2->ke2)}});
}

Reply login_finish(Call& call) {
  const std::string* state_id = text_member(call.body, "state_id");
  auto ke3 = base64_member(call.body, "credential_finalization", opaque::kKe3Size);
  if (!state_id || !ke3) return refuse("неверный запрос входа");
  auto& a = auth(call);
  drop_expired(a.logins);
  const auto it = a.logins.find(*state_id);
  if (it == a.logins.end()) return decline("Вход не начат или устарел");
  // A state id serves one finish, whatever its outcome.
  PendingLogin pending = std::move(it->second);
  // The entry is moved out first because erase destroys it, and the code below still needs its
  // login and state.
  a.logins.erase(it);

  const auto account = a.accounts.find(pending.login);
  // The order matters: the state is dereferenced only once it is known to exist. An unknown login,
  // a vanished account and a failed proof share one text, so the reply does not tell them apart.
  if (!pending.state || account == a.accounts.end() ||
      !opaque::server_finish(*pending.state, *ke3)) {
    return decline("Неверный логин или пароль");
  }
  const AuthAccount& acc = account->second;
  // The wrapped master key and a new session are given out only here, after server_finish has
  // accepted the client's proof.
  Json reply = {{"encrypted_master_key", acc.encrypted_master_key},
                {"master_key_binding_sig", acc.binding_sig},
                {"master_key_binding_sik_pub", acc.binding_sik_pub},
                {"user_id", acc.user_id},
                {"session_token", issue_session(call.state, acc.login, acc.user_id)}};
  // Overrides touch the reply alone. With {"user_id": 7, "session_token": null} the client sees
  // user 7 and no token, while the session just issued remains valid under the real id.
  if (const auto o = a.login_reply_overrides.find(acc.login); o != a.login_reply_overrides.end()) {
    for (const auto& [key, value] : o->second.items()) {
      if (value.is_null()) {
        reply.erase(key);
      } else {
        reply[key] = value;
      }
    }
  }
  // ok writes "success" after the overrides, so an override cannot change that member.
  return ok(std::move(reply));
}

Reply login_failed(Call&) {
  // Only a note that a handshake was given up. Pending states are not dropped here: anyone may
  // post this for any login, and the states expire on their own.
  return ok();
}

// ---- Password change --------------------------------------------------------------------------

Reply change_password_response(Call& call) {
  auto request = base64_member(call.body, "registration_request", opaque::kRegistrationRequestSize);
  if (!request) return refuse("неверный запрос смены пароля");
  auto& a = auth(call);
  // A session can exist for a user with no OPAQUE account, and then there is no record to replace.
  if (!a.accounts.contains(call.user->login)) return decline("У аккаунта нет пароля");
  auto response = opaque::create_registration_response(*request, a.server_keys.public_key,
                                                       as_bytes(call.user->login), a.oprf_seed);
  if (!response) return refuse(response.error());
  // There is one pending change per user; asking again simply renews its time.
  a.password_changes[call.user->user_id] = {AuthClock::now() + kHandshakeLifetime};
  return ok({{"server_response", codec::base64_encode(*response)}});
}

Reply change_password_upload(Call& call) {
  auto& a = auth(call);
  drop_expired(a.password_changes);
  const auto pending = a.password_changes.find(call.user->user_id);
  const auto account = a.accounts.find(call.user->login);
  if (pending == a.password_changes.end() || account == a.accounts.end()) {
    return decline("Смена пароля не начата или устарела");
  }
  // The pending change is erased only after all checks pass, so an upload with a bad signature or
  // a different signing key can be corrected and sent again.
  auto secrets = read_uploaded_secrets(call.body, call.user->login);
  if (!secrets) return refuse("неверная запись или подпись ключа");
  // The master key stays: a binding by another signing key would orphan every identity key.
  if (secrets->sik_public != account->second.binding_sik_pub) {
    return decline("Ключ подписи аккаунта не совпадает");
  }
  a.password_changes.erase(pending);
  AuthAccount& acc = account->second;
  // binding_sik_pub is not written because it was just found equal. From here on only the new
  // password opens the account.
  acc.record = std::move(secrets->record);
  acc.encrypted_master_key = std::move(secrets->wrapped);
  acc.binding_sig = std::move(secrets->signature);
  // Every other login of the account ends with the old password.
  std::erase_if(call.state.sessions, [&](const auto& s) {
    return s.second.user_id == acc.user_id && s.first != call.user->token;
  });
  // The calling session survives the sweep, so the user is not left without one and
  // last_session_check is not needed.
  return ok();
}

// ---- Key publications -------------------------------------------------------------------------

Reply publish_public_key(Call& call) {
  const std::string* public_key = text_member(call.body, "public_key");
  auto signature = base64_member(call.body, "signature", 64);
  if (!public_key || !signature) return refuse("неверная публикация ключа");
  // The key list is JSON inside a JSON text. With exceptions off, bad input yields a discarded
  // value, which is not an object, so both reads below come back empty and the request is refused.
  const Json keys = Json::parse(*public_key, nullptr, false);
  auto sik = base64_member(keys, "ed25519", 32);
  auto ik = base64_member(keys, "x25519", 32);
  // The signature covers the 32 raw bytes of the x25519 key, not the JSON text or its base64 form.
  if (!sik || !ik || !orvanta_core::primitives::ed25519_verify(*sik, *ik, *signature)) {
    return refuse("неверная публикация ключа");
  }
  auto& a = auth(call);
  const int64_t uid = call.user->user_id;
  const std::string sik_text = keys["ed25519"].get<std::string>();
  // Only users with an OPAQUE account are held to its signing key; for others there is nothing to
  // compare with.
  if (const auto acc = a.accounts.find(call.user->login);
      acc != a.accounts.end() && acc->second.binding_sik_pub != sik_text) {
    return refuse("ключ подписи не совпадает с ключом аккаунта");
  }
  // The comparison is on the signing key alone: publishing a new x25519 key under the same ed25519
  // key keeps the devices.
  const auto old = a.identities.find(uid);
  // Device keys are signed by the identity: a new identity makes them worthless.
  if (old != a.identities.end() && old->second.sik != sik_text) a.devices.erase(uid);
  // The text is kept whole as well as in parts, so members other than the two keys are not lost.
  a.identities[uid] = {keys["x25519"].get<std::string>(), sik_text,
                       call.body["signature"].get<std::string>(), *public_key};
  return ok();
}

// signed_by_identity checks a signature by the account's published signing key.
bool signed_by_identity(const AuthState& a, int64_t uid, const Bytes& message,
                        const Bytes& signature) {
  // No published identity counts as a bad signature. upload_signed_prekey relies on this, having
  // no separate check.
  const auto id = a.identities.find(uid);
  if (id == a.identities.end()) return false;
  auto sik = codec::base64_decode(id->second.sik);
  return sik && orvanta_core::primitives::ed25519_verify(*sik, message, signature);
}

// Null means this device has not registered, or its keys were dropped when the account published a
// new signing key. Otherwise the pointer leads into the state itself, so changes made through it
// are kept.
DeviceKeys* device_of(Call& call) {
  auto user = auth(call).devices.find(call.user->user_id);
  if (user == auth(call).devices.end()) return nullptr;
  auto dev = user->second.find(call.user->device_id);
  return dev == user->second.end() ? nullptr : &dev->second;
}

Reply register_device(Call& call) {
  const std::string* label = text_member(call.body, "device_label");
  auto dev_ik = base64_member(call.body, "dev_ik", 32);
  auto signature = base64_member(call.body, "dev_ik_signature", 64);
  // issue_session leaves the device id empty; without this test, keys could be filed under an
  // empty device name.
  if (!label || !dev_ik || !signature || call.user->device_id.empty()) {
    return refuse("неверная регистрация устройства");
  }
  auto& a = auth(call);
  const int64_t uid = call.user->user_id;
  // signed_by_identity would fail here too; the separate test gives the client a more exact
  // reason.
  if (!a.identities.contains(uid)) return refuse("ключ аккаунта не опубликован");
  if (!signed_by_identity(a, uid, *dev_ik, *signature)) return refuse("неверная подпись устройства");

  // Creates the entry when it is missing, so it comes after every check: a refused request leaves
  // no half-made device behind.
  DeviceKeys& dev = a.devices[uid][call.user->device_id];
  const std::string ik_text = call.body["dev_ik"].get<std::string>();
  // Registering again with the same key keeps the signed and one-time prekeys and refreshes only
  // the label and signature.
  if (dev.dev_ik != ik_text) dev = DeviceKeys{};  // another key: its prekeys are not its own
  dev.label = *label;
  dev.dev_ik = ik_text;
  dev.dev_ik_signature = call.body["dev_ik_signature"].get<std::string>();
  // From now on the token belongs to this device.
  if (auto s = call.state.sessions.find(call.user->token); s != call.state.sessions.end()) {
    s->second.device_id = call.user->device_id;
  }
  return ok();
}

Reply upload_signed_prekey(Call& call) {
  const int64_t id = id_member(call.body, "spk_id");
  auto pub = base64_member(call.body, "public_key", 32);
  auto signature = base64_member(call.body, "signature", 64);
  if (id < 0 || !pub || !signature) return refuse("неверный подписанный ключ");
  DeviceKeys* dev = device_of(call);
  if (!dev) return refuse("устройство не зарегистрировано");
  // The signer is the account's identity key, not the device key dev_ik.
  if (!signed_by_identity(auth(call), call.user->user_id, *pub, *signature)) {
    return refuse("неверная подпись ключа");
  }
  // A device holds one signed prekey at a time, so a new upload replaces the last. Until the first
  // one arrives, get_prekey_bundle leaves the device out.
  dev->spk = SignedPrekeyPub{id, call.body["public_key"].get<std::string>(),
                             call.body["signature"].get<std::string>()};
  return ok();
}

Reply one_time_prekey_count(Call& call) {
  const DeviceKeys* dev = device_of(call);
  // An unregistered device gets a count of 0 rather than a refusal, unlike the two upload actions.
  return ok({{"count", dev ? dev->one_time_prekeys.size() : 0}});
}

Reply upload_one_time_prekeys(Call& call) {
  // A body that is not an object yields end, which the next line refuses before anything is
  // dereferenced.
  const auto list = call.body.is_object() ? call.body.find("prekeys") : call.body.end();
  if (list == call.body.end() || !list->is_array()) return refuse("неверные одноразовые ключи");
  // The whole batch is checked here before the device is touched, so one bad entry means none are
  // stored. If an opk_id appears twice in the batch, the later key wins.
  std::map<int64_t, std::string> fresh;
  for (const auto& entry : *list) {
    const int64_t id = id_member(entry, "opk_id");
    if (id < 0 || !base64_member(entry, "public_key", 32)) {
      return refuse("неверные одноразовые ключи");
    }
    fresh[id] = entry["public_key"].get<std::string>();
  }
  DeviceKeys* dev = device_of(call);
  if (!dev) return refuse("устройство не зарегистрировано");
  // An id the device already has gets the new key, so sending the same batch twice does not raise
  // the count.
  for (auto& [id, key] : fresh) dev->one_time_prekeys[id] = std::move(key);
  if (dev->one_time_prekeys.size() > kMaxOneTimePrekeys) {
    // Keep the newest ones; the oldest are the likeliest to be stale.
    auto cut = dev->one_time_prekeys.begin();
    // The surplus is cut from the front of the map, so age is judged by the map's order and not by
    // upload time. With three keys over the limit, cut moves three entries and those three go.
    std::advance(cut, static_cast<long>(dev->one_time_prekeys.size() - kMaxOneTimePrekeys));
    dev->one_time_prekeys.erase(dev->one_time_prekeys.begin(), cut);
  }
  // Counted after the trim, so it can be less than the old count plus the number sent.
  return ok({{"count", dev->one_time_prekeys.size()}});
}

// This read changes state: each call uses up one one-time prekey of every device it lists. A
// device with 5 has 3 left after two calls, whoever asked.
Reply get_prekey_bundle(Call& call) {
  const std::string* contact = text_member(call.body, "contact_login");
  if (!contact) return refuse("нужен contact_login");
  const auto uid = user_id_of(call.state, *contact);
  if (!uid) return refuse("пользователь не найден", 404);
  auto& a = auth(call);
  const auto id = a.identities.find(*uid);
  if (id == a.identities.end()) return decline("у пользователя нет опубликованных ключей");

  Json devices = Json::array();
  if (auto user = a.devices.find(*uid); user != a.devices.end()) {
    for (auto& [device_id, dev] : user->second) {
      // Skipped before any one-time prekey is taken, so an unlisted device loses none.
      if (!dev.spk) continue;  // not reachable before its signed prekey is known
      Json entry = {{"device_id", device_id},
                    {"dev_ik", dev.dev_ik},
                    {"dev_ik_signature", dev.dev_ik_signature},
                    {"spk_id", dev.spk->id},
                    {"spk", dev.spk->public_key},
                    {"spk_signature", dev.spk->signature},
                    {"opk_id", nullptr},
                    {"opk", nullptr}};
      // Each one-time prekey goes to one asker only.
      if (!dev.one_time_prekeys.empty()) {
        // The id and key are taken out before erase, which ends the iterator. A device that has
        // run out is still listed, with both opk members null.
        auto first = dev.one_time_prekeys.begin();
        entry["opk_id"] = first->first;
        entry["opk"] = std::move(first->second);
        dev.one_time_prekeys.erase(first);
      }
      devices.push_back(std::move(entry));
    }
  }
  return ok({{"user_id", *uid},
             {"identity",
              {{"ik", id->second.ik},
               {"sik", id->second.sik},
               {"identity_signature", id->second.signature}}},
             {"devices", std::move(devices)}});
}

// ---- Profile ----------------------------------------------------------------------------------

Reply info(Call& call) {
  const auto& names = auth(call).usernames;
  const auto it = names.find(call.user->user_id);
  // A user with no stored username, such as one who did not come through register_upload, is shown
  // under the login.
  return ok({{"user_id", call.user->user_id},
             {"login", call.user->login},
             {"username", it == names.end() ? call.user->login : it->second}});
}

Reply get_avatar(Call& call) {
  const auto id_it = call.body.is_object() ? call.body.find("target_user_id") : call.body.end();
  // Zero stands for a missing, non-integer or too large id, and so a literal 0 is refused as well.
  const int64_t target = id_it == call.body.end() ? 0 : as_i64(*id_it).value_or(0);
  if (target == 0) return refuse("нужен target_user_id");
  const auto& avatars = call.state.profile.avatars;
  const auto it = avatars.find(target);
  // An unknown user and a user without an avatar both give null with success. Both branches are
  // wrapped in Json because the conditional needs one common type.
  return ok({{"avatar", it == avatars.end() ? Json(nullptr) : Json(it->second)}});
}

}  // namespace

// The flag says whether a session is needed. Handlers marked true use call.user without a null
// test, so they must stay true; those marked false run before the client has a token.
void register_auth_actions(ActionTable& table) {
  table["opaque/register/start"] = {false, register_start};
  table["opaque/register/finish"] = {false, register_finish};
  table["opaque/register/upload"] = {false, register_upload};
  table["opaque/login/start"] = {false, login_start};
  table["opaque/login/finish"] = {false, login_finish};
  table["opaque/login/failed"] = {false, login_failed};
  table["opaque/change_password/get_server_response"] = {true, change_password_response};
  table["opaque/change_password/upload"] = {true, change_password_upload};
  table["publish_public_key"] = {true, publish_public_key};
  table["register_device"] = {true, register_device};
  table["upload_signed_prekey"] = {true, upload_signed_prekey};
  table["get_one_time_prekey_count"] = {true, one_time_prekey_count};
  table["upload_one_time_prekeys"] = {true, upload_one_time_prekeys};
  table["get_prekey_bundle"] = {true, get_prekey_bundle};
  table["info"] = {true, info};
  table["get_avatar"] = {true, get_avatar};
}

// A new override replaces the earlier one for that login as a whole; members are not merged.
void set_login_reply_override(State& state, const std::string& login, Json fields) {
  if (fields.is_null() || fields.empty()) {
    state.auth.login_reply_overrides.erase(login);
  } else {
    state.auth.login_reply_overrides[login] = std::move(fields);
  }
}

void replace_identity_key(State& state, int64_t user_id, const std::string& x25519) {
  // Creates the identity when there is none. The signature is not touched, so it still belongs to
  // the former x25519 key, and the registered devices stay as they are.
  PublishedIdentity& id = state.auth.identities[user_id];
  id.ik = x25519;
  // The published text keeps its other members; one that does not parse starts afresh.
  Json keys = Json::parse(id.text, nullptr, false);
  // An entry just created has no published text to parse, so it takes this path too.
  if (!keys.is_object()) keys = Json{{"ed25519", id.sik}};
  keys["x25519"] = x25519;
  // The key lives in two places, ik for the bundle and the published text, and both must change
  // together or the two would disagree.
  id.text = keys.dump();
}

}  // namespace orvanta_devserver
