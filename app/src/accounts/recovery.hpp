// recovery: the device recovery record, the account's server-side copy of what makes this
// device this device (its id and whole prekey store, private keys included), sealed under the
// master key so that only the account can open it.
//
// It is written after every enrolment and read back only by a login on an installation that
// has no device id yet, which then continues as the same device:
//
//   co_await save_device_recovery(config, ctx, master_key, device_recovery_record(session));
//
// (device_recovery_record is in storage.hpp.)
//   if (auto r = co_await fetch_device_recovery(config, ctx, master_key)) use(r->device_id);
#pragma once

#include "net/session_post.hpp"
#include "orvanta/state.hpp"
#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// kDeviceRecoveryKind is the user-blob kind of the record.
inline constexpr std::string_view kDeviceRecoveryKind = "device_recovery";
// kDeviceRecoveryNonce fills the blob's "nonce": the real nonce leads the sealed bytes.
inline constexpr std::string_view kDeviceRecoveryNonce = "v1";

// save_device_recovery seals the record and stores it as the account's recovery blob,
// expecting the version it reads just before (0 when there is none). Every failure is silent:
// the server keeps its previous record, and the next login writes it again.
asio::awaitable<void> save_device_recovery(const Config& config, const SessionContext& session,
                                           orvanta_core::ByteView master_key,
                                           const nlohmann::json& record);

// RecoveredDevice is a record read back: the device id, and the prekey store when the record
// holds one.
struct RecoveredDevice {
  std::string device_id;
  std::optional<nlohmann::json> prekeys;
};

// fetch_device_recovery reads and opens the account's record; none when the request fails or
// there is no record that opens with this master key and names a device.
asio::awaitable<std::optional<RecoveredDevice>> fetch_device_recovery(
    const Config& config, const SessionContext& session, orvanta_core::ByteView master_key);

// recovery_blob_version reads the version a put must expect from a "user_blob_get" reply: the
// blob's "version" when it is a signed 64-bit integer, else 0.
int64_t recovery_blob_version(const nlohmann::json& reply);

}  // namespace orvanta
