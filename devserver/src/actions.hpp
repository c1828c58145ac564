// actions: the table of server actions and the state they share. One file per area
// (accounts.cpp, presence.cpp, ...) fills in its actions through a register_* function.
#pragma once

#include "auth_state.hpp"
#include "file_state.hpp"
#include "message_state.hpp"
#include "orvanta_devserver/server.hpp"
#include "profile_state.hpp"
#include "story_state.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvanta_devserver {

// State is everything the server remembers; the server holds its lock while an action runs.
// Presence is what the server knows of one user's presence.
struct Presence {
  bool online = false;
  int64_t last_seen_ms = 0;
  bool visible = true;
};

struct State {
  std::map<std::string, SessionUser> sessions;  // by token
  std::map<int64_t, std::string> logins;        // user id -> login
  std::map<int64_t, std::set<int64_t>> contacts;  // user id -> user ids in their contact list
  std::map<int64_t, Json> contact_settings;  // user id -> {contact login: {"display_name": text}}
  std::map<int64_t, Presence> presence;
  int64_t next_user_id = 1001;
  ProfileState profile;  // user blobs, avatars, session bookkeeping, cleanup intervals
  AuthState auth;        // OPAQUE accounts, handshakes, key publications
  FileState files;       // uploaded files, whole and chunked
  StoryState stories;    // published stories, their keys and reactions
  MessageState messages;  // stored message copies and history archives
};

// OutEvent is an event an action sends to the open streams of one user.
struct OutEvent {
  int64_t user_id = 0;
  std::string name;
  Json data;
};

// Call is one action request as the action sees it.
struct Call {
  State& state;
  const LoggedRequest& request;
  const SessionUser* user;  // the checked session, or null for actions that need none
  const Json& body;
  std::vector<OutEvent>& events;
};

using ActionFn = std::function<Reply(Call&)>;

struct ActionSpec {
  bool needs_session = true;
  ActionFn run;
};

using ActionTable = std::map<std::string, ActionSpec, std::less<>>;

// ok is the reply {"success": true} merged with extra members.
inline Reply ok(Json extra = Json::object()) {
  extra["success"] = true;
  return Reply::json(extra);
}
// refuse is a refused action: {"success": false, "error": text} with the status.
inline Reply refuse(const std::string& text, int status = 400) {
  return Reply::json({{"success", false}, {"error", text}}, status);
}

// text_member is the text under key, or null when the body is not an object or the value is
// not text.
inline const std::string* text_member(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// as_i64 reads a JSON integer that fits a signed 64-bit value.
inline std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

void register_account_actions(ActionTable& table);
void register_profile_actions(ActionTable& table);
void register_presence_actions(ActionTable& table);
void register_auth_actions(ActionTable& table);
void register_file_actions(ActionTable& table);
void register_story_actions(ActionTable& table);
void register_contact_actions(ActionTable& table);
void register_message_actions(ActionTable& table);
void register_history_actions(ActionTable& table);

// last_session_check sets an online user offline, and tells their contacts, when no session of
// theirs is left: a user who logs out everywhere is not online, whatever they last said.
void last_session_check(Call& call, int64_t user_id);

// truncate_file and flip_file_byte damage a finished file's stored bytes (tests of the
// client's integrity checks); false when there is no such file or byte.
bool truncate_file(State& state, int64_t file_id, std::size_t size);
bool flip_file_byte(State& state, int64_t file_id, std::size_t offset);

// replace_identity_key sets the "x25519" key of the user's published identity (publishing
// one when there is none); see Server::replace_identity_key.
void replace_identity_key(State& state, int64_t user_id, const std::string& x25519);
// stored_messages and stored_archive: see Server::stored_messages and Server::stored_archive.
Json stored_messages(const State& state, int64_t user_id, std::string_view device_id);
Json stored_archive(const State& state, int64_t user_id, std::string_view peer_handle);

// set_login_reply_override: see Server::set_login_reply_override.
void set_login_reply_override(State& state, const std::string& login, Json fields);

// now_ms is the wall clock in milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace orvanta_devserver
