/*
 * Resolves the per-user data directory and reads and writes the files below it. Settings, trust
 * store and message checkpoint are plain JSON; prekeys, sessions, queue entries, story keys and
 * cached values are sealed under a key the caller passes or the session's client holds. A save
 * turns its value into bytes in memory first and then hands them to atomic_write, which replaces
 * the target by renaming a finished temporary file. Updates that depend on the old content hold a
 * lock across the read and the write: one from a table chosen by path, or a separate mutex for
 * settings.
 */
#include "store/storage.hpp"

#include "base/chatutil.hpp"
#include "base/text.hpp"
#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/storage.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

namespace orvanta {

namespace core_storage = orvanta_core::storage;
using nlohmann::json;
using orvanta_core::ByteView;

namespace {

// ---- Per-path write turns -------------------------------------------------------------------
// Two writers of one target would share one temporary sibling; each path hashes to one of a
// fixed set of locks so that they take turns. Read-modify-write helpers hold the same lock across
// their read and their write.

constexpr std::size_t kPathLocks = 64;

// The lock is chosen by the temporary name, not the target: x.json and x.bin both write through
// x.tmp and so must share a lock. Normalising first makes a/./x.json and a/x.json agree. The
// mutexes are recursive because a helper such as update_plain_store holds one while atomic_write
// takes it again. Unrelated paths can land on the same slot, which only makes them wait for each
// other. Code already holding one path's lock should not take another's, since two threads doing
// so in opposite order could deadlock.
std::recursive_mutex& path_lock(const fs::path& target) {
  static std::array<std::recursive_mutex, kPathLocks> locks;
  return locks[std::hash<std::string>{}(tmp_sibling(target).lexically_normal().string()) %
               kPathLocks];
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream gives no error code of its own, so the text comes from errno, with ENOENT used when
  // errno is zero.
  if (!in) return std::unexpected(errno_text(errno ? errno : ENOENT));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return data;
}

// compact_json writes a value as compact JSON; a value that cannot be written (text that is not
// UTF-8) gives none.
std::optional<std::string> compact_json(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<json> parse_json(std::string_view text) {
  // The last argument turns exceptions off; malformed text then comes back as a discarded value,
  // which becomes none here.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// seal_json seals a value; a value that cannot be written as JSON gives none.
std::optional<orvanta_core::Bytes> seal_json(ByteView key, std::string_view label,
                                             const json& value) {
  try {
    return core_storage::seal_value(key, label, value);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void write_dropping_errors(const fs::path& path, ByteView bytes) {
  (void)atomic_write(path, bytes);
}

// A missing file, an unreadable one and one that does not open under this key and label all give
// none, so callers cannot tell them apart.
std::optional<json> open_sealed_file(const fs::path& path, ByteView key, std::string_view label) {
  auto data = read_file(path);
  if (!data) return std::nullopt;
  auto v = core_storage::open_value(key, label, orvanta_core::as_bytes(*data));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The match is exact and case-sensitive. For a.json and "json", the extension is ".json": 5
// characters against 4 + 1, a leading dot, and the rest equal. A file set aside as
// a.json.corrupt-123 has the extension ".corrupt-123" and no longer matches.
bool has_extension(const fs::path& p, std::string_view ext) {
  std::string e = p.extension().string();
  return e.size() == ext.size() + 1 && e[0] == '.' && std::string_view(e).substr(1) == ext;
}

// move_aside renames a damaged file out of the way so that the next write cannot destroy what
// may still be recovered by hand.
void move_aside(const fs::path& path) {
  fs::path aside = path;
  // The suffix is appended to the full name, not swapped for the extension, so trust.json moved at
  // 5000 ms becomes trust.json.corrupt-5000.
  aside += ".corrupt-" + std::to_string(now_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
}

// load_plain_store reads a plain JSON store. A file that exists but does not parse is moved
// aside; it and a missing or unreadable file give an empty object.
json load_plain_store(const fs::path& path) {
  // Held from the read to the rename: otherwise another thread could store a good file after the
  // failed parse, and move_aside would carry that one away.
  std::lock_guard turn(path_lock(path));
  auto data = read_file(path);
  if (!data) return json::object();
  auto v = parse_json(*data);
  if (!v) {
    move_aside(path);
    return json::object();
  }
  // Whatever JSON type was parsed is returned, so a caller that needs an object has to check for
  // it, as advance_msg_checkpoint does.
  return std::move(*v);
}

void save_plain_store(const fs::path& path, const json& value) {
  auto text = compact_json(value).value_or("");
  write_dropping_errors(path, orvanta_core::as_bytes(text));
}

// The lock covers load, change and save as one step, so two updates of a store cannot both start
// from the same old value. The load and the write inside take the same lock again on this thread.
void update_plain_store(const fs::path& path, const std::function<void(json&)>& change) {
  std::lock_guard turn(path_lock(path));
  json v = load_plain_store(path);
  change(v);
  save_plain_store(path, v);
}

// A variable that is set but empty counts as unset, which lets app_data_dir go on to its next
// source.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// ---- Paths and names ------------------------------------------------------------------------

Result<fs::path> app_data_dir() {
  // A relative XDG_DATA_HOME is passed over, since it would make the location depend on the
  // working directory.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / kAppIdentifier;
  std::optional<std::string> home = env("HOME");
  if (!home) {
    // The user database is asked only when HOME is unset or empty. A relative HOME is not replaced
    // from it; the check below turns that into an error.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
      home = std::string(pw->pw_dir);
  }
  if (!home || !fs::path(*home).is_absolute())
    return std::unexpected(std::string(
        "no application-data directory: neither XDG_DATA_HOME nor a home directory is set"));
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  std::error_code ec;
  // Errors here are not checked, because a missing parent makes the mkdir below fail and report
  // it.
  fs::create_directories(dir->parent_path(), ec);
  // Mode 0700 takes effect only when this call creates the directory. EEXIST counts as success and
  // leaves the permissions as they are.
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir->string() + ": " + errno_text(errno));
  return dir;
}

// Builds a file name from at most the first 48 characters; anything after them does not affect the
// result. Letters, digits, '-' and '_' are copied as their original bytes, and every other
// character becomes '~' and its code point in hex: "a/b" gives "a~002fb" and ".." gives
// "~002e~002e", so the result holds no path separator and cannot name a parent folder. '~' is
// escaped too, as "~007e", so a bare '~' in the output always starts an escape.
std::string sanitize_component(std::string_view text, std::string_view fallback) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t pos = 0;
  for (int n = 0; n < 48 && pos < text.size(); ++n) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    // U+FFFD, which also stands for bytes that do not decode, is escaped as "~fffd", so malformed
    // bytes never reach a file name.
    if (c == '-' || c == '_' || (is_alphanumeric(c) && c != 0xFFFD)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    std::string hex;
    // Takes four bits at a time from the low end and puts each digit in front: 0x2F gives "f",
    // then "2f", and padding makes "002f". Four digits are a minimum, so 0x1F600 gives "1f600".
    // Code point 0 skips the loop and is all padding, "0000".
    for (char32_t v = c; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
    while (hex.size() < 4) hex.insert(hex.begin(), '0');
    out.push_back('~');
    out += hex;
  }
  // Each character adds something to the name, so only an empty text gets here with nothing and
  // takes the fallback.
  if (out.empty()) return std::string(fallback);
  return out;
}

// With login u1 and device d1 the result ends in crypto/u1/devices/d1. account_dir_of relies on
// this depth, so a folder added or removed between login and device has to be matched there.
Result<fs::path> device_store_dir(std::string_view login, std::string_view device_id) {
  auto app = app_data_dir();
  if (!app) return app;
  return *app / "crypto" / sanitize_component(login, "unknown") / "devices" /
         sanitize_component(device_id, "device");
}

// Goes up two levels, from crypto/u1/devices/d1 to crypto/u1. A root directory is its own parent
// and a bare name has an empty one; in both cases there is no account folder to find and the input
// is returned unchanged. For a/b the parent is a, whose parent is empty, so the result is a/b.
fs::path account_dir_of(const fs::path& device_dir) {
  fs::path parent = device_dir.parent_path();
  if (parent.empty() || parent == device_dir) return device_dir;
  fs::path grand = parent.parent_path();
  if (grand.empty() || grand == parent) return device_dir;
  return grand;
}

Result<fs::path> account_settings_path() {
  auto app = ensure_app_data_dir();
  if (!app) {
    // The directory could not be created, but if its location is known the path is still returned;
    // the later read or write then meets the failure itself.
    auto unresolved = app_data_dir();
    if (!unresolved) return unresolved;
    return *unresolved / "account_settings.json";
  }
  return *app / "account_settings.json";
}

// load_or_create_device_id and store_device_id spell out the same file name themselves, so a
// change of name has to be made in all three.
Result<fs::path> device_id_path() {
  auto app = app_data_dir();
  if (!app) return app;
  return *app / "device_id";
}

fs::path sessions_dir(const fs::path& device_dir) { return device_dir / "sessions"; }

fs::path resend_dir(const fs::path& device_dir, std::string_view peer) {
  return device_dir / "resend" / sanitize_component(peer, "peer");
}

fs::path pending_path(const fs::path& device_dir, std::string_view message_group_id) {
  return device_dir / "pending" / (sanitize_component(message_group_id, "msg") + ".json");
}

fs::path outbox_path(const fs::path& device_dir, std::string_view message_group_id) {
  return device_dir / "outbox" / (sanitize_component(message_group_id, "msg") + ".json");
}

// Only name is sanitised. kind is joined as given and must be a plain folder name; an absolute
// path there would replace everything before it.
fs::path cache_file_path(const fs::path& dir, std::string_view kind, std::string_view name) {
  return dir / "cache" / kind / (sanitize_component(name, "k") + ".bin");
}

// ---- Writing --------------------------------------------------------------------------------

fs::path tmp_sibling(const fs::path& path) {
  fs::path sibling = path;
  // The extension is replaced, not added to, so files that differ only in extension share one
  // sibling; path_lock is keyed on this result for that reason. The "tmp" ending also keeps
  // unfinished files out of the "bin" and "json" directory scans.
  sibling.replace_extension("tmp");
  return sibling;
}

Result<void> atomic_write(const fs::path& path, ByteView bytes) {
  // Taken before the sibling is opened and held until after the rename, because a second writer
  // would truncate the same temporary file. A caller that already holds this path's lock passes
  // straight through.
  std::lock_guard turn(path_lock(path));
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The sibling sits in the target's own directory and so normally on the same file system, which
  // rename needs in order to replace the target in one step.
  fs::path sibling = tmp_sibling(path);
  // O_TRUNC discards what an interrupted write left under this name, and O_NOFOLLOW makes the open
  // fail if the name is a symbolic link. Mode 0600 applies when the file is created, and the
  // rename carries it over to the target.
  int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  // write may accept fewer bytes than offered. With 10 bytes and a first call that takes 6, the
  // next call starts at offset 6 with 4 left. Empty input skips the loop and yields an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted call that returns -1 has written nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno and the caller would get the text of the
      // wrong error.
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the target renamed but empty.
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  // Some file systems report a delayed write error only at close, so the rename waits for its
  // success.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  // Up to this point the target has not been touched, so every earlier return leaves the old
  // content in place. A reader that already has the old file open keeps reading the old content.
  if (::rename(sibling.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// ---- Settings file --------------------------------------------------------------------------

namespace {

// Guards whole settings updates. It is always taken before the path lock that atomic_write takes
// inside, and keeping that order rules out a deadlock between the two.
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

json load_account_settings() {
  auto path = account_settings_path();
  if (!path) return json::object();
  auto data = read_file(*path);
  if (!data) return json::object();
  // Text that does not parse becomes an empty object, but valid JSON of another type is returned
  // as it is.
  return parse_json(*data).value_or(json::object());
}

void save_account_settings(const json& value) {
  auto path = account_settings_path();
  if (!path) return;
  auto text = compact_json(value);
  // A value that cannot be written as JSON leaves the stored settings as they were.
  if (!text) return;
  write_dropping_errors(*path, orvanta_core::as_bytes(*text));
}

// Holds the settings mutex from load to save, so that concurrent edits build on each other. The
// mutex is not recursive: change must not start another settings update.
void update_account_settings(const std::function<void(json&)>& change) {
  std::lock_guard turn(settings_lock());
  json v = load_account_settings();
  // Setting a string key on an array or a number throws in nlohmann::json, so callbacks are given
  // an object to work on.
  if (!v.is_object()) v = json::object();
  change(v);
  save_account_settings(v);
}

void set_last_account(std::optional<std::string_view> login) {
  update_account_settings([&](json& v) {
    // No login is stored as an explicit null, not by removing the key. read_account_settings
    // accepts only a string, so null reads back as no last account.
    v["last_account"] = login ? json(std::string(*login)) : json(nullptr);
  });
}

// Each field is checked by itself: a missing key or a wrong type keeps that field's default and
// does not affect the others. {"autologin": "no", "presence_visible": true} leaves autologin true
// and sets presence_visible.
AccountSettings read_account_settings(const json& value) {
  AccountSettings s;
  if (!value.is_object()) return s;
  if (auto it = value.find("autologin"); it != value.end() && it->is_boolean())
    s.autologin = it->get<bool>();
  if (auto it = value.find("last_account"); it != value.end() && it->is_string())
    s.last_account = it->get<std::string>();
  if (auto it = value.find("presence_visible"); it != value.end() && it->is_boolean())
    s.presence_visible = it->get<bool>();
  return s;
}

// ---- Device identifier ----------------------------------------------------------------------

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(s, pos);
    // U+FFFD is what the decoder gives for malformed bytes, but it is also a valid character,
    // encoded as EF BF BD. Only those exact three bytes are accepted; a lone FF byte decodes to
    // the same value and fails the test.
    if (c == 0xFFFD && !(pos - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// Strips ASCII white space only. The result is a view into s, so the text behind it has to outlive
// it; load_or_create_device_id copies it into a string before returning.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> load_or_create_device_id() {
  auto app = ensure_app_data_dir();
  if (!app) return std::unexpected(app.error());
  fs::path path = *app / "device_id";
  // Spans the read and the write, so two threads on a first start cannot make two ids: the second
  // waits and then reads what the first stored.
  std::lock_guard turn(path_lock(path));
  if (auto data = read_file(path)) {
    if (valid_utf8(*data)) {
      std::string_view id = trim(*data);
      // A file that is empty or holds only white space falls through to a new id, which overwrites
      // it. Only content that is not UTF-8 is moved aside first.
      if (!id.empty()) return std::string(id);
    } else {
      move_aside(path);
    }
  }
  std::string id = orvanta_core::account::random_hex_id();
  write_dropping_errors(path, orvanta_core::as_bytes(id));
  return id;
}

void store_device_id(std::string_view device_id) {
  auto app = ensure_app_data_dir();
  if (!app) return;
  write_dropping_errors(*app / "device_id", orvanta_core::as_bytes(device_id));
}

// ---- Prekeys and sessions -------------------------------------------------------------------

void save_prekeys_value(const fs::path& device_dir, ByteView key, const json& prekeys) {
  auto sealed = seal_json(key, core_storage::kPreKeysLabel, prekeys);
  // Nothing is written when sealing fails, so the prekeys already on disk stay.
  if (!sealed) return;
  write_dropping_errors(device_dir / "prekeys.bin", *sealed);
}

std::optional<json> load_prekeys(const fs::path& device_dir, ByteView key) {
  return open_sealed_file(device_dir / "prekeys.bin", key, core_storage::kPreKeysLabel);
}

void save_session_records(const fs::path& device_dir, ByteView key,
                          const std::vector<SessionExport>& sessions) {
  fs::path dir = sessions_dir(device_dir);
  for (const auto& s : sessions) {
    auto sealed = seal_json(key, core_storage::kSessionLabel, s.record);
    // One record that cannot be sealed is skipped and the rest are still saved.
    if (!sealed) continue;
    // Peer u1 with device d1 gives u1__d1.bin, so saving that session again replaces its file. The
    // name only picks the file; load_session_records takes the identity from the record inside.
    std::string name = sanitize_component(s.peer_login, "peer") + "__" +
                       sanitize_component(s.peer_device_id, "device") + ".bin";
    write_dropping_errors(dir / name, *sealed);
  }
}

void load_session_records(
    const fs::path& device_dir, ByteView key,
    const std::function<void(const std::string&, const std::string&, const json&)>& import) {
  std::error_code ec;
  fs::directory_iterator it(sessions_dir(device_dir), ec);
  if (ec) return;
  // The error_code forms keep a directory error from throwing. A failure part way ends the scan,
  // and the records already imported stay imported.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!has_extension(p, "bin")) continue;
    auto record = open_sealed_file(p, key, core_storage::kSessionLabel);
    if (!record || !record->is_object()) continue;
    // A missing field and one that is not a string both read as empty text.
    auto text_of = [&](const char* k) {
      auto f = record->find(k);
      return f != record->end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    std::string peer_login = text_of("peer_login");
    // A record without a peer login is dropped, while an empty device id is passed on to import as
    // it is.
    if (peer_login.empty()) continue;
    import(peer_login, text_of("peer_device_id"), *record);
  }
}

// Without a client the key is empty; save_prekeys and save_sessions return before using it in that
// case.
orvanta_core::ByteView storage_key(const UserSession& session) {
  if (!session.client) return {};
  return orvanta_core::ByteView(session.client->master_key);
}

// A session without a client writes nothing, so the prekeys stored earlier remain.
void save_prekeys(const UserSession& session) {
  if (!session.client) return;
  std::error_code ec;
  fs::create_directories(session.device_dir, ec);
  save_prekeys_value(session.device_dir, storage_key(session),
                     orvanta_core::client::export_prekeys(*session.client));
}

void save_sessions(const UserSession& session) {
  if (!session.client) return;
  std::error_code ec;
  fs::create_directories(sessions_dir(session.device_dir), ec);
  // Writes one file per exported session. Files of sessions that are not in the export are left
  // alone, not deleted.
  save_session_records(session.device_dir, storage_key(session),
                       orvanta_core::client::export_sessions(*session.client));
}

// The result of each import is ignored, so a record the client does not accept does not keep the
// remaining ones from loading.
void load_sessions(orvanta_core::client::Client& client, const fs::path& device_dir) {
  load_session_records(device_dir, orvanta_core::ByteView(client.master_key),
                       [&](const std::string& login, const std::string& device, const json& record) {
                         (void)orvanta_core::client::import_session(client, login, device, record);
                       });
}

json device_recovery_record(const UserSession& session) {
  // Without a client prekeys is JSON null, so the record has both keys either way.
  json prekeys = session.client ? orvanta_core::client::export_prekeys(*session.client) : json();
  return json{{"device_id", session.device_id}, {"prekeys", std::move(prekeys)}};
}

// ---- Queues ---------------------------------------------------------------------------------

namespace {

// Pending and resend entries are sealed under one shared label, which lets read_queue_entry open
// either kind without being told which it is.
void write_queue_entry(const fs::path& path, ByteView key, const json& value) {
  auto sealed = seal_json(key, core_storage::kQueueLabel, value);
  write_dropping_errors(path, sealed ? ByteView(*sealed) : ByteView());
}

}  // namespace

void save_pending(const fs::path& device_dir, ByteView key, std::string_view message_group_id,
                  const json& value) {
  write_queue_entry(pending_path(device_dir, message_group_id), key, value);
}

void save_resend_entry(const fs::path& device_dir, ByteView key, std::string_view peer,
                       std::string_view message_group_id, const json& value) {
  fs::path dir = resend_dir(device_dir, peer);
  // Runs before the write, so the entry about to be saved is not part of the pass.
  prune_resend(dir);
  write_queue_entry(dir / (sanitize_component(message_group_id, "msg") + ".json"), key, value);
}

void prune_resend(const fs::path& dir) {
  auto now = system_now();
  // Leaves when the clock reads less than 30 days (2592000 s) after 1970, where the cutoff would
  // fall before the epoch.
  if (now - std::chrono::system_clock::time_point() < kResendMaxAge) return;
  auto cutoff = now - kResendMaxAge;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    auto mtime = it->last_write_time(tec);
    // An entry whose time cannot be read is kept.
    if (tec) continue;
    // File times count from the file clock's own epoch, so they are converted before being
    // compared with system time.
    auto when = std::chrono::file_clock::to_sys(mtime);
    // An entry exactly 30 days old stays; only older ones go. The extension is not looked at, so
    // old temporary files are removed as well.
    if (when < cutoff) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

std::vector<fs::path> queue_json_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that does not exist yet gives an empty list, the same as an empty queue.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The exact match leaves out the .tmp siblings of atomic_write, so an entry still being
    // written is not listed.
    if (has_extension(it->path(), "json")) out.push_back(it->path());
  }
  return out;
}

// A file that does not open as sealed goes on to the plain parse, so none means it was unreadable
// or fitted neither form.
std::optional<json> read_queue_entry(const fs::path& path, ByteView key) {
  auto data = read_file(path);
  if (!data) return std::nullopt;
  if (auto v = core_storage::open_value(key, core_storage::kQueueLabel,
                                        orvanta_core::as_bytes(*data)))
    return std::move(*v);
  // Entries written before queues were sealed are plain JSON.
  return parse_json(*data);
}

// ---- Story keys -----------------------------------------------------------------------------

json load_story_secrets(const fs::path& device_dir, ByteView key) {
  return open_sealed_file(device_dir / "story_secrets.bin", key, core_storage::kStorySecretsLabel)
      .value_or(json::object());
}

void save_story_secret(const fs::path& device_dir, ByteView key, int64_t story_id,
                       ByteView story_key) {
  fs::path path = device_dir / "story_secrets.bin";
  // Held from the load to the write, since two stories saved at once would otherwise each write a
  // set without the other's key.
  std::lock_guard turn(path_lock(path));
  json secrets = load_story_secrets(device_dir, key);
  int64_t now = now_ms();
  // The sealed file may hold any JSON type, and the loop and the keyed store below need an object.
  if (!secrets.is_object()) secrets = json::object();
  // erase returns the iterator after the removed entry, so the loop steps forward in its last line
  // and has no increment of its own.
  for (auto it = secrets.begin(); it != secrets.end();) {
    bool keep = false;
    if (it->is_object()) {
      auto ts = it->find("ts");
      if (ts != it->end()) {
        std::optional<int64_t> stamp;
        // In nlohmann::json is_number_integer is also true for unsigned values, and parsed
        // non-negative numbers are stored as unsigned. The two cases are split so that an unsigned
        // value above the int64 maximum leaves stamp empty, and its entry is dropped, instead of
        // wrapping to a negative time.
        if (ts->is_number_integer() && !ts->is_number_unsigned()) stamp = ts->get<int64_t>();
        if (ts->is_number_unsigned() &&
            ts->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          stamp = static_cast<int64_t>(ts->get<uint64_t>());
        // now - ts > max age, written so that it cannot overflow (now is never negative).
        keep = stamp && *stamp >= now - kStorySecretMaxAgeMs;
      }
    }
    it = keep ? std::next(it) : secrets.erase(it);
  }
  // JSON keys are text, hence the decimal id, and the raw key bytes are stored as base64 for the
  // same reason. Saving a story again replaces its key and restarts its age.
  secrets[std::to_string(story_id)] =
      json{{"k", orvanta_core::codec::base64_encode(story_key)}, {"ts", now}};
  auto sealed = seal_json(key, core_storage::kStorySecretsLabel, secrets);
  if (!sealed) return;
  write_dropping_errors(path, *sealed);
}

// ---- Caches ---------------------------------------------------------------------------------

void write_cache_value(const fs::path& dir, ByteView key, std::string_view label,
                       std::string_view kind, std::string_view name, const json& value) {
  auto sealed = seal_json(key, label, value);
  // A value that cannot be sealed leaves the earlier cached one in place.
  if (!sealed) return;
  write_dropping_errors(cache_file_path(dir, kind, name), *sealed);
}

// The label must be the one given to write_cache_value; a value that was never cached and one that
// does not open both give none.
std::optional<json> read_cache_value(const fs::path& dir, ByteView key, std::string_view label,
                                     std::string_view kind, std::string_view name) {
  return open_sealed_file(cache_file_path(dir, kind, name), key, label);
}

// kind must not be empty: the path would then be the cache folder itself, and the values of every
// kind would go. No path lock is taken, so a write running at the same time may create the folder
// again.
void clear_cache_kind(const fs::path& dir, std::string_view kind) {
  std::error_code ec;
  fs::remove_all(dir / "cache" / kind, ec);
}

// ---- Trust store and message checkpoint -----------------------------------------------------

namespace {

// Kept in the account folder, so all devices of one login share a trust store, while the
// checkpoint below belongs to a single device.
fs::path trust_path(const fs::path& device_dir) { return account_dir_of(device_dir) / "trust.json"; }
fs::path checkpoint_path(const fs::path& device_dir) { return device_dir / "msg_checkpoint.json"; }

}  // namespace

json load_trust_store(const fs::path& device_dir) { return load_plain_store(trust_path(device_dir)); }

// Replaces the whole store. A caller that loads, edits and then saves can lose a change made in
// between; update_trust_store holds the lock over all three steps.
void save_trust_store(const fs::path& device_dir, const json& value) {
  save_plain_store(trust_path(device_dir), value);
}

void update_trust_store(const fs::path& device_dir, const std::function<void(json&)>& change) {
  update_plain_store(trust_path(device_dir), change);
}

json load_msg_checkpoint(const fs::path& device_dir) {
  return load_plain_store(checkpoint_path(device_dir));
}

void save_msg_checkpoint(const fs::path& device_dir, const json& value) {
  save_plain_store(checkpoint_path(device_dir), value);
}

void advance_msg_checkpoint(const fs::path& device_dir, std::string_view contact,
                            int64_t message_id) {
  update_plain_store(checkpoint_path(device_dir), [&](json& v) {
    if (!v.is_object()) v = json::object();
    std::string k(contact);
    auto it = v.find(k);
    // With 120 stored, an incoming 118 or 120 changes nothing and 121 is recorded. A stored value
    // that is not an integer is overwritten. The return leaves only the callback, and
    // update_plain_store still writes the unchanged store back.
    if (it != v.end() && it->is_number_integer() && it->get<int64_t>() >= message_id) return;
    v[k] = message_id;
  });
}

}  // namespace orvanta
