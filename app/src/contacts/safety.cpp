// Safety numbers and identity-key trust. The contact's key comes from "get_prekey_bundle" on
// every call; the own key is derived from the master key. The trust store keeps the key text
// exactly as the server sent it; only the number and the scan code use the decoded bytes. The
// server's own texts never reach the page from here.
#include "contacts/contact_account.hpp"
#include "contacts/contacts.hpp"

#include "base/chatutil.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/safety_numbers.hpp"

#include <optional>
#include <string>
#include <utility>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace codec = orvanta_core::codec;
namespace sn = orvanta_core::safety_numbers;
using orvanta_core::Array32;

// fetch_peer_identity_key is the contact's identity key text, or none for any failure.
asio::awaitable<std::optional<std::string>> fetch_peer_identity_key(Backend& backend, const SessionContext& ctx,
                                                                    const std::string& peer) {
  Json body = Json::object();
  body["contact_login"] = peer;
  auto reply = co_await post_session(backend.config, ctx, "get_prekey_bundle", std::move(body));
  if (!reply || !says_success(*reply)) co_return std::nullopt;
  const Json* identity = cj::member(*reply, "identity");
  const std::string* ik = identity ? cj::text_of(*identity, "ik") : nullptr;
  if (!ik) co_return std::nullopt;
  co_return *ik;
}

// own_identity_key is the account's X25519 identity public key, from ctx's own session.
AppResult<Array32> own_identity_key(AppData& app, const SessionContext& ctx) {
  auto key = own_master_key(app, ctx);
  if (!key) return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  return orvanta_core::account::identity_x25519_public(*key);
}

// decode_peer_key decodes the key text; the decoder's text on failure.
AppResult<orvanta_core::Bytes> decode_peer_key(const std::string& text) {
  auto bytes = codec::base64_decode(text);
  if (!bytes) return local_error(std::move(bytes.error()));
  return std::move(*bytes);
}

const std::string* reference_key(const Json& entry) {
  if (const std::string* verified = cj::text_of(entry, "verified_ik")) return verified;
  return cj::text_of(entry, "seen_ik");
}

Json entry_of(std::string_view at_key, std::string at, std::string_view ik_key, const std::string& ik) {
  Json entry = Json::object();
  entry[std::string(at_key)] = std::move(at);
  entry[std::string(ik_key)] = ik;
  return entry;
}

// record_verified replaces the peer's entry with the verified key, in ctx's own account only.
AppResult<void> record_verified(Backend& backend, const SessionContext& ctx, const std::string& peer,
                                const std::string& key_text) {
  const std::string at = now_iso8601(backend.config.clock);
  const bool own = with_own_session(backend.data, ctx, [&](const std::filesystem::path& dir) {
    update_trust_store(dir, [&](Json& store) {
      if (!store.is_object()) store = Json::object();
      store[peer] = entry_of("verified_at", at, "verified_ik", key_text);
    });
  });
  if (!own) return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  return {};
}

// SafetyView is the number and the scan code of one pair of keys.
struct SafetyView {
  std::array<std::string, sn::kGroupCount> chunks;
  std::string pretty;
  std::string scan_code;
};

Result<SafetyView> compute_view(const Array32& own, orvanta_core::ByteView peer) {
  auto groups = sn::safety_number(own, peer);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto pretty = sn::format_groups(*groups);
  if (!pretty) return std::unexpected(std::move(pretty.error()));
  return SafetyView{std::move(*groups), std::move(*pretty), sn::scan_text(own, peer)};
}

}  // namespace

Task view_safety_number(Backend& backend, CommandCall& call) {
  auto peer = call.text("peerLogin");
  if (!peer) co_return fail(peer.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto own = own_identity_key(backend.data, *ctx);
  if (!own) co_return fail(own.error());
  const auto key_text = co_await fetch_peer_identity_key(backend, *ctx, *peer);
  if (!key_text) co_return Json(nullptr);
  auto peer_key = decode_peer_key(*key_text);
  if (!peer_key) co_return fail(peer_key.error());
  auto view = co_await backend.runtime.on_compute([&] { return compute_view(*own, *peer_key); });
  if (!view) co_return local_error(std::move(view.error()));

  std::string change = "unknown";
  const std::string now = now_iso8601(backend.config.clock);
  const bool still_own = with_own_session(backend.data, *ctx, [&](const std::filesystem::path& dir) {
    const Json store = load_trust_store(dir);
    if (const Json* entry = cj::member(store, *peer)) {
      const std::string* reference = reference_key(*entry);
      change = reference && *reference == *key_text ? "unchanged" : "changed";
    } else {
      update_trust_store(dir, [&](Json& fresh) {
        if (!fresh.is_object()) fresh = Json::object();
        fresh[*peer] = entry_of("first_seen_at", now, "seen_ik", *key_text);
      });
    }
    // Held with the session, so the key shown stays with the account it was shown to.
    (*backend.data.shown_keys.lock())[*peer] = *key_text;
  });
  if (!still_own) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);

  Json out = Json::object();
  out["change"] = std::move(change);
  out["chunks"] = view->chunks;
  out["peer"] = std::move(*peer);
  out["pretty"] = std::move(view->pretty);
  out["scan_code"] = std::move(view->scan_code);
  co_return out;
}

Task mark_peer_verified(Backend& backend, CommandCall& call) {
  auto peer = call.text("peerLogin");
  if (!peer) co_return fail(peer.error());
  auto scan_code = call.optional_text("scanCode");
  if (!scan_code) co_return fail(scan_code.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());

  // What gets recorded is the key the user compared: the one behind the scan code the dialog
  // showed, else the one the last view showed; never merely what the server says now.
  std::string key_text;
  if (*scan_code) {
    auto own = own_identity_key(backend.data, *ctx);
    if (!own) co_return fail(own.error());
    auto current = co_await fetch_peer_identity_key(backend, *ctx, *peer);
    if (!current) co_return fail(ErrorCode::Local, kNoPeerKey);
    auto peer_key = decode_peer_key(*current);
    if (!peer_key) co_return fail(peer_key.error());
    if (peer_key->size() != 32) co_return fail(ErrorCode::Local, sn::kKeySizeError);
    const bool same = co_await backend.runtime.on_compute(
        [&] { return sn::compare_scanned(*own, *peer_key, **scan_code); });
    if (!same) co_return fail(ErrorCode::Local, kPeerKeyChanged);
    key_text = std::move(*current);
  } else {
    auto shown = backend.data.shown_keys.lock();
    const auto it = shown->find(*peer);
    if (it == shown->end()) co_return fail(ErrorCode::Local, kNoPeerKey);
    key_text = it->second;
  }
  auto recorded = record_verified(backend, *ctx, *peer, key_text);
  if (!recorded) co_return fail(recorded.error());
  co_return Json(nullptr);
}

Task verify_scan_code(Backend& backend, CommandCall& call) {
  auto peer = call.text("peerLogin");
  if (!peer) co_return fail(peer.error());
  auto candidate = call.text("candidate");
  if (!candidate) co_return fail(candidate.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto own = own_identity_key(backend.data, *ctx);
  if (!own) co_return fail(own.error());
  const auto key_text = co_await fetch_peer_identity_key(backend, *ctx, *peer);
  if (!key_text) co_return Json("unavailable");
  auto peer_key = decode_peer_key(*key_text);
  if (!peer_key) co_return fail(peer_key.error());
  const bool same = co_await backend.runtime.on_compute(
      [&] { return sn::compare_scanned(*own, *peer_key, *candidate); });
  if (!same) co_return Json("mismatch");
  auto recorded = record_verified(backend, *ctx, *peer, *key_text);
  if (!recorded) co_return fail(recorded.error());
  co_return Json("match");
}

Task get_peer_trust_state(Backend& backend, CommandCall& call) {
  auto peer = call.text("peerLogin");
  if (!peer) co_return fail(peer.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  const auto key_text = co_await fetch_peer_identity_key(backend, *ctx, *peer);
  if (!key_text) co_return Json("");
  std::string state = "unknown";
  const bool own = with_own_session(backend.data, *ctx, [&](const std::filesystem::path& dir) {
    const Json store = load_trust_store(dir);
    const Json* entry = cj::member(store, *peer);
    if (!entry) return;
    const std::string* verified = cj::text_of(*entry, "verified_ik");
    const std::string* seen = cj::text_of(*entry, "seen_ik");
    state = verified && *verified == *key_text ? "verified"
            : seen && *seen == *key_text       ? "unchanged"
                                               : "changed";
  });
  if (!own) co_return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
  co_return Json(std::move(state));
}

}  // namespace orvanta
