#include "orvanta_core/user_blob.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

#include <array>
#include <string>

namespace orvanta_core::user_blob {
namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 32> kZeroSalt{};

// text_member returns the member `name` when it is a text.
const std::string* text_member(const json& blob, const char* name) {
  if (!blob.is_object()) return nullptr;
  auto it = blob.find(name);
  if (it == blob.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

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
  sodium_memzero(plaintext.data(), plaintext.size());
  const ByteView nonce(sealed.data(), primitives::kNonceSize);
  const ByteView ciphertext(sealed.data() + primitives::kNonceSize, sealed.size() - primitives::kNonceSize);
  return json{{"ciphertext", codec::base64_encode(ciphertext)}, {"nonce", codec::base64_encode(nonce)}};
}

Result<json> decrypt_blob(ByteView master_key, std::string_view kind, const json& server_blob) {
  const std::string* ciphertext_b64 = text_member(server_blob, "ciphertext");
  if (ciphertext_b64 == nullptr) return std::unexpected(std::string(kMissingCiphertext));
  const std::string* nonce_b64 = text_member(server_blob, "nonce");
  if (nonce_b64 == nullptr) return std::unexpected(std::string(kMissingNonce));
  auto nonce = codec::base64_decode(*nonce_b64);
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = codec::base64_decode(*ciphertext_b64);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto key = blob_key(master_key, kind);
  if (!key) return std::unexpected(key.error());
  // The split between nonce and ciphertext is not checked: a nonce of the wrong size shifts it
  // and the authentication fails.
  auto plaintext = primitives::aead_open(*key, concat({*nonce, *ciphertext}));
  if (!plaintext) return std::unexpected(plaintext.error());
  try {
    return json::parse(plaintext->begin(), plaintext->end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string(kNotJsonPrefix) + e.what());
  }
}

}  // namespace orvanta_core::user_blob
