// upload: the chunked-upload commands (file_upload_begin, file_upload_chunk,
// file_upload_finish). Each reads its own arguments from the call.
#pragma once

#include "orvanta/lib.hpp"

namespace orvanta {

// file_upload_begin registers the file on the server and opens its UploadState:
// {"file_id", "chunk_size"}.
Task file_upload_begin(Backend& backend, CommandCall& call);

// file_upload_chunk seals one plaintext slice as the next chunk and posts it at its sealed
// offset: {"written"}, the plaintext bytes sealed so far.
Task file_upload_chunk(Backend& backend, CommandCall& call);

// file_upload_finish closes the upload, seals the optional thumbnail, tells the server and
// returns {"file_id", "file_meta"}; the FileMeta is also kept in AppData.file_metas.
Task file_upload_finish(Backend& backend, CommandCall& call);

}  // namespace orvanta
