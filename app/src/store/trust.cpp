/*
 * Keeps two plain JSON stores: trust under the account directory, and the message checkpoint in
 * the device directory itself. Each can be loaded or saved whole, while the update and advance
 * calls change the stored value through a callback.
 */
#include "store/files.hpp"

namespace orvanta {

using namespace store_files;

// ---- Trust store and message checkpoint -----------------------------------------------------

namespace {

fs::path trust_path(const fs::path& device_dir) { return account_dir_of(device_dir) / "trust.json"; }
fs::path checkpoint_path(const fs::path& device_dir) { return device_dir / "msg_checkpoint.json"; }

}  // namespace

json load_trust_store(const fs::path& device_dir) { return load_plain_store(trust_path(device_dir)); }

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
  // The comparison sits inside the callback so that it tests the value being updated, not a copy
  // loaded earlier.
  update_plain_store(checkpoint_path(device_dir), [&](json& v) {
    if (!v.is_object()) v = json::object();
    std::string k(contact);
    auto it = v.find(k);
    // A contact's id only moves forward: with 50 stored, 40 or 50 changes nothing and 51 replaces
    // it. A missing or non-integer entry is overwritten.
    if (it != v.end() && it->is_number_integer() && it->get<int64_t>() >= message_id) return;
    v[k] = message_id;
  });
}

}  // namespace orvanta
