/*
 * Keeps the installation's device id in one text file of the data directory. Loading returns the
 * stored id with outer white space trimmed, or creates and writes a random one when the file gives
 * none; storing replaces it with a given id.
 */
#include "store/files.hpp"

#include "base/text.hpp"
#include "orvanta_core/account.hpp"

namespace orvanta {

using namespace store_files;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!decode_code_point(s, pos)) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    const auto c = decode_code_point(s, pos);
    if (!c || !is_white_space(*c)) break;
    begin = pos;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const auto c = decode_code_point(s, pos);
    // Decoding must end exactly at end; otherwise the tail is malformed, and trimming stops there
    // instead of cutting into it.
    if (!c || pos != end || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Result<std::string> load_or_create_device_id(const DataDir& data) {
  auto app = data.ensure();
  if (!app) return std::unexpected(app.error());
  fs::path path = *app / "device_id";
  // Held from the read through the write, so two concurrent first calls cannot each return a
  // different new id.
  std::lock_guard turn(path_lock(path));
  if (auto text = read_file(path)) {
    if (valid_utf8(*text)) {
      std::string_view id = trim_white_space(*text);
      if (!id.empty()) return std::string(id);
    } else {
      // Bytes that are not UTF-8 are moved away before the new id is written; a blank file is
      // simply overwritten.
      move_aside(path);
    }
  }
  // A new id that cannot be kept would make this installation a new device at every start.
  std::string id = orvanta_core::account::random_hex_id();
  if (auto written = atomic_write(path, orvanta_core::as_bytes(id)); !written) {
    return std::unexpected("device id not stored: " + written.error());
  }
  return id;
}

Result<void> store_device_id(const DataDir& data, std::string_view device_id) {
  auto app = data.ensure();
  if (!app) return std::unexpected(app.error());
  if (auto written = atomic_write(*app / "device_id", orvanta_core::as_bytes(device_id)); !written) {
    return std::unexpected("device id not stored: " + written.error());
  }
  return {};
}

}  // namespace orvanta
