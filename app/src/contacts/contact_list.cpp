// The contact list, the user lookups, and the two commands that change the list on the server
// (remove, rename) and answer it rebuilt.
#include "contacts/contact_account.hpp"
#include "contacts/contacts.hpp"

#include "base/fanout.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;

// ContactRecord is one element of the server's list, read.
struct ContactRecord {
  std::string login;
  std::string username;
  std::string display_name;
  Json user_id;                     // as the server sent it
  std::optional<int64_t> numeric_id;  // only an integer that fits 64 signed bits
};

ContactRecord read_contact(const Json& element, const Json& settings) {
  ContactRecord r;
  if (const std::string* login = cj::text_of(element, "login")) r.login = *login;
  const std::string* username = cj::text_of(element, "username");
  r.username = username ? *username : r.login;
  if (const Json* id = cj::member(element, "user_id")) r.user_id = *id;
  r.numeric_id = cj::as_i64(cj::member(element, "user_id"));
  const Json* named = cj::member(settings, r.login);
  const std::string* given = named ? cj::text_of(*named, "display_name") : nullptr;
  r.display_name = given ? *given : r.username;
  return r;
}

Json contact_entry(ContactRecord r, Json avatar) {
  Json entry = Json::object();
  entry["avatar"] = std::move(avatar);
  entry["display_name"] = std::move(r.display_name);
  entry["login"] = std::move(r.login);
  entry["user_id"] = std::move(r.user_id);
  entry["username"] = std::move(r.username);
  return entry;
}

// reload answers the rebuilt list after a change the server accepted; a list that cannot be
// loaded is empty, since the change itself stands.
asio::awaitable<AppResult<Json>> reload(Backend& backend, const SessionContext& ctx) {
  auto account = own_account(backend.data, ctx);
  if (!account) co_return fail(account.error());
  auto list = co_await load_contacts(backend, *account);
  const bool loaded = list.has_value();
  co_return contacts_result(loaded ? std::move(*list) : Json::array(), loaded);
}

// change_and_reload posts one change of the list and answers the list rebuilt.
asio::awaitable<AppResult<Json>> change_and_reload(Backend& backend, const SessionContext& ctx,
                                                   std::string_view action, Json body) {
  auto reply = require_success(co_await post_session(backend.config, ctx, action, std::move(body)), action);
  if (!reply) co_return fail(reply.error());
  co_return co_await reload(backend, ctx);
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

asio::awaitable<AppResult<Json>> load_contacts(Backend& backend, const CacheSession& account) {
  // The list and the names given to contacts are asked for together: neither needs the other.
  const std::array<std::string_view, 2> actions{"get_contacts", "get_contact_settings"};
  std::vector<AppResult<Json>> replies =
      co_await for_each_bounded(actions, actions.size(), [&](std::string_view action) -> asio::awaitable<AppResult<Json>> {
        Json body = Json::object();
        co_return co_await post_session(backend.config, account.ctx, action, std::move(body));
      });
  auto listed = require_success(std::move(replies[0]), "get_contacts");
  if (!listed) co_return fail(listed.error());
  const AppResult<Json>& settings_reply = replies[1];
  const Json* settings = settings_reply ? cj::member(*settings_reply, "settings") : nullptr;
  const Json no_settings = Json::object();

  std::vector<ContactRecord> records;
  std::vector<std::optional<int64_t>> ids;
  if (const Json* contacts = cj::member(*listed, "contacts"); contacts && contacts->is_array()) {
    records.reserve(contacts->size());
    for (const Json& element : *contacts) {
      records.push_back(read_contact(element, settings ? *settings : no_settings));
      ids.push_back(records.back().numeric_id);
    }
  }
  std::vector<Json> avatars = co_await fetch_avatar(backend, account, std::move(ids));

  Json out = Json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    out.push_back(contact_entry(std::move(records[i]), std::move(avatars[i])));
  }
  co_return out;
}

Task chat_init(Backend& backend, CommandCall&) {
  auto account = cache_session(backend.data);
  if (!account) co_return fail(account.error());
  // The page shows an empty list rather than no page at all, and is told the list is missing so
  // that it asks again instead of taking nobody for its contacts.
  auto list = co_await load_contacts(backend, *account);
  const bool loaded = list.has_value();
  Json out = contacts_result(loaded ? std::move(*list) : Json::array(), loaded);
  out["current_user"] = account->ctx.login;
  co_return out;
}

Task clear_avatar_cache(Backend& backend, CommandCall&) {
  std::filesystem::path device_dir;
  {
    auto session = backend.data.session.lock();
    if (!session->has_value()) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    device_dir = (*session)->device_dir;
  }
  if (device_dir.is_absolute()) clear_cache_kind(device_dir, kAvatarCacheKind);
  co_return Json(nullptr);
}

Task search_users(Backend& backend, CommandCall& call) {
  auto query = call.text("query");
  if (!query) co_return fail(query.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["search_query"] = std::move(*query);
  co_return co_await post_session(backend.config, *ctx, "search_users", std::move(body));
}

Task get_user_info(Backend& backend, CommandCall& call) {
  auto target = call.text("targetLogin");
  if (!target) co_return fail(target.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["target_login"] = std::move(*target);
  co_return co_await post_session(backend.config, *ctx, "get_user_info", std::move(body));
}

Task delete_chat(Backend& backend, CommandCall& call) {
  auto login = call.text("contactLogin");
  if (!login) co_return fail(login.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["contact_login"] = std::move(*login);
  co_return co_await change_and_reload(backend, *ctx, "remove_contact", std::move(body));
}

Task rename_contact(Backend& backend, CommandCall& call) {
  auto login = call.text("contactLogin");
  if (!login) co_return fail(login.error());
  auto name = call.text("newName");
  if (!name) co_return fail(name.error());
  // Checked before the session, so a name too long is reported even to a logged-out page.
  if (code_points(*name) > kMaxDisplayName) co_return fail(ErrorCode::InvalidArgument, kNameTooLong);
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  Json body = Json::object();
  body["contact_login"] = std::move(*login);
  body["display_name"] = std::move(*name);
  co_return co_await change_and_reload(backend, *ctx, "save_contact_settings", std::move(body));
}

void register_contacts_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("chat_init", chat_init);
  dispatcher.set_task("clear_avatar_cache", clear_avatar_cache);
  dispatcher.set_task("search_users", search_users);
  dispatcher.set_task("get_user_info", get_user_info);
  dispatcher.set_task("add_contact", add_contact);
  dispatcher.set_task("delete_chat", delete_chat);
  dispatcher.set_task("rename_contact", rename_contact);
  dispatcher.set_task("view_safety_number", view_safety_number);
  dispatcher.set_task("mark_peer_verified", mark_peer_verified);
  dispatcher.set_task("verify_scan_code", verify_scan_code);
  dispatcher.set_task("get_peer_trust_state", get_peer_trust_state);
}

}  // namespace orvanta
