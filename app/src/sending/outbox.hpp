// outbox: what finishes sends that did not go through. flush_outbox walks the device's three
// queues — pending entries delivered again, stored request bodies posted again unchanged, and
// at most once in fifteen minutes per process the resend entries not yet accepted — and
// resend_to_peer delivers every resend entry of one contact once more, when that contact lost
// its session with us.
//
//   bool due = open_resend_gate(last_resend_pass_ms(), now_ms(clock));
//   std::vector<fs::path> files = queue_json_files(dir);
//   sort_queue_files_by_mtime(files);   // earliest first
#pragma once

#include "orvanta/lib.hpp"

#include <atomic>
#include <cstdint>

namespace orvanta {

// kResendPassIntervalMs is the least time between two starts of the periodic resend pass.
inline constexpr uint64_t kResendPassIntervalMs = 900000;

// last_resend_pass_ms is when this process last started a resend pass (0: never).
std::atomic<uint64_t>& last_resend_pass_ms();

// open_resend_gate claims the resend pass for a caller at time now: true when more than
// kResendPassIntervalMs passed since the stored start (a clock behind it counts as none) and
// the swap to now won against concurrent callers.
bool open_resend_gate(std::atomic<uint64_t>& last, uint64_t now);

// flush_outbox () -> {"sent": n}: pending entries, outbox bodies and resend entries accepted in
// this call; "orvanta://sent" {"mgid"} for each message the server now has.
Task flush_outbox(Backend& backend, CommandCall& call);

// resend_to_peer (peer) -> {"resent": n}: every resend entry of the contact delivered again,
// oldest first; n counts the accepted ones. Entries stay.
Task resend_to_peer(Backend& backend, CommandCall& call);

// register_outbox_handlers installs flush_outbox and resend_to_peer.
void register_outbox_handlers(Dispatcher& dispatcher);

}  // namespace orvanta
