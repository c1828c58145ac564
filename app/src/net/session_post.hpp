// session_post: the requests commands make — with the session's headers, or before a session
// exists — through the configured client and server address.
//
//   auto reply = require_success(post_session(backend.config, ctx, "update_profile", body),
//                                "update_profile");
//   if (!reply) return fail(reply.error());
#pragma once

#include "net/net.hpp"
#include "orvanta/config.hpp"
#include "orvanta/state.hpp"

#include <string_view>

namespace orvanta {

// http_client_of is the configured client, else the process's shared one.
HttpClient& http_client_of(const Config& config);

// post_session posts an action with the session's device id, token and user id.
[[nodiscard]] AppResult<Json> post_session(const Config& config, const SessionContext& ctx,
                                           std::string_view action, Json body);

// post_anonymous posts an action before a session exists: the device id is its only header.
[[nodiscard]] AppResult<Json> post_anonymous(const Config& config, std::string_view device_id,
                                             std::string_view action, Json body);

// says_success tells whether a reply object says "success": true.
bool says_success(const Json& reply);

// require_success passes a reply on only when it says "success": true; otherwise it is a
// refusal whose text is the reply's "error" text, else the fallback.
[[nodiscard]] AppResult<Json> require_success(AppResult<Json> reply, std::string_view fallback);

}  // namespace orvanta
