// fetch: attachments and pictures fetched from the server for the pages — whole files stored in
// one piece, message thumbnails and contact avatars — the pictures through sealed caches in the
// device directory, so that a chat or a contact list shown again costs no network.
//
//   auto cache = cache_session(backend.data);                  // under one lock; none logged out
//   if (!cache) co_return fail(cache.error());
//   auto thumbs = co_await fetch_file(backend, *cache, std::move(requests));
//   for (auto& t : thumbs) if (t.thumbnail) records[t.position]["file_info"]["thumbnail"] = *t.thumbnail;
//   std::vector<Json> avatars = co_await fetch_avatar(backend, *cache, user_ids);
//
// None of these fails: whatever cannot be had is none (null) for that one item, and the
// server's error texts are dropped; callers report their own texts. Keys and nonces always come
// from the file's metadata, never from a reply. Results come in the order of the requests.
// Pictures come from other people: at most kPictureFetchesAtOnce items of a batch are fetched at
// once, so a long chat or contact list does not flood the server or the loop.
#pragma once

#include "orvanta/lib.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// kPictureFetchesAtOnce bounds the thumbnails or avatars of one batch in flight.
inline constexpr std::size_t kPictureFetchesAtOnce = 8;
// kThumbnailCacheKind and kAvatarCacheKind are the cache kinds of the device directory; the
// entries are named by thumbnail_cache_name and avatar_cache_name.
inline constexpr std::string_view kThumbnailCacheKind = "files";
inline constexpr std::string_view kAvatarCacheKind = "avatars";
// kLocalThumbnailLimit is the longer side of a thumbnail made here from the whole picture.
inline constexpr std::uint32_t kLocalThumbnailLimit = 480;
// kPreviewDownloadLimit bounds the whole file fetched to make a thumbnail: a larger one (as its
// metadata says, or as it turns out) yields no thumbnail.
inline constexpr std::size_t kPreviewDownloadLimit = std::size_t{16} << 20;
// kThumbnailLimit bounds a thumbnail kept and handed out, the sender's included: a larger one
// counts as none.
inline constexpr std::size_t kThumbnailLimit = std::size_t{256} << 10;
// kAvatarUrlPrefix begins every avatar handed to the pages.
inline constexpr std::string_view kAvatarUrlPrefix = "data:image/jpeg;base64,";

// CacheSession is what the picture fetches take from the session: its identifiers for the
// requests, its device directory and a private copy of the master key that seals the caches.
struct CacheSession {
  SessionContext ctx;
  std::filesystem::path device_dir;
  orvanta_core::SecretBytes master_key;
};

// cache_session copies the session's CacheSession, or fails with kNotLoggedIn.
[[nodiscard]] AppResult<CacheSession> cache_session(AppData& app);

// thumbnail_cache_name is "thumb_" and the file id in decimal.
std::string thumbnail_cache_name(int64_t file_id);
// avatar_cache_name is the user id in decimal.
std::string avatar_cache_name(int64_t user_id);

// fetch_file_data posts "get_file" for the file's data and opens it with the key and nonce of
// the metadata (never the reply's). Every failure gives none: the callers report their own texts.
asio::awaitable<std::optional<orvanta_core::SecretBytes>> fetch_file_data(Backend& backend, SessionContext ctx,
                                                            int64_t file_id, Json meta);

// ThumbnailRequest asks for the picture of one message: its index in the caller's list, the
// file id and a copy of the file's metadata.
struct ThumbnailRequest {
  std::size_t position = 0;
  int64_t file_id = 0;
  Json meta;
};

// ThumbnailResult is the picture of one request as standard base64, or none.
struct ThumbnailResult {
  std::size_t position = 0;
  std::optional<std::string> thumbnail;
};

// fetch_thumbnail gives one file's picture: the cached text (none when the cache says the file
// yields none); else the sender's thumbnail from the server (when the metadata has
// "nonce_thumb"; a request that fails ends there; one above kThumbnailLimit is not used); else,
// unless the file is chunked, a thumbnail made of the whole file. A file above
// kPreviewDownloadLimit, or one that is no picture we read, yields none, and the cache keeps that
// (a marker, never the file) so that the next showing asks nothing. A new picture is cached
// before it is returned.
asio::awaitable<std::optional<std::string>> fetch_thumbnail(Backend& backend, const CacheSession& cache,
                                                            int64_t file_id, const Json& meta);

// fetch_file runs fetch_thumbnail for every request, one result per request, in their order.
// Requests for the same file are not merged.
asio::awaitable<std::vector<ThumbnailResult>> fetch_file(Backend& backend, const CacheSession& cache,
                                                         std::vector<ThumbnailRequest> requests);

// fetch_avatar gives every contact's avatar as a data URL, or null: null for a contact without
// a user id (nothing asked), the cached URL, else "get_avatar"'s picture when it is base64 text
// (an empty text included), which is then cached. One result per contact, in their order.
asio::awaitable<std::vector<Json>> fetch_avatar(Backend& backend, const CacheSession& cache,
                                                std::vector<std::optional<int64_t>> user_ids);

}  // namespace orvanta
