#include "files/download.hpp"

#include "base/fanout.hpp"
#include "base/handles.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

namespace codec = orvanta_core::codec;
namespace cj = orvanta_core::json;
namespace fs = std::filesystem;
using orvanta_core::primitives::Sha256;

constexpr std::string_view kNoFileKey = "нет ключа файла — откройте чат заново";
constexpr std::string_view kIntegrityFailed = "проверка целостности файла не прошла";
constexpr std::string_view kChunkGet = "file_chunk_get";
constexpr uint64_t kHighestPercent = 99;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- One writer per media file ------------------------------------------------------------------

// MediaWriters queues the downloads of each media file: the file system is the process's, so
// this is too. The turn passes from one download to the next in arrival order.
class MediaWriters {
 public:
  using Wake = std::move_only_function<void(bool)>;

  // enter hands the turn to wake at once when nobody writes the file, else when it comes.
  void enter(const std::string& key, Wake wake) {
    {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = queues_.try_emplace(key);
      if (!fresh) {
        it->second.push_back(std::move(wake));
        return;
      }
    }
    wake(true);
  }

  // leave passes the turn on to the next waiter, if any.
  void leave(const std::string& key) {
    Wake next;
    {
      std::lock_guard lock(mutex_);
      const auto it = queues_.find(key);
      if (it == queues_.end()) return;
      if (it->second.empty()) {
        queues_.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
    }
    next(true);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<Wake>> queues_;
};

MediaWriters& media_writers() {
  static MediaWriters writers;
  return writers;
}

// WriterTurn holds a media file's turn until it goes away.
class WriterTurn {
 public:
  explicit WriterTurn(std::string key) : key_(std::move(key)) {}
  ~WriterTurn() { media_writers().leave(key_); }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  std::string key_;
};

// ---- The temporary file ---------------------------------------------------------------------------

// PartFile is the ".part" file a download writes; it becomes the media file by a rename.
class PartFile {
 public:
  static Result<PartFile> create(fs::path path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(errno_text(errno));
    return PartFile(std::move(path), std::move(fd));
  }

  // write writes all of data; interrupted writes are retried.
  Result<void> write(ByteView data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      if (n == 0) return std::unexpected(errno_text(EIO));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // commit flushes the file and renames it over target. A later download reuses the media file
  // unchecked, so it must never be found renamed but not yet on disk.
  Result<void> commit(const fs::path& target) {
    if (::fdatasync(fd_.get()) != 0) return std::unexpected(errno_text(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
    fd_.reset();
    return {};
  }

  // remove closes and deletes the file.
  void remove() {
    fd_.reset();
    ::unlink(path_.c_str());
  }

 private:
  PartFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

// ---- Chunks ---------------------------------------------------------------------------------------

// ChunkFailure ends a download; keep_part says whether its ".part" file stays on disk.
struct ChunkFailure {
  AppError error;
  bool keep_part = false;
};

std::unexpected<ChunkFailure> chunk_failure(AppError error, bool keep_part) {
  return std::unexpected(ChunkFailure{std::move(error), keep_part});
}

// Sink is where opened chunks go, one at a time and in index order: the digest, the file and
// the progress.
struct Sink {
  PartFile& file;
  Sha256 hash;
  uint64_t written = 0;

  Result<void> take(ByteView plain) {
    hash.update(plain);
    if (auto w = file.write(plain); !w) return w;
    written += plain.size();
    return {};
  }
};

// decode_data decodes a reply's "data" into out (none or not a text counts as empty); the
// megabytes of base64 are read where they arrived.
AppResult<void> decode_data(const LiftedReply& reply, Bytes& out) {
  std::string_view text;
  if (reply.lifted) {
    text = reply.member();
  } else if (const std::string* member = cj::text_of(reply.value, "data")) {
    text = *member;
  } else {
    out.clear();
    return {};
  }
  if (auto decoded = codec::base64_decode_into(text, out); !decoded) {
    return fail(ErrorCode::Parse, std::move(decoded.error()));
  }
  return {};
}

// accept_chunk passes a chunk reply on only when it says "success": true, like require_success.
AppResult<LiftedReply> accept_chunk(AppResult<LiftedReply> reply) {
  if (!reply) return reply;
  Json head = std::move(reply->value);
  auto accepted = require_success(std::move(head), kChunkGet);
  if (!accepted) return fail(std::move(accepted.error()));
  reply->value = std::move(*accepted);
  return reply;
}

// open_in_place opens the sealed chunk in buffer; the plaintext stays there.
std::expected<void, ChunkFailure> open_in_place(const ChunkKeyInfo& key, uint32_t index, bool last,
                                                Bytes& buffer) {
  auto plain = open_file_chunk(key.file_key, key.base_nonce, index, last, std::move(buffer));
  if (!plain) return chunk_failure(AppError{ErrorCode::Local, std::move(plain.error()), 0, {}}, false);
  buffer = std::move(*plain);
  return {};
}

// open_counted opens the reply to chunk `index` of the counted form into buffer. Only a reply
// that does not decode leaves the ".part" file behind.
std::expected<void, ChunkFailure> open_counted(AppResult<LiftedReply> reply, const ChunkKeyInfo& key,
                                               uint32_t index, bool last, Bytes& buffer) {
  auto accepted = accept_chunk(std::move(reply));
  if (!accepted) return chunk_failure(std::move(accepted.error()), false);
  if (auto sealed = decode_data(*accepted, buffer); !sealed) {
    return chunk_failure(std::move(sealed.error()), true);
  }
  *accepted = LiftedReply{};
  return open_in_place(key, index, last, buffer);
}

Json chunk_request(int64_t file_id, uint64_t offset) {
  Json body = Json::object();
  body["file_id"] = file_id;
  body["offset"] = offset;
  body["length"] = kChunkRequestLength;
  return body;
}

// ---- Counted form ---------------------------------------------------------------------------------

// Counted is what the lanes of one counted download share; they all run on the loop.
struct Counted {
  uint32_t chunks = 0;
  uint32_t next_index = 0;  // the next chunk to ask for
  uint32_t turn = 0;        // the next chunk to write
  std::map<uint32_t, asio::steady_timer*> waiting;
  std::optional<ChunkFailure> failure;
};

// DownloadStopped ends the lanes early; the failure itself is in Counted.
struct DownloadStopped {};

// Waiting takes a lane's timer off the list however its wait ends.
class Waiting {
 public:
  Waiting(Counted& c, uint32_t index, asio::steady_timer& timer) : c_(c), index_(index) {
    c_.waiting[index_] = &timer;
  }
  ~Waiting() { c_.waiting.erase(index_); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Counted& c_;
  uint32_t index_;
};

// wait_for_turn returns once every chunk before `index` has been written.
asio::awaitable<void> wait_for_turn(Counted& c, uint32_t index) {
  if (c.turn == index) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiting entry(c, index, timer);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Woken without its turn: the download is ending.
  if (c.turn != index) throw DownloadStopped{};
}

void pass_turn(Counted& c, uint32_t written_index) {
  c.turn = written_index + 1;
  if (const auto it = c.waiting.find(c.turn); it != c.waiting.end()) it->second->cancel();
}

// DownloadJob is one download past its checks, as the two forms need it.
struct DownloadJob {
  Backend& backend;
  const SessionContext& ctx;
  int64_t file_id;
  const ChunkKeyInfo& key;
  uint64_t size;
  Sink& sink;
  std::optional<uint64_t> last_pct;

  void progress() { emit_media_progress(size, file_id, &backend.events, sink.written, last_pct); }
};

// fetch_counted fetches chunks 0..n-1, at most six requests in flight, each opened as it
// arrives and written in index order.
asio::awaitable<std::optional<ChunkFailure>> fetch_counted(DownloadJob& job, uint32_t n) {
  Counted c;
  c.chunks = n;
  const std::vector<int> lanes(std::min<std::size_t>(n, kDownloadRequestsInFlight), 0);
  try {
    co_await for_each_bounded(lanes, lanes.size(), [&](int) -> asio::awaitable<int> {
      // Each lane decodes and opens its chunks in one buffer made here, on the loop: the compute
      // pool only fills it.
      Bytes buffer;
      buffer.reserve(kChunkRequestLength);
      while (c.next_index < c.chunks) {
        const uint32_t index = c.next_index++;
        const bool last = index + 1 == c.chunks;
        Json body = chunk_request(job.file_id, uint64_t{index} * kChunkRequestLength);
        auto reply = co_await post_session_lifting(job.backend.config, job.ctx, kChunkGet, std::move(body), "data");
        auto opened = co_await job.backend.runtime.on_compute(
            [&] { return open_counted(std::move(reply), job.key, index, last, buffer); });
        co_await wait_for_turn(c, index);
        if (!opened) {
          c.failure = std::move(opened.error());
          throw DownloadStopped{};
        }
        auto put = co_await job.backend.runtime.on_compute([&] { return job.sink.take(buffer); });
        if (!put) {
          c.failure = ChunkFailure{AppError{ErrorCode::Local, std::move(put.error()), 0, {}}, true};
          throw DownloadStopped{};
        }
        job.progress();
        pass_turn(c, index);
      }
      co_return 0;
    });
  } catch (const DownloadStopped&) {
    co_return std::move(c.failure);
  }
  co_return std::nullopt;
}

// ---- Open-ended form ------------------------------------------------------------------------------

// fetch_open_ended asks for one chunk after the other until a reply is empty or says "eof".
asio::awaitable<std::optional<ChunkFailure>> fetch_open_ended(DownloadJob& job) {
  uint64_t next_offset = 0;
  uint32_t next_index = 0;
  Bytes buffer;
  buffer.reserve(kChunkRequestLength);
  for (;;) {
    Json body = chunk_request(job.file_id, next_offset);
    auto reply = co_await post_session_lifting(job.backend.config, job.ctx, kChunkGet, std::move(body), "data");
    if (!reply) co_return ChunkFailure{std::move(reply.error()), true};
    auto accepted = accept_chunk(std::move(reply));
    if (!accepted) co_return ChunkFailure{std::move(accepted.error()), false};
    const bool eof = cj::is_true(accepted->value, "eof");
    auto sealed = co_await job.backend.runtime.on_compute([&] { return decode_data(*accepted, buffer); });
    if (!sealed) co_return ChunkFailure{std::move(sealed.error()), true};
    *accepted = LiftedReply{};
    if (buffer.empty()) co_return std::nullopt;
    const uint64_t sealed_size = buffer.size();
    const uint32_t index = next_index;
    auto opened = co_await job.backend.runtime.on_compute(
        [&] { return open_in_place(job.key, index, eof, buffer); });
    if (!opened) co_return std::move(opened.error());
    auto put = co_await job.backend.runtime.on_compute([&] { return job.sink.take(buffer); });
    if (!put) co_return ChunkFailure{AppError{ErrorCode::Local, std::move(put.error()), 0, {}}, true};
    job.progress();
    next_offset += sealed_size;
    ++next_index;
    if (eof) co_return std::nullopt;
  }
}

// ---- The download ---------------------------------------------------------------------------------

// DownloadStart is what the download takes from the session: the file's metadata and the
// directory its media file belongs in, both from one session.
struct DownloadStart {
  Json meta;
  fs::path device_dir;
};

AppResult<DownloadStart> take_start(AppData& app, const SessionContext& ctx, int64_t file_id,
                                    const FileOwner& owner) {
  auto session = app.session.lock();
  if (!session->has_value() || (*session)->login != ctx.login ||
      (*session)->device_id != ctx.device_id || !(*session)->device_dir.is_absolute()) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  std::optional<Json> meta;
  {
    auto metas = app.file_metas.lock();
    if (const Json* found = find_file_meta(*metas, owner, ctx.login, file_id)) meta = *found;
  }
  if (!meta) return fail(ErrorCode::Local, kNoFileKey);
  return DownloadStart{std::move(*meta), (*session)->device_dir};
}

// chunk_count is "chunks" when it is a count a sealed file can have, else 0 (open-ended form).
uint32_t chunk_count(const Json& meta) {
  const auto n = cj::non_negative(cj::member(meta, "chunks"));
  return n && *n <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*n) : 0;
}

// progress_size is "size" for the percentage: a positive integer, anything else counts as 1.
uint64_t progress_size(const Json& meta) {
  const auto n = cj::non_negative(cj::member(meta, "size"));
  return n && *n > 0 ? *n : 1;
}

bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace

void emit_media_progress(uint64_t size, int64_t file_id, EventEmitter* events, uint64_t written,
                         std::optional<uint64_t>& last_pct) {
  if (events == nullptr) return;
  const uint64_t whole = size == 0 ? 1 : size;
  const uint64_t pct = written > std::numeric_limits<uint64_t>::max() / 100
                           ? kHighestPercent
                           : std::min(written * 100 / whole, kHighestPercent);
  if (last_pct == pct) return;
  last_pct = pct;
  Json payload = Json::object();
  payload["file_id"] = file_id;
  payload["pct"] = pct;
  events->emit(kMediaProgressEvent, payload);
}

asio::awaitable<AppResult<ChunkedDownload>> download_chunked_file(Backend& backend, int64_t file_id,
                                                                  FileOwner owner) {
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto start = take_start(backend.data, *ctx, file_id, owner);
  if (!start) co_return fail(start.error());
  const Json& meta = start->meta;
  const fs::path media = media_file_name(start->device_dir, file_id, file_meta_name(meta));

  // The player and the save command may ask for one file together: the later one waits and
  // then finds the file made by the first.
  const std::string writer_key = media.string();
  co_await await_callback<bool>(
      [&writer_key](auto wake) { media_writers().enter(writer_key, std::move(wake)); });
  const WriterTurn turn(writer_key);

  if (non_empty_file(media)) co_return ChunkedDownload{media, meta};

  const auto key = parse_chunk_key_info(meta);
  if (!key) co_return local_error(key.error());
  const uint32_t chunks = chunk_count(meta);

  std::error_code ignored;
  fs::create_directories(media.parent_path(), ignored);
  auto file = PartFile::create(media_part_path(media));
  if (!file) co_return local_error(std::move(file.error()));

  Sink sink{*file, Sha256(), 0};
  DownloadJob job{backend, *ctx, file_id, *key, progress_size(meta), sink, std::nullopt};
  std::optional<ChunkFailure> failure;
  if (chunks > 0) {
    failure = co_await fetch_counted(job, chunks);
  } else {
    failure = co_await fetch_open_ended(job);
  }
  if (failure) {
    if (!failure->keep_part) file->remove();
    co_return fail(std::move(failure->error));
  }

  if (const std::string* expected = cj::text_of(meta, "sha256")) {
    if (hex_lower(sink.hash.digest()) != *expected) {
      file->remove();
      co_return fail(ErrorCode::Local, kIntegrityFailed);
    }
  }
  auto committed = co_await backend.runtime.on_compute([&] { return file->commit(media); });
  if (!committed) co_return local_error(std::move(committed.error()));
  co_return ChunkedDownload{media, meta};
}

}  // namespace orvanta
