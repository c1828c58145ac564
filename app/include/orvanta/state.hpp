// state: the application's shared in-memory state and the session guard.
//
// One `AppData` lives for the whole process and is handed to every command. Its fields
// each have their own lock; there is no lock over the whole record. Lock rules:
//   - a lock is held for one short synchronous step and never across a wait;
//   - at most two locks at once, and then `session` before `file_metas` or `shown_keys`;
//   - `uploads` is never held together with another lock.
//
//   auto ctx = orvanta::require_session(app);   // copies; no lock held afterwards
//   if (!ctx) return std::unexpected(ctx.error());
#pragma once

#include "orvanta/error.hpp"
#include "orvanta/secret_string.hpp"
#include "orvanta_core/bytes.hpp"
#include "orvanta_core/primitives.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta_core::client {
struct Client;
}

namespace orvanta {

using orvanta_core::Result;

// kNotLoggedIn is the error text of every command that needs a login when nobody is logged in.
inline constexpr std::string_view kNotLoggedIn = "не выполнен вход";

// Guarded holds a value that is only reachable through its own lock.
template <class T>
class Guarded {
 public:
  // Access is the locked view of the value; the lock is released when it goes away.
  class Access {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // lock waits for the lock and returns the locked view.
  Access lock() { return Access(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// UserSession is the logged-in account. Only the login step builds one.
struct UserSession {
  // client holds the device identity, prekeys, peer sessions and the master key. The core keeps
  // no locks: use it only while holding AppData::session.
  std::shared_ptr<orvanta_core::client::Client> client;
  SecretString session_token;
  std::string login;
  std::string device_id;
  std::filesystem::path device_dir;
  int64_t user_id = 0;
};

// SessionContext is the snapshot of a session that a command takes into its network work.
struct SessionContext {
  std::string device_id;
  SecretString session_token;
  int64_t user_id = 0;
  std::string login;
};

// UploadState is one chunked upload in progress, kept under the server's file id.
struct UploadState {
  orvanta_core::Key32 file_key;
  // hasher runs over the plaintext of every sealed chunk, in sealing order.
  orvanta_core::primitives::Sha256 hasher;
  std::array<uint8_t, 8> base_nonce{};
  uint64_t plain_bytes = 0;
  uint64_t cipher_bytes = 0;  // also the offset of the next chunk in the stored file
  uint32_t next_index = 0;

  // fresh returns a state with a new random key and base nonce, an empty hash and zero counters.
  static UploadState fresh();
  // add_chunk records one sealed chunk: its plaintext enters the hash and the counters move on.
  void add_chunk(orvanta_core::ByteView plaintext, uint64_t ciphertext_size);
  // finish_hash returns the SHA-256 of all plaintext so far (the running state is left as is).
  orvanta_core::Array32 finish_hash() const;
};

// FileOwner is whom a file's metadata came from: the login whose message carried it (the user's
// own for their uploads and forwards), or the user id of the author of another user's story.
struct FileOwner {
  std::string sender;
  int64_t story_author = 0;
  auto operator<=>(const FileOwner&) const = default;
  bool named() const { return !sender.empty() || story_author != 0; }
};
// FileMetaKey names a file's metadata by its id and its owner. A peer's message can only set
// metadata under that peer's name, so it never answers for another sender's file of the same id.
struct FileMetaKey {
  int64_t file_id = 0;
  FileOwner owner;
  auto operator<=>(const FileMetaKey&) const = default;
};
// FileMetas maps a file to the attachment metadata (JSON object) seen in a message or story.
using FileMetas = std::map<FileMetaKey, nlohmann::json>;
// find_file_meta is the metadata of owner's file file_id. For an unnamed owner it is the entry
// under the own login, else the id's entry when there is exactly one; null when none answers.
const nlohmann::json* find_file_meta(const FileMetas& metas, const FileOwner& owner, std::string_view own,
                                     int64_t file_id);
// Uploads maps a file id to its chunked upload.
using Uploads = std::map<int64_t, UploadState>;
// ShownKeys maps a peer login to the identity key text its safety number was last shown for.
using ShownKeys = std::map<std::string, std::string>;

// AppData is the process's shared state.
struct AppData {
  Guarded<std::optional<UserSession>> session;
  Guarded<FileMetas> file_metas;
  Guarded<Uploads> uploads;
  // shown_keys is what a verification without a scan code records: the key the user was shown.
  Guarded<ShownKeys> shown_keys;
};

// require_session returns a copy of the session's identifiers, or fails with kNotLoggedIn.
[[nodiscard]] AppResult<SessionContext> require_session(AppData& app);

// SessionSnapshot is what a command that seals or opens account records takes at its start:
// the session's identifiers and a private copy of its master key, taken under one lock.
struct SessionSnapshot {
  SessionContext ctx;
  orvanta_core::SecretBytes master_key;
};

// snapshot_session takes the snapshot, or fails with kNotLoggedIn.
[[nodiscard]] AppResult<SessionSnapshot> snapshot_session(AppData& app);

// is_current_session tells whether the logged-in session is still the one ctx was taken from
// (same login and device id). Commands check it when they take the session again after a wait.
[[nodiscard]] bool is_current_session(AppData& app, const SessionContext& ctx);

// own_master_key copies the master key out of the session ctx was taken from; none when that
// session is gone or was replaced, so one account's key never serves another account's command.
[[nodiscard]] std::optional<orvanta_core::SecretBytes> own_master_key(AppData& app, const SessionContext& ctx);

// replace_session installs a new login session. File metadata, shown keys and uploads of the
// previous one are dropped so that one account's file keys or peers never serve another.
void replace_session(AppData& app, UserSession session);

// clear_session empties the session (logout) and drops file metadata, shown keys and uploads.
void clear_session(AppData& app);

// clear_session_if empties the session only while it is still the one ctx was taken from;
// returns whether it did.
bool clear_session_if(AppData& app, const SessionContext& ctx);

}  // namespace orvanta
