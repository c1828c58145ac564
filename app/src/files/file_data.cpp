/*
 * Answers two page commands with a file's plaintext as base64. Both take the same path:
 * open_file_call checks the call and copies the metadata, fetch_file_data gets the opened bytes,
 * and the encoding runs through on_compute. Only get_file_data compares a digest and adds the name
 * and type.
 */
#include "files/file_data.hpp"

#include "files/files.hpp"

#include "media/files.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"

#include <utility>

namespace orvanta {
namespace {

namespace codec = orvanta_core::codec;
namespace cj = orvanta_core::json;

constexpr std::string_view kNoVoiceData = "нет данных голосового";
constexpr std::string_view kVoiceFetchFailed = "не удалось получить голосовое";
constexpr std::string_view kFileFetchFailed = "не удалось получить файл";

// FileCall is what both commands take at their start: the session and the file's metadata.
struct FileCall {
  SessionContext ctx;
  int64_t file_id = 0;
  Json meta;
};

// open_file_call reads fileId and the file's owner, checks the session and copies the metadata; `missing` when
// the back end holds none for the file.
AppResult<FileCall> open_file_call(Backend& backend, CommandCall& call, std::string_view missing) {
  // The order decides which error the page sees: a bad argument first, then a missing session,
  // then missing metadata. The lookup needs the session's login, so it cannot move ahead of
  // require_session.
  auto file_id = call.integer("fileId");
  if (!file_id) return fail(file_id.error());
  auto owner = call.file_owner();
  if (!owner) return fail(owner.error());
  auto ctx = require_session(backend.data);
  if (!ctx) return fail(ctx.error());
  std::optional<Json> meta;
  {
    auto metas = backend.data.file_metas.lock();
    // `found` points into the locked table, so the metadata is copied before the block ends and
    // releases the lock. The callers can then wait for the network without holding it.
    if (const Json* found = find_file_meta(*metas, *owner, ctx->login, *file_id)) meta = *found;
  }
  if (!meta) return fail(ErrorCode::Local, missing);
  return FileCall{std::move(*ctx), *file_id, std::move(*meta)};
}

}  // namespace

Task get_voice_data(Backend& backend, CommandCall& call) {
  auto file = open_file_call(backend, call, kNoVoiceData);
  if (!file) co_return fail(file.error());
  auto plain = co_await fetch_file_data(backend, file->ctx, file->file_id, file->meta);
  // The fetch's own error is dropped here: whatever went wrong, the page gets this one text.
  if (!plain) co_return fail(ErrorCode::Network, kVoiceFetchFailed);
  std::string data = co_await backend.runtime.on_compute([&] { return codec::base64_encode(*plain); });
  Json out = Json::object();
  out["data"] = std::move(data);
  co_return out;
}

Task get_file_data(Backend& backend, CommandCall& call) {
  auto file = open_file_call(backend, call, kNoFileKey);
  if (!file) co_return fail(file.error());
  const std::string name = file_meta_name(file->meta);
  const std::string type = file_meta_type(file->meta);
  auto plain = co_await fetch_file_data(backend, file->ctx, file->file_id, file->meta);
  if (!plain) co_return fail(ErrorCode::Network, kFileFetchFailed);
  const std::string* expected = cj::text_of(file->meta, "sha256");
  std::string data;
  // The lambda may use this frame's locals by reference because it is awaited in place. The digest
  // is compared before encoding, so a mismatch leaves `data` empty; metadata without a text
  // `sha256` skips the comparison.
  const bool intact = co_await backend.runtime.on_compute([&] {
    if (expected && hex_lower(orvanta_core::primitives::sha256(*plain)) != *expected) return false;
    data = codec::base64_encode(*plain);
    return true;
  });
  if (!intact) co_return fail(ErrorCode::Local, kIntegrityFailed);
  Json out = Json::object();
  out["data"] = std::move(data);
  out["name"] = name;
  out["type"] = type;
  co_return out;
}

}  // namespace orvanta
