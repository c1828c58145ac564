/*
 * Keeps story keys in one sealed file per device directory, as an object from story id to the
 * base64 key and its save time. A save loads that object, drops stale or malformed entries, adds
 * the new one and writes the whole back.
 */
#include "store/files.hpp"

#include "base/chatutil.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <limits>

namespace orvanta {

using namespace store_files;
namespace core_storage = orvanta_core::storage;

// ---- Story keys -----------------------------------------------------------------------------

json load_story_secrets(const fs::path& device_dir, ByteView key) {
  return open_sealed_file(device_dir / "story_secrets.bin", key, core_storage::kStorySecretsLabel)
      .value_or(json::object());
}

void save_story_secret(const Clock& clock, const fs::path& device_dir, ByteView key, int64_t story_id,
                       ByteView story_key) {
  fs::path path = device_dir / "story_secrets.bin";
  // Held from the load to the write, so that another save under this lock cannot lose its entry in
  // between.
  std::lock_guard turn(path_lock(path));
  json secrets = load_story_secrets(device_dir, key);
  int64_t now = now_ms(clock);
  if (!secrets.is_object()) secrets = json::object();
  for (auto it = secrets.begin(); it != secrets.end();) {
    bool keep = false;
    if (it->is_object()) {
      auto ts = it->find("ts");
      if (ts != it->end()) {
        std::optional<int64_t> stamp;
        if (ts->is_number_integer() && !ts->is_number_unsigned()) stamp = ts->get<int64_t>();
        // A larger value would not fit the signed stamp, so the entry counts as malformed and
        // goes.
        if (ts->is_number_unsigned() &&
            ts->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          stamp = static_cast<int64_t>(ts->get<uint64_t>());
        // now - ts > max age, written so that it cannot overflow (now is never negative).
        keep = stamp && *stamp >= now - kStorySecretMaxAgeMs;
      }
    }
    // With now at 1000 and a limit of 300, a stamp of 700 stays and 699 goes.
    it = keep ? std::next(it) : secrets.erase(it);
  }
  secrets[std::to_string(story_id)] =
      json{{"k", orvanta_core::codec::base64_encode(story_key)}, {"ts", now}};
  (void)write_sealed(path, key, core_storage::kStorySecretsLabel, secrets);
}

}  // namespace orvanta
