// story_keys: the key of one story, wrapped for each reader, and the sealed metadata of its items.
//
// A story key is 32 random bytes. Each reader gets it wrapped to the account's X25519 identity
// key (the device-less one, so every device of the reader opens it) through an ephemeral key
// agreement; the items' FileMeta and overlay travel sealed under it. The server sees neither.
//
//   auto wrapped = wrap_story_key(story_key, recipient_public);      // 124 base64 characters
//   auto key = unwrap_story_key(*wrapped, master_key);                // Result<Key32>
//   SealedStoryMeta s = seal_story_meta(*key, StoryMeta{file_meta, nullptr});
//   auto meta = open_story_meta(*key, s.meta_ct, s.nonce_meta);       // Result<Json>
//
// Wrapped key bytes: ephemeral public key (32) || nonce (12) || AES-256-GCM of the key with its
// tag (48). The wrap key is HKDF-SHA-256 over the shared secret, with the ephemeral public key
// followed by the recipient's as salt and "OrvantaChats/StoryKeyWrap/v1" as info. A recipient
// key of small order (an all-zero shared secret) is refused on both sides: that secret would be
// known to anyone. Pure functions: no state, no locks, nothing written.
#pragma once

#include "orvanta_core/account.hpp"
#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

using orvanta_core::ByteView;
using orvanta_core::Key32;
using orvanta_core::Result;

inline constexpr std::size_t kStoryKeySize = 32;
inline constexpr std::size_t kStoryNonceSize = 12;
// kWrappedStoryKeySize is what wrap_story_key makes; kMinWrappedStoryKeySize is the shortest
// text a reader looks at (public key, nonce and a bare tag).
inline constexpr std::size_t kWrappedStoryKeySize = 92;
inline constexpr std::size_t kMinWrappedStoryKeySize = 60;

inline constexpr std::string_view kBadRecipientKey = "плохой pubkey получателя";
inline constexpr std::string_view kBadWrappedKey = "плохой wrapped_key";
inline constexpr std::string_view kBadStoryKeyLength = "плохая длина ключа";
inline constexpr std::string_view kBadMetaNonce = "плохой nonce_meta";

// StoryMeta is the sealed part of one item: its FileMeta and its overlay, each null when absent.
struct StoryMeta {
  nlohmann::json file_meta;
  nlohmann::json overlay;
};

// story_meta_text is the compact JSON text that is sealed: {"file_meta":…,"overlay":…}.
std::string story_meta_text(const StoryMeta& meta);

// SealedStoryMeta is the item's "meta_ct" and "nonce_meta", both standard base64.
struct SealedStoryMeta {
  std::string meta_ct;
  std::string nonce_meta;
};

// wrap_story_key wraps the key for a recipient's identity public key under a fresh ephemeral key
// and nonce; every call gives another text. Fails with kBadRecipientKey for a key that is not
// 32 bytes or is of small order.
[[nodiscard]] Result<std::string> wrap_story_key(const Key32& story_key, ByteView recipient_public);

// wrap_story_key_with is wrap_story_key with the ephemeral private key and the nonce given: the
// known-answer form. Anything else must use wrap_story_key.
[[nodiscard]] Result<std::string> wrap_story_key_with(const Key32& story_key, ByteView recipient_public,
                                                      const Key32& ephemeral_private,
                                                      const std::array<uint8_t, kStoryNonceSize>& nonce);

// unwrap_story_key opens a wrapped key with the account identity derived from the master key.
// Fails with the base64 decoder's text, kBadWrappedKey (under 60 bytes, or an ephemeral key of
// small order), the identity derivation's text, "file decrypt failed" (another account's key,
// damage) or kBadStoryKeyLength.
[[nodiscard]] Result<Key32> unwrap_story_key(std::string_view wrapped, ByteView master_key);

// This one takes the account identity already derived (account::derive_identity without a
// device id), for callers that derive it once per call, or while they wait for the server.
[[nodiscard]] Result<Key32> unwrap_story_key(std::string_view wrapped,
                                             const orvanta_core::account::Identity& own);

// seal_story_meta seals story_meta_text under the story key with a fresh nonce.
SealedStoryMeta seal_story_meta(const Key32& story_key, const StoryMeta& meta);

// open_story_meta opens sealed metadata and reads it as one JSON value. Fails with the base64
// decoder's text, kBadMetaNonce (a nonce that is not 12 bytes), "file decrypt failed" or the
// JSON reader's text.
[[nodiscard]] Result<nlohmann::json> open_story_meta(const Key32& story_key, std::string_view meta_ct,
                                                     std::string_view nonce_meta);

// published_x25519 is the "x25519" text inside the "public_key" text of a "get_public_key"
// reply, as published; none when either layer is missing or not JSON.
std::optional<std::string> published_x25519(const nlohmann::json& reply);

// story_key_allowed: a contact the trust store knows receives story keys only under the key the
// store holds for it (verified, else first seen); one it does not know yet is taken as published.
bool story_key_allowed(const nlohmann::json& trust, const std::string& login, const std::string& key_text);

}  // namespace orvanta
