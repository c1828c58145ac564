/*
 * Carries the device recovery record to and from the account's blob on the server. Saving seals
 * the record, asks for the current blob version and puts the base64 ciphertext with it; fetching
 * requests the same blob, decodes and unseals it, then checks its fields. Both directions share
 * get_blob and use the same label with the master key.
 */
#include "accounts/recovery.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <limits>

namespace orvanta {
namespace {

using nlohmann::json;
using orvanta_core::json::member;
namespace core_storage = orvanta_core::storage;

asio::awaitable<AppResult<json>> get_blob(const Config& config, const SessionContext& session) {
  json body = json::object();
  body["kind"] = std::string(kDeviceRecoveryKind);
  return post_session(config, session, "user_blob_get", std::move(body));
}

}  // namespace

// Takes the whole reply, not the blob: {"blob": {"version": 7}} gives 7.
int64_t recovery_blob_version(const json& reply) {
  const json* blob = member(reply, "blob");
  if (!blob) return 0;
  return orvanta_core::json::as_i64(member(*blob, "version")).value_or(0);
}

asio::awaitable<void> save_device_recovery(const Config& config, const SessionContext& session,
                                           orvanta_core::ByteView master_key, const json& record) {
  // An asio awaitable starts only when awaited, so the key and the record must live until then.
  // Past this statement neither is used.
  const auto sealed =
      core_storage::seal_value(master_key, core_storage::kDeviceRecoveryLabel, record);
  const auto reply = co_await get_blob(config, session);
  // A failed read also counts as version 0, and the put is still sent.
  const int64_t version = reply ? recovery_blob_version(*reply) : 0;
  json body = json::object();
  body["kind"] = std::string(kDeviceRecoveryKind);
  body["ciphertext"] = orvanta_core::codec::base64_encode(sealed);
  body["nonce"] = std::string(kDeviceRecoveryNonce);
  body["expected_version"] = version;
  // A refused or failed write leaves the previous record; the next login writes it again.
  (void)co_await post_session(config, session, "user_blob_put", std::move(body));
}

asio::awaitable<std::optional<RecoveredDevice>> fetch_device_recovery(
    const Config& config, const SessionContext& session, orvanta_core::ByteView master_key) {
  const auto reply = co_await get_blob(config, session);
  // The caller cannot tell a failed request from a missing or unreadable record: each check ends
  // in the same nullopt.
  if (!reply) co_return std::nullopt;
  const json* blob = member(*reply, "blob");
  if (!blob || blob->is_null()) co_return std::nullopt;
  const std::string* ciphertext = orvanta_core::json::text_of(*blob, "ciphertext");
  if (!ciphertext) co_return std::nullopt;
  const auto sealed = orvanta_core::codec::base64_decode(*ciphertext);
  if (!sealed) co_return std::nullopt;
  auto record =
      core_storage::open_value(master_key, core_storage::kDeviceRecoveryLabel, *sealed);
  if (!record) co_return std::nullopt;
  const std::string* id = orvanta_core::json::text_of(*record, "device_id");
  // An empty id names no device: the installation would go on without one.
  if (!id || id->empty()) co_return std::nullopt;
  RecoveredDevice out{*id, std::nullopt};
  // Copied as found, with no check of its shape.
  if (const json* prekeys = member(*record, "prekeys")) out.prekeys = *prekeys;
  co_return out;
}

}  // namespace orvanta
