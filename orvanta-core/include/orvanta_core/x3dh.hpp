// x3dh: the Extended Triple Diffie-Hellman agreement that starts a session between two devices.
//
// The initiator turns a peer's prekey bundle into a 32-byte shared secret and an X3dhHeader
// that travels in the first message; the responder turns that header and its prekey store into
// the same secret. Both sides also get the 64 bytes of associated data the session binds.
//
//   auto init = x3dh::initiate(own_identity, bundle);          // initiator
//   auto resp = x3dh::respond(own_identity, store, init->header);  // responder
//   // init->shared_secret == resp->shared_secret
//
// A bundle is the JSON object {"ik","identity_signature","sik","spk_id","spk","spk_signature",
// "opk_id","opk"} that session::build_prekey_bundle makes from the server's reply.
#pragma once

#include "orvanta_core/account.hpp"
#include "orvanta_core/bytes.hpp"
#include "orvanta_core/prekeys.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvanta_core::x3dh {

// Initiation is what the initiator keeps and sends after X3DH.
struct Initiation {
  Key32 shared_secret;
  Bytes associated_data;  // own IK public || peer IK public (64 bytes)
  // header is the X3dhHeader {"ek","identity_signature","ik","opk_id","sik","spk_id"}.
  // "opk_id" is null whenever no one-time prekey entered the secret.
  nlohmann::json header;
  Bytes peer_spk;  // the peer's signed prekey public key, as decoded from the bundle
};

// Response is what the responder learns from an X3dhHeader.
struct Response {
  bool used_one_time_prekey = false;
  std::optional<std::uint64_t> one_time_prekey_id;
  Key32 shared_secret;
  Bytes associated_data;  // initiator IK public || own IK public (64 bytes)
  Bytes initiator_ik;     // decoded from the header
  Bytes initiator_sik;    // decoded from the header
  Bytes signed_prekey_public;  // the signed prekey that answered
  Key32 signed_prekey_private; // its private half, to start the responder's ratchet
};

// bundle_key returns the base64-decoded text under key; fails with "bundle missing {key}" when
// the key is absent or not a text, or with the decoder's text.
[[nodiscard]] Result<Bytes> bundle_key(const nlohmann::json& object, std::string_view key);

// derive_shared_secret is HKDF-SHA-256 over 32 bytes of 0xFF and the three or four DH outputs,
// with a salt of 32 zero bytes and the X3DH label.
Key32 derive_shared_secret(std::span<const Key32> dh_outputs);

// initiate checks the bundle's signatures, runs X3DH with a fresh ephemeral key and returns the
// secret, associated data, header and the peer's signed prekey.
[[nodiscard]] Result<Initiation> initiate(const account::Identity& own, const nlohmann::json& bundle);

// respond checks the header, finds the named signed prekey (current or retired) and, when one
// is named, takes the one-time prekey out of the store. On failure the store is unchanged.
[[nodiscard]] Result<Response> respond(const account::Identity& own, prekeys::PrekeyStore& store,
                                       const nlohmann::json& header);

}  // namespace orvanta_core::x3dh
