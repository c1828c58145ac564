// messaging: receiving a contact's new messages, the chat history folded from the account's
// sealed archive, the cached chat, the chat list's previews and the older poll by message id.
//
//   register_messaging_handlers(dispatcher, send_reset);   // send_reset sends a control object
//
// A chat's history lives in three places: the account's archive on the server (sealed records
// under a peer handle), the device's sealed message cache per contact, and the device's
// checkpoint per contact (the highest server message id already fetched). Receive steps and
// history loads of one contact take turns, and the checkpoint never goes down.
#pragma once

#include "orvanta/lib.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvanta {

// ControlSender sends one control object to every device of a login; its outcome is not read.
using ControlSender =
    std::function<asio::awaitable<void>(Backend&, SessionContext, std::string, Json)>;

// kResetThrottleMs is the least time between two session-reset replies to one login.
inline constexpr int64_t kResetThrottleMs = 30000;

// throttle_key_at tells whether the key may pass at now_ms (at least kResetThrottleMs after the
// last pass) and records the pass; one map for the whole process.
bool throttle_key_at(std::string_view key, int64_t now_ms);
// throttle_key is throttle_key_at with the clock's time.
bool throttle_key(const Clock& clock, std::string_view key);

// parse_file_id_key reads a cache "file_meta" key: optional sign, one or more decimal digits,
// nothing else, within the signed 64-bit range.
std::optional<int64_t> parse_file_id_key(std::string_view key);

// FileMetaEntries are files with their metadata, gathered before they go into AppData.
using FileMetaEntries = std::vector<std::pair<FileMetaKey, Json>>;

// cached_file_metas are the file metadata of a contact's cache. Its "file_meta" map is per chat
// and keyed by file id alone, so each entry goes under the side whose records show the file: the
// contact, or own; an entry no record shows is left out.
FileMetaEntries cached_file_metas(const Json& cache, std::string_view own, std::string_view contact);

// sort_by_client_timestamp orders records stably by their "client_timestamp" text, byte by
// byte; a record without a text timestamp sorts as the empty text.
void sort_by_client_timestamp(std::vector<Json>& records);

// checkpoint_of reads a contact's member of the checkpoint: a signed 64-bit integer, else 0.
int64_t checkpoint_of(const Json& checkpoint, std::string_view contact);

// MergeMap gathers a chat's records by message group id; the first record of a key stays.
class MergeMap {
 public:
  bool contains(const std::string& key) const { return index_.contains(key); }
  // insert keeps the record unless the key is taken; true when it was kept.
  bool insert(const std::string& key, std::string time, Json record);
  // take gives the records sorted stably by time text from the order they were kept in, so
  // records of the same second stay in the order they arrived.
  std::vector<Json> take();

 private:
  std::unordered_set<std::string> index_;
  std::vector<std::pair<std::string, Json>> items_;
};

// time_text_of is a cached record's time: "client_timestamp", else "timestamp", else "".
std::string time_text_of(const Json& record);

// preview_of builds the chat list's preview of one opened history record.
Json preview_of(const Json& record, std::string_view own_login, std::string_view peer_login);

// upload_queued_archive sends the history copies that receive steps of this device left queued
// (their upload failed or never ran); the outbox flush runs it as well.
asio::awaitable<void> upload_queued_archive(Backend& backend, SessionContext ctx);

// register_messaging_handlers installs fetch_new_messages, load_messages,
// load_messages_cached, load_previews and poll_messages.
void register_messaging_handlers(Dispatcher& dispatcher, ControlSender send_control);

}  // namespace orvanta
