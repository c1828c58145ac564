/*
 * Creates, rotates, consumes and serializes the X25519 prekeys held in a PrekeyStore. One signed
 * prekey is current; rotation moves it to a history that is pruned by age, while one-time prekeys
 * wait in a list until they are taken by id. Two counters in the store hand out the ids. The
 * functions change the store in memory only, so a caller must write it out again through
 * store_to_json after a change. Time comes in through a Clock argument.
 */
#include "orvanta_core/prekeys.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"

#include <algorithm>
#include <chrono>

namespace orvanta_core::prekeys {
namespace {

using nlohmann::json;
using orvanta_core::json::member;
using orvanta_core::json::non_negative;



// read_b64 decodes a text member; a missing or non-text member fails with missing_text.
template <class B>
Result<B> read_b64(const json& object, const char* key, const char* missing_text) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::unexpected(std::string(missing_text));
  // Text that is present but does not decode reports the decoder's error instead of missing_text.
  auto decoded = codec::base64_decode(v->get_ref<const std::string&>());
  if (!decoded) return std::unexpected(decoded.error());
  return B(decoded->begin(), decoded->end());
}

// fresh_pair draws a private key and computes its public key.
std::pair<SecretBytes, Bytes> fresh_pair() {
  auto pair = primitives::x25519_generate();
  return {SecretBytes(pair.private_key.begin(), pair.private_key.end()),
          Bytes(pair.public_key.begin(), pair.public_key.end())};
}

// read_clock reads a clock; a time before the epoch counts as 0.
double read_clock(const Clock& clock) { return std::max(0.0, clock()); }

}  // namespace

// Whole seconds and the remainder are converted separately, because a current nanosecond count is
// above 2^53 and would be rounded as one double. 1500000000 ns becomes 1 + 0.5 = 1.5.
double system_clock_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The object contains the private key in plain base64, so whatever stores it must treat it as
// secret.
json signed_prekey_to_json(const SignedPrekey& key) {
  return json{{"created_at", key.created_at},
              {"key_id", key.key_id},
              {"priv", codec::base64_encode(key.priv)},
              {"pub", codec::base64_encode(key.pub)},
              {"signature", codec::base64_encode(key.signature)}};
}

Result<SignedPrekey> signed_prekey_from_json(const json& value) {
  SignedPrekey key;
  auto id = non_negative(member(value, "key_id"));
  if (!id) return std::unexpected(std::string("spk key_id"));
  key.key_id = *id;
  auto priv = read_b64<SecretBytes>(value, "priv", "spk priv");
  if (!priv) return std::unexpected(priv.error());
  key.priv = std::move(*priv);
  auto pub = read_b64<Bytes>(value, "pub", "spk pub");
  if (!pub) return std::unexpected(pub.error());
  key.pub = std::move(*pub);
  auto sig = read_b64<Bytes>(value, "signature", "spk sig");
  if (!sig) return std::unexpected(sig.error());
  key.signature = std::move(*sig);
  const json* created = member(value, "created_at");
  // Unlike the other members, a missing time is tolerated. It reads as 0, which makes the key as
  // old as the clock can show.
  key.created_at = (created && created->is_number()) ? created->get<double>() : 0.0;
  return key;
}

json one_time_prekey_to_json(const OneTimePrekey& key) {
  return json{{"key_id", key.key_id},
              {"priv", codec::base64_encode(key.priv)},
              {"pub", codec::base64_encode(key.pub)}};
}

Result<OneTimePrekey> one_time_prekey_from_json(const json& value) {
  OneTimePrekey key;
  auto id = non_negative(member(value, "key_id"));
  if (!id) return std::unexpected(std::string("opk key_id"));
  key.key_id = *id;
  auto priv = read_b64<SecretBytes>(value, "priv", "opk priv");
  if (!priv) return std::unexpected(priv.error());
  key.priv = std::move(*priv);
  auto pub = read_b64<Bytes>(value, "pub", "opk pub");
  if (!pub) return std::unexpected(pub.error());
  key.pub = std::move(*pub);
  return key;
}

json store_to_json(const PrekeyStore& store) {
  json history = json::array();
  for (const auto& key : store.spk_history) history.push_back(signed_prekey_to_json(key));
  json opks = json::array();
  for (const auto& key : store.opks) opks.push_back(one_time_prekey_to_json(key));
  // Both counters are saved with the keys; without them a reloaded store would hand out ids
  // already in use.
  return json{{"next_opk_id", store.next_opk_id},
              {"next_spk_id", store.next_spk_id},
              {"opks", std::move(opks)},
              {"spk", store.spk ? signed_prekey_to_json(*store.spk) : json(nullptr)},
              {"spk_history", std::move(history)}};
}

// Sections that are absent or of the wrong type leave their part of the store empty, which is how
// a null spk loads. One malformed key inside a section fails the whole load, so keys are not
// dropped silently.
Result<PrekeyStore> store_from_json(const json& value) {
  PrekeyStore store;
  if (const json* spk = member(value, "spk"); spk && spk->is_object()) {
    auto key = signed_prekey_from_json(*spk);
    if (!key) return std::unexpected(key.error());
    store.spk = std::move(*key);
  }
  if (const json* history = member(value, "spk_history"); history && history->is_array()) {
    for (const json& entry : *history) {
      auto key = signed_prekey_from_json(entry);
      if (!key) return std::unexpected(key.error());
      store.spk_history.push_back(std::move(*key));
    }
  }
  if (const json* opks = member(value, "opks"); opks && opks->is_array()) {
    for (const json& entry : *opks) {
      auto key = one_time_prekey_from_json(entry);
      if (!key) return std::unexpected(key.error());
      store.opks.push_back(std::move(*key));
    }
  }
  store.next_spk_id = non_negative(member(value, "next_spk_id")).value_or(1);
  store.next_opk_id = non_negative(member(value, "next_opk_id")).value_or(1);
  return store;
}

SignedPrekey current_signed_prekey(PrekeyStore& store, const account::Identity& identity, bool force,
                                   const Clock& clock) {
  const double now = read_clock(clock);
  // The comparison is strict, so a key exactly kRotationAgeSeconds old is replaced. A created_at
  // ahead of the clock gives a negative age and the key is kept.
  if (!force && store.spk && now - store.spk->created_at < kRotationAgeSeconds) return *store.spk;
  return rotate_signed_prekey(store, identity, clock);
}

// Rotates whatever the current key's age is. The returned key is a copy that includes the private
// half.
SignedPrekey rotate_signed_prekey(PrekeyStore& store, const account::Identity& identity, const Clock& clock) {
  if (store.spk) {
    store.spk_history.push_back(std::move(*store.spk));
    // Moving from the optional's value leaves the optional engaged, so it is emptied explicitly.
    store.spk.reset();
  }
  SignedPrekey key;
  std::tie(key.priv, key.pub) = fresh_pair();
  // The signature covers the public key bytes alone, not key_id or created_at.
  auto signature = primitives::ed25519_sign(identity.sik, key.pub);
  key.signature.assign(signature.begin(), signature.end());
  // The counter moves on with each key, so ids are not reused: a store at 1 issues 1 and then
  // holds 2.
  key.key_id = store.next_spk_id++;
  key.created_at = read_clock(clock);
  store.spk = key;
  // Runs after the old key has joined the history, so that key is dropped at once if it is already
  // too old. Age counts from creation, not from retirement.
  prune_spk_history(store, clock);
  return key;
}

void prune_spk_history(PrekeyStore& store, const Clock& clock) {
  const double now = read_clock(clock);
  std::erase_if(store.spk_history,
                [now](const SignedPrekey& key) { return now - key.created_at >= kHistoryMaxAgeSeconds; });
}

// Each key ends up both in the store and in the returned list, private half included. Keys are
// added to those already waiting; nothing is replaced.
std::vector<OneTimePrekey> generate_one_time_prekeys(PrekeyStore& store, std::size_t count) {
  std::vector<OneTimePrekey> made;
  made.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    OneTimePrekey key;
    std::tie(key.priv, key.pub) = fresh_pair();
    key.key_id = store.next_opk_id++;
    store.opks.push_back(key);
    made.push_back(std::move(key));
  }
  return made;
}

// Taking a key removes it, so a second request for the same id gets nullopt. That is what makes
// the key one-time.
std::optional<OneTimePrekey> take_one_time_prekey(PrekeyStore& store, std::uint64_t key_id) {
  auto it = std::find_if(store.opks.begin(), store.opks.end(),
                         [key_id](const OneTimePrekey& key) { return key.key_id == key_id; });
  if (it == store.opks.end()) return std::nullopt;
  // The key must be moved out before erase, which invalidates the iterator.
  OneTimePrekey taken = std::move(*it);
  store.opks.erase(it);
  return taken;
}

}  // namespace orvanta_core::prekeys
