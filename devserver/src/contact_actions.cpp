// Contacts: the caller's contact list, the names it gave its contacts, user lookup and the
// identity keys accounts published. Adding and removing change only the caller's own list;
// refusals answer status 200 with "success": false, as the client reads them.
#include "actions.hpp"

namespace orvanta_devserver {
namespace {

// State::logins is keyed by user id, so finding an id by login walks the map and compares exactly,
// case included. The first match wins; nullopt means no account has that login.
std::optional<int64_t> user_id_by_login(const State& state, std::string_view login) {
  for (const auto& [id, name] : state.logins)
    if (name == login) return id;
  return std::nullopt;
}

// user_entry is {"login", "user_id", "username"} of an account.
Json user_entry(const State& state, int64_t id, const std::string& login) {
  // An account with no entry in usernames is shown under its login, so "username" is filled either
  // way.
  const auto name = state.auth.usernames.find(id);
  return {{"login", login},
          {"username", name == state.auth.usernames.end() ? login : name->second},
          {"user_id", id}};
}

// Callers use this when the request is well formed but the action cannot be done; a missing member
// goes through refuse instead.
Reply declined(const std::string& text) { return Reply::json({{"success", false}, {"error", text}}); }

Reply get_contacts(Call& call) {
  Json contacts = Json::array();
  // A user who has not added a contact yet has no list at all; find leaves it that way and the
  // reply carries an empty array.
  if (const auto list = call.state.contacts.find(call.user->user_id); list != call.state.contacts.end()) {
    for (const int64_t id : list->second) {
      const auto login = call.state.logins.find(id);
      // The list holds ids, so an id with no login left is skipped instead of failing the whole
      // reply.
      if (login == call.state.logins.end()) continue;
      contacts.push_back(user_entry(call.state, id, login->second));
    }
  }
  return ok({{"contacts", std::move(contacts)}});
}

// get_public_key answers the identity text the account published, as it was published.
Reply get_public_key(Call& call) {
  const std::string* contact = text_member(call.body, "contact_login");
  if (!contact) return refuse("нужен contact_login");
  const auto uid = user_id_by_login(call.state, *contact);
  if (!uid) return refuse("пользователь не найден", 404);
  const auto id = call.state.auth.identities.find(*uid);
  // Unknown login and known account without keys are answered differently: the first is a 404
  // above, the second a "success": false reply.
  if (id == call.state.auth.identities.end()) {
    return Reply::json({{"success", false}, {"error", "у пользователя нет опубликованных ключей"}});
  }
  return ok({{"user_id", *uid}, {"public_key", id->second.text}});
}

Reply add_contact(Call& call) {
  const std::string* contact = text_member(call.body, "contact_login");
  if (!contact) return refuse("нужен contact_login");
  const auto uid = user_id_by_login(call.state, *contact);
  if (!uid) return declined("Пользователь не найден!");
  if (*uid == call.user->user_id) return declined("Нельзя добавить самого себя!");
  // operator[] creates the list on the first add. The result of insert is ignored, so adding a
  // contact twice also answers ok.
  call.state.contacts[call.user->user_id].insert(*uid);
  return ok();
}

Reply remove_contact(Call& call) {
  const std::string* contact = text_member(call.body, "contact_login");
  if (!contact) return refuse("нужен contact_login");
  const auto uid = user_id_by_login(call.state, *contact);
  auto list = call.state.contacts.find(call.user->user_id);
  // The order matters: uid and the list are checked before erase uses them. erase does the removal
  // inside the condition, and 0 means the id was not listed. The three cases share one reply.
  if (!uid || list == call.state.contacts.end() || list->second.erase(*uid) == 0) {
    return declined("контакт не найден");
  }
  return ok();
}

Reply get_contact_settings(Call& call) {
  const auto it = call.state.contact_settings.find(call.user->user_id);
  // With nothing saved the client still gets an object, {}, not null.
  return ok({{"settings", it == call.state.contact_settings.end() ? Json::object() : it->second}});
}

Reply save_contact_settings(Call& call) {
  const std::string* contact = text_member(call.body, "contact_login");
  const std::string* name = text_member(call.body, "display_name");
  if (!contact || !name) return refuse("нужны contact_login и display_name");
  Json& settings = call.state.contact_settings[call.user->user_id];
  // operator[] yields a null Json for a first save; it becomes an object here before a member is
  // set by login.
  if (!settings.is_object()) settings = Json::object();
  // The entry is keyed by the login text as sent, and the assignment replaces the earlier entry
  // whole.
  settings[*contact] = {{"display_name", *name}};
  return ok();
}

// search_users lists the accounts whose login contains the query (at most 20, by user id).
Reply search_users(Call& call) {
  const std::string* query = text_member(call.body, "search_query");
  if (!query) return refuse("нужен search_query");
  Json users = Json::array();
  for (const auto& [id, login] : call.state.logins) {
    if (users.size() == 20) break;
    // find would match an empty query at position 0 of every login, so an empty query is excluded
    // and gives an empty list. The caller is left out too, and only matches count towards the
    // limit.
    if (id != call.user->user_id && !query->empty() && login.find(*query) != std::string::npos) {
      users.push_back(user_entry(call.state, id, login));
    }
  }
  return ok({{"users", std::move(users)}});
}

Reply get_user_info(Call& call) {
  const std::string* target = text_member(call.body, "target_login");
  if (!target) return refuse("нужен target_login");
  const auto uid = user_id_by_login(call.state, *target);
  if (!uid) return declined("Пользователь не найден!");
  // The target text equals the stored login once the lookup has matched, so it is passed on
  // directly.
  return ok({{"user", user_entry(call.state, *uid, *target)}});
}

}  // namespace

// Handlers such as add_contact dereference call.user without a check, so they must run only for a
// call that has a user set.
void register_contact_actions(ActionTable& table) {
  table["get_contacts"] = {true, get_contacts};
  table["get_public_key"] = {true, get_public_key};
  table["add_contact"] = {true, add_contact};
  table["remove_contact"] = {true, remove_contact};
  table["get_contact_settings"] = {true, get_contact_settings};
  table["save_contact_settings"] = {true, save_contact_settings};
  table["search_users"] = {true, search_users};
  table["get_user_info"] = {true, get_user_info};
}

}  // namespace orvanta_devserver
