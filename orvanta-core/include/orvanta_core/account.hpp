// account: the account's master key, its password wrapping and binding, and identity keys.
//
// Every key of an account grows from the 64-byte master key. The server keeps it only wrapped
// under a password key (`WrappedMasterKey` text) next to a binding signature that ties the
// wrapped text to the login and to the signing identity key (SIK).
//
//   SecretBytes mk = account::generate_master_key();
//   std::string wrapped = account::wrap_master_key(mk, password);
//   auto binding = account::sign_master_key_binding(mk, login, wrapped);
//   ...
//   auto unwrapped = account::unwrap_master_key(wrapped, password);
//   auto ok = account::verify_master_key_binding(*unwrapped, login, wrapped,
//                                                binding->signature, binding->sik_public);
//   auto identity = account::derive_identity(*unwrapped, device_id);
//
// Wrapping and unwrapping each run 600000 PBKDF2 iterations: keep them off the window thread.
#pragma once

#include "orvanta_core/bytes.hpp"
#include "orvanta_core/primitives.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta_core::account {

// kMasterKeySize is the length of a master key made by generate_master_key.
inline constexpr std::size_t kMasterKeySize = 64;
// kMinMasterKeySize is the shortest master key derive_identity accepts.
inline constexpr std::size_t kMinMasterKeySize = 32;
// kPasswordKeyIterations is the PBKDF2-HMAC-SHA-256 iteration count of password_key.
inline constexpr std::uint32_t kPasswordKeyIterations = 600000;
// kWrapSaltSize is the length of the random PBKDF2 salt in a wrapped master key.
inline constexpr std::size_t kWrapSaltSize = 32;

// Error texts of this module.
inline constexpr std::string_view kDecryptFailed = "decrypt failed (неверный пароль?)";
inline constexpr std::string_view kSikMismatch =
    "master key binding: SIK pub mismatch (подмена ключа аккаунта)";
inline constexpr std::string_view kSignatureError = "signature error";
inline constexpr std::string_view kInvalidBindingSignature = "master key binding: invalid signature";
inline constexpr std::string_view kMasterKeyTooShort = "master_key must be at least 32 bytes";

// Identity holds one device's keys derived from the master key.
struct Identity {
  // device_id is the id the identity was derived for; absent for the account identity.
  std::optional<std::string> device_id;
  // ik_private is the X25519 identity private key as derived (clamped at each use).
  Key32 ik_private;
  Array32 ik_public;
  // sik is the Ed25519 seed of the signing identity key, the same on every device.
  Key32 sik;
  Array32 sik_public;
};

// MasterKeyBinding is the binding signature and the SIK public key, both standard base64.
struct MasterKeyBinding {
  std::string signature;   // 64 bytes, 88 characters
  std::string sik_public;  // 32 bytes, 44 characters
};

// generate_master_key returns 64 bytes from the secure random source.
SecretBytes generate_master_key();

// random_hex_id returns 16 random bytes as 32 lower-case hex digits.
std::string random_hex_id();

// pbkdf2_hmac_sha256 is RFC 8018 PBKDF2 with HMAC-SHA-256 and the given iteration count and
// output length; password_key is this with 600000 iterations and 32 bytes.
SecretBytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                               std::size_t length);

// password_key derives the 32-byte wrapping key of a password (its UTF-8 bytes) and a salt.
Key32 password_key(ByteView password, ByteView salt);

// wrap_master_key encrypts the secret under a fresh salt's password key and returns the
// WrappedMasterKey text {"salt":"…","nonce":"…","ciphertext":"…"} in exactly that order.
std::string wrap_master_key(ByteView secret, std::string_view password);

// unwrap_master_key reads the three fields by name (any order, any spacing) and decrypts.
// Fails with the JSON or base64 reader's text, "blob missing field {name}", or
// "decrypt failed (неверный пароль?)".
[[nodiscard]] Result<SecretBytes> unwrap_master_key(std::string_view wrapped, std::string_view password);

// wrapped_field returns the text member `name` of a WrappedMasterKey text, or fails with the
// JSON reader's text or "blob missing field {name}".
[[nodiscard]] Result<std::string> wrapped_field(std::string_view wrapped, std::string_view name);

// signing_identity_key derives the account's Ed25519 signing identity key (SIK).
primitives::Ed25519KeyPair signing_identity_key(ByteView master_key);

// master_key_binding_digest hashes the login with the three field texts of the wrapped key,
// rebuilt in a fixed form so that field order and spacing do not matter.
[[nodiscard]] Result<Array32> master_key_binding_digest(std::string_view login, std::string_view wrapped);

// sign_master_key_binding signs the binding digest with the SIK.
[[nodiscard]] Result<MasterKeyBinding> sign_master_key_binding(ByteView master_key, std::string_view login,
                                                               std::string_view wrapped);

// verify_master_key_binding checks that the SIK public key is the master key's own and that the
// signature covers this login and wrapped text.
[[nodiscard]] Result<void> verify_master_key_binding(ByteView master_key, std::string_view login,
                                                     std::string_view wrapped, std::string_view signature_b64,
                                                     std::string_view sik_public_b64);

// derive_identity derives a device's identity (account identity when the device id is absent
// or empty); fails with "master_key must be at least 32 bytes".
[[nodiscard]] Result<Identity> derive_identity(ByteView master_key, std::optional<std::string_view> device_id);

// identity_x25519_public returns the public key of the account (device-less) identity key.
Array32 identity_x25519_public(ByteView master_key);

}  // namespace orvanta_core::account
