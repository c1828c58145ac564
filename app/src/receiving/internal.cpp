/*
 * Holds the helpers that the receive step and the history load share: taking turns per contact,
 * copying session data out from under its lock, filing metadata, adding thumbnails and writing the
 * chat cache. A step acquires its contact's turn, and a ContactTurn gives it back. Since a step
 * awaits without the session lock, the session may change meanwhile, so is_caller compares it with
 * the step's context each time the lock is taken here.
 */
#include "receiving/internal.hpp"

#include "media/fetch.hpp"
#include "store/storage.hpp"

#include <asio/redirect_error.hpp>

namespace orvanta::receiving_detail {

std::string text_or_empty(const Json& object, std::string_view key) {
  const std::string* t = cj::text_of(object, key);
  return t ? *t : std::string();
}

bool present_not_null(const Json& object, std::string_view key) {
  const Json* v = cj::member(object, key);
  return v && !v->is_null();
}

asio::awaitable<void> ContactLocks::acquire(std::string key) {
  // A release wakes all waiters of the key, but one alone can take the turn, so each checks again
  // and the rest wait on a new timer.
  for (;;) {
    std::shared_ptr<asio::steady_timer> wait;
    {
      std::lock_guard lock(mutex_);
      Entry& e = entries_[key];
      if (!e.held) {
        e.held = true;
        co_return;
      }
      if (!e.wake) {
        e.wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        // The latest possible expiry keeps the timer from ending the wait by itself; a cancel is
        // what ends it.
        e.wake->expires_at(asio::steady_timer::time_point::max());
      }
      wait = e.wake;
    }
    asio::error_code ec;
    // A cancelled wait completes with an error, which goes into ec instead of being thrown out of
    // acquire.
    co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void ContactLocks::release(const std::string& key) {
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // Taken out first because the erase destroys the entry; erasing also marks the key as free.
    wake = std::move(it->second.wake);
    entries_.erase(it);
  }
  if (wake) wake->cancel();
}

ContactLocks& contact_locks() {
  static ContactLocks locks;
  return locks;
}

// Releases unconditionally, so a ContactTurn may be built only after acquire has finished, and
// must not be copied.
ContactTurn::~ContactTurn() { contact_locks().release(key); }

bool is_caller(const std::optional<UserSession>& s, const SessionContext& ctx) {
  return s && s->login == ctx.login && s->device_id == ctx.device_id;
}

AppResult<SessionData> session_data(AppData& app, const SessionContext& ctx) {
  auto s = app.session.lock();
  if (!is_caller(*s, ctx)) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  const auto key = storage_key(**s);
  return SessionData{ctx, (*s)->device_dir, orvanta_core::SecretBytes(key.begin(), key.end())};
}

AppResult<void> store_file_metas(AppData& app, const SessionContext& ctx, FileMetaEntries& entries) {
  auto s = app.session.lock();
  if (!is_caller(*s, ctx)) return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  // The file_metas lock is taken inside the session lock; code that needs both must keep this
  // order. For equal keys the later entry wins.
  for (auto& [key, meta] : entries) app.file_metas.lock()->insert_or_assign(std::move(key), std::move(meta));
  entries.clear();
  return {};
}

bool wants_thumbnail(const Json& record) {
  if (cj::is_true(record, "is_image_only")) return true;
  const Json* info = cj::member(record, "file_info");
  return info && cj::is_true(*info, "is_video");
}

asio::awaitable<void> attach_thumbnails(Backend& backend, const SessionData& sd,
                                        std::vector<Json>& records) {
  std::vector<ThumbnailRequest> requests;
  // Each request carries its record's position, so records must keep their order until the results
  // are written back.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!wants_thumbnail(records[i])) continue;
    const Json* info = cj::member(records[i], "file_info");
    if (!info) continue;
    const auto id = cj::as_i64(cj::member(*info, "id"));
    const Json* meta = cj::member(*info, "file_meta");
    if (!id || !meta) continue;
    requests.push_back(ThumbnailRequest{i, *id, *meta});
  }
  if (requests.empty()) co_return;
  CacheSession cache{sd.ctx, sd.device_dir, sd.master_key};
  auto results = co_await fetch_file(backend, cache, std::move(requests));
  for (auto& r : results)
    if (r.thumbnail) records[r.position]["file_info"]["thumbnail"] = std::move(*r.thumbnail);
}

Json records_json(std::vector<Json>&& records) {
  Json out = Json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

CacheWrite write_chat_cache(const SessionData& sd, const std::string& contact, const Json& value) {
  CacheWrite w;
  if (auto written = write_cache_value(sd.device_dir, sd.master_key, kMessageCacheLabel, kMessagesKind, contact,
                                       value);
      !written) {
    w.error = std::move(written.error());
    return w;
  }
  // The folder is synced so that the file's directory entry is on disk too; if that fails, durable
  // stays false although the file was written.
  if (auto synced = sync_directory(cache_file_path(sd.device_dir, kMessagesKind, contact).parent_path());
      !synced) {
    w.error = std::move(synced.error());
    return w;
  }
  w.durable = true;
  return w;
}

Json with_unopened(Json result, int64_t unopened) {
  if (unopened > 0) result["unopened"] = unopened;
  return result;
}

}  // namespace orvanta::receiving_detail
