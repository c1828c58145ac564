/*
 * Loads, edits and saves the account settings, kept as plain JSON in the data directory. An edit
 * goes through update_account_settings, which holds one process-wide mutex while it loads the
 * value, runs the caller's change and writes the result back; a plain load or save does not take
 * that mutex. read_account_settings turns the raw JSON into typed fields.
 */
#include "store/files.hpp"

namespace orvanta {

using namespace store_files;

// ---- Settings file --------------------------------------------------------------------------

namespace {

std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

json load_account_settings(const DataDir& data) {
  auto path = account_settings_path(data);
  if (!path) return json::object();
  auto text = read_file(*path);
  if (!text) return json::object();
  return parse_json(*text).value_or(json::object());
}

void save_account_settings(const DataDir& data, const json& value) {
  auto path = account_settings_path(data);
  if (!path) return;
  auto text = compact_json(value);
  if (!text) return;
  (void)atomic_write(*path, orvanta_core::as_bytes(*text));
}

void update_account_settings(const DataDir& data, const std::function<void(json&)>& change) {
  // This mutex is not recursive, so change must not call update_account_settings or
  // set_last_account itself.
  std::lock_guard turn(settings_lock());
  json v = load_account_settings(data);
  if (!v.is_object()) v = json::object();
  change(v);
  save_account_settings(data, v);
}

void set_last_account(const DataDir& data, std::optional<std::string_view> login) {
  update_account_settings(data, [&](json& v) {
    v["last_account"] = login ? json(std::string(*login)) : json(nullptr);
  });
}

// A field keeps its default unless the key holds the expected type, so {"autologin": 1} changes
// nothing.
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

}  // namespace orvanta
