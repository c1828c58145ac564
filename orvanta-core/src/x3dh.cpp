/*
 * Lets two accounts agree on a shared secret from one side's published bundle and the other side's
 * first-message header. initiate checks the bundle's signatures, makes an ephemeral key, combines
 * it and its identity key with the peer's keys, and returns the secret with the header to send.
 * respond checks that header, finds the prekeys it names and repeats the same exchanges from the
 * private side. The order of the exchanges and of the associated data must match in both
 * functions. respond also changes its store, since a one-time prekey is taken out when used.
 */
#include "orvanta_core/x3dh.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace orvanta_core::x3dh {
namespace {

using nlohmann::json;

constexpr std::size_t kDhSize = 32;

using orvanta_core::json::member;
using orvanta_core::json::non_negative;

// one_time_prekey_id reads "opk_id" when it names a key: a non-negative integer.
std::optional<std::uint64_t> one_time_prekey_id(const json& object) {
  return non_negative(member(object, "opk_id"));
}

// private_key takes a stored private key that must be 32 bytes.
Result<Key32> private_key(ByteView stored) {
  if (stored.size() != kDhSize) return std::unexpected(primitives::expected_32_error(stored.size()));
  return Key32::from_span(stored);
}

// A missing member becomes JSON null instead of an error, and a present one is copied unchecked. A
// bundle without "spk_id" therefore still gives a header, which respond then refuses with "header
// spk_id".
json member_or_null(const json& object, const char* key) {
  const json* v = member(object, key);
  return v != nullptr ? *v : json(nullptr);
}

}  // namespace

// An absent member and one that is not a string give the same error. respond reads headers through
// this too, so a header without "ek" is also reported as "bundle missing ek". The decoded bytes
// are returned at whatever length they have.
Result<Bytes> bundle_key(const json& object, std::string_view key) {
  if (const std::string* text = orvanta_core::json::text_of(object, key)) return codec::base64_decode(*text);
  return std::unexpected("bundle missing " + std::string(key));
}

Key32 derive_shared_secret(std::span<const Key32> dh_outputs) {
  // The key material is 32 bytes of 0xFF followed by the outputs in the order given: three outputs
  // make 128 bytes, four make 160. A swapped or left-out output gives another secret without any
  // error here, so both sides must build the same list.
  SecretBytes ikm(kDhSize, 0xFF);
  for (const auto& out : dh_outputs) ikm.insert(ikm.end(), out.begin(), out.end());
  const std::array<uint8_t, 32> zero_salt{};
  SecretBytes okm = primitives::hkdf_sha256(ikm, zero_salt, labels::kX3dh, 32);
  return Key32::from_span(okm);
}

Result<Initiation> initiate(const account::Identity& own, const json& bundle) {
  auto ik = bundle_key(bundle, "ik");
  if (!ik) return std::unexpected(ik.error());
  auto sik = bundle_key(bundle, "sik");
  if (!sik) return std::unexpected(sik.error());
  auto spk = bundle_key(bundle, "spk");
  if (!spk) return std::unexpected(spk.error());
  auto spk_signature = bundle_key(bundle, "spk_signature");
  if (!spk_signature) return std::unexpected(spk_signature.error());
  auto identity_signature = bundle_key(bundle, "identity_signature");
  if (!identity_signature) return std::unexpected(identity_signature.error());

  // Both checks run before any key exchange. They tie ik and spk to the sik in the same bundle;
  // whose sik that is has to be settled by the caller.
  if (!primitives::ed25519_verify(*sik, *ik, *identity_signature)) {
    return std::unexpected(std::string("peer identity signature invalid (IK does not match SIK)"));
  }
  if (!primitives::ed25519_verify(*sik, *spk, *spk_signature)) {
    return std::unexpected(std::string("peer signed-prekey signature invalid"));
  }

  auto ek = primitives::x25519_generate();
  std::vector<Key32> dh;
  dh.reserve(4);
  // Own identity key with the peer's signed prekey, then the ephemeral key with the peer's
  // identity key, then with the signed prekey. The loop in respond yields the same three values in
  // this order.
  for (auto [priv, peer] : {std::pair<const Key32*, const Bytes*>{&own.ik_private, &*spk},
                            {&ek.private_key, &*ik},
                            {&ek.private_key, &*spk}}) {
    auto out = primitives::x25519_dh(*priv, *peer);
    if (!out) return std::unexpected(out.error());
    dh.push_back(*out);
  }

  // A fourth output only when the one-time prekey is both given and named: the responder makes
  // one exactly when the header names a key, so the two sides must agree on it.
  json opk_id = nullptr;
  // An "opk" that is empty or not a string counts as absent. One that is given without a usable
  // "opk_id" is still decoded, so bad base64 fails, but it adds no output and the header carries
  // null.
  if (auto opk = bundle.find("opk"); opk != bundle.end() && opk->is_string() && !opk->get_ref<const std::string&>().empty()) {
    auto opk_bytes = codec::base64_decode(opk->get_ref<const std::string&>());
    if (!opk_bytes) return std::unexpected(opk_bytes.error());
    if (one_time_prekey_id(bundle)) {
      auto out = primitives::x25519_dh(ek.private_key, *opk_bytes);
      if (!out) return std::unexpected(out.error());
      dh.push_back(*out);
      opk_id = bundle.at("opk_id");
    }
  }

  Initiation result;
  result.shared_secret = derive_shared_secret(dh);
  // Initiator's identity key first, responder's second. respond writes its own key last to get the
  // same bytes.
  result.associated_data = concat({own.ik_public, *ik});
  auto own_signature = primitives::ed25519_sign(own.sik, own.ik_public);
  result.header = json{{"ek", codec::base64_encode(ek.public_key)},
                       {"identity_signature", codec::base64_encode(own_signature)},
                       {"ik", codec::base64_encode(own.ik_public)},
                       {"opk_id", std::move(opk_id)},
                       {"sik", codec::base64_encode(own.sik_public)},
                       {"spk_id", member_or_null(bundle, "spk_id")}};
  result.peer_spk = std::move(*spk);
  return result;
}

Result<Response> respond(const account::Identity& own, prekeys::PrekeyStore& store, const json& header) {
  auto ik = bundle_key(header, "ik");
  if (!ik) return std::unexpected(ik.error());
  auto sik = bundle_key(header, "sik");
  if (!sik) return std::unexpected(sik.error());
  auto ek = bundle_key(header, "ek");
  if (!ek) return std::unexpected(ek.error());
  auto identity_signature = bundle_key(header, "identity_signature");
  if (!identity_signature) return std::unexpected(identity_signature.error());

  // A signed prekey id is required, while a missing or unusable "opk_id" just means that three
  // outputs are used.
  const std::optional<std::uint64_t> spk_id = non_negative(member(header, "spk_id"));
  if (!spk_id) return std::unexpected(std::string("header spk_id"));
  const auto opk_id = one_time_prekey_id(header);

  if (!primitives::ed25519_verify(*sik, *ik, *identity_signature)) {
    return std::unexpected(std::string("initiator identity signature invalid"));
  }

  // The current signed prekey is tried first, then the older ones, so a first message made from an
  // earlier bundle can still be answered while its key is in the history. The pointer leads into
  // the store and is read again after the one-time prekey is taken, so that step must leave the
  // signed prekeys in place.
  const prekeys::SignedPrekey* spk = nullptr;
  if (store.spk && store.spk->key_id == *spk_id) {
    spk = &*store.spk;
  } else {
    for (const auto& old : store.spk_history) {
      if (old.key_id == *spk_id) {
        spk = &old;
        break;
      }
    }
  }
  if (spk == nullptr) return std::unexpected("unknown signed prekey id=" + std::to_string(*spk_id));

  auto spk_key_read = private_key(spk->priv);
  if (!spk_key_read) return std::unexpected(spk_key_read.error());
  const Key32& spk_key = *spk_key_read;
  std::vector<Key32> dh;
  dh.reserve(4);
  // The mirror of the loop in initiate: each pair swaps which side supplies the private half, and
  // X25519 gives the same output either way.
  for (auto [priv, peer] : {std::pair<const Key32*, const Bytes*>{&spk_key, &*ik},
                            {&own.ik_private, &*ek},
                            {&spk_key, &*ek}}) {
    auto out = primitives::x25519_dh(*priv, *peer);
    if (!out) return std::unexpected(out.error());
    dh.push_back(*out);
  }

  // The one-time prekey leaves the store only once everything else has succeeded; a stored key
  // that cannot be used is gone too, or every later first message naming it would fail.
  if (opk_id) {
    auto opk = prekeys::take_one_time_prekey(store, *opk_id);
    // A first message repeated with the same one-time prekey id ends here, because the first run
    // already took the key.
    if (!opk) return std::unexpected("unknown one-time prekey id=" + std::to_string(*opk_id));
    auto opk_priv = private_key(opk->priv);
    if (!opk_priv) return std::unexpected(opk_priv.error());
    auto out = primitives::x25519_dh(*opk_priv, *ek);
    if (!out) return std::unexpected(out.error());
    dh.push_back(*out);
  }

  Response result;
  result.used_one_time_prekey = opk_id.has_value();
  result.one_time_prekey_id = opk_id;
  result.shared_secret = derive_shared_secret(dh);
  result.associated_data = concat({*ik, own.ik_public});
  result.signed_prekey_public = spk->pub;
  result.signed_prekey_private = spk_key;
  // The keys are moved out last: associated_data above still needs ik, and would lose the
  // initiator's half if the move came first.
  result.initiator_ik = std::move(*ik);
  result.initiator_sik = std::move(*sik);
  return result;
}

}  // namespace orvanta_core::x3dh
