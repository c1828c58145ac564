#include "net/session_post.hpp"

#include "orvanta_core/json.hpp"

namespace orvanta {

HttpClient& http_client_of(const Config& config) {
  return config.http ? *config.http : *shared_http_client();
}

namespace {

PostOptions options_of(const Config& config) {
  PostOptions options;
  options.base_url = config.server_url;
  return options;
}

}  // namespace

AppResult<Json> post_session(const Config& config, const SessionContext& ctx,
                             std::string_view action, Json body) {
  return post_action(http_client_of(config), action, std::move(body), ctx.device_id,
                     ctx.session_token.view(), ctx.user_id, options_of(config));
}

AppResult<Json> post_anonymous(const Config& config, std::string_view device_id,
                               std::string_view action, Json body) {
  return post_action(http_client_of(config), action, std::move(body), device_id, std::nullopt,
                     std::nullopt, options_of(config));
}

bool says_success(const Json& reply) { return orvanta_core::json::is_true(reply, "success"); }

AppResult<Json> require_success(AppResult<Json> reply, std::string_view fallback) {
  if (!reply || says_success(*reply)) return reply;
  AppError e{ErrorCode::Refused, server_error_text(*reply, fallback), 0, {}};
  if (const std::string* error = orvanta_core::json::text_of(*reply, "error")) e.server_error = *error;
  return fail(std::move(e));
}

}  // namespace orvanta
