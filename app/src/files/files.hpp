// files: the file-transfer commands — chunked upload, whole-file data for the viewer and the
// voice player, the chunked download the media commands build on, and the commands that save
// pictures and attachments where the user picks (save.hpp).
//
//   register_files_handlers(dispatcher);   // file_upload_*, get_*_data, save_*, download_file, ...
//
// Upload: begin opens an UploadState in AppData.uploads under the server's file id, each chunk
// call seals one plaintext slice with the file's key and posts it at its sealed offset, finish
// closes the state and returns the file's FileMeta (also kept in AppData.file_metas). The file
// key, base nonce and digest never go to the server: they travel only inside the FileMeta.
#pragma once

#include "orvanta/lib.hpp"

#include <string_view>

namespace orvanta {

// Error texts the file commands share.
inline constexpr std::string_view kNoFileKey = "Нет ключа файла. Откройте чат заново.";
inline constexpr std::string_view kIntegrityFailed = "file integrity check failed";

// register_files_handlers installs the file-transfer commands.
void register_files_handlers(Dispatcher& dispatcher);

}  // namespace orvanta
