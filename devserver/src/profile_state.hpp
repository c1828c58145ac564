// profile_state: what the server keeps per account for user blobs, the avatar, the login
// sessions' bookkeeping and the cleanup interval of ended sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace orvanta_devserver {

// StoredBlob is one user blob: opaque ciphertext and nonce with the server's version.
struct StoredBlob {
  int64_t version = 0;
  std::string ciphertext;
  std::string nonce;
};

// SessionRecord is the bookkeeping of one login session, active or ended.
struct SessionRecord {
  std::string session_id;
  int64_t user_id = 0;
  uint64_t order = 0;  // creation order, for a stable list
  std::chrono::system_clock::time_point last_used;
  std::optional<std::chrono::system_clock::time_point> ended;
};

// kDefaultCleanupInterval is the cleanup interval of an account that never set one (a day).
inline constexpr int64_t kDefaultCleanupInterval = 86400;

struct ProfileState {
  std::map<std::pair<int64_t, std::string>, StoredBlob> blobs;  // (user id, kind)
  std::map<int64_t, std::string> avatars;                       // user id -> base64
  std::map<int64_t, int64_t> cleanup_intervals;                 // user id -> seconds
  std::map<std::string, SessionRecord> session_records;         // by token, also ended ones
  uint64_t next_session_order = 1;
};

}  // namespace orvanta_devserver
