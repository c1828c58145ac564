/*
 * Builds one contact's chat for display. load_messages checks the call and the session, then
 * load_history holds the contact's turn while it fills a MergeMap from the device cache, then from
 * the archive entries after the cached position, then from the messages listed after the
 * checkpoint. The first record of a key stays, so that order decides which copy wins. The merged
 * chat is written back as the cache before the sessions are settled, and the checkpoint moves only
 * after that. File metadata goes to AppData by file id and owner, but to the cache by file id
 * alone.
 */
#include "receiving/history.hpp"

#include "receiving/internal.hpp"

#include "media/files.hpp"
#include "net/session_post.hpp"
#include "render/message_record.hpp"
#include "store/storage.hpp"

#include <algorithm>
#include <charconv>

namespace orvanta {
namespace receiving_detail {
namespace {

// record_from_entry turns one opened archive record into a page record (none without a group id).
std::optional<Json> record_from_entry(FileMetaEntries& metas, const Json& entry, const Json& record,
                                      std::string_view own, std::string_view contact,
                                      std::map<std::string, Json>& file_meta, std::string& mgid,
                                      std::string& time) {
  if (const std::string* g = cj::text_of(record, "message_group_id")) mgid = *g;
  else mgid = text_or_empty(entry, "message_group_id");
  // Without a key the record could not be matched with its cached or newly listed copy. time is
  // still unset on this path, so the caller tests the result before using it.
  if (mgid.empty()) return std::nullopt;
  const std::string* kind = cj::text_of(record, "kind");
  const std::string* sender_text = cj::text_of(record, "sender_login");
  // A record of kind "sent" belongs to own even when it names another sender; one with neither
  // that kind nor a sender is taken as the contact's.
  const std::string sender = kind && *kind == "sent" ? std::string(own)
                             : sender_text           ? *sender_text
                                                     : std::string(contact);
  const std::string text = text_or_empty(record, "text");
  if (const std::string* t = cj::text_of(record, "client_timestamp")) time = *t;
  else time = text_or_empty(entry, "created_at");
  // dump gives the JSON text, so a numeric 17 becomes "archive_17" and a missing id
  // "archive_null". The member check comes first because [] on a const Json needs an existing key.
  Json id = "archive_" + (cj::member(entry, "archive_id") ? entry["archive_id"].dump() : "null");
  const auto file_id = cj::as_i64(cj::member(record, "file_id"));
  Json out;
  if (file_id && present_not_null(record, "file_meta")) {
    const Json& meta = record["file_meta"];
    // The owner is part of this key, so equal file ids of the two sides stay apart here, while
    // file_meta keeps just the latest entry of an id.
    metas.emplace_back(FileMetaKey{*file_id, FileOwner{sender}}, meta);
    file_meta[std::to_string(*file_id)] = meta;
    out = build_file_message_json(std::move(id), sender, text, time, Json(mgid), *file_id, meta);
  } else {
    out = build_ui_message(std::move(id), sender, text, time, Json(mgid));
  }
  if (present_not_null(record, "reply_to")) out["reply_to"] = record["reply_to"];
  if (present_not_null(record, "forward_from")) out["forward_from"] = record["forward_from"];
  return out;
}

// load_history is the history load for one contact: cache, archive, new messages, merged.
asio::awaitable<AppResult<Json>> load_history(Backend& backend, SessionContext ctx, std::string contact,
                                              const ControlSender& send_control) {
  auto sd = session_data(backend.data, ctx);
  if (!sd) co_return fail(sd.error());
  // The turn spans the cache read and the rewrite, awaits included, so another load of this chat
  // cannot write in between. The folder in the key keeps the same contact under another device
  // folder independent.
  co_await contact_locks().acquire(sd->device_dir.string() + '\n' + contact);
  // Built right after acquire, so that its destructor gives the turn back on each co_return below.
  ContactTurn turn{sd->device_dir.string() + '\n' + contact};

  MergeMap merge;
  std::map<std::string, Json> file_meta;
  FileMetaEntries metas;
  int64_t archive_pos = 0;
  if (auto cache = read_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind,
                                    contact);
      cache) {
    archive_pos = cj::as_i64(cj::member(*cache, "archive_id")).value_or(0);
    if (const Json* msgs = cj::member(*cache, "msgs"); msgs && msgs->is_array()) {
      for (const Json& r : *msgs) {
        std::string key = text_or_empty(r, "message_group_id");
        if (key.empty()) {
          // Records that came without a group id keep the key of their server id.
          const Json* id = cj::member(r, "id");
          if (!id) continue;
          // A numeric id 17 gives "id_17"; the prefix keeps such keys apart from plain numeric
          // group ids.
          key = "id_" + id->dump();
        }
        merge.insert(key, time_text_of(r), r);
      }
    }
    if (const Json* fm = cj::member(*cache, "file_meta"); fm && fm->is_object()) {
      for (const auto& [k, v] : fm->items()) file_meta[k] = v;
    }
    metas = cached_file_metas(*cache, ctx.login, contact);
  }
  // This also catches a session that changed while the load waited for its turn. The call empties
  // metas, so the second one below adds the archive's files alone.
  if (auto stored = store_file_metas(backend.data, ctx, metas); !stored) co_return fail(stored.error());

  Json fetch = Json::object();
  fetch["peer_handle"] = core_storage::archive_peer_handle(sd->master_key, contact);
  fetch["since_archive_id"] = archive_pos;
  auto fetched = co_await post_session(backend.config, ctx, "archive_fetch", std::move(fetch));
  // A failed fetch does not fail the load: the cached chat is still used, and archive_pos stays,
  // so the next load asks from the same position.
  if (fetched && cj::is_true(*fetched, "success")) {
    if (const Json* entries = cj::member(*fetched, "entries"); entries && entries->is_array()) {
      for (const Json& e : *entries) {
        auto record = core_storage::archive_decrypt(sd->master_key, text_or_empty(e, "ciphertext"),
                                                    text_or_empty(e, "nonce"));
        if (!record) continue;
        // Raised before the group id is looked at, so an opened record that gives no page record
        // is not fetched again. From 40, opened entries 41 and 43 leave the position at 43.
        if (auto aid = cj::as_i64(cj::member(e, "archive_id")); aid && *aid > archive_pos) archive_pos = *aid;
        std::string mgid, time;
        auto page = record_from_entry(metas, e, *record, ctx.login, contact, file_meta, mgid, time);
        if (page) merge.insert(mgid, time, std::move(*page));
      }
    }
  }
  if (auto stored = store_file_metas(backend.data, ctx, metas); !stored) co_return fail(stored.error());

  // Asked after the archive is merged, so that open_messages finds the archive's keys in merge and
  // does not store those messages a second time.
  auto asked = co_await messages_since(backend, ctx, *sd, contact);
  if (!asked) co_return fail(std::move(asked.error()));
  const int64_t since = asked->since;
  Json& reply = asked->reply;

  ReceiveState st;
  st.max_id = since;
  std::vector<Json> list;
  Queued queued;
  // rewrite_cache replaces the contact's cache with the merged chat.
  auto rewrite_cache = [&] {
    list = merge.take();
    Json fm = Json::object();
    for (auto& [k, v] : file_meta) fm[k] = std::move(v);
    Json msgs = Json::array();
    for (const auto& r : list) msgs.push_back(r);
    Json value = {{"archive_id", archive_pos}, {"file_meta", std::move(fm)}, {"msgs", std::move(msgs)}};
    return write_chat_cache(*sd, contact, value);
  };
  // Without success no session has been touched, so the other branch just caches what the cache
  // and archive gave and ignores the write's result.
  if (cj::is_true(reply, "success")) {
    Json listed = reply.is_object() && reply.contains("messages") ? std::move(reply["messages"]) : Json();
    // The requests this needs run before the session lock is taken; from the lock to the end of
    // the block nothing awaits.
    auto prepared = co_await prepare_messages(backend, ctx, std::move(listed));
    if (!prepared) co_return fail(std::move(prepared.error()));
    // As in the receive step: copies queued and the chat cached before the sessions are saved;
    // messages the chat already holds (from the cache or the archive) are opened, not stored.
    auto s = backend.data.session.lock();
    if (!is_caller(*s, ctx)) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    // Must come before open_messages, or settle_sessions would have only the already advanced
    // sessions to go back to.
    StepSnapshot snap = take_snapshot(*(*s)->client, *prepared);
    open_messages(**s, backend.data, *sd, contact, *prepared, st, &merge, KnownRecords());
    // Merged before rewrite_cache, so that the new files' metadata reach the cache in the same
    // write as their records.
    for (auto& [k, v] : st.new_file_meta) file_meta[k] = std::move(v);
    const bool to_keep = !st.archive_entries.empty();
    queued = queue_archive_copies(backend.config.clock, *sd, st);
    const CacheWrite cached = rewrite_cache();
    if (auto settled = settle_sessions(**s, std::move(snap), to_keep, cached, queued); !settled) {
      co_return fail(std::move(settled.error()));
    }
  } else {
    (void)rewrite_cache();
  }
  co_await send_resets(backend, *sd, st, send_control);
  // Moved only once the opened messages are settled: a checkpoint raised earlier would skip them
  // in the next request if the step then failed. With nothing listed, max_id still equals since.
  if (auto moved = advance_checkpoint(backend.data, *sd, contact, since, st.max_id); !moved) {
    co_return fail(moved.error());
  }
  co_await upload_archive_copies(backend, *sd, std::move(queued.batches));
  co_await attach_thumbnails(backend, *sd, list);
  Json controls = std::move(st.controls);
  co_return with_unopened(Json{{"controls", std::move(controls)}, {"messages", records_json(std::move(list))}},
                          st.unopened);
}

}  // namespace
}  // namespace receiving_detail

using namespace receiving_detail;

// sender stays in this coroutine's frame until load_history ends, which matters because
// load_history takes it by reference.
Task load_messages(Backend& backend, CommandCall& call, SharedSender sender) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  co_return co_await load_history(backend, std::move(*ctx), std::move(*contact), *sender);
}

// The plus sign is dropped because from_chars does not accept one: "+12" gives 12 and "-12" gives
// -12. "-", "1a" and 9223372036854775808 give none.
std::optional<int64_t> parse_file_id_key(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string text;
  if (negative) text.push_back('-');
  text.append(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Works in two passes: the records tell who shows each file, then the map's entries are given
// owners. If file 5 is shown by both sides, the contact gets the map's entry and own gets the copy
// inside its own record, or nothing when that record has none.
FileMetaEntries cached_file_metas(const Json& cache, std::string_view own, std::string_view contact) {
  FileMetaEntries out;
  const Json* fm = cj::member(cache, "file_meta");
  const Json* msgs = cj::member(cache, "msgs");
  if (!fm || !fm->is_object() || !msgs || !msgs->is_array()) return out;
  // Shown is who of the chat's two sides shows a file, with the own record's copy of its metadata.
  struct Shown {
    bool by_contact = false;
    bool by_own = false;
    // Points into cache, so it is valid only while the cache value lives unchanged.
    const Json* own_meta = nullptr;
  };
  std::map<int64_t, Shown> shown;
  for (const Json& r : *msgs) {
    const Json* info = cj::member(r, "file_info");
    const std::string* sender = cj::text_of(r, "sender_login");
    if (!info || !sender) continue;
    const std::optional<int64_t> id = cj::as_i64(cj::member(*info, "id"));
    if (!id) continue;
    const int64_t file_id = *id;
    if (*sender == contact) {
      shown[file_id].by_contact = true;
    } else if (*sender == own) {
      Shown& s = shown[file_id];
      s.by_own = true;
      if (const Json* m = cj::member(*info, "file_meta"); m && !m->is_null()) s.own_meta = m;
    }
  }
  for (const auto& [k, v] : fm->items()) {
    const auto id = parse_file_id_key(k);
    // A key that is no number and an id that no record shows both end up as shown.end() and are
    // skipped.
    const auto it = id ? shown.find(*id) : shown.end();
    if (it == shown.end()) continue;
    if (it->second.by_contact) out.emplace_back(FileMetaKey{*id, FileOwner{std::string(contact)}}, v);
    // The map keeps one entry per id: when the contact showed the file too, the entry may be
    // the contact's, so the user's own gets its record's copy and never the map's.
    if (it->second.by_own && !it->second.by_contact) {
      out.emplace_back(FileMetaKey{*id, FileOwner{std::string(own)}}, v);
    } else if (it->second.by_own && it->second.own_meta) {
      out.emplace_back(FileMetaKey{*id, FileOwner{std::string(own)}}, *it->second.own_meta);
    }
  }
  return out;
}

std::string time_text_of(const Json& record) {
  if (const std::string* t = cj::text_of(record, "client_timestamp")) return *t;
  if (const std::string* t = cj::text_of(record, "timestamp")) return *t;
  return {};
}

void sort_by_client_timestamp(std::vector<Json>& records) {
  // Each key is looked up once; std::string_view compares as unsigned bytes through
  // char_traits<char>. A chat is mostly in order already, which costs one pass.
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  // The views point into the records' own strings, so no record may be moved or changed until the
  // keys are sorted; after that only the positions are used.
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string* t = cj::text_of(records[i], "client_timestamp");
    keys.emplace_back(t ? std::string_view(*t) : std::string_view(), i);
  }
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(keys.begin(), keys.end(), by_key)) return;
  std::stable_sort(keys.begin(), keys.end(), by_key);
  std::vector<Json> sorted;
  sorted.reserve(records.size());
  for (const auto& k : keys) sorted.push_back(std::move(records[k.second]));
  records = std::move(sorted);
}

// index_ and items_ change together: a taken key leaves both as they were, and the passed record
// is dropped.
bool MergeMap::insert(const std::string& key, std::string time, Json record) {
  if (!index_.insert(key).second) return false;
  items_.emplace_back(std::move(time), std::move(record));
  return true;
}

std::vector<Json> MergeMap::take() {
  std::vector<std::pair<std::string, Json>> items = std::move(items_);
  // Both members are cleared, so the map is empty after take and accepts the same keys again.
  items_.clear();
  index_.clear();
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  std::vector<Json> out;
  out.reserve(items.size());
  for (auto& [t, r] : items) out.push_back(std::move(r));
  return out;
}

}  // namespace orvanta
