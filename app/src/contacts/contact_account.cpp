/*
 * Ties work that resumes after a wait to the session it began with, by comparing login and device
 * id with the saved context.
 */
#include "contacts/contact_account.hpp"

#include <utility>

namespace orvanta {

AppResult<CacheSession> own_account(AppData& app, const SessionContext& ctx) {
  auto account = cache_session(app);
  if (!account) return fail(account.error());
  // Both must match: the same login on another device id is refused as not logged in.
  if (account->ctx.login != ctx.login || account->ctx.device_id != ctx.device_id) {
    return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  }
  return account;
}

bool with_own_session(AppData& app, const SessionContext& ctx,
                      const std::function<void(const std::filesystem::path&)>& step) {
  // The lock is held until return, so the session cannot change between the check and the step.
  auto session = app.session.lock();
  if (!session->has_value()) return false;
  const UserSession& s = **session;
  // Without an absolute device directory the account folder would be wherever the process runs.
  if (s.login != ctx.login || s.device_id != ctx.device_id || !s.device_dir.is_absolute()) return false;
  step(s.device_dir);
  return true;
}

Json contacts_result(Json list, bool loaded) {
  Json out = Json::object();
  out["contacts"] = std::move(list);
  out["contacts_loaded"] = loaded;
  return out;
}

}  // namespace orvanta
