// receiving internals: what the steps of this folder share — the contact turns, the session
// copy a step works from, the listed messages prepared and opened under a snapshot of the
// sessions, the history copies queued for upload, the chat cache write, the checkpoint and the
// session resets. Only the files of receiving/ include it.
//
//   co_await contact_locks().acquire(key);  ContactTurn turn{key};   // one step per contact
//   open_messages(session, app, sd, contact, prepared, st, &merge, KnownRecords());
#pragma once

#include "receiving/history.hpp"
#include "receiving/receive.hpp"

#include "store/storage.hpp"

#include "orvanta/lib.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvanta::receiving_detail {

namespace cj = orvanta_core::json;
namespace core_client = orvanta_core::client;
namespace core_storage = orvanta_core::storage;
using orvanta_core::storage::kFileCacheLabel;
using orvanta_core::storage::kMessageCacheLabel;

inline constexpr std::string_view kMessagesKind = "messages";

// text_or_empty is the member's text, else the empty text.
std::string text_or_empty(const Json& object, std::string_view key);

// present_not_null tells whether the member is there and not null.
bool present_not_null(const Json& object, std::string_view key);

// ContactLocks lets the receive steps and history loads of one contact take turns without
// holding a thread: a waiter sleeps on the holder's timer, which the holder cancels on release.
class ContactLocks {
 public:
  struct Entry {
    bool held = false;
    std::shared_ptr<asio::steady_timer> wake;
  };

  asio::awaitable<void> acquire(std::string key);
  void release(const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// contact_locks is the one table of turns of the process.
ContactLocks& contact_locks();

// ContactTurn holds a contact's turn until it goes away.
struct ContactTurn {
  std::string key;
  ~ContactTurn();
};

// is_caller tells whether the logged-in session is still the one ctx was taken from.
bool is_caller(const std::optional<UserSession>& s, const SessionContext& ctx);

// SessionData is what a step copies from the session under one lock.
struct SessionData {
  SessionContext ctx;
  fs::path device_dir;
  orvanta_core::SecretBytes master_key;
};

// session_data copies the caller's session; fails as not logged in when it is another's.
AppResult<SessionData> session_data(AppData& app, const SessionContext& ctx);

// store_file_metas puts the entries into AppData.file_metas while the session is still the
// caller's: a load that waited across a logout and another login must not leave one account's
// file keys with the other. Fails as not logged in otherwise.
AppResult<void> store_file_metas(AppData& app, const SessionContext& ctx, FileMetaEntries& entries);

// ReceiveState is the working state of one receive step or history load.
struct ReceiveState {
  std::vector<Json> records;   // the receive step's records, in the server's order
  std::vector<bool> fresh;     // per record: not stored yet (a stored one is only shown again)
  int64_t unopened = 0;        // listed messages that did not open (repeats of opened ones aside)
  Json controls = Json::array();
  Json archive_entries = Json::array();
  std::map<std::string, Json> new_file_meta;
  std::vector<std::pair<std::string, std::string>> reset_candidates;
  std::map<std::string, std::string> peer_handles;  // one keyed hash per peer and step
  int64_t max_id = 0;
};

// SealedClaim is the sender a sealed envelope names for itself, read before the core opens it.
struct SealedClaim {
  std::string login;
  std::string device;
  std::string sik;  // the certificate's signing key, base64 as carried
};

// Prepared is a step's listed messages with their wires parsed once, the claims of the sealed
// ones (by position), and the signing key the server publishes for every claimed login met
// without a session (none when it published no usable key).
struct Prepared {
  std::vector<Json> messages;
  std::vector<std::optional<SealedClaim>> claims;
  std::map<std::string, std::optional<orvanta_core::Bytes>> published;
};

// prepare_messages parses the listed wires and, for every sealed envelope from a sender we hold
// no session with, asks the server once per claimed login which signing key that login
// publishes. The claims are read under the session lock; the requests run without it. Every
// message is looked at, stored ones too: they are opened again. "No such user" (404, or a reply
// without "success") means no published key; a request that fails otherwise fails the step
// before anything is opened or written, so the next step sees the same messages again.
asio::awaitable<AppResult<Prepared>> prepare_messages(Backend& backend, const SessionContext& ctx, Json list);

// first_contact_refusal tells why a sealed envelope may not be opened: a sender we hold no
// session with must certify with the very key the server publishes for the login it claims,
// or anyone could start a conversation under another person's name.
std::optional<std::string> first_contact_refusal(const core_client::Client& client, const Prepared& p,
                                                 std::size_t i);

// KnownRecords are the cached records of listed messages, by message key: a message stored
// before a crash came before its session save is listed again and opens again, but must not be
// stored twice. Its step never finished, so the page has not shown it yet.
using KnownRecords = std::unordered_map<std::string, Json>;

// StepSnapshot is what opening a step's messages may change in the core: the sessions of the
// devices the messages name (with their unsaved marks), the prekey store and the buffered wires.
// A step whose messages reached no disk puts them back, so the next step opens the same messages
// with the same keys.
struct StepSnapshot {
  orvanta_core::session::SessionSnapshot sessions;
  orvanta_core::prekeys::PrekeyStore prekeys;
  decltype(orvanta_core::session::SessionManager::inbound_buffer) buffered;
  std::size_t buffered_bytes = 0;
};

// take_snapshot copies what opening the prepared messages may change.
StepSnapshot take_snapshot(const core_client::Client& client, const Prepared& prepared);

// open_messages is the opening pass, run while the caller holds the session lock: every listed
// message counts for the maximum id and is opened, so that the sessions spend their keys in
// order; chat records of the contact (or copies from the own devices) are kept, through `merge`
// when given. A message whose key `merge` or `known` already holds is opened but not stored or
// queued again; without `merge` its cached record is shown again. What does not open is
// counted and logged. Nothing is saved here: the caller stores what was opened before it saves
// the sessions.
void open_messages(UserSession& session, AppData& app, const SessionData& sd, const std::string& contact,
                   const Prepared& prepared, ReceiveState& st, MergeMap* merge, const KnownRecords& known);

// QueuedBatch is a batch a step has just queued, still in memory, so that its upload need not
// read it back while the file is as written (a cleared chat rewrites it smaller). An empty path:
// the queue could not be written, and the copies go only from here.
struct QueuedBatch {
  fs::path path;
  Json entries;
  std::uintmax_t size = 0;
};

// Queued is what a step queued: its batches, whether any of them is durable (written and its
// folder synced), and the first error on the way.
struct Queued {
  std::vector<QueuedBatch> batches;
  bool durable = false;
  std::optional<std::string> error;
};

// queue_archive_copies seals the step's history copies into the device's pending queue, at most
// kArchiveBatchEntries per batch, so that they survive until the server has taken them. The
// queue's folder is synced once, after the last batch.
Queued queue_archive_copies(const Clock& clock, const SessionData& sd, ReceiveState& st);

// upload_archive_copies sends the queued history copies, oldest batch first, one request per
// batch; a batch leaves the queue only when the server accepted it. A batch the server refuses
// for good is set aside so that it does not hold back the later ones; any other failure stops
// the round, and the rest waits for the next receive step or outbox flush. A batch that cannot
// be read now stays; one that was read and does not open is dropped.
asio::awaitable<void> upload_archive_copies(Backend& backend, const SessionData& sd,
                                           std::vector<QueuedBatch> fresh = {});

// send_resets sends the session-reset replies.
asio::awaitable<void> send_resets(Backend& backend, const SessionData& sd, ReceiveState& st,
                                  const ControlSender& send_control);

// advance_checkpoint raises the contact's member, never lowering it, while the session is
// still the caller's.
AppResult<void> advance_checkpoint(AppData& app, const SessionData& sd, const std::string& contact,
                                   int64_t since, int64_t max_id);

// wants_thumbnail tells an image-only or video record, which shows with its thumbnail.
bool wants_thumbnail(const Json& record);

// attach_thumbnails fills "file_info"."thumbnail" of image and video records, at most eight
// fetched at once; a cached picture costs no request.
asio::awaitable<void> attach_thumbnails(Backend& backend, const SessionData& sd,
                                        std::vector<Json>& records);

// records_json moves the records into one JSON array.
Json records_json(std::vector<Json>&& records);

// CacheWrite is how far a step's write of the contact's cache got.
struct CacheWrite {
  bool durable = false;  // written and its folder synced
  std::optional<std::string> error;
};

// write_chat_cache writes the contact's cache and syncs its folder.
CacheWrite write_chat_cache(const SessionData& sd, const std::string& contact, const Json& value);

// settle_sessions ends an opening pass, under the session lock. When the pass opened something
// to keep and neither the cache nor the queue holds it on disk, or the sessions cannot be saved,
// the sessions go back to the snapshot (the next step opens the same messages with the same
// keys) and the step fails with the write's error; the checkpoint must not move then.
AppResult<void> settle_sessions(UserSession& session, StepSnapshot&& snap, bool to_keep, const CacheWrite& cache,
                                const Queued& queued);

// with_unopened adds the count of listed messages that did not open to a step's result.
Json with_unopened(Json result, int64_t unopened);

// SinceReply is the contact's checkpoint and the server's answer to the request from it.
struct SinceReply {
  int64_t since = 0;
  Json reply;
};

// messages_since reads the checkpoint and asks for what came after it.
asio::awaitable<AppResult<SinceReply>> messages_since(Backend& backend, const SessionContext& ctx,
                                                      const SessionData& sd, const std::string& contact);

}  // namespace orvanta::receiving_detail
