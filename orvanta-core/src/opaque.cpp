// OPAQUE (RFC 9807) with 3DH over ristretto255 and SHA-512: envelope, key schedule, both halves.
#include "orvanta_core/opaque.hpp"

#include "opaque_internal.hpp"

#include "orvanta_core/primitives.hpp"

#include <sodium.h>

#include <string>

namespace orvanta_core::opaque {
namespace detail {

void append_u16(Bytes& out, std::size_t n) {
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n & 0xff));
}

Bytes label_info(ByteView prefix, std::string_view label) { return concat({prefix, as_bytes(label)}); }

// dh multiplies a peer's element by a private scalar; an identity result is refused.
Result<SecretArray<kElementSize>> dh(const Key32& private_key, ByteView public_key) {
  SecretArray<kElementSize> out;
  if (crypto_scalarmult_ristretto255(out.data(), private_key.data(), public_key.data()) != 0) {
    return fail(kInternalError);
  }
  return out;
}

Result<KeyPair> derive_dh_key_pair(ByteView seed) {
  return derive_key_pair(seed, as_bytes("OPAQUE-DeriveDiffieHellmanKeyPair"));
}

// cleartext_credentials: server public key, then each identity with a two-byte length; an
// absent identity is its side's public key.
Bytes cleartext_credentials(ByteView server_public_key, ByteView client_public_key,
                            const Identities& ids) {
  const ByteView server_id = ids.server ? ByteView(*ids.server) : server_public_key;
  const ByteView client_id = ids.client ? ByteView(*ids.client) : client_public_key;
  Bytes out = to_bytes(server_public_key);
  append_u16(out, server_id.size());
  out.insert(out.end(), server_id.begin(), server_id.end());
  append_u16(out, client_id.size());
  out.insert(out.end(), client_id.begin(), client_id.end());
  return out;
}

// The keys an envelope yields besides its MAC key.
struct EnvelopeKeys {
  Hash auth_key;
  SecretArray<kExportKeySize> export_key;
  KeyPair client_key_pair;
};

Result<EnvelopeKeys> envelope_keys(const Hash& randomized_password, ByteView envelope_nonce) {
  EnvelopeKeys k;
  k.auth_key = expand<kHashSize>(randomized_password, label_info(envelope_nonce, "AuthKey"));
  k.export_key = expand<kExportKeySize>(randomized_password, label_info(envelope_nonce, "ExportKey"));
  const auto seed = expand<kSeedSize>(randomized_password, label_info(envelope_nonce, "PrivateKey"));
  auto kp = derive_dh_key_pair(seed);
  if (!kp) return std::unexpected(kp.error());
  k.client_key_pair = std::move(*kp);
  return k;
}

// randomized_password runs the OPRF finalisation and the key stretching.
Result<Hash> randomized_password(const Config& config, ByteView password, const Key32& blind_scalar,
                                 ByteView evaluated_element) {
  auto oprf_output = finalize(password, blind_scalar, evaluated_element);
  if (!oprf_output) return std::unexpected(oprf_output.error());
  if (!config.stretch) return fail(kInternalError);
  auto stretched = config.stretch(*oprf_output);
  if (!stretched) return std::unexpected(stretched.error());
  SecretBytes ikm(oprf_output->begin(), oprf_output->end());
  ikm.insert(ikm.end(), stretched->begin(), stretched->end());
  return hkdf_extract({}, ikm);
}

// credential_response_pad masks the server public key and the envelope in KE2.
SecretArray<kMaskedResponseSize> credential_response_pad(ByteView masking_key, ByteView masking_nonce) {
  return expand<kMaskedResponseSize>(masking_key, label_info(masking_nonce, "CredentialResponsePad"));
}

Bytes preamble(ByteView context, ByteView client_identity, ByteView ke1, ByteView server_identity,
               ByteView credential_response, ByteView server_nonce, ByteView server_keyshare) {
  Bytes out = to_bytes(as_bytes("OPAQUEv1-"));
  append_u16(out, context.size());
  out.insert(out.end(), context.begin(), context.end());
  append_u16(out, client_identity.size());
  out.insert(out.end(), client_identity.begin(), client_identity.end());
  out.insert(out.end(), ke1.begin(), ke1.end());
  append_u16(out, server_identity.size());
  out.insert(out.end(), server_identity.begin(), server_identity.end());
  out.insert(out.end(), credential_response.begin(), credential_response.end());
  out.insert(out.end(), server_nonce.begin(), server_nonce.end());
  out.insert(out.end(), server_keyshare.begin(), server_keyshare.end());
  return out;
}

std::array<uint8_t, kHashSize> sha512(ByteView data) {
  std::array<uint8_t, kHashSize> out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

// Expand-Label with the "OPAQUE-" prefix: two-byte length, one-byte-length label and context.
Hash derive_secret(ByteView secret, std::string_view label, ByteView transcript_hash) {
  const std::string full = "OPAQUE-" + std::string(label);
  Bytes info;
  append_u16(info, kHashSize);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(transcript_hash.size()));
  info.insert(info.end(), transcript_hash.begin(), transcript_hash.end());
  return expand<kHashSize>(secret, info);
}

SessionKeys derive_keys(ByteView ikm, ByteView preamble_bytes) {
  const auto preamble_hash = sha512(preamble_bytes);
  const Hash prk = hkdf_extract({}, ikm);
  const Hash handshake_secret = derive_secret(prk, "HandshakeSecret", preamble_hash);
  SessionKeys k;
  k.session_key = derive_secret(prk, "SessionKey", preamble_hash);
  k.server_mac_key = derive_secret(handshake_secret, "ServerMAC", {});
  k.client_mac_key = derive_secret(handshake_secret, "ClientMAC", {});
  return k;
}

// triple_dh joins the three shared secrets into the key schedule's input.
Result<SecretArray<3 * kElementSize>> triple_dh(const Key32& k1, ByteView p1, const Key32& k2,
                                                 ByteView p2, const Key32& k3, ByteView p3) {
  SecretArray<3 * kElementSize> ikm;
  const std::array<std::pair<const Key32*, ByteView>, 3> parts = {
      std::pair{&k1, p1}, std::pair{&k2, p2}, std::pair{&k3, p3}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto shared = dh(*parts[i].first, parts[i].second);
    if (!shared) return std::unexpected(shared.error());
    std::copy(shared->begin(), shared->end(), ikm.data() + i * kElementSize);
  }
  return ikm;
}

}  // namespace detail

using namespace detail;

namespace {

// Fields of a login state: blind || KE1 || ephemeral secret key || client nonce.
constexpr std::size_t kStateKe1 = kScalarSize;
constexpr std::size_t kStateSecret = kStateKe1 + kKe1Size;
constexpr std::size_t kStateNonce = kStateSecret + kScalarSize;

}  // namespace

// ---- Configuration ------------------------------------------------------------------------

Result<Hash> argon2id_stretch(ByteView oprf_output) {
  static const std::array<uint8_t, kArgon2SaltSize> salt{};
  static_assert(kArgon2SaltSize == crypto_pwhash_SALTBYTES);
  // sodium_init picks the fastest Argon2 code for this CPU; it is idempotent and thread-safe.
  if (sodium_init() < 0) return fail(kInternalError);
  Hash out;
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(oprf_output.data()),
                    oprf_output.size(), salt.data(), kArgon2Passes, kArgon2MemoryKiB * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail(kInternalError);
  }
  return out;
}

Config product_config() { return Config{argon2id_stretch, {}}; }

// ---- Client -------------------------------------------------------------------------------

Result<ClientStart<kRegistrationStateSize>> create_registration_request(ByteView password,
                                                                        const Key32& blind_scalar) {
  auto b = blind(password, blind_scalar);
  if (!b) return std::unexpected(b.error());
  ClientStart<kRegistrationStateSize> start;
  start.request = to_bytes(b->blinded_element);
  std::copy(b->blind.begin(), b->blind.end(), start.state.data());
  std::copy(b->blinded_element.begin(), b->blinded_element.end(), start.state.data() + kScalarSize);
  return start;
}

Result<Registration> finalize_registration(const Config& config, ByteView password, ByteView state,
                                           ByteView response, const Identities& ids,
                                           ByteView envelope_nonce) {
  if (state.size() != kRegistrationStateSize || envelope_nonce.size() != kNonceSize) {
    return fail(kSizeError);
  }
  const Key32 blind_scalar = secret_from<kScalarSize>(state.first(kScalarSize));
  if (!is_valid_scalar(blind_scalar)) return fail(kSerializationError);
  const ByteView blinded_element = state.subspan(kScalarSize, kElementSize);

  // The response: evaluated element, then the server's public key.
  if (response.size() < kElementSize || !is_valid_element(response.first(kElementSize))) {
    return fail(kInternalError);
  }
  const ByteView evaluated = response.first(kElementSize);
  if (response.size() != kRegistrationResponseSize) return fail(kSizeError);
  const ByteView server_public_key = response.subspan(kElementSize);
  if (!is_valid_element(server_public_key)) return fail(kSerializationError);
  if (sodium_memcmp(evaluated.data(), blinded_element.data(), kElementSize) == 0) {
    return fail(kReflectedValueError);
  }

  auto rwd = randomized_password(config, password, blind_scalar, evaluated);
  if (!rwd) return std::unexpected(rwd.error());

  const auto masking_key = expand<kHashSize>(*rwd, as_bytes("MaskingKey"));
  auto keys = envelope_keys(*rwd, envelope_nonce);
  if (!keys) return std::unexpected(keys.error());
  const ByteView client_public_key(keys->client_key_pair.public_key);
  const Bytes creds = cleartext_credentials(server_public_key, client_public_key, ids);
  const Hash auth_tag = hmac_sha512(keys->auth_key, {envelope_nonce, creds});

  Registration r;
  r.record = concat({client_public_key, masking_key, envelope_nonce, auth_tag});
  r.export_key = keys->export_key;
  return r;
}

Result<ClientStart<kLoginStateSize>> generate_ke1(ByteView password, const Key32& blind_scalar,
                                                  ByteView client_nonce, ByteView client_keyshare_seed) {
  if (client_nonce.size() != kNonceSize || client_keyshare_seed.size() != kSeedSize) {
    return fail(kSizeError);
  }
  auto b = blind(password, blind_scalar);
  if (!b) return std::unexpected(b.error());
  auto ephemeral = derive_dh_key_pair(client_keyshare_seed);
  if (!ephemeral) return std::unexpected(ephemeral.error());

  ClientStart<kLoginStateSize> start;
  start.request = concat({b->blinded_element, client_nonce, ephemeral->public_key});
  uint8_t* s = start.state.data();
  std::copy(b->blind.begin(), b->blind.end(), s);
  std::copy(start.request.begin(), start.request.end(), s + kStateKe1);
  std::copy(ephemeral->private_key.begin(), ephemeral->private_key.end(), s + kStateSecret);
  std::copy(client_nonce.begin(), client_nonce.end(), s + kStateNonce);
  return start;
}

Result<Login> generate_ke3(const Config& config, ByteView password, ByteView state, ByteView ke2,
                           const Identities& ids) {
  if (state.size() != kLoginStateSize) return fail(kSizeError);
  const Key32 blind_scalar = secret_from<kScalarSize>(state.first(kScalarSize));
  const ByteView ke1 = state.subspan(kStateKe1, kKe1Size);
  const Key32 client_secret = secret_from<kScalarSize>(state.subspan(kStateSecret, kScalarSize));
  if (!is_valid_scalar(blind_scalar) || !is_valid_scalar(client_secret) ||
      !constant_time_equal(state.subspan(kStateNonce, kNonceSize), ke1.subspan(kElementSize, kNonceSize))) {
    return fail(kSerializationError);
  }
  const ByteView blinded_element = ke1.first(kElementSize);

  // KE2: evaluated element, masking nonce, masked response, server nonce, server keyshare, MAC.
  if (ke2.size() < kElementSize || !is_valid_element(ke2.first(kElementSize))) {
    return fail(kInternalError);
  }
  if (ke2.size() != kKe2Size) return fail(kSizeError);
  const ByteView evaluated = ke2.first(kElementSize);
  const ByteView masking_nonce = ke2.subspan(kElementSize, kNonceSize);
  const ByteView masked_response = ke2.subspan(kElementSize + kNonceSize, kMaskedResponseSize);
  const ByteView credential_response = ke2.first(kCredentialResponseSize);
  const ByteView server_nonce = ke2.subspan(kCredentialResponseSize, kNonceSize);
  const ByteView server_keyshare = ke2.subspan(kCredentialResponseSize + kNonceSize, kElementSize);
  const ByteView server_mac = ke2.subspan(kCredentialResponseSize + kNonceSize + kElementSize, kMacSize);
  if (!is_valid_element(server_keyshare)) return fail(kSerializationError);
  if (sodium_memcmp(evaluated.data(), blinded_element.data(), kElementSize) == 0) {
    return fail(kReflectedValueError);
  }

  auto rwd = randomized_password(config, password, blind_scalar, evaluated);
  if (!rwd) return std::unexpected(rwd.error());

  // Unmask the server public key and the envelope.
  const auto masking_key = expand<kHashSize>(*rwd, as_bytes("MaskingKey"));
  SecretArray<kMaskedResponseSize> unmasked = credential_response_pad(masking_key, masking_nonce);
  for (std::size_t i = 0; i < kMaskedResponseSize; ++i) unmasked[i] ^= masked_response[i];
  const ByteView server_public_key = unmasked.view().first(kElementSize);
  const ByteView envelope_nonce = unmasked.view().subspan(kElementSize, kNonceSize);
  const ByteView auth_tag = unmasked.view().subspan(kElementSize + kNonceSize, kMacSize);

  // Open the envelope: a wrong password fails here, before the unmasked key is used.
  auto keys = envelope_keys(*rwd, envelope_nonce);
  if (!keys) return std::unexpected(keys.error());
  const Bytes creds = cleartext_credentials(server_public_key, keys->client_key_pair.public_key, ids);
  const Hash expected_tag = hmac_sha512(keys->auth_key, {envelope_nonce, creds});
  if (!constant_time_equal(expected_tag, auth_tag)) return fail(kInvalidLoginError);
  if (!is_valid_element(server_public_key)) return fail(kSerializationError);

  auto ikm = triple_dh(client_secret, server_keyshare, client_secret, server_public_key,
                       keys->client_key_pair.private_key, server_keyshare);
  if (!ikm) return std::unexpected(ikm.error());
  const ByteView client_identity = ids.client ? ByteView(*ids.client) : keys->client_key_pair.public_key;
  const ByteView server_identity = ids.server ? ByteView(*ids.server) : server_public_key;
  const Bytes pre = preamble(config.context, client_identity, ke1, server_identity, credential_response,
                             server_nonce, server_keyshare);
  const SessionKeys sk = derive_keys(*ikm, pre);
  const Hash expected_server_mac = hmac_sha512(sk.server_mac_key, {sha512(pre)});
  if (!constant_time_equal(expected_server_mac, server_mac)) return fail(kInvalidLoginError);

  Login out;
  out.ke3 = to_bytes(hmac_sha512(sk.client_mac_key, {sha512(concat({pre, expected_server_mac}))}));
  out.session_key = sk.session_key;
  out.export_key = keys->export_key;
  return out;
}

}  // namespace orvanta_core::opaque
