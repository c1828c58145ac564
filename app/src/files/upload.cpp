// The three chunked-upload commands.
#include "files/upload.hpp"

#include "media/files.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"

#include <utility>

namespace orvanta {
namespace {

namespace codec = orvanta_core::codec;
namespace cj = orvanta_core::json;

constexpr std::string_view kNoFileId = "нет file_id";
constexpr std::string_view kNoActiveUpload = "нет активной загрузки";
constexpr int64_t kDefaultChunkSize = 4'194'304;

// SealedSlice is where one slice's post starts: its sealed offset and the plaintext count
// after it.
struct SealedSlice {
  uint64_t offset = 0;
  uint64_t written = 0;
};

// SliceBuffers are a slice's two large buffers, made on the loop: the compute pool only fills
// them, so chunk after chunk reuses one heap instead of growing one per worker thread.
struct SliceBuffers {
  Bytes plain;             // the decoded slice, with room for the tag
  std::string sealed_b64;  // the sealed chunk as the post carries it
};

// Room for chunk_body's members around the base64 text.
constexpr std::size_t kChunkBodyRoom = 96;

SliceBuffers buffers_for(std::size_t text_size) {
  SliceBuffers b;
  const std::size_t sealed = text_size / 4 * 3 + kFileTagSize;
  b.plain.reserve(sealed);
  b.sealed_b64.reserve((sealed + 2) / 3 * 4 + kChunkBodyRoom);
  return b;
}

// seal_slice decodes one slice, seals it as the upload's next chunk and advances the upload.
// The slice is sealed in its own buffer, so the state moves on through a copy that replaces it
// only once sealing succeeded.
AppResult<SealedSlice> seal_slice(AppData& app, int64_t file_id, bool last, std::string& data_b64,
                                  SliceBuffers& buffers) {
  if (auto decoded = codec::base64_decode_into(data_b64, buffers.plain); !decoded) {
    return fail(ErrorCode::InvalidArgument, std::move(decoded.error()));
  }
  // The page's text is no longer needed; it is the larger of the two.
  std::string().swap(data_b64);
  SealedSlice out;
  Bytes sealed;
  {
    auto uploads = app.uploads.lock();
    const auto it = uploads->find(file_id);
    if (it == uploads->end()) return fail(ErrorCode::Local, kNoActiveUpload);
    UploadState& state = it->second;
    UploadState next = state;
    next.add_chunk(buffers.plain, buffers.plain.size() + kFileTagSize);
    auto chunk = seal_file_chunk(state.file_key, state.base_nonce, state.next_index, last,
                                 std::move(buffers.plain));
    if (!chunk) return local_error(std::move(chunk.error()));
    out.offset = state.cipher_bytes;
    state = std::move(next);
    out.written = state.plain_bytes;
    sealed = std::move(*chunk);
  }
  codec::base64_encode_into(sealed, buffers.sealed_b64);
  return out;
}

// chunk_body is the "file_chunk" request around the sealed chunk's base64 text, written in
// that text's own buffer: through a Json value a 4 MiB chunk costs more than sealing it.
std::string chunk_body(int64_t file_id, uint64_t offset, std::string sealed_b64) {
  std::string body = std::move(sealed_b64);
  body.insert(0, R"({"data":")");
  body.append(R"(","file_id":)").append(std::to_string(file_id));
  body.append(R"(,"offset":)").append(std::to_string(offset)).push_back('}');
  return body;
}

// take_text moves a text argument out of the call (a slice is megabytes of base64).
AppResult<std::string> take_text(CommandCall& call, std::string_view key) {
  if (auto checked = call.text(key); !checked) return fail(checked.error());
  if (!call.args.is_object()) return std::string();
  return std::move(call.args[std::string(key)].get_ref<std::string&>());
}

}  // namespace

Task file_upload_begin(Backend& backend, CommandCall& call) {
  auto name = call.text("name");
  if (!name) co_return fail(name.error());
  auto ftype = call.text("ftype");
  if (!ftype) co_return fail(ftype.error());
  auto image_only = call.boolean("isImageOnly");
  if (!image_only) co_return fail(image_only.error());
  auto total_size = call.integer("totalSize");
  if (!total_size) co_return fail(total_size.error());

  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  UploadState state = UploadState::fresh();

  Json body = Json::object();
  body["file_name"] = *name;
  body["file_type"] = resolve_file_type(*ftype, *name);
  body["is_image_only"] = *image_only;
  body["nonce_file"] = codec::base64_encode(state.base_nonce);
  body["total_size"] = *total_size;
  auto reply = require_success(
      co_await post_session(backend.config, *ctx, "file_begin", std::move(body)), "file_begin");
  if (!reply) co_return fail(reply.error());
  const auto file_id = cj::as_i64(cj::member(*reply, "file_id"));
  if (!file_id) co_return fail(ErrorCode::Parse, kNoFileId);
  const int64_t chunk_size =
      cj::as_i64(cj::member(*reply, "chunk_size")).value_or(kDefaultChunkSize);

  backend.data.uploads.lock()->insert_or_assign(*file_id, std::move(state));
  // Uploads are emptied when the session changes; a begin that outlived its session must not
  // leave its state to the next account.
  if (!is_current_session(backend.data, *ctx)) {
    backend.data.uploads.lock()->erase(*file_id);
    co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  Json out = Json::object();
  out["file_id"] = *file_id;
  out["chunk_size"] = chunk_size;
  co_return out;
}

Task file_upload_chunk(Backend& backend, CommandCall& call) {
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto data_b64 = take_text(call, "dataB64");
  if (!data_b64) co_return fail(data_b64.error());
  auto last = call.boolean("isLast");
  if (!last) co_return fail(last.error());

  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  AppData& app = backend.data;
  const int64_t id = *file_id;
  const bool is_last = *last;
  std::string& text = *data_b64;
  SliceBuffers buffers = buffers_for(text.size());
  auto slice = co_await backend.runtime.on_compute(
      [&] { return seal_slice(app, id, is_last, text, buffers); });
  if (!slice) co_return fail(slice.error());

  JsonText body{chunk_body(id, slice->offset, std::move(buffers.sealed_b64))};
  auto reply = require_success(
      co_await post_session_text(backend.config, *ctx, "file_chunk", std::move(body)),
      "file_chunk");
  if (!reply) co_return fail(reply.error());
  Json out = Json::object();
  out["written"] = slice->written;
  co_return out;
}

Task file_upload_finish(Backend& backend, CommandCall& call) {
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto name = call.text("name");
  if (!name) co_return fail(name.error());
  auto ftype = call.text("ftype");
  if (!ftype) co_return fail(ftype.error());
  auto image_only = call.boolean("isImageOnly");
  if (!image_only) co_return fail(image_only.error());
  auto thumb_b64 = call.optional_text("thumbB64");
  if (!thumb_b64) co_return fail(thumb_b64.error());
  auto album_id = call.optional_text("albumId");
  if (!album_id) co_return fail(album_id.error());
  auto album_total = call.optional_integer("albumTotal");
  if (!album_total) co_return fail(album_total.error());
  auto duration_ms = call.optional_integer("durationMs");
  if (!duration_ms) co_return fail(duration_ms.error());
  auto width = call.optional_integer("width");
  if (!width) co_return fail(width.error());
  auto height = call.optional_integer("height");
  if (!height) co_return fail(height.error());
  auto is_circle = call.optional_boolean("isCircle");
  if (!is_circle) co_return fail(is_circle.error());

  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  std::optional<UploadState> state;
  std::string digest;
  {
    auto uploads = backend.data.uploads.lock();
    const auto it = uploads->find(*file_id);
    if (it == uploads->end()) co_return fail(ErrorCode::Local, kNoActiveUpload);
    state.emplace(std::move(it->second));
    uploads->erase(it);
    digest = hex_lower(state->finish_hash());
  }
  const std::string type = resolve_file_type(*ftype, *name);

  // A thumbnail that does not decode is left out; the upload itself still completes.
  std::optional<SealedThumbnail> thumb;
  if (*thumb_b64 && !(*thumb_b64)->empty()) {
    if (auto picture = codec::base64_decode(**thumb_b64)) {
      thumb = encrypt_thumbnail(*picture, state->file_key);
    }
  }
  Json body = Json::object();
  body["file_id"] = *file_id;
  if (thumb) {
    body["thumbnail"] = codec::base64_encode(thumb->sealed);
    body["nonce_thumbnail"] = codec::base64_encode(thumb->nonce);
  }
  auto reply = require_success(
      co_await post_session(backend.config, *ctx, "file_finish", std::move(body)), "file_finish");
  if (!reply) co_return fail(reply.error());

  Json meta = Json::object();
  meta["file_key"] = codec::base64_encode(state->file_key);
  meta["base_nonce"] = codec::base64_encode(state->base_nonce);
  meta["chunked"] = true;
  meta["chunks"] = state->next_index;
  meta["sha256"] = digest;
  meta["name"] = *name;
  meta["type"] = type;
  meta["size"] = state->plain_bytes;
  meta["is_image_only"] = *image_only;
  meta["album_id"] = *album_id && !(*album_id)->empty() ? Json(**album_id) : Json(nullptr);
  meta["album_total"] = *album_total ? Json(**album_total) : Json(nullptr);
  meta["duration_ms"] = duration_ms->value_or(0);
  meta["width"] = *width ? Json(**width) : Json(nullptr);
  meta["height"] = *height ? Json(**height) : Json(nullptr);
  meta["is_circle"] = is_circle->value_or(false);
  meta["nonce_thumb"] = thumb ? Json(codec::base64_encode(thumb->nonce)) : Json(nullptr);

  const FileMetaKey meta_key{*file_id, FileOwner{ctx->login}};
  (*backend.data.file_metas.lock())[meta_key] = meta;
  // File keys belong to one login: a finish that outlived its session keeps nothing.
  if (!is_current_session(backend.data, *ctx)) {
    auto metas = backend.data.file_metas.lock();
    if (const auto it = metas->find(meta_key); it != metas->end() && it->second == meta) {
      metas->erase(it);
    }
    co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  Json out = Json::object();
  out["file_id"] = *file_id;
  out["file_meta"] = std::move(meta);
  co_return out;
}

}  // namespace orvanta
