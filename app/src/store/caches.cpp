/*
 * Stores each cache value as a sealed JSON file found by kind and name; reading it back takes the
 * same key and label.
 */
#include "store/files.hpp"

namespace orvanta {

using namespace store_files;

// ---- Caches ---------------------------------------------------------------------------------

Result<void> write_cache_value(const fs::path& dir, ByteView key, std::string_view label,
                               std::string_view kind, std::string_view name, const json& value) {
  return write_sealed(cache_file_path(dir, kind, name), key, label, value);
}

std::optional<json> read_cache_value(const fs::path& dir, ByteView key, std::string_view label,
                                     std::string_view kind, std::string_view name) {
  return open_sealed_file(cache_file_path(dir, kind, name), key, label);
}

// Removes the kind's whole directory. The error code is dropped, so a failed removal goes
// unreported.
void clear_cache_kind(const fs::path& dir, std::string_view kind) {
  std::error_code ec;
  fs::remove_all(dir / "cache" / kind, ec);
}

}  // namespace orvanta
