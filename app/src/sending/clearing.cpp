#include "sending/clearing.hpp"

#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>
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

// drop_queued_copies removes the peer's history copies still waiting for upload, each batch under
// the claim the uploads take, so that none reaches the archive after it was cleared. A batch
// being uploaded now is waited for: what it sends is cleared with the rest.
asio::awaitable<void> drop_queued_copies(const fs::path& dir, orvanta_core::ByteView key,
                                         const std::string& handle) {
  for (const fs::path& path : archive_pending_files(dir)) {
    while (!claim_archive_pending(path)) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    (void)drop_archive_pending_peer(path, key, handle);
    release_archive_pending(path);
  }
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

  const std::string handle = core_storage::archive_peer_handle(key, *peer);
  if (!dir.empty()) co_await drop_queued_copies(dir, key, handle);
  Json archive_body = Json::object();
  archive_body["peer_handle"] = handle;
  auto archive = require_success(
      co_await post_session(backend.config, *ctx, kArchiveClear, std::move(archive_body)),
      kArchiveClear);
  // The local view is emptied whatever the server answered.
  if (!dir.empty()) {
    (void)write_cache_value(dir, key, core_storage::kMessageCacheLabel, "messages", *peer, empty_cache());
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
