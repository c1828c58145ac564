#include "files/file_data.hpp"

#include "media/files.hpp"
#include "net/session_post.hpp"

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
constexpr std::string_view kNoFileKey = "Нет ключа файла. Откройте чат заново.";
constexpr std::string_view kFileFetchFailed = "не удалось получить файл";
constexpr std::string_view kIntegrityFailed = "file integrity check failed";

// decoded_member is a base64 text member of the metadata, decoded; none otherwise.
std::optional<Bytes> decoded_member(const Json& meta, std::string_view key) {
  const std::string* text = cj::text_of(meta, key);
  if (!text) return std::nullopt;
  auto bytes = codec::base64_decode(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// open_reply opens the reply's "file_data" with the metadata's key and nonce.
std::optional<SecretBytes> open_reply(const Json& reply, const Bytes& key, const Bytes& nonce) {
  const std::string* text = cj::text_of(reply, "file_data");
  if (!says_success(reply) || !text) return std::nullopt;
  auto sealed = codec::base64_decode(*text);
  if (!sealed) return std::nullopt;
  auto plain = decrypt_file_bytes(*sealed, key, nonce);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// FileCall is what both commands take at their start: the session and the file's metadata.
struct FileCall {
  SessionContext ctx;
  int64_t file_id = 0;
  Json meta;
};

// open_file_call reads fileId, checks the session and copies the metadata; `missing` when
// the back end holds none for the file.
AppResult<FileCall> open_file_call(Backend& backend, CommandCall& call, std::string_view missing) {
  auto file_id = call.integer("fileId");
  if (!file_id) return fail(file_id.error());
  auto ctx = require_session(backend.data);
  if (!ctx) return fail(ctx.error());
  std::optional<Json> meta;
  {
    auto metas = backend.data.file_metas.lock();
    if (const auto it = metas->find(*file_id); it != metas->end()) meta = it->second;
  }
  if (!meta) return fail(ErrorCode::Local, missing);
  return FileCall{std::move(*ctx), *file_id, std::move(*meta)};
}

}  // namespace

asio::awaitable<std::optional<SecretBytes>> fetch_file_data(Backend& backend, SessionContext ctx,
                                                            int64_t file_id, Json meta) {
  const auto key = decoded_member(meta, "file_key");
  if (!key) co_return std::nullopt;
  const auto nonce = decoded_member(meta, "nonce_file");
  if (!nonce) co_return std::nullopt;
  Json body = Json::object();
  body["file_id"] = file_id;
  body["include_data"] = true;
  auto reply = co_await post_session(backend.config, ctx, "get_file", std::move(body));
  if (!reply) co_return std::nullopt;
  co_return co_await backend.runtime.on_compute([&] { return open_reply(*reply, *key, *nonce); });
}

Task get_voice_data(Backend& backend, CommandCall& call) {
  auto file = open_file_call(backend, call, kNoVoiceData);
  if (!file) co_return fail(file.error());
  auto plain = co_await fetch_file_data(backend, file->ctx, file->file_id, file->meta);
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
