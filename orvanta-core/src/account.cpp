/*
 * Protects an account's master key with a password and derives the account's identity keys from
 * it. wrap_master_key produces a small JSON text that unwrap_master_key opens again, and the
 * binding functions sign and verify a digest over a login and the three fields of that text. The
 * X25519 and Ed25519 keys come from HKDF under separate labels, so they can be rebuilt from the
 * master key at any time. No state is kept between calls; bad stored data is returned as an error,
 * while out-of-range PBKDF2 arguments throw.
 */
#include "orvanta_core/account.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/labels.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace orvanta_core::account {
namespace {

using nlohmann::json;

Result<json> parse_wrapped(std::string_view wrapped) { return orvanta_core::json::parse(wrapped); }

// A value that is no object, a field that is absent and a field that is not text all give the same
// error.
Result<std::string> text_field(const json& value, std::string_view name) {
  if (value.is_object()) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("blob missing field " + std::string(name));
}

// decoded_field reads one field of a parsed wrapped key and decodes its base64.
Result<Bytes> decoded_field(const json& value, std::string_view name) {
  auto text = text_field(value, name);
  if (!text) return std::unexpected(text.error());
  return codec::base64_decode(*text);
}

Key32 to_key(const SecretBytes& derived) { return Key32::from_span(derived); }

// An absent and an empty device id both lead to the account-wide key, the one
// identity_x25519_public returns. Any other id is mixed in under a label of its own, so each
// device gets its own key.
Key32 identity_private(ByteView master_key, std::optional<std::string_view> device_id) {
  if (device_id && !device_id->empty()) {
    return to_key(primitives::hkdf_sha256(master_key, as_bytes(*device_id), labels::kIdentityX25519Device,
                                          primitives::kKeySize));
  }
  return to_key(primitives::hkdf_sha256(master_key, ByteView{}, labels::kIdentityX25519, primitives::kKeySize));
}

}  // namespace

SecretBytes generate_master_key() {
  SecretBytes key(kMasterKeySize);
  primitives::random_fill(key);
  return key;
}

// 16 random bytes become 32 hex digits.
std::string random_hex_id() { return codec::hex_encode(primitives::random_bytes(16)); }

SecretBytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // OpenSSL takes the lengths and the iteration count as int, so they are bounded before the
  // casts: a size of 2147483648 would otherwise turn negative. An empty password or salt is
  // allowed, but zero iterations or a zero output length is not.
  if (password.size() > kIntMax || salt.size() > kIntMax || length > kIntMax || length == 0 ||
      iterations == 0 || iterations > kIntMax) {
    throw std::invalid_argument("pbkdf2_hmac_sha256: argument out of range");
  }
  // OpenSSL wants real pointers even for empty inputs.
  static const uint8_t kEmpty = 0;
  const uint8_t* pass = password.empty() ? &kEmpty : password.data();
  const uint8_t* salt_ptr = salt.empty() ? &kEmpty : salt.data();
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), static_cast<int>(password.size()), salt_ptr,
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
  }
  return out;
}

// The iteration count is not written into the wrapped text, so changing kPasswordKeyIterations
// would make the texts already stored impossible to open.
Key32 password_key(ByteView password, ByteView salt) {
  return to_key(pbkdf2_hmac_sha256(password, salt, kPasswordKeyIterations, primitives::kKeySize));
}

std::string wrap_master_key(ByteView secret, std::string_view password) {
  // A new salt for each wrap gives a new key even when the password stays the same.
  const Bytes salt = primitives::random_bytes(kWrapSaltSize);
  const Key32 key = password_key(as_bytes(password), salt);
  // aead_seal draws the nonce and lays out nonce || ciphertext || tag.
  const Bytes sealed = primitives::aead_seal(key, secret);
  // The nonce is stored as a field of its own; the tag stays at the end of the ciphertext field.
  // unwrap_master_key joins the two parts again in this order.
  const ByteView nonce(sealed.data(), primitives::kNonceSize);
  const ByteView ciphertext(sealed.data() + primitives::kNonceSize, sealed.size() - primitives::kNonceSize);
  // Template text: the key order is part of the stored format.
  return "{\"salt\":\"" + codec::base64_encode(salt) + "\",\"nonce\":\"" + codec::base64_encode(nonce) +
         "\",\"ciphertext\":\"" + codec::base64_encode(ciphertext) + "\"}";
}

// Broken JSON, a missing field and bad base64 each return their own error. A wrong password and an
// altered ciphertext cannot be told apart, and both end as kDecryptFailed.
Result<SecretBytes> unwrap_master_key(std::string_view wrapped, std::string_view password) {
  auto value = parse_wrapped(wrapped);
  if (!value) return std::unexpected(value.error());
  auto salt = decoded_field(*value, "salt");
  if (!salt) return std::unexpected(salt.error());
  auto nonce = decoded_field(*value, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = decoded_field(*value, "ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // A wrong-sized nonce can never decrypt; refuse it before the costly key derivation.
  if (nonce->size() != primitives::kNonceSize) return std::unexpected(std::string(kDecryptFailed));
  const Key32 key = password_key(as_bytes(password), *salt);
  auto secret = primitives::aead_open(key, concat({*nonce, *ciphertext}));
  if (!secret) return std::unexpected(std::string(kDecryptFailed));
  return std::move(*secret);
}

// Returns the field's text as stored, still in base64.
Result<std::string> wrapped_field(std::string_view wrapped, std::string_view name) {
  auto value = parse_wrapped(wrapped);
  if (!value) return std::unexpected(value.error());
  return text_field(*value, name);
}

// No device id enters here, so all devices that hold the same master key share one signing key.
primitives::Ed25519KeyPair signing_identity_key(ByteView master_key) {
  const Key32 seed =
      to_key(primitives::hkdf_sha256(master_key, ByteView{}, labels::kIdentityEd25519, primitives::kKeySize));
  return primitives::ed25519_keypair_from_seed(seed);
}

// The digest is taken over the base64 texts without decoding them.
// {"salt":"s","nonce":"n","ciphertext":"c"} and the same fields in another order or spacing both
// become {"ciphertext":"c","nonce":"n","salt":"s"}, so storage may reorder the object but must not
// re-encode a field.
Result<Array32> master_key_binding_digest(std::string_view login, std::string_view wrapped) {
  auto value = parse_wrapped(wrapped);
  if (!value) return std::unexpected(value.error());
  auto ciphertext = text_field(*value, "ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto nonce = text_field(*value, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto salt = text_field(*value, "salt");
  if (!salt) return std::unexpected(salt.error());
  // Rebuilt in one fixed form, so the digest depends only on the three field texts.
  const std::string fixed =
      "{\"ciphertext\":\"" + *ciphertext + "\",\"nonce\":\"" + *nonce + "\",\"salt\":\"" + *salt + "\"}";
  const Array32 h = primitives::sha256(as_bytes(fixed));
  static constexpr uint8_t kSeparator[] = {'|'};
  // The outer hash covers label, login and inner hash, parted by '|'. The login is thus bound to
  // the wrapped key, and a signature made for one login does not verify for another.
  return primitives::sha256(concat({as_bytes(labels::kMasterKeyBinding), kSeparator, as_bytes(login), kSeparator, h}));
}

Result<MasterKeyBinding> sign_master_key_binding(ByteView master_key, std::string_view login,
                                                 std::string_view wrapped) {
  const auto sik = signing_identity_key(master_key);
  auto digest = master_key_binding_digest(login, wrapped);
  if (!digest) return std::unexpected(digest.error());
  const auto signature = primitives::ed25519_sign(sik.seed, *digest);
  return MasterKeyBinding{codec::base64_encode(signature), codec::base64_encode(sik.public_key)};
}

Result<void> verify_master_key_binding(ByteView master_key, std::string_view login, std::string_view wrapped,
                                       std::string_view signature_b64, std::string_view sik_public_b64) {
  const auto sik = signing_identity_key(master_key);
  auto sik_public = codec::base64_decode(sik_public_b64);
  if (!sik_public) return std::unexpected(sik_public.error());
  // The public key sent along must equal the one derived from the master key, so a signature that
  // is valid under some other key is refused here.
  if (!constant_time_equal(*sik_public, sik.public_key)) return std::unexpected(std::string(kSikMismatch));
  auto digest = master_key_binding_digest(login, wrapped);
  if (!digest) return std::unexpected(digest.error());
  auto signature = codec::base64_decode(signature_b64);
  if (!signature) return std::unexpected(signature.error());
  // The length is checked before ed25519_verify gets the bytes, and has an error of its own so
  // that a malformed signature differs from a wrong one.
  if (signature->size() != primitives::kEd25519SignatureSize) return std::unexpected(std::string(kSignatureError));
  if (!primitives::ed25519_verify(sik.public_key, *digest, *signature)) {
    return std::unexpected(std::string(kInvalidBindingSignature));
  }
  return {};
}

Result<Identity> derive_identity(ByteView master_key, std::optional<std::string_view> device_id) {
  if (master_key.size() < kMinMasterKeySize) return std::unexpected(std::string(kMasterKeyTooShort));
  Identity id;
  // An empty device id is recorded as given, although the X25519 key derived for it is the
  // account-wide one.
  if (device_id) id.device_id = std::string(*device_id);
  id.ik_private = identity_private(master_key, device_id);
  id.ik_public = primitives::x25519_public(id.ik_private);
  auto sik = signing_identity_key(master_key);
  // The private signing key is kept as its seed, the form ed25519_sign is given.
  id.sik = sik.seed;
  id.sik_public = sik.public_key;
  return id;
}

Array32 identity_x25519_public(ByteView master_key) {
  return primitives::x25519_public(identity_private(master_key, std::nullopt));
}

}  // namespace orvanta_core::account
