/*
 * Moves a device's key material between the in-memory client and sealed files in its device
 * directory. Prekeys share one file, while each session has its own, named from the peer's login
 * and device id. Saving exports records from the client, seals them under its master key and takes
 * the written ones off its list of changed sessions; loading unseals each record and hands it to
 * an import callback. The client and its master key must therefore exist before sessions are
 * loaded.
 */
#include "store/files.hpp"

#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <map>

namespace orvanta {

using namespace store_files;
namespace core_storage = orvanta_core::storage;

Result<void> save_prekeys_value(const fs::path& device_dir, ByteView key, const json& prekeys) {
  return write_sealed(device_dir / "prekeys.bin", key, core_storage::kPreKeysLabel, prekeys);
}

std::optional<json> load_prekeys(const fs::path& device_dir, ByteView key) {
  return open_sealed_file(device_dir / "prekeys.bin", key, core_storage::kPreKeysLabel);
}

// The saved argument may be null; otherwise it gains only the keys whose files were written, so a
// caller can tell them from the failed ones even when an error is returned.
Result<void> save_session_records(const fs::path& device_dir, ByteView key,
                                  const std::vector<SessionExport>& sessions,
                                  std::vector<SessionKey>* saved) {
  const fs::path dir = sessions_dir(device_dir);
  // Every record is attempted; the first failure is reported.
  Result<void> outcome;
  for (const auto& s : sessions) {
    auto written = write_sealed(dir / session_file_name(s.peer_login, s.peer_device_id), key,
                                core_storage::kSessionLabel, s.record);
    if (written && saved) saved->emplace_back(s.peer_login, s.peer_device_id);
    // outcome starts as a success, so this test holds only until the first failure is stored.
    if (!written && outcome) outcome = std::unexpected(written.error());
  }
  return outcome;
}

void load_session_records(
    const fs::path& device_dir, ByteView key,
    const std::function<void(const std::string&, const std::string&, const json&)>& import) {
  // A record is filed under the name of the identity inside it. Files named as before names
  // were unique are read too, unless the identity inside has its own file, which is newer; such
  // stale copies of old chain keys are removed.
  std::map<SessionKey, json> current;
  std::map<SessionKey, std::pair<json, std::vector<fs::path>>> older;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir(device_dir), ec);
  // A device without a sessions folder simply has nothing to import.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!has_extension(p, "bin")) continue;
    auto record = open_sealed_file(p, key, core_storage::kSessionLabel);
    // A file that does not open under this key and label, or holds no object, is skipped and left
    // on disk.
    if (!record || !record->is_object()) continue;
    const std::string* peer_login = orvanta_core::json::text_of(*record, "peer_login");
    if (!peer_login || peer_login->empty()) continue;
    const std::string* peer_device = orvanta_core::json::text_of(*record, "peer_device_id");
    // A record without a device id gets an empty one, which session_file_name also accepts, so
    // such records still have one fixed name.
    SessionKey id(*peer_login, peer_device ? *peer_device : std::string());
    if (p.filename() == session_file_name(id.first, id.second)) {
      current.insert_or_assign(std::move(id), std::move(*record));
    } else {
      // Several older files can hold one identity; the record read last replaces the earlier ones,
      // while all their paths are kept for removal.
      auto& entry = older[std::move(id)];
      entry.first = std::move(*record);
      entry.second.push_back(p);
    }
  }
  for (auto& [id, entry] : older) {
    // An older file goes only once its identity has a file under the present name. Until then its
    // record is imported and the file stays; the next save of that session writes the new name,
    // and the load after that removes the old file.
    if (current.contains(id)) {
      for (const fs::path& p : entry.second) fs::remove(p, ec);
      continue;
    }
    import(id.first, id.second, entry.first);
  }
  for (const auto& [id, record] : current) import(id.first, id.second, record);
}

// The result is a view into the client's master_key, so it must not outlive the client. Without a
// client it is empty, which is why the save functions here test for a client first.
orvanta_core::ByteView storage_key(const UserSession& session) {
  if (!session.client) return {};
  return orvanta_core::ByteView(session.client->master_key);
}

Result<void> save_prekeys(const UserSession& session) {
  if (!session.client) return std::unexpected(std::string("no keys to save"));
  return save_prekeys_value(session.device_dir, storage_key(session),
                            orvanta_core::client::export_prekeys(*session.client));
}

namespace {

// save_exported saves records and takes the saved ones off the client's list of changed ones.
Result<void> save_exported(const UserSession& session, const std::vector<SessionExport>& records) {
  std::vector<SessionKey> saved;
  auto outcome = save_session_records(session.device_dir, storage_key(session), records, &saved);
  // Only written sessions leave the changed set, so one whose write failed is exported again by
  // the next save_sessions.
  for (const SessionKey& k : saved) session.client->sessions.changed.erase(k);
  return outcome;
}

}  // namespace

Result<void> save_sessions(const UserSession& session) {
  if (!session.client) return std::unexpected(std::string("no sessions to save"));
  const auto& changed = session.client->sessions.changed;
  // The changed keys are copied into a vector for the export; the set itself shrinks later, in
  // save_exported.
  return save_exported(session, orvanta_core::session::export_named_sessions(
                                    session.client->sessions,
                                    std::vector<SessionKey>(changed.begin(), changed.end())));
}

Result<void> save_named_sessions(const UserSession& session, const std::vector<SessionKey>& keys) {
  if (!session.client) return std::unexpected(std::string("no sessions to save"));
  return save_exported(session,
                       orvanta_core::session::export_named_sessions(session.client->sessions, keys));
}

// A record that import_session does not accept is passed over without stopping the load, as its
// result is dropped.
void load_sessions(orvanta_core::client::Client& client, const fs::path& device_dir) {
  load_session_records(device_dir, orvanta_core::ByteView(client.master_key),
                       [&](const std::string& login, const std::string& device, const json& record) {
                         (void)orvanta_core::client::import_session(client, login, device, record);
                       });
}

// Without a client the prekeys field is still present, holding JSON null.
json device_recovery_record(const UserSession& session) {
  json prekeys = session.client ? orvanta_core::client::export_prekeys(*session.client) : json();
  return json{{"device_id", session.device_id}, {"prekeys", std::move(prekeys)}};
}

}  // namespace orvanta
