// User blobs with compare-and-set, the avatar, the list of login sessions and the interval after
// which ended sessions are forgotten.
#include "actions.hpp"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <vector>

namespace orvanta_devserver {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kMaxBlobText = 1 << 20;        // base64 text of one blob
// Counted in decoded bytes, while the blob limit above counts base64 characters.
constexpr std::size_t kMaxAvatarBytes = 5 * 1024 * 1024;
// Ten years of 366 days, 316224000 seconds. The bound keeps the interval far from overflow when
// sync_sessions compares it in clock ticks.
constexpr int64_t kMaxCleanupInterval = 10LL * 366 * 86400;

bool known_kind(const std::string& kind) {
  return kind == "profile" || kind == "favorites" || kind == "device_recovery";
}

// decoded_base64_size checks standard base64 with padding; none when the text is not.
std::optional<std::size_t> decoded_base64_size(const std::string& text) {
  // Four characters decode to three bytes; the extra three cover an incomplete last group and keep
  // the buffer non-empty for empty text, which counts as valid with size 0.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character and can still report
  // success. "QUJD!" decodes to three bytes with end at "!", so only the comparison with the
  // text's end refuses it.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return len;
}

std::string iso_time(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Twelve random bytes give "s-" and 24 hex digits. The id is independent of the login token, so
// session lists can name a session without revealing its token.
std::string new_session_id() {
  unsigned char raw[12];
  randombytes_buf(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string out = "s-";
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// A stored 0 is a real choice, not a missing one: ended sessions are then dropped at the next
// sync.
int64_t cleanup_interval(const State& state, int64_t user_id) {
  const auto it = state.profile.cleanup_intervals.find(user_id);
  return it == state.profile.cleanup_intervals.end() ? kDefaultCleanupInterval : it->second;
}

// sync_sessions brings the bookkeeping of one account up to date: every live token has a record,
// a record whose token is gone is ended, ended ones older than the interval are forgotten, and the
// caller's session was used now.
void sync_sessions(State& state, const SessionUser& caller) {
  // One time serves the whole pass. With an interval of 0, a record marked ended below has an age
  // of exactly 0 and is forgotten in the same pass.
  const auto now = Clock::now();
  auto& records = state.profile.session_records;
  // A login gets its record at the first sync that sees it, so its order dates from then. Tokens
  // with a record are skipped, which keeps their session_id stable between calls.
  for (const auto& [token, user] : state.sessions) {
    if (user.user_id != caller.user_id || records.contains(token)) continue;
    records[token] = {new_session_id(), user.user_id, state.profile.next_session_order++, now,
                      std::nullopt};
  }
  const auto keep = std::chrono::seconds(cleanup_interval(state, caller.user_id));
  for (auto it = records.begin(); it != records.end();) {
    SessionRecord& r = it->second;
    if (r.user_id == caller.user_id && !r.ended && !state.sessions.contains(it->first)) {
      r.ended = now;
    }
    if (r.user_id == caller.user_id && r.ended && now - *r.ended >= keep) {
      it = records.erase(it);
    } else {
      ++it;
    }
  }
  // The caller's token must still be live: the first loop has then given it a record, and this
  // only updates the time.
  records[caller.token].last_used = now;
}

// end_session ends a live session and records when.
void end_session(State& state, const std::string& token) {
  // The record outlives the token, so the session is still listed as inactive until the interval
  // passes. The argument is read again after this erase and so must not refer to the key inside
  // sessions.
  state.sessions.erase(token);
  auto& r = state.profile.session_records[token];
  if (!r.ended) r.ended = Clock::now();
}

Reply user_blob_get(Call& call) {
  const std::string* kind = text_member(call.body, "kind");
  if (!kind || !known_kind(*kind)) return refuse("неизвестный вид записи");
  const auto& blobs = call.state.profile.blobs;
  const auto it = blobs.find({call.user->user_id, *kind});
  // Having no blob is a success with null; the first put then has to send expected_version 0.
  if (it == blobs.end()) return ok({{"blob", nullptr}});
  const StoredBlob& b = it->second;
  return ok({{"blob", {{"version", b.version}, {"ciphertext", b.ciphertext}, {"nonce", b.nonce}}}});
}

// user_blob_put stores a blob only when the caller read the version that is stored now (0 for
// none), so of two writers that read the same version only the first one wins.
Reply user_blob_put(Call& call) {
  const std::string* kind = text_member(call.body, "kind");
  const std::string* ciphertext = text_member(call.body, "ciphertext");
  const std::string* nonce = text_member(call.body, "nonce");
  if (!kind || !known_kind(*kind)) return refuse("неизвестный вид записи");
  // The nonce is the writer's own label ("v1" for the device recovery record), not base64.
  if (!ciphertext || !nonce || ciphertext->size() > kMaxBlobText || nonce->size() > 64 ||
      !decoded_base64_size(*ciphertext)) {
    return refuse("неверная запись");
  }
  const auto ev = call.body.find("expected_version");
  const auto expected = ev == call.body.end() ? std::nullopt : as_i64(*ev);
  // A missing version is refused rather than read as 0, so a writer has to state what it read.
  if (!expected) return refuse("неверная версия");
  auto& blobs = call.state.profile.blobs;
  const auto key = std::make_pair(call.user->user_id, *kind);
  const auto it = blobs.find(key);
  const int64_t current = it == blobs.end() ? 0 : it->second.version;
  // Two writers read version 3. The first sends 3 and stores version 4; the second also sends 3,
  // gets 409 with version 4 and changes nothing, so it must read again before retrying.
  if (*expected != current) {
    return Reply::json({{"success", false}, {"error", "конфликт версий"}, {"version", current}},
                       409);
  }
  blobs[key] = {current + 1, *ciphertext, *nonce};
  return ok({{"version", current + 1}});
}

Reply update_profile(Call& call) {
  auto& avatars = call.state.profile.avatars;
  const int64_t uid = call.user->user_id;
  if (call.body.is_object() && call.body.contains("username")) {
    const std::string* name = text_member(call.body, "username");
    // The limit is in bytes: a Cyrillic letter takes two in UTF-8, so 128 of them fit.
    if (!name || name->empty() || name->size() > 256) return refuse("неверное имя");
    call.state.auth.usernames[uid] = *name;
  }
  if (call.body.is_object() && call.body.contains("avatar")) {
    const std::string* avatar = text_member(call.body, "avatar");
    if (!avatar) return refuse("неверный аватар");
    const auto size = decoded_base64_size(*avatar);
    if (!size) return refuse("неверный аватар");
    if (*size > kMaxAvatarBytes) return refuse("аватар слишком большой", 413);
    // An avatar that decodes to nothing removes the stored one, and the reply then carries null. A
    // request without the avatar field leaves it alone and returns the current one.
    if (*size == 0) {
      avatars.erase(uid);
    } else {
      avatars[uid] = *avatar;
    }
  }
  const auto it = avatars.find(uid);
  return ok({{"avatar", it == avatars.end() ? Json(nullptr) : Json(it->second)}});
}

Reply get_sessions(Call& call) {
  sync_sessions(call.state, *call.user);
  // These pointers lead into session_records, so the map must not change until the list is built.
  std::vector<std::pair<const std::string*, const SessionRecord*>> mine;
  for (const auto& [token, r] : call.state.profile.session_records)
    if (r.user_id == call.user->user_id) mine.emplace_back(&token, &r);
  // The map is keyed by token, so sorting by order is what lists sessions in the sequence they
  // were first recorded.
  std::sort(mine.begin(), mine.end(),
            [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
  Json list = Json::array();
  for (const auto& [token, r] : mine) {
    list.push_back({{"session_id", r->session_id},
                    {"is_current", *token == call.user->token},
                    {"is_active", !r->ended.has_value()},
                    {"last_used_at", iso_time(r->last_used)}});
  }
  return ok({{"sessions", std::move(list)}});
}

Reply logout_session(Call& call) {
  const std::string* target = text_member(call.body, "target_session_id");
  if (!target) return refuse("не указана сессия");
  sync_sessions(call.state, *call.user);
  for (const auto& [token, r] : call.state.profile.session_records) {
    // The user check keeps a caller from ending another account's session by its id. A session
    // already ended does not match, so repeating the request gives 404.
    if (r.user_id == call.user->user_id && r.session_id == *target && !r.ended) {
      const std::string t = token;
      end_session(call.state, t);
      // Comes after end_session because it looks for remaining tokens: a caller who ends their
      // only session goes offline here.
      last_session_check(call, call.user->user_id);
      return ok();
    }
  }
  return refuse("сессия не найдена", 404);
}

Reply logout_all_sessions(Call& call) {
  sync_sessions(call.state, *call.user);
  // Tokens are copied out first, because end_session erases from the map this loop walks. The
  // caller's own session stays, so with three sessions two are ended and the user's presence needs
  // no check.
  std::vector<std::string> others;
  for (const auto& [token, user] : call.state.sessions)
    if (user.user_id == call.user->user_id && token != call.user->token) others.push_back(token);
  for (const auto& t : others) end_session(call.state, t);
  return ok({{"ended", others.size()}});
}

Reply get_cleanup_interval(Call& call) {
  return ok({{"cleanup_interval", cleanup_interval(call.state, call.user->user_id)}});
}

Reply set_cleanup_interval(Call& call) {
  // A body that is not an object is treated like one without an interval, and both are refused.
  const auto it = call.body.is_object() ? call.body.find("interval") : call.body.end();
  const auto interval = it == call.body.end() ? std::nullopt : as_i64(*it);
  if (!interval || *interval < 0 || *interval > kMaxCleanupInterval) {
    return refuse("неверный интервал");
  }
  call.state.profile.cleanup_intervals[call.user->user_id] = *interval;
  // Applies the new interval at once: a session that ended two hours ago is forgotten here when
  // the interval becomes 3600.
  sync_sessions(call.state, *call.user);
  return ok();
}

}  // namespace

void register_profile_actions(ActionTable& table) {
  table["user_blob_get"] = {true, user_blob_get};
  table["user_blob_put"] = {true, user_blob_put};
  table["update_profile"] = {true, update_profile};
  table["get_sessions"] = {true, get_sessions};
  table["logout_session"] = {true, logout_session};
  table["logout_all_sessions"] = {true, logout_all_sessions};
  table["get_cleanup_interval"] = {true, get_cleanup_interval};
  table["set_cleanup_interval"] = {true, set_cleanup_interval};
}

}  // namespace orvanta_devserver
