#include "connection/platform.hpp"

#include "store/storage.hpp"

namespace orvanta {
namespace {

Result<Json> post_with(const SessionContext& s, std::string_view action, Json body) {
  return post_action(*shared_http_client(), action, std::move(body), s.device_id,
                     s.session_token, s.user_id);
}

Result<Json> presence_set_status(Backend& backend, const CommandCall& call) {
  const auto online = call.boolean("online");
  if (!online) return std::unexpected(online.error());
  const auto session = require_session(backend.data);
  if (!session) return Json{{"success", false}};
  // The heartbeat's outcome does not matter to the page: the next one comes soon.
  (void)post_with(*session, "presence_set", {{"status", *online ? "online" : "offline"}});
  return Json{{"success", true}};
}

Result<Json> set_presence_pref(Backend& backend, const CommandCall& call) {
  const auto visible = call.boolean("visible");
  if (!visible) return std::unexpected(visible.error());
  // The choice is kept locally first, so the next login can send it again.
  Json settings = load_account_settings();
  if (!settings.is_object()) settings = Json::object();
  settings["presence_visible"] = *visible;
  save_account_settings(settings);

  const Json done{{"presence_visible", *visible}, {"success", true}};
  const auto session = require_session(backend.data);
  if (!session) return done;
  const auto reply =
      post_with(*session, "presence_pref", {{"visibility", *visible ? "visible" : "hidden"}});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || reply->value("success", Json(false)) != Json(true)) {
    return std::unexpected(server_error_text(*reply, "presence_pref"));
  }
  return done;
}

Result<Json> get_presence(Backend& backend, const CommandCall& call) {
  const auto ids = call.integers("peerUserIds");
  if (!ids) return std::unexpected(ids.error());
  const auto session = require_session(backend.data);
  if (!session) return std::unexpected(session.error());
  return post_with(*session, "presence_get", {{"peer_user_ids", *ids}});
}

Result<Json> get_turn_credentials(Backend& backend, const CommandCall&) {
  const auto session = require_session(backend.data);
  if (!session) return std::unexpected(session.error());
  return post_with(*session, "turn_credentials", Json::object());
}

Result<Json> set_call_audio_mode(Backend&, const CommandCall& call) {
  // Call audio stays with the pages' own media facilities; the arguments are only checked.
  const auto speaker = call.boolean("speaker");
  if (!speaker) return std::unexpected(speaker.error());
  const auto active = call.boolean("active");
  if (!active) return std::unexpected(active.error());
  return Json(nullptr);
}

Result<Json> ping_server(Backend&, const CommandCall&) {
  HttpRequest request;
  request.method = "GET";
  request.url = server_base_url();
  request.timeout = kPingTimeout;
  long status = 0;
  request.on_head = [&status](long s) {
    status = s;
    return false;  // the status is all we want; the body is not read
  };
  const auto reply = shared_http_client()->send(request);
  if (!reply && !reply.error().head_received) {
    return std::unexpected("сервер недоступен: " + reply.error().description);
  }
  if (reply) status = reply->status;
  return Json("сервер на связи (HTTP " + std::to_string(status) + ")");
}

}  // namespace

Result<Json> start_events(Backend& backend) {
  const auto session = require_session(backend.data);
  if (!session) return std::unexpected(session.error());
  backend.event_stream->start(backend.runtime, backend.events, backend.data, *session);
  return Json(nullptr);
}

void stop_events(Backend& backend) { backend.event_stream->stop(); }

void register_connection_commands(Dispatcher& d) {
  d.set_handler("start_events", [](Backend& b, const CommandCall&) { return start_events(b); });
  d.set_handler("presence_set_status", presence_set_status);
  d.set_handler("set_presence_pref", set_presence_pref);
  d.set_handler("get_presence", get_presence);
  d.set_handler("get_turn_credentials", get_turn_credentials);
  d.set_handler("set_call_audio_mode", set_call_audio_mode);
  d.set_handler("ping_server", ping_server);
}

}  // namespace orvanta
