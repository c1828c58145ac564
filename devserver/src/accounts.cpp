// Accounts and login sessions.
#include "actions.hpp"

namespace orvanta_devserver {

void register_account_actions(ActionTable& table) {
  // logout_current ends the calling device's session.
  table["logout_current"] = {true, [](Call& call) {
                               call.state.sessions.erase(call.user->token);
                               return ok();
                             }};
}

}  // namespace orvanta_devserver
