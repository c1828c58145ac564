// Test helper: sealed envelopes made the way a sealing sender makes them, for one receiving
// client. The receiving side never seals, so tests that need an envelope build it here.
//
//   json wire = test::seal_for(bob, inner_wire, alice_sik_seed, alice_sik_pub, "alice", "a1");
#pragma once

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace orvanta_core::test {

// seal_text_for encrypts a sealed payload, given as text, for one receiving client.
inline nlohmann::json seal_text_for(const client::Client& to, const std::string& body) {
  namespace p = orvanta_core::primitives;
  const std::string prefix = "|" + std::to_string(to.user_id) + "|" + to.device_id + "|";
  const Array32& receiver_ik = to.sessions.identity.ik_public;
  const p::X25519KeyPair eph = p::x25519_generate();
  const Key32 shared = *p::x25519_dh(eph.private_key, receiver_ik);
  const Key32 key = Key32::from_span(p::hkdf_sha256(shared.view(), p::sha256(concat({eph.public_key, receiver_ik})),
                                                    "OrvantaChats/SealedSender/v1", 32));
  const Bytes ad = concat({as_bytes("OrvantaChats/SealedSenderAD/v1" + prefix), eph.public_key});
  const Bytes sealed = p::aead_seal(key, as_bytes(body), ByteView(ad));
  return nlohmann::json{{"type", "sealed"},
                        {"sealed",
                         {{"eph_pub", codec::base64_encode(eph.public_key)},
                          {"nonce", codec::base64_encode(ByteView(sealed).subspan(0, 12))},
                          {"ct", codec::base64_encode(ByteView(sealed).subspan(12))}}}};
}

// seal_for wraps an inner wire for one receiving client, certified with the given signing key
// under the claimed sender's login and device.
inline nlohmann::json seal_for(const client::Client& to, const nlohmann::json& inner_wire, const Key32& signing_seed,
                               const Array32& signing_pub, const std::string& claimed_login,
                               const std::string& claimed_device) {
  namespace p = orvanta_core::primitives;
  const std::string prefix = "|" + std::to_string(to.user_id) + "|" + to.device_id + "|";
  const Array32 wire_hash = p::sha256(canonical::to_canonical_bytes(inner_wire));
  const Array32 digest = p::sha256(concat({as_bytes("OrvantaChats/SealedSenderSig/v1" + prefix), wire_hash}));
  const nlohmann::json payload{{"sender_login", claimed_login},
                               {"sender_device_id", claimed_device},
                               {"sender_sik_pub", codec::base64_encode(signing_pub)},
                               {"cert_signature", codec::base64_encode(p::ed25519_sign(signing_seed, digest))},
                               {"inner_wire", inner_wire}};
  return seal_text_for(to, payload.dump());
}

}  // namespace orvanta_core::test
