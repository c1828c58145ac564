// platform: the commands that talk to the server about the connection itself: the live event
// stream, presence, call-relay credentials, the call audio mode and the reachability check.
#pragma once

#include "orvanta/lib.hpp"

#include <chrono>

namespace orvanta {

// register_connection_commands installs start_events, presence_set_status, set_presence_pref,
// get_presence, get_turn_credentials, set_call_audio_mode and ping_server.
void register_connection_commands(Dispatcher& dispatcher);

// start_events starts the event task for the logged-in session (null), or fails with
// "не выполнен вход". While that session's task runs it does nothing.
[[nodiscard]] AppResult<Json> start_events(Backend& backend);

// kPingTimeout bounds the reachability request.
inline constexpr std::chrono::seconds kPingTimeout{5};

}  // namespace orvanta
