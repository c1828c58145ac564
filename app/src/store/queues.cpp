/*
 * Keeps queued values as sealed files, one per entry or batch, in folders under a device
 * directory. Pending and resend entries are named by message group, while archive batches are
 * named by time so that they can be listed in order. A batch is saved, listed, claimed, read, and
 * then removed, set aside or rewritten without one peer, after which the claim is released. The
 * claims and the prune times are shared across the process behind mutexes; the file functions do
 * not check claims, so callers must claim a batch before working on it.
 */
#include "store/files.hpp"

#include "base/chatutil.hpp"
#include "base/crash_point.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace orvanta {

using namespace store_files;
namespace core_storage = orvanta_core::storage;

// ---- Queues ---------------------------------------------------------------------------------

namespace {

// Queue writes drop their errors: an entry that cannot be written is sent again by its
// command's next run.
void write_queue_entry(const fs::path& path, ByteView key, const json& value) {
  (void)write_sealed(path, key, core_storage::kQueueLabel, value);
}

// prune_due tells whether a save should prune the resend directory now, and if so records the
// time: pruning stats every entry, and a busy chat keeps thousands, so a directory is pruned at
// most once per kResendPruneInterval by the saves (a clock that went back prunes again).
bool prune_due(const Clock& clock, const fs::path& dir) {
  static std::mutex mutex;
  static std::map<std::string, Clock::time_point, std::less<>> last;
  const auto now = clock.now();
  std::lock_guard lock(mutex);
  // A directory seen for the first time is stored with the present time and pruned at once. The
  // path is normalised so that two spellings of one directory share an entry.
  const auto [it, fresh] = last.try_emplace(dir.lexically_normal().string(), now);
  if (fresh) return true;
  // The first test catches a clock that went back: if the last prune was at 1000 and it is now
  // 900, the difference is negative and would otherwise count as too recent until the clock caught
  // up.
  if (now >= it->second && now - it->second < kResendPruneInterval) return false;
  it->second = now;
  return true;
}

}  // namespace

// The group id alone chooses the file, so saving again under the same id replaces the earlier
// entry.
void save_pending(const fs::path& device_dir, ByteView key, std::string_view message_group_id,
                  const json& value) {
  write_queue_entry(pending_path(device_dir, message_group_id), key, value);
}

void save_resend_entry(const Clock& clock, const fs::path& device_dir, ByteView key,
                       std::string_view peer,
                       std::string_view message_group_id, const json& value) {
  fs::path dir = resend_dir(device_dir, peer);
  // Pruning comes before the write, so the new entry is not among the files it has to examine.
  if (prune_due(clock, dir)) prune_resend(clock, dir);
  write_queue_entry(dir / (sanitize_component(message_group_id, "msg") + ".json"), key, value);
}

void prune_resend(const Clock& clock, const fs::path& dir) {
  auto now = clock.now();
  // With a clock this close to the epoch the cutoff would fall before 1970, so nothing is pruned.
  if (now - std::chrono::system_clock::time_point() < kResendMaxAge) return;
  auto cutoff = now - kResendMaxAge;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    auto mtime = it->last_write_time(tec);
    if (tec) continue;
    // File times may count from another epoch than the system clock, so they are converted before
    // the comparison. An entry exactly at the cutoff is kept, and so is one whose time cannot be
    // read.
    auto when = std::chrono::file_clock::to_sys(mtime);
    if (when < cutoff) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

Result<fs::path> save_archive_pending(const Clock& clock, const fs::path& device_dir, ByteView key,
                                      const json& entries) {
  // Zero-padded time first, so that the names sort as the batches were written.
  std::string ms = std::to_string(std::max<int64_t>(0, now_ms(clock)));
  // Pads to 15 digits: 1700000000000 has 13 and becomes 001700000000000. The length test keeps the
  // unsigned subtraction from wrapping on longer numbers. The UUID after it separates batches
  // saved in the same millisecond.
  ms.insert(0, ms.size() < 15 ? 15 - ms.size() : 0, '0');
  const fs::path path = device_dir / "archive_pending" / (ms + "-" + random_uuid() + ".json");
  auto written = write_sealed(path, key, core_storage::kQueueLabel, json{{"entries", entries}});
  if (!written) return std::unexpected(written.error());
  return path;
}

std::vector<fs::path> archive_pending_files(const fs::path& device_dir) {
  auto files = queue_json_files(device_dir / "archive_pending");
  // All paths share one folder, so sorting them as text sorts by the padded time, oldest first.
  std::sort(files.begin(), files.end());
  return files;
}

void remove_archive_pending(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec)) crash_point();
}

// Gives three outcomes: an error when the file cannot be read, an empty optional when it was read
// but does not open under the key, and otherwise the value. Callers can thus tell a failed read
// from a damaged batch.
Result<std::optional<json>> read_archive_pending(const fs::path& path, ByteView key) {
  auto data = read_file(path);
  if (!data) return std::unexpected(data.error());
  auto v = core_storage::open_value(key, core_storage::kQueueLabel, orvanta_core::as_bytes(*data));
  if (!v) return std::optional<json>();
  return std::optional<json>(std::move(*v));
}

void set_aside_archive_pending(const fs::path& path) {
  fs::path aside = path;
  // The new extension hides the batch from archive_pending_files, which lists only "json" files,
  // while its content stays on disk.
  aside.replace_extension("refused");
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (!ec) crash_point();
}

Result<void> drop_archive_pending_peer(const fs::path& path, ByteView key, std::string_view peer_handle) {
  auto batch = read_archive_pending(path, key);
  // A batch that cannot be read or opened is left as it is, and the call still returns success.
  if (!batch || !*batch) return {};
  const json* entries = orvanta_core::json::member(**batch, "entries");
  if (!entries || !entries->is_array()) return {};
  json kept = json::array();
  for (const json& e : *entries) {
    const std::string* handle = orvanta_core::json::text_of(e, "peer_handle");
    // Entries without a peer_handle text are kept, since they cannot be matched to the peer.
    if (!handle || *handle != peer_handle) kept.push_back(e);
  }
  if (kept.size() == entries->size()) return {};
  // Of three entries, dropping one rewrites the file with two under the same name, so the batch
  // keeps its place in the order; dropping all three deletes the file instead of leaving an empty
  // batch.
  if (kept.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(ec.message());
    crash_point();
    return {};
  }
  return write_sealed(path, key, core_storage::kQueueLabel, json{{"entries", std::move(kept)}});
}

namespace {

// ArchiveClaims are the batches some user of this process holds now.
struct ArchiveClaims {
  std::mutex mutex;
  std::set<std::string> busy;
};

ArchiveClaims& archive_claims() {
  static ArchiveClaims claims;
  return claims;
}

}  // namespace

bool claim_archive_pending(const fs::path& path) {
  auto& c = archive_claims();
  std::lock_guard lock(c.mutex);
  // insert reports false when the path is already in the set, so of several threads claiming one
  // batch exactly one gets true. Claims live in memory only and end with the process.
  return c.busy.insert(path.lexically_normal().string()).second;
}

void release_archive_pending(const fs::path& path) {
  auto& c = archive_claims();
  std::lock_guard lock(c.mutex);
  // Normalised just as in the claim, or the erase would miss it. Releasing a batch that is not
  // claimed does nothing.
  c.busy.erase(path.lexically_normal().string());
}

void remove_queue_leftovers(const Clock& clock, const fs::path& device_dir) {
  // atomic_write uses a .tmp file while it works, so only those older than kQueueLeftoverAge count
  // as abandoned; a younger one may belong to a write still going on.
  const auto cutoff = clock.now() - kQueueLeftoverAge;
  for (const char* folder : {"pending", "archive_pending"}) {
    std::error_code ec;
    fs::directory_iterator it(device_dir / folder, ec);
    // A missing folder must not end the function, as the other one may still hold leftovers.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!has_extension(it->path(), "tmp")) continue;
      std::error_code tec;
      const auto mtime = it->last_write_time(tec);
      if (tec || std::chrono::file_clock::to_sys(mtime) >= cutoff) continue;
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

// Temporary and refused files are left out by their extension. A missing folder gives an empty
// list, and an error partway gives the files found so far.
std::vector<fs::path> queue_json_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_extension(it->path(), "json")) out.push_back(it->path());
  }
  return out;
}

void sort_queue_files_by_mtime(std::vector<fs::path>& paths) {
  // Each time is read once, so a file touched during the sort cannot make the order
  // inconsistent.
  std::vector<std::pair<std::optional<fs::file_time_type>, fs::path>> timed;
  timed.reserve(paths.size());
  for (auto& p : paths) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    timed.emplace_back(ec ? std::nullopt : std::optional(t), std::move(p));
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
    // Files whose time could not be read come first and keep their order among themselves. Times
    // of 5, none and 3 sort as none, 3, 5.
    if (!a.first) return b.first.has_value();
    return b.first && *a.first < *b.first;
  });
  // The paths were moved out above, so each slot must be filled again; timed has exactly as many
  // items as paths.
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = std::move(timed[i].second);
}

std::optional<json> read_queue_entry(const fs::path& path, ByteView key) {
  auto data = read_file(path);
  if (!data) return std::nullopt;
  // Unsealing is tried first; only when it fails is the same text parsed as plain JSON, and if
  // that fails too the result is empty.
  if (auto v = core_storage::open_value(key, core_storage::kQueueLabel,
                                        orvanta_core::as_bytes(*data)))
    return std::move(*v);
  // Entries written before queues were sealed are plain JSON.
  return parse_json(*data);
}

}  // namespace orvanta
