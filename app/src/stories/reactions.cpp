// The feed and the reactions: one request each, the reply handed to the page as it came.
#include "stories/stories.hpp"

#include "net/session_post.hpp"

#include <utility>

namespace orvanta {
namespace {

// relay posts the body with the session's headers and answers the reply unread.
Task relay(Backend& backend, std::string_view action, Json body) {
  // Without a session the command ends here and nothing is posted. The action is a view held
  // across the await, so its text must outlive the call; the callers below pass string literals.
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  co_return co_await post_session(backend.config, *ctx, action, std::move(body));
}

Json item_body(int64_t item_id) {
  Json body = Json::object();
  body["item_id"] = item_id;
  return body;
}

}  // namespace

Task get_stories_feed(Backend& backend, CommandCall& call) {
  (void)call;
  Json body = Json::object();
  co_return co_await relay(backend, "stories_feed", std::move(body));
}

Task story_view(Backend& backend, CommandCall& call) {
  auto item = call.integer("itemId");
  if (!item) co_return fail(item.error());
  Json body = item_body(*item);
  co_return co_await relay(backend, "story_view", std::move(body));
}

Task story_like(Backend& backend, CommandCall& call) {
  auto item = call.integer("itemId");
  if (!item) co_return fail(item.error());
  // Both arguments are read before the body is built, so a bad flag fails the command with no
  // request sent. The flag travels as given, true or false, under the same action.
  auto like = call.boolean("like");
  if (!like) co_return fail(like.error());
  Json body = item_body(*item);
  body["like"] = *like;
  co_return co_await relay(backend, "story_like", std::move(body));
}

Task story_comment(Backend& backend, CommandCall& call) {
  auto item = call.integer("itemId");
  if (!item) co_return fail(item.error());
  auto text = call.text("text");
  if (!text) co_return fail(text.error());
  Json body = item_body(*item);
  body["text"] = std::move(*text);
  // Unlike the other commands here, the reply passes through require_success before it is
  // returned, so a reply that check rejects reaches the page as a failure and not as data.
  co_return require_success(co_await relay(backend, "story_comment", std::move(body)), "story_comment");
}

Task story_comments(Backend& backend, CommandCall& call) {
  auto item = call.integer("itemId");
  if (!item) co_return fail(item.error());
  Json body = item_body(*item);
  // The server action differs from the command's name, so renaming one must not carry over to the
  // other.
  co_return co_await relay(backend, "story_comments_get", std::move(body));
}

}  // namespace orvanta
