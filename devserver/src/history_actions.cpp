// history_actions: what a device reads back — its copies of one conversation's messages after a
// message id — and the account's sealed history archive: uploads of received records, the
// entries of one peer handle after an archive id, and the newest entry of every peer handle.
#include "actions.hpp"

#include <ctime>

namespace orvanta_devserver {
namespace {

std::string iso_now() {
  const std::time_t t = static_cast<std::time_t>(now_ms() / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// get_messages_since lists the calling device's copies of the conversation with contact_login
// (from the contact, or from the caller's own other devices to the contact) above since_id.
Reply get_messages_since(Call& call) {
  const std::string* contact = text_member(call.body, "contact_login");
  if (!contact) return refuse("нужен contact_login");
  const auto since_it = call.body.find("since_id");
  const int64_t since = since_it == call.body.end() ? 0 : as_i64(*since_it).value_or(0);
  const SessionUser& me = *call.user;
  Json out = Json::array();
  for (const auto& s : call.state.messages.messages) {
    if (s.id <= since || s.target_user_id != me.user_id || s.target_device_id != me.device_id) continue;
    const bool from_contact = s.sender_login == *contact && s.receiver_user_id == me.user_id;
    const bool own_copy = s.sender_user_id == me.user_id && s.receiver_login == *contact;
    if (from_contact || own_copy) out.push_back(s.to_json());
  }
  return ok({{"messages", std::move(out)}});
}

// archive_upload files each entry under the caller's account; an entry the same device already
// filed for the same handle and message group is not kept twice.
Reply archive_upload(Call& call) {
  const auto entries = call.body.find("entries");
  if (entries == call.body.end() || !entries->is_array()) return refuse("нужен entries");
  MessageState& m = call.state.messages;
  const SessionUser& me = *call.user;
  const std::string created_at = iso_now();
  int64_t stored = 0;
  for (const auto& e : *entries) {
    const std::string* handle = text_member(e, "peer_handle");
    if (!handle || handle->empty()) continue;
    const std::string* mgid = text_member(e, "message_group_id");
    const std::string group = mgid ? *mgid : std::string();
    if (!group.empty() && !m.archived.insert({me.user_id, *handle, group, me.device_id}).second) continue;
    ArchiveEntry a;
    a.archive_id = m.next_archive_id++;
    a.sender_device_id = me.device_id;
    a.ciphertext = e.value("ciphertext", Json());
    a.nonce = e.value("nonce", Json());
    a.message_group_id = group;
    a.created_at = created_at;
    m.archive[me.user_id][*handle].push_back(std::move(a));
    ++stored;
  }
  return ok({{"stored", stored}});
}

// archive_fetch returns the caller's entries of one peer handle above since_archive_id.
Reply archive_fetch(Call& call) {
  const std::string* handle = text_member(call.body, "peer_handle");
  if (!handle) return refuse("нужен peer_handle");
  const auto since_it = call.body.find("since_archive_id");
  const int64_t since = since_it == call.body.end() ? 0 : as_i64(*since_it).value_or(0);
  Json out = Json::array();
  for (auto& e : stored_archive(call.state, call.user->user_id, *handle))
    if (e["archive_id"].get<int64_t>() > since) out.push_back(std::move(e));
  return ok({{"entries", std::move(out)}});
}

// last_archive_per_peer returns the newest entry of each of the caller's peer handles.
Reply last_archive_per_peer(Call& call) {
  Json out = Json::array();
  const auto account = call.state.messages.archive.find(call.user->user_id);
  if (account != call.state.messages.archive.end()) {
    for (const auto& [handle, entries] : account->second) {
      if (entries.empty()) continue;
      Json e = entries.back().to_json();
      e["peer_handle"] = handle;
      out.push_back(std::move(e));
    }
  }
  return ok({{"entries", std::move(out)}});
}

}  // namespace

void register_history_actions(ActionTable& table) {
  table["get_messages_since"] = {true, get_messages_since};
  table["archive_upload"] = {true, archive_upload};
  table["archive_fetch"] = {true, archive_fetch};
  table["last_archive_per_peer"] = {true, last_archive_per_peer};
}

}  // namespace orvanta_devserver
