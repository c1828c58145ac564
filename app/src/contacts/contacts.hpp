// contacts: the contact list and user lookup, adding (with the last day's story keys shared),
// removing and renaming contacts, and the safety numbers and identity-key trust of a contact.
//
//   register_contacts_handlers(dispatcher);
//
// The list lives on the server: every command that shows or changes it rebuilds it from
// "get_contacts" and "get_contact_settings" and answers the whole list; only the avatars are
// cached (sealed, per device). The trust store ("trust.json" of the account) remembers, per
// contact, the identity key first seen or last verified; it is read and written only while the
// command's own session is held, so updates take turns and never land in another account.
#pragma once

#include "orvanta/lib.hpp"

#include "media/fetch.hpp"

#include <string_view>

namespace orvanta {

inline constexpr std::string_view kSelfAddRefused = "Нельзя добавить самого себя!";
inline constexpr std::string_view kUserNotFound = "Пользователь не найден!";
inline constexpr std::string_view kNameTooLong = "Имя не может быть длиннее 64 символов";
inline constexpr std::string_view kNoPeerKey = "нет ключа";
inline constexpr std::string_view kPeerKeyChanged = "ключ изменился, сверьте код заново";
// kMaxDisplayName is the longest display name, in code points.
inline constexpr std::size_t kMaxDisplayName = 64;
// kStoryShareWindowMs: a story key is shared with a new contact while now - ts stays within it.
inline constexpr int64_t kStoryShareWindowMs = 86399999;

// register_contacts_handlers installs the eleven contact and trust commands.
void register_contacts_handlers(Dispatcher& dispatcher);

// load_contacts rebuilds the list: one ContactEntry {avatar, display_name, login, user_id,
// username} per element of the server's list, in its order, nothing merged or dropped. Fails
// only when "get_contacts" fails or refuses; a failed "get_contact_settings" leaves the names.
[[nodiscard]] asio::awaitable<AppResult<Json>> load_contacts(Backend& backend, const CacheSession& account);

// The page commands.
Task chat_init(Backend& backend, CommandCall& call);
Task clear_avatar_cache(Backend& backend, CommandCall& call);
Task search_users(Backend& backend, CommandCall& call);
Task get_user_info(Backend& backend, CommandCall& call);
Task add_contact(Backend& backend, CommandCall& call);
Task delete_chat(Backend& backend, CommandCall& call);
Task rename_contact(Backend& backend, CommandCall& call);
Task view_safety_number(Backend& backend, CommandCall& call);
Task mark_peer_verified(Backend& backend, CommandCall& call);
Task verify_scan_code(Backend& backend, CommandCall& call);
Task get_peer_trust_state(Backend& backend, CommandCall& call);

}  // namespace orvanta
