// session_post: the requests commands make — with the session's headers, or before a session
// exists — through the configured client and server address.
//
//   auto reply = require_success(co_await post_session(backend.config, ctx, "update_profile",
//                                                       std::move(body)), "update_profile");
//   if (!reply) co_return fail(reply.error());
//
// The requests copy what they need when they are made, so the arguments need not outlive the
// await.
#pragma once

#include "net/net.hpp"
#include "orvanta/config.hpp"
#include "orvanta/state.hpp"

#include <string_view>

namespace orvanta {

// http_client_of is the configured client, else the process's shared one.
AsyncHttpClient& http_client_of(const Config& config);

// request_policy_of is what every request of a command follows: the configured server, pause
// clock and per-attempt timeout.
RequestPolicy request_policy_of(const Config& config);

// post_session posts an action with the session's device id, token and user id.
[[nodiscard]] asio::awaitable<AppResult<Json>> post_session(const Config& config,
                                                            const SessionContext& ctx,
                                                            std::string_view action, Json body);

// kMessagesReplyBounds bound a "get_messages_since" reply: a wire text far above the largest
// one a receiver opens (its payload bound, padded, sealed twice, as base64), and the whole list.
inline constexpr ReplyBounds kMessagesReplyBounds{std::size_t{2} << 20, std::size_t{64} << 20};

// post_session_bounded is post_session for a reply that outside input fills (messages from
// peers): it is read within `bounds` (see ReplyBounds).
[[nodiscard]] asio::awaitable<AppResult<Json>> post_session_bounded(const Config& config,
                                                                    const SessionContext& ctx,
                                                                    std::string_view action, Json body,
                                                                    ReplyBounds bounds);

// post_session_text is post_session with a body already written as JSON text.
[[nodiscard]] asio::awaitable<AppResult<Json>> post_session_text(const Config& config,
                                                                 const SessionContext& ctx,
                                                                 std::string_view action,
                                                                 JsonText body);

// post_session_lifting is post_session for a reply whose text member `lifted_key` may hold
// megabytes: it is read where it arrived (see LiftedReply).
[[nodiscard]] asio::awaitable<AppResult<LiftedReply>> post_session_lifting(const Config& config,
                                                                          const SessionContext& ctx,
                                                                          std::string_view action,
                                                                          Json body,
                                                                          std::string_view lifted_key);

// post_anonymous posts an action before a session exists: the device id is its only header.
[[nodiscard]] asio::awaitable<AppResult<Json>> post_anonymous(const Config& config,
                                                              std::string_view device_id,
                                                              std::string_view action, Json body);

// says_success tells whether a reply object says "success": true.
bool says_success(const Json& reply);

// require_success passes a reply on only when it says "success": true; otherwise it is a
// refusal whose text is the reply's "error" text, else the fallback.
[[nodiscard]] AppResult<Json> require_success(AppResult<Json> reply, std::string_view fallback);

}  // namespace orvanta
