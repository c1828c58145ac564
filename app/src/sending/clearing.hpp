// clearing: removing messages beyond the local view. delete_message_all asks the server to
// delete one message for every participant; clear_chat empties the account's history archive
// of a contact on the server and the local cache, and with forAll the conversation itself.
// Neither sends anything end to end: the page tells the peer with control messages.
#pragma once

#include "orvanta/lib.hpp"

namespace orvanta {

// delete_message_all (messageGroupId) -> {"success": b}, b the reply's boolean "success", else
// false; a request that fails is the error.
Task delete_message_all(Backend& backend, CommandCall& call);

// clear_chat (receiverLogin, forAll) -> {"success": true}. Both requests are sent and the cache
// is emptied whatever the server says; a request that failed then fails the command with its
// text, so the page does not report a clear that did not happen.
Task clear_chat(Backend& backend, CommandCall& call);

// register_clearing_handlers installs delete_message_all and clear_chat.
void register_clearing_handlers(Dispatcher& dispatcher);

}  // namespace orvanta
