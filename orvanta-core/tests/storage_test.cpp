/*
 * Checks how records are encrypted under keys derived from a master key, in two forms: sealed
 * values, one blob per store label, and archive entries, a JSON object with separate ciphertext
 * and nonce. Besides round trips, the tests open the output with keys computed elsewhere, which
 * pins the derivation and the plaintext form as a stored format. Changing either would make
 * existing data unreadable even if sealing and opening still agreed with each other. The failure
 * tests fix the error texts, and the last test fixes the keyed handles for peer logins.
 */
#include "orvanta_core/storage.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvanta_core {
namespace {

using test::unhex;

using nlohmann::json;

// A result that unexpectedly succeeds turns into "<success>", so the comparison with an expected
// error fails with readable output instead of calling error() on a value.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// The master key 00 01 02 .. 3f; the derived keys and handles below were computed for it with
// Python's hashlib/hmac, independently of this code.
const Bytes kMasterKey = [] {
  Bytes k(64);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}();
const Bytes kOtherMasterKey = Bytes(64, 0x5a);
const Key32 kSessionStoreKey =
    Key32::from_span(unhex("2963aa17c2bca02d8a4c9845c34be031c86233693b463f264c5eefb716364424"));
const Key32 kArchiveKey =
    Key32::from_span(unhex("a1d189b21401a1808462dad5624dc9772e2c079c1a868450e57aae7a4790d1d6"));

// The nested null and the Cyrillic text make the canonical form visible: no spaces, and UTF-8
// written as it is, not as escapes.
const json kRecord = {{"b", 1}, {"a", {true, nullptr}}, {"text", "привет"}};

TEST(SealedValue, RoundTripUnderEveryLabel) {
  for (auto label : storage::kStoreLabels) {
    const Bytes sealed = storage::seal_value(kMasterKey, label, kRecord);
    auto opened = storage::open_value(kMasterKey, label, sealed);
    ASSERT_TRUE(opened) << label << ": " << opened.error();
    EXPECT_EQ(*opened, kRecord);
  }
}

TEST(SealedValue, KeyIsTheLabelsOwnAndPlaintextIsCanonical) {
  const Bytes sealed = storage::seal_value(kMasterKey, storage::kSessionLabel, kRecord);
  auto plaintext = primitives::aead_open(kSessionStoreKey, sealed);
  ASSERT_TRUE(plaintext) << plaintext.error();
  EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()),
            R"({"a":[true,null],"b":1,"text":"привет"})");

  // What another device seals with the same derived key opens here.
  const Bytes foreign = primitives::aead_seal(kSessionStoreKey, as_bytes(R"({"x":[1,2]})"));
  auto opened = storage::open_value(kMasterKey, storage::kSessionLabel, foreign);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, json({{"x", {1, 2}}}));
}

TEST(SealedValue, OpeningFailures) {
  const Bytes sealed = storage::seal_value(kMasterKey, storage::kPreKeysLabel, kRecord);
  EXPECT_EQ(error_of(storage::open_value(kMasterKey, storage::kSessionLabel, sealed)), "aead decrypt failed");
  EXPECT_EQ(error_of(storage::open_value(kOtherMasterKey, storage::kPreKeysLabel, sealed)), "aead decrypt failed");
  EXPECT_EQ(error_of(storage::open_value(kMasterKey, storage::kPreKeysLabel, Bytes(5))), "blob too short");
  // Flips the top bit of one byte at a time. This reaches nonce, encrypted text and tag alike, and
  // a change in any of them must be noticed.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x80;
    EXPECT_EQ(error_of(storage::open_value(kMasterKey, storage::kPreKeysLabel, damaged)), "aead decrypt failed")
        << "byte " << i;
  }
  // Sealed with the right key, so authentication passes and the failure has to come from the JSON
  // parser.
  const Bytes not_json = primitives::aead_seal(kSessionStoreKey, as_bytes("{oops"));
  const std::string err = error_of(storage::open_value(kMasterKey, storage::kSessionLabel, not_json));
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;
}

// A stored record holds values that arrived from outside a few levels down; a value nested as
// deeply as an outside text may be still reads back once stored, and there is still a bound.
TEST(SealedValue, NestingBoundOfStoredRecords) {
  const auto& key = kMasterKey;
  auto nested = [](std::size_t depth) {
    nlohmann::json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
    return nlohmann::json{{"pending", std::move(v)}};
  };
  // The object around the arrays adds one more level. Reading stored data has to allow more depth
  // than kMaxDepth, or a record holding a received value could be written but not read back.
  const auto deep_but_received = nested(orvanta_core::json::kMaxDepth + 8);
  auto opened = storage::open_value(key, storage::kSessionLabel,
                                    storage::seal_value(key, storage::kSessionLabel, deep_but_received));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, deep_but_received);
  EXPECT_FALSE(storage::open_value(key, storage::kSessionLabel,
                                   storage::seal_value(key, storage::kSessionLabel,
                                                       nested(orvanta_core::json::kMaxStoredDepth + 1))));
}

TEST(SealedValue, NullIsThirtyTwoBytes) {
  // 12 bytes of nonce, 4 for the text null and 16 for the tag make 32.
  const Bytes sealed = storage::seal_value(kMasterKey, storage::kQueueLabel, nullptr);
  EXPECT_EQ(sealed.size(), 32u);
  auto opened = storage::open_value(kMasterKey, storage::kQueueLabel, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->is_null());
  // A fresh nonce every time.
  EXPECT_NE(storage::seal_value(kMasterKey, storage::kQueueLabel, nullptr), sealed);
}

TEST(Archive, EntryFormAndRoundTrip) {
  auto entry = storage::archive_encrypt(kMasterKey, kRecord);
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_EQ(entry->size(), 2u);
  const std::string ct = (*entry)["ciphertext"], nonce = (*entry)["nonce"];
  const Bytes nonce_bytes = *codec::base64_decode(nonce);
  // The entry keeps the nonce apart from the ciphertext with its tag. Joining them, nonce first,
  // gives back the layout aead_open expects.
  EXPECT_EQ(nonce_bytes.size(), 12u);

  // The archive key, derived independently, opens the entry; the plaintext is canonical.
  auto plaintext = primitives::aead_open(kArchiveKey, concat({nonce_bytes, *codec::base64_decode(ct)}));
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()), R"({"a":[true,null],"b":1,"text":"привет"})");

  auto back = storage::archive_decrypt(kMasterKey, ct, nonce);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, kRecord);
}

TEST(Archive, DecryptFailures) {
  const auto entry = *storage::archive_encrypt(kMasterKey, kRecord);
  const std::string ct = entry["ciphertext"], nonce = entry["nonce"];
  // to_bytes copies within this statement; a view kept beyond it would point into the decoded
  // temporary, which is gone by then.
  const Bytes short_nonce = to_bytes(ByteView(*codec::base64_decode(nonce)).first(11));
  struct Case {
    const char* name;
    ByteView master_key;
    std::string ct;
    std::string nonce;
    std::string error;
  };
  // With both members malformed the nonce's error is reported, because the nonce is decoded first.
  // A nonce of the wrong length and failed authentication share one text. Swapped arguments are
  // both valid base64, so they get past decoding and fail after it.
  const Case cases[] = {
      {"empty nonce", kMasterKey, ct, "", "archive decrypt failed"},
      {"11-byte nonce", kMasterKey, ct, codec::base64_encode(short_nonce), "archive decrypt failed"},
      {"nonce not base64", kMasterKey, ct, "%%%%", codec::base64_decode("%%%%").error()},
      {"nonce decoded first", kMasterKey, "!", "%%%%", codec::base64_decode("%%%%").error()},
      {"ciphertext not base64", kMasterKey, "!", nonce, codec::base64_decode("!").error()},
      {"arguments swapped", kMasterKey, nonce, ct, "archive decrypt failed"},
      {"other account", kOtherMasterKey, ct, nonce, "archive decrypt failed"},
      {"empty ciphertext", kMasterKey, "", nonce, "archive decrypt failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(storage::archive_decrypt(c.master_key, c.ct, c.nonce)), c.error) << c.name;
  }
  // An entry that opens but holds no JSON fails with the JSON reader's text.
  const Bytes sealed = primitives::aead_seal(kArchiveKey, as_bytes("nope"));
  // Splits the sealed blob after its 12-byte nonce, the way an archive entry stores it.
  const std::string err = error_of(storage::archive_decrypt(
      kMasterKey, codec::base64_encode(ByteView(sealed).subspan(12)), codec::base64_encode(ByteView(sealed).first(12))));
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;
}

TEST(Archive, PeerHandle) {
  // base64(HMAC(HKDF(mk, 0^32, "OrvantaChats/Archive/Handle/v1"), login)) from Python.
  EXPECT_EQ(storage::archive_peer_handle(kMasterKey, "Alice"), "+DoDrPYG8Cm0hUXSvk0Ur/elHZrLijhR6+OlYHj2bvJ=");
  // The handle is deterministic, so the same login leads to the same handle again under one master
  // key. The login is used exactly as given: case and a trailing space both change the result, so
  // callers must agree on one spelling.
  EXPECT_EQ(storage::archive_peer_handle(kMasterKey, "alice"), "cOdslPDwLXJEVQfxBzHDMUjKYndvfkqKkFnOG3yHHHB=");
  EXPECT_EQ(storage::archive_peer_handle(kMasterKey, "alice"), storage::archive_peer_handle(kMasterKey, "alice"));
  EXPECT_NE(storage::archive_peer_handle(kOtherMasterKey, "alice"), storage::archive_peer_handle(kMasterKey, "alice"));
  EXPECT_NE(storage::archive_peer_handle(kMasterKey, "alice "), storage::archive_peer_handle(kMasterKey, "alice"));
}

}  // namespace
}  // namespace orvanta_core
