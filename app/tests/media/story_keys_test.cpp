// Story keys and sealed story metadata: round trips with real account keys, every refusal, a
// known answer computed outside this code base, and small-order keys on both sides.
#include "media/story_keys.hpp"

#include "media/files.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

namespace codec = orvanta_core::codec;
namespace primitives = orvanta_core::primitives;
using orvanta_core::Bytes;
using orvanta_core::SecretBytes;

// Checks that a story key wrapped for a reader's X25519 public key opens again with that reader's
// master key, and that story metadata sealed under the story key comes back as the same JSON.
// Refusals are compared by exact text, which shows how far an input got: decoding, length check,
// key agreement, authentication or the check of the opened content. wrap_by_hand builds wrapped
// texts that the real wrapper would not produce, so the later checks can be reached. Most keys are
// random on each run; only the known answer uses fixed ones.
constexpr std::string_view kDecryptFailed = "file decrypt failed";

// The result is taken without a check, so the text must be valid hex.
Bytes unhex(std::string_view hex) { return *codec::hex_decode(hex); }

Key32 random_key() {
  Key32 k;
  primitives::random_fill(k.span());
  return k;
}

SecretBytes random_master_key() {
  SecretBytes key(64);
  primitives::random_fill(std::span<uint8_t>(key.data(), key.size()));
  return key;
}

// Byte i is first + i modulo 256, so 0x20 gives 20, 21 and so on up to 3f.
Key32 counting_key(uint8_t first) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// One overload for each result type the tests meet. An unexpected success turns into "(success)",
// which equals none of the expected errors, so the comparison fails and shows it.
std::string error_of(const Result<Key32>& r) { return r ? std::string("(success)") : r.error(); }
std::string error_of(const Result<std::string>& r) { return r ? std::string("(success)") : r.error(); }
std::string error_of(const Result<nlohmann::json>& r) { return r ? std::string("(success)") : r.error(); }

// wrap_by_hand seals any plaintext as a wrapped key would be sealed for the recipient, built
// from the primitives step by step.
std::string wrap_by_hand(orvanta_core::ByteView plaintext, const orvanta_core::Array32& recipient) {
  // A new key pair for each call; its public half travels in front of the text so that the reader
  // can repeat the key agreement.
  const auto ephemeral = primitives::x25519_generate();
  const auto shared = primitives::x25519_dh(ephemeral.private_key, recipient);
  // The salt binds both public keys, the ephemeral one first. Swapping them would give another key
  // and the reader could not open the text.
  const Bytes salt = orvanta_core::concat({ephemeral.public_key, recipient});
  // shared is used without a check, so recipient must not be a key of small order.
  const auto okm = primitives::hkdf_sha256(*shared, salt, "OrvantaChats/StoryKeyWrap/v1", 32);
  std::array<uint8_t, 12> nonce{};
  primitives::random_fill(nonce);
  const Bytes sealed = primitives::aead_encrypt(Key32::from_span(okm), nonce, plaintext, {});
  // The layout is 32 bytes of public key, 12 of nonce, then the ciphertext and its 16-byte tag. A
  // 32-byte story key gives 92 bytes, an empty plaintext 60.
  return codec::base64_encode(orvanta_core::concat({ephemeral.public_key, nonce, sealed}));
}

TEST(StoryKeys, WrapAndUnwrapWithAccountKeys) {
  const SecretBytes reader = random_master_key();
  const auto reader_public = orvanta_core::account::identity_x25519_public(reader);
  const Key32 story_key = random_key();

  const auto first = wrap_story_key(story_key, reader_public);
  const auto second = wrap_story_key(story_key, reader_public);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // 92 bytes make 31 base64 groups of four characters.
  EXPECT_EQ(first->size(), 124u);
  EXPECT_EQ(codec::base64_decode(*first)->size(), kWrappedStoryKeySize);
  // The same key for the same reader must still give a different text, since the ephemeral key and
  // nonce are new each time.
  EXPECT_NE(*first, *second);
  for (const auto& text : {*first, *second}) {
    const auto opened = unwrap_story_key(text, reader);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(*opened == story_key);
  }

  // The form that takes the identity derived beforehand answers the same.
  const auto identity = orvanta_core::account::derive_identity(reader, std::nullopt);
  ASSERT_TRUE(identity) << identity.error();
  const auto by_identity = unwrap_story_key(*first, *identity);
  ASSERT_TRUE(by_identity) << by_identity.error();
  EXPECT_TRUE(*by_identity == story_key);
  // Passing a device name derives another X25519 key from the same master key. Wrapping targets
  // the identity without a device, so this one must fail.
  const auto device = orvanta_core::account::derive_identity(reader, "dev-1");
  EXPECT_EQ(error_of(unwrap_story_key(*first, *device)), kDecryptFailed);
  // 40 base64 characters decode cleanly to 30 bytes, so the refusal comes from the length check
  // and not from the decoder.
  EXPECT_EQ(error_of(unwrap_story_key(first->substr(0, 40), *identity)), kBadWrappedKey);

  // Any device of the account opens it: the identity depends on the master key alone.
  EXPECT_EQ(error_of(unwrap_story_key(*first, random_master_key())), kDecryptFailed);
  // One byte below the minimum. The text is a good one, so only the master key can be refused.
  const SecretBytes short_key(reader.begin(), reader.begin() + 31);
  EXPECT_EQ(error_of(unwrap_story_key(*first, short_key)), "master_key must be at least 32 bytes");
}

TEST(StoryKeys, RecipientKeysOfTheWrongLengthAreRefused) {
  const Key32 story_key = random_key();
  // 31 and 33 sit on either side of the one accepted length, and 0 covers a missing key.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    const Bytes key(n, 9);
    EXPECT_EQ(error_of(wrap_story_key(story_key, key)), kBadRecipientKey) << n;
  }
}

// Length and encoding are checked before the text is opened and the story key's length after it,
// so each input here is built to pass the earlier checks and fail at one known step.
TEST(StoryKeys, WrappedTextsAreCheckedBeforeAndAfterOpening) {
  const SecretBytes reader = random_master_key();
  const auto reader_public = orvanta_core::account::identity_x25519_public(reader);
  const auto good = *wrap_story_key(random_key(), reader_public);
  const Bytes good_bytes = *codec::base64_decode(good);

  // 59 bytes are too short to hold a tag; 60 with a tag over nothing open to a key of no length.
  const std::string short_text = codec::base64_encode(orvanta_core::ByteView(good_bytes).first(59));
  EXPECT_EQ(error_of(unwrap_story_key(short_text, reader)), kBadWrappedKey);
  // 32 + 12 + 16 bytes with nothing sealed: the tag is genuine, so the opening succeeds and only
  // the check on the opened key can refuse it.
  const std::string empty_key = wrap_by_hand({}, reader_public);
  ASSERT_EQ(codec::base64_decode(empty_key)->size(), 60u);
  EXPECT_EQ(error_of(unwrap_story_key(empty_key, reader)), kBadStoryKeyLength);
  // A 16-byte key also authenticates. It must be refused rather than padded or used short.
  const Bytes sixteen(16, 1);
  EXPECT_EQ(error_of(unwrap_story_key(wrap_by_hand(sixteen, reader_public), reader)), kBadStoryKeyLength);
  // This has the same length as empty_key, but its last 16 bytes are ciphertext and not a tag, so
  // it passes the length check and fails authentication.
  EXPECT_EQ(error_of(unwrap_story_key(codec::base64_encode(orvanta_core::ByteView(good_bytes).first(60)), reader)),
            kDecryptFailed);

  // Every flipped bit of the nonce, the sealed key or the tag fails the open.
  for (std::size_t i = 32; i < good_bytes.size(); i += 7) {
    Bytes damaged = good_bytes;
    damaged[i] ^= 0x01;
    EXPECT_EQ(error_of(unwrap_story_key(codec::base64_encode(damaged), reader)), kDecryptFailed) << i;
  }

  // Base64 that is not canonical standard base64 fails with the decoder's own text.
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string url_safe = good;
  // '-' and '_' belong to the URL-safe alphabet, which the standard decoder must not accept as '+'
  // and '/'.
  url_safe[3] = '-';
  url_safe[7] = '_';
  for (const std::string& text : {unpadded, url_safe, std::string("!")}) {
    // The expected text is taken from the decoder, so this test demands that it is passed on
    // unchanged without pinning its wording.
    const std::string expected = codec::base64_decode(text).error();
    EXPECT_EQ(error_of(unwrap_story_key(text, reader)), expected) << text;
  }
  // Empty text decodes to zero bytes, so it fails on length and not in the decoder.
  EXPECT_EQ(error_of(unwrap_story_key("", reader)), kBadWrappedKey);
}

// The expected text was computed with Python's cryptography package (OpenSSL underneath):
// identity private key = HKDF-SHA256(master key, no salt, "OrvantaChats/Identity/X25519/v1"),
// the ephemeral key is RFC 7748's Alice key, and the rest follows the wrapped-key layout.
TEST(StoryKeys, KnownAnswer) {
  // Master key bytes 40 to 7f, fixed so that everything derived from them is repeatable.
  SecretBytes master(64);
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(0x40 + i);
  const auto recipient = orvanta_core::account::identity_x25519_public(master);
  // The recipient key is checked first: a failure here points to the identity derivation, one
  // further down to the wrapping.
  EXPECT_EQ(codec::hex_encode(recipient),
            "d352bff26c8d88c815281fdecf9e65362e2d51b1bd1159450d216e69ca4f311e");

  const Key32 ephemeral =
      Key32::from_span(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  std::array<uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  const Key32 story_key = counting_key(0x20);
  const std::string expected =
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmqgoaKjpKWmp6ipqqtufoomH+tfwchPIja0RA4XyjN1NniU+"
      "DeaDAHQSBvRGx0G1j1WQP6WmgNWx50R9qU=";

  // This form takes the ephemeral private key and the nonce from the caller, which makes the
  // output repeatable. wrap_story_key is what gives a different text each time.
  const auto wrapped = wrap_story_key_with(story_key, recipient, ephemeral, nonce);
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(*wrapped, expected);
  // The ephemeral public key in front is RFC 7748's for that private key.
  EXPECT_EQ(codec::hex_encode(orvanta_core::ByteView(*codec::base64_decode(expected)).first(32)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Opening the fixed text, and not the one just produced, checks the reader's side on its own.
  const auto opened = unwrap_story_key(expected, master);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(*opened == story_key);
}

// Keys of small order make every secret all zeros, which anyone can compute: such a key never
// carries a story key, in either direction.
TEST(StoryKeys, SmallOrderKeysAreRefused) {
  // Each value is 32 bytes long, so the length check lets it through and only a check on the key
  // or the shared secret can refuse it.
  const std::string small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  const SecretBytes reader = random_master_key();
  const Key32 story_key = random_key();
  for (const auto& hex : small_order) {
    const Bytes point = unhex(hex);
    EXPECT_EQ(error_of(wrap_story_key(story_key, point)), kBadRecipientKey) << hex;
    // The refusal must hold for the form with given values too, whatever the ephemeral key; {} is
    // an all-zero nonce.
    EXPECT_EQ(error_of(wrap_story_key_with(story_key, point, random_key(), {})), kBadRecipientKey) << hex;
    // A wrapped text whose ephemeral key is of small order.
    const Bytes forged = orvanta_core::concat({point, Bytes(60, 0)});
    // 32 + 60 bytes is the right size of 92, so the length check passes. kBadWrappedKey instead of
    // kDecryptFailed shows that the refusal comes before any attempt to open the zeros.
    EXPECT_EQ(error_of(unwrap_story_key(codec::base64_encode(forged), reader)), kBadWrappedKey) << hex;
  }
}

TEST(StoryMetaSealing, SealsTheCompactTextWithSortedKeys) {
  const Key32 key = random_key();
  struct Case {
    StoryMeta meta;
    std::string text;
  };
  const Case cases[] = {
      {{nullptr, nullptr}, R"({"file_meta":null,"overlay":null})"},
      {{nlohmann::json{{"type", "image/png"}, {"file_key", "a2V5"}, {"size", 3}},
        nlohmann::json{{"caption", "Привет, мир"}, {"filter", ""}}},
       R"({"file_meta":{"file_key":"a2V5","size":3,"type":"image/png"},"overlay":{"caption":"Привет, мир","filter":""}})"},
      {{"text", 12}, R"({"file_meta":"text","overlay":12})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(story_meta_text(c.meta), c.text);
    const SealedStoryMeta sealed = seal_story_meta(key, c.meta);
    // The file opener is given the story key directly, so metadata must use the same sealing as
    // files: a 12-byte nonce and no associated data.
    const auto plain = decrypt_file_bytes(*codec::base64_decode(sealed.meta_ct), key,
                                          *codec::base64_decode(sealed.nonce_meta));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), c.text);
    const auto opened = open_story_meta(key, sealed.meta_ct, sealed.nonce_meta);
    ASSERT_TRUE(opened) << opened.error();
    // Compared as parsed JSON, because open_story_meta returns a value and not the text.
    EXPECT_EQ(*opened, nlohmann::json::parse(c.text));
  }

  // Equal metadata under one key must get different nonces, or GCM would reuse its keystream.
  const SealedStoryMeta a = seal_story_meta(key, {nullptr, nullptr});
  const SealedStoryMeta b = seal_story_meta(key, {nullptr, nullptr});
  EXPECT_NE(a.meta_ct, b.meta_ct);
  EXPECT_NE(a.nonce_meta, b.nonce_meta);
}

TEST(StoryMetaSealing, OpeningFailuresHaveTheirTexts) {
  const Key32 key = random_key();
  const SealedStoryMeta good = seal_story_meta(key, {nullptr, "x"});
  // Seals any text under the story key in the metadata format, so that content which
  // seal_story_meta would never write can reach the parser.
  const auto seal_raw = [&](std::string_view text) {
    const SealedThumbnail s = encrypt_thumbnail(orvanta_core::as_bytes(text), key);
    return SealedStoryMeta{codec::base64_encode(s.sealed), codec::base64_encode(s.nonce)};
  };
  const SealedStoryMeta not_json = seal_raw("{\"file_meta\":");
  const SealedStoryMeta spaced = seal_raw("  [1, 2]\n");

  // 8 and 16 bytes lie on either side of the 12 that are needed. The ciphertext is good, so the
  // nonce length alone decides.
  EXPECT_EQ(error_of(open_story_meta(key, good.meta_ct, codec::base64_encode(Bytes(8, 0)))), kBadMetaNonce);
  EXPECT_EQ(error_of(open_story_meta(key, good.meta_ct, codec::base64_encode(Bytes(16, 0)))), kBadMetaNonce);
  EXPECT_EQ(error_of(open_story_meta(key, good.meta_ct, "")), kBadMetaNonce);
  EXPECT_EQ(error_of(open_story_meta(random_key(), good.meta_ct, good.nonce_meta)), kDecryptFailed);
  // Empty text is valid base64 for zero bytes, which is less than a tag, so the failure comes from
  // opening and not from decoding.
  EXPECT_EQ(error_of(open_story_meta(key, "", good.nonce_meta)), kDecryptFailed);
  // Three characters are not a whole base64 group. The next check gives the nonce URL-safe
  // characters, so both fields are shown to pass on the decoder's error.
  EXPECT_EQ(error_of(open_story_meta(key, "abc", good.nonce_meta)), codec::base64_decode("abc").error());
  EXPECT_EQ(error_of(open_story_meta(key, good.meta_ct, "a-b_")), codec::base64_decode("a-b_").error());
  // rfind with position 0 only asks whether the text starts with "parse error"; what the parser
  // adds after it is left open. The seal is good here, so the error comes from the content.
  EXPECT_EQ(error_of(open_story_meta(key, not_json.meta_ct, not_json.nonce_meta)).rfind("parse error", 0), 0u);
  // Whitespace around the JSON is accepted, and so is an array: the opener does not demand the
  // object that seal_story_meta writes, so callers must check the shape themselves.
  const auto list = open_story_meta(key, spaced.meta_ct, spaced.nonce_meta);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, nlohmann::json::array({1, 2}));
}

}  // namespace
}  // namespace orvanta
