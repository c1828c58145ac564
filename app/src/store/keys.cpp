#include "store/files.hpp"

#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

namespace orvanta {

using namespace store_files;
namespace core_storage = orvanta_core::storage;

Result<void> save_prekeys_value(const fs::path& device_dir, ByteView key, const json& prekeys) {
  return write_sealed(device_dir / "prekeys.bin", key, core_storage::kPreKeysLabel, prekeys);
}

std::optional<json> load_prekeys(const fs::path& device_dir, ByteView key) {
  return open_sealed_file(device_dir / "prekeys.bin", key, core_storage::kPreKeysLabel);
}

Result<void> save_session_records(const fs::path& device_dir, ByteView key,
                                  const std::vector<SessionExport>& sessions) {
  const fs::path dir = sessions_dir(device_dir);
  // Every record is attempted; the first failure is reported.
  Result<void> outcome;
  for (const auto& s : sessions) {
    const std::string name = sanitize_component(s.peer_login, "peer") + "__" +
                             sanitize_component(s.peer_device_id, "device") + ".bin";
    auto written = write_sealed(dir / name, key, core_storage::kSessionLabel, s.record);
    if (!written && outcome) outcome = std::unexpected(written.error());
  }
  return outcome;
}

void load_session_records(
    const fs::path& device_dir, ByteView key,
    const std::function<void(const std::string&, const std::string&, const json&)>& import) {
  std::error_code ec;
  fs::directory_iterator it(sessions_dir(device_dir), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!has_extension(p, "bin")) continue;
    auto record = open_sealed_file(p, key, core_storage::kSessionLabel);
    if (!record || !record->is_object()) continue;
    const std::string* peer_login = orvanta_core::json::text_of(*record, "peer_login");
    if (!peer_login || peer_login->empty()) continue;
    const std::string* peer_device = orvanta_core::json::text_of(*record, "peer_device_id");
    import(*peer_login, peer_device ? *peer_device : std::string(), *record);
  }
}

orvanta_core::ByteView storage_key(const UserSession& session) {
  if (!session.client) return {};
  return orvanta_core::ByteView(session.client->master_key);
}

Result<void> save_prekeys(const UserSession& session) {
  if (!session.client) return std::unexpected(std::string("no keys to save"));
  return save_prekeys_value(session.device_dir, storage_key(session),
                            orvanta_core::client::export_prekeys(*session.client));
}

Result<void> save_sessions(const UserSession& session) {
  if (!session.client) return std::unexpected(std::string("no sessions to save"));
  return save_session_records(session.device_dir, storage_key(session),
                              orvanta_core::client::export_sessions(*session.client));
}

void load_sessions(orvanta_core::client::Client& client, const fs::path& device_dir) {
  load_session_records(device_dir, orvanta_core::ByteView(client.master_key),
                       [&](const std::string& login, const std::string& device, const json& record) {
                         (void)orvanta_core::client::import_session(client, login, device, record);
                       });
}

json device_recovery_record(const UserSession& session) {
  json prekeys = session.client ? orvanta_core::client::export_prekeys(*session.client) : json();
  return json{{"device_id", session.device_id}, {"prekeys", std::move(prekeys)}};
}

}  // namespace orvanta
