/*
 * Turns JSON values into encrypted bytes or base64 texts and back. Sealing writes the value as
 * canonical text and encrypts it with a key derived from the caller's key and a label; opening
 * derives the same key, decrypts and parses. One pair of functions keeps nonce and ciphertext in a
 * single buffer, the archive pair hands them out as two texts.
 */
#include "orvanta_core/storage.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

namespace orvanta_core::storage {
namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 32> kZeroSalt{};

// The label separates the uses of one master key. The same key and label give the same result each
// time, so no derived key has to be stored; a changed label or salt leaves earlier records
// unreadable.
Key32 derive_key(ByteView master_key, std::string_view label) {
  return Key32::from_span(primitives::hkdf_sha256(master_key, kZeroSalt, label, primitives::kKeySize));
}

// canonical_plaintext returns the canonical text in a buffer that wipes itself: the values
// sealed here are keys and session states.
SecretBytes canonical_plaintext(const json& value) {
  Bytes text = canonical::to_canonical_bytes(value);
  SecretBytes out(text.begin(), text.end());
  sodium_memzero(text.data(), text.size());
  return out;
}

// Stored records may hold received values a few levels down: read them with the stored bound.
Result<json> parse_plaintext(const SecretBytes& plaintext) {
  return orvanta_core::json::parse(as_text(plaintext), orvanta_core::json::kMaxStoredDepth);
}

}  // namespace

Bytes seal_value(ByteView storage_key, std::string_view label, const json& value) {
  return primitives::aead_seal(derive_key(storage_key, label), canonical_plaintext(value));
}

Result<json> open_value(ByteView storage_key, std::string_view label, ByteView sealed) {
  auto plaintext = primitives::aead_open(derive_key(storage_key, label), sealed);
  if (!plaintext) return std::unexpected(plaintext.error());
  return parse_plaintext(*plaintext);
}

Result<json> archive_encrypt(ByteView master_key, const json& value) {
  const Bytes sealed = primitives::aead_seal(derive_key(master_key, labels::kArchive), canonical_plaintext(value));
  // The sealed buffer starts with the nonce. The two views split it there, and archive_decrypt
  // joins the parts in the same order.
  const ByteView nonce(sealed.data(), primitives::kNonceSize);
  const ByteView ciphertext(sealed.data() + primitives::kNonceSize, sealed.size() - primitives::kNonceSize);
  return json{{"ciphertext", codec::base64_encode(ciphertext)}, {"nonce", codec::base64_encode(nonce)}};
}

Result<json> archive_decrypt(ByteView master_key, std::string_view ciphertext_b64, std::string_view nonce_b64) {
  const Key32 key = derive_key(master_key, labels::kArchive);
  auto nonce = codec::base64_decode(nonce_b64);
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = codec::base64_decode(ciphertext_b64);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // aead_open gets one joined buffer and cannot see where the nonce text ended. A nonce one byte
  // short, with that byte moved to the front of the ciphertext, would join to the same bytes, so
  // the size is checked first.
  if (nonce->size() != primitives::kNonceSize) return std::unexpected(std::string(kArchiveDecryptFailed));
  auto plaintext = primitives::aead_open(key, concat({*nonce, *ciphertext}));
  if (!plaintext) return std::unexpected(std::string(kArchiveDecryptFailed));
  return parse_plaintext(*plaintext);
}

std::string archive_peer_handle(ByteView master_key, std::string_view login) {
  // The handle is a keyed hash: one login gives the same handle each time under one master key,
  // and another handle under another key.
  const Key32 key = derive_key(master_key, labels::kArchiveHandle);
  return codec::base64_encode(primitives::hmac_sha256(key, as_bytes(login)));
}

}  // namespace orvanta_core::storage
