// files: the store's shared file steps — per-path write turns, whole-file reads, sealed and
// plain JSON files, moving damaged files aside. Only the store's own modules use these.
#pragma once

#include "store/storage.hpp"

#include <mutex>

namespace orvanta::store_files {

using nlohmann::json;
using orvanta_core::ByteView;

// path_lock is the lock writers of one target take turns on (also across a read-modify-write).
std::recursive_mutex& path_lock(const fs::path& target);

// errno_text is the system's text for an error number.
std::string errno_text(int err);

// read_file reads a whole file; the system's text on failure.
[[nodiscard]] Result<std::string> read_file(const fs::path& path);

// compact_json writes a value as compact JSON; none for a value that cannot be written (text
// that is not UTF-8).
std::optional<std::string> compact_json(const json& value);

// parse_json reads a local file's text through the one reader of outside JSON.
std::optional<json> parse_json(std::string_view text);

// seal_value seals a value under the key and label; a value that cannot be written as JSON
// is an error.
[[nodiscard]] Result<orvanta_core::Bytes> seal_value(ByteView key, std::string_view label,
                                                     const json& value);

// write_sealed seals a value and writes it atomically.
[[nodiscard]] Result<void> write_sealed(const fs::path& path, ByteView key, std::string_view label,
                                        const json& value);

// open_sealed_file reads and opens a sealed file; none for a missing or unreadable one.
std::optional<json> open_sealed_file(const fs::path& path, ByteView key, std::string_view label);

// has_extension tells whether the file name ends in "." + ext exactly.
bool has_extension(const fs::path& p, std::string_view ext);

// move_aside renames a damaged file out of the way ("<name>.corrupt-<ms>").
void move_aside(const fs::path& path);

// Plain JSON stores (trust store, checkpoint): a file that exists but does not parse is moved
// aside; it and a missing or unreadable file read as an empty object.
json load_plain_store(const fs::path& path);
void save_plain_store(const fs::path& path, const json& value);
void update_plain_store(const fs::path& path, const std::function<void(json&)>& change);

}  // namespace orvanta::store_files
