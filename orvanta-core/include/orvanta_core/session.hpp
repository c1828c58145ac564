// session: the session manager and its wire format.
#pragma once

#include "orvanta_core/account.hpp"
#include "orvanta_core/bytes.hpp"
#include "orvanta_core/double_ratchet.hpp"
#include "orvanta_core/prekeys.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta_core::session {

// ---- Prekey bundles and payload padding ------------------------------------------------------

// build_prekey_bundle combines the "identity" object of a "get_prekey_bundle" reply with one of
// its "devices" entries. A device's own "dev_ik"/"dev_ik_signature" win over the account's;
// fails with "bundle missing ik" or "bundle missing identity_signature".
[[nodiscard]] Result<nlohmann::json> build_prekey_bundle(const nlohmann::json& identity,
                                                         const nlohmann::json& device);

// kMaxPaddableSize is the first payload length that cannot be padded (2^32).
inline constexpr std::uint64_t kMaxPaddableSize = 4294967296ULL;

// padded_size is the total size of a padded payload of length bytes: the smallest power of two
// of at least 64 that holds it and its 4-byte length up to 1 MiB, whole MiB above; fails with
// "payload too large to pad" from 2^32 on.
[[nodiscard]] Result<std::uint64_t> padded_size(std::uint64_t length);

// pad_payload writes the 4-byte big-endian length, the payload and zeros up to padded_size.
[[nodiscard]] Result<SecretBytes> pad_payload(ByteView payload);

// unpad_payload returns the payload of a padded blob; fails with
// "padded blob too short for length header" or "declared length exceeds blob size".
[[nodiscard]] Result<SecretBytes> unpad_payload(ByteView padded);


// ---- Session manager and wire format ----
//
// One double-ratchet session per peer device, keyed by (peer login, peer device id). A session
// starts as X3DH initiator in encrypt_to_device and as responder from the peer's first
// "x3dh-init" wire; each session is written and read as a JSON record for local storage.

// Wire is the JSON object that carries one message from one device to one device:
// {"ciphertext", "header", "type", "v": 3, and "x3dh" for "x3dh-init"}.
using Wire = nlohmann::json;

inline constexpr int kWireVersion = 3;
// kSeenX3dhKept and kPendingInboundKept bound what a record writes of its two lists.
inline constexpr std::size_t kSeenX3dhKept = 32;
inline constexpr std::size_t kPendingInboundKept = 50;
// kInboundBufferLimit bounds the ratchet wires kept per peer device that arrived without a
// session (oldest dropped first).
inline constexpr std::size_t kInboundBufferLimit = 50;
// kInboundBufferPeers bounds how many peer devices have such wires kept: a sealed sender may
// claim any login and device, so the number of keys is outside input too.
inline constexpr std::size_t kInboundBufferPeers = 64;
// kInboundBufferBytes bounds the size of all such wires together: anyone can send them, and a
// wire that is not in a session cannot be checked. A wire that does not fit is not kept.
inline constexpr std::size_t kInboundBufferBytes = 1 << 20;

// kMaxPeerDevices bounds the devices of one login that get a session: a device past it is
// refused when sending and treated as one without a session when receiving.
inline constexpr std::size_t kMaxPeerDevices = 32;

// SessionRecord is one session with one peer device.
struct SessionRecord {
  std::string peer_login;
  std::string peer_device_id;
  Bytes peer_ik;                      // the peer's X25519 identity key as known at the start
  Bytes peer_sik;                     // the peer's Ed25519 signing identity key
  std::optional<Bytes> peer_dev_ik;   // the peer device's X25519 identity key
  Bytes ad;                           // X3DH associated data
  double_ratchet::RatchetState ratchet;
  std::optional<nlohmann::json> pending_init;  // our X3DH header until the peer is first heard
  std::vector<std::string> seen_x3dh;          // header digests of the wires that created it
  std::vector<nlohmann::json> pending_inbound;
};

// SessionKey is (peer login, peer device id), compared byte for byte.
using SessionKey = std::pair<std::string, std::string>;

// SessionManager is the per-device session state; plain data the caller holds exclusively.
struct SessionManager {
  std::string own_login;
  std::string own_device_id;
  prekeys::PrekeyStore prekeys;
  account::Identity identity;
  std::map<SessionKey, SessionRecord> sessions;
  // inbound_buffer keeps ratchet wires that came before their session; in memory only.
  std::map<SessionKey, std::deque<nlohmann::json>> inbound_buffer;
  // inbound_buffer_bytes is the size of the wires in inbound_buffer (see wire_weight).
  std::size_t inbound_buffer_bytes = 0;
  // changed names the records changed since the caller last saved them; in memory only.
  std::set<SessionKey> changed;
};

// FailureKind is why a wire did not decrypt; the numbers are part of the client's interface.
enum class FailureKind : int { Duplicate = 0, NoSession = 1, RatchetFailure = 2, Other = 3 };

// DecryptFailure is a failure kind with its text.
struct DecryptFailure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};

// ExportedSession is one record handed out for storage.
struct ExportedSession {
  std::string peer_login;
  std::string peer_device_id;
  nlohmann::json record;
};

// new_manager builds a manager with no sessions.
SessionManager new_manager(std::string own_login, std::string own_device_id, account::Identity identity,
                           prekeys::PrekeyStore store);

// has_session tells whether a record exists under (peer login, peer device id).
bool has_session(const SessionManager& manager, std::string_view peer_login, std::string_view peer_device_id);

// wire_weight is what the inbound buffer counts for a wire: the bytes of its texts and keys,
// and a few for every other value.
std::size_t wire_weight(const nlohmann::json& wire);

// header_digest is the lower-case hex SHA-256 of the canonical {"ek","ik","opk_id","sik",
// "spk_id"} taken from an X3DH header (missing keys as null).
std::string header_digest(const nlohmann::json& x3dh_header);

// PaddedPayload pads a payload at its first use and keeps the result (or pad_payload's error)
// for the next devices, so that one message to many devices is padded once.
class PaddedPayload {
 public:
  explicit PaddedPayload(ByteView payload) : payload_(payload) {}
  // get is the padded payload, or pad_payload's error.
  [[nodiscard]] const Result<SecretBytes>& get() {
    if (!padded_) padded_.emplace(pad_payload(payload_));
    return *padded_;
  }

 private:
  ByteView payload_;
  std::optional<Result<SecretBytes>> padded_;
};

// encrypt_to_device encrypts for one peer device, starting a session from the peer's published
// identity and device entry when there is none yet.
[[nodiscard]] Result<Wire> encrypt_to_device(SessionManager& manager, std::string_view peer_login,
                                             std::string_view peer_device_id, ByteView plaintext,
                                             const nlohmann::json& peer_identity, const nlohmann::json& peer_device);
[[nodiscard]] Result<Wire> encrypt_to_device(SessionManager& manager, std::string_view peer_login,
                                             std::string_view peer_device_id, PaddedPayload& plaintext,
                                             const nlohmann::json& peer_identity, const nlohmann::json& peer_device);

// encrypt_with_session pads and encrypts with an existing record, advancing its sending chain.
[[nodiscard]] Result<Wire> encrypt_with_session(SessionRecord& record, ByteView plaintext);
[[nodiscard]] Result<Wire> encrypt_with_session(SessionRecord& record, PaddedPayload& plaintext);

// decrypt_wire decrypts one wire from a peer device. An "x3dh-init" wire with a new header
// starts a new session, which (together with the one-time prekey it uses) is kept only when
// the wire decrypts in it.
[[nodiscard]] std::expected<SecretBytes, DecryptFailure> decrypt_wire(SessionManager& manager,
                                                                      std::string_view peer_login,
                                                                      std::string_view peer_device_id,
                                                                      const Wire& wire);

// decrypt_with_session decrypts a wire in an existing record.
[[nodiscard]] std::expected<SecretBytes, DecryptFailure> decrypt_with_session(SessionRecord& record,
                                                                              std::string_view peer_login,
                                                                              std::string_view peer_device_id,
                                                                              const Wire& wire);

// export_sessions writes every record, in no defined order.
std::vector<ExportedSession> export_sessions(const SessionManager& manager);

// export_named_sessions writes the records of the given keys that exist.
std::vector<ExportedSession> export_named_sessions(const SessionManager& manager,
                                                   const std::vector<SessionKey>& keys);

// devices_of counts the records of one peer login.
std::size_t devices_of(const SessionManager& manager, std::string_view peer_login);

// SessionSnapshot is the state of some records (absent ones included) and of their "changed"
// marks, taken before an operation that may have to be undone.
struct SessionSnapshot {
  std::vector<std::pair<SessionKey, std::optional<SessionRecord>>> records;
  std::set<SessionKey> changed;
};

// snapshot_sessions copies the records of the given keys.
SessionSnapshot snapshot_sessions(const SessionManager& manager, const std::vector<SessionKey>& keys);

// restore_sessions puts the snapshot's records back as they were (removing those that were
// absent) with their "changed" marks.
void restore_sessions(SessionManager& manager, SessionSnapshot snapshot);

// import_session reads a record and stores it under the given key (not the record's own
// names); on failure the manager is unchanged.
[[nodiscard]] Result<void> import_session(SessionManager& manager, std::string_view peer_login,
                                          std::string_view peer_device_id, const nlohmann::json& record);

// record_to_json writes a record; the two lists keep only their newest entries.
nlohmann::json record_to_json(const SessionRecord& record);

// record_from_json reads a record; the first failing key's text is returned.
[[nodiscard]] Result<SessionRecord> record_from_json(const nlohmann::json& value);

}  // namespace orvanta_core::session
