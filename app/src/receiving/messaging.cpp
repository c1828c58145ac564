#include "receiving/messaging.hpp"

#include "receiving/cached.hpp"
#include "receiving/history.hpp"
#include "receiving/poll.hpp"
#include "receiving/receive.hpp"

#include <memory>
#include <utility>

namespace orvanta {

void register_messaging_handlers(Dispatcher& dispatcher, ControlSender send_control) {
  auto sender = std::make_shared<const ControlSender>(std::move(send_control));
  dispatcher.set_task("fetch_new_messages", [sender](Backend& backend, CommandCall& call) {
    return fetch_new_messages(backend, call, sender);
  });
  dispatcher.set_task("load_messages", [sender](Backend& backend, CommandCall& call) {
    return load_messages(backend, call, sender);
  });
  dispatcher.set_task("load_messages_cached", load_messages_cached);
  dispatcher.set_task("load_previews", load_previews);
  dispatcher.set_task("poll_messages", poll_messages);
}

}  // namespace orvanta
