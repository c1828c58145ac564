/*
 * End-to-end sessions are kept here, one for each pair of login and device id. Sending goes
 * through encrypt_to_device, which reuses a session or starts one by X3DH, pads the payload and
 * runs the Double Ratchet. Receiving goes through decrypt_wire, which sends each wire to its
 * session, to the set-up of a new one, or to a bounded buffer when its session doesn't exist yet.
 * manager.changed gathers the keys of sessions these calls may have altered. The export, import
 * and snapshot functions move records out of and into the same map.
 */
#include "orvanta_core/session.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/x3dh.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace orvanta_core::session {

// ---- Prekey bundles and payload padding ------------------------------------------------------

namespace {

using nlohmann::json;

using orvanta_core::json::member;
using orvanta_core::json::text_of;

// text_member returns the member when it is a JSON text.
const json* text_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// A missing member and an explicit null come out the same, so the finished bundle has its keys
// present in both cases.
json member_or_null(const json& object, const char* key) {
  const json* v = member(object, key);
  return v != nullptr ? *v : json(nullptr);
}

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMinPadded = 64;
// The header holds the payload's length as four big-endian bytes and counts towards the padded
// size.
constexpr std::size_t kLengthHeader = 4;

}  // namespace

// The device's own key and signature win over the account's. Without either source for one of them
// the bundle is refused, while the remaining fields may be null and are left to the X3DH code to
// judge.
Result<json> build_prekey_bundle(const json& identity, const json& device) {
  json bundle = json::object();
  if (const json* ik = text_member(device, "dev_ik")) {
    bundle["ik"] = *ik;
  } else if (const json* account_ik = text_member(identity, "ik")) {
    bundle["ik"] = *account_ik;
  } else {
    return std::unexpected(std::string("bundle missing ik"));
  }
  if (const json* sig = text_member(device, "dev_ik_signature")) {
    bundle["identity_signature"] = *sig;
  } else if (const json* account_sig = text_member(identity, "identity_signature")) {
    bundle["identity_signature"] = *account_sig;
  } else {
    return std::unexpected(std::string("bundle missing identity_signature"));
  }
  bundle["sik"] = member_or_null(identity, "sik");
  for (const char* key : {"spk_id", "spk", "spk_signature", "opk_id", "opk"}) {
    bundle[key] = member_or_null(device, key);
  }
  return bundle;
}

// Sizes are rounded up so that the ciphertext shows a range and not the exact length. Up to 1 MiB
// the step is the next power of two, with 64 as the least: 60 bytes need 64 and stay at 64, while
// 61 need 65 and become 128. Above that, whole MiB are used: 1048573 bytes need 1048577 and become
// 2097152.
Result<std::uint64_t> padded_size(std::uint64_t length) {
  // The limit is tested before the header is added, so the addition can't wrap.
  if (length >= kMaxPaddableSize) return std::unexpected(std::string("payload too large to pad"));
  const std::uint64_t need = length + kLengthHeader;
  if (need <= kMiB) return std::max(kMinPadded, std::bit_ceil(need));
  return (need + kMiB - 1) / kMiB * kMiB;
}

Result<SecretBytes> pad_payload(ByteView payload) {
  auto total = padded_size(payload.size());
  if (!total) return std::unexpected(total.error());
  // kMaxPaddableSize must not be above 2^32, or this cast would lose the upper bits of the length.
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The buffer starts as zeros, and what the payload doesn't cover stays as padding. A 300-byte
  // payload gets the header 00 00 01 2C, a total of 512 and 208 zero bytes at the end.
  SecretBytes out(static_cast<std::size_t>(*total), 0);
  out[0] = static_cast<uint8_t>(length >> 24);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  std::copy(payload.begin(), payload.end(), out.begin() + kLengthHeader);
  return out;
}

Result<SecretBytes> unpad_payload(ByteView padded) {
  if (padded.size() < kLengthHeader) {
    return std::unexpected(std::string("padded blob too short for length header"));
  }
  // The length is held in 64 bits, so adding the header below can't wrap even for FF FF FF FF.
  const std::uint64_t length = (std::uint64_t{padded[0]} << 24) | (std::uint64_t{padded[1]} << 16) |
                               (std::uint64_t{padded[2]} << 8) | std::uint64_t{padded[3]};
  if (length + kLengthHeader > padded.size()) {
    return std::unexpected(std::string("declared length exceeds blob size"));
  }
  auto begin = padded.begin() + kLengthHeader;
  // The bytes after the declared length are dropped without a look at their values. A length of
  // zero gives an empty payload.
  return SecretBytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

// ---- Session manager and wire format ----------------------------------------------------------

namespace {

std::string peer_name(std::string_view login, std::string_view device_id) {
  std::string out(login);
  out += ':';
  out += device_id;
  return out;
}

DecryptFailure failure(FailureKind kind, std::string text) { return DecryptFailure{kind, std::move(text)}; }

// required_bytes reads a base64 text member whose absence fails with the key's own name.
Result<Bytes> required_bytes(const nlohmann::json& obj, const char* key) {
  const std::string* text = text_of(obj, key);
  if (text == nullptr) return std::unexpected(std::string(key));
  return codec::base64_decode(*text);
}

// Null stands for "not set", and record_from_json reads it back that way because it accepts text
// alone for this field.
nlohmann::json optional_bytes_json(const std::optional<Bytes>& bytes) {
  return bytes ? nlohmann::json(codec::base64_encode(*bytes)) : nlohmann::json(nullptr);
}

// Opened tells a caller whether the ratchet authenticated the wire, whatever came after.
struct Opened {
  std::expected<SecretBytes, DecryptFailure> result;
  // The early returns leave this false. It is true once the ratchet has opened the wire, even when
  // the padding turns out to be bad.
  bool authenticated = false;
};

// The wire's shape and base64 are checked before the ratchet is called, so a malformed wire leaves
// the record untouched. Duplicates and ratchet failures return before pending_init is cleared.
Opened open_in_record(SessionRecord& record, std::string_view peer_login, std::string_view peer_device_id,
                      const Wire& wire) {
  const nlohmann::json* header = member(wire, "header");
  if (header == nullptr) return {std::unexpected(failure(FailureKind::Other, "wire missing header"))};
  const std::string* ct_text = text_of(wire, "ciphertext");
  if (ct_text == nullptr) return {std::unexpected(failure(FailureKind::Other, "wire missing ciphertext"))};
  auto ciphertext = codec::base64_decode(*ct_text);
  if (!ciphertext) return {std::unexpected(failure(FailureKind::Other, ciphertext.error()))};

  double_ratchet::Decrypted out = double_ratchet::decrypt(record.ratchet, *header, *ciphertext, record.ad);
  switch (out.kind) {
    case double_ratchet::DecryptKind::Duplicate:
      return {std::unexpected(failure(FailureKind::Duplicate,
                                      "wire from " + peer_name(peer_login, peer_device_id) + " already processed"))};
    case double_ratchet::DecryptKind::Failure:
      return {std::unexpected(failure(FailureKind::RatchetFailure,
                                      "ratchet failure on " + peer_name(peer_login, peer_device_id) + ": " + out.text))};
    case double_ratchet::DecryptKind::Plaintext:
      break;
  }
  // The peer has answered this session, so our X3DH header need not travel any more.
  record.pending_init.reset();
  // Unpadding comes after the ratchet step, so a failure here is still reported as authenticated.
  // accept_new_session relies on that to keep the new session.
  auto payload = unpad_payload(out.plaintext);
  if (!payload) {
    return {std::unexpected(failure(FailureKind::Other, "unpad failed for " + peer_name(peer_login, peer_device_id) +
                                                            " — session likely speaks an older wire format")),
            true};
  }
  return {std::move(*payload), true};
}

SessionRecord* find_record(SessionManager& manager, std::string_view login, std::string_view device_id) {
  auto it = manager.sessions.find(SessionKey(login, device_id));
  return it == manager.sessions.end() ? nullptr : &it->second;
}

// buffer_inbound keeps a wire that came before its session, within the count and byte bounds:
// the peer's oldest wires make room first; a wire that still does not fit is not kept.
void buffer_inbound(SessionManager& manager, SessionKey key, const Wire& wire) {
  const std::size_t weight = wire_weight(wire);
  // Without this early exit, a wire that could not fit even in an empty buffer would first push
  // out everything held for this peer.
  if (weight > kInboundBufferBytes) return;
  auto it = manager.inbound_buffer.find(key);
  if (it == manager.inbound_buffer.end()) {
    // The bound on peers applies to a newcomer; a peer that already has an entry goes on using it.
    if (manager.inbound_buffer.size() >= kInboundBufferPeers) return;
    it = manager.inbound_buffer.emplace(std::move(key), std::deque<nlohmann::json>{}).first;
  }
  auto& buffer = it->second;
  const auto drop_oldest = [&] {
    // Capping the amount at the current total keeps the unsigned counter from wrapping below zero.
    manager.inbound_buffer_bytes -= std::min(manager.inbound_buffer_bytes, wire_weight(buffer.front()));
    buffer.pop_front();
  };
  while (!buffer.empty() && manager.inbound_buffer_bytes + weight > kInboundBufferBytes) drop_oldest();
  // The byte bound is shared, but just this peer's wires were dropped, so one peer can't push out
  // another's. With a bound of 100, a total of 90 and a new wire of 20, dropping this peer's
  // oldest wire of 10 is enough. Being over the bound here means that the peer's buffer is empty
  // and others hold the rest.
  if (manager.inbound_buffer_bytes + weight > kInboundBufferBytes) {
    // The entry may have been created a moment ago. Left empty, it would use up one of the
    // kInboundBufferPeers places.
    if (buffer.empty()) manager.inbound_buffer.erase(it);
    return;
  }
  buffer.push_back(wire);
  // The counter must follow each push and drop, as the bound above is computed from it and not
  // from the buffers.
  manager.inbound_buffer_bytes += weight;
  while (buffer.size() > kInboundBufferLimit) drop_oldest();
}

// accept_new_session answers an x3dh-init on copies: the new record and the prekey store without
// the used one-time prekey replace the manager's only once the wire authenticates, so a forged
// first message destroys nothing.
std::expected<SecretBytes, DecryptFailure> accept_new_session(SessionManager& manager, const SessionKey& key,
                                                             const nlohmann::json& x3dh_header,
                                                             const std::string& digest, const Wire& wire) {
  // A login's devices past the bound are answered as devices without a session.
  if (find_record(manager, key.first, key.second) == nullptr && devices_of(manager, key.first) >= kMaxPeerDevices) {
    return std::unexpected(failure(FailureKind::NoSession, "no session for " + peer_name(key.first, key.second) +
                                                               ": too many devices of one login"));
  }
  // respond works on this copy and takes the used one-time prekey out of it. The manager's own
  // store stays whole until the wire has been authenticated.
  prekeys::PrekeyStore store = manager.prekeys;
  auto response = x3dh::respond(manager.identity, store, x3dh_header);
  if (!response) {
    // A stored one-time key that can never be used leaves the store although the message
    // failed: it would fail every later first message naming it, and since a usable key never
    // leaves through a failure, a forger gains nothing.
    std::erase_if(manager.prekeys.opks, [&](const prekeys::OneTimePrekey& k) {
      // A key is erased when its private part has the wrong size and respond has removed it from
      // the copy. Both conditions are needed: the size alone would also erase damaged keys that
      // this message didn't name.
      return k.priv.size() != 32 &&
             std::none_of(store.opks.begin(), store.opks.end(),
                          [&](const prekeys::OneTimePrekey& s) { return s.key_id == k.key_id; });
    });
    return std::unexpected(failure(FailureKind::Other, response.error()));
  }

  SessionRecord record;
  record.peer_login = key.first;
  record.peer_device_id = key.second;
  record.peer_ik = response->initiator_ik;
  record.peer_sik = response->initiator_sik;
  record.peer_dev_ik = response->initiator_ik;
  record.ad = response->associated_data;
  record.ratchet = double_ratchet::init_responder(response->shared_secret, response->signed_prekey_private,
                                                  response->signed_prekey_public);
  // The digest lets decrypt_wire recognise later wires with the same X3DH header and send them to
  // this session.
  record.seen_x3dh = {digest};
  // A replaced session's pending inbound entries move to the new record, since the assignment
  // below discards the old one.
  if (const SessionRecord* old = find_record(manager, key.first, key.second)) {
    record.pending_inbound = old->pending_inbound;
  }

  Opened opened = open_in_record(record, key.first, key.second, wire);
  // The test is for authentication and not for a usable payload. When unpadding fails, the peer
  // has still proved the session and the one-time prekey is spent, so both changes are stored and
  // the caller receives the error.
  if (opened.authenticated) {
    manager.prekeys = std::move(store);
    manager.sessions.insert_or_assign(key, std::move(record));
    manager.changed.insert(key);
  }
  return std::move(opened.result);
}

}  // namespace

SessionManager new_manager(std::string own_login, std::string own_device_id, account::Identity identity,
                           prekeys::PrekeyStore store) {
  SessionManager manager;
  manager.own_login = std::move(own_login);
  manager.own_device_id = std::move(own_device_id);
  manager.prekeys = std::move(store);
  manager.identity = std::move(identity);
  return manager;
}

bool has_session(const SessionManager& manager, std::string_view peer_login, std::string_view peer_device_id) {
  return manager.sessions.contains(SessionKey(peer_login, peer_device_id));
}

// The weight is an estimate of size: text counts its bytes, a container counts 8 plus its contents
// with the key names, and other values count 8. The wire {"v":1,"type":"ratchet"} weighs 8 + (1 +
// 8) + (4 + 7) = 28. buffer_inbound weighs a wire again when it drops it, so equal wires must get
// equal weights.
std::size_t wire_weight(const nlohmann::json& wire) {
  switch (wire.type()) {
    case nlohmann::json::value_t::string:
      return wire.get_ref<const std::string&>().size();
    case nlohmann::json::value_t::binary:
      return wire.get_binary().size();
    case nlohmann::json::value_t::array: {
      std::size_t total = 8;
      for (const auto& v : wire) total += wire_weight(v);
      return total;
    }
    case nlohmann::json::value_t::object: {
      std::size_t total = 8;
      for (const auto& [k, v] : wire.items()) total += k.size() + wire_weight(v);
      return total;
    }
    default:
      return 8;
  }
}

// The five named fields identify a first message. Other members don't affect the digest, a missing
// field counts as null, and the canonical form removes the influence of member order.
std::string header_digest(const nlohmann::json& x3dh_header) {
  nlohmann::json picked = nlohmann::json::object();
  for (const char* key : {"ek", "ik", "opk_id", "sik", "spk_id"}) {
    const nlohmann::json* v = member(x3dh_header, key);
    picked[key] = v != nullptr ? *v : nlohmann::json(nullptr);
  }
  return codec::hex_encode(primitives::sha256(canonical::to_canonical_bytes(picked)));
}

Result<Wire> encrypt_with_session(SessionRecord& record, ByteView plaintext) {
  PaddedPayload payload(plaintext);
  return encrypt_with_session(record, payload);
}

// Padding comes first, so a payload that is too large fails before the ratchet takes a step. The
// record is changed by a successful call, and the caller has to store it.
Result<Wire> encrypt_with_session(SessionRecord& record, PaddedPayload& plaintext) {
  const Result<SecretBytes>& padded = plaintext.get();
  if (!padded) return std::unexpected(padded.error());
  auto sealed = double_ratchet::encrypt(record.ratchet, *padded, record.ad);
  if (!sealed) return std::unexpected(sealed.error());
  Wire wire = nlohmann::json::object();
  wire["ciphertext"] = codec::base64_encode(sealed->ciphertext);
  wire["header"] = std::move(sealed->header);
  wire["v"] = kWireVersion;
  // The X3DH header goes along on each wire until an answer from the peer opens, because the peer
  // can't set up its side before one of these wires arrives. open_in_record clears it.
  if (record.pending_init) {
    wire["type"] = "x3dh-init";
    wire["x3dh"] = *record.pending_init;
  } else {
    wire["type"] = "ratchet";
  }
  return wire;
}

Result<Wire> encrypt_to_device(SessionManager& manager, std::string_view peer_login, std::string_view peer_device_id,
                               ByteView plaintext, const nlohmann::json& peer_identity,
                               const nlohmann::json& peer_device) {
  PaddedPayload payload(plaintext);
  return encrypt_to_device(manager, peer_login, peer_device_id, payload, peer_identity, peer_device);
}

// An existing session is used as it is, and the identity and device arguments are then ignored.
// Otherwise they supply the prekey bundle for a new session. All decoding is done before the
// record is stored, so an error up to that point leaves the manager unchanged.
Result<Wire> encrypt_to_device(SessionManager& manager, std::string_view peer_login, std::string_view peer_device_id,
                               PaddedPayload& plaintext, const nlohmann::json& peer_identity,
                               const nlohmann::json& peer_device) {
  if (SessionRecord* record = find_record(manager, peer_login, peer_device_id)) {
    // The key is marked before encrypting, so a failed encryption leaves it marked too.
    manager.changed.emplace(peer_login, peer_device_id);
    return encrypt_with_session(*record, plaintext);
  }
  if (peer_identity.is_null() || peer_device.is_null()) {
    return std::unexpected("can't start E2EE session with " + peer_name(peer_login, peer_device_id) +
                           ": missing identity or device bundle");
  }
  auto bundle = build_prekey_bundle(peer_identity, peer_device);
  if (!bundle) return std::unexpected(bundle.error());

  // A device without its own key leaves this unset, which the record keeps apart from an empty
  // key.
  std::optional<Bytes> peer_dev_ik;
  if (const std::string* dev_ik = text_of(peer_device, "dev_ik")) {
    auto decoded = codec::base64_decode(*dev_ik);
    if (!decoded) return std::unexpected(decoded.error());
    peer_dev_ik = std::move(*decoded);
  }

  auto init = x3dh::initiate(manager.identity, *bundle);
  if (!init) return std::unexpected(init.error());
  auto ratchet = double_ratchet::init_initiator(init->shared_secret, init->peer_spk);
  if (!ratchet) return std::unexpected(ratchet.error());

  // The record keeps the account's identity key here even when the bundle was built with the
  // device's key, so "ik" is required in both cases.
  const std::string* ik_text = text_of(peer_identity, "ik");
  if (ik_text == nullptr) return std::unexpected(std::string("identity ik"));
  auto peer_ik = codec::base64_decode(*ik_text);
  if (!peer_ik) return std::unexpected(peer_ik.error());
  const std::string* sik_text = text_of(peer_identity, "sik");
  if (sik_text == nullptr) return std::unexpected(std::string("identity sik"));
  auto peer_sik = codec::base64_decode(*sik_text);
  if (!peer_sik) return std::unexpected(peer_sik.error());

  SessionRecord record;
  record.peer_login = std::string(peer_login);
  record.peer_device_id = std::string(peer_device_id);
  record.peer_ik = std::move(*peer_ik);
  record.peer_sik = std::move(*peer_sik);
  record.peer_dev_ik = std::move(peer_dev_ik);
  record.ad = std::move(init->associated_data);
  record.ratchet = std::move(*ratchet);
  // Keeping the header in the record is what makes encrypt_with_session write "x3dh-init" wires
  // for this session.
  record.pending_init = std::move(init->header);
  auto [it, inserted] =
      manager.sessions.insert_or_assign(SessionKey(peer_login, peer_device_id), std::move(record));
  (void)inserted;
  manager.changed.insert(it->first);
  // Encryption runs on the stored record and not on a local copy, so the ratchet step stays in the
  // manager. If it fails, the new session remains in the map.
  return encrypt_with_session(it->second, plaintext);
}

// This suits a caller that holds a record without a manager. No key is marked as changed, so
// storing the record is up to the caller.
std::expected<SecretBytes, DecryptFailure> decrypt_with_session(SessionRecord& record, std::string_view peer_login,
                                                                std::string_view peer_device_id, const Wire& wire) {
  return std::move(open_in_record(record, peer_login, peer_device_id, wire).result);
}

std::expected<SecretBytes, DecryptFailure> decrypt_wire(SessionManager& manager, std::string_view peer_login,
                                                        std::string_view peer_device_id, const Wire& wire) {
  const std::string* type_text = text_of(wire, "type");
  // A missing type becomes empty text, matches neither branch below and ends as an unsupported
  // type.
  const std::string type = type_text != nullptr ? *type_text : std::string();
  SessionKey key{std::string(peer_login), std::string(peer_device_id)};

  if (type == "ratchet") {
    if (SessionRecord* record = find_record(manager, peer_login, peer_device_id)) {
      // The mark is set before the result is known, so a failed decryption also leaves the key in
      // manager.changed.
      manager.changed.insert(key);
      return decrypt_with_session(*record, peer_login, peer_device_id, wire);
    }
    // The key is moved away here, which is why the message below is built from the function's
    // arguments.
    buffer_inbound(manager, std::move(key), wire);
    return std::unexpected(failure(FailureKind::NoSession, "no session for " + peer_name(peer_login, peer_device_id) +
                                                               " but received ratchet — buffered for later"));
  }
  if (type == "x3dh-init") {
    const nlohmann::json* x3dh_header = member(wire, "x3dh");
    if (x3dh_header == nullptr) return std::unexpected(failure(FailureKind::Other, "x3dh-init wire missing x3dh header"));
    const std::string digest = header_digest(*x3dh_header);
    if (SessionRecord* record = find_record(manager, peer_login, peer_device_id)) {
      const auto& seen = record->seen_x3dh;
      // An initiator repeats its header until it is answered, so a second wire with a known digest
      // belongs to the session already made. Setting up anew would look for a one-time prekey that
      // the first wire has used up.
      if (std::find(seen.begin(), seen.end(), digest) != seen.end()) {
        manager.changed.insert(key);
        return decrypt_with_session(*record, peer_login, peer_device_id, wire);
      }
    }
    // A header with an unknown digest starts a new session even if one exists, as when the peer
    // has lost its state. The old one is replaced once the new wire authenticates.
    return accept_new_session(manager, key, *x3dh_header, digest, wire);
  }
  return std::unexpected(failure(FailureKind::Other, "unsupported wire type: " + type));
}

std::vector<ExportedSession> export_sessions(const SessionManager& manager) {
  std::vector<ExportedSession> out;
  out.reserve(manager.sessions.size());
  for (const auto& [key, record] : manager.sessions) {
    out.push_back(ExportedSession{key.first, key.second, record_to_json(record)});
  }
  return out;
}

// Keys without a session are skipped, so the result can be shorter than the list given.
std::vector<ExportedSession> export_named_sessions(const SessionManager& manager,
                                                   const std::vector<SessionKey>& keys) {
  std::vector<ExportedSession> out;
  out.reserve(keys.size());
  for (const SessionKey& key : keys) {
    auto it = manager.sessions.find(key);
    if (it != manager.sessions.end()) out.push_back(ExportedSession{key.first, key.second, record_to_json(it->second)});
  }
  return out;
}

std::size_t devices_of(const SessionManager& manager, std::string_view peer_login) {
  std::size_t n = 0;
  // The map is ordered by login and then by device id, and the empty id sorts before the others,
  // so the walk starts at the login's first device. With (ann, 1), (bob, 1) and (bob, 2), a count
  // for bob starts at the second entry and gives 2.
  for (auto it = manager.sessions.lower_bound(SessionKey(peer_login, std::string()));
       it != manager.sessions.end() && it->first.first == peer_login; ++it) {
    ++n;
  }
  return n;
}

// Each key is noted with a copy of its record, or with nothing if there was no session, together
// with its mark in manager.changed. Prekeys and buffered wires are not part of the snapshot.
SessionSnapshot snapshot_sessions(const SessionManager& manager, const std::vector<SessionKey>& keys) {
  SessionSnapshot out;
  for (const SessionKey& key : keys) {
    auto it = manager.sessions.find(key);
    out.records.emplace_back(key, it == manager.sessions.end() ? std::nullopt : std::optional(it->second));
    if (manager.changed.contains(key)) out.changed.insert(key);
  }
  return out;
}

void restore_sessions(SessionManager& manager, SessionSnapshot snapshot) {
  for (auto& [key, record] : snapshot.records) {
    if (record) {
      manager.sessions.insert_or_assign(key, std::move(*record));
    } else {
      // No record means that the session didn't exist when the snapshot was taken, so one made
      // since then is removed.
      manager.sessions.erase(key);
    }
    if (snapshot.changed.contains(key)) {
      manager.changed.insert(key);
    } else {
      manager.changed.erase(key);
    }
  }
}

// The session is filed under the login and device id passed in, not under the names inside the
// record. An existing session is replaced, and the key isn't marked as changed.
Result<void> import_session(SessionManager& manager, std::string_view peer_login, std::string_view peer_device_id,
                            const nlohmann::json& value) {
  auto record = record_from_json(value);
  if (!record) return std::unexpected(record.error());
  manager.sessions.insert_or_assign(SessionKey(peer_login, peer_device_id), std::move(*record));
  return {};
}

nlohmann::json record_to_json(const SessionRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["ad"] = codec::base64_encode(record.ad);
  out["peer_dev_ik"] = optional_bytes_json(record.peer_dev_ik);
  out["peer_device_id"] = record.peer_device_id;
  out["peer_ik"] = codec::base64_encode(record.peer_ik);
  out["peer_login"] = record.peer_login;
  out["peer_sik"] = codec::base64_encode(record.peer_sik);
  const auto& inbound = record.pending_inbound;
  // The newest entries are at the end, so the surplus is skipped at the front: with a limit of 3
  // and 5 entries, the first 2 are left out. The comparison keeps the unsigned subtraction from
  // wrapping for shorter lists. The record in memory keeps all its entries.
  const std::size_t skip_inbound = inbound.size() > kPendingInboundKept ? inbound.size() - kPendingInboundKept : 0;
  nlohmann::json inbound_kept = nlohmann::json::array();
  for (std::size_t i = skip_inbound; i < inbound.size(); ++i) inbound_kept.push_back(inbound[i]);
  out["pending_inbound"] = std::move(inbound_kept);
  out["pending_init"] = record.pending_init ? *record.pending_init : nlohmann::json(nullptr);
  out["ratchet"] = double_ratchet::state_to_json(record.ratchet);
  const auto& seen = record.seen_x3dh;
  const std::size_t skip_seen = seen.size() > kSeenX3dhKept ? seen.size() - kSeenX3dhKept : 0;
  nlohmann::json seen_kept = nlohmann::json::array();
  for (std::size_t i = skip_seen; i < seen.size(); ++i) seen_kept.push_back(seen[i]);
  out["seen_x3dh"] = std::move(seen_kept);
  return out;
}

// The fields fall into two kinds. An optional one that is absent or of the wrong type keeps its
// default, though peer_dev_ik with bad base64 is an error. The login, both peer keys, the
// associated data and the ratchet state must be readable, or no record is returned.
Result<SessionRecord> record_from_json(const nlohmann::json& value) {
  SessionRecord record;
  if (const std::string* dev_ik = text_of(value, "peer_dev_ik")) {
    auto decoded = codec::base64_decode(*dev_ik);
    if (!decoded) return std::unexpected(decoded.error());
    record.peer_dev_ik = std::move(*decoded);
  }
  if (const nlohmann::json* init = member(value, "pending_init"); init != nullptr && init->is_object()) {
    record.pending_init = *init;
  }
  if (const nlohmann::json* seen = member(value, "seen_x3dh"); seen != nullptr && seen->is_array()) {
    for (const auto& entry : *seen) {
      if (entry.is_string()) record.seen_x3dh.push_back(entry.get<std::string>());
    }
  }
  if (const nlohmann::json* inbound = member(value, "pending_inbound"); inbound != nullptr && inbound->is_array()) {
    record.pending_inbound.assign(inbound->begin(), inbound->end());
  }
  const std::string* login = text_of(value, "peer_login");
  // For a required field that is missing, the error text is the bare name of that field, as in
  // required_bytes.
  if (login == nullptr) return std::unexpected(std::string("peer_login"));
  record.peer_login = *login;
  if (const std::string* device_id = text_of(value, "peer_device_id")) record.peer_device_id = *device_id;
  auto peer_ik = required_bytes(value, "peer_ik");
  if (!peer_ik) return std::unexpected(peer_ik.error());
  record.peer_ik = std::move(*peer_ik);
  auto peer_sik = required_bytes(value, "peer_sik");
  if (!peer_sik) return std::unexpected(peer_sik.error());
  record.peer_sik = std::move(*peer_sik);
  auto ad = required_bytes(value, "ad");
  if (!ad) return std::unexpected(ad.error());
  record.ad = std::move(*ad);
  const nlohmann::json* ratchet = member(value, "ratchet");
  // A missing ratchet is passed on as null, which leaves the error and its wording to
  // state_from_json.
  auto state = double_ratchet::state_from_json(ratchet != nullptr ? *ratchet : nlohmann::json(nullptr));
  if (!state) return std::unexpected(state.error());
  record.ratchet = std::move(*state);
  return record;
}

}  // namespace orvanta_core::session
