// primitives: the cryptographic operations every other part of the core builds on.
//
// X25519 (RFC 7748), Ed25519 (RFC 8032), AES-256-GCM with a 96-bit nonce and 128-bit tag,
// HMAC-SHA-256, HKDF-SHA-256 (RFC 5869), SHA-256/512, and the two double-ratchet steps.
// Pure functions; the only outside input is the system's secure random source.
//
//   auto [root, chain] = primitives::root_kdf(root_key, dh_output);
//   auto [next_chain, message_key] = primitives::chain_step(chain);
//   Bytes ct = primitives::message_encrypt(message_key, plaintext, ad);
#pragma once

#include "orvanta_core/bytes.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace orvanta_core::primitives {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kX25519Size = 32;
inline constexpr std::size_t kEd25519PublicSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
// kSealOverhead is how much longer sealed bytes are than their plaintext (nonce + tag).
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

// X25519KeyPair is an unclamped private key and its public key.
struct X25519KeyPair {
  Key32 private_key;
  Array32 public_key;
};

// Ed25519KeyPair is a signing seed and its public key.
struct Ed25519KeyPair {
  Key32 seed;
  Array32 public_key;
};

// random_bytes fills n bytes from the system's secure random source.
Bytes random_bytes(std::size_t n);
// random_fill fills a buffer from the system's secure random source.
void random_fill(std::span<uint8_t> out);

// sha256 is SHA-256 of the data.
Array32 sha256(ByteView data);
// sha512 is SHA-512 of the data.
std::array<uint8_t, 64> sha512(ByteView data);
// hmac_sha256 is HMAC-SHA-256 keyed with key over data.
Array32 hmac_sha256(ByteView key, ByteView data);

// hkdf_sha256 is RFC 5869 HKDF with SHA-256; length is at most 8160.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length);

// root_kdf returns (new root key, chain key): the two halves of 64 HKDF bytes with the DH
// output as input keying material, the root key as salt and the RootKDF label as info.
std::pair<Key32, Key32> root_kdf(const Key32& root_key, ByteView dh_output);

// chain_step returns (next chain key, message key): HMAC over 0x02 and over 0x01.
std::pair<Key32, Key32> chain_step(const Key32& chain_key);

// MessageKeyMaterial is the AES key and nonce derived from one message key.
struct MessageKeyMaterial {
  Key32 aes_key;
  SecretArray<12> nonce;
};

// message_key_material derives the AES-256-GCM key and nonce of one message key.
MessageKeyMaterial message_key_material(const Key32& message_key);

// message_encrypt returns ciphertext || tag under the message key's derived key and nonce.
Bytes message_encrypt(const Key32& message_key, ByteView plaintext, ByteView ad);

// message_decrypt reverses message_encrypt; fails with "aead decrypt failed".
[[nodiscard]] Result<SecretBytes> message_decrypt(const Key32& message_key, ByteView ciphertext, ByteView ad);

// aead_seal returns nonce || ciphertext || tag with a fresh random nonce.
Bytes aead_seal(const Key32& key, ByteView plaintext, std::optional<ByteView> ad = std::nullopt);

// aead_open reverses aead_seal; fails with "blob too short" or "aead decrypt failed".
[[nodiscard]] Result<SecretBytes> aead_open(const Key32& key, ByteView sealed,
                                            std::optional<ByteView> ad = std::nullopt);

// aead_encrypt is bare AES-256-GCM under an explicit 12-byte nonce: ciphertext || tag.
// Callers own the nonce's uniqueness (file chunks derive theirs from a base nonce).
Bytes aead_encrypt(const Key32& key, std::span<const uint8_t, kNonceSize> nonce, ByteView plaintext, ByteView ad);

// aead_decrypt reverses aead_encrypt; fails with "aead decrypt failed".
[[nodiscard]] Result<SecretBytes> aead_decrypt(const Key32& key, std::span<const uint8_t, kNonceSize> nonce,
                                               ByteView ciphertext, ByteView ad);

// aead_encrypt_in_place is aead_encrypt over one buffer that holds the plaintext followed by
// kTagSize spare bytes: the ciphertext replaces the plaintext and the tag fills the spare bytes.
// Large inputs (file chunks) are sealed without a second buffer. A buffer shorter than a tag is
// a programming error (std::invalid_argument).
void aead_encrypt_in_place(const Key32& key, std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> buffer,
                           ByteView ad);

// aead_decrypt_in_place reverses it: true when the tag verifies, and the first
// buffer.size() - kTagSize bytes then hold the plaintext; false for a wrong tag or a buffer
// shorter than a tag, and the buffer's bytes are then of no use.
[[nodiscard]] bool aead_decrypt_in_place(const Key32& key, std::span<const uint8_t, kNonceSize> nonce,
                                         std::span<uint8_t> buffer, ByteView ad);

// x25519_public derives the public key of a (clamped on use) private key.
Array32 x25519_public(const Key32& private_key);

// x25519_generate draws a fresh private key and computes its public key.
X25519KeyPair x25519_generate();

// x25519_dh computes X25519 without testing the result (an all-zero secret is returned as is);
// a peer key of length n != 32 fails with "expected 32 bytes, got {n}".
[[nodiscard]] Result<Key32> x25519_dh(const Key32& private_key, ByteView peer_public);

// ed25519_keypair_from_seed derives the public key of a 32-byte Ed25519 seed.
Ed25519KeyPair ed25519_keypair_from_seed(const Key32& seed);

// ed25519_sign signs a message with a 32-byte seed (RFC 8032, deterministic).
std::array<uint8_t, 64> ed25519_sign(const Key32& seed, ByteView message);

// ed25519_verify is the cofactorless RFC 8032 check; any defect gives false. Small-order
// public keys and R values are accepted.
[[nodiscard]] bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// to_array32 returns exactly 32 bytes, or fails with "expected 32 bytes, got {n}".
[[nodiscard]] Result<Array32> to_array32(ByteView bytes);

// expected_32_error is the text of a wrong-length 32-byte value.
std::string expected_32_error(std::size_t n);

}  // namespace orvanta_core::primitives
