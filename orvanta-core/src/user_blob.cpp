/*
 * Encrypts a user's JSON values into a ciphertext text and a nonce text, and opens such pairs
 * again. Both directions get their key from blob_key, which mixes the kind into the derivation, so
 * a blob opens only with the master key and kind it was sealed with.
 */
#include "orvanta_core/user_blob.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

#include <array>
#include <string>

namespace orvanta_core::user_blob {
namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 32> kZeroSalt{};

using orvanta_core::json::text_of;

}  // namespace

// The kind ends the HKDF info text: "notes" gives the prefix followed by notes, and another kind
// gives a different key. An empty kind would leave the bare prefix, so it is refused before
// anything is derived.
Result<Key32> blob_key(ByteView master_key, std::string_view kind) {
  if (kind.empty()) return std::unexpected(std::string(kKindRequired));
  const std::string info = std::string(labels::kUserBlobPrefix) + std::string(kind);
  return Key32::from_span(primitives::hkdf_sha256(master_key, kZeroSalt, info, primitives::kKeySize));
}

Result<json> encrypt_blob(ByteView master_key, std::string_view kind, const json& value) {
  auto key = blob_key(master_key, kind);
  if (!key) return std::unexpected(key.error());
  Bytes plaintext = canonical::to_canonical_bytes(value);
  const Bytes sealed = primitives::aead_seal(*key, plaintext);
  // The canonical text is a plain buffer with the user's data in it; it is wiped as soon as the
  // sealed copy exists.
  sodium_memzero(plaintext.data(), plaintext.size());
  const ByteView nonce(sealed.data(), primitives::kNonceSize);
  const ByteView ciphertext(sealed.data() + primitives::kNonceSize, sealed.size() - primitives::kNonceSize);
  return json{{"ciphertext", codec::base64_encode(ciphertext)}, {"nonce", codec::base64_encode(nonce)}};
}

Result<json> decrypt_blob(ByteView master_key, std::string_view kind, const json& server_blob) {
  const std::string* ciphertext_b64 = text_of(server_blob, "ciphertext");
  if (ciphertext_b64 == nullptr) return std::unexpected(std::string(kMissingCiphertext));
  const std::string* nonce_b64 = text_of(server_blob, "nonce");
  if (nonce_b64 == nullptr) return std::unexpected(std::string(kMissingNonce));
  auto nonce = codec::base64_decode(*nonce_b64);
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = codec::base64_decode(*ciphertext_b64);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // An empty kind is reported only here, after both texts were found and decoded, while
  // encrypt_blob reports it first.
  auto key = blob_key(master_key, kind);
  if (!key) return std::unexpected(key.error());
  // The split between nonce and ciphertext is not checked: a nonce of the wrong size shifts it
  // and the authentication fails.
  auto plaintext = primitives::aead_open(*key, concat({*nonce, *ciphertext}));
  if (!plaintext) return std::unexpected(plaintext.error());
  auto value = orvanta_core::json::parse(as_text(*plaintext));
  // The prefix tells a blob that decrypted but does not parse from one that failed to decrypt.
  if (!value) return std::unexpected(std::string(kNotJsonPrefix) + value.error());
  return value;
}

}  // namespace orvanta_core::user_blob
