// prekeys: the device's store of signed and one-time X25519 prekeys.
//
// A peer starts a session with this device while it is offline by using the public halves
// of these keys (published by the client). The store keeps the current signed prekey, the
// retired ones still young enough to answer a session start already on its way, and the
// unused one-time prekeys. Every operation works on a store the caller holds exclusively.
//
//   auto spk = prekeys::current_signed_prekey(store, identity, /*force=*/false);
//   auto opks = prekeys::generate_one_time_prekeys(store, 100);
//   nlohmann::json saved = prekeys::store_to_json(store);
//
// Rotation reads a clock; tests pass their own (`Clock`) to step through the 7- and 14-day
// rules without waiting.
#pragma once

#include "orvanta_core/account.hpp"
#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvanta_core::prekeys {

// kRotationAgeSeconds is the age at which the current signed prekey is replaced (7 days).
inline constexpr double kRotationAgeSeconds = 604800.0;
// kHistoryMaxAgeSeconds is the age, counted from creation, at which a retired signed prekey is
// pruned during a rotation (14 days).
inline constexpr double kHistoryMaxAgeSeconds = 1209600.0;

// SignedPrekey is a signed prekey with the SIK's signature over its public key. Lengths are
// not checked when read back; a wrong length surfaces when the key is used.
struct SignedPrekey {
  std::uint64_t key_id = 0;
  SecretBytes priv;  // the 32 random bytes as drawn (clamped at use)
  Bytes pub;
  Bytes signature;  // Ed25519 by the SIK over the bytes of pub, no prefix
  double created_at = 0.0;  // seconds since the Unix epoch, with fraction
};

// OneTimePrekey is a one-time prekey; it leaves the store when a session start uses it.
struct OneTimePrekey {
  std::uint64_t key_id = 0;
  SecretBytes priv;
  Bytes pub;
};

// PrekeyStore is one device's prekeys. Ids of each kind come from their own counter and are
// never reused.
struct PrekeyStore {
  std::optional<SignedPrekey> spk;
  std::vector<SignedPrekey> spk_history;  // oldest first
  std::vector<OneTimePrekey> opks;        // in order of making
  std::uint64_t next_spk_id = 1;
  std::uint64_t next_opk_id = 1;
};

// Clock returns the current time in seconds since the Unix epoch, with fraction.
using Clock = std::function<double()>;

// system_clock_now reads the system clock; a time before the epoch reads as 0.
double system_clock_now();

// signed_prekey_to_json writes {"created_at","key_id","priv","pub","signature"}.
nlohmann::json signed_prekey_to_json(const SignedPrekey& key);
// signed_prekey_from_json reads one signed prekey record; fails with "spk key_id", "spk priv",
// "spk pub", "spk sig" or the base64 decoder's text.
[[nodiscard]] Result<SignedPrekey> signed_prekey_from_json(const nlohmann::json& value);

// one_time_prekey_to_json writes {"key_id","priv","pub"}.
nlohmann::json one_time_prekey_to_json(const OneTimePrekey& key);
// one_time_prekey_from_json reads one one-time prekey record; fails with "opk key_id",
// "opk priv", "opk pub" or the base64 decoder's text.
[[nodiscard]] Result<OneTimePrekey> one_time_prekey_from_json(const nlohmann::json& value);

// store_to_json writes the whole store (keys in byte order).
nlohmann::json store_to_json(const PrekeyStore& store);
// store_from_json is lenient about absent parts and strict about present records: the first
// bad record ends the read with its text.
[[nodiscard]] Result<PrekeyStore> store_from_json(const nlohmann::json& value);

// current_signed_prekey returns a copy of the current signed prekey, rotating first when there
// is none, when it is 7 days old or more, or when force is set.
SignedPrekey current_signed_prekey(PrekeyStore& store, const account::Identity& identity, bool force,
                                   const Clock& clock = system_clock_now);

// rotate_signed_prekey retires the current key into the history, installs a fresh signed key,
// prunes the history and returns a copy of the new key.
SignedPrekey rotate_signed_prekey(PrekeyStore& store, const account::Identity& identity,
                                  const Clock& clock = system_clock_now);

// prune_spk_history removes every retired key that is 14 days old or more.
void prune_spk_history(PrekeyStore& store, const Clock& clock = system_clock_now);

// generate_one_time_prekeys appends count fresh one-time prekeys and returns copies of them.
std::vector<OneTimePrekey> generate_one_time_prekeys(PrekeyStore& store, std::size_t count);

// take_one_time_prekey removes and returns the first one-time prekey with that id.
std::optional<OneTimePrekey> take_one_time_prekey(PrekeyStore& store, std::uint64_t key_id);

}  // namespace orvanta_core::prekeys
