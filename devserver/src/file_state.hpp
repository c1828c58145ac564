// file_state: the files users upload, in one piece ("upload_file") or in sealed chunks
// ("file_begin", "file_chunk", "file_finish"). The server sees only ciphertext.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvanta_devserver {

// kMaxStoredFile bounds one file's stored bytes (the pages send at most 1 GiB of plaintext).
inline constexpr uint64_t kMaxStoredFile = (1ULL << 30) + (1ULL << 20);

// StoredFile is one uploaded file, owned by the user who uploaded it.
struct StoredFile {
  int64_t owner = 0;
  std::string name;
  std::string type;
  bool image_only = false;
  std::string nonce_file;  // as uploaded (base64)
  int64_t total_size = 0;  // as announced by a chunked upload
  bool chunked = false;
  bool finished = false;   // readable only once finished
  std::map<uint64_t, std::string> chunks;  // by offset, until finish joins them
  uint64_t chunk_bytes = 0;
  std::string data;        // the stored ciphertext once finished
  std::string thumbnail;   // base64 as uploaded; empty when none
  std::string nonce_thumbnail;
};

struct FileState {
  std::map<int64_t, StoredFile> files;
  int64_t next_file_id = 5001;
};

}  // namespace orvanta_devserver
