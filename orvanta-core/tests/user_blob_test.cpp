/*
 * Checks the encryption of per-user blobs, where a kind such as "profile" goes into the key
 * derivation and so gives each kind its own key. encrypt_blob returns a JSON object with base64
 * nonce and ciphertext, and decrypt_blob takes such an object back, with or without extra members.
 * The tests fix one derived key, the sizes of both members and the error texts, which also reveal
 * the order of the checks.
 */
#include "orvanta_core/user_blob.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include <gtest/gtest.h>

namespace orvanta_core {
namespace {

using nlohmann::json;

std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// 64 bytes counting up from 0, the input for which the expected key below was computed.
const Bytes kMasterKey = [] {
  Bytes k(64);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}();

const json kProfile = {{"name", "Алиса"}, {"about", "x/y"}, {"n", 1.5}};

TEST(BlobKey, MatchesIndependentDerivationAndNeedsAKind) {
  // HKDF(mk, 0^32, "OrvantaChats/UserBlob/v1/profile", 32) from Python's hmac/hashlib.
  auto key = user_blob::blob_key(kMasterKey, "profile");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(codec::hex_encode(*key), "5c107c80c0d58fc0c2807ed64cce9e294df08529dc7871af03a6d6231fb65b70");
  EXPECT_EQ(error_of(user_blob::blob_key(kMasterKey, "")), user_blob::kKindRequired);
  EXPECT_EQ(error_of(user_blob::encrypt_blob(kMasterKey, "", kProfile)), user_blob::kKindRequired);
}

TEST(UserBlob, FormAndRoundTrip) {
  auto blob = user_blob::encrypt_blob(kMasterKey, "profile", kProfile);
  ASSERT_TRUE(blob) << blob.error();
  ASSERT_EQ(blob->size(), 2u);
  const Bytes nonce = *codec::base64_decode((*blob)["nonce"].get<std::string>());
  const Bytes ct = *codec::base64_decode((*blob)["ciphertext"].get<std::string>());
  EXPECT_EQ(nonce.size(), 12u);
  // The plaintext is the canonical JSON and the AEAD adds a 16-byte tag. The nonce isn't counted
  // here because it travels in its own member.
  EXPECT_EQ(ct.size(), canonical::to_canonical_bytes(kProfile).size() + 16);

  auto back = user_blob::decrypt_blob(kMasterKey, "profile", *blob);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, kProfile);

  // Extra members from the server are ignored.
  json with_extra = *blob;
  with_extra["updated_at"] = 5;
  EXPECT_TRUE(user_blob::decrypt_blob(kMasterKey, "profile", with_extra));
}

TEST(UserBlob, DecryptFailures) {
  const json blob = *user_blob::encrypt_blob(kMasterKey, "profile", kProfile);
  const std::string ct = blob["ciphertext"], nonce = blob["nonce"];
  const Bytes nonce_bytes = *codec::base64_decode(nonce);
  const auto other_key = Bytes(64, 9);
  const std::string not_json_ct = [&] {
    // A blob under the right key whose plaintext is not JSON, sharing the entry's nonce slot.
    const Key32 key = *user_blob::blob_key(kMasterKey, "profile");
    // The sealed bytes already begin with their nonce, so this one text holds the entire blob.
    const Bytes sealed = primitives::aead_seal(key, as_bytes("{]"));
    return codec::base64_encode(ByteView(sealed));
  }();
  struct Case {
    const char* name;
    ByteView master_key;
    std::string kind;
    json blob;
    std::string error;
  };
  // The rows show the order of checks: ciphertext present, nonce present, nonce decoded,
  // ciphertext decoded, then opening. With both members bad base64, the nonce's error wins. An
  // 11-byte nonce passes decoding, but the joined blob is one byte short, so its parts shift and
  // authentication fails. "AAAA" decodes to 3 bytes, too few to hold a nonce and a tag.
  const Case cases[] = {
      {"no members", kMasterKey, "profile", json::object(), "server_blob missing ciphertext"},
      {"not an object", kMasterKey, "profile", json::array({ct, nonce}), "server_blob missing ciphertext"},
      {"ciphertext a number", kMasterKey, "profile", {{"ciphertext", 1}, {"nonce", nonce}},
       "server_blob missing ciphertext"},
      {"nonce a number", kMasterKey, "profile", {{"ciphertext", ct}, {"nonce", 7}}, "server_blob missing nonce"},
      {"nonce not base64", kMasterKey, "profile", {{"ciphertext", "!"}, {"nonce", "A"}},
       codec::base64_decode("A").error()},
      {"ciphertext not base64", kMasterKey, "profile", {{"ciphertext", "!"}, {"nonce", nonce}},
       codec::base64_decode("!").error()},
      {"empty kind after decoding", kMasterKey, "", blob, "kind is required"},
      {"profile opened as favorites", kMasterKey, "favorites", blob, "aead decrypt failed"},
      {"other account", other_key, "profile", blob, "aead decrypt failed"},
      {"11-byte nonce", kMasterKey, "profile",
       {{"ciphertext", ct}, {"nonce", codec::base64_encode(ByteView(nonce_bytes).first(11))}}, "aead decrypt failed"},
      {"too short in all", kMasterKey, "profile", {{"ciphertext", ""}, {"nonce", "AAAA"}}, "blob too short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(user_blob::decrypt_blob(c.master_key, c.kind, c.blob)), c.error) << c.name;
  }

  // The whole sealed text in "ciphertext" and an empty nonce: the join is the same bytes.
  const std::string err =
      error_of(user_blob::decrypt_blob(kMasterKey, "profile", {{"ciphertext", not_json_ct}, {"nonce", ""}}));
  // The blob opens, so the failure comes from the JSON parser, whose text follows a fixed prefix.
  // rfind at position 0 checks for that prefix.
  EXPECT_EQ(err.rfind("blob is not JSON: ", 0), 0u) << err;
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvanta_core
