/*
 * Gathers what the async_post functions need for one request: the client, the policy and the
 * header values from the session. The post functions are plain functions that return an awaitable,
 * not coroutines, so the JSON text and owned strings are built at the call and not at the first
 * co_await. Turning one into a coroutine would keep its reference and view parameters in use past
 * the call. The awaited reply can then go through require_success.
 */
#include "net/session_post.hpp"

#include "orvanta_core/json.hpp"

namespace orvanta {

AsyncHttpClient& http_client_of(const Config& config) {
  return config.http ? config.http->async() : shared_http_client()->async();
}

RequestPolicy request_policy_of(const Config& config) {
  RequestPolicy policy;
  policy.clock = config.pause_clock;
  policy.request_timeout = config.request_timeout;
  // The address is captured by value, so the policy holds no reference to the config;
  // server_base_url runs whenever the function is called, not here.
  policy.base_url = [url = config.server_url] { return server_base_url(url); };
  return policy;
}

asio::awaitable<AppResult<Json>> post_session(const Config& config, const SessionContext& ctx,
                                              std::string_view action, Json body) {
  return post_session_text(config, ctx, action, to_json_text(body));
}

asio::awaitable<AppResult<Json>> post_session_bounded(const Config& config, const SessionContext& ctx,
                                                      std::string_view action, Json body,
                                                      ReplyBounds bounds) {
  // The bounds travel in a CallControl, which post_session_text has no parameter for, so this
  // calls async_post_text itself.
  CallControl control;
  control.reply_bounds = bounds;
  return async_post_text(http_client_of(config), std::string(action), to_json_text(body), ctx.device_id,
                         std::string(ctx.session_token.view()), ctx.user_id, request_policy_of(config),
                         std::move(control));
}

asio::awaitable<AppResult<Json>> post_session_text(const Config& config,
                                                   const SessionContext& ctx,
                                                   std::string_view action, JsonText body) {
  return async_post_text(http_client_of(config), std::string(action), std::move(body),
                           ctx.device_id, std::string(ctx.session_token.view()), ctx.user_id,
                           request_policy_of(config));
}

asio::awaitable<AppResult<LiftedReply>> post_session_lifting(const Config& config,
                                                             const SessionContext& ctx,
                                                             std::string_view action, Json body,
                                                             std::string_view lifted_key) {
  return async_post_lifting(http_client_of(config), std::string(action), to_json_text(body),
                            std::string(lifted_key), ctx.device_id,
                            std::string(ctx.session_token.view()), ctx.user_id, request_policy_of(config));
}

asio::awaitable<AppResult<Json>> post_anonymous(const Config& config, std::string_view device_id,
                                                std::string_view action, Json body) {
  // The two empty optionals stand where the session token and user id would go.
  return async_post_action(http_client_of(config), std::string(action), std::move(body),
                           std::string(device_id), std::nullopt, std::nullopt,
                           request_policy_of(config));
}

bool says_success(const Json& reply) { return orvanta_core::json::is_true(reply, "success"); }

AppResult<Json> require_success(AppResult<Json> reply, std::string_view fallback) {
  // A request that already failed is returned unchanged, so the caller sees its original error and
  // not a refusal.
  if (!reply || says_success(*reply)) return reply;
  AppError e{ErrorCode::Refused, server_error_text(*reply, fallback), 0, {}};
  // Set only from the reply's own text: an "error" of "busy" makes server_error "busy", while the
  // fallback is never copied into it.
  if (const std::string* error = orvanta_core::json::text_of(*reply, "error")) e.server_error = *error;
  return fail(std::move(e));
}

}  // namespace orvanta
