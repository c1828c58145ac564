/*
 * Keeps the rules by which concurrent commands read, replace and end the shared login session.
 * Callers copy its identity or key under the session lock, work without the lock, and later use
 * the copied login and device id to ask whether the session is still theirs. Ending or replacing a
 * session also empties the file metadata, shown keys and uploads.
 */
#include "orvanta/state.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/primitives.hpp"

#include <iterator>
#include <utility>

namespace orvanta {

UploadState UploadState::fresh() {
  UploadState s;
  orvanta_core::primitives::random_fill(std::span<uint8_t>(s.file_key.data(), s.file_key.size()));
  orvanta_core::primitives::random_fill(s.base_nonce);
  return s;
}

// The hash runs over the plaintext in call order, so chunks must be added in sequence, once each.
// Chunks of 100 and 50 bytes raise plain_bytes by 150 and next_index by 2.
void UploadState::add_chunk(orvanta_core::ByteView plaintext, uint64_t ciphertext_size) {
  hasher.update(plaintext);
  plain_bytes += plaintext.size();
  cipher_bytes += ciphertext_size;
  ++next_index;
}

orvanta_core::Array32 UploadState::finish_hash() const { return hasher.digest(); }

AppResult<SessionContext> require_session(AppData& app) {
  auto session = app.session.lock();
  if (!session->has_value()) return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  const UserSession& s = **session;
  return SessionContext{s.device_id, s.session_token, s.user_id, s.login};
}

// Context and key are copied under one lock, so both belong to the same session.
AppResult<SessionSnapshot> snapshot_session(AppData& app) {
  auto session = app.session.lock();
  if (!session->has_value() || !(*session)->client) return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  const UserSession& s = **session;
  const auto& key = s.client->master_key;
  return SessionSnapshot{SessionContext{s.device_id, s.session_token, s.user_id, s.login},
                         orvanta_core::SecretBytes(key.begin(), key.end())};
}

// A new token for the same login and device still counts as the same session.
bool is_current_session(AppData& app, const SessionContext& ctx) {
  auto session = app.session.lock();
  return session->has_value() && (*session)->login == ctx.login &&
         (*session)->device_id == ctx.device_id;
}

std::optional<orvanta_core::SecretBytes> own_master_key(AppData& app, const SessionContext& ctx) {
  auto session = app.session.lock();
  if (!session->has_value() || (*session)->login != ctx.login || (*session)->device_id != ctx.device_id ||
      !(*session)->client) {
    return std::nullopt;
  }
  const auto& key = (*session)->client->master_key;
  return orvanta_core::SecretBytes(key.begin(), key.end());
}

const nlohmann::json* find_file_meta(const FileMetas& metas, const FileOwner& owner, std::string_view own,
                                     int64_t file_id) {
  if (owner.named()) {
    const auto it = metas.find(FileMetaKey{file_id, owner});
    return it == metas.end() ? nullptr : &it->second;
  }
  if (const auto it = metas.find(FileMetaKey{file_id, FileOwner{std::string(own)}}); it != metas.end()) {
    return &it->second;
  }
  // Without a named or own entry, a match counts only if it is the file id's sole one. With file 7
  // stored for two other owners, next also has id 7 and the result is null rather than a guess.
  const auto it = metas.lower_bound(FileMetaKey{file_id, FileOwner{}});
  if (it == metas.end() || it->first.file_id != file_id) return nullptr;
  const auto next = std::next(it);
  if (next != metas.end() && next->first.file_id == file_id) return nullptr;
  return &it->second;
}

namespace {

// drop_uploads empties the uploads of the session being replaced. file_metas is cleared while
// the session lock is held (session, then file_metas); uploads only after it is released,
// since it is never held together with another lock.
void drop_uploads(AppData& app) { app.uploads.lock()->clear(); }

}  // namespace

void replace_session(AppData& app, UserSession session) {
  {
    auto current = app.session.lock();
    // Cleared before the session changes hands, so code holding the session lock never meets the
    // new session with the old entries.
    app.file_metas.lock()->clear();
    app.shown_keys.lock()->clear();
    *current = std::move(session);
  }
  drop_uploads(app);
}

void clear_session(AppData& app) {
  {
    auto current = app.session.lock();
    app.file_metas.lock()->clear();
    app.shown_keys.lock()->clear();
    current->reset();
  }
  drop_uploads(app);
}

bool clear_session_if(AppData& app, const SessionContext& ctx) {
  {
    auto current = app.session.lock();
    // Test and reset share one lock, so a login that came in meanwhile is left untouched.
    if (!current->has_value() || (*current)->login != ctx.login ||
        (*current)->device_id != ctx.device_id)
      return false;
    app.file_metas.lock()->clear();
    app.shown_keys.lock()->clear();
    current->reset();
  }
  drop_uploads(app);
  return true;
}

}  // namespace orvanta
