/*
 * Checks the decoded text first, then resolves both the requested file and the application folder
 * on disk, and compares them part by part. A file that does not exist already fails when it is
 * resolved.
 */
#include "asset_scope.hpp"

#include "asset_table.hpp"

#include <system_error>
#include <vector>

namespace orvanta {

namespace fs = std::filesystem;

orvanta_core::Result<fs::path> resolve_asset_path(const fs::path& app_dir,
                                                  std::string_view encoded_path) {
  auto decoded = assets::percent_decode(encoded_path);
  if (!decoded) return std::unexpected(std::string("malformed escape"));
  // The URL's own "/" before an encoded absolute path.
  if (decoded->starts_with("//")) decoded->erase(0, 1);
  if (decoded->find('\0') != std::string::npos) return std::unexpected(std::string("NUL in path"));
  const fs::path requested(*decoded);
  if (!requested.is_absolute()) return std::unexpected(std::string("path not absolute"));

  std::error_code ec;
  const fs::path file = fs::canonical(requested, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path root = fs::canonical(app_dir, ec);
  if (ec) return std::unexpected(ec.message());

  // Below root exactly as crypto/<login>/devices/<device>/media/<something>.
  auto f = file.begin();
  // Comparing whole parts keeps a sibling such as /data/app2 from passing as /data/app, which a
  // text prefix would allow.
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return std::unexpected(std::string("outside the media folders"));
  }
  std::vector<fs::path> rest(f, file.end());
  // Six parts means at least one name below media, so the media folder itself, with five, is
  // refused.
  if (rest.size() < 6 || rest[0] != "crypto" || rest[2] != "devices" || rest[4] != "media") {
    return std::unexpected(std::string("outside the media folders"));
  }
  if (!fs::is_regular_file(file, ec)) return std::unexpected(std::string("not a file"));
  return file;
}

}  // namespace orvanta
