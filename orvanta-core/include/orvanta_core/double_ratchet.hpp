// double_ratchet: per-session message keys with a Diffie-Hellman step at every change of
// direction.
//
// The state is a plain value the caller holds exclusively for each call and stores as JSON
// after every change. Decryption is transactional: whatever is not a plaintext (a duplicate or
// a failure) leaves the state exactly as it was.
//
//   auto alice = double_ratchet::init_initiator(secret, bob_spk_public);
//   auto bob = double_ratchet::init_responder(secret, bob_spk_private, bob_spk_public);
//   auto msg = double_ratchet::encrypt(*alice, padded, ad);
//   auto out = double_ratchet::decrypt(bob, msg->header, msg->ciphertext, ad);
//   if (out.kind == double_ratchet::DecryptKind::Plaintext) use(out.plaintext);
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace orvanta_core::double_ratchet {

// MAX_SKIP is the most message keys one skip may store on one chain.
inline constexpr std::uint64_t MAX_SKIP = 1000;
// MAX_SKIPPED_KEYS is the most kept message keys a state may hold; nothing is evicted.
inline constexpr std::size_t MAX_SKIPPED_KEYS = 2000;

// SkippedKeyId names a kept message key: the base64 text of the peer ratchet key that was
// current when it was stored (empty when there was none) and the message number.
using SkippedKeyId = std::pair<std::string, std::uint64_t>;

// RatchetState is one session's ratchet. Byte fields read from JSON keep whatever length they
// had; a wrong length fails when the field is used.
struct RatchetState {
  std::optional<SecretBytes> dhs_priv;  // own ratchet private key, as drawn
  std::optional<Bytes> dhs_pub;
  std::optional<Bytes> dhr_pub;         // peer's current ratchet key
  std::optional<SecretBytes> rk;        // root key
  std::optional<SecretBytes> cks;       // sending chain key
  std::optional<SecretBytes> ckr;       // receiving chain key
  std::uint64_t ns = 0;  // next message number to send
  std::uint64_t nr = 0;  // next message number expected
  std::uint64_t pn = 0;  // length of the previous sending chain
  std::map<SkippedKeyId, SecretBytes> skipped;
  std::optional<Bytes> prev_dhr_pub;    // the peer key dhr_pub replaced at the last step
};

// Encrypted is one outgoing message: the RatchetHeader {"dh","n","pn"} and ciphertext || tag.
struct Encrypted {
  nlohmann::json header;
  Bytes ciphertext;
};

// DecryptKind tells the three outcomes of decrypt apart.
enum class DecryptKind { Plaintext, Duplicate, Failure };

// Decrypted is the outcome of decrypt: the plaintext, or the text of a duplicate or failure.
struct Decrypted {
  DecryptKind kind = DecryptKind::Failure;
  SecretBytes plaintext;
  std::string text;

  bool ok() const noexcept { return kind == DecryptKind::Plaintext; }
};

// init_initiator starts the sending side with a fresh ratchet key against the peer's signed
// prekey; fails with "expected 32 bytes, got {n}" for a peer key of the wrong length.
[[nodiscard]] Result<RatchetState> init_initiator(const Key32& shared_secret, ByteView peer_signed_prekey);

// init_responder starts the receiving side on the own signed prekey pair; it can send only
// after its first decryption.
RatchetState init_responder(const Key32& shared_secret, ByteView own_spk_private, ByteView own_spk_public);

// encrypt seals one (already padded) plaintext; fails with
// "no sending chain key — cannot encrypt yet" before any change.
[[nodiscard]] Result<Encrypted> encrypt(RatchetState& state, ByteView plaintext, ByteView associated_data);

// decrypt opens one message; the state changes only when the outcome is a plaintext.
[[nodiscard]] Decrypted decrypt(RatchetState& state, const nlohmann::json& header, ByteView ciphertext,
                                ByteView associated_data);

// header_ad is the session associated data, "|", and the canonical JSON of the header's
// "dh", "n" and "pn" (null where absent).
Bytes header_ad(ByteView associated_data, const nlohmann::json& header);

// state_to_json writes the state (keys in byte order, "skipped" sorted).
nlohmann::json state_to_json(const RatchetState& state);
// state_from_json reads a state; fails with the name of a bad field or the codec's text.
[[nodiscard]] Result<RatchetState> state_from_json(const nlohmann::json& value);

}  // namespace orvanta_core::double_ratchet
