#include "store/files.hpp"

#include "base/text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvanta {

using namespace store_files;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t pos = 0;
  for (int n = 0; n < 48 && pos < text.size(); ++n) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    if (c == '-' || c == '_' || (is_alphanumeric(c) && c != 0xFFFD)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    std::string hex;
    for (char32_t v = c; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
    while (hex.size() < 4) hex.insert(hex.begin(), '0');
    out.push_back('~');
    out += hex;
  }
  if (out.empty()) return std::string(fallback);
  return out;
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
