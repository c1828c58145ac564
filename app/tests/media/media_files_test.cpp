// File and chunk sealing, checked against a bare OpenSSL AES-256-GCM with the nonce and
// associated data built here by hand, and the attachment records for the page.
#include "media/files.hpp"

#include "orvanta_core/codec.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <string>

namespace orvanta {
namespace {

using nlohmann::json;
namespace codec = orvanta_core::codec;

// Checks the sealing, opening, naming and record-building functions for media files against
// independently known results. The sealing tests build the nonce and associated data by hand, run
// them through reference_seal and demand the same bytes. They then hand the output back to the
// opener, and the refusal tests compare error texts through outcome. The remaining tests are
// mostly tables of input and expected output, with the input or a label printed on failure so that
// a broken row can be found. The tests share no mutable state and can run in any order.
constexpr const char* kChunkFailed = "chunk decrypt failed (файл повреждён или подменён)";

// Byte i is seed + 7i modulo 256, so seed 3 gives 27 at i = 40 (283 - 256). Since 7 is odd, the
// values repeat only after 256 bytes, so a shifted or swapped block would show. A longer pattern
// with the same seed begins with the shorter one, which the 12-byte nonce row in Tampering relies
// on.
Bytes pattern(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// reference_seal is AES-256-GCM straight from OpenSSL: ciphertext || tag.
Bytes reference_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  // GCM keeps the length of the plaintext, so the only extra room needed is the 16-byte tag.
  Bytes out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // OpenSSL reads 32 key bytes and, by GCM's default, 12 nonce bytes from the bare pointers.
  // Nothing here checks the lengths, so callers must pass exactly these sizes.
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
  // A null output buffer marks this input as associated data. It has to go in before any
  // plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  // Final writes no bytes for GCM, so the pointer may stand where the tag goes next. It must still
  // run first, because the tag can be read only after it. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The decoded value is taken without a check, so pass only valid hex literals.
Bytes hex(std::string_view text) { return *codec::hex_decode(text); }

// outcome is "opened" or the error text.
template <class T>
std::string outcome(const Result<T>& r) {
  // Turning both results into text lets one table hold successes and refusals side by side. The
  // opened value itself is dropped, so tests that care about the content must compare it
  // separately.
  return r ? std::string("opened") : r.error();
}

// ---------------------------------------------------------------------------------------------
// Whole files

TEST(FileSealing, EmptyFileIsTheTagAlone) {
  const SealedFile s = encrypt_file_bytes({});
  // Zero bytes of ciphertext plus the 16-byte tag.
  EXPECT_EQ(s.ciphertext.size(), 16u);
  // This is the SHA-256 of empty input, so the digest is taken over the plaintext and not over the
  // 16 sealed bytes.
  EXPECT_EQ(s.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto back = decrypt_file_bytes(s.ciphertext, s.file_key.view(), s.nonce);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->empty());
}

// Sealing the same bytes twice separates what must vary (key, nonce, ciphertext) from what must
// stay equal (the digest).
TEST(FileSealing, FreshKeyAndNonceEveryTimeSameDigest) {
  const Bytes plain = pattern(1000, 3);
  const SealedFile a = encrypt_file_bytes(plain);
  const SealedFile b = encrypt_file_bytes(plain);
  EXPECT_FALSE(a.file_key == b.file_key);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  // SHA-256("abc") is the FIPS 180-2 example; the digest does not depend on the sealing.
  EXPECT_EQ(a.sha256, b.sha256);
  // A digest known from outside catches an error that two calls of the same function would share.
  EXPECT_EQ(encrypt_file_bytes(orvanta_core::as_bytes("abc")).sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The sealing is plain AES-256-GCM without associated data.
  EXPECT_EQ(a.ciphertext, reference_seal(a.file_key.view(), a.nonce, {}, plain));
  // The round trip uses only what SealedFile returns, so those fields must be enough to open the
  // file.
  auto back = decrypt_file_bytes(a.ciphertext, a.file_key.view(), a.nonce);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end()));
}

// A thumbnail has no key of its own: it is sealed under the file's key with a separate nonce, in
// the format decrypt_file_bytes reads.
TEST(FileSealing, ThumbnailOpensWithTheFileOpener) {
  const SealedFile file = encrypt_file_bytes(pattern(10, 1));
  const Bytes thumb = pattern(300, 9);
  const SealedThumbnail t = encrypt_thumbnail(thumb, file.file_key);
  EXPECT_EQ(t.sealed.size(), thumb.size() + 16);
  // The key is shared, so the nonces must differ. Repeating a nonce under one GCM key reveals the
  // XOR of the two plaintexts and undermines the tag.
  EXPECT_NE(t.nonce, file.nonce);
  auto back = decrypt_file_bytes(t.sealed, file.file_key.view(), t.nonce);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::equal(back->begin(), back->end(), thumb.begin(), thumb.end()));
}

// ---------------------------------------------------------------------------------------------
// Chunks

TEST(ChunkSealing, AssociatedDataLayout) {
  // tail is the hex of the five bytes after the 25-byte label: the index as four big-endian bytes,
  // then 01 for the last chunk or 00 otherwise. Index 256 settles the byte order, since it gives
  // 00000100 here and would give 00010000 in little-endian form.
  struct Case {
    uint32_t index;
    bool last;
    const char* tail;
  } cases[] = {
      {0, false, "0000000000"},
      {1, false, "0000000100"},
      {256, true, "0000010001"},
      {0xFFFFFFFFu, true, "ffffffff01"},
  };
  for (const auto& c : cases) {
    const auto aad = file_chunk_aad(c.index, c.last);
    // The label is compared as text and the rest as hex, so a failure tells which of the two parts
    // moved.
    EXPECT_EQ(std::string(aad.begin(), aad.begin() + 25), "OrvantaChats/FileChunk/v1");
    EXPECT_EQ(hex_lower(ByteView(aad).subspan(25)), c.tail) << c.index;
  }
}

// Index 256 with the last flag set is used throughout, so a wrong byte order or a dropped flag
// changes the sealed bytes.
TEST(ChunkSealing, MatchesAesGcmWithIndexInNonceAndAad) {
  const Bytes key = pattern(32, 1), base = hex("0102030405060708"), plain = pattern(5000, 2);
  auto sealed = seal_file_chunk(key, base, 256, true, plain);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  // The 8-byte base nonce followed by the index as four big-endian bytes makes the 12 bytes GCM
  // takes. Each index therefore gets its own nonce under one base.
  const Bytes nonce = hex("010203040506070800000100");
  // 25 label bytes, four index bytes and one flag byte, 30 in all.
  const Bytes aad = orvanta_core::concat({orvanta_core::as_bytes("OrvantaChats/FileChunk/v1"), hex("0000010001")});
  EXPECT_EQ(*sealed, reference_seal(key, nonce, aad, plain));

  // Sealing and opening in the caller's buffer give the same bytes and need no second buffer.
  Bytes buffer;
  // The tag needs 16 bytes beyond the plaintext. Without this reserve, appending it could move the
  // buffer and the pointer check below would fail. assign fits within the capacity, so it does not
  // reallocate.
  buffer.reserve(plain.size() + 16);
  buffer.assign(plain.begin(), plain.end());
  const uint8_t* storage = buffer.data();
  // Moving the buffer in hands over its storage, while the call above with an lvalue leaves plain
  // untouched for later comparison.
  auto in_place = seal_file_chunk(key, base, 256, true, std::move(buffer));
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(*in_place, *sealed);
  EXPECT_EQ(in_place->data(), storage);
  // The sealed buffer is handed over again, so in_place must not be read for its content
  // afterwards. sealed still holds an intact copy.
  auto opened = open_file_chunk(key, base, 256, true, std::move(*in_place));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(opened->data(), storage);
  // Only the last flag differs from the sealing, and it enters the associated data alone, so this
  // shows that the associated data is checked on opening.
  EXPECT_EQ(outcome(open_file_chunk(key, base, 256, false, Bytes(*sealed))), kChunkFailed);

  // An empty chunk is valid and seals to the tag alone, so opening it must give an empty value and
  // not an error.
  auto empty = seal_file_chunk(key, base, 0, true, ByteView{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 16u);
  auto back = open_file_chunk(key, base, 0, true, *empty);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

// Every change of what was bound into a seal makes it fail to open, with the page's text.
TEST(Tampering, NothingOpensButTheOriginal) {
  // 777 bytes seal to 793: the ciphertext takes offsets 0 to 776 and the tag 777 to 792. The
  // offsets flipped in the table are chosen by this layout.
  const Bytes key = pattern(32, 5), base = pattern(8, 6), plain = pattern(777, 7);
  const Bytes chunk = *seal_file_chunk(key, base, 3, false, plain);
  // This has the same key, index and plaintext as chunk and differs only in the flag, so the flag
  // can be tested in both directions.
  const Bytes last_chunk = *seal_file_chunk(key, base, 3, true, plain);
  const SealedFile file = encrypt_file_bytes(plain);
  // Copies of the key and nonce as plain Bytes, so that flipped and first() can work on them.
  const Bytes fkey(file.file_key.begin(), file.file_key.end());
  const Bytes fnonce(file.nonce.begin(), file.nonce.end());
  // Takes its argument by value, so the original stays intact for the other rows.
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  // Takes views, so a row may pass a temporary from flipped: it lives until the call has returned
  // its text.
  const auto open_chunk = [&](ByteView k, ByteView n, uint32_t i, bool last, ByteView s) {
    return outcome(open_file_chunk(k, n, i, last, s));
  };
  const auto open_file = [](ByteView s, ByteView k, ByteView n) { return outcome(decrypt_file_bytes(s, k, n)); };
  // Each row holds a call that runs only in the loop below. The first row of each kind opens
  // untouched data, so the refusals after it cannot come from a bad setup. The 12-byte base nonce
  // starts with the same eight bytes as the real one, so it would open if the length went
  // unchecked and only the front were used.
  struct Case {
    const char* what;
    std::function<std::string()> open;
    std::string expected;
  } cases[] = {
      {"chunk as sealed", [&] { return open_chunk(key, base, 3, false, chunk); }, "opened"},
      {"chunk ciphertext bit", [&] { return open_chunk(key, base, 3, false, flipped(chunk, 10)); }, kChunkFailed},
      {"chunk tag bit", [&] { return open_chunk(key, base, 3, false, flipped(chunk, chunk.size() - 1)); },
       kChunkFailed},
      {"index 3 opened as 4", [&] { return open_chunk(key, base, 4, false, chunk); }, kChunkFailed},
      {"not last opened as last", [&] { return open_chunk(key, base, 3, true, chunk); }, kChunkFailed},
      {"last opened as not last", [&] { return open_chunk(key, base, 3, false, last_chunk); }, kChunkFailed},
      {"another base nonce", [&] { return open_chunk(key, flipped(base, 0), 3, false, chunk); }, kChunkFailed},
      {"another key", [&] { return open_chunk(flipped(key, 31), base, 3, false, chunk); }, kChunkFailed},
      {"16-byte key", [&] { return open_chunk(ByteView(key).first(16), base, 3, false, chunk); }, kChunkFailed},
      {"12-byte base nonce", [&] { return open_chunk(key, pattern(12, 6), 3, false, chunk); }, kChunkFailed},
      {"shorter than a tag", [&] { return open_chunk(key, base, 3, false, ByteView(chunk).first(15)); },
       kChunkFailed},
      {"file as sealed", [&] { return open_file(file.ciphertext, fkey, fnonce); }, "opened"},
      {"file ciphertext bit", [&] { return open_file(flipped(file.ciphertext, 0), fkey, fnonce); },
       "file decrypt failed"},
      {"file tag bit", [&] { return open_file(flipped(file.ciphertext, file.ciphertext.size() - 16), fkey, fnonce); },
       "file decrypt failed"},
      {"file another nonce", [&] { return open_file(file.ciphertext, fkey, flipped(fnonce, 11)); },
       "file decrypt failed"},
      {"file 16-byte key", [&] { return open_file(file.ciphertext, ByteView(fkey).first(16), fnonce); },
       "file decrypt failed"},
      {"file 8-byte nonce", [&] { return open_file(file.ciphertext, fkey, ByteView(fnonce).first(8)); },
       "file decrypt failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.open(), c.expected) << c.what;
}

// Each call has one unusable argument and valid others, so the refusal can be traced to that
// argument. Passing key as the plaintext is only a handy 32-byte input.
TEST(ChunkSealing, RefusesKeysAndInputsTheCipherCannotTake) {
  const Bytes key = pattern(32, 1), base = pattern(8, 2);
  EXPECT_EQ(outcome(seal_file_chunk(ByteView(key).first(31), base, 0, true, key)), "chunk encrypt failed");
  // Twelve bytes is a full GCM nonce, but chunk sealing needs eight because the index fills the
  // other four.
  EXPECT_EQ(outcome(seal_file_chunk(key, pattern(12, 2), 0, true, key)), "chunk encrypt failed");
  // An input past the bound is refused before anything is allocated for it. The mapping is only
  // reserved, never read.
  const std::size_t n = kMaxSealInput + kFileTagSize + 1;
  // The largest sealed input allowed is kMaxSealInput plus the tag, so n is one byte over it.
  // MAP_NORESERVE keeps the mapping from claiming memory or swap for its whole length.
  void* big = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  const ByteView huge(static_cast<const uint8_t*>(big), n);
  // For sealing the bound is on the plaintext, so the view is cut to one byte over kMaxSealInput.
  // The two openers below take the full n bytes because their input includes the tag.
  EXPECT_EQ(outcome(seal_file_chunk(key, base, 0, true, huge.first(kMaxSealInput + 1))), "chunk encrypt failed");
  EXPECT_EQ(outcome(open_file_chunk(key, base, 0, true, huge)), kChunkFailed);
  EXPECT_EQ(outcome(decrypt_file_bytes(huge, key, pattern(12, 3))), "file decrypt failed");
  ::munmap(big, n);
}

// The rows follow the order of the checks: file_key present as a string, decoded, 32 bytes long,
// then the same three steps for base_nonce with eight bytes. Where several things are wrong, the
// earliest check decides the text.
TEST(ChunkKeyInfo, ChecksInOrder) {
  // 32 bytes encode to 44 characters ending in one '=', so cutting at 43 removes just the padding.
  const std::string key32 = codec::base64_encode(pattern(32, 1));
  const std::string nonce8 = codec::base64_encode(pattern(8, 2));
  const std::string key43 = key32.substr(0, 43);  // the same key without its '='
  // The "ab$=" row has no base_nonce either, yet gets the decoder's text (36 is the code of '$'),
  // so the key is decoded before base_nonce is looked at. A missing or null base_nonce means the
  // file is not chunked, even when nonce_file is there. "AQIDBAUGBw" is seven bytes without
  // padding, and the padding error comes before the length error.
  struct Case {
    json meta;
    std::string expected;
  } cases[] = {
      {json::array(), "нет file_key"},
      {json("file_key"), "нет file_key"},
      {json::object(), "нет file_key"},
      {{{"base_nonce", nonce8}}, "нет file_key"},
      {{{"file_key", 32}, {"base_nonce", nonce8}}, "нет file_key"},
      {{{"file_key", key43}, {"base_nonce", nonce8}}, "Invalid padding"},
      {{{"file_key", "ab$="}}, "Invalid symbol 36, offset 2."},
      {{{"file_key", codec::base64_encode(pattern(31, 1))}, {"base_nonce", nonce8}}, "плохой file_key"},
      {{{"file_key", key32}}, "файл не чанковый"},
      {{{"file_key", key32}, {"nonce_file", codec::base64_encode(pattern(12, 3))}}, "файл не чанковый"},
      {{{"file_key", key32}, {"base_nonce", nullptr}}, "файл не чанковый"},
      {{{"file_key", key32}, {"base_nonce", "AQIDBAUGBw"}}, "Invalid padding"},
      {{{"file_key", key32}, {"base_nonce", codec::base64_encode(pattern(12, 2))}}, "плохой base_nonce"},
      {{{"file_key", key32}, {"base_nonce", nonce8}, {"chunked", true}}, "opened"},
  };
  for (const auto& c : cases) {
    auto info = parse_chunk_key_info(c.meta);
    EXPECT_EQ(outcome(info), c.expected) << c.meta.dump();
    // A refused row has no value to read. Encoding the parsed bytes again and comparing texts
    // shows that both fields came through whole.
    if (info) {
      EXPECT_EQ(codec::base64_encode(info->file_key.view()), key32);
      EXPECT_EQ(codec::base64_encode(info->base_nonce), nonce8);
    }
  }
}

TEST(Hex, LowerCaseInByteOrder) {
  // Leading zeros must stay: 0x00 and 0x0f each take two digits.
  EXPECT_EQ(hex_lower(hex("000fff")), "000fff");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(hex_lower(hex("A1B2")), "a1b2");
}

// ---------------------------------------------------------------------------------------------
// Attachment metadata

TEST(MimeType, Table) {
  // The type depends on the text after the last dot, compared without regard to ASCII case. So
  // "archive.tar.gz" is judged by "gz" and gets the fallback, and a trailing space is not trimmed,
  // which makes "jpg " unknown. The newer xlsx and pptx share the types of xls and ppt, while docx
  // has its own.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"png", "image/png"},  // no dot: the whole name
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"x.BMP", "image/bmp"},
      {"x.pdf", "application/pdf"},
      {"x.doc", "application/msword"},
      {"отчёт.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.xls", "application/vnd.ms-excel"},
      {"x.xlsx", "application/vnd.ms-excel"},
      {"x.ppt", "application/vnd.ms-powerpoint"},
      {"deck.pptx", "application/vnd.ms-powerpoint"},
      {"notes.txt", "text/plain"},
      {"clip.Mp4", "video/mp4"},
      {"song.mp3", "audio/mpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"photo.jpg.", "application/octet-stream"},  // ends in a dot: empty extension
      {"", "application/octet-stream"},
      {"x.jpg ", "application/octet-stream"},
      {"файл.ДОК", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_name(c.name), c.type) << c.name;
}

TEST(FileIcon, FirstMatchWinsCaseSensitive) {
  // The spreadsheetml type contains both "document" and "sheet" and gets the same icon as msword,
  // so reordering the tests in the function would change it. "application/pdf" must match whole,
  // since "application/pdfx" falls through to the default icon, and "image/" counts only with its
  // slash.
  struct Case {
    const char* type;
    const char* icon;
  } cases[] = {
      {"image/png", "\U0001F5BC"},
      {"video/mp4", "\U0001F3AC"},
      {"audio/webm", "\U0001F3B5"},
      {"application/pdf", "\U0001F4D5"},
      {"application/pdfx", "\U0001F4CE"},
      {"application/msword", "\U0001F4D8"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "\U0001F4D8"},
      {"application/vnd.ms-excel", "\U0001F4D7"},
      {"x-sheet", "\U0001F4D7"},
      {"application/vnd.ms-powerpoint", "\U0001F4D9"},
      {"presentation", "\U0001F4D9"},
      {"text/plain", "\U0001F4C4"},
      {"image-text", "\U0001F4C4"},  // not "image/"
      {"Image/PNG", "\U0001F4CE"},
      {"image", "\U0001F4CE"},
      {"", "\U0001F4CE"},
      {"application/octet-stream", "\U0001F4CE"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_type_icon(c.type), c.icon) << c.type;
  // U+1F5BC takes four bytes in UTF-8. A variation selector would add three more and make the text
  // differ from the page's.
  EXPECT_EQ(file_type_icon("image/png").size(), 4u);  // one code point, no variation selector
}

TEST(SizeKb, OneDecimalHalvesAwayFromZero) {
  // The value is size / 1024 rounded to one decimal. 256 gives 0.25 and becomes 0.3, where
  // rounding halves to even would give 0.2, and -256 mirrors it. 51 and 52 lie on either side of
  // 0.05: 0.0498 becomes 0.0 and 0.0508 becomes 0.1.
  struct Case {
    int64_t size;
    double kb;
  } cases[] = {
      {1536, 1.5}, {1000, 1.0}, {0, 0.0},         {256, 0.3}, {-256, -0.3},
      {-1536, -1.5}, {51, 0.0}, {52, 0.1},        {10 * 1024 * 1024, 10240.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(size_kb(c.size), c.kb) << c.size;
}

// Holds all arguments but the metadata fixed, so differences between two records come from meta
// alone. 42 is the value that comes out as file_info's id, and 7 is the message's.
json record_for(const json& meta) {
  return build_file_message_json(json(7), "alice", "caption", "2025-12-31T22:30:00Z", json("g-1"), 42, meta);
}

TEST(FileRecord, AnyShapeOfMetadataGivesTheDefaults) {
  // Metadata that is not an object must neither throw nor drop keys; it acts like an empty object.
  for (const json& meta : {json(nullptr), json("x"), json::array({1}), json(5), json::object()}) {
    const json r = record_for(meta);
    // Absent values are written as null and not left out, so the whole object is compared. Only
    // file_meta varies between the rows: it carries the input back unchanged.
    const json expected_info = {
        {"id", 42},
        {"name", "file"},
        {"type", "application/octet-stream"},
        {"size", 0},
        {"is_image_only", false},
        {"is_voice", false},
        {"is_video", false},
        {"is_circle", false},
        {"chunked", false},
        {"duration_ms", 0},
        {"width", nullptr},
        {"height", nullptr},
        {"waveform", json::array()},
        {"icon", "\U0001F4CE"},
        {"size_kb", 0.0},
        {"nonce_file", nullptr},
        {"is_encrypted", true},
        {"encrypted_key", nullptr},
        {"sender_login", "alice"},
        {"album_id", nullptr},
        {"album_total", nullptr},
        {"file_meta", meta},
    };
    EXPECT_EQ(r["file_info"], expected_info) << meta.dump();
    // The dumped text is compared because json's == takes 1 and 1.0 as equal.
    EXPECT_EQ(r["has_file"].dump(), "1");
    EXPECT_EQ(r["is_image_only"], false);
  }
  // Written exactly so: an integer flag, a float size, true and null.
  const std::string text = record_for(json::object()).dump();
  // The comma after each part pins the end of the value, so 1 cannot pass for 10 or 1.0.
  for (const char* part : {"\"has_file\":1,", "\"size_kb\":0.0,", "\"is_encrypted\":true,",
                           "\"encrypted_key\":null,"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

// Mixes well-typed and wrongly typed values in one object, so a bad value must fall back alone and
// leave its neighbours as they are.
TEST(FileRecord, ReadsEachKeyOnlyInItsOwnType) {
  // display_time depends on the local zone, so the zone has to be set before the record is built.
  const test::InZone moscow("Europe/Moscow");
  const json meta = {
      {"file_key", "k"},
      {"nonce_file", "bm9uY2U="},
      {"sha256", "00"},
      {"name", "clip.mp4"},
      {"type", "video/mp4"},
      {"size", 1536},
      {"is_image_only", true},
      {"is_voice", "true"},
      {"is_circle", true},
      {"chunked", 1},
      {"duration_ms", 2.5},
      {"width", "640"},
      {"height", nullptr},
      {"waveform", "[1,2]"},
      {"album_id", "alb"},
      {"album_total", 3},
  };
  const json r = build_file_message_json(json("m1"), "bob", "look", "2025-12-31T22:30:00Z", json(nullptr), -5, meta);
  const json& info = r["file_info"];
  EXPECT_EQ(info["id"], -5);
  EXPECT_EQ(info["name"], "clip.mp4");
  EXPECT_EQ(info["type"], "video/mp4");
  EXPECT_EQ(info["size"], 1536);
  EXPECT_EQ(info["size_kb"], 1.5);
  EXPECT_EQ(info["is_image_only"], true);
  EXPECT_EQ(info["is_voice"], false);  // a text is not a flag
  // meta has no is_video key, so this flag is worked out from the other values.
  EXPECT_EQ(info["is_video"], true);
  EXPECT_EQ(info["is_circle"], true);
  // The number 1 is not a flag either; only a JSON boolean counts.
  EXPECT_EQ(info["chunked"], false);
  // 2.5 is not an integer and gives 0; it is not truncated to 2.
  EXPECT_EQ(info["duration_ms"], 0);
  EXPECT_EQ(info["width"], "640");  // copied whatever its type
  EXPECT_EQ(info["height"], nullptr);
  // Kept as the text it was; the brackets inside are not parsed into an array.
  EXPECT_EQ(info["waveform"], "[1,2]");
  EXPECT_EQ(info["icon"], "\U0001F3AC");
  EXPECT_EQ(info["nonce_file"], "bm9uY2U=");
  EXPECT_EQ(info["album_id"], "alb");
  EXPECT_EQ(info["album_total"], 3);
  EXPECT_EQ(info["sender_login"], "bob");
  EXPECT_EQ(info["file_meta"], meta);
  // The flag appears both here and inside file_info, and the two must agree.
  EXPECT_EQ(r["is_image_only"], true);
  EXPECT_EQ(r["has_file"], 1);
  EXPECT_EQ(r["id"], "m1");
  EXPECT_EQ(r["decrypted_text"], "look");
  // 22:30 UTC is 01:30 the next day in Moscow (UTC+3), so the date also rolls over from 31.12 to
  // 01.01.
  EXPECT_EQ(r["display_time"], "01.01 01:30");
  EXPECT_EQ(r["message_group_id"], nullptr);
  // Pins the number of top-level keys, so adding or removing one must be matched here.
  EXPECT_EQ(r.size(), 11u);
}

TEST(FileRecord, NumbersOutsideTheirTypeCountAsZero) {
  // 1.5e6 is a whole number but a JSON float, and UINT64_MAX does not fit int64_t, so both count
  // as 0. INT64_MAX still fits, and negative sizes are kept as they are.
  struct Case {
    json size;
    int64_t kept;
  } cases[] = {
      {1.5e6, 0}, {"1536", 0}, {-1536, -1536}, {json(UINT64_MAX), 0}, {json(INT64_MAX), INT64_MAX},
  };
  for (const auto& c : cases) {
    const json info = record_for({{"size", c.size}})["file_info"];
    EXPECT_EQ(info["size"], c.kept) << c.size.dump();
    // size_kb must follow the size that was kept: a refused "1536" shows 0.0 and not 1.5.
    EXPECT_DOUBLE_EQ(info["size_kb"].get<double>(), size_kb(c.kept));
  }
  EXPECT_EQ(record_for({{"size", -1536}})["file_info"]["size_kb"], -1.5);
  // An empty type is still a string, so it is kept; the default is only for a missing or wrongly
  // typed one.
  EXPECT_EQ(record_for({{"type", ""}})["file_info"]["type"], "");
}

TEST(MediaFileName, IdAndSanitisedName) {
  const std::filesystem::path base = "/d";
  // A dot becomes '~' and its code point in hex, so the extension stays readable but is no longer
  // one to the file system.
  EXPECT_EQ(media_file_name(base, 12, "photo.jpg"), std::filesystem::path("/d/media/12_photo~002ejpg"));
  EXPECT_EQ(media_file_name(base, 12, ""), std::filesystem::path("/d/media/12_file"));
  // Both dots and the slash are escaped, so the name stays a single component inside media and
  // cannot climb out of it.
  EXPECT_EQ(media_file_name(base, -3, "../x"), std::filesystem::path("/d/media/-3_~002e~002e~002fx"));
  const std::string sixty(60, 'a');
  // The name part is capped at 48 characters, not counting the id and underscore.
  EXPECT_EQ(media_file_name(base, 1, sixty).filename().string(), "1_" + std::string(48, 'a'));
}

// Escaping makes names longer: an emoji of four bytes becomes six. A name within 48 characters can
// thus still pass a file system's usual limit of 255 bytes, and a second cut by bytes is needed.
TEST(MediaFileName, LongNamesAreCutBeforeTheirExtension) {
  const auto times = [](int n, std::string_view s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string smile = "\U0001F600", smile_escaped = "~1f600";
  // Every name here has at most 48 characters, so only the byte limit cuts. For "48 emoji", "12_"
  // and 41 escapes make 3 + 246 = 249 bytes; a 42nd would reach 255 and leave no room for the
  // temporary suffix. INT64_MIN takes 20 characters, so fewer emoji fit. In the last row the
  // extension fills the space alone: the "a" is lost and the extension itself is cut, at a whole
  // escape.
  const struct {
    const char* what;
    int64_t id;
    std::string name, kept;
  } cases[] = {
      {"48 emoji", 12, times(48, smile), times(41, smile_escaped)},
      {"emoji with an extension", 12, times(44, smile) + ".mp4", times(39, smile_escaped) + "~002emp4"},
      {"the longest id", INT64_MIN, times(44, smile) + ".mp4", times(36, smile_escaped) + "~002emp4"},
      {"letters are cut whole", 12, times(38, smile) + times(6, "\u4E2D") + ".txt",
       times(38, smile_escaped) + times(3, "\u4E2D") + "~002etxt"},
      {"an extension too long by itself", 12, "a." + times(46, smile), "~002e" + times(40, smile_escaped)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path media = media_file_name("/d", c.id, c.name);
    EXPECT_EQ(media.filename().string(), std::to_string(c.id) + "_" + c.kept);
    // The download writes the file under its temporary name first.
    EXPECT_LE(media.filename().string().size(), 255u);
    // The temporary name is the longer of the two, so it is the one that decides how much of the
    // name may stay.
    EXPECT_LE(media_part_path(media).filename().string().size(), 255u);
  }
}

}  // namespace
}  // namespace orvanta
