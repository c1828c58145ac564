/*
 * Ties a user's identity, sessions and prekeys together into the operations of a messaging client.
 * init_client builds the Client that the other calls work on; encrypt_for_user turns one plaintext
 * into an envelope per device, and receive_message takes a message back through unsealing, sender
 * checks, decryption and parsing. The publication functions give the public keys and their
 * signatures as JSON. Session and prekey state lives in client.sessions, and the export functions
 * turn it into a form that import_session and init_client accept again.
 */
#include "orvanta_core/client.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/prekeys.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/sealed_sender.hpp"

namespace orvanta_core::client {
namespace {

using nlohmann::json;
using orvanta_core::json::member;
using orvanta_core::json::text_of;

// The kind stays Other for the refusals made here; only a failure of decrypt_wire brings its own
// kind.
std::unexpected<ReceiveError> receive_error(std::string text, ReceiveKind kind = ReceiveKind::Other) {
  return std::unexpected(ReceiveError{kind, std::move(text)});
}

// target_devices is the session key of every device of a reply that a message goes to.
std::vector<session::SessionKey> target_devices(const Client& client, std::string_view login, const json& reply,
                                                bool skip_own_device) {
  std::vector<session::SessionKey> out;
  const json* devices = member(reply, "devices");
  // A reply without a device array counts as having no devices and is not an error.
  if (devices == nullptr || !devices->is_array()) return out;
  for (const json& device : *devices) {
    const std::string* device_id = text_of(device, "device_id");
    // The same entries are skipped as in encrypt_for_devices, so the length of this list is the
    // number of envelopes that function would make.
    if (device_id == nullptr || (skip_own_device && *device_id == client.device_id)) continue;
    out.emplace_back(std::string(login), *device_id);
  }
  return out;
}

// encrypt_for_devices appends one envelope per device of a reply, in array order.
Result<void> encrypt_for_devices(Client& client, std::string_view login, session::PaddedPayload& plaintext,
                                 const json& reply, bool skip_own_device, std::vector<DeliveryEnvelope>& out) {
  static const json kNull;
  const json* identity_ptr = member(reply, "identity");
  const json& identity = identity_ptr != nullptr ? *identity_ptr : kNull;
  const json* user_id_ptr = member(reply, "user_id");
  const json& user_id = user_id_ptr != nullptr ? *user_id_ptr : kNull;
  // The targets are counted before the first encryption, so a list that is too long is refused
  // before any session is used. Skipped entries do not count towards the limit.
  const std::vector<session::SessionKey> targets = target_devices(client, login, reply, skip_own_device);
  if (targets.size() > session::kMaxPeerDevices) {
    return std::unexpected(std::string(login) + " lists " + std::to_string(targets.size()) +
                           " devices; messages go to at most " + std::to_string(session::kMaxPeerDevices));
  }
  const json* devices = member(reply, "devices");
  if (devices == nullptr || !devices->is_array()) return {};
  for (const json& device : *devices) {
    const std::string* device_id = text_of(device, "device_id");
    if (device_id == nullptr) continue;
    // The sending device never encrypts for itself.
    if (skip_own_device && *device_id == client.device_id) continue;
    auto wire = session::encrypt_to_device(client.sessions, login, *device_id, plaintext, identity, device);
    // The first device that fails ends the run; encrypt_for_user then returns the error and none
    // of the envelopes gathered so far.
    if (!wire) return std::unexpected(wire.error());
    out.push_back(DeliveryEnvelope{*device_id, user_id, std::move(*wire)});
  }
  return {};
}

bool same_key_text(const std::string& text, ByteView expected) {
  // The keys are compared as decoded bytes. Text that does not decode counts as a mismatch.
  auto decoded = codec::base64_decode(text);
  return decoded && constant_time_equal(*decoded, expected);
}

// The longest ciphertext text a payload within kMaxReceivedPayload pads and seals to, and the
// longest sealed envelope that carries such a wire (as base64 inside its own ciphertext, with the
// sender's certificate beside it): a longer one is refused before any work on it.
std::size_t base64_size(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + 2) / 3 * 4); }
// base64_size rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8
// characters.
const std::size_t kMaxCiphertextText = base64_size(*session::padded_size(kMaxReceivedPayload) + 16);
// Must stay below kMaxCiphertextText, since constants like these are initialised in the order they
// are defined.
const std::size_t kMaxSealedText = base64_size(kMaxCiphertextText + 16384);

// A missing field or one that is not text passes as not oversized and is left to the later steps.
// A text of exactly the limit is accepted.
bool oversized(const json& object, const char* key, std::size_t limit) {
  const std::string* text = text_of(object, key);
  return text != nullptr && text->size() > limit;
}

// Names the sender as known so far: the fields of the outer message before a sealed envelope is
// opened, those from inside it afterwards.
std::string too_large_text(const IncomingMessage& m) {
  return "payload from " + m.sender_login + ":" + m.sender_device_id + " is larger than " +
         std::to_string(kMaxReceivedPayload) + " bytes";
}

}  // namespace

// nlohmann::json finds this function by argument-dependent lookup, so its name, parameter order
// and namespace must stay as they are.
void to_json(json& out, const DeliveryEnvelope& envelope) {
  out = json::object();
  out["target_device_id"] = envelope.target_device_id;
  out["target_user_id"] = envelope.target_user_id;
  out["wire"] = envelope.wire;
}

Result<Client> init_client(ByteView master_key, std::string device_id, std::string login, int64_t user_id,
                           const std::optional<json>& stored_prekeys) {
  // Runs first, so a master key that is too short is refused before the stored prekeys are read.
  auto identity = account::derive_identity(master_key, std::string_view(device_id));
  if (!identity) return std::unexpected(identity.error());
  // Without stored prekeys the client starts with this default store.
  prekeys::PrekeyStore store;
  if (stored_prekeys) {
    auto read = prekeys::store_from_json(*stored_prekeys);
    if (!read) return std::unexpected(read.error());
    store = std::move(*read);
  }
  Client client;
  // new_manager must get login and device_id before the next two lines move them out.
  client.sessions = session::new_manager(login, device_id, std::move(*identity), std::move(store));
  client.login = std::move(login);
  client.device_id = std::move(device_id);
  // The client keeps its own copy, which identity_publication needs later to derive the
  // account-wide key.
  client.master_key.assign(master_key.begin(), master_key.end());
  client.user_id = user_id;
  return client;
}

Result<std::vector<DeliveryEnvelope>> encrypt_for_user(Client& client, std::string_view target_login,
                                                       ByteView plaintext, const json& target_reply,
                                                       const json* own_reply) {
  std::vector<DeliveryEnvelope> envelopes;
  session::PaddedPayload padded(plaintext);
  // Nothing is skipped for the target: a device of theirs still gets its envelope when its id
  // happens to equal this client's.
  if (auto done = encrypt_for_devices(client, target_login, padded, target_reply, false, envelopes); !done) {
    return std::unexpected(done.error());
  }
  // The user's other devices get the same payload, after the target's. The device limit applies to
  // each reply on its own, not to the sum, and a null own_reply leaves these devices out.
  if (own_reply != nullptr) {
    if (auto done = encrypt_for_devices(client, client.login, padded, *own_reply, true, envelopes); !done) {
      return std::unexpected(done.error());
    }
  }
  return envelopes;
}

std::vector<session::SessionKey> delivery_targets(const Client& client, std::string_view target_login,
                                                  const json& target_reply, const json* own_reply) {
  // Gives the targets in the order in which encrypt_for_user makes its envelopes, but encrypts
  // nothing and does not apply the device limit.
  std::vector<session::SessionKey> out = target_devices(client, target_login, target_reply, false);
  if (own_reply != nullptr) {
    auto own = target_devices(client, client.login, *own_reply, true);
    out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  return out;
}

std::expected<IncomingMessage, ReceiveError> receive_message(Client& client, const json& message) {
  IncomingMessage incoming;
  // Missing sender fields are not refused yet, because a sealed message brings its sender inside
  // the envelope; the check for empty fields comes after that stage.
  if (const std::string* s = text_of(message, "sender_login")) incoming.sender_login = *s;
  if (const std::string* s = text_of(message, "sender_device_id")) incoming.sender_device_id = *s;

  const json* wire_ptr = member(message, "wire");
  if (wire_ptr == nullptr) return receive_error("msg missing wire");
  // The wire is read in place unless it came as text (or out of a sealed envelope).
  json owned_wire;
  const json* wire = wire_ptr;
  if (wire_ptr->is_string()) {
    auto parsed = orvanta_core::json::parse(wire_ptr->get_ref<const std::string&>());
    if (!parsed) return receive_error("wire json: " + parsed.error());
    owned_wire = std::move(*parsed);
    wire = &owned_wire;
  }

  const std::string* type = text_of(*wire, "type");
  // A wire without a type is not refused here; it goes on to decrypt_wire like an unsealed one.
  if (type != nullptr && *type == "sealed") {
    const json* sealed = member(*wire, "sealed");
    if (sealed == nullptr) return receive_error("sealed wire missing sealed payload");
    if (oversized(*sealed, "ct", kMaxSealedText)) return receive_error(too_large_text(incoming));
    auto opened = sealed_sender::open(client.sessions.identity, client.user_id, client.device_id, *sealed);
    if (!opened) return receive_error(opened.error());
    // The names from the opened envelope replace whatever the outer message claimed, and all later
    // steps use them.
    incoming.sender_login = std::move(opened->sender_login);
    incoming.sender_device_id = std::move(opened->sender_device_id);
    incoming.sealed = true;
    // When the wire came as text, sealed points into the old owned_wire, so it must not be used
    // after this assignment.
    owned_wire = std::move(opened->inner_wire);
    wire = &owned_wire;
    const std::string who = incoming.sender_login + ":" + incoming.sender_device_id;

    // A sender with a session must still use the signing key recorded in it. A sender without one
    // passes here.
    auto existing = client.sessions.sessions.find(session::SessionKey(incoming.sender_login, incoming.sender_device_id));
    if (existing != client.sessions.sessions.end() &&
        !same_key_text(opened->sender_sik_pub, existing->second.peer_sik)) {
      return receive_error("sealed sender key for " + who + " differs from the session's signing key");
    }
    // A first message must name the very signing key the certificate was checked with, so that
    // the session it starts records that key and no other.
    const std::string* inner_type = text_of(*wire, "type");
    if (inner_type != nullptr && *inner_type == "x3dh-init") {
      const json* x3dh = member(*wire, "x3dh");
      const std::string* header_sik = x3dh != nullptr ? text_of(*x3dh, "sik") : nullptr;
      auto certified = codec::base64_decode(opened->sender_sik_pub);
      // A missing x3dh object, a missing sik and a certificate key that does not decode are all
      // refused like a differing key. The test of certified must come before it is dereferenced.
      if (header_sik == nullptr || !certified || !same_key_text(*header_sik, *certified)) {
        return receive_error("sealed x3dh-init from " + who + " names a signing key other than its certificate's");
      }
    }
  }

  if (incoming.sender_login.empty() || incoming.sender_device_id.empty()) {
    return receive_error("incoming message missing sender fields");
  }

  // Applies to plain wires and to those taken out of an envelope alike, and needs only the text
  // length, so nothing is decoded or decrypted for a refused message.
  if (oversized(*wire, "ciphertext", kMaxCiphertextText)) return receive_error(too_large_text(incoming));
  auto plaintext = session::decrypt_wire(client.sessions, incoming.sender_login, incoming.sender_device_id, *wire);
  if (!plaintext) return receive_error(std::move(plaintext.error().text), plaintext.error().kind);
  // The limit on the text allows for padding, so a ciphertext within it can still hold a payload
  // that is too long; the real size is known only now.
  if (plaintext->size() > kMaxReceivedPayload) return receive_error(too_large_text(incoming));

  auto parsed = orvanta_core::json::parse(as_text(*plaintext));
  // A plaintext that is not JSON is no error: the bytes of hello become {"text":"hello"}.
  incoming.payload = parsed ? std::move(*parsed) : payload_from_plaintext(*plaintext);
  return incoming;
}

// nlohmann's dump throws on text that is not valid UTF-8, so the raw bytes go through utf8_lossy
// first. The nested braces make an object with one member, not an array.
json payload_from_plaintext(ByteView bytes) { return json{{"text", codec::utf8_lossy(bytes)}}; }

json identity_publication(const Client& client) {
  const account::Identity& identity = client.sessions.identity;
  // The account-wide key is derived anew because identity.ik_public belongs to this device once a
  // device id is set.
  const Array32 account_ik = account::identity_x25519_public(client.master_key);
  json keys = json::object();
  keys["ed25519"] = codec::base64_encode(identity.sik_public);
  keys["x25519"] = codec::base64_encode(account_ik);
  json out = json::object();
  // public_key is itself JSON text, so a reader has to parse it a second time.
  out["public_key"] = keys.dump();
  // The signature covers the raw bytes of the X25519 key, neither its base64 nor the JSON text
  // around it.
  out["signature"] = codec::base64_encode(primitives::ed25519_sign(identity.sik, account_ik));
  return out;
}

json device_publication(const Client& client, std::string_view device_label) {
  const account::Identity& identity = client.sessions.identity;
  json out = json::object();
  out["dev_ik"] = codec::base64_encode(identity.ik_public);
  // Signed with the key that identity_publication gives out as ed25519, so whoever holds that key
  // can check that the device belongs to the account. The label is not covered by the signature.
  out["dev_ik_signature"] = codec::base64_encode(primitives::ed25519_sign(identity.sik, identity.ik_public));
  out["device_label"] = std::string(device_label);
  return out;
}

json signed_prekey_publication(Client& client, bool force) {
  // Only the public key, signature and id are copied into the JSON below; force is handed on
  // unchanged.
  const prekeys::SignedPrekey spk =
      prekeys::current_signed_prekey(client.sessions.prekeys, client.sessions.identity, force);
  json out = json::object();
  out["public_key"] = codec::base64_encode(spk.pub);
  out["signature"] = codec::base64_encode(spk.signature);
  out["spk_id"] = spk.key_id;
  return out;
}

json prekeys_publication(Client& client, std::size_t count) {
  // A count of zero asks for the default batch, not for an empty list.
  const std::size_t n = count == 0 ? kDefaultPrekeyBatch : count;
  json list = json::array();
  // Generation works on the client's own prekey store, while the published entries carry just the
  // id and the public key.
  for (const prekeys::OneTimePrekey& opk : prekeys::generate_one_time_prekeys(client.sessions.prekeys, n)) {
    json entry = json::object();
    entry["opk_id"] = opk.key_id;
    entry["public_key"] = codec::base64_encode(opk.pub);
    list.push_back(std::move(entry));
  }
  return json{{"prekeys", std::move(list)}};
}

std::vector<session::ExportedSession> export_sessions(const Client& client) {
  return session::export_sessions(client.sessions);
}

Result<void> import_session(Client& client, std::string_view peer_login, std::string_view peer_device_id,
                            const json& record) {
  // The peer is named by the arguments, which are handed on beside the record.
  return session::import_session(client.sessions, peer_login, peer_device_id, record);
}

// init_client takes this JSON back as stored_prekeys.
json export_prekeys(const Client& client) { return prekeys::store_to_json(client.sessions.prekeys); }

}  // namespace orvanta_core::client
