// message_actions: "send_message", which keeps one copy of a message per target device and the
// sender's sealed history copy, and tells every target user's streams about it; and the
// removals: "delete_message_everywhere" (one message group, "msg_deleted" to both sides),
// "archive_clear" (the caller's history under one peer handle) and "clear_conversation" (every
// copy between two users, "chat_cleared" to the peer).
//
// A copy that a device already has from the same sender and message group is not stored again:
// a request is answered as a duplicate (409 {"error": "Дубликат сообщения"}) only when every one
// of its targets already had the message, so a resend reaches the devices that missed it.
#include "actions.hpp"

#include <ctime>
#include <stdexcept>

namespace orvanta_devserver {
namespace {

constexpr const char* kDuplicate = "Дубликат сообщения";

std::string iso_now() {
  const std::time_t t = static_cast<std::time_t>(now_ms() / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<int64_t> user_by_login(const State& state, std::string_view login) {
  for (const auto& [id, name] : state.logins)
    if (name == login) return id;
  return std::nullopt;
}

std::string text_or_empty(const Json& body, const char* key) {
  const std::string* text = text_member(body, key);
  return text ? *text : std::string();
}

// Target is one envelope's device, checked.
struct Target {
  int64_t user_id = 0;
  std::string device_id;
  const Json* wire = nullptr;
};

// read_targets checks every envelope: an object naming a device of the receiver or of the
// sender's own account, with a wire. One bad envelope refuses the whole request.
std::optional<std::vector<Target>> read_targets(const Json& envelopes, int64_t receiver,
                                                int64_t sender) {
  if (!envelopes.is_array() || envelopes.empty()) return std::nullopt;
  std::vector<Target> out;
  for (const auto& e : envelopes) {
    if (!e.is_object()) return std::nullopt;
    const auto uid_it = e.find("target_user_id");
    const int64_t uid = uid_it == e.end() ? 0 : as_i64(*uid_it).value_or(0);
    const std::string* device = text_member(e, "target_device_id");
    const auto wire = e.find("wire");
    if ((uid != receiver && uid != sender) || !device || device->empty() || wire == e.end() ||
        !(wire->is_object() || wire->is_string())) {
      return std::nullopt;
    }
    out.push_back({uid, *device, &*wire});
  }
  return out;
}

Reply send_message(Call& call) {
  const std::string* receiver = text_member(call.body, "receiver_login");
  if (!receiver) return refuse("нужен receiver_login");
  const auto receiver_id = user_by_login(call.state, *receiver);
  if (!receiver_id) return refuse("пользователь не найден", 404);
  const SessionUser& sender = *call.user;
  const Json envelopes = call.body.value("envelopes", Json());
  const auto targets = read_targets(envelopes, *receiver_id, sender.user_id);
  if (!targets) return refuse("неверные конверты");

  MessageState& m = call.state.messages;
  const std::string mgid = text_or_empty(call.body, "message_group_id");
  const std::string created_at = iso_now();
  const auto file_id = call.body.find("file_id");
  Json ids = Json::array();
  std::set<int64_t> notified;
  for (const Target& t : *targets) {
    // Copies without a group id cannot be told apart: each is kept.
    if (!mgid.empty() &&
        !m.delivered.insert(DeliveryKey{sender.user_id, mgid, t.user_id, t.device_id}).second) {
      continue;
    }
    StoredMessage s;
    s.id = m.next_message_id++;
    s.sender_user_id = sender.user_id;
    s.sender_login = sender.login;
    s.sender_device_id = sender.device_id;
    s.receiver_user_id = *receiver_id;
    s.receiver_login = *receiver;
    s.target_user_id = t.user_id;
    s.target_device_id = t.device_id;
    s.wire = *t.wire;
    s.file_id = file_id == call.body.end() ? Json() : *file_id;
    s.client_timestamp = text_or_empty(call.body, "client_timestamp");
    s.message_group_id = mgid;
    s.created_at = created_at;
    ids.push_back(s.id);
    m.messages.push_back(std::move(s));
    if (notified.insert(t.user_id).second) {
      call.events.push_back({t.user_id, "new_message", {{"sender_login", sender.login}}});
    }
  }
  if (ids.empty()) return refuse(kDuplicate, 409);

  const auto archive = call.body.find("archive_self");
  if (archive != call.body.end() && archive->is_object()) {
    const std::string* handle = text_member(*archive, "peer_handle");
    const std::string archive_mgid = text_or_empty(*archive, "message_group_id");
    if (handle && m.archived.insert({sender.user_id, *handle, archive_mgid, sender.device_id}).second) {
      ArchiveEntry a;
      a.archive_id = m.next_archive_id++;
      a.sender_device_id = sender.device_id;
      a.ciphertext = archive->value("ciphertext", Json());
      a.nonce = archive->value("nonce", Json());
      a.message_group_id = archive_mgid;
      a.created_at = created_at;
      m.archive[sender.user_id][*handle].push_back(std::move(a));
    }
  }
  const auto stamp = call.body.find("client_timestamp");
  return ok({{"client_timestamp", stamp == call.body.end() ? Json() : *stamp},
             {"message_ids", std::move(ids)}});
}

// delete_message_everywhere removes every copy of one message group from a conversation the
// caller takes part in, and tells both sides.
Reply delete_message_everywhere(Call& call) {
  const std::string* mgid = text_member(call.body, "message_group_id");
  if (!mgid) return refuse("нужен message_group_id");
  const int64_t me = call.user->user_id;
  auto& messages = call.state.messages.messages;
  std::set<int64_t> involved;
  int64_t deleted = 0;
  for (auto it = messages.begin(); it != messages.end();) {
    const bool mine = it->sender_user_id == me || it->receiver_user_id == me;
    if (mine && !mgid->empty() && it->message_group_id == *mgid) {
      involved.insert(it->sender_user_id);
      involved.insert(it->receiver_user_id);
      it = messages.erase(it);
      ++deleted;
    } else {
      ++it;
    }
  }
  for (int64_t user : involved) {
    call.events.push_back({user, "msg_deleted", {{"message_group_id", *mgid}}});
  }
  return ok({{"deleted", deleted}});
}

// archive_clear drops the caller's history entries filed under one peer handle.
Reply archive_clear(Call& call) {
  const std::string* handle = text_member(call.body, "peer_handle");
  if (!handle) return refuse("нужен peer_handle");
  const int64_t me = call.user->user_id;
  MessageState& m = call.state.messages;
  int64_t deleted = 0;
  if (auto account = m.archive.find(me); account != m.archive.end()) {
    if (auto entries = account->second.find(*handle); entries != account->second.end()) {
      deleted = static_cast<int64_t>(entries->second.size());
      account->second.erase(entries);
    }
  }
  std::erase_if(m.archived, [&](const auto& key) {
    return std::get<0>(key) == me && std::get<1>(key) == *handle;
  });
  return ok({{"deleted", deleted}});
}

// clear_conversation removes every stored copy exchanged between the caller and the peer, and
// tells the peer who cleared it.
Reply clear_conversation(Call& call) {
  const std::string* peer = text_member(call.body, "peer_login");
  if (!peer) return refuse("нужен peer_login");
  const auto peer_id = user_by_login(call.state, *peer);
  if (!peer_id) return refuse("пользователь не найден", 404);
  const SessionUser& me = *call.user;
  auto& messages = call.state.messages.messages;
  const auto before = messages.size();
  std::erase_if(messages, [&](const StoredMessage& s) {
    return (s.sender_user_id == me.user_id && s.receiver_user_id == *peer_id) ||
           (s.sender_user_id == *peer_id && s.receiver_user_id == me.user_id);
  });
  call.events.push_back({*peer_id, "chat_cleared", {{"peer_login", me.login}}});
  return ok({{"deleted", static_cast<int64_t>(before - messages.size())}});
}

}  // namespace

Json StoredMessage::to_json() const {
  return {{"id", id},
          {"sender_login", sender_login},
          {"sender_device_id", sender_device_id},
          {"receiver_login", receiver_login},
          {"client_timestamp", client_timestamp},
          {"message_group_id", message_group_id},
          {"wire", wire},
          {"file_id", file_id},
          {"created_at", created_at}};
}

Json ArchiveEntry::to_json() const {
  return {{"archive_id", archive_id},
          {"ciphertext", ciphertext},
          {"nonce", nonce},
          {"message_group_id", message_group_id},
          {"created_at", created_at}};
}

void register_message_actions(ActionTable& table) {
  table["send_message"] = {true, send_message};
  table["delete_message_everywhere"] = {true, delete_message_everywhere};
  table["archive_clear"] = {true, archive_clear};
  table["clear_conversation"] = {true, clear_conversation};
}

Json stored_messages(const State& state, int64_t user_id, std::string_view device_id) {
  Json out = Json::array();
  for (const auto& s : state.messages.messages)
    if (s.target_user_id == user_id && s.target_device_id == device_id) out.push_back(s.to_json());
  return out;
}

Json stored_archive(const State& state, int64_t user_id, std::string_view peer_handle) {
  Json out = Json::array();
  const auto account = state.messages.archive.find(user_id);
  if (account == state.messages.archive.end()) return out;
  const auto entries = account->second.find(std::string(peer_handle));
  if (entries == account->second.end()) return out;
  for (const auto& a : entries->second) out.push_back(a.to_json());
  return out;
}

}  // namespace orvanta_devserver
