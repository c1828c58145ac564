// cached: what shows without opening anything — the contact's chat as the device's cache holds
// it, with the thumbnails already cached, and the chat list's previews from the last archive
// record per contact.
//
//   Json preview = preview_of(record, own_login, peer_login);
#pragma once

#include "orvanta/lib.hpp"

#include <string_view>

namespace orvanta {

// preview_of builds the chat list's preview of one opened history record.
Json preview_of(const Json& record, std::string_view own_login, std::string_view peer_login);

// load_messages_cached (contactLogin) -> {"cached", "messages"}: the cached chat sorted by
// time text; "cached" false and no messages when there is no cache.
Task load_messages_cached(Backend& backend, CommandCall& call);

// load_previews (contactLogins) -> {"previews": {login: preview}}.
Task load_previews(Backend& backend, CommandCall& call);

}  // namespace orvanta
