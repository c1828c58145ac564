// Presence and call relay.
#include "actions.hpp"

namespace orvanta_devserver {
namespace {

// shown is a user's presence as others see it.
Json shown(const Presence& p) {
  if (!p.visible) return {{"status", "hidden"}, {"last_seen_ms", 0}};
  return {{"status", p.online ? "online" : "offline"}, {"last_seen_ms", p.last_seen_ms}};
}

// tell_contacts sends the user's presence to everyone whose contact list holds the user.
void tell_contacts(Call& call, int64_t user_id) {
  // Indexing creates a default record for a user who has none yet, so the reference is valid on a
  // first call.
  Json data = shown(call.state.presence[user_id]);
  data["user_id"] = user_id;
  // The scan looks for the user in other people's lists, not at the user's own. If owners 3 and 9
  // both list user 7, a change by 7 queues one event for 3 and one for 9.
  for (const auto& [owner, list] : call.state.contacts) {
    if (list.contains(user_id)) call.events.push_back({owner, "presence", data});
  }
}

}  // namespace

// Must run after the token has left sessions, since one remaining session of the user is enough to
// keep the presence as it is.
void last_session_check(Call& call, int64_t user_id) {
  for (const auto& [token, u] : call.state.sessions) {
    if (u.user_id == user_id) return;
  }
  auto& p = call.state.presence[user_id];
  // A user already offline keeps the earlier last_seen_ms, and contacts are not told twice.
  if (!p.online) return;
  p.online = false;
  p.last_seen_ms = now_ms();
  tell_contacts(call, user_id);
}

void register_presence_actions(ActionTable& table) {
  table["presence_set"] = {true, [](Call& call) {
    // A missing status becomes null, which equals neither word and is refused.
    const auto status = call.body.value("status", Json());
    if (status != "online" && status != "offline") return refuse("bad status");
    auto& p = call.state.presence[call.user->user_id];
    p.online = status == "online";
    p.last_seen_ms = now_ms();
    tell_contacts(call, call.user->user_id);
    return ok();
  }};

  table["presence_pref"] = {true, [](Call& call) {
    const auto v = call.body.value("visibility", Json());
    if (v != "visible" && v != "hidden") return refuse("bad visibility");
    // Only visibility changes here; online and last_seen_ms are kept, so switching back to visible
    // shows the real state again.
    call.state.presence[call.user->user_id].visible = v == "visible";
    tell_contacts(call, call.user->user_id);
    return ok();
  }};

  table["presence_get"] = {true, [](Call& call) {
    const auto ids = call.body.value("peer_user_ids", Json());
    if (!ids.is_array()) return refuse("bad peer_user_ids");
    Json out = Json::object();
    for (const auto& id : ids) {
      if (!id.is_number_integer()) return refuse("bad peer_user_ids");
      const auto uid = id.get<int64_t>();
      // An unknown id is answered with a default Presence and adds no record, which indexing would
      // do.
      const auto it = call.state.presence.find(uid);
      out[std::to_string(uid)] = shown(it == call.state.presence.end() ? Presence{} : it->second);
    }
    return ok({{"presence", out}});
  }};

  table["turn_credentials"] = {true, [](Call& call) {
    // The username is an expiry in Unix seconds, one hour ahead, then a colon and the user id: at
    // second 1000, user 7 gets "4600:7".
    return ok({{"available", true},
               {"urls", Json::array({"turn:127.0.0.1:3478"})},
               {"username", std::to_string(now_ms() / 1000 + 3600) + ":" +
                                std::to_string(call.user->user_id)},
               {"credential", "devserver"}});
  }};
}

}  // namespace orvanta_devserver
