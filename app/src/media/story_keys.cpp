/*
 * Wraps a story key for one recipient and seals the story's metadata under that key. Wrapping runs
 * X25519 between an ephemeral key and the recipient's key, derives an AES key through HKDF and
 * packs the ephemeral public key, nonce and sealed key into one base64 text. Unwrapping slices
 * that text at the same offsets and repeats the derivation with the recipient's private key. The
 * metadata goes through the thumbnail and file functions of the media code. Two JSON helpers read
 * a published key and compare it with the locally trusted one.
 */
#include "media/story_keys.hpp"

#include "media/files.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

#include <sodium.h>

#include <utility>

namespace orvanta {
namespace {

namespace primitives = orvanta_core::primitives;
namespace codec = orvanta_core::codec;
using orvanta_core::Array32;
using orvanta_core::Bytes;

constexpr std::size_t kPublicSize = primitives::kX25519Size;
// The wrapped layout is ephemeral public key, nonce, then ciphertext with tag. With 32 key bytes
// and a 12-byte nonce the sealed part starts at 44, and a 32-byte story key gives 92 bytes in all.
constexpr std::size_t kCipherOffset = kPublicSize + kStoryNonceSize;

// agree is the X25519 secret; none for a peer key of small order, whose secret is all zeros.
std::optional<Key32> agree(const Key32& own_private, ByteView peer_public) {
  auto shared = primitives::x25519_dh(own_private, peer_public);
  // An all-zero secret would not depend on the private key, so anyone could derive the same
  // wrapping key from public values.
  if (!shared || sodium_is_zero(shared->data(), shared->size()) == 1) return std::nullopt;
  return std::move(*shared);
}

// wrap_key derives the AES key of one wrapped story key.
Key32 wrap_key(const Key32& shared, ByteView ephemeral_public, ByteView recipient_public) {
  // The salt ties the key to both public keys. Their order has to be the same when wrapping and
  // unwrapping, and changing it or the label makes existing wrapped keys unreadable.
  const Bytes salt = orvanta_core::concat({ephemeral_public, recipient_public});
  const auto okm = primitives::hkdf_sha256(shared, salt, orvanta_core::labels::kStoryKeyWrap, 32);
  return Key32::from_span(okm);
}

std::array<uint8_t, kStoryNonceSize> fresh_nonce() {
  std::array<uint8_t, kStoryNonceSize> nonce{};
  primitives::random_fill(nonce);
  return nonce;
}

// decode_wrapped reads the text and checks its length.
Result<Bytes> decode_wrapped(std::string_view wrapped) {
  auto bytes = codec::base64_decode(wrapped);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // open_wrapped slices by fixed offsets without checking, so this lower bound has to be applied
  // before it is called.
  if (bytes->size() < kMinWrappedStoryKeySize) return std::unexpected(std::string(kBadWrappedKey));
  return bytes;
}

Result<Key32> open_wrapped(ByteView all, const orvanta_core::account::Identity& own) {
  const ByteView ephemeral_public = all.first(kPublicSize);
  const auto shared = agree(own.ik_private, ephemeral_public);
  if (!shared) return std::unexpected(std::string(kBadWrappedKey));
  // own.ik_public has to be the public half of own.ik_private and the key the sender wrapped for;
  // any other value gives a different salt and the decryption fails.
  const Key32 key = wrap_key(*shared, ephemeral_public, own.ik_public);
  auto plain = decrypt_file_bytes(all.subspan(kCipherOffset), key,
                                  all.subspan(kPublicSize, kStoryNonceSize));
  if (!plain) return std::unexpected(std::move(plain.error()));
  // A correct tag proves only that the bytes are unaltered, not that they have a key's length.
  if (plain->size() != kStoryKeySize) return std::unexpected(std::string(kBadStoryKeyLength));
  return Key32::from_span(*plain);
}

}  // namespace

std::string story_meta_text(const StoryMeta& meta) {
  nlohmann::json value = nlohmann::json::object();
  value["file_meta"] = meta.file_meta;
  value["overlay"] = meta.overlay;
  // Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced by U+FFFD, where
  // the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> wrap_story_key(const Key32& story_key, ByteView recipient_public) {
  if (recipient_public.size() != kPublicSize) return std::unexpected(std::string(kBadRecipientKey));
  // A new ephemeral pair per call gives each wrap its own AES key, even for the same story key and
  // recipient.
  const auto ephemeral = primitives::x25519_generate();
  return wrap_story_key_with(story_key, recipient_public, ephemeral.private_key, fresh_nonce());
}

// Deterministic: the same arguments give the same text. The ephemeral key and nonce must not be
// used together again for another story key to the same recipient, because the AES key and nonce
// would both repeat.
Result<std::string> wrap_story_key_with(const Key32& story_key, ByteView recipient_public,
                                        const Key32& ephemeral_private,
                                        const std::array<uint8_t, kStoryNonceSize>& nonce) {
  if (recipient_public.size() != kPublicSize) return std::unexpected(std::string(kBadRecipientKey));
  // A recipient key of the right length can still be refused here, when the agreement yields no
  // usable secret.
  const auto shared = agree(ephemeral_private, recipient_public);
  if (!shared) return std::unexpected(std::string(kBadRecipientKey));
  const Array32 ephemeral_public = primitives::x25519_public(ephemeral_private);
  const Key32 key = wrap_key(*shared, ephemeral_public, recipient_public);
  const Bytes sealed = primitives::aead_encrypt(key, nonce, story_key.view(), {});
  return codec::base64_encode(orvanta_core::concat({ephemeral_public, nonce, sealed}));
}

Result<Key32> unwrap_story_key(std::string_view wrapped, ByteView master_key) {
  // The text is decoded before the identity is derived, so malformed input fails without that
  // work.
  auto bytes = decode_wrapped(wrapped);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto identity = orvanta_core::account::derive_identity(master_key, std::nullopt);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return open_wrapped(*bytes, *identity);
}

Result<Key32> unwrap_story_key(std::string_view wrapped, const orvanta_core::account::Identity& own) {
  auto bytes = decode_wrapped(wrapped);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return open_wrapped(*bytes, own);
}

SealedStoryMeta seal_story_meta(const Key32& story_key, const StoryMeta& meta) {
  const std::string text = story_meta_text(meta);
  // The sealing call draws a new nonce, so sealing the same metadata again under one story key
  // gives a different result. It is returned beside the ciphertext because opening needs both.
  const SealedThumbnail sealed = encrypt_thumbnail(orvanta_core::as_bytes(text), story_key);
  return SealedStoryMeta{codec::base64_encode(sealed.sealed), codec::base64_encode(sealed.nonce)};
}

Result<nlohmann::json> open_story_meta(const Key32& story_key, std::string_view meta_ct,
                                       std::string_view nonce_meta) {
  auto sealed = codec::base64_decode(meta_ct);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto nonce = codec::base64_decode(nonce_meta);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // decrypt_file_bytes would also refuse a wrong length, but with its general text; this check
  // gives the nonce its own error.
  if (nonce->size() != kStoryNonceSize) return std::unexpected(std::string(kBadMetaNonce));
  auto plain = decrypt_file_bytes(*sealed, story_key, *nonce);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // Parsing runs on the decrypted bytes, so content that is authentic but is not JSON still comes
  // back as an error.
  return orvanta_core::json::parse(orvanta_core::as_text(*plain));
}

std::optional<std::string> published_x25519(const nlohmann::json& reply) {
  namespace cj = orvanta_core::json;
  const std::string* text = cj::text_of(reply, "public_key");
  if (!text) return std::nullopt;
  // The member is itself JSON held in a string, hence the second parse: a public_key text of
  // {"x25519":"abc"} gives abc.
  auto keys = cj::parse(*text);
  if (!keys) return std::nullopt;
  const std::string* x25519 = cj::text_of(*keys, "x25519");
  if (!x25519) return std::nullopt;
  // Returned as a copy because the parsed object ends with this function. The text is not decoded
  // or measured here.
  return *x25519;
}

bool story_key_allowed(const nlohmann::json& trust, const std::string& login, const std::string& key_text) {
  namespace cj = orvanta_core::json;
  const nlohmann::json* entry = cj::member(trust, login);
  // A login with no entry is accepted, so the first contact passes; an entry with neither
  // reference is refused below.
  if (!entry) return true;
  const std::string* reference = cj::text_of(*entry, "verified_ik");
  // seen_ik counts only when there is no verified_ik text: with verified "A" and seen "B", the key
  // "B" is refused. The comparison is on the text, so both sides must use the same encoding.
  if (!reference) reference = cj::text_of(*entry, "seen_ik");
  return reference && *reference == key_text;
}

}  // namespace orvanta
