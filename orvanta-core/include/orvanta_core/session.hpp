// session: the session manager and its wire format.
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace orvanta_core::session {

// ---- Prekey bundles and payload padding ------------------------------------------------------

// build_prekey_bundle combines the "identity" object of a "get_prekey_bundle" reply with one of
// its "devices" entries. A device's own "dev_ik"/"dev_ik_signature" win over the account's;
// fails with "bundle missing ik" or "bundle missing identity_signature".
[[nodiscard]] Result<nlohmann::json> build_prekey_bundle(const nlohmann::json& identity,
                                                         const nlohmann::json& device);

// kMaxPaddableSize is the first payload length that cannot be padded (2^32).
inline constexpr std::uint64_t kMaxPaddableSize = 4294967296ULL;

// padded_size is the total size of a padded payload of length bytes: the smallest power of two
// of at least 64 that holds it and its 4-byte length up to 1 MiB, whole MiB above; fails with
// "payload too large to pad" from 2^32 on.
[[nodiscard]] Result<std::uint64_t> padded_size(std::uint64_t length);

// pad_payload writes the 4-byte big-endian length, the payload and zeros up to padded_size.
[[nodiscard]] Result<SecretBytes> pad_payload(ByteView payload);

// unpad_payload returns the payload of a padded blob; fails with
// "padded blob too short for length header" or "declared length exceeds blob size".
[[nodiscard]] Result<SecretBytes> unpad_payload(ByteView padded);

}  // namespace orvanta_core::session
