/*
 * Seals and opens attachment bytes with an AEAD, and turns attachment metadata into message
 * records and file paths. Whole files and thumbnails draw a random nonce per call, while a chunk's
 * nonce and associated data are computed from its index, so the opening side rebuilds both from
 * the key and base nonce that parse_chunk_key_info extracts. Each chunk operation has a copying
 * form that checks sizes and passes its own buffer to the in-place form, where the cipher runs.
 * The metadata readers replace missing or mistyped members with defaults, and
 * build_file_message_json fills its record through them.
 */
#include "media/files.hpp"

#include "render/message_record.hpp"
#include "store/storage.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

#include <unicode/ucasemap.h>

#include <cmath>
#include <memory>
#include <span>
#include <utility>

namespace orvanta {

namespace primitives = orvanta_core::primitives;
namespace codec = orvanta_core::codec;
namespace cj = orvanta_core::json;
using nlohmann::json;

// file_chunk_aad writes at fixed offsets 25 to 29, so the label has to be exactly 25 bytes; a
// label of another length stops the build here instead of leaving a gap or being overwritten.
static_assert(orvanta_core::labels::kFileChunk.size() + 5 == kChunkAadSize);
static_assert(kFileKeySize == primitives::kKeySize && kFileNonceSize == primitives::kNonceSize &&
              kFileTagSize == primitives::kTagSize);

namespace {

constexpr std::string_view kFileDecryptFailed = "file decrypt failed";
constexpr std::string_view kChunkEncryptFailed = "chunk encrypt failed";
constexpr std::string_view kChunkDecryptFailed = "chunk decrypt failed (файл повреждён или подменён)";
constexpr std::string_view kOctetStream = "application/octet-stream";

using Nonce = std::array<uint8_t, kFileNonceSize>;

// Used where one key may seal several values, so a repeated nonce under that key has to be avoided
// by chance alone: all 12 bytes are random.
Nonce random_nonce() {
  Nonce n;
  primitives::random_fill(n);
  return n;
}

// Puts the 8-byte base nonce first and the index after it in big-endian order, so index 258 ends
// in 00 00 01 02. The result is deterministic: two different plaintexts must not be sealed under
// the same key, base nonce and index, since they would share a nonce. The last flag does not
// change the nonce.
Nonce chunk_nonce(ByteView base_nonce, uint32_t index) {
  Nonce n;
  std::copy_n(base_nonce.begin(), kBaseNonceSize, n.begin());
  n[8] = static_cast<uint8_t>(index >> 24);
  n[9] = static_cast<uint8_t>(index >> 16);
  n[10] = static_cast<uint8_t>(index >> 8);
  n[11] = static_cast<uint8_t>(index);
  return n;
}

// Has to pass before Key32::from_span and chunk_nonce run, because chunk_nonce copies 8 bytes
// without looking at the view's length.
bool chunk_keys_fit(ByteView file_key, ByteView base_nonce) {
  return file_key.size() == kFileKeySize && base_nonce.size() == kBaseNonceSize;
}

// decode_exact decodes a base64 member: the decoder's own text when it does not decode, the
// given text when the length is wrong.
Result<Bytes> decode_exact(const std::string& text, std::size_t size, std::string_view wrong_size) {
  auto bytes = codec::base64_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Callers copy a fixed number of bytes out of the result, so a text that decodes well but to
  // another length is refused here.
  if (bytes->size() != size) return std::unexpected(std::string(wrong_size));
  return bytes;
}

// lower_case is ICU's full lower-casing in the root locale; the input itself when ICU refuses.
std::string lower_case(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  // The unique_ptr closes the case map on each return path, the failing ones included.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  if (U_FAILURE(err)) return std::string(text);
  // Lower-casing grows a UTF-8 text by at most a factor of three (U+0130 is 2 bytes, 3 lowered).
  std::string out(text.size() * 3, '\0');
  // The return value is the lowered length in bytes, and the lengths passed in are explicit, so
  // neither text needs a terminator.
  const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &err);
  // ICU warnings, such as an output that fills the buffer and leaves no room for a terminator, do
  // not count as failures.
  if (U_FAILURE(err)) return std::string(text);
  // Cuts the unused tail: "JPG" gets a 9-byte buffer but lowers to 3 bytes, and the zero bytes
  // left over would make a comparison with "jpg" fail.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encryption

SealedFile encrypt_file_bytes(ByteView plaintext) {
  // The key is made here and exists only in the returned value, so a caller that loses it cannot
  // open the ciphertext again.
  SealedFile out;
  primitives::random_fill(out.file_key.span());
  out.nonce = random_nonce();
  out.ciphertext = primitives::aead_encrypt(out.file_key, out.nonce, plaintext, {});
  // The hash covers the plaintext, so it can be compared only after decryption.
  out.sha256 = hex_lower(primitives::sha256(plaintext));
  return out;
}

Result<SecretBytes> decrypt_file_bytes(ByteView sealed, ByteView key, ByteView nonce) {
  // The lengths are checked before the key and nonce are converted, because
  // first<kFileNonceSize>() on a shorter view is undefined behaviour. The limit on the sealed
  // input includes the 16 tag bytes.
  if (key.size() != kFileKeySize || nonce.size() != kFileNonceSize || sealed.size() > kMaxSealInput + kFileTagSize) {
    return std::unexpected(std::string(kFileDecryptFailed));
  }
  auto plain = primitives::aead_decrypt(Key32::from_span(key), nonce.first<kFileNonceSize>(), sealed, {});
  // The cipher's own failure is replaced by the same text as a bad length, so callers cannot tell
  // the two apart.
  if (!plain) return std::unexpected(std::string(kFileDecryptFailed));
  return plain;
}

SealedThumbnail encrypt_thumbnail(ByteView plaintext, const Key32& key) {
  SealedThumbnail out;
  // The key is reused between calls, so the nonce is what keeps two values sealed under it apart.
  out.nonce = random_nonce();
  out.sealed = primitives::aead_encrypt(key, out.nonce, plaintext, {});
  return out;
}

// Checks the key completely before looking at the nonce, so metadata with both members bad reports
// the key. A missing base_nonce is what marks a file as not chunked.
Result<ChunkKeyInfo> parse_chunk_key_info(const json& meta) {
  const std::string* key_text = cj::text_of(meta, "file_key");
  if (key_text == nullptr) return std::unexpected(std::string("нет file_key"));
  auto key = decode_exact(*key_text, kFileKeySize, "плохой file_key");
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string* nonce_text = cj::text_of(meta, "base_nonce");
  if (nonce_text == nullptr) return std::unexpected(std::string("файл не чанковый"));
  auto nonce = decode_exact(*nonce_text, kBaseNonceSize, "плохой base_nonce");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  ChunkKeyInfo info;
  info.file_key = Key32::from_span(*key);
  std::copy_n(nonce->begin(), kBaseNonceSize, info.base_nonce.begin());
  // The key now lives in info, so the decoded copy is wiped before its memory is released;
  // sodium_memzero is not optimised away as a plain fill could be.
  sodium_memzero(key->data(), key->size());
  return info;
}

std::array<uint8_t, kChunkAadSize> file_chunk_aad(uint32_t index, bool last) {
  constexpr std::string_view label = orvanta_core::labels::kFileChunk;
  std::array<uint8_t, kChunkAadSize> aad{};
  std::copy(label.begin(), label.end(), aad.begin());
  // The index is written byte by byte, which gives the same associated data on machines of either
  // byte order. Sealing and opening must produce identical bytes or the tag check fails.
  aad[25] = static_cast<uint8_t>(index >> 24);
  aad[26] = static_cast<uint8_t>(index >> 16);
  aad[27] = static_cast<uint8_t>(index >> 8);
  aad[28] = static_cast<uint8_t>(index);
  aad[29] = last ? 0x01 : 0x00;
  return aad;
}

// The cipher counts in int: a longer input would be cut short or make the library throw, so the
// sizes are checked here, before any copy.

Result<Bytes> seal_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index, bool last,
                              ByteView plaintext) {
  if (!chunk_keys_fit(file_key, base_nonce) || plaintext.size() > kMaxSealInput) {
    return std::unexpected(std::string(kChunkEncryptFailed));
  }
  Bytes buffer;
  // Room for the tag is reserved now so that the resize in the in-place form does not reallocate
  // and copy the chunk again.
  buffer.reserve(plaintext.size() + kFileTagSize);
  buffer.assign(plaintext.begin(), plaintext.end());
  // The std::move selects the Bytes&& overload; a plain buffer would convert to ByteView and call
  // this same function without end.
  return seal_file_chunk(file_key, base_nonce, index, last, std::move(buffer));
}

Result<Bytes> seal_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index, bool last,
                              Bytes&& plaintext) {
  // Repeated here because callers can reach this form directly. The limit leaves 16 bytes below
  // the largest int, so plaintext plus tag still fits the cipher's counter.
  if (!chunk_keys_fit(file_key, base_nonce) || plaintext.size() > kMaxSealInput) {
    return std::unexpected(std::string(kChunkEncryptFailed));
  }
  // Moved only after the checks, so a refused call leaves the caller's buffer as it was.
  Bytes buffer = std::move(plaintext);
  // The cipher needs the tag's space at the end of the buffer: a full slice of 4194304 bytes
  // becomes 4194320, and an empty one becomes 16.
  buffer.resize(buffer.size() + kFileTagSize);
  primitives::aead_encrypt_in_place(Key32::from_span(file_key), chunk_nonce(base_nonce, index), buffer,
                                    file_chunk_aad(index, last));
  return buffer;
}

Result<Bytes> open_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index, bool last,
                              ByteView sealed) {
  if (!chunk_keys_fit(file_key, base_nonce) || sealed.size() > kMaxSealInput + kFileTagSize) {
    return std::unexpected(std::string(kChunkDecryptFailed));
  }
  return open_file_chunk(file_key, base_nonce, index, last, Bytes(sealed.begin(), sealed.end()));
}

Result<Bytes> open_file_chunk(ByteView file_key, ByteView base_nonce, uint32_t index, bool last,
                              Bytes&& sealed) {
  // Taken before the checks, unlike in sealing, so the caller's buffer is given up even when the
  // call fails.
  Bytes buffer = std::move(sealed);
  // The order of the conditions matters: the key, nonce and size tests short-circuit before the
  // conversions and the cipher run. An index or last flag other than the one used for sealing
  // fails the tag check.
  if (!chunk_keys_fit(file_key, base_nonce) || buffer.size() > kMaxSealInput + kFileTagSize ||
      !primitives::aead_decrypt_in_place(Key32::from_span(file_key), chunk_nonce(base_nonce, index), buffer,
                                         file_chunk_aad(index, last))) {
    return std::unexpected(std::string(kChunkDecryptFailed));
  }
  // A buffer that passed the tag check holds at least the 16 tag bytes, so the subtraction cannot
  // wrap; an empty chunk ends with size 0.
  buffer.resize(buffer.size() - kFileTagSize);
  return buffer;
}

std::string hex_lower(ByteView bytes) { return codec::hex_encode(bytes); }

// ---------------------------------------------------------------------------------------------
// Attachment metadata

std::string mime_type_for_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // With no dot the whole name is taken, so a file called "PNG" gives image/png, while "photo."
  // has an empty extension and falls through to the default.
  const std::string ext = lower_case(dot == std::string_view::npos ? name : name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.ms-powerpoint"},
      {"txt", "text/plain"},
      {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return std::string(kOctetStream);
}

std::string resolve_file_type(const std::string& ftype, std::string_view name) {
  // Trimming only decides whether the type is blank; a type with surrounding spaces is returned
  // with them.
  if (!trim_white_space(ftype).empty()) return ftype;
  return mime_type_for_name(name);
}

std::string file_meta_name(const json& meta) {
  const std::string* name = cj::text_of(meta, "name");
  return name ? *name : std::string("file");
}

std::string file_meta_type(const json& meta) {
  const std::string* type = cj::text_of(meta, "type");
  return type ? *type : std::string(kOctetStream);
}

int64_t file_meta_int(const json& meta, std::string_view key) {
  return cj::as_i64(cj::member(meta, key)).value_or(0);
}

bool file_meta_flag(const json& meta, std::string_view key) {
  const json* v = cj::member(meta, key);
  // The type test comes before get<bool>(), which throws for a value that is not a boolean.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

json file_meta_copy(const json& meta, std::string_view key, json absent) {
  const json* v = cj::member(meta, key);
  return v ? *v : std::move(absent);
}

// The order decides types that match several tests: "application/vnd.oasis.opendocument.text"
// contains both "document" and "text" and gets the document icon. The returned view points at a
// string literal, so it stays valid after type is gone.
std::string_view file_type_icon(std::string_view type) {
  const auto has = [type](std::string_view part) { return type.find(part) != std::string_view::npos; };
  if (type.starts_with("image/")) return "\U0001F5BC";
  if (type.starts_with("video/")) return "\U0001F3AC";
  if (type.starts_with("audio/")) return "\U0001F3B5";
  if (type == "application/pdf") return "\U0001F4D5";
  if (has("word") || has("document")) return "\U0001F4D8";
  if (has("excel") || has("sheet")) return "\U0001F4D7";
  if (has("presentation") || has("powerpoint")) return "\U0001F4D9";
  if (has("text")) return "\U0001F4C4";
  return "\U0001F4CE";
}

double size_kb(int64_t size) {
  // Scaling by ten before rounding keeps one decimal: 1100 bytes is 1.074 KiB, becomes 10.74,
  // rounds to 11 and gives 1.1.
  return std::round(static_cast<double>(size) * (1.0 / 1024.0) * 10.0) / 10.0;
}

json build_file_message_json(json id, std::string_view sender_login, std::string_view caption,
                             std::string_view timestamp, json message_group_id, int64_t file_id,
                             const json& meta) {
  const std::string type = file_meta_type(meta);
  const int64_t size = file_meta_int(meta, "size");
  const bool image_only = file_meta_flag(meta, "is_image_only");

  json info = json::object();
  info["id"] = file_id;
  info["name"] = file_meta_name(meta);
  info["type"] = type;
  info["size"] = size;
  info["is_image_only"] = image_only;
  info["is_voice"] = file_meta_flag(meta, "is_voice");
  // Derived from the MIME type, not read from a flag, so it agrees with the icon chosen below.
  info["is_video"] = type.starts_with("video/");
  info["is_circle"] = file_meta_flag(meta, "is_circle");
  info["chunked"] = file_meta_flag(meta, "chunked");
  info["duration_ms"] = file_meta_int(meta, "duration_ms");
  info["width"] = file_meta_copy(meta, "width");
  info["height"] = file_meta_copy(meta, "height");
  info["waveform"] = file_meta_copy(meta, "waveform", json::array());
  info["icon"] = std::string(file_type_icon(type));
  info["size_kb"] = size_kb(size);
  info["nonce_file"] = file_meta_copy(meta, "nonce_file");
  info["is_encrypted"] = true;
  info["encrypted_key"] = nullptr;
  info["sender_login"] = std::string(sender_login);
  info["album_id"] = file_meta_copy(meta, "album_id");
  info["album_total"] = file_meta_copy(meta, "album_total");
  // The whole metadata is embedded, including any file_key it carries, so the finished record has
  // to be guarded like the key itself.
  info["file_meta"] = meta;

  json record = build_ui_message(std::move(id), sender_login, caption, timestamp, std::move(message_group_id));
  // Set after build_ui_message returns, so these values replace any it may have given the same
  // keys.
  record["has_file"] = 1;
  record["is_image_only"] = image_only;
  record["file_info"] = std::move(info);
  return record;
}

std::filesystem::path media_file_name(const std::filesystem::path& base, int64_t file_id, std::string_view name) {
  // The download writes the file as its name + ".part" first, and either name has to fit.
  constexpr std::size_t kMaxNameBytes = 255 - std::string_view(".part").size();
  std::string file = std::to_string(file_id) + "_";
  // The id prefix uses part of the 250 bytes: "42_" leaves 247 for the name. A 64-bit id takes at
  // most 20 characters plus the underscore, so the subtraction cannot wrap.
  file += sanitize_component_within(name, "file", kMaxNameBytes - file.size());
  return base / "media" / file;
}

std::filesystem::path media_part_path(const std::filesystem::path& media) {
  const std::string name = media.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot in first position belongs to the name, so ".notes" becomes ".notes.part"; otherwise only
  // the last extension goes, and "42_a.tar.gz" becomes "42_a.tar.part". The file stays in the same
  // directory as its final name.
  if (dot == std::string::npos || dot == 0) return media.parent_path() / (name + ".part");
  return media.parent_path() / (name.substr(0, dot) + ".part");
}

}  // namespace orvanta
