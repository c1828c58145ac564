// storage: every file the application keeps on disk.
//
// Layout under the application-data directory APP ($XDG_DATA_HOME/com.orvanta.messenger):
//   APP/account_settings.json                  settings (plain JSON)
//   APP/device_id                              this installation's device id
//   A = APP/crypto/<login>                     per account: trust.json
//   D = A/devices/<device id>                  per device: prekeys.bin, sessions/, pending/,
//                                              outbox/, resend/<peer>/, archive_pending/,
//                                              msg_checkpoint.json,
//                                              story_secrets.bin, cache/<kind>/<name>.bin
// Every name taken from outside input passes through sanitize_component or session_file_name,
// which keep it unique and within 255 bytes (media names are unique by their file id). Every file
// is written with atomic_write (temporary sibling, then rename); writes of one target within the
// process are serialised. Sealed files hold exactly the bytes of orvanta_core::storage::seal_value under the
// account's master key. Writers of keys, sessions, caches, history batches and the device id
// report failure; the other queues and settings drop errors, and readers fall back to empty values, so a damaged local
// file never stops a command.
//
//   auto dir = orvanta::device_store_dir(backend.config.data_dir, login, device_id);
//   orvanta::save_pending(*dir, master_key, mgid, entry);
#pragma once

#include "orvanta/config.hpp"
#include "orvanta/state.hpp"
#include "orvanta_core/bytes.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/session.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

namespace fs = std::filesystem;

// kAppIdentifier names the application-data directory.
inline constexpr std::string_view kAppIdentifier = "com.orvanta.messenger";

// ---- Paths and names ------------------------------------------------------------------------

// app_data_dir resolves APP anew from the environment ($XDG_DATA_HOME when absolute, else
// $HOME/.local/share, else the user database's home); it never falls back to a shared
// temporary directory. Creates nothing.
[[nodiscard]] Result<fs::path> app_data_dir();


// sanitize_component turns a text into a file-name-safe name of at most 240 bytes that no other
// text shares. A text of at most 48 characters keeps its plain form: letters, digits, '-' and
// '_' kept, every other character written as '~' and four lower-case hex digits. A longer text,
// or one with a character past U+FFFF or bytes that are not UTF-8, or the empty text, gets a cut
// of that form (the empty text: `fallback`), "~~" and 16 hex digits of SHA-256 of the whole text.
std::string sanitize_component(std::string_view text, std::string_view fallback);

// session_file_name names the session file of a peer device: "<login>__<device>.bin" from the two
// plain forms when both have them and the login's holds no "__" and does not end in '_';
// otherwise cuts of both, "~~", 16 hex digits of a hash of the pair, and ".bin". At most 255 bytes.
std::string session_file_name(std::string_view login, std::string_view device_id);

// sanitize_component_within is the plain form of the first 48 characters (no hash) cut to at
// most max_bytes: while it is longer, the characters before its extension (from the last '.')
// are dropped from the end, whole; an extension that does not fit by itself is then cut from
// its own end.
std::string sanitize_component_within(std::string_view text, std::string_view fallback,
                                      std::size_t max_bytes);

// device_store_dir is D = APP/crypto/<login>/devices/<device id>, or the folder an older
// version named for them when only that one exists. Creates nothing.
[[nodiscard]] Result<fs::path> device_store_dir(const DataDir& data, std::string_view login,
                                                std::string_view device_id);

// account_dir_of is A, the parent of D's parent (D itself when it has no such ancestor).
fs::path account_dir_of(const fs::path& device_dir);

// account_settings_path creates APP (an error there is ignored) and names the settings file.
[[nodiscard]] Result<fs::path> account_settings_path(const DataDir& data);

// device_id_path names APP/device_id.
[[nodiscard]] Result<fs::path> device_id_path(const DataDir& data);

fs::path sessions_dir(const fs::path& device_dir);
fs::path resend_dir(const fs::path& device_dir, std::string_view peer);
fs::path pending_path(const fs::path& device_dir, std::string_view message_group_id);
fs::path outbox_path(const fs::path& device_dir, std::string_view message_group_id);
fs::path cache_file_path(const fs::path& dir, std::string_view kind, std::string_view name);

// ---- Writing --------------------------------------------------------------------------------

// atomic_write writes bytes to a sibling with the extension "tmp", flushes it and renames it over
// path, creating missing parent directories. On failure the previous file stays whole and the
// operating system's error text is returned. Writers of one path within the process take turns.
[[nodiscard]] Result<void> atomic_write(const fs::path& path, orvanta_core::ByteView bytes);

// read_file_up_to reads a whole file; none when it holds more than limit bytes (it is not read
// past that). Failures give the system's text; a directory is a failure.
[[nodiscard]] Result<std::optional<std::string>> read_file_up_to(const fs::path& path,
                                                                 std::size_t limit);

// tmp_sibling is the temporary file atomic_write uses for path ("x.json" -> "x.tmp").
fs::path tmp_sibling(const fs::path& path);

// sync_directory flushes a directory, so that the renames into it so far survive a power loss.
[[nodiscard]] Result<void> sync_directory(const fs::path& dir);

// ---- Settings file --------------------------------------------------------------------------

// load_account_settings returns the parsed settings file, whatever JSON type it has; a missing,
// unreadable or non-JSON file (or no APP) gives an empty object.
nlohmann::json load_account_settings(const DataDir& data);

// save_account_settings writes the value as compact JSON; errors are dropped.
void save_account_settings(const DataDir& data, const nlohmann::json& value);

// update_account_settings loads the settings (a non-object starts as an empty object), lets
// `change` edit them and saves them; concurrent updates within the process take turns.
void update_account_settings(const DataDir& data,
                             const std::function<void(nlohmann::json&)>& change);

// set_last_account sets "last_account" to the login, or to null for none.
void set_last_account(const DataDir& data, std::optional<std::string_view> login);

// AccountSettings is the typed reading of the settings file, defaults applied.
struct AccountSettings {
  bool autologin = true;
  std::optional<std::string> last_account;
  bool presence_visible = false;
};
AccountSettings read_account_settings(const nlohmann::json& value);

// ---- Device identifier ----------------------------------------------------------------------

// load_or_create_device_id returns the stored device id (trimmed of Unicode white space), or
// makes, stores and returns a new 32-digit one; a new id that cannot be stored is an error. A
// file that is not UTF-8 is moved aside first.
[[nodiscard]] Result<std::string> load_or_create_device_id(const DataDir& data);

// store_device_id replaces the stored device id (a device restored from the server).
[[nodiscard]] Result<void> store_device_id(const DataDir& data, std::string_view device_id);

// trim_white_space drops leading and trailing characters with Unicode's White_Space property.
std::string_view trim_white_space(std::string_view text);

// ---- Prekeys and sessions -------------------------------------------------------------------

// save_prekeys_value seals the exported prekey store into D/prekeys.bin.
[[nodiscard]] Result<void> save_prekeys_value(const fs::path& device_dir, orvanta_core::ByteView key,
                        const nlohmann::json& prekeys);

// load_prekeys opens D/prekeys.bin; a missing or unreadable file gives none.
std::optional<nlohmann::json> load_prekeys(const fs::path& device_dir, orvanta_core::ByteView key);

// SessionExport is one session as the core exports it.
using SessionExport = orvanta_core::session::ExportedSession;

// SessionKey is (peer login, peer device id).
using SessionKey = orvanta_core::session::SessionKey;

// save_session_records seals each record into D/sessions/<session_file_name>; every record is
// attempted and the first failure reported. The keys of the records written go to `saved`.
[[nodiscard]] Result<void> save_session_records(const fs::path& device_dir, orvanta_core::ByteView key,
                          const std::vector<SessionExport>& sessions,
                          std::vector<SessionKey>* saved = nullptr);

// load_session_records opens every D/sessions/*.bin and hands each record whose "peer_login"
// is not empty to `import` (peer login and device id are taken from the record, not the name).
// A file named otherwise than session_file_name of the identity inside (an older name) counts
// only when that identity has no file of its own name, and is removed when it has.
void load_session_records(
    const fs::path& device_dir, orvanta_core::ByteView key,
    const std::function<void(const std::string& peer_login, const std::string& peer_device_id,
                             const nlohmann::json& record)>& import);

// The session-level forms below are called while holding AppData::session, which also keeps
// calls into the one core client from overlapping.

// storage_key is the key material of every sealed store of the session: the master key.
orvanta_core::ByteView storage_key(const UserSession& session);

// save_prekeys seals the client's exported prekey store into the session's device directory.
[[nodiscard]] Result<void> save_prekeys(const UserSession& session);

// save_sessions seals every session changed since it was last saved, one file each (files of
// sessions the client no longer holds stay); those saved are no longer marked changed.
[[nodiscard]] Result<void> save_sessions(const UserSession& session);

// save_named_sessions seals the sessions of the given keys that the client holds, as
// save_sessions does: an operation saves what it touched, whatever else failed to save.
[[nodiscard]] Result<void> save_named_sessions(const UserSession& session,
                                               const std::vector<SessionKey>& keys);

// load_sessions imports every readable session file of device_dir into the client.
void load_sessions(orvanta_core::client::Client& client, const fs::path& device_dir);

// device_recovery_record is {"device_id", "prekeys"} for the recovery blob on the server.
nlohmann::json device_recovery_record(const UserSession& session);

// ---- Queues ---------------------------------------------------------------------------------

// save_pending seals a pending entry into D/pending/<mgid>.json; errors are dropped.
void save_pending(const fs::path& device_dir, orvanta_core::ByteView key,
                  std::string_view message_group_id, const nlohmann::json& value);

// save_resend_entry prunes the peer's resend directory (unless a save did within the last
// kResendPruneInterval), then seals the entry into D/resend/<peer>/<mgid>.json, replacing an
// older entry of that id; errors are dropped.
void save_resend_entry(const Clock& clock, const fs::path& device_dir,
                       orvanta_core::ByteView key,
                       std::string_view peer, std::string_view message_group_id,
                       const nlohmann::json& value);

// kResendMaxAge is how long a resend entry is kept after it was last written.
inline constexpr std::chrono::seconds kResendMaxAge{2592000};
// kResendPruneInterval is how often the saves of one process prune one resend directory.
inline constexpr std::chrono::seconds kResendPruneInterval{60};

// prune_resend removes entries of a resend directory last written more than 30 days ago.
void prune_resend(const Clock& clock, const fs::path& dir);

// queue_json_files lists, in directory order, the files of dir whose extension is exactly
// "json"; temporary leftovers and everything else are skipped.
std::vector<fs::path> queue_json_files(const fs::path& dir);

// sort_queue_files_by_mtime orders paths by modification time, earliest first; a path whose
// time cannot be read comes before all others, and equal times keep their order (stable).
void sort_queue_files_by_mtime(std::vector<fs::path>& paths);

// read_queue_entry reads a pending or resend entry: sealed, or plain JSON as written before
// entries were sealed. Unreadable entries give none.
std::optional<nlohmann::json> read_queue_entry(const fs::path& path, orvanta_core::ByteView key);

// ---- History copies waiting for upload -------------------------------------------------------
// A receive step seals the archive entries of what it opened into one batch file before it saves
// the sessions that spent the message keys; a batch leaves only when the server took it.

// save_archive_pending seals {"entries": entries} into a new D/archive_pending/<ms>-<id>.json
// and names it.
[[nodiscard]] Result<fs::path> save_archive_pending(const Clock& clock, const fs::path& device_dir,
                                                orvanta_core::ByteView key,
                                                const nlohmann::json& entries);

// archive_pending_files lists the batches, oldest first.
std::vector<fs::path> archive_pending_files(const fs::path& device_dir);

// remove_archive_pending drops a batch the server accepted; errors are dropped.
void remove_archive_pending(const fs::path& path);

// read_archive_pending reads a batch: the system's text when it could not be read (it may be
// read later), none when it was read but does not open or parse (it never will).
[[nodiscard]] Result<std::optional<nlohmann::json>> read_archive_pending(const fs::path& path,
                                                                         orvanta_core::ByteView key);

// set_aside_archive_pending renames a batch the server refused for good to "<name>.refused",
// out of the queue but kept; errors are dropped.
void set_aside_archive_pending(const fs::path& path);

// drop_archive_pending_peer removes the entries under one peer handle from a batch: the batch
// is rewritten without them, or removed when nothing else is left. A batch that is gone or
// cannot be read is left as it is.
[[nodiscard]] Result<void> drop_archive_pending_peer(const fs::path& path, orvanta_core::ByteView key,
                                                     std::string_view peer_handle);

// claim_archive_pending gives one user of this process at a time (an upload, a rewrite) a
// batch; false while another holds it. release_archive_pending hands it back.
bool claim_archive_pending(const fs::path& path);
void release_archive_pending(const fs::path& path);

// kQueueLeftoverAge is how old a temporary file of the queues must be to count as left by a
// write that never finished.
inline constexpr std::chrono::seconds kQueueLeftoverAge{60};

// remove_queue_leftovers removes the temporary files of D/pending and D/archive_pending last
// written more than kQueueLeftoverAge ago (writes that a killed process never renamed).
void remove_queue_leftovers(const Clock& clock, const fs::path& device_dir);

// ---- Story keys -----------------------------------------------------------------------------

// kStorySecretMaxAgeMs: an entry older than this is dropped when a new story key is stored.
inline constexpr int64_t kStorySecretMaxAgeMs = 86399999;

// load_story_secrets opens D/story_secrets.bin; any failure gives an empty object.
nlohmann::json load_story_secrets(const fs::path& device_dir, orvanta_core::ByteView key);

// save_story_secret drops expired and malformed entries and stores the key of one story,
// stamped with the clock's time; errors are dropped.
void save_story_secret(const Clock& clock, const fs::path& device_dir, orvanta_core::ByteView key,
                       int64_t story_id,
                       orvanta_core::ByteView story_key);

// ---- Caches ---------------------------------------------------------------------------------

// write_cache_value seals a value into dir/cache/<kind>/<name>.bin; the write's error text when
// it did not reach the disk (most callers may drop it: a cache is rebuilt).
Result<void> write_cache_value(const fs::path& dir, orvanta_core::ByteView key, std::string_view label,
                               std::string_view kind, std::string_view name, const nlohmann::json& value);
std::optional<nlohmann::json> read_cache_value(const fs::path& dir, orvanta_core::ByteView key,
                                               std::string_view label, std::string_view kind,
                                               std::string_view name);
// clear_cache_kind removes dir/cache/<kind> with everything in it; errors are dropped.
void clear_cache_kind(const fs::path& dir, std::string_view kind);

// ---- Trust store and message checkpoint -----------------------------------------------------
// Plain JSON objects. A file that exists but does not parse is moved aside (to
// "<name>.corrupt-<ms>") rather than replaced by an empty store on the next write.

nlohmann::json load_trust_store(const fs::path& device_dir);
void save_trust_store(const fs::path& device_dir, const nlohmann::json& value);
// update_trust_store loads, edits and saves the trust store; updates within the process take turns.
void update_trust_store(const fs::path& device_dir,
                        const std::function<void(nlohmann::json&)>& change);

nlohmann::json load_msg_checkpoint(const fs::path& device_dir);
void save_msg_checkpoint(const fs::path& device_dir, const nlohmann::json& value);
// advance_msg_checkpoint records the last message id seen from a contact; it never goes down.
void advance_msg_checkpoint(const fs::path& device_dir, std::string_view contact,
                            int64_t message_id);

}  // namespace orvanta
