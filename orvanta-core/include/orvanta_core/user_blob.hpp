// user_blob: small per-kind records ("profile", "favorites") the server stores for the account.
//
// Each kind has its own key derived from the master key; the server sees only the
// `server_blob` object {"ciphertext", "nonce"}.
//
//   auto blob = user_blob::encrypt_blob(master_key, "profile", profile);
//   auto profile = user_blob::decrypt_blob(master_key, "profile", reply["blob"]);
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace orvanta_core::user_blob {

inline constexpr std::string_view kProfileKind = "profile";
inline constexpr std::string_view kFavoritesKind = "favorites";
inline constexpr std::string_view kDeviceRecoveryKind = "device_recovery";

// Error texts of this module (besides those passed on from aead_open and the readers).
inline constexpr std::string_view kKindRequired = "kind is required";
inline constexpr std::string_view kMissingCiphertext = "server_blob missing ciphertext";
inline constexpr std::string_view kMissingNonce = "server_blob missing nonce";
inline constexpr std::string_view kNotJsonPrefix = "blob is not JSON: ";

// blob_key derives the key of one kind of blob; fails with "kind is required" for "".
[[nodiscard]] Result<Key32> blob_key(ByteView master_key, std::string_view kind);

// encrypt_blob returns the server_blob {"ciphertext": base64(ct || tag), "nonce": base64(nonce)}
// of the value's canonical JSON text.
[[nodiscard]] Result<nlohmann::json> encrypt_blob(ByteView master_key, std::string_view kind,
                                                  const nlohmann::json& value);

// decrypt_blob opens a server_blob as received; fails with "server_blob missing ciphertext",
// "server_blob missing nonce", the base64 decoder's text, "kind is required", "blob too short",
// "aead decrypt failed" or "blob is not JSON: <reader's text>".
[[nodiscard]] Result<nlohmann::json> decrypt_blob(ByteView master_key, std::string_view kind,
                                                  const nlohmann::json& server_blob);

}  // namespace orvanta_core::user_blob
