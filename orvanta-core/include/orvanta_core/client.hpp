// client: the logged-in device's one entry to the end-to-end protocol.
//
// A Client is built at login from the master key and the stored prekey store, filled with the
// stored sessions, and then turns plaintexts into one envelope per receiving device, opens
// incoming messages (plain or sealed), and produces the key publications. It has no locks:
// the caller holds it exclusively for every call that changes it and saves sessions and
// prekeys through the export operations afterwards.
//
//   auto client = client::init_client(master_key, device_id, login, user_id, stored_prekeys);
//   auto envelopes = client::encrypt_for_user(*client, "bob", plaintext, bob_reply, &own_reply);
//   auto incoming = client::receive_message(*client, message_json);
#pragma once

#include "orvanta_core/bytes.hpp"
#include "orvanta_core/session.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta_core::client {

// Client is the core's object for the logged-in device.
struct Client {
  std::string login;
  std::string device_id;
  SecretBytes master_key;
  session::SessionManager sessions;  // identity, prekey store and peer sessions
  int64_t user_id = 0;
};

// DeliveryEnvelope is one encrypted copy of a message for one device.
struct DeliveryEnvelope {
  std::string target_device_id;
  nlohmann::json target_user_id;  // the reply's "user_id", unchanged
  session::Wire wire;
};

// to_json writes {"target_device_id", "target_user_id", "wire"}.
void to_json(nlohmann::json& out, const DeliveryEnvelope& envelope);

// IncomingMessage is one opened incoming message.
struct IncomingMessage {
  std::string sender_login;
  std::string sender_device_id;
  nlohmann::json payload;
  bool sealed = false;  // came as a sealed envelope; sender fields are from inside it
};

// ReceiveError is why an incoming message did not open; kinds are the session manager's.
// ReceiveKind is the failure kind of a receive: Duplicate 0, NoSession 1, RatchetFailure 2, Other 3.
using ReceiveKind = session::FailureKind;
struct ReceiveError {
  ReceiveKind kind = ReceiveKind::Other;
  std::string text;
};

// kMaxReceivedPayload bounds an incoming message's payload, far above anything the app sends
// (a text of the composer's 3000 characters is at most some 18 KB as JSON): a larger one is
// refused as unopenable, so that one peer cannot make every later step carry megabytes.
inline constexpr std::size_t kMaxReceivedPayload = 256 * 1024;

// kDefaultPrekeyBatch is how many one-time prekeys a publication makes when asked for 0.
inline constexpr std::size_t kDefaultPrekeyBatch = 100;

// init_client derives the device identity and reads the stored prekey store, or starts an
// empty one (no key is made until the first signed-prekey publication).
[[nodiscard]] Result<Client> init_client(ByteView master_key, std::string device_id, std::string login,
                                         int64_t user_id, const std::optional<nlohmann::json>& stored_prekeys);

// encrypt_for_user makes one envelope per device of the target (reply "devices" in order),
// then one per other device of the own account when own_reply is given. A reply listing more
// than session::kMaxPeerDevices such devices, or the first failing device's text, fails the whole
// call; sessions advanced before it stay advanced.
[[nodiscard]] Result<std::vector<DeliveryEnvelope>> encrypt_for_user(Client& client, std::string_view target_login,
                                                                     ByteView plaintext,
                                                                     const nlohmann::json& target_reply,
                                                                     const nlohmann::json* own_reply);

// delivery_targets is the session key of every device encrypt_for_user would encrypt for, in
// its order: the sessions a delivery touches.
std::vector<session::SessionKey> delivery_targets(const Client& client, std::string_view target_login,
                                                  const nlohmann::json& target_reply,
                                                  const nlohmann::json* own_reply);

// receive_message opens one incoming message {"sender_login", "sender_device_id", "wire"}. A
// payload above kMaxReceivedPayload is refused (kind Other); a ciphertext too long to hold one
// within the bound is refused before it is decrypted.
[[nodiscard]] std::expected<IncomingMessage, ReceiveError> receive_message(Client& client,
                                                                           const nlohmann::json& message);

// payload_from_plaintext wraps bytes that are not JSON as {"text": ...}, invalid UTF-8
// replaced by U+FFFD.
nlohmann::json payload_from_plaintext(ByteView plaintext);

// identity_publication publishes the account identity: the SIK and the account X25519 key,
// with the SIK's signature over the latter.
nlohmann::json identity_publication(const Client& client);

// device_publication publishes this device's X25519 identity key, signed by the SIK.
nlohmann::json device_publication(const Client& client, std::string_view device_label);

// signed_prekey_publication publishes the current signed prekey, made or rotated first when
// forced, missing or 7 days old.
nlohmann::json signed_prekey_publication(Client& client, bool force);

// prekeys_publication makes count new one-time prekeys (100 for 0) and publishes them.
nlohmann::json prekeys_publication(Client& client, std::size_t count);

// export_sessions hands every session out as (login, device id, record JSON).
std::vector<session::ExportedSession> export_sessions(const Client& client);

// import_session stores a session record under the given key.
[[nodiscard]] Result<void> import_session(Client& client, std::string_view peer_login,
                                          std::string_view peer_device_id, const nlohmann::json& record);

// export_prekeys returns the prekey store's JSON form.
nlohmann::json export_prekeys(const Client& client);

}  // namespace orvanta_core::client
