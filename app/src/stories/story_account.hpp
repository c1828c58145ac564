// story_account: what the story commands take from the logged-in session, and the one way they
// hand file metadata to the file commands. Both check that the session is still the command's
// own, so one account's keys never serve, or land in, another account's session.
#pragma once

#include "orvanta/lib.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvanta {

// StoryAccount is the account's master key and device directory, copied under one lock.
struct StoryAccount {
  orvanta_core::SecretBytes master_key;
  std::filesystem::path device_dir;
};

// story_account copies them from the session ctx was taken from; kNotLoggedIn when that session
// is gone or was replaced.
[[nodiscard]] AppResult<StoryAccount> story_account(AppData& app, const SessionContext& ctx);

// register_file_meta stores the metadata under the file id and its owner (replacing an earlier
// entry) while the session is still ctx's; false, with nothing stored, once it is not.
[[nodiscard]] bool register_file_meta(AppData& app, const SessionContext& ctx, FileMetaKey key,
                                      Json meta);

// int_member is the member when it is an integer that fits 64 signed bits.
std::optional<int64_t> int_member(const Json& object, std::string_view key);

}  // namespace orvanta
