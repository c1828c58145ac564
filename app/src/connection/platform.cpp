/*
 * Answers the page's commands about the connection. A handler that takes arguments checks them
 * first, so a bad one is reported even to a logged-out page; those that need the server's session
 * then call require_session and send one action through post_session. What being logged out means
 * differs by command: an error, a plain unsuccessful answer, or success with only the local part
 * done. ping_server goes straight to the HTTP client and needs no login.
 */
#include "connection/platform.hpp"

#include "net/session_post.hpp"
#include "store/storage.hpp"

namespace orvanta {
namespace {

Task presence_set_status(Backend& backend, CommandCall& call) {
  const auto online = call.boolean("online");
  if (!online) co_return fail(online.error());
  const auto session = require_session(backend.data);
  // Being logged out is an ordinary answer here, not an error as in get_presence.
  if (!session) co_return Json{{"success", false}};
  Json body = Json::object();
  body["status"] = *online ? "online" : "offline";
  // The heartbeat's outcome does not matter to the page: the next one comes soon.
  (void)co_await post_session(backend.config, *session, "presence_set", std::move(body));
  co_return Json{{"success", true}};
}

Task set_presence_pref(Backend& backend, CommandCall& call) {
  const auto visible = call.boolean("visible");
  if (!visible) co_return fail(visible.error());
  // The choice is kept locally first, so the next login can send it again.
  const bool value = *visible;
  update_account_settings(backend.config.data_dir,
                          [value](Json& settings) { settings["presence_visible"] = value; });

  Json done = Json::object();
  done["presence_visible"] = value;
  done["success"] = true;
  const auto session = require_session(backend.data);
  // With no session the local choice is the whole job, so this still answers success and posts
  // nothing.
  if (!session) co_return done;
  Json body = Json::object();
  body["visibility"] = value ? "visible" : "hidden";
  const auto reply = require_success(
      co_await post_session(backend.config, *session, "presence_pref", std::move(body)),
      "presence_pref");
  // A failed post is reported to the page, but the local value written above is not rolled back.
  if (!reply) co_return fail(reply.error());
  co_return done;
}

Task get_presence(Backend& backend, CommandCall& call) {
  const auto ids = call.integers("peerUserIds");
  if (!ids) co_return fail(ids.error());
  const auto session = require_session(backend.data);
  if (!session) co_return fail(session.error());
  Json body = Json::object();
  body["peer_user_ids"] = *ids;
  co_return co_await post_session(backend.config, *session, "presence_get", std::move(body));
}

Task get_turn_credentials(Backend& backend, CommandCall&) {
  const auto session = require_session(backend.data);
  if (!session) co_return fail(session.error());
  co_return co_await post_session(backend.config, *session, "turn_credentials", Json::object());
}

Task set_call_audio_mode(Backend&, CommandCall& call) {
  // Call audio stays with the pages' own media facilities; the arguments are only checked.
  const auto speaker = call.boolean("speaker");
  if (!speaker) co_return fail(speaker.error());
  const auto active = call.boolean("active");
  if (!active) co_return fail(active.error());
  co_return Json(nullptr);
}

Task ping_server(Backend& backend, CommandCall&) {
  HttpRequest request;
  request.method = "GET";
  request.url = server_base_url(backend.config.server_url);
  request.timeout = kPingTimeout;
  long status = 0;
  // The reference to status stays valid across the wait because the local lives in the coroutine
  // frame, which is suspended, not destroyed, by co_await.
  request.on_head = [&status](long s) {
    status = s;
    return false;  // the status is all we want; the body is not read
  };
  const auto reply = co_await http_client_of(backend.config).async_send(std::move(request));
  // Stopping after the head can itself end the request with an error, so only an error without a
  // head means unreachable. A 503 head therefore still answers "HTTP 503".
  if (!reply && !reply.error().head_received) {
    co_return fail(ErrorCode::Network, "сервер недоступен: " + reply.error().description);
  }
  if (reply) status = reply->status;
  co_return Json("сервер на связи (HTTP " + std::to_string(status) + ")");
}

}  // namespace

AppResult<Json> start_events(Backend& backend) {
  const auto session = require_session(backend.data);
  if (!session) return fail(session.error());
  // The address source is set before start, and its lambda holds its own copy of the configured
  // URL.
  backend.event_stream->policy.base_url = [url = backend.config.server_url] {
    return server_base_url(url);
  };
  backend.event_stream->start(backend.runtime, backend.events, backend.data, *session);
  return Json(nullptr);
}

void register_connection_commands(Dispatcher& d) {
  // start_events returns a plain result, so a small coroutine adapts it to Task; the others
  // already have that shape.
  d.set_task("start_events", [](Backend& b, CommandCall&) -> Task { co_return start_events(b); });
  d.set_task("presence_set_status", presence_set_status);
  d.set_task("set_presence_pref", set_presence_pref);
  d.set_task("get_presence", get_presence);
  d.set_task("get_turn_credentials", get_turn_credentials);
  d.set_task("set_call_audio_mode", set_call_audio_mode);
  d.set_task("ping_server", ping_server);
}

}  // namespace orvanta
