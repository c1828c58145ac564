// safety_numbers: the number two users compare to check each other's identity key.
//
// From two 32-byte X25519 identity public keys: twelve groups of five digits, shown as two
// lines of six, and a scan text that one side shows and the other pastes in. Neither depends
// on which key is the viewer's.
//
//   auto groups = safety_numbers::safety_number(own_ik, peer_ik);
//   auto shown = safety_numbers::format_groups(*groups);
//   std::string scan = safety_numbers::scan_text(own_ik, peer_ik);
//   bool same = safety_numbers::compare_scanned(own_ik, peer_ik, pasted_text);
#pragma once

#include "orvanta_core/bytes.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace orvanta_core::safety_numbers {

inline constexpr std::size_t kFingerprintSize = 30;
inline constexpr std::size_t kFingerprintRounds = 5200;
inline constexpr std::size_t kGroupsPerKey = 6;
inline constexpr std::size_t kGroupCount = 12;
// kScanTextSize is the prefix "OCSAFETYv1:" and 48 base32 characters.
inline constexpr std::size_t kScanTextSize = 59;

inline constexpr std::string_view kKeySizeError = "IK must be 32 bytes";
inline constexpr std::string_view kGroupCountError = "expected 12 chunks";

using Fingerprint = std::array<uint8_t, kFingerprintSize>;

// fingerprint iterates SHA-512 5200 times over the key and keeps the first 30 bytes.
Fingerprint fingerprint(ByteView key);

// digit_groups turns each 5 bytes of a fingerprint into a 5-digit group (leading zeros kept).
std::array<std::string, kGroupsPerKey> digit_groups(const Fingerprint& fp);

// safety_number returns the 12 groups, those of the key first in byte order first; fails with
// "IK must be 32 bytes".
[[nodiscard]] Result<std::array<std::string, kGroupCount>> safety_number(ByteView key_a, ByteView key_b);

// format_groups writes 12 groups as two lines of six (71 characters); fails with
// "expected 12 chunks".
[[nodiscard]] Result<std::string> format_groups(std::span<const std::string> groups);

// scan_text is "OCSAFETYv1:" and the base32 of a hash of both fingerprints (59 characters).
std::string scan_text(ByteView key_a, ByteView key_b);

// compare_scanned checks a scanned text against the scan text of the two keys, ignoring white
// space and letter case (full Unicode upper-casing), in constant time over the normalised text.
[[nodiscard]] bool compare_scanned(ByteView key_a, ByteView key_b, std::string_view scanned);

}  // namespace orvanta_core::safety_numbers
