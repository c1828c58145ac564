// message_state: the messages "send_message" stores, one copy per target device, and each
// account's history archive of sealed records filed under peer handles. The server sees only
// envelopes and sealed records.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace orvanta_devserver {

// StoredMessage is one envelope kept for one device, with the fields a device fetches.
struct StoredMessage {
  int64_t id = 0;
  int64_t sender_user_id = 0;
  std::string sender_login;
  std::string sender_device_id;
  int64_t receiver_user_id = 0;
  std::string receiver_login;
  int64_t target_user_id = 0;
  std::string target_device_id;
  nlohmann::json wire;
  nlohmann::json file_id;
  std::string client_timestamp;
  std::string message_group_id;
  std::string created_at;

  // to_json is the message as a device fetches it.
  nlohmann::json to_json() const;
};

// ArchiveEntry is one sealed history record of an account.
struct ArchiveEntry {
  int64_t archive_id = 0;
  std::string sender_device_id;
  nlohmann::json ciphertext;
  nlohmann::json nonce;
  std::string message_group_id;
  std::string created_at;

  nlohmann::json to_json() const;
};

// DeliveryKey names one message group's copy for one device: (sender user, message group id,
// target user, target device). A second copy of the same key is a duplicate.
using DeliveryKey = std::tuple<int64_t, std::string, int64_t, std::string>;

struct MessageState {
  std::deque<StoredMessage> messages;  // in id order
  int64_t next_message_id = 1;
  std::set<DeliveryKey> delivered;
  // archive: account -> peer handle -> entries in archive id order.
  std::map<int64_t, std::map<std::string, std::vector<ArchiveEntry>>> archive;
  int64_t next_archive_id = 1;
  // archived names the history copies kept: (account, peer handle, message group id, device).
  std::set<std::tuple<int64_t, std::string, std::string, std::string>> archived;
};

}  // namespace orvanta_devserver
