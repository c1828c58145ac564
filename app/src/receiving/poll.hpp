// poll: the older poll by message id — the messages after the caller's id opened and answered
// as they are, nothing cached, archived or checkpointed; only the sessions are saved.
#pragma once

#include "orvanta/lib.hpp"

namespace orvanta {

// poll_messages (contactLogin, sinceId) -> {"max_id", "messages", "success": true}; a message
// that does not open is listed as {"error", "id"}.
Task poll_messages(Backend& backend, CommandCall& call);

}  // namespace orvanta
