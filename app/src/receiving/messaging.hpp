// messaging: the receiving commands wired into the dispatcher. Each step has its file: receive
// (new messages), history (the load folded from the archive), archive_queue (history copies
// and their upload), cached (the cached chat and previews), poll (the older poll by id).
//
//   register_messaging_handlers(dispatcher, send_reset);   // send_reset sends a control object
//
// A chat's history lives in three places: the account's archive on the server (sealed records
// under a peer handle), the device's sealed message cache per contact, and the device's
// checkpoint per contact (the highest server message id already fetched). Receive steps and
// history loads of one contact take turns, and the checkpoint never goes down.
#pragma once

#include "receiving/receive.hpp"

#include "orvanta/lib.hpp"

namespace orvanta {

// register_messaging_handlers installs fetch_new_messages, load_messages,
// load_messages_cached, load_previews and poll_messages. A receive step or history load answers
// {"controls", "messages"}, with "unopened": n when n listed messages did not open (each also
// written as one line to stderr, without its content).
void register_messaging_handlers(Dispatcher& dispatcher, ControlSender send_control);

}  // namespace orvanta
