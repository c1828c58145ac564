/*
 * Gives the story commands a copy of the session's key and directory and lets them store file
 * metadata, each under the session lock and only after matching the session against the command's
 * context.
 */
#include "stories/story_account.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/json.hpp"

#include <utility>

namespace orvanta {
namespace {

// Login and device id must both match: the same login on another device is another session.
bool is_own(const std::optional<UserSession>& session, const SessionContext& ctx) {
  return session.has_value() && session->login == ctx.login && session->device_id == ctx.device_id;
}

}  // namespace

AppResult<StoryAccount> story_account(AppData& app, const SessionContext& ctx) {
  auto session = app.session.lock();
  // is_own comes first because it rules out an empty session before client is read.
  if (!is_own(*session, ctx) || !(*session)->client) return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  const auto& key = (*session)->client->master_key;
  return StoryAccount{orvanta_core::SecretBytes(key.begin(), key.end()), (*session)->device_dir};
}

bool register_file_meta(AppData& app, const SessionContext& ctx, FileMetaKey key, Json meta) {
  // session before file_metas: a replaced session has emptied the map and must not get these.
  auto session = app.session.lock();
  if (!is_own(*session, ctx)) return false;
  (*app.file_metas.lock())[std::move(key)] = std::move(meta);
  return true;
}

std::optional<int64_t> int_member(const Json& object, std::string_view key) {
  return orvanta_core::json::as_i64(orvanta_core::json::member(object, key));
}

}  // namespace orvanta
