/*
 * Reads and writes the store's files so that a target holds either its old content or its whole
 * new content. Values become JSON text or sealed bytes and go to atomic_write, which fills a
 * temporary sibling and renames it over the target; reads come back through read_file_up_to and
 * then a parse or an unseal. Writes and plain-store updates of one target take turns on its
 * path_lock, which works within this process only. Sealed steps hand failures to the caller, while
 * the plain-store helpers fall back to an empty object and drop write errors.
 */
#include "store/files.hpp"

#include "base/chatutil.hpp"
#include "base/crash_point.hpp"
#include "base/handles.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <cerrno>
#include <system_error>

namespace orvanta {

namespace store_files {

namespace core_storage = orvanta_core::storage;

// Two writers of one target would share one temporary sibling; each path hashes to one of a
// fixed set of locks so that they take turns. Read-modify-write helpers hold the same lock across
// their read and their write.
constexpr std::size_t kPathLocks = 64;

// The hash is taken over the temporary sibling, since that is the file two writers would clash on:
// state.json and state.bin both write state.tmp and so get one lock. The mutexes are recursive
// because update_plain_store holds one while load_plain_store and atomic_write take it again.
std::recursive_mutex& path_lock(const fs::path& target) {
  static std::array<std::recursive_mutex, kPathLocks> locks;
  return locks[std::hash<std::string>{}(tmp_sibling(target).lexically_normal().string()) %
               kPathLocks];
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_file(const fs::path& path) {
  auto data = read_file_up_to(path, std::numeric_limits<std::size_t>::max());
  if (!data) return std::unexpected(data.error());
  // With the largest possible limit the inner optional is always filled, so both dereferences are
  // valid.
  return std::move(**data);
}

std::optional<std::string> compact_json(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<json> parse_json(std::string_view text) {
  auto v = orvanta_core::json::parse(text, orvanta_core::json::kMaxStoredDepth);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Result<orvanta_core::Bytes> seal_value(ByteView key, std::string_view label, const json& value) {
  try {
    return core_storage::seal_value(key, label, value);
  } catch (const json::exception&) {
    return std::unexpected(std::string("value is not writable as JSON"));
  }
}

Result<void> write_sealed(const fs::path& path, ByteView key, std::string_view label,
                          const json& value) {
  auto sealed = seal_value(key, label, value);
  if (!sealed) return std::unexpected(sealed.error());
  return atomic_write(path, *sealed);
}

std::optional<json> open_sealed_file(const fs::path& path, ByteView key, std::string_view label) {
  auto data = read_file(path);
  if (!data) return std::nullopt;
  auto v = core_storage::open_value(key, label, orvanta_core::as_bytes(*data));
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool has_extension(const fs::path& p, std::string_view ext) {
  std::string e = p.extension().string();
  // The size test comes first, so e[0] is read only when e has at least one character. For "a.bin"
  // and "bin" the sizes are 4 and 3 + 1; "a.bin.tmp" yields ".tmp" and fails.
  return e.size() == ext.size() + 1 && e[0] == '.' && std::string_view(e).substr(1) == ext;
}

void move_aside(const fs::path& path) {
  // Renamed rather than overwritten, so that the next write cannot destroy what may still be
  // recovered by hand.
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(now_ms(Clock{}));
  std::error_code ec;
  fs::rename(path, aside, ec);
}

json load_plain_store(const fs::path& path) {
  // Held from the read to the rename, so that a good file written in between by atomic_write is
  // not the one moved aside.
  std::lock_guard turn(path_lock(path));
  auto data = read_file(path);
  if (!data) return json::object();
  auto v = parse_json(*data);
  if (!v) {
    move_aside(path);
    return json::object();
  }
  return std::move(*v);
}

void save_plain_store(const fs::path& path, const json& value) {
  auto text = compact_json(value).value_or("");
  (void)atomic_write(path, orvanta_core::as_bytes(text));
}

void update_plain_store(const fs::path& path, const std::function<void(json&)>& change) {
  std::lock_guard turn(path_lock(path));
  json v = load_plain_store(path);
  // If change throws, the lock is released and the file keeps its old content, as nothing has been
  // written yet.
  change(v);
  save_plain_store(path, v);
}

}  // namespace store_files

using namespace store_files;

Result<std::optional<std::string>> read_file_up_to(const fs::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));  // a directory fails here, never throws
    }
    if (n == 0) return std::optional<std::string>(std::move(data));
    // data.size() never exceeds limit, so the subtraction cannot wrap. With a limit of 100000 and
    // 65536 bytes held, 34464 more still fit and a larger read gives the empty optional; a file of
    // exactly limit bytes is accepted.
    if (static_cast<std::size_t>(n) > limit - data.size()) return std::optional<std::string>();
    data.append(buf, static_cast<std::size_t>(n));
  }
}

fs::path tmp_sibling(const fs::path& path) {
  fs::path sibling = path;
  sibling.replace_extension("tmp");
  return sibling;
}

Result<void> sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

Result<void> atomic_write(const fs::path& path, ByteView bytes) {
  std::lock_guard turn(path_lock(path));
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  fs::path sibling = tmp_sibling(path);
  // O_TRUNC clears what an interrupted write left behind, O_NOFOLLOW makes the open fail if the
  // sibling is a symbolic link, and 0600 gives a newly created file to its owner alone.
  UniqueFd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked: of 10000 bytes, 4096 may go first, and the next call
  // starts there with 5904 left. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the target renamed but empty.
  if (::fdatasync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (fd.close() != 0) return std::unexpected(errno_text(errno));
  // The sibling lies in the target's own directory, so the rename replaces the target in one step,
  // and every earlier failure leaves the target untouched.
  if (::rename(sibling.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
  crash_point();
  return {};
}

}  // namespace orvanta
