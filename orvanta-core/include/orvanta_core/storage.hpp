// storage: sealed local values and the encrypted history archive.
//
// Sealed values are JSON values kept in local files, each kind of store under its own label;
// the key is derived from the master key, so every device of an account opens what another
// sealed. Archive entries are the account's own copy of every message, kept on the server
// under a keyed per-peer handle that hides the peer's login.
//
//   Bytes sealed = storage::seal_value(master_key, storage::kSessionLabel, record);
//   auto record = storage::open_value(master_key, storage::kSessionLabel, sealed);
//   auto entry = storage::archive_encrypt(master_key, history_record);  // {"ciphertext","nonce"}
//   std::string handle = storage::archive_peer_handle(master_key, peer_login);
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

namespace orvanta_core::storage {

// Store labels: the HKDF info of each kind of sealed local store.
inline constexpr std::string_view kPreKeysLabel = "OrvantaChats/Storage/PreKeys/v2";
inline constexpr std::string_view kSessionLabel = "OrvantaChats/Storage/Session/v2";
inline constexpr std::string_view kStorySecretsLabel = "OrvantaChats/Storage/StorySecrets/v1";
inline constexpr std::string_view kMessageCacheLabel = "OrvantaChats/Storage/Cache/Messages/v1";
inline constexpr std::string_view kFileCacheLabel = "OrvantaChats/Storage/Cache/Files/v1";
inline constexpr std::string_view kAvatarCacheLabel = "OrvantaChats/Storage/Cache/Avatars/v1";
inline constexpr std::string_view kDeviceRecoveryLabel = "OrvantaChats/Storage/DeviceRecovery/v1";
// kQueueLabel seals the pending and resend queue entries.
inline constexpr std::string_view kQueueLabel = "OrvantaChats/Storage/Queue/v1";

// kStoreLabels lists every store label.
inline constexpr std::array<std::string_view, 8> kStoreLabels = {
    kPreKeysLabel,   kSessionLabel,     kStorySecretsLabel,   kMessageCacheLabel,
    kFileCacheLabel, kAvatarCacheLabel, kDeviceRecoveryLabel, kQueueLabel};

// kArchiveDecryptFailed is the text of an archive entry that does not open.
inline constexpr std::string_view kArchiveDecryptFailed = "archive decrypt failed";

// seal_value seals the canonical JSON text of value under the label's key: nonce || ct || tag.
Bytes seal_value(ByteView storage_key, std::string_view label, const nlohmann::json& value);

// open_value reverses seal_value; fails with "blob too short", "aead decrypt failed" (wrong key
// or label, damaged bytes) or the JSON reader's text.
[[nodiscard]] Result<nlohmann::json> open_value(ByteView storage_key, std::string_view label, ByteView sealed);

// archive_encrypt returns the entry {"ciphertext": base64(ct || tag), "nonce": base64(nonce)}.
// With a fresh random nonce it has no failing path; the result type leaves room for one.
[[nodiscard]] Result<nlohmann::json> archive_encrypt(ByteView master_key, const nlohmann::json& value);

// archive_decrypt opens an entry's texts (callers pass a missing member as ""); fails with the
// base64 decoder's text (nonce first), "archive decrypt failed" or the JSON reader's text.
[[nodiscard]] Result<nlohmann::json> archive_decrypt(ByteView master_key, std::string_view ciphertext_b64,
                                                     std::string_view nonce_b64);

// archive_peer_handle is the 44-character base64 handle of a peer's login (case-sensitive).
std::string archive_peer_handle(ByteView master_key, std::string_view login);

}  // namespace orvanta_core::storage
