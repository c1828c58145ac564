/*
 * An envelope addressed to one device is opened here and its sender certificate checked. Data runs
 * from the envelope's base64 fields through an X25519 agreement and HKDF to a key, then through
 * decryption to a JSON payload, whose inner wire is hashed and checked against an Ed25519
 * signature. The recipient's user id and device id enter both the decryption and the signed
 * digest, so an envelope made for another device fails. The payload's fields are handed out after
 * the signature verifies. open does the same work with the keys of an account identity.
 */
#include "orvanta_core/sealed_sender.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

namespace orvanta_core::sealed_sender {
namespace {

constexpr uint8_t kSeparator = '|';

using json::text_of;

// addressed_prefix writes label | user id | device id | (the part both the associated data and
// the certificate share).
Bytes addressed_prefix(std::string_view label, int64_t user_id, std::string_view device_id) {
  // For user 42 and device "d1" the result is the label followed by |42|d1|, with the closing
  // separator included, so callers append their bytes directly.
  const std::string uid = std::to_string(user_id);
  Bytes out;
  // The room covers three separators and the 32-byte key or hash that the callers append, which
  // avoids a second allocation.
  out.reserve(label.size() + uid.size() + device_id.size() + 3 + 32);
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(kSeparator);
  out.insert(out.end(), uid.begin(), uid.end());
  out.push_back(kSeparator);
  out.insert(out.end(), device_id.begin(), device_id.end());
  out.push_back(kSeparator);
  return out;
}

// The two failures stay apart: a field that is absent or not text gives the caller's own message,
// while bad base64 gives the decoder's.
Result<Bytes> decode_field(const nlohmann::json& obj, const char* key, const std::string& missing) {
  const std::string* text = text_of(obj, key);
  if (text == nullptr) return std::unexpected(missing);
  return codec::base64_decode(*text);
}

}  // namespace

// The sender must build these same bytes when encrypting. A different recipient or ephemeral key
// changes them and makes the decryption fail.
Bytes envelope_ad(int64_t own_user_id, std::string_view own_device_id, ByteView eph_pub) {
  Bytes out = addressed_prefix(labels::kSealedSenderAd, own_user_id, own_device_id);
  out.insert(out.end(), eph_pub.begin(), eph_pub.end());
  return out;
}

// The sender signs this digest. Its label differs from the one in envelope_ad, which keeps the two
// uses apart although they share the layout.
Array32 certificate_digest(int64_t own_user_id, std::string_view own_device_id, ByteView inner_wire_hash) {
  Bytes input = addressed_prefix(labels::kSealedSenderSig, own_user_id, own_device_id);
  input.insert(input.end(), inner_wire_hash.begin(), inner_wire_hash.end());
  return primitives::sha256(input);
}

Result<UnsealedPayload> open_with_keys(const Key32& ik_private, const Array32& ik_public, int64_t own_user_id,
                                       std::string_view own_device_id, const SealedEnvelope& envelope) {
  auto eph_pub = decode_field(envelope, "eph_pub", "sealed missing eph_pub");
  if (!eph_pub) return std::unexpected(eph_pub.error());
  auto nonce = decode_field(envelope, "nonce", "sealed missing nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = decode_field(envelope, "ct", "sealed missing ct");
  if (!ct) return std::unexpected(ct.error());

  auto shared = primitives::x25519_dh(ik_private, *eph_pub);
  if (!shared) return std::unexpected(shared.error());
  // The salt hashes the ephemeral key first and the recipient's public key second. The sender must
  // use the same order, or the two sides derive different keys.
  const Array32 salt = primitives::sha256(concat({*eph_pub, ik_public}));
  const Key32 key = Key32::from_span(primitives::hkdf_sha256(shared->view(), salt, labels::kSealedSender, 32));
  const Bytes ad = envelope_ad(own_user_id, own_device_id, *eph_pub);

  static const std::string kDecryptFailed = "sealed envelope decryption failed";
  // Nonce and ciphertext are joined into one buffer below, so a nonce of another length would
  // shift the border between them. It gives the same message as a failed decryption.
  if (nonce->size() != primitives::kNonceSize) return std::unexpected(kDecryptFailed);
  auto plain = primitives::aead_open(key, concat({*nonce, *ct}), ByteView(ad));
  if (!plain) return std::unexpected(kDecryptFailed);

  auto parsed = json::parse(as_text(*plain));
  if (!parsed) return std::unexpected("sealed payload is not JSON: " + parsed.error());
  nlohmann::json& payload = *parsed;

  static const char* const kRequired[] = {"sender_login", "sender_device_id", "sender_sik_pub", "cert_signature",
                                          "inner_wire"};
  // This loop checks presence alone; the types of the key and signature are checked where they are
  // read. The object test comes first because a payload such as a bare array is valid JSON too.
  for (const char* field : kRequired) {
    if (!payload.is_object() || !payload.contains(field)) {
      return std::unexpected(std::string("sealed payload missing required field: ") + field);
    }
  }

  // The non-const lookup would add a missing member, but the loop above has made sure it exists.
  // The reference stays in use until the move near the end, so the hash must be taken before that.
  nlohmann::json& inner_wire = payload["inner_wire"];
  // Hashing the canonical form makes the digest independent of member order and spacing in the
  // received JSON.
  const Array32 wire_hash = primitives::sha256(canonical::to_canonical_bytes(inner_wire));
  const Array32 digest = certificate_digest(own_user_id, own_device_id, wire_hash);

  const std::string* sik_text = text_of(payload, "sender_sik_pub");
  if (sik_text == nullptr) return std::unexpected(std::string("sealed payload missing required field: sender_sik_pub"));
  auto sik = codec::base64_decode(*sik_text);
  if (!sik) return std::unexpected(sik.error());
  auto signature =
      decode_field(payload, "cert_signature", "sealed payload missing required field: cert_signature");
  if (!signature) return std::unexpected(signature.error());

  if (!primitives::ed25519_verify(*sik, digest, *signature)) {
    return std::unexpected(std::string("sender certificate signature did not verify"));
  }

  UnsealedPayload out;
  if (const std::string* s = text_of(payload, "sender_login")) out.sender_login = *s;
  if (const std::string* s = text_of(payload, "sender_device_id")) out.sender_device_id = *s;
  // The key is returned in the base64 text that arrived, not encoded anew. sender_ik_pub is not
  // among the required fields, so its absence is no failure.
  out.sender_sik_pub = *sik_text;
  if (const std::string* s = text_of(payload, "sender_ik_pub")) out.sender_ik_pub = *s;
  out.inner_wire = std::move(inner_wire);
  return out;
}

Result<UnsealedPayload> open(const account::Identity& identity, int64_t own_user_id, std::string_view own_device_id,
                             const SealedEnvelope& envelope) {
  return open_with_keys(identity.ik_private, identity.ik_public, own_user_id, own_device_id, envelope);
}

}  // namespace orvanta_core::sealed_sender
