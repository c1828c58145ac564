// opaque_server: the server half of OPAQUE (registration response, KE2 with fake records for
// unknown users, the KE3 check), built on the same pieces as the client. It serves the
// development server and the tests; the client library does not contain it.
#pragma once

#include "orvanta_core/opaque.hpp"

namespace orvanta_core::opaque {

// ---------------------------------------------

// generate_server_key_pair draws the server's long-term key pair.
KeyPair generate_server_key_pair();

// server_key_pair_from_private rebuilds a key pair from a stored private scalar.
[[nodiscard]] Result<KeyPair> server_key_pair_from_private(ByteView private_key);

// derive_oprf_key is the per-user OPRF key derived from the server's seed.
[[nodiscard]] Result<Key32> derive_oprf_key(ByteView oprf_seed, ByteView credential_identifier);

// create_registration_response evaluates the registration request under the user's OPRF key.
[[nodiscard]] Result<Bytes> create_registration_response(ByteView request, ByteView server_public_key,
                                                         ByteView credential_identifier,
                                                         ByteView oprf_seed);

// fake_record stands in for the record of an unknown user so that the reply looks the same.
Bytes fake_record(ByteView client_public_key, ByteView masking_key);

// random_fake_record draws a fresh fake record.
Bytes random_fake_record();

// ServerLoginState is what the server keeps between KE2 and KE3.
struct ServerLoginState {
  SecretArray<kMacSize> expected_client_mac;
  SecretArray<kSessionKeySize> session_key;
};

// ServerLogin is KE2 and the server's state.
struct ServerLogin {
  Bytes ke2;
  ServerLoginState state;
};

// ServerLoginRandomness holds the server's random values of one login.
struct ServerLoginRandomness {
  Bytes masking_nonce;
  Bytes server_nonce;
  Bytes server_keyshare_seed;
};

// generate_ke2 answers KE1 for the given record (or a fake one) with the given random values.
[[nodiscard]] Result<ServerLogin> generate_ke2(ByteView context, const KeyPair& server_key_pair,
                                               ByteView record, ByteView credential_identifier,
                                               ByteView oprf_seed, ByteView ke1,
                                               const Identities& ids,
                                               const ServerLoginRandomness& randomness);

// generate_ke2 with fresh randomness.
[[nodiscard]] Result<ServerLogin> generate_ke2(ByteView context, const KeyPair& server_key_pair,
                                               ByteView record, ByteView credential_identifier,
                                               ByteView oprf_seed, ByteView ke1,
                                               const Identities& ids);

// server_finish checks KE3 and returns the session key; a wrong MAC fails with the invalid
// login error.
[[nodiscard]] Result<SecretArray<kSessionKeySize>> server_finish(const ServerLoginState& state,
                                                                 ByteView ke3);

}  // namespace orvanta_core::opaque
