// auth_state: what the server keeps for accounts made over OPAQUE, their login handshakes, and
// the key publications that answer get_prekey_bundle.
#pragma once

#include "orvanta_core/bytes.hpp"
#include "orvanta_core/opaque_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace orvanta_devserver {

using AuthClock = std::chrono::steady_clock;

// kHandshakeLifetime bounds every half-finished OPAQUE exchange (registration, login, password
// change); its state id or slot is refused afterwards.
inline constexpr std::chrono::seconds kHandshakeLifetime{120};
// kMaxOneTimePrekeys bounds the one-time prekeys kept per device.
inline constexpr std::size_t kMaxOneTimePrekeys = 1000;

// AuthAccount is an account registered over OPAQUE.
struct AuthAccount {
  int64_t user_id = 0;
  std::string login;
  orvanta_core::Bytes record;        // the OPAQUE registration record
  std::string encrypted_master_key;  // the wrapped master key text, as uploaded
  std::string binding_sig;
  std::string binding_sik_pub;
};

// PendingRegistration is a registration between its start and its upload.
struct PendingRegistration {
  std::string username;
  bool response_sent = false;
  AuthClock::time_point expires;
};

// PendingLogin is the server's half of one login between KE2 and KE3. A login for an unknown
// account gets a state too, so that it fails only at the finish, like a wrong password.
struct PendingLogin {
  std::string login;
  std::optional<orvanta_core::opaque::ServerLoginState> state;  // none for an unknown login
  AuthClock::time_point expires;
};

// PendingPasswordChange marks that the account asked for a registration response.
struct PendingPasswordChange {
  AuthClock::time_point expires;
};

// PublishedIdentity is the account identity from publish_public_key, as get_prekey_bundle
// serves it: "ik" (X25519), "sik" (Ed25519), "identity_signature"; and the published
// "public_key" text itself, as get_public_key serves it.
struct PublishedIdentity {
  std::string ik;
  std::string sik;
  std::string signature;
  std::string text;
};

// SignedPrekeyPub is a device's current signed prekey.
struct SignedPrekeyPub {
  int64_t id = 0;
  std::string public_key;
  std::string signature;
};

// DeviceKeys is one registered device of an account.
struct DeviceKeys {
  std::string label;
  std::string dev_ik;
  std::string dev_ik_signature;
  std::optional<SignedPrekeyPub> spk;
  std::map<int64_t, std::string> one_time_prekeys;  // id -> public key; handed out once each
};

struct AuthState {
  AuthState();

  orvanta_core::opaque::KeyPair server_keys;
  orvanta_core::SecretBytes oprf_seed;

  std::map<std::string, AuthAccount, std::less<>> accounts;  // by login
  std::map<std::string, PendingRegistration, std::less<>> registrations;  // by login
  std::map<std::string, PendingLogin, std::less<>> logins;                // by state id
  std::map<int64_t, PendingPasswordChange> password_changes;             // by user id
  std::map<int64_t, std::string> usernames;                               // by user id
  std::map<int64_t, PublishedIdentity> identities;                        // by user id
  std::map<int64_t, std::map<std::string, DeviceKeys, std::less<>>> devices;  // user -> device
  // login_reply_overrides replaces members of a login's "opaque/login/finish" reply (tests);
  // a null member removes it.
  std::map<std::string, nlohmann::json, std::less<>> login_reply_overrides;
};

}  // namespace orvanta_devserver
