// files: attachment encryption and the records that describe attachments.
//
// A single-shot file is sealed whole under a fresh key and nonce; a chunked file is sealed one
// slice at a time under its key, a nonce made of its 8-byte base nonce and the chunk index, and
// associated data that binds the index and whether the chunk is the last one, so chunks cannot be
// moved, repeated, swapped between files, cut off or extended. `FileMeta` (a JSON object that
// travels inside the encrypted payload) carries the key and nonces; nothing here touches the
// network, the disk or shared state.
//
//   SealedFile s = orvanta::encrypt_file_bytes(bytes);
//   auto info = orvanta::parse_chunk_key_info(meta);     // Result<ChunkKeyInfo>
//   auto chunk = orvanta::seal_file_chunk(info->file_key.view(), info->base_nonce, 0, true,
//                                         std::move(slice));  // sealed in the slice's buffer
//   Json record = orvanta::build_file_message_json(id, login, caption, ts, mgid, file_id, meta);
//
// Error texts are the ones the pages show ("file decrypt failed", "chunk decrypt failed (...)",
// the base64 decoder's own texts).
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvanta {

using orvanta_core::Bytes;
using orvanta_core::ByteView;
using orvanta_core::Key32;
using orvanta_core::Result;
using orvanta_core::SecretBytes;

inline constexpr std::size_t kFileKeySize = 32;
inline constexpr std::size_t kFileNonceSize = 12;
inline constexpr std::size_t kBaseNonceSize = 8;
inline constexpr std::size_t kFileTagSize = 16;
// kChunkAadSize is the label (25 bytes), the index (4) and the last flag (1).
inline constexpr std::size_t kChunkAadSize = 30;
// kChunkPlainSize is the page's slice: every chunk but the last holds exactly this much.
inline constexpr std::size_t kChunkPlainSize = 4'194'304;
// kMaxSealInput bounds what one seal or open takes: far past any chunk or attachment, short of
// an allocation that would take the machine's memory.
inline constexpr std::size_t kMaxSealInput = 0x7fff'ffff - kFileTagSize;

// SealedFile is one file sealed whole: ciphertext || tag, the fresh key and nonce, and the
// SHA-256 of the plaintext in lower-case hex.
struct SealedFile {
  Bytes ciphertext;
  Key32 file_key;
  std::array<uint8_t, kFileNonceSize> nonce{};
  std::string sha256;
};

// SealedThumbnail is a small value sealed under an existing key and its fresh nonce.
struct SealedThumbnail {
  Bytes sealed;
  std::array<uint8_t, kFileNonceSize> nonce{};
};

// ChunkKeyInfo is what opening or sealing a chunked file needs from its metadata.
struct ChunkKeyInfo {
  Key32 file_key;
  std::array<uint8_t, kBaseNonceSize> base_nonce{};
};

// encrypt_file_bytes seals a whole file under a fresh random key and nonce, without associated
// data. Callers keep files at or below 10 MiB.
SealedFile encrypt_file_bytes(ByteView plaintext);

// decrypt_file_bytes opens what encrypt_file_bytes or encrypt_thumbnail sealed; any fault (a
// key other than 32 bytes, a nonce other than 12, a wrong key or nonce, damaged bytes) fails with
// "file decrypt failed".
[[nodiscard]] Result<SecretBytes> decrypt_file_bytes(ByteView sealed, ByteView key, ByteView nonce);

// encrypt_thumbnail seals a small value (a thumbnail, story metadata, a wrapped story key) under
// an existing key with a fresh nonce; the caller stores the nonce beside the sealed bytes.
SealedThumbnail encrypt_thumbnail(ByteView plaintext, const Key32& key);

// parse_chunk_key_info reads "file_key" and "base_nonce" of a chunked file's metadata. Fails,
// first failing check first, with "нет file_key", the decoder's text, "плохой file_key",
// "файл не чанковый" (a single-shot file), the decoder's text, "плохой base_nonce".
[[nodiscard]] Result<ChunkKeyInfo> parse_chunk_key_info(const nlohmann::json& meta);

// file_chunk_aad is the chunk's associated data: the file-chunk label, the index as four
// big-endian bytes and 0x01 for the last chunk (0x00 for any other).
std::array<uint8_t, kChunkAadSize> file_chunk_aad(uint32_t index, bool last);

// seal_file_chunk seals one chunk: ciphertext || tag, 16 bytes longer than the plaintext. A key
// other than 32 bytes, a base nonce other than 8 or an input past kMaxSealInput fails with
// "chunk encrypt failed". The plaintext of a chunk is not kept secret in memory: it is the very
// content the download writes to disk in plain.
[[nodiscard]] Result<Bytes> seal_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index,
                                            bool last, ByteView plaintext);
// This one seals in the given buffer (reserve 16 bytes beyond the plaintext to avoid a copy).
[[nodiscard]] Result<Bytes> seal_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index,
                                            bool last, Bytes&& plaintext);

// open_file_chunk opens one chunk sealed with the same key, base nonce, index and last flag;
// anything else fails with "chunk decrypt failed (файл повреждён или подменён)".
[[nodiscard]] Result<Bytes> open_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index,
                                            bool last, ByteView sealed);
// This one opens in the given buffer, which is dropped when the chunk does not open.
[[nodiscard]] Result<Bytes> open_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index,
                                            bool last, Bytes&& sealed);

// hex_lower writes two lower-case hex digits per byte, in byte order.
std::string hex_lower(ByteView bytes);

// mime_type_for_name is the MIME type of a file name's extension (the part after the last '.',
// the whole name when there is none), compared after full Unicode lower-casing; anything
// unlisted is "application/octet-stream".
std::string mime_type_for_name(std::string_view name);

// resolve_file_type is the page's type of a file unless it is blank (nothing but Unicode
// White_Space), else the type of the name's extension.
std::string resolve_file_type(const std::string& ftype, std::string_view name);

// FileMeta readers: the lenient reads of an attachment's metadata that every record shares. A
// value that is not an object reads as an empty one.

// file_meta_name is "name" when it is a text, else "file".
std::string file_meta_name(const nlohmann::json& meta);
// file_meta_type is "type" when it is a text (an empty one included), else
// "application/octet-stream".
std::string file_meta_type(const nlohmann::json& meta);
// file_meta_int is the member when it is an integer that fits 64 signed bits, else 0 (a float
// such as 1.5e6 included).
int64_t file_meta_int(const nlohmann::json& meta, std::string_view key);
// file_meta_flag is the member when it is a boolean, else false (the text "true" included).
bool file_meta_flag(const nlohmann::json& meta, std::string_view key);
// file_meta_copy is the member as it stands, or `absent` when there is none.
nlohmann::json file_meta_copy(const nlohmann::json& meta, std::string_view key,
                              nlohmann::json absent = nullptr);

// file_type_icon is the emoji the page shows for a MIME type, matched byte-wise and
// case-sensitively: image, video, audio, PDF, then "word"/"document", "excel"/"sheet",
// "presentation"/"powerpoint", "text", else a paper clip.
std::string_view file_type_icon(std::string_view type);

// size_kb is a byte count in KiB with one decimal, halves rounded away from zero.
double size_kb(int64_t size);

// build_file_message_json is the message record of a file message: build_ui_message's keys with
// "has_file" 1, "is_image_only" from the metadata and "file_info" describing the attachment.
// Never fails; metadata of any shape gives a record.
nlohmann::json build_file_message_json(nlohmann::json id, std::string_view sender_login,
                                       std::string_view caption, std::string_view timestamp,
                                       nlohmann::json message_group_id, int64_t file_id,
                                       const nlohmann::json& meta);

// media_file_name is where a decrypted chunked attachment is kept:
// base / "media" / "<file id>_<sanitised name>" (sanitize_component, default "file"), the name
// cut before its extension so that it and its ".part" stay within 255 bytes.
std::filesystem::path media_file_name(const std::filesystem::path& base, int64_t file_id,
                                      std::string_view name);

// media_part_path is the temporary file a media file is written as before it is complete: the
// last component's extension replaced by "part", or ".part" appended when it has no dot after
// its first character.
std::filesystem::path media_part_path(const std::filesystem::path& media);

}  // namespace orvanta
