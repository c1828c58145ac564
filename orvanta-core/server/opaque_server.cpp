/*
 * Answers the two messages a client sends at registration and login and checks the one that ends
 * the login. Registration and generate_ke2 both derive the user's OPRF key anew from the seed and
 * the credential identifier, so the same pair must be given each time. generate_ke2 returns the
 * reply together with the expected client MAC and the session key; the caller keeps these until
 * server_finish. Nothing is stored here between calls, and bad input comes back as an error in the
 * Result.
 */
#include "orvanta_core/opaque_server.hpp"

#include "opaque_internal.hpp"
#include "orvanta_core/primitives.hpp"

#include <sodium.h>

namespace orvanta_core::opaque {

using namespace detail;

// Only a successful derivation leaves the loop; each turn draws a new seed, so a rejected one is
// not tried twice.
KeyPair generate_server_key_pair() {
  for (;;) {
    SecretArray<kSeedSize> seed;
    primitives::random_fill(seed.span());
    if (auto kp = derive_dh_key_pair(seed)) return std::move(*kp);
  }
}

Result<KeyPair> server_key_pair_from_private(ByteView private_key) {
  if (private_key.size() != kScalarSize) return fail(kSizeError);
  KeyPair kp;
  kp.private_key = secret_from<kScalarSize>(private_key);
  if (!is_valid_scalar(kp.private_key)) return fail(kSerializationError);
  // libsodium reports failure when the product is the identity element, as for a zero scalar.
  if (crypto_scalarmult_ristretto255_base(kp.public_key.data(), kp.private_key.data()) != 0) {
    return fail(kInternalError);
  }
  return kp;
}

Result<Key32> derive_oprf_key(ByteView oprf_seed, ByteView credential_identifier) {
  // The identifier is part of the expand info, so users under one seed get separate keys without
  // any of them being stored.
  const auto seed = expand<kScalarSize>(oprf_seed, label_info(credential_identifier, "OprfKey"));
  auto kp = derive_key_pair(seed, as_bytes("OPAQUE-DeriveKeyPair"));
  if (!kp) return std::unexpected(kp.error());
  return kp->private_key;
}

Result<Bytes> create_registration_response(ByteView request, ByteView server_public_key,
                                           ByteView credential_identifier, ByteView oprf_seed) {
  if (request.size() != kRegistrationRequestSize || server_public_key.size() != kElementSize) {
    return fail(kSizeError);
  }
  auto oprf_key = derive_oprf_key(oprf_seed, credential_identifier);
  if (!oprf_key) return std::unexpected(oprf_key.error());
  auto evaluated = blind_evaluate(*oprf_key, request);
  if (!evaluated) return std::unexpected(evaluated.error());
  return concat({*evaluated, server_public_key});
}

Bytes fake_record(ByteView client_public_key, ByteView masking_key) {
  Bytes record = concat({client_public_key, masking_key});
  // generate_ke2 slices a record by fixed offsets, so the key must be kElementSize and the masking
  // key kHashSize bytes long; resize settles only the total.
  record.resize(kRecordSize, 0);  // the envelope of a fake record is all zeros
  return record;
}

Bytes random_fake_record() {
  // A real key pair is needed because generate_ke2 checks that the record's client key is a valid
  // element. The private half is dropped.
  const KeyPair client = generate_server_key_pair();
  SecretArray<kHashSize> masking_key;
  primitives::random_fill(masking_key.span());
  return fake_record(client.public_key, masking_key);
}

Result<ServerLogin> generate_ke2(ByteView context, const KeyPair& server_key_pair, ByteView record,
                                 ByteView credential_identifier, ByteView oprf_seed, ByteView ke1,
                                 const Identities& ids, const ServerLoginRandomness& randomness) {
  // Every length is settled first, because first and subspan below have no defined result past the
  // end of a view.
  if (record.size() != kRecordSize || ke1.size() != kKe1Size ||
      randomness.masking_nonce.size() != kNonceSize || randomness.server_nonce.size() != kNonceSize ||
      randomness.server_keyshare_seed.size() != kSeedSize) {
    return fail(kSizeError);
  }
  const ByteView client_public_key = record.first(kElementSize);
  const ByteView masking_key = record.subspan(kElementSize, kHashSize);
  const ByteView envelope = record.subspan(kElementSize + kHashSize, kEnvelopeSize);
  const ByteView blinded_element = ke1.first(kElementSize);
  // The nonce between the two elements is skipped here, yet it still counts: the whole of ke1 goes
  // into the preamble.
  const ByteView client_keyshare = ke1.subspan(kElementSize + kNonceSize, kElementSize);
  if (!is_valid_element(client_public_key) || !is_valid_element(client_keyshare)) {
    return fail(kSerializationError);
  }

  auto oprf_key = derive_oprf_key(oprf_seed, credential_identifier);
  if (!oprf_key) return std::unexpected(oprf_key.error());
  auto evaluated = blind_evaluate(*oprf_key, blinded_element);
  if (!evaluated) return std::unexpected(evaluated.error());

  // The pad depends on the masking nonce, so one record gives a different masked part at each
  // login with a new nonce. An all-zero envelope is covered by the pad like any other.
  SecretArray<kMaskedResponseSize> masked = credential_response_pad(masking_key, randomness.masking_nonce);
  const Bytes plain = concat({server_key_pair.public_key, envelope});
  for (std::size_t i = 0; i < kMaskedResponseSize; ++i) masked[i] ^= plain[i];
  const Bytes credential_response = concat({*evaluated, randomness.masking_nonce, masked});

  auto ephemeral = derive_dh_key_pair(randomness.server_keyshare_seed);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto ikm = triple_dh(ephemeral->private_key, client_keyshare, server_key_pair.private_key,
                       client_keyshare, ephemeral->private_key, client_public_key);
  if (!ikm) return std::unexpected(ikm.error());

  // An identity that is not given falls back to the public key. Both sides must choose alike,
  // since the identities enter the preamble and a difference changes the keys and MACs.
  const ByteView client_identity = ids.client ? ByteView(*ids.client) : client_public_key;
  const ByteView server_identity = ids.server ? ByteView(*ids.server) : ByteView(server_key_pair.public_key);
  const Bytes pre = preamble(context, client_identity, ke1, server_identity, credential_response,
                             randomness.server_nonce, ephemeral->public_key);
  const SessionKeys sk = derive_keys(*ikm, pre);
  const Hash server_mac = hmac_sha512(sk.server_mac_key, {sha512(pre)});

  ServerLogin out;
  out.ke2 = concat({credential_response, randomness.server_nonce, ephemeral->public_key, server_mac});
  // The client's MAC covers the preamble plus the server's MAC, so it must be computed after
  // server_mac and matches only an answer to this very KE2.
  out.state.expected_client_mac = hmac_sha512(sk.client_mac_key, {sha512(concat({pre, server_mac}))});
  out.state.session_key = sk.session_key;
  return out;
}

Result<ServerLogin> generate_ke2(ByteView context, const KeyPair& server_key_pair, ByteView record,
                                 ByteView credential_identifier, ByteView oprf_seed, ByteView ke1,
                                 const Identities& ids) {
  ServerLoginRandomness r{Bytes(kNonceSize), Bytes(kNonceSize), Bytes(kSeedSize)};
  primitives::random_fill(r.masking_nonce);
  primitives::random_fill(r.server_nonce);
  primitives::random_fill(r.server_keyshare_seed);
  // The result is held in a variable so that the keyshare seed is wiped whether the call succeeded
  // or returned an error. The two nonces need no wiping, as KE2 carries them in the open.
  auto out = generate_ke2(context, server_key_pair, record, credential_identifier, oprf_seed, ke1, ids, r);
  sodium_memzero(r.server_keyshare_seed.data(), r.server_keyshare_seed.size());
  return out;
}

Result<SecretArray<kSessionKeySize>> server_finish(const ServerLoginState& state, ByteView ke3) {
  if (ke3.size() != kKe3Size) return fail(kSizeError);
  // The comparison takes constant time so that its duration does not tell how many bytes matched;
  // the session key is handed out only after it.
  if (!constant_time_equal(state.expected_client_mac, ke3)) return fail(kInvalidLoginError);
  return state.session_key;
}

}  // namespace orvanta_core::opaque
