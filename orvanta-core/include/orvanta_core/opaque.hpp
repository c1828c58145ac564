// opaque: the OPAQUE password protocol (RFC 9807) over ristretto255 with SHA-512.
//
// The account password never reaches the server. The client's four operations
// (`registration_start`, `registration_finish`, `login_start`, `login_finish`, directly in
// namespace orvanta_core) run with the product's fixed configuration: Argon2id key stretching,
// an empty key-exchange context, no explicit identities, fresh randomness.
//
//   auto start = orvanta_core::registration_start(password);       // send start.request
//   auto fin = orvanta_core::registration_finish(password, start.state.view(), response);
//   if (!fin) show(fin.error());                                    // upload fin->record
//
// Namespace orvanta_core::opaque holds the protocol's building blocks with the key stretching, the
// context and every random value passed in, so the published test vectors reproduce: the
// OPRF of RFC 9497 (base mode, "ristretto255-SHA512"), HKDF-SHA-512, expand_message_xmd
// (RFC 9380), the envelope and the 3DH key schedule. The server's half lives in its own library
// (orvanta_core/opaque_server.hpp, target orvanta_opaque_server) for the development server and
// the tests; the client library does not contain it.
#pragma once

#include "orvanta_core/bytes.hpp"

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace orvanta_core::opaque {

// Sizes of the ristretto255-SHA512 configuration.
inline constexpr std::size_t kElementSize = 32;     // Noe, Npk: a serialised group element
inline constexpr std::size_t kScalarSize = 32;      // Nok, Nsk: a serialised scalar
inline constexpr std::size_t kNonceSize = 32;       // Nn
inline constexpr std::size_t kSeedSize = 32;        // Nseed
inline constexpr std::size_t kHashSize = 64;        // Nh, Nx
inline constexpr std::size_t kMacSize = 64;         // Nm
inline constexpr std::size_t kEnvelopeSize = kNonceSize + kMacSize;
inline constexpr std::size_t kRegistrationRequestSize = kElementSize;
inline constexpr std::size_t kRegistrationResponseSize = 2 * kElementSize;
inline constexpr std::size_t kRecordSize = kElementSize + kHashSize + kEnvelopeSize;
inline constexpr std::size_t kMaskedResponseSize = kElementSize + kEnvelopeSize;
inline constexpr std::size_t kCredentialResponseSize = kElementSize + kNonceSize + kMaskedResponseSize;
inline constexpr std::size_t kKe1Size = kElementSize + kNonceSize + kElementSize;
inline constexpr std::size_t kKe2Size = kCredentialResponseSize + kNonceSize + kElementSize + kMacSize;
inline constexpr std::size_t kKe3Size = kMacSize;
inline constexpr std::size_t kSessionKeySize = kHashSize;
inline constexpr std::size_t kExportKeySize = kHashSize;
// Client states: blind || blinded element; blind || KE1 || ephemeral secret key || client nonce.
inline constexpr std::size_t kRegistrationStateSize = kScalarSize + kElementSize;
inline constexpr std::size_t kLoginStateSize = kScalarSize + kKe1Size + kScalarSize + kNonceSize;

// Argon2id parameters of the product's key stretching (RFC 9106, version 0x13, parallelism 1).
inline constexpr std::size_t kArgon2MemoryKiB = 19456;
inline constexpr unsigned kArgon2Passes = 2;
inline constexpr std::size_t kArgon2SaltSize = 16;

// The error texts of the protocol, word for word.
inline constexpr std::string_view kInternalError = "Internal error encountered";
inline constexpr std::string_view kInvalidLoginError = "Error in validating credentials";
inline constexpr std::string_view kSerializationError =
    "Error with serializing / deserializing protocol messages";
// kSizeError is a fixed text: it names no value and no numbers.
inline constexpr std::string_view kSizeError =
    "Invalid length for `name`: expected `len`, but is actually `actual_len`.";
inline constexpr std::string_view kReflectedValueError =
    "This error occurs when the client detects that the server has\n"
    "reflected the OPRF value (beta == alpha)";

using Hash = SecretArray<kHashSize>;

// ---- Hashing building blocks -------------------------------------------------------------

// hmac_sha512 is HMAC-SHA-512 keyed with a key of any length over the joined parts.
Hash hmac_sha512(ByteView key, std::initializer_list<ByteView> parts);

// hkdf_extract is RFC 5869 HKDF-Extract with SHA-512 (an empty salt is 64 zero bytes).
Hash hkdf_extract(ByteView salt, ByteView ikm);

// hkdf_expand is RFC 5869 HKDF-Expand with SHA-512; length is at most 255 * 64.
[[nodiscard]] Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

// expand_message_xmd is RFC 9380 expand_message_xmd with SHA-512; a DST longer than 255 bytes
// is first hashed as the RFC prescribes. length is at most 255 * 64 and 65535.
[[nodiscard]] Result<SecretBytes> expand_message_xmd(ByteView msg, ByteView dst, std::size_t length);

// ---- ristretto255 and the OPRF (RFC 9497, base mode) ------------------------------------

// is_valid_element accepts the canonical encoding of any element except the identity.
bool is_valid_element(ByteView bytes) noexcept;

// is_valid_scalar accepts a canonical (fully reduced) non-zero scalar.
bool is_valid_scalar(ByteView bytes) noexcept;

// hash_to_group maps bytes to an element (hash_to_ristretto255 with the OPRF's DST); fails
// with the internal error if it lands on the identity. The element of a password is as good as
// the password to a guesser, so it is kept as a secret.
[[nodiscard]] Result<SecretArray<kElementSize>> hash_to_group(ByteView input);

// hash_to_scalar maps bytes to a scalar under the given domain-separation tag.
Key32 hash_to_scalar(ByteView input, ByteView dst);

// KeyPair is a ristretto255 private scalar and its public element.
struct KeyPair {
  Key32 private_key;
  Array32 public_key;
};

// derive_key_pair is the OPRF's DeriveKeyPair(seed, info).
[[nodiscard]] Result<KeyPair> derive_key_pair(ByteView seed, ByteView info);

// BlindResult is the client's secret blind and the element it sends.
struct BlindResult {
  Key32 blind;
  Array32 blinded_element;
};

// blind blinds an input with the given non-zero scalar.
[[nodiscard]] Result<BlindResult> blind(ByteView input, const Key32& blind_scalar);

// blind_evaluate multiplies a received blinded element by the server's OPRF key.
[[nodiscard]] Result<Array32> blind_evaluate(const Key32& private_key, ByteView blinded_element);

// finalize unblinds the evaluated element and hashes it with the input; an input longer than
// 65535 bytes fails with the internal error.
[[nodiscard]] Result<Hash> finalize(ByteView input, const Key32& blind_scalar, ByteView evaluated_element);

// random_scalar draws a uniform non-zero scalar from the system's secure random source.
Key32 random_scalar();

// ---- OPAQUE configuration -----------------------------------------------------------------

// KeyStretch hardens the 64-byte OPRF output into 64 bytes.
using KeyStretch = std::function<Result<Hash>(ByteView)>;

// Config is what both sides must agree on beyond the fixed cipher suite.
struct Config {
  KeyStretch stretch;
  Bytes context;
};

// argon2id_stretch is the product's key stretching: Argon2id over the OPRF output with 16 zero
// bytes of salt, 19456 KiB, 2 passes and parallelism 1; fails with the internal error when the
// memory cannot be had.
[[nodiscard]] Result<Hash> argon2id_stretch(ByteView oprf_output);

// product_config is the fixed configuration of the client: Argon2id and an empty context.
Config product_config();

// Identities are the optional explicit identities; an absent one defaults to its side's
// public key.
struct Identities {
  std::optional<Bytes> client;
  std::optional<Bytes> server;
};

// ---- Client half ----------------------------------------------------------------------------

// ClientStart is a message for the server and the state to keep until the reply.
template <std::size_t StateSize>
struct ClientStart {
  Bytes request;
  SecretArray<StateSize> state;
};

// create_registration_request blinds the password with the given blind.
[[nodiscard]] Result<ClientStart<kRegistrationStateSize>> create_registration_request(
    ByteView password, const Key32& blind_scalar);

// Registration is the record to upload and the export key.
struct Registration {
  Bytes record;
  SecretArray<kExportKeySize> export_key;
};

// finalize_registration reads the registration response, finishes the OPRF, stretches and
// seals the envelope with the given nonce.
[[nodiscard]] Result<Registration> finalize_registration(const Config& config, ByteView password,
                                                         ByteView state, ByteView response,
                                                         const Identities& ids,
                                                         ByteView envelope_nonce);

// generate_ke1 starts a login from the blind, the client nonce and the seed of the ephemeral
// key pair.
[[nodiscard]] Result<ClientStart<kLoginStateSize>> generate_ke1(ByteView password,
                                                                const Key32& blind_scalar,
                                                                ByteView client_nonce,
                                                                ByteView client_keyshare_seed);

// Login is the client's final message and the two keys it yields.
struct Login {
  Bytes ke3;
  SecretArray<kSessionKeySize> session_key;
  SecretArray<kExportKeySize> export_key;
};

// generate_ke3 reads KE2, opens the envelope, checks the server's MAC and answers with KE3.
[[nodiscard]] Result<Login> generate_ke3(const Config& config, ByteView password, ByteView state,
                                         ByteView ke2, const Identities& ids);

}  // namespace orvanta_core::opaque

namespace orvanta_core {

// RegistrationStart is the registration request (32 bytes) and the state (64 bytes) that
// registration_finish needs.
struct RegistrationStart {
  Bytes request;
  SecretArray<opaque::kRegistrationStateSize> state;
};

// RegistrationFinish is the record to upload (192 bytes) and the export key (64 bytes).
struct RegistrationFinish {
  Bytes record;
  SecretArray<opaque::kExportKeySize> export_key;
};

// LoginStart is the credential request (KE1, 96 bytes) and the state (192 bytes) that
// login_finish needs.
struct LoginStart {
  Bytes request;
  SecretArray<opaque::kLoginStateSize> state;
};

// LoginFinish is the credential finalization (KE3, 64 bytes), the session key and the export
// key (64 bytes each).
struct LoginFinish {
  Bytes finalization;
  SecretArray<opaque::kSessionKeySize> session_key;
  SecretArray<opaque::kExportKeySize> export_key;
};

// registration_start blinds the password with a fresh blind; it does not fail.
RegistrationStart registration_start(ByteView password);

// registration_finish turns the server's registration response into the record to upload.
[[nodiscard]] Result<RegistrationFinish> registration_finish(ByteView password, ByteView state,
                                                             ByteView response);

// login_start makes KE1 with a fresh blind, ephemeral key pair and nonce; it does not fail.
LoginStart login_start(ByteView password);

// login_finish checks the server's credential response (KE2) and makes KE3; a wrong password
// fails with "Error in validating credentials".
[[nodiscard]] Result<LoginFinish> login_finish(ByteView password, ByteView state, ByteView response);

}  // namespace orvanta_core
