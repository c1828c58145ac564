// Pieces of the OPAQUE key schedule shared by the client operations and the server half.
// Internal to the core and the server library; not part of the client's interface.
#pragma once

#include "orvanta_core/opaque.hpp"

#include <string>
#include <string_view>

namespace orvanta_core::opaque::detail {

inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

template <std::size_t N>
SecretArray<N> secret_from(ByteView v) {
  return SecretArray<N>::from_span(v);
}

// expand fills a fixed-size secret with HKDF-Expand; our lengths never fail.
template <std::size_t N>
SecretArray<N> expand(ByteView prk, ByteView info) {
  auto bytes = hkdf_expand(prk, info, N);
  return SecretArray<N>::from_span(bytes ? ByteView(*bytes) : ByteView());
}

// label_info is prefix || label.
Bytes label_info(ByteView prefix, std::string_view label);

// derive_dh_key_pair is DeriveDiffieHellmanKeyPair(seed).
Result<KeyPair> derive_dh_key_pair(ByteView seed);

// credential_response_pad masks the server public key and the envelope in KE2.
SecretArray<kMaskedResponseSize> credential_response_pad(ByteView masking_key, ByteView masking_nonce);

// preamble is the transcript both sides hash into the key schedule.
Bytes preamble(ByteView context, ByteView client_identity, ByteView ke1, ByteView server_identity,
               ByteView credential_response, ByteView server_nonce, ByteView server_keyshare);

std::array<uint8_t, kHashSize> sha512(ByteView data);

// SessionKeys are the MAC keys and the session key of one login.
struct SessionKeys {
  Hash server_mac_key;
  Hash client_mac_key;
  SecretArray<kSessionKeySize> session_key;
};

SessionKeys derive_keys(ByteView ikm, ByteView preamble_bytes);

// triple_dh joins the three shared secrets into the key schedule's input.
Result<SecretArray<3 * kElementSize>> triple_dh(const Key32& k1, ByteView p1, const Key32& k2,
                                                 ByteView p2, const Key32& k3, ByteView p3);

}  // namespace orvanta_core::opaque::detail
