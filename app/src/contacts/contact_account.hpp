// contact_account: what the contact commands take from the logged-in session, checked to be the
// command's own (same login and device) whenever it is taken again after a wait.
#pragma once

#include "media/fetch.hpp"
#include "orvanta/lib.hpp"

#include <filesystem>
#include <functional>

namespace orvanta {

// own_account is the session's CacheSession while it is still the one ctx was taken from;
// kNotLoggedIn otherwise.
[[nodiscard]] AppResult<CacheSession> own_account(AppData& app, const SessionContext& ctx);

// with_own_session runs step with the device directory while holding the session, if it is
// still ctx's; false, with nothing run, otherwise. The trust store is read and written only
// inside such a step, which serialises its updates within the process.
[[nodiscard]] bool with_own_session(AppData& app, const SessionContext& ctx,
                                    const std::function<void(const std::filesystem::path&)>& step);

// contacts_result is {"contacts": list, "contacts_loaded": loaded}: a list that could not be
// loaded is answered empty, and the page must not take it for the real one.
Json contacts_result(Json list, bool loaded = true);

}  // namespace orvanta
