#include "connection/platform.hpp"

#include "net/session_post.hpp"
#include "store/storage.hpp"

namespace orvanta {
namespace {

AppResult<Json> presence_set_status(Backend& backend, CommandCall& call) {
  const auto online = call.boolean("online");
  if (!online) return fail(online.error());
  const auto session = require_session(backend.data);
  if (!session) return Json{{"success", false}};
  // The heartbeat's outcome does not matter to the page: the next one comes soon.
  (void)post_session(backend.config, *session, "presence_set",
                     {{"status", *online ? "online" : "offline"}});
  return Json{{"success", true}};
}

AppResult<Json> set_presence_pref(Backend& backend, CommandCall& call) {
  const auto visible = call.boolean("visible");
  if (!visible) return fail(visible.error());
  // The choice is kept locally first, so the next login can send it again.
  update_account_settings(backend.config.data_dir,
                          [&](Json& settings) { settings["presence_visible"] = *visible; });

  const Json done{{"presence_visible", *visible}, {"success", true}};
  const auto session = require_session(backend.data);
  if (!session) return done;
  const auto reply = require_success(
      post_session(backend.config, *session, "presence_pref",
                   {{"visibility", *visible ? "visible" : "hidden"}}),
      "presence_pref");
  if (!reply) return fail(reply.error());
  return done;
}

AppResult<Json> get_presence(Backend& backend, CommandCall& call) {
  const auto ids = call.integers("peerUserIds");
  if (!ids) return fail(ids.error());
  const auto session = require_session(backend.data);
  if (!session) return fail(session.error());
  return post_session(backend.config, *session, "presence_get", {{"peer_user_ids", *ids}});
}

AppResult<Json> get_turn_credentials(Backend& backend, CommandCall&) {
  const auto session = require_session(backend.data);
  if (!session) return fail(session.error());
  return post_session(backend.config, *session, "turn_credentials", Json::object());
}

AppResult<Json> set_call_audio_mode(Backend&, CommandCall& call) {
  // Call audio stays with the pages' own media facilities; the arguments are only checked.
  const auto speaker = call.boolean("speaker");
  if (!speaker) return fail(speaker.error());
  const auto active = call.boolean("active");
  if (!active) return fail(active.error());
  return Json(nullptr);
}

AppResult<Json> ping_server(Backend& backend, CommandCall&) {
  HttpRequest request;
  request.method = "GET";
  request.url = server_base_url(backend.config.server_url);
  request.timeout = kPingTimeout;
  long status = 0;
  request.on_head = [&status](long s) {
    status = s;
    return false;  // the status is all we want; the body is not read
  };
  const auto reply = http_client_of(backend.config).send(request);
  if (!reply && !reply.error().head_received) {
    return fail(ErrorCode::Network, "сервер недоступен: " + reply.error().description);
  }
  if (reply) status = reply->status;
  return Json("сервер на связи (HTTP " + std::to_string(status) + ")");
}

}  // namespace

AppResult<Json> start_events(Backend& backend) {
  const auto session = require_session(backend.data);
  if (!session) return fail(session.error());
  if (const auto& url = backend.config.server_url) {
    backend.event_stream->policy.base_url = [u = *url] { return server_base_url(u); };
  }
  backend.event_stream->start(backend.runtime, backend.events, backend.data, *session);
  return Json(nullptr);
}

void register_connection_commands(Dispatcher& d) {
  d.set_handler("start_events", [](Backend& b, CommandCall&) { return start_events(b); });
  d.set_handler("presence_set_status", presence_set_status);
  d.set_handler("set_presence_pref", set_presence_pref);
  d.set_handler("get_presence", get_presence);
  d.set_handler("get_turn_credentials", get_turn_credentials);
  d.set_handler("set_call_audio_mode", set_call_audio_mode);
  d.set_handler("ping_server", ping_server);
}

}  // namespace orvanta
