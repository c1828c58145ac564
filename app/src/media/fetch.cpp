#include "media/fetch.hpp"

#include "base/fanout.hpp"
#include "media/files.hpp"
#include "media/thumbnail.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace orvanta {
namespace {

namespace codec = orvanta_core::codec;
namespace cj = orvanta_core::json;
using orvanta_core::storage::kAvatarCacheLabel;
using orvanta_core::storage::kFileCacheLabel;

// decoded_member is a base64 text member of the metadata, decoded; none otherwise.
std::optional<Bytes> decoded_member(const Json& meta, std::string_view key) {
  const std::string* text = cj::text_of(meta, key);
  if (!text) return std::nullopt;
  auto bytes = codec::base64_decode(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// open_member opens the reply's base64 member `key` (when the reply says "success": true) with
// the metadata's key and nonce.
std::optional<SecretBytes> open_member(const Json& reply, std::string_view key_name,
                                       const Bytes& key, const Bytes& nonce) {
  const std::string* text = cj::text_of(reply, key_name);
  if (!says_success(reply) || !text) return std::nullopt;
  auto sealed = codec::base64_decode(*text);
  if (!sealed) return std::nullopt;
  auto plain = decrypt_file_bytes(*sealed, key, nonce);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// cached_text is a cache entry that holds a text; any other value, or none, is a miss.
std::optional<std::string> cached_text(const CacheSession& cache, std::string_view label,
                                       std::string_view kind, const std::string& name) {
  auto value = read_cache_value(cache.device_dir, cache.master_key, label, kind, name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::move(value->get_ref<std::string&>());
}

// read_cached reads a cache entry off the loop; a miss costs one look on the loop.
asio::awaitable<std::optional<std::string>> read_cached(Backend& backend, const CacheSession& cache,
                                                        std::string_view label, std::string_view kind,
                                                        const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(cache_file_path(cache.device_dir, kind, name), ec)) {
    co_return std::nullopt;
  }
  co_return co_await backend.runtime.on_compute([&] { return cached_text(cache, label, kind, name); });
}

// kNoThumbnail is the thumbnail cache's entry for a file that yields none.
const Json kNoThumbnail = Json::object({{"none", true}});

// base64_size is the length of the base64 text of n bytes.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

// bounds_for is what a "get_file" reply may carry for a sealed member of at most `plain` bytes:
// its base64 and the reply's few other members. The download stops as soon as it is longer.
ReplyBounds bounds_for(std::size_t plain) {
  const std::size_t total = base64_size(plain + 16) + 4096;
  return ReplyBounds{total, total};
}

// picture_text is the base64 of the thumbnail made from a whole file; none when it is no
// picture the thumbnail maker reads, or its thumbnail is above the bound.
std::optional<std::string> picture_text(const SecretBytes& plain) {
  auto jpeg = make_thumbnail(plain, kLocalThumbnailLimit);
  if (!jpeg || jpeg->size() > kThumbnailLimit) return std::nullopt;
  return codec::base64_encode(*jpeg);
}

// CachedThumbnail is a look into the thumbnail cache: a miss, a picture, or the marker of a
// file that yields none.
struct CachedThumbnail {
  bool hit = false;
  std::optional<std::string> picture;
};

// cached_thumbnail reads a thumbnail entry off the loop. A text above the bound (kept by an
// older build) or any other value is a miss, and is replaced.
asio::awaitable<CachedThumbnail> cached_thumbnail(Backend& backend, const CacheSession& cache,
                                                  const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(cache_file_path(cache.device_dir, kThumbnailCacheKind, name), ec)) {
    co_return CachedThumbnail{};
  }
  co_return co_await backend.runtime.on_compute([&]() -> CachedThumbnail {
    auto value = read_cache_value(cache.device_dir, cache.master_key, kFileCacheLabel, kThumbnailCacheKind, name);
    if (!value) return {};
    if (*value == kNoThumbnail) return {true, std::nullopt};
    if (!value->is_string() || value->get_ref<const std::string&>().size() > base64_size(kThumbnailLimit)) {
      return {};
    }
    return {true, std::move(value->get_ref<std::string&>())};
  });
}

// WholeFile is a whole file fetched and opened, or none; too_large when the reply grew past the
// bound it was read within.
struct WholeFile {
  std::optional<SecretBytes> plain;
  bool too_large = false;
};

asio::awaitable<WholeFile> fetch_whole(Backend& backend, const SessionContext& ctx, int64_t file_id,
                                       const Json& meta, std::optional<ReplyBounds> bounds) {
  const auto key = decoded_member(meta, "file_key");
  if (!key) co_return WholeFile{};
  const auto nonce = decoded_member(meta, "nonce_file");
  if (!nonce) co_return WholeFile{};
  Json body = Json::object();
  body["file_id"] = file_id;
  body["include_data"] = true;
  AppResult<Json> reply = Json();
  if (bounds) {
    reply = co_await post_session_bounded(backend.config, ctx, "get_file", std::move(body), *bounds);
  } else {
    reply = co_await post_session(backend.config, ctx, "get_file", std::move(body));
  }
  WholeFile out;
  if (!reply) {
    out.too_large = is_reply_too_long(reply.error());
    co_return out;
  }
  out.plain = co_await backend.runtime.on_compute([&] { return open_member(*reply, "file_data", *key, *nonce); });
  co_return out;
}

// avatar_url is the data URL of an avatar text from the server; none for text that is not
// base64, which is no picture and must not reach an image address.
std::optional<std::string> avatar_url(const std::string& avatar) {
  if (!codec::base64_decode(avatar)) return std::nullopt;
  std::string url(kAvatarUrlPrefix);
  url += avatar;
  return url;
}

// fetch_one_avatar is one contact's avatar: the cached URL, else the server's, cached.
asio::awaitable<Json> fetch_one_avatar(Backend& backend, const CacheSession& cache,
                                       int64_t user_id) {
  const std::string name = avatar_cache_name(user_id);
  if (auto hit = co_await read_cached(backend, cache, kAvatarCacheLabel, kAvatarCacheKind, name)) {
    co_return Json(std::move(*hit));
  }
  Json body = Json::object();
  body["target_user_id"] = user_id;
  auto reply = co_await post_session(backend.config, cache.ctx, "get_avatar", std::move(body));
  if (!reply || !says_success(*reply)) co_return Json(nullptr);
  const std::string* avatar = cj::text_of(*reply, "avatar");
  if (!avatar) co_return Json(nullptr);
  auto url = co_await backend.runtime.on_compute([&] {
    auto made = avatar_url(*avatar);
    if (made) write_cache_value(cache.device_dir, cache.master_key, kAvatarCacheLabel, kAvatarCacheKind,
                                name, Json(*made));
    return made;
  });
  if (!url) co_return Json(nullptr);
  co_return Json(std::move(*url));
}

}  // namespace

AppResult<CacheSession> cache_session(AppData& app) {
  auto session = app.session.lock();
  // Without an absolute device directory the caches would land wherever the process runs.
  if (!session->has_value() || !(*session)->client || !(*session)->device_dir.is_absolute()) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  const UserSession& s = **session;
  const auto& key = s.client->master_key;
  return CacheSession{SessionContext{s.device_id, s.session_token, s.user_id, s.login}, s.device_dir,
                      SecretBytes(key.begin(), key.end())};
}

std::string thumbnail_cache_name(int64_t file_id) { return "thumb_" + std::to_string(file_id); }

std::string avatar_cache_name(int64_t user_id) { return std::to_string(user_id); }

asio::awaitable<std::optional<SecretBytes>> fetch_file_data(Backend& backend, SessionContext ctx,
                                                            int64_t file_id, Json meta) {
  co_return (co_await fetch_whole(backend, ctx, file_id, meta, std::nullopt)).plain;
}

asio::awaitable<std::optional<std::string>> fetch_thumbnail(Backend& backend, const CacheSession& cache,
                                                            int64_t file_id, const Json& meta) {
  const std::string name = thumbnail_cache_name(file_id);
  if (auto cached = co_await cached_thumbnail(backend, cache, name); cached.hit) co_return cached.picture;
  const auto key = decoded_member(meta, "file_key");
  if (!key) co_return std::nullopt;
  // keep seals the picture's text, or the marker of none, into the cache and hands it out.
  const auto keep = [&](std::optional<std::string> text) {
    write_cache_value(cache.device_dir, cache.master_key, kFileCacheLabel, kThumbnailCacheKind, name,
                      text ? Json(*text) : kNoThumbnail);
    return text;
  };

  // The sender's thumbnail, as it was sealed; a request the server did not answer ends here,
  // while a reply without a usable thumbnail falls back to the whole file.
  if (const auto nonce = decoded_member(meta, "nonce_thumb")) {
    Json body = Json::object();
    body["file_id"] = file_id;
    body["include_data"] = false;
    body["include_thumbnail"] = true;
    auto reply = co_await post_session_bounded(backend.config, cache.ctx, "get_file", std::move(body),
                                               bounds_for(kThumbnailLimit));
    if (!reply && !is_reply_too_long(reply.error())) co_return std::nullopt;
    if (reply) {
      auto sent = co_await backend.runtime.on_compute([&]() -> std::optional<std::string> {
        auto picture = open_member(*reply, "thumbnail", *key, *nonce);
        if (!picture || picture->size() > kThumbnailLimit) return std::nullopt;
        return keep(codec::base64_encode(*picture));
      });
      if (sent) co_return sent;
    }
  }

  // A chunked file may be a whole film: never fetched for a preview.
  if (cj::is_true(meta, "chunked")) co_return std::nullopt;
  // The metadata's size is only the sender's word, so it caches nothing (the cache is the
  // file's, whoever names it); what the server sends, or a file that opens and is no picture, is
  // the file's own verdict.
  const auto size = cj::non_negative(cj::member(meta, "size"));
  if (size && *size > kPreviewDownloadLimit) co_return std::nullopt;
  auto whole = co_await fetch_whole(backend, cache.ctx, file_id, meta, bounds_for(kPreviewDownloadLimit));
  if (whole.too_large) co_return keep(std::nullopt);
  if (!whole.plain) co_return std::nullopt;
  co_return co_await backend.runtime.on_compute([&] { return keep(picture_text(*whole.plain)); });
}

asio::awaitable<std::vector<ThumbnailResult>> fetch_file(Backend& backend, const CacheSession& cache,
                                                         std::vector<ThumbnailRequest> requests) {
  co_return co_await for_each_bounded(
      requests, kPictureFetchesAtOnce,
      [&](const ThumbnailRequest& r) -> asio::awaitable<ThumbnailResult> {
        auto thumbnail = co_await fetch_thumbnail(backend, cache, r.file_id, r.meta);
        co_return ThumbnailResult{r.position, std::move(thumbnail)};
      });
}

asio::awaitable<std::vector<Json>> fetch_avatar(Backend& backend, const CacheSession& cache,
                                                std::vector<std::optional<int64_t>> user_ids) {
  std::vector<Json> out(user_ids.size());
  // A contact list is mostly cache hits. Each read (a file open and a decryption) costs less
  // than a trip to the compute pool, so the list goes there in a few slices read side by side;
  // a slice looks for its files itself, which keeps even that off the loop.
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    if (user_ids[i]) listed.push_back(i);
  }
  constexpr std::size_t kReadsPerSlice = 4;
  const std::size_t slices =
      std::min(backend.runtime.compute_threads(), (listed.size() + kReadsPerSlice - 1) / kReadsPerSlice);
  std::vector<std::size_t> slice_ids(slices);
  for (std::size_t k = 0; k < slices; ++k) slice_ids[k] = k;
  (void)co_await for_each_bounded(slice_ids, slices, [&](std::size_t k) -> asio::awaitable<bool> {
    co_return co_await backend.runtime.on_compute([&] {
      for (std::size_t j = k; j < listed.size(); j += slices) {
        const std::size_t i = listed[j];
        const std::string name = avatar_cache_name(*user_ids[i]);
        std::error_code ec;
        if (!std::filesystem::exists(cache_file_path(cache.device_dir, kAvatarCacheKind, name), ec)) continue;
        if (auto hit = cached_text(cache, kAvatarCacheLabel, kAvatarCacheKind, name)) out[i] = Json(std::move(*hit));
      }
      return true;
    });
  });
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    if (user_ids[i] && out[i].is_null()) missing.push_back(i);
  }
  std::vector<Json> fetched = co_await for_each_bounded(
      missing, kPictureFetchesAtOnce, [&](std::size_t i) -> asio::awaitable<Json> {
        co_return co_await fetch_one_avatar(backend, cache, *user_ids[i]);
      });
  for (std::size_t k = 0; k < missing.size(); ++k) out[missing[k]] = std::move(fetched[k]);
  co_return out;
}

}  // namespace orvanta
