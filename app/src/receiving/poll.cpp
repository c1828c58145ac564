/*
 * Answers one poll for the messages after an id the caller supplies. The request and the key
 * lookups of prepare_messages are awaited first, without the session lock; then the lock is taken
 * and held, with no further wait, while the list is opened in order and the sessions are saved.
 * Opening moves the same in-memory sessions that the receive step uses, which is why both go
 * through the lock and the same first-contact test.
 */
#include "receiving/poll.hpp"

#include "receiving/internal.hpp"

#include "net/session_post.hpp"
#include "store/storage.hpp"

namespace orvanta {

using namespace receiving_detail;

Task poll_messages(Backend& backend, CommandCall& call) {
  auto contact = call.text("contactLogin");
  if (!contact) co_return fail(contact.error());
  auto since = call.integer("sinceId");
  if (!since) co_return fail(since.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["contact_login"] = *contact;
  body["since_id"] = *since;
  auto reply = require_success(
      co_await post_session_bounded(backend.config, *ctx, "get_messages_since", std::move(body),
                                    kMessagesReplyBounds),
      "get_messages_since");
  if (!reply) co_return fail(std::move(reply.error()));

  Json listed = reply->is_object() && reply->contains("messages") ? std::move((*reply)["messages"]) : Json();
  auto prepared = co_await prepare_messages(backend, *ctx, std::move(listed));
  if (!prepared) co_return fail(std::move(prepared.error()));

  // The login can end or change while the requests are awaited, so the caller is checked again
  // under the lock before its client is used.
  auto s = backend.data.session.lock();
  if (!is_caller(*s, *ctx)) {
    co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  int64_t max_id = *since;
  Json out = Json::array();
  for (std::size_t i = 0; i < prepared->messages.size(); ++i) {
    const Json& m = prepared->messages[i];
    // A message without an integer id takes the highest id so far: with sinceId 40 and ids 41,
    // none, 43 the entries carry 41, 41, 43 and max_id ends at 43. The id counts before the
    // message is opened, so skipped and refused ones move max_id too.
    const int64_t id = cj::as_i64(cj::member(m, "id")).value_or(max_id);
    if (id > max_id) max_id = id;
    if (auto refused = first_contact_refusal(*(*s)->client, *prepared, i)) {
      out.push_back(Json{{"error", std::move(*refused)}, {"id", id}});
      continue;
    }
    auto in = core_client::receive_message(*(*s)->client, m);
    if (!in) {
      const auto k = in.error().kind;
      // These two kinds leave no entry in the answer, unlike the other failures, which are listed
      // with their error text.
      if (k == core_client::ReceiveKind::Duplicate || k == core_client::ReceiveKind::NoSession) continue;
      const std::string text = k == core_client::ReceiveKind::RatchetFailure
                                   ? "rekey: " + in.error().text
                                   : in.error().text;
      out.push_back(Json{{"error", text}, {"id", id}});
      continue;
    }
    const std::string* kind = cj::text_of(in->payload, "kind");
    if (kind && *kind == "rekey_ping") continue;
    const Json* ts = cj::member(m, "client_timestamp");
    const Json* mgid = cj::member(m, "message_group_id");
    out.push_back(Json{{"client_timestamp", ts ? *ts : Json()},
                       {"id", id},
                       {"message_group_id", mgid ? *mgid : Json()},
                       {"sealed", in->sealed},
                       {"sender_login", in->sender_login},
                       {"text", text_or_empty(in->payload, "text")}});
  }
  (void)save_sessions(**s);
  co_return Json{{"max_id", max_id}, {"messages", std::move(out)}, {"success", true}};
}

}  // namespace orvanta
