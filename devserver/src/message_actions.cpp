// message_actions: "send_message", which keeps one copy of a message per target device and the
// sender's sealed history copy, and tells every target user's streams about it.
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

void register_message_actions(ActionTable& table) { table["send_message"] = {true, send_message}; }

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
