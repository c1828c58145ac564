// delivery: every sent message's way to the server — one envelope per device of the receiver and
// per other device of the sender, through three per-device queues — and the commands that send
// texts and control messages.
//
//   PendingEntry entry{...};                                   // a composed message
//   save_pending(dir, key, entry.mgid, entry.to_json());       // written before delivery starts
//   DeliveryOutcome o = co_await deliver_message(backend, ctx, entry.to_json());
//   register_delivery_handlers(dispatcher);   // chat_send_message, send_control, send_message
//
// A message moves pending/<mgid>.json -> outbox/<mgid>.json -> gone, with a resend entry
// resend/<peer>/<mgid>.json written at every attempt (sealed, like the pending entry; the outbox
// holds only ciphertext and stays plain). Deliveries never fail with a text: the outcome says
// where the message waits. Every step that takes the session again after a wait checks that it
// is still the caller's: a delivery never encrypts with, or writes into the directory of, an
// account that logged in meanwhile.
#pragma once

#include "orvanta/lib.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// DeliveryOutcome is where a delivery left its message.
enum class DeliveryOutcome {
  Accepted,    // the server has it (accepted now, or answered that it already had it)
  SendFailed,  // encrypted and kept in the outbox, but the post did not succeed
  NotSent,     // nothing posted; the pending entry stays where it was
};

// PendingEntry is one composed message: the pending file's content, and the resend entry's.
struct PendingEntry {
  std::string mgid;
  std::string ts;              // the first send's time; every attempt's "client_timestamp"
  std::string receiver_login;
  Json file_id = nullptr;      // null for a text
  Json payload = Json::object();  // the plaintext that travels end to end
  Json archive = nullptr;      // the sender's own history record, or null for none

  // to_json is {"archive", "file_id", "mgid", "payload", "receiver_login", "ts", "v": 1}.
  Json to_json() const;
  // from_json reads an entry tolerantly: texts that are missing or not texts are empty, a
  // missing "file_id" or "archive" is null, a missing "payload" an empty object.
  static PendingEntry from_json(const Json& entry);
};

// ResendEntry is the same object, kept per receiver for re-delivery; after an accepted delivery
// it carries "accepted": true.
using ResendEntry = PendingEntry;

// SendMessageRequest is the body of "send_message", and the outbox file's content byte for byte.
struct SendMessageRequest {
  std::string receiver_login;
  Json envelopes = Json::array();
  std::string client_timestamp;
  std::string nonce;  // fresh for every attempt
  std::string message_group_id;
  // Only requests of deliver_message carry these two keys ("archive_self" may be null).
  std::optional<Json> file_id;
  std::optional<Json> archive_self;

  Json to_json() const;
};

// kEmptyMessage refuses a text send without text or forward reference.
inline constexpr std::string_view kEmptyMessage = "Empty message";
// kNoReceiverDevices refuses a single-shot send that has nobody to encrypt for.
inline constexpr std::string_view kNoReceiverDevices = "нет устройств получателя";

// is_duplicate_error tells whether a text holds the server's duplicate word "Дуб" (bytes, no
// case folding).
bool is_duplicate_error(std::string_view text);

// is_duplicate_refusal tells whether a failed request was the server's duplicate answer: only a
// refused reply with a non-2xx status whose "error" text holds the word counts, never a transport,
// parse or local error whose text happens to contain it.
bool is_duplicate_refusal(const AppError& error);

// deliver_message delivers one entry (a PendingEntry object, read only) to the receiver's
// devices and the sender's other devices, with the sender's history copy. Never fails with a
// text; the outcome tells where the message stays.
asio::awaitable<DeliveryOutcome> deliver_message(Backend& backend, SessionContext ctx, Json entry);

// send_via_outbox keeps the body in outbox/<mgid>.json while it posts "send_message", and
// removes it when the server took the message: the reply, or {"deduped": true, "success": true}
// for the duplicate answer; otherwise the error, and the file stays for the outbox flush.
asio::awaitable<AppResult<Json>> send_via_outbox(Backend& backend, SessionContext ctx,
                                                 std::string mgid, Json body);

// send_control_message sends {"ctrl": ctrl} to the peer's devices and the sender's other
// devices, through the outbox but without history copy, pending or resend entry. False when
// there was no device to send to.
asio::awaitable<AppResult<bool>> send_control_message(Backend& backend, SessionContext ctx,
                                                      std::string peer, Json ctrl);

// record_sent_message is the last step of every send that carries a file already on the
// server: it writes the sealed pending entry, delivers the message and returns the page's file
// record with "__sent" (true only when the server took it) and "forward_from" when one was given.
// A null forward reference is none; an absent or empty mgid gets a fresh one. Never fails.
asio::awaitable<Json> record_sent_message(Backend& backend, SessionContext ctx, std::string receiver,
                                          std::string text, int64_t file_id, Json meta,
                                          std::optional<Json> forward_from,
                                          std::optional<std::string> mgid);

// SealedMessage is one payload encrypted for the receiver's devices and the sender's other
// devices, with the sender's history copy (null when there is none).
struct SealedMessage {
  Json envelopes = Json::array();
  Json archive_self = nullptr;
};

// seal_message fetches both prekey bundles and encrypts the payload, and the history record
// when it is not null, under ctx's own session, saving the advanced state before it returns.
// Fails with the receiver bundle's error, the core's text or kNotLoggedIn; no device to send to
// is an empty list of envelopes.
asio::awaitable<AppResult<SealedMessage>> seal_message(Backend& backend, SessionContext ctx,
                                                       std::string receiver, Json payload,
                                                       Json archive, std::string mgid);

// chat_send_message queues and delivers one text (receiverLogin, text, replyTo, forwardFrom,
// mgid) and returns the page's record with "__sent".
Task chat_send_message(Backend& backend, CommandCall& call);

// send_control sends the page's control object (receiverLogin, ctrl): {"success": bool}.
Task send_control(Backend& backend, CommandCall& call);

// send_message encrypts and posts one text at once, keeping nothing:
// {"success": true, "text", "client_timestamp"}.
Task send_message(Backend& backend, CommandCall& call);

// register_delivery_handlers installs chat_send_message, send_control and send_message, and
// the outbox and clearing commands.
void register_delivery_handlers(Dispatcher& dispatcher);

}  // namespace orvanta
