// Contacts: the caller's contact list and the identity keys accounts published.
#include "actions.hpp"

namespace orvanta_devserver {
namespace {

std::optional<int64_t> user_id_by_login(const State& state, std::string_view login) {
  for (const auto& [id, name] : state.logins)
    if (name == login) return id;
  return std::nullopt;
}

Reply get_contacts(Call& call) {
  Json contacts = Json::array();
  if (const auto list = call.state.contacts.find(call.user->user_id); list != call.state.contacts.end()) {
    for (const int64_t id : list->second) {
      const auto login = call.state.logins.find(id);
      if (login == call.state.logins.end()) continue;
      const auto name = call.state.auth.usernames.find(id);
      contacts.push_back({{"login", login->second},
                          {"username", name == call.state.auth.usernames.end() ? login->second : name->second},
                          {"user_id", id}});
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
  if (id == call.state.auth.identities.end()) {
    return Reply::json({{"success", false}, {"error", "у пользователя нет опубликованных ключей"}});
  }
  return ok({{"user_id", *uid}, {"public_key", id->second.text}});
}

}  // namespace

void register_contact_actions(ActionTable& table) {
  table["get_contacts"] = {true, get_contacts};
  table["get_public_key"] = {true, get_public_key};
}

}  // namespace orvanta_devserver
