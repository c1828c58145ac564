#include "store/files.hpp"

#include "base/text.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace orvanta {

using namespace store_files;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Sanitised is what the old name form writes for the first 48 characters of a text, one unit
// per character (the character itself, or its escape), and whether that form alone could also
// be another text's.
struct Sanitised {
  std::vector<std::string> units;
  bool cut = false;        // characters past the 48th were dropped
  bool ambiguous = false;  // an escape of more than four digits, or a replaced invalid byte
};

Sanitised sanitised(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  Sanitised out;
  std::size_t pos = 0;
  for (int n = 0; n < 48 && pos < text.size(); ++n) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (c == '-' || c == '_' || (is_alphanumeric(c) && c != 0xFFFD)) {
      out.units.emplace_back(text.substr(start, pos - start));
      continue;
    }
    std::string hex;
    for (char32_t v = c; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
    while (hex.size() < 4) hex.insert(hex.begin(), '0');
    // "~1f600" is also U+1F60 followed by "0"; U+FFFD also stands for bytes that are not UTF-8.
    if (hex.size() > 4 || c == 0xFFFD) out.ambiguous = true;
    out.units.push_back('~' + hex);
  }
  out.cut = pos < text.size();
  return out;
}

std::vector<std::string> sanitised_units(std::string_view text) {
  return sanitised(text).units;
}

std::string joined(const std::vector<std::string>& units, std::string_view fallback) {
  std::string out;
  for (const std::string& unit : units) out += unit;
  if (out.empty()) return std::string(fallback);
  return out;
}

// kHashMark starts the hash of a unique name; the old form never holds two '~' in a row.
constexpr std::string_view kHashMark = "~~";
constexpr std::size_t kHashDigits = 16;

// hash_suffix is kHashMark and 64 bits of SHA-256 of the whole texts, each but the last
// preceded by its length, so that no two different lists share it.
std::string hash_suffix(std::initializer_list<std::string_view> texts) {
  std::string data;
  std::size_t i = 0;
  for (std::string_view t : texts) {
    if (++i < texts.size()) data += std::to_string(t.size()) + ':';
    data += t;
  }
  const auto digest = orvanta_core::primitives::sha256(orvanta_core::as_bytes(data));
  return std::string(kHashMark) +
         orvanta_core::codec::hex_encode(orvanta_core::ByteView(digest.data(), kHashDigits / 2));
}

// prefix_within keeps whole units from the front while they fit in max_bytes.
std::string prefix_within(const std::vector<std::string>& units, std::size_t max_bytes) {
  std::string out;
  for (const std::string& unit : units) {
    if (out.size() + unit.size() > max_bytes) break;
    out += unit;
  }
  return out;
}

// unique_name is the old form when it is whole, unambiguous and within max_bytes, else a
// readable cut of it and the hash of the whole text.
std::string unique_name(std::string_view text, std::string_view fallback, std::size_t max_bytes) {
  const Sanitised s = sanitised(text);
  std::string kept = joined(s.units, fallback);
  if (!text.empty() && !s.cut && !s.ambiguous && kept.size() <= max_bytes) return kept;
  const std::string suffix = hash_suffix({text});
  std::string head = prefix_within(s.units, max_bytes - suffix.size());
  if (head.empty()) head = fallback;
  return head + suffix;
}

// kComponentMax leaves room for an extension of up to 15 bytes within a 255-byte file name;
// every old form fits in it (48 characters of at most 5 bytes).
constexpr std::size_t kComponentMax = 240;
constexpr std::size_t kFileNameMax = 255;

// legacy_component is the name the store gave a text before names were unique; none when such
// a name could not have been made.
std::optional<std::string> legacy_component(std::string_view text, std::string_view fallback) {
  std::string name = joined(sanitised_units(text), fallback);
  if (name.size() > kFileNameMax) return std::nullopt;
  return name;
}

bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// ---- Paths and names ------------------------------------------------------------------------

Result<fs::path> app_data_dir() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / kAppIdentifier;
  std::optional<std::string> home = env("HOME");
  if (!home) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
      home = std::string(pw->pw_dir);
  }
  if (!home || !fs::path(*home).is_absolute())
    return std::unexpected(std::string(
        "no application-data directory: neither XDG_DATA_HOME nor a home directory is set"));
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

std::string sanitize_component(std::string_view text, std::string_view fallback) {
  return unique_name(text, fallback, kComponentMax);
}

std::string session_file_name(std::string_view login, std::string_view device_id) {
  const Sanitised l = sanitised(login);
  const Sanitised d = sanitised(device_id);
  const std::string login_part = joined(l.units, "peer");
  const std::string device_part = joined(d.units, "device");
  // The old form splits back at its first "__" only when the login part holds none and does
  // not end in '_'.
  const bool whole = !login.empty() && !device_id.empty() && !l.cut && !l.ambiguous && !d.cut &&
                     !d.ambiguous && login_part.find("__") == std::string::npos &&
                     login_part.back() != '_';
  std::string name = login_part + "__" + device_part + ".bin";
  if (whole && name.size() <= kFileNameMax) return name;
  const std::string suffix = hash_suffix({login, device_id}) + ".bin";
  const std::size_t room = kFileNameMax - suffix.size() - 2;
  std::string head = prefix_within(l.units, room / 2);
  std::string tail = prefix_within(d.units, room - head.size());
  return head + "__" + tail + suffix;
}

std::string sanitize_component_within(std::string_view text, std::string_view fallback,
                                      std::size_t max_bytes) {
  std::vector<std::string> units = sanitised_units(text);
  std::size_t size = 0;
  for (const std::string& unit : units) size += unit.size();
  // The extension starts at the last '.', escaped like every dot.
  std::size_t extension = units.size();
  for (std::size_t i = units.size(); i-- > 0;) {
    if (units[i] == "~002e") {
      extension = i;
      break;
    }
  }
  // Whole characters go, so neither a letter's UTF-8 nor an escape is ever split.
  while (size > max_bytes && extension > 0) {
    --extension;
    size -= units[extension].size();
    units.erase(units.begin() + static_cast<std::ptrdiff_t>(extension));
  }
  while (size > max_bytes) {
    size -= units.back().size();
    units.pop_back();
  }
  return joined(units, fallback);
}

Result<fs::path> DataDir::resolve() const {
  if (root) return *root;
  return app_data_dir();
}

Result<fs::path> DataDir::ensure() const {
  auto dir = resolve();
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(dir->parent_path(), ec);
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir->string() + ": " + errno_text(errno));
  return dir;
}

Result<fs::path> device_store_dir(const DataDir& data, std::string_view login,
                                  std::string_view device_id) {
  auto app = data.resolve();
  if (!app) return app;
  const fs::path account = *app / "crypto" / sanitize_component(login, "unknown");
  const fs::path device = account / "devices" / sanitize_component(device_id, "device");
  if (folder_exists(device)) return device;
  // A folder made before names were unique keeps serving its account.
  auto old_login = legacy_component(login, "unknown");
  auto old_device = legacy_component(device_id, "device");
  if (old_login && old_device) {
    fs::path old = *app / "crypto" / *old_login / "devices" / *old_device;
    if (old != device && folder_exists(old)) return old;
  }
  return device;
}

fs::path account_dir_of(const fs::path& device_dir) {
  fs::path parent = device_dir.parent_path();
  if (parent.empty() || parent == device_dir) return device_dir;
  fs::path grand = parent.parent_path();
  if (grand.empty() || grand == parent) return device_dir;
  return grand;
}

Result<fs::path> account_settings_path(const DataDir& data) {
  auto app = data.ensure();
  if (!app) {
    auto unresolved = data.resolve();
    if (!unresolved) return unresolved;
    return *unresolved / "account_settings.json";
  }
  return *app / "account_settings.json";
}

Result<fs::path> device_id_path(const DataDir& data) {
  auto app = data.resolve();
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

fs::path cache_file_path(const fs::path& dir, std::string_view kind, std::string_view name) {
  return dir / "cache" / kind / (sanitize_component(name, "k") + ".bin");
}

}  // namespace orvanta
