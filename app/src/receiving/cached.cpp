/*
 * Answers the page with message history from the device's cache and with one-line previews from
 * the account's archive. The history path stays local: it reads the cached conversation with the
 * master key, hands its file metas to AppData, then sorts the records and fills in cached
 * thumbnails. The preview path asks the server for archive entries, matches them to the wanted
 * contacts, decrypts them here and shapes each through preview_of. Both need a session and fail
 * without one.
 */
#include "receiving/cached.hpp"

#include "receiving/internal.hpp"

#include "media/fetch.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include <map>

namespace orvanta {

using namespace receiving_detail;

Task load_messages_cached(Backend& backend, CommandCall& call) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto sd = session_data(backend.data, *ctx);
  if (!sd) co_return fail(sd.error());
  auto cache = read_cache_value(sd->device_dir, sd->master_key, kMessageCacheLabel, kMessagesKind,
                                *contact);
  // A cache that cannot be read is not an error for the page: it gets an empty list marked as not
  // cached.
  if (!cache) co_return Json{{"cached", false}, {"messages", Json::array()}};
  // The metas are taken while the cache value is still whole, because "msgs" is moved out of it
  // below. Failing to store them fails the command.
  FileMetaEntries metas = cached_file_metas(*cache, ctx->login, *contact);
  if (auto stored = store_file_metas(backend.data, *ctx, metas); !stored) co_return fail(stored.error());
  // The records are sorted where they were parsed: the reply is the cache's own array.
  Json messages = Json::array();
  if (auto msgs = cache->find("msgs"); msgs != cache->end() && msgs->is_array()) messages = std::move(*msgs);
  // get_ref needs a real array, which holds here: messages starts as one and is replaced only by
  // one.
  auto& records = messages.get_ref<Json::array_t&>();
  sort_by_client_timestamp(records);
  // Thumbnails are added to the reply alone, not written back to the cache. A record without a
  // usable file id or a cached thumbnail is still sent, just without the picture.
  for (Json& r : records) {
    if (!wants_thumbnail(r)) continue;
    const Json* info = cj::member(r, "file_info");
    const auto id = info ? cj::as_i64(cj::member(*info, "id")) : std::nullopt;
    if (!id) continue;
    auto thumb = read_cache_value(sd->device_dir, sd->master_key, kFileCacheLabel, kThumbnailCacheKind,
                                  thumbnail_cache_name(*id));
    if (thumb && thumb->is_string()) r["file_info"]["thumbnail"] = std::move(*thumb);
  }
  co_return Json{{"cached", true}, {"messages", std::move(messages)}};
}

Task load_previews(Backend& backend, CommandCall& call) {
  auto logins = call.texts("contactLogins");
  if (!logins) co_return fail(logins.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto key = own_master_key(backend.data, *ctx);
  if (!key) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  std::map<std::string, std::string> handles;
  // The reply names peers by handle, so this map leads back from handle to login. The request body
  // carries no logins; the choice is made here: with a and b wanted, an entry for c is dropped. A
  // login listed twice gives one map entry.
  for (const std::string& login : *logins) handles[core_storage::archive_peer_handle(*key, login)] = login;
  Json body = Json::object();
  auto reply = co_await post_session(backend.config, *ctx, "last_archive_per_peer", std::move(body));
  if (!reply) co_return fail(std::move(reply.error()));
  Json previews = Json::object();
  if (const Json* entries = cj::member(*reply, "entries"); entries && entries->is_array()) {
    for (const Json& e : *entries) {
      auto it = handles.find(text_or_empty(e, "peer_handle"));
      if (it == handles.end()) continue;
      auto record = core_storage::archive_decrypt(*key, text_or_empty(e, "ciphertext"), text_or_empty(e, "nonce"));
      // One entry that does not decrypt costs only its own contact's preview, not the whole reply.
      if (!record) continue;
      Json preview = preview_of(*record, ctx->login, it->second);
      // The page follows later edits and deletions of the previewed message by its group id;
      // a sent record carries it beside its sealed text only.
      const std::string* mgid = cj::text_of(*record, "message_group_id");
      if (!mgid) mgid = cj::text_of(e, "message_group_id");
      preview["message_group_id"] = mgid ? *mgid : std::string();
      // Keyed by login, so a later entry for the same peer replaces an earlier one; a contact with
      // no usable entry is absent.
      previews[it->second] = std::move(preview);
    }
  }
  co_return Json{{"previews", std::move(previews)}};
}

// The sender is chosen in order: a "sent" record is always the user's own, even if it names a
// sender; otherwise the record's sender_login counts, and without one the peer is taken.
Json preview_of(const Json& record, std::string_view own_login, std::string_view peer_login) {
  const std::string* kind = cj::text_of(record, "kind");
  const std::string* sender = cj::text_of(record, "sender_login");
  Json preview = Json::object();
  preview["sender_login"] = kind && *kind == "sent" ? std::string(own_login)
                            : sender                ? *sender
                                                    : std::string(peer_login);
  preview["text"] = text_or_empty(record, "text");
  preview["client_timestamp"] = text_or_empty(record, "client_timestamp");
  const auto file_id = cj::as_i64(cj::member(record, "file_id"));
  // Both the id and the meta are needed; with either missing, file_info is an explicit null. The
  // check also makes the const lookup of "file_meta" below valid, since that needs an existing
  // key.
  if (!file_id || !present_not_null(record, "file_meta")) {
    preview["file_info"] = nullptr;
    return preview;
  }
  const Json& meta = record["file_meta"];
  auto copy_or = [&](std::string_view key, Json fallback) {
    const Json* v = cj::member(meta, key);
    return v ? *v : fallback;
  };
  // is_video is derived from this type and not read from the meta: "video/mp4" gives true,
  // "image/png" or a missing type false.
  const std::string type = text_or_empty(meta, "type");
  preview["file_info"] = Json{{"id", *file_id},
                              {"type", type},
                              {"is_voice", copy_or("is_voice", false)},
                              {"is_circle", copy_or("is_circle", false)},
                              {"is_image_only", copy_or("is_image_only", false)},
                              {"is_video", type.starts_with("video/")},
                              {"album_id", copy_or("album_id", nullptr)},
                              {"name", copy_or("name", nullptr)}};
  return preview;
}

}  // namespace orvanta
