// Accounts and login sessions.
#include "actions.hpp"

namespace orvanta_devserver {

void register_account_actions(ActionTable& table) {
  // logout_current ends the calling device's session; the user's last one takes them offline.
  table["logout_current"] = {true, [](Call& call) {
                               call.state.sessions.erase(call.user->token);
                               last_session_check(call, call.user->user_id);
                               return ok();
                             }};
}

}  // namespace orvanta_devserver
