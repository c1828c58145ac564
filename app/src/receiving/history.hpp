// history: the history load — the chat folded from the device's cache, the account's sealed
// archive after the cache's position and the messages after the checkpoint, merged by message
// group id and ordered by time text, then written back as the contact's cache.
//
//   MergeMap merge;  merge.insert(mgid, time_text_of(record), record);
//   std::vector<Json> chat = merge.take();   // stable by time text
#pragma once

#include "receiving/receive.hpp"

#include "orvanta/lib.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvanta {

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

// load_messages (contactLogin) -> {"controls", "messages"}: the history load for one contact,
// with "unopened": n when n listed messages did not open.
Task load_messages(Backend& backend, CommandCall& call, SharedSender sender);

}  // namespace orvanta
