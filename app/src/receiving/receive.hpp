// receive: the receive step — a contact's messages after the device's checkpoint, prepared
// (first contacts checked against the key the server publishes), opened under a snapshot of the
// sessions, cached and queued for the history before the sessions are saved — the session-reset
// replies to senders we hold no session with, and the checkpoint raised after.
//
//   bool due = throttle_key(clock, login);   // one reset reply per login in kResetThrottleMs
#pragma once

#include "orvanta/lib.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvanta {

// ControlSender sends one control object to every device of a login; its outcome is not read.
using ControlSender =
    std::function<asio::awaitable<void>(Backend&, SessionContext, std::string, Json)>;

// SharedSender is the one ControlSender the commands of a dispatcher share.
using SharedSender = std::shared_ptr<const ControlSender>;

// kResetThrottleMs is the least time between two session-reset replies to one login.
inline constexpr int64_t kResetThrottleMs = 30000;

// throttle_key_at tells whether the key may pass at now_ms (at least kResetThrottleMs after the
// last pass) and records the pass; one map for the whole process.
bool throttle_key_at(std::string_view key, int64_t now_ms);
// throttle_key is throttle_key_at with the clock's time.
bool throttle_key(const Clock& clock, std::string_view key);

// checkpoint_of reads a contact's member of the checkpoint: a signed 64-bit integer, else 0.
int64_t checkpoint_of(const Json& checkpoint, std::string_view contact);

// fetch_new_messages (contactLogin) -> {"controls", "messages"}: the receive step for one
// contact, with "unopened": n when n listed messages did not open.
Task fetch_new_messages(Backend& backend, CommandCall& call, SharedSender sender);

}  // namespace orvanta
