#include "store/files.hpp"

#include "base/text.hpp"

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

// sanitised_units is what sanitize_component writes for each character it looks at, in order:
// the character itself, or its escape.
std::vector<std::string> sanitised_units(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> units;
  std::size_t pos = 0;
  for (int n = 0; n < 48 && pos < text.size(); ++n) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (c == '-' || c == '_' || (is_alphanumeric(c) && c != 0xFFFD)) {
      units.emplace_back(text.substr(start, pos - start));
      continue;
    }
    std::string hex;
    for (char32_t v = c; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
    while (hex.size() < 4) hex.insert(hex.begin(), '0');
    units.push_back('~' + hex);
  }
  return units;
}

std::string joined(const std::vector<std::string>& units, std::string_view fallback) {
  std::string out;
  for (const std::string& unit : units) out += unit;
  if (out.empty()) return std::string(fallback);
  return out;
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
  return joined(sanitised_units(text), fallback);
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
  return *app / "crypto" / sanitize_component(login, "unknown") / "devices" /
         sanitize_component(device_id, "device");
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
