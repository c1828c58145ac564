#include "receiving/archive_queue.hpp"

#include "receiving/internal.hpp"

#include "net/session_post.hpp"
#include "store/storage.hpp"

#include <algorithm>

namespace orvanta {
namespace receiving_detail {
namespace {

// kArchiveBatchEntries caps the history copies of one batch, and so of one upload request: a
// history load after a long absence opens thousands of messages at once.
constexpr std::size_t kArchiveBatchEntries = 200;

// BatchClaim holds a batch for one upload or rewrite of this process.
struct BatchClaim {
  fs::path path;
  ~BatchClaim() { release_archive_pending(path); }
};

// refused_for_good tells a final refusal of a batch (a 4xx other than 401, 408 and 429) from one
// that may pass later.
bool refused_for_good(const AppError& e) {
  return e.code == ErrorCode::Refused && e.status >= 400 && e.status < 500 && e.status != 401 &&
         e.status != 408 && e.status != 429;
}

}  // namespace

Queued queue_archive_copies(const Clock& clock, const SessionData& sd, ReceiveState& st) {
  Queued q;
  auto& all = st.archive_entries.get_ref<Json::array_t&>();
  bool written = false;
  for (std::size_t from = 0; from < all.size(); from += kArchiveBatchEntries) {
    const std::size_t to = std::min(all.size(), from + kArchiveBatchEntries);
    Json entries = Json::array();
    auto& part = entries.get_ref<Json::array_t&>();
    part.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) part.push_back(std::move(all[i]));
    auto path = save_archive_pending(clock, sd.device_dir, sd.master_key, entries);
    if (!path && !q.error) q.error = path.error();
    written = written || path.has_value();
    std::error_code ec;
    const std::uintmax_t size = path ? fs::file_size(*path, ec) : 0;
    q.batches.push_back(QueuedBatch{path ? std::move(*path) : fs::path(), std::move(entries), ec ? 0 : size});
  }
  all.clear();
  if (written) {
    auto synced = sync_directory(sd.device_dir / "archive_pending");
    q.durable = synced.has_value();
    if (!synced && !q.error) q.error = synced.error();
  }
  return q;
}

asio::awaitable<void> upload_archive_copies(Backend& backend, const SessionData& sd,
                                           std::vector<QueuedBatch> fresh) {
  for (auto& b : fresh) {
    if (!b.path.empty()) continue;
    Json body = {{"entries", std::move(b.entries)}};
    auto reply = co_await post_session(backend.config, sd.ctx, "archive_upload", std::move(body));
    if (!reply || !cj::is_true(*reply, "success")) co_return;
  }
  for (const fs::path& path : archive_pending_files(sd.device_dir)) {
    if (!claim_archive_pending(path)) continue;
    BatchClaim held{path};
    Json body = Json::object();
    auto in_memory = std::find_if(fresh.begin(), fresh.end(), [&](const QueuedBatch& b) { return b.path == path; });
    std::error_code ec;
    if (in_memory != fresh.end() && in_memory->size != 0 && fs::file_size(path, ec) == in_memory->size && !ec) {
      body["entries"] = std::move(in_memory->entries);
      fresh.erase(in_memory);
    } else {
      auto batch = read_archive_pending(path, sd.master_key);
      if (!batch) continue;  // not readable now (no file handles, an I/O error): kept
      const Json* entries = *batch ? cj::member(**batch, "entries") : nullptr;
      if (!entries || !entries->is_array() || entries->empty()) {
        remove_archive_pending(path);  // damaged or empty: nothing in it can be sent
        continue;
      }
      body["entries"] = std::move((**batch)["entries"]);
    }
    auto reply = co_await post_session(backend.config, sd.ctx, "archive_upload", std::move(body));
    if (!reply && refused_for_good(reply.error())) {
      set_aside_archive_pending(path);
      continue;
    }
    if (!reply || !cj::is_true(*reply, "success")) break;
    remove_archive_pending(path);
  }
}

}  // namespace receiving_detail

using namespace receiving_detail;

asio::awaitable<void> upload_queued_archive(Backend& backend, SessionContext ctx) {
  auto sd = session_data(backend.data, ctx);
  if (!sd) co_return;
  co_await upload_archive_copies(backend, *sd);
}

}  // namespace orvanta
