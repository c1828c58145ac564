// labels: the versioned domain-separation texts of the core and the application.
//
// Every key derivation uses one of these as its HKDF info; some are the prefix of a hashed
// text or of associated data. They are used byte for byte, without a terminating zero.
#pragma once

#include <string_view>

namespace orvanta_core::labels {

inline constexpr std::string_view kIdentityX25519 = "OrvantaChats/Identity/X25519/v1";
inline constexpr std::string_view kIdentityX25519Device = "OrvantaChats/Identity/X25519/v2/device";
inline constexpr std::string_view kIdentityEd25519 = "OrvantaChats/Identity/Ed25519/v1";
inline constexpr std::string_view kMasterKeyBinding = "OrvantaChats/MasterKeyBinding/v1";
inline constexpr std::string_view kX3dh = "OrvantaChats/X3DH/v1";
inline constexpr std::string_view kRootKdf = "OrvantaChats/RootKDF/v1";
inline constexpr std::string_view kMessageKey = "OrvantaChats/MessageKey/v1";
inline constexpr std::string_view kSealedSender = "OrvantaChats/SealedSender/v1";
inline constexpr std::string_view kSealedSenderAd = "OrvantaChats/SealedSenderAD/v1";
inline constexpr std::string_view kSealedSenderSig = "OrvantaChats/SealedSenderSig/v1";
inline constexpr std::string_view kArchive = "OrvantaChats/Archive/v1";
inline constexpr std::string_view kArchiveHandle = "OrvantaChats/Archive/Handle/v1";
// kUserBlobPrefix is followed by the blob kind ("profile", "favorites", "device_recovery").
inline constexpr std::string_view kUserBlobPrefix = "OrvantaChats/UserBlob/v1/";
// kStoragePrefix begins every sealed local store's label (listed in storage.hpp).
inline constexpr std::string_view kStoragePrefix = "OrvantaChats/Storage/";

// Application labels of the same form.
inline constexpr std::string_view kStoryKeyWrap = "OrvantaChats/StoryKeyWrap/v1";
inline constexpr std::string_view kFileChunk = "OrvantaChats/FileChunk/v1";

// Safety-number texts use prefixes of their own.
inline constexpr std::string_view kSafetyFingerprint = "OCSAFETYv1:";
inline constexpr std::string_view kSafetyCombined = "OCSafety/Combined/v1|";

}  // namespace orvanta_core::labels
