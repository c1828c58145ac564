#include "sending/clearing.hpp"

#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <utility>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace core_storage = orvanta_core::storage;

constexpr std::string_view kDeleteEverywhere = "delete_message_everywhere";
constexpr std::string_view kArchiveClear = "archive_clear";
constexpr std::string_view kClearConversation = "clear_conversation";

// kEmptyCache is a contact's message cache after a clear: archive id 0 makes the next history
// sync start from the beginning of the archive.
Json empty_cache() {
  return Json{{"archive_id", 0}, {"file_meta", Json::object()}, {"msgs", Json::array()}};
}

}  // namespace

Task delete_message_all(Backend& backend, CommandCall& call) {
  auto mgid = call.text("messageGroupId");
  if (!mgid) co_return fail(mgid.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["message_group_id"] = *mgid;
  auto reply = co_await post_session(backend.config, *ctx, kDeleteEverywhere, std::move(body));
  if (!reply) co_return fail(std::move(reply.error()));
  const Json* success = cj::member(*reply, "success");
  const bool ok = success && success->is_boolean() && success->get<bool>();
  co_return Json{{"success", ok}};
}

Task clear_chat(Backend& backend, CommandCall& call) {
  auto peer = call.text("receiverLogin");
  if (!peer) co_return fail(peer.error());
  auto for_all = call.boolean("forAll");
  if (!for_all) co_return fail(for_all.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());

  fs::path dir;
  orvanta_core::SecretBytes key;
  {
    auto session = backend.data.session.lock();
    if (!session->has_value() || (*session)->login != ctx->login ||
        (*session)->device_id != ctx->device_id || !(*session)->client) {
      co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    }
    dir = (*session)->device_dir;
    const auto& master = (*session)->client->master_key;
    key.assign(master.begin(), master.end());
  }

  Json archive_body = Json::object();
  archive_body["peer_handle"] = core_storage::archive_peer_handle(key, *peer);
  auto archive = require_success(
      co_await post_session(backend.config, *ctx, kArchiveClear, std::move(archive_body)),
      kArchiveClear);
  // The local view is emptied whatever the server answered.
  if (!dir.empty()) {
    write_cache_value(dir, key, core_storage::kMessageCacheLabel, "messages", *peer, empty_cache());
  }
  AppResult<Json> conversation = Json::object();
  if (*for_all) {
    Json conversation_body = Json::object();
    conversation_body["peer_login"] = *peer;
    conversation = require_success(
        co_await post_session(backend.config, *ctx, kClearConversation, std::move(conversation_body)),
        kClearConversation);
  }
  if (!archive) co_return fail(std::move(archive.error()));
  if (!conversation) co_return fail(std::move(conversation.error()));
  co_return Json{{"success", true}};
}

void register_clearing_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("delete_message_all", delete_message_all);
  dispatcher.set_task("clear_chat", clear_chat);
}

}  // namespace orvanta
