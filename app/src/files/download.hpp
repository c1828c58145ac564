// download: a chunked attachment fetched, opened and written into a plain media file.
//
//   auto got = co_await download_chunked_file(backend, file_id, owner);   // AppResult<ChunkedDownload>
//   if (!got) co_return fail(got.error());
//   play(got->path);
//
// The file's key comes from AppData.file_metas, never from the server. Chunk i is asked for at
// i × 4,194,320 sealed bytes; up to six requests are in flight and their chunks are opened as
// they arrive, but hashed and written strictly in index order into "<media path>.part", which
// becomes the media file only after the whole file's SHA-256 matched. A finished media file is
// handed out again without any request. Two downloads of one file never write together: the
// second waits for the first and then reuses its file (or runs its own if the first failed).
#pragma once

#include "orvanta/lib.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvanta {

// kMediaProgressEvent is the page event of a download's progress: {"file_id", "pct"}.
inline constexpr std::string_view kMediaProgressEvent = "orvanta://media-progress";
// kChunkRequestLength is what every chunk request asks for: one full sealed chunk.
inline constexpr uint64_t kChunkRequestLength = 4'194'320;
// kDownloadRequestsInFlight bounds the chunk requests of one download.
inline constexpr std::size_t kDownloadRequestsInFlight = 6;

// ChunkedDownload is a finished download: the media file and the file's metadata.
struct ChunkedDownload {
  std::filesystem::path path;
  Json meta;
};

// download_chunked_file returns the media file of owner's chunked attachment, downloading it
// first unless a non-empty one is there. Progress goes to backend.events.
asio::awaitable<AppResult<ChunkedDownload>> download_chunked_file(Backend& backend, int64_t file_id,
                                                                  FileOwner owner);

// emit_media_progress sends the whole-number percentage of written over size (at most 99)
// when it differs from last_pct, which it then updates; nothing without an emitter.
void emit_media_progress(uint64_t size, int64_t file_id, EventEmitter* events, uint64_t written,
                         std::optional<uint64_t>& last_pct);

}  // namespace orvanta
