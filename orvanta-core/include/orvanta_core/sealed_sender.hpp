// sealed_sender: opening of sealed envelopes, which hide the sender from the server.
//
// An envelope is encrypted to one receiving device's X25519 identity key and carries the
// sender's login, device, signing key and the inner wire, with a certificate that binds that
// wire to the receiving account and device. This device only opens envelopes; it never seals.
//
//   auto opened = sealed_sender::open(identity, user_id, device_id, envelope_json);
//   if (opened) use(opened->sender_login, opened->inner_wire);
#pragma once

#include "orvanta_core/account.hpp"
#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta_core::sealed_sender {

// SealedEnvelope is the JSON object {"eph_pub", "nonce", "ct"}, each a base64 text.
using SealedEnvelope = nlohmann::json;

// UnsealedPayload is what an opened envelope tells about its sender and message.
struct UnsealedPayload {
  std::string sender_login;                  // empty when the payload's value is not a text
  std::string sender_device_id;              // empty when the payload's value is not a text
  std::string sender_sik_pub;                // base64 text, as carried
  std::optional<std::string> sender_ik_pub;  // base64 text when the payload carries one
  nlohmann::json inner_wire;                 // unchanged
};

// envelope_ad is the associated data of an envelope addressed to (user id, device id).
Bytes envelope_ad(int64_t own_user_id, std::string_view own_device_id, ByteView eph_pub);

// certificate_digest is the digest the sender signs: it binds the inner wire's hash to the
// receiving account and device.
Array32 certificate_digest(int64_t own_user_id, std::string_view own_device_id,
                           ByteView inner_wire_hash);

// open_with_keys opens an envelope with this device's X25519 identity key pair.
[[nodiscard]] Result<UnsealedPayload> open_with_keys(const Key32& ik_private, const Array32& ik_public,
                                                     int64_t own_user_id, std::string_view own_device_id,
                                                     const SealedEnvelope& envelope);

// open opens an envelope with the device identity's X25519 key pair; the first failing step's
// text is returned.
[[nodiscard]] Result<UnsealedPayload> open(const account::Identity& identity, int64_t own_user_id,
                                           std::string_view own_device_id, const SealedEnvelope& envelope);

}  // namespace orvanta_core::sealed_sender
