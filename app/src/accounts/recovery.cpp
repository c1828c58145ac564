#include "accounts/recovery.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/storage.hpp"

#include <limits>

namespace orvanta {
namespace {

using nlohmann::json;
namespace core_storage = orvanta_core::storage;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<json> get_blob(HttpClient& http, std::string_view device_id, std::string_view token,
                      int64_t user_id) {
  return post_action(http, "user_blob_get", json{{"kind", std::string(kDeviceRecoveryKind)}},
                     device_id, token, user_id);
}

}  // namespace

int64_t recovery_blob_version(const json& reply) {
  const json* blob = member(reply, "blob");
  if (!blob) return 0;
  const json* version = member(*blob, "version");
  if (!version) return 0;
  if (version->is_number_unsigned()) {
    const auto v = version->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? static_cast<int64_t>(v)
               : 0;
  }
  return version->is_number_integer() ? version->get<int64_t>() : 0;
}

void save_device_recovery(HttpClient& http, std::string_view device_id,
                          std::string_view session_token, orvanta_core::ByteView master_key,
                          const json& record, int64_t user_id) {
  const auto sealed =
      core_storage::seal_value(master_key, core_storage::kDeviceRecoveryLabel, record);
  const auto reply = get_blob(http, device_id, session_token, user_id);
  const int64_t version = reply ? recovery_blob_version(*reply) : 0;
  json body = json::object();
  body["kind"] = std::string(kDeviceRecoveryKind);
  body["ciphertext"] = orvanta_core::codec::base64_encode(sealed);
  body["nonce"] = std::string(kDeviceRecoveryNonce);
  body["expected_version"] = version;
  // A refused or failed write leaves the previous record; the next login writes it again.
  (void)post_action(http, "user_blob_put", std::move(body), device_id, session_token, user_id);
}

std::optional<RecoveredDevice> fetch_device_recovery(HttpClient& http, std::string_view device_id,
                                                     std::string_view session_token,
                                                     int64_t user_id,
                                                     orvanta_core::ByteView master_key) {
  const auto reply = get_blob(http, device_id, session_token, user_id);
  if (!reply) return std::nullopt;
  const json* blob = member(*reply, "blob");
  if (!blob || blob->is_null()) return std::nullopt;
  const json* ciphertext = member(*blob, "ciphertext");
  if (!ciphertext || !ciphertext->is_string()) return std::nullopt;
  const auto sealed = orvanta_core::codec::base64_decode(ciphertext->get_ref<const std::string&>());
  if (!sealed) return std::nullopt;
  auto record =
      core_storage::open_value(master_key, core_storage::kDeviceRecoveryLabel, *sealed);
  if (!record) return std::nullopt;
  const json* id = member(*record, "device_id");
  // An empty id names no device: the installation would go on without one.
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  RecoveredDevice out{id->get<std::string>(), std::nullopt};
  if (const json* prekeys = member(*record, "prekeys")) out.prekeys = *prekeys;
  return out;
}

}  // namespace orvanta
