/*
 * Keeps a two-party message session in which each message has its own key, taken from a chain that
 * steps forward per message and is replaced whenever the peer shows a new X25519 key. A session
 * starts from one of the two init functions, after which encrypt and decrypt advance the same
 * RatchetState, so a caller has to keep the changed state between calls. Sending steps the sending
 * chain; receiving tries a kept key first, then the current chain, and then a ratchet step on a
 * copy. Message keys passed over on the way are kept in the state for late arrivals. The JSON
 * functions save and reload the whole state, private and chain keys included.
 */
#include "orvanta_core/double_ratchet.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"

#include <string_view>

namespace orvanta_core::double_ratchet {
namespace {

using nlohmann::json;
using orvanta_core::json::member;
using orvanta_core::json::non_negative;

constexpr std::string_view kNoSendingChain = "no sending chain key — cannot encrypt yet";



// key32 turns a stored key into the fixed-size form the primitives take.
Result<Key32> key32(ByteView bytes) {
  // Stored keys have no fixed length and state_from_json does not check it, so a key of the wrong
  // size is caught here, at its first use.
  if (bytes.size() != 32) return std::unexpected(primitives::expected_32_error(bytes.size()));
  return Key32::from_span(bytes);
}

void store_key(std::optional<SecretBytes>& field, const Key32& key) {
  if (!field) field.emplace();
  field->assign(key.begin(), key.end());
}

// dh is X25519 of the own ratchet private key with a peer key.
Result<Key32> dh(const RatchetState& s, const std::optional<Bytes>& peer) {
  // A freshly built or loaded state may lack either key, so absence is reported as an error rather
  // than dereferenced.
  if (!s.dhs_priv) return std::unexpected(std::string("dh: missing priv"));
  if (!peer) return std::unexpected(std::string("dh: missing pub"));
  auto priv = key32(*s.dhs_priv);
  if (!priv) return std::unexpected(priv.error());
  return primitives::x25519_dh(*priv, *peer);
}

// root_step replaces the root key and returns the new chain key.
Result<Key32> root_step(RatchetState& s, const Key32& dh_output) {
  // The caller must have checked that s.rk is set; dh_ratchet does so before its first call.
  auto rk = key32(*s.rk);
  if (!rk) return std::unexpected(rk.error());
  auto [root, chain] = primitives::root_kdf(*rk, dh_output);
  store_key(s.rk, root);
  return chain;
}

// dh_ratchet takes a new peer ratchet key: a receiving chain from it, a fresh own key pair and a
// sending chain. It may leave the state half changed; decrypt works on a copy.
Result<void> dh_ratchet(RatchetState& s, ByteView peer_key) {
  // The old sending count has to be saved before the reset: it goes out as "pn" in later headers
  // and tells the peer where the previous chain ended. After sending messages 0 to 4, ns is 5, so
  // pn becomes 5 and the new chain starts at 0.
  s.pn = s.ns;
  s.ns = 0;
  s.nr = 0;
  // peer_key must not be a view of s.dhr_pub, because that buffer is moved away here before
  // peer_key is read.
  s.prev_dhr_pub = std::move(s.dhr_pub);
  s.dhr_pub = to_bytes(peer_key);
  if (!s.rk) return std::unexpected(std::string("dh_ratchet: missing rk"));

  // The receiving chain comes from the old private key, the one whose public half the peer used,
  // so this must run before the new pair is generated.
  auto d1 = dh(s, s.dhr_pub);
  if (!d1) return std::unexpected(d1.error());
  auto ckr = root_step(s, *d1);
  if (!ckr) return std::unexpected(ckr.error());
  store_key(s.ckr, *ckr);

  auto pair = primitives::x25519_generate();
  store_key(s.dhs_priv, pair.private_key);
  s.dhs_pub = Bytes(pair.public_key.begin(), pair.public_key.end());

  // The sending chain uses the new private key and the root key left by the first step. The peer
  // repeats both root steps in the same order to reach the same chain.
  auto d2 = dh(s, s.dhr_pub);
  if (!d2) return std::unexpected(d2.error());
  auto cks = root_step(s, *d2);
  if (!cks) return std::unexpected(cks.error());
  store_key(s.cks, *cks);
  return {};
}

// skip_message_keys keeps the keys of the receiving chain's messages below target.
Result<void> skip_message_keys(RatchetState& s, std::uint64_t target) {
  // With no receiving chain, as for a responder before its first message, there is nothing to keep
  // and the call succeeds.
  if (!s.ckr) return {};
  // The first comparison keeps the unsigned subtraction from wrapping when target is below nr. The
  // limit bounds how many chain steps one header can demand.
  if (target > s.nr && target - s.nr > MAX_SKIP) {
    return std::unexpected("cannot skip " + std::to_string(target - s.nr) + " messages (MAX_SKIP=" +
                           std::to_string(MAX_SKIP) + ")");
  }
  if (s.nr >= target) return {};
  auto ck = key32(*s.ckr);
  if (!ck) return std::unexpected(ck.error());
  // Kept keys are filed under the base64 text of the peer key, the form in which the header
  // carries it. base64_decode accepts just one text per byte string, so a lookup by header text
  // cannot miss because of a different spelling.
  std::string ratchet_text = s.dhr_pub ? codec::base64_encode(*s.dhr_pub) : std::string();
  Key32 chain = *ck;
  while (s.nr < target) {
    // A full store stops the call with an error instead of dropping older keys. By then nr may
    // have moved while s.ckr has not, so the state must be discarded on failure.
    if (s.skipped.size() > MAX_SKIPPED_KEYS - 1) {
      return std::unexpected(std::string("too many skipped message keys retained"));
    }
    auto [next, mk] = primitives::chain_step(chain);
    chain = next;
    s.skipped.insert_or_assign(SkippedKeyId{ratchet_text, s.nr}, SecretBytes(mk.begin(), mk.end()));
    s.nr += 1;
  }
  store_key(s.ckr, chain);
  return {};
}

Decrypted failure(std::string text) { return Decrypted{DecryptKind::Failure, {}, std::move(text)}; }
Decrypted duplicate(std::string text) { return Decrypted{DecryptKind::Duplicate, {}, std::move(text)}; }

json optional_b64(const std::optional<Bytes>& v) {
  return v ? json(codec::base64_encode(*v)) : json(nullptr);
}
json optional_b64(const std::optional<SecretBytes>& v) {
  return v ? json(codec::base64_encode(*v)) : json(nullptr);
}

// read_optional decodes a base64 text; anything that is not a text reads as absent.
template <class B>
Result<void> read_optional(const json& object, const char* key, std::optional<B>& out) {
  const json* v = member(object, key);
  // The null that optional_b64 writes for a missing key therefore loads as missing again, while a
  // text with bad base64 is an error.
  if (v == nullptr || !v->is_string()) return {};
  auto decoded = codec::base64_decode(v->get_ref<const std::string&>());
  if (!decoded) return std::unexpected(decoded.error());
  out.emplace(decoded->begin(), decoded->end());
  return {};
}

}  // namespace

Result<RatchetState> init_initiator(const Key32& shared_secret, ByteView peer_signed_prekey) {
  auto pair = primitives::x25519_generate();
  auto d = primitives::x25519_dh(pair.private_key, peer_signed_prekey);
  if (!d) return std::unexpected(d.error());
  auto [root, chain] = primitives::root_kdf(shared_secret, *d);
  RatchetState s;
  store_key(s.dhs_priv, pair.private_key);
  s.dhs_pub = Bytes(pair.public_key.begin(), pair.public_key.end());
  s.dhr_pub = to_bytes(peer_signed_prekey);
  store_key(s.rk, root);
  // No receiving chain exists yet. The peer's first reply brings a new ratchet key, and dh_ratchet
  // then creates one.
  store_key(s.cks, chain);
  return s;
}

// Starts without either chain, so encrypt fails until a message has been decrypted. That first
// message differs from the unset dhr_pub and triggers dh_ratchet, whose first step combines this
// prekey with the initiator's public key and so arrives at the initiator's sending chain.
RatchetState init_responder(const Key32& shared_secret, ByteView own_spk_private, ByteView own_spk_public) {
  RatchetState s;
  s.dhs_priv = SecretBytes(own_spk_private.begin(), own_spk_private.end());
  s.dhs_pub = to_bytes(own_spk_public);
  store_key(s.rk, shared_secret);
  return s;
}

// Both sides build the authenticated bytes from the header, so changing dh, n or pn makes
// decryption fail. The result is the associated data followed by text such as
// |{"dh":"...","n":0,"pn":0}. A missing member counts as null, and other members are left out and
// so not authenticated.
Bytes header_ad(ByteView associated_data, const json& header) {
  // The three keys are fixed and already in byte order, so the canonical text is written
  // member by member instead of through a temporary object.
  static const json null_value = nullptr;
  auto value = [&](const char* key) -> const json& {
    const json* v = member(header, key);
    return v ? *v : null_value;
  };
  Bytes out;
  out.reserve(associated_data.size() + 96);
  out.insert(out.end(), associated_data.begin(), associated_data.end());
  auto append = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  append("|{\"dh\":");
  canonical::canonical_json(value("dh"), out);
  append(",\"n\":");
  canonical::canonical_json(value("n"), out);
  append(",\"pn\":");
  canonical::canonical_json(value("pn"), out);
  append("}");
  return out;
}

Result<Encrypted> encrypt(RatchetState& state, ByteView plaintext, ByteView associated_data) {
  if (!state.cks) return std::unexpected(std::string(kNoSendingChain));
  auto ck = key32(*state.cks);
  if (!ck) return std::unexpected(ck.error());
  auto [next, mk] = primitives::chain_step(*ck);
  // The chain moves on before the message is encrypted, so the next call derives a different key.
  store_key(state.cks, next);
  json header = json::object();
  header["dh"] = optional_b64(state.dhs_pub);
  // The header carries the count before the increment, so the first message of a chain has n = 0.
  header["n"] = state.ns;
  header["pn"] = state.pn;
  state.ns += 1;
  Bytes ad = header_ad(associated_data, header);
  Bytes ciphertext = primitives::message_encrypt(mk, plaintext, ad);
  return Encrypted{std::move(header), std::move(ciphertext)};
}

Decrypted decrypt(RatchetState& state, const json& header, ByteView ciphertext, ByteView associated_data) {
  const json* dh_value = member(header, "dh");
  std::string ratchet_text = (dh_value && dh_value->is_string()) ? dh_value->get<std::string>() : std::string();
  auto n = non_negative(member(header, "n"));
  if (!n) return failure("header n");

  // A kept key: only that entry changes, so restoring it is the whole rollback.
  if (auto it = state.skipped.find(SkippedKeyId{ratchet_text, *n}); it != state.skipped.end()) {
    // Extracting the entry makes the key single-use: on success the node is dropped, and a repeat
    // of the message falls through to the duplicate checks below.
    auto node = state.skipped.extract(it);
    auto mk = key32(node.mapped());
    Result<SecretBytes> plain = mk ? primitives::message_decrypt(*mk, ciphertext, header_ad(associated_data, header))
                                   : Result<SecretBytes>(std::unexpected(mk.error()));
    if (!plain) {
      state.skipped.insert(std::move(node));
      return failure("AEAD decrypt (skipped) failed: " + plain.error());
    }
    return Decrypted{DecryptKind::Plaintext, std::move(*plain), {}};
  }

  auto peer_key = codec::base64_decode(ratchet_text);
  if (!peer_key) return failure(peer_key.error());

  const bool same = state.dhr_pub && *state.dhr_pub == *peer_key;
  // Kept keys were searched above, so a number below nr with no entry was already used.
  if (same && *n < state.nr) {
    return duplicate("message n=" + std::to_string(*n) + " already consumed (nr=" + std::to_string(state.nr) + ")");
  }
  if (!same && state.prev_dhr_pub && *state.prev_dhr_pub == *peer_key) {
    return duplicate("message from previous chain already consumed");
  }

  // The common case, the next message of the current chain, keeps no keys and changes only the
  // receiving chain, so it needs no copy: the chain advances once the message has opened.
  if (same && *n == state.nr) {
    if (!state.ckr) return failure("no receiving chain key");
    auto ck = key32(*state.ckr);
    if (!ck) return failure(ck.error());
    auto [next, mk] = primitives::chain_step(*ck);
    auto plain = primitives::message_decrypt(mk, ciphertext, header_ad(associated_data, header));
    if (!plain) return failure("AEAD decrypt failed: " + plain.error());
    store_key(state.ckr, next);
    state.nr += 1;
    return Decrypted{DecryptKind::Plaintext, std::move(*plain), {}};
  }

  // Everything below works on a copy that replaces the state only on success.
  RatchetState work = state;
  if (!same) {
    auto pn = non_negative(member(header, "pn"));
    if (!pn) return failure("header pn");
    // The remaining keys of the old chain must be kept before dh_ratchet overwrites ckr, dhr_pub
    // and nr. With nr = 3 and pn = 5, keys 3 and 4 are filed under the old peer key.
    if (auto r = skip_message_keys(work, *pn); !r) return failure(r.error());
    if (auto r = dh_ratchet(work, *peer_key); !r) return failure(r.error());
  }
  // Here n is above nr, or the chain is new and nr is 0. For n = 2 on a new chain, keys 0 and 1
  // are kept, the step below yields key 2, and nr ends at 3.
  if (auto r = skip_message_keys(work, *n); !r) return failure(r.error());
  // An initiator's state already holds the peer's prekey as dhr_pub but no receiving chain, so a
  // header naming that prekey with n above 0 ends here.
  if (!work.ckr) return failure("no receiving chain key");
  auto ck = key32(*work.ckr);
  if (!ck) return failure(ck.error());
  auto [next, mk] = primitives::chain_step(*ck);
  store_key(work.ckr, next);
  work.nr += 1;

  auto plain = primitives::message_decrypt(mk, ciphertext, header_ad(associated_data, header));
  if (!plain) return failure("AEAD decrypt failed: " + plain.error());
  state = std::move(work);
  return Decrypted{DecryptKind::Plaintext, std::move(*plain), {}};
}

json state_to_json(const RatchetState& s) {
  json skipped = json::array();
  for (const auto& [id, mk] : s.skipped) {
    // The map key is a pair, which cannot be a JSON member name, so each entry becomes an object.
    // id.first is already base64 text and is written unchanged.
    skipped.push_back(json{{"dhr", id.first}, {"mk", codec::base64_encode(mk)}, {"n", id.second}});
  }
  return json{
      {"ckr", optional_b64(s.ckr)},
      {"cks", optional_b64(s.cks)},
      {"dhr_pub", optional_b64(s.dhr_pub)},
      {"dhs_priv", optional_b64(s.dhs_priv)},
      {"dhs_pub", optional_b64(s.dhs_pub)},
      {"nr", s.nr},
      {"ns", s.ns},
      {"pn", s.pn},
      {"prev_dhr_pub", optional_b64(s.prev_dhr_pub)},
      {"rk", optional_b64(s.rk)},
      {"skipped", std::move(skipped)},
  };
}

// A missing "skipped" list means no kept keys, but one malformed entry rejects the whole state. If
// two entries share a key and number, the later one wins.
Result<RatchetState> state_from_json(const json& value) {
  RatchetState s;
  if (const json* skipped = member(value, "skipped"); skipped && skipped->is_array()) {
    for (const json& entry : *skipped) {
      const json* dhr = member(entry, "dhr");
      if (!dhr || !dhr->is_string()) return std::unexpected(std::string("skipped dhr"));
      auto n = non_negative(member(entry, "n"));
      if (!n) return std::unexpected(std::string("skipped n"));
      const json* mk = member(entry, "mk");
      if (!mk || !mk->is_string()) return std::unexpected(std::string("skipped mk"));
      auto key = codec::base64_decode(mk->get_ref<const std::string&>());
      if (!key) return std::unexpected(key.error());
      s.skipped.insert_or_assign(SkippedKeyId{dhr->get<std::string>(), *n}, SecretBytes(key->begin(), key->end()));
    }
  }
  if (auto r = read_optional(value, "dhs_priv", s.dhs_priv); !r) return std::unexpected(r.error());
  if (auto r = read_optional(value, "dhs_pub", s.dhs_pub); !r) return std::unexpected(r.error());
  if (auto r = read_optional(value, "dhr_pub", s.dhr_pub); !r) return std::unexpected(r.error());
  if (auto r = read_optional(value, "rk", s.rk); !r) return std::unexpected(r.error());
  if (auto r = read_optional(value, "cks", s.cks); !r) return std::unexpected(r.error());
  if (auto r = read_optional(value, "ckr", s.ckr); !r) return std::unexpected(r.error());
  // Unlike the keys, the three counters are required, and the error text is the name of the one
  // that failed.
  for (auto [key, field] : {std::pair{"ns", &s.ns}, std::pair{"nr", &s.nr}, std::pair{"pn", &s.pn}}) {
    auto v = non_negative(member(value, key));
    if (!v) return std::unexpected(std::string(key));
    *field = *v;
  }
  if (auto r = read_optional(value, "prev_dhr_pub", s.prev_dhr_pub); !r) return std::unexpected(r.error());
  return s;
}

}  // namespace orvanta_core::double_ratchet
