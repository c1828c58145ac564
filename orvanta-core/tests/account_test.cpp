/*
 * Tests the account functions: password-based key derivation, wrapping of the master key, the
 * signature that binds a wrapped text to a login, and the identities derived from the master key.
 * Correct results are compared with values from outside the code under test, namely a vector file,
 * Python's hash functions and OpenSSL; failures are compared by error text. The tests share one
 * fixed master key and one fixed wrapped text, which are constant, so a test that needs a variant
 * changes its own copy.
 */
#include "orvanta_core/account.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

namespace orvanta_core {
namespace {

using test::hex;
using test::unhex;

using account::Identity;

// Turns a result into text so that one comparison covers both outcomes. An unexpected success
// shows up as "<success>" in the failure message, and error() is not called on a result that holds
// a value.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// The master key 00 01 02 .. 3f; golden values below were computed for it with Python's
// hashlib/hmac, independently of this code.
const Bytes kMasterKey = [] {
  Bytes k(64);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}();

// A hand-made wrapped text: the binding only reads the three field texts.
constexpr std::string_view kWrapped =
    R"({"salt":"c2FsdHNhbHRzYWx0","nonce":"bm9uY2Vub25jZTE=","ciphertext":"Y2lwaGVydGV4dA+/"})";

// Derives the public key with OpenSSL alone, so a mistake in the project's own derivation cannot
// hide in the expected value. For Ed25519 the raw private key is the 32-byte seed, which is why an
// identity's sik can be passed in directly. A throw here fails the running test.
Bytes openssl_public(int type, ByteView private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(type, nullptr, private_key.data(), private_key.size()), EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("EVP_PKEY_new_raw_private_key");
  Bytes pub(32);
  // len goes in as the room available and comes back as the number of bytes written.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != 32) throw std::runtime_error("pub");
  return pub;
}

// False covers a key that cannot be loaded as well as a signature that does not match, so this
// suits checks that expect true.
bool openssl_ed25519_verify(ByteView pub, ByteView msg, ByteView sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so the digest argument stays null and the whole message
  // goes to the one-shot EVP_DigestVerify call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

TEST(Pbkdf2, WycheproofVectors) {
  const auto doc = test::load_vectors("wycheproof-pbkdf2_hmacsha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      // Names the vector in the message of any failure inside this pass of the loop.
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      ASSERT_EQ(t["result"], "valid");  // the file holds no other kind
      const auto dk = account::pbkdf2_hmac_sha256(unhex(t["password"].get<std::string>()),
                                                  unhex(t["salt"].get<std::string>()),
                                                  t["iterationCount"].get<std::uint32_t>(),
                                                  t["dkLen"].get<std::size_t>());
      EXPECT_EQ(hex(dk), t["dk"].get<std::string>());
      ++checked;
    }
  }
  // Without this count, a file with empty groups would run the loops zero times and pass.
  EXPECT_GT(checked, 50);
}

TEST(PasswordKey, MatchesIndependentComputation) {
  // hashlib.pbkdf2_hmac("sha256", "пароль Orvanta".encode(), bytes(range(32)), 600000, 32)
  Bytes salt(32);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  // The call takes no iteration count, so the golden value also pins the one built into
  // password_key: any count other than 600000 gives a different key. Keys wrapped earlier would
  // then no longer open.
  const Key32 key = account::password_key(as_bytes("пароль Orvanta"), salt);
  EXPECT_EQ(hex(key), "779754f09307d91a5b04c0c959356140e24ee27d4799c00f3c27f641ec99c782");
}

TEST(WrapMasterKey, RoundTripAndWrongPassword) {
  const SecretBytes mk = account::generate_master_key();
  const std::string first = account::wrap_master_key(mk, "секрет 1");
  const std::string second = account::wrap_master_key(mk, "секрет 1");

  // Template order, no white space; 32-byte salt, 12-byte nonce, 64 + 16 bytes of ciphertext.
  const auto ordered = nlohmann::ordered_json::parse(first);
  // ordered_json keeps the members in the order of the text, while plain json would sort them.
  // Dumping gives the input back only if it had no white space between its parts.
  EXPECT_EQ(ordered.dump(), first);
  std::vector<std::pair<std::string, std::size_t>> fields_and_sizes;
  for (const auto& [name, value] : ordered.items()) {
    fields_and_sizes.emplace_back(name, codec::base64_decode(value.get<std::string>())->size());
  }
  const std::vector<std::pair<std::string, std::size_t>> expected_form = {
      {"salt", 32}, {"nonce", 12}, {"ciphertext", 80}};
  EXPECT_EQ(fields_and_sizes, expected_form) << first;
  EXPECT_NE(first, second);  // fresh salt and nonce

  auto back = account::unwrap_master_key(first, "секрет 1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(constant_time_equal(*back, mk));

  // A wrong password is not noticed as such: it derives a different key, and decryption then
  // fails.
  EXPECT_EQ(error_of(account::unwrap_master_key(first, "секрет 2")), account::kDecryptFailed);

  // Readers take the fields by name: the second text, reordered and spaced out, unwraps too.
  const auto fields = nlohmann::json::parse(second);
  const std::string reordered = "{ \"ciphertext\" : \"" + fields["ciphertext"].get<std::string>() +
                                "\",\n  \"nonce\": \"" + fields["nonce"].get<std::string>() + "\", \"salt\":\"" +
                                fields["salt"].get<std::string>() + "\" }";
  auto back2 = account::unwrap_master_key(reordered, "секрет 1");
  ASSERT_TRUE(back2) << back2.error();
  EXPECT_TRUE(constant_time_equal(*back2, mk));
}

// Every case below fails before the password key is derived, so these stay quick.
TEST(UnwrapMasterKey, MalformedTexts) {
  const std::string salt = "\"salt\":\"" + codec::base64_encode(Bytes(32, 1)) + "\"";
  const std::string ct = "\"ciphertext\":\"" + codec::base64_encode(Bytes(80, 2)) + "\"";
  // Builds the nonce member for a given byte count. Salt and ciphertext above have the sizes that
  // wrapping produces, so in the cases that use all three only the nonce length is at fault; 11
  // and 13 lie on either side of the accepted 12.
  auto nonce_of = [](std::size_t n) { return "\"nonce\":\"" + codec::base64_encode(Bytes(n, 3)) + "\""; };
  struct Case {
    std::string text;
    std::string error;
  };
  // Fields are looked up in the order salt, nonce, ciphertext, and a member that is not a string
  // counts as missing. Where base64 is bad, the expected text is taken from the codec itself, so
  // rewording its errors does not break the table. The nonce "AAAA AAAA" shows that a space inside
  // base64 is refused, not skipped.
  const Case cases[] = {
      {"{}", "blob missing field salt"},
      {"[]", "blob missing field salt"},
      {R"({"salt":5,"nonce":"AAAA","ciphertext":"AAAA"})", "blob missing field salt"},
      {"{" + salt + "}", "blob missing field nonce"},
      {"{" + salt + "," + nonce_of(12) + "}", "blob missing field ciphertext"},
      {"{" + salt + "," + nonce_of(12) + R"(,"ciphertext":null})", "blob missing field ciphertext"},
      {R"({"salt":"AA=","nonce":"AAAA","ciphertext":"AAAA"})", codec::base64_decode("AA=").error()},
      {"{" + salt + R"(,"nonce":"AAAA AAAA","ciphertext":"AAAA"})", codec::base64_decode("AAAA AAAA").error()},
      {"{" + salt + "," + nonce_of(11) + "," + ct + "}", std::string(account::kDecryptFailed)},
      {"{" + salt + "," + nonce_of(13) + "," + ct + "}", std::string(account::kDecryptFailed)},
      {"{" + salt + "," + nonce_of(0) + "," + ct + "}", std::string(account::kDecryptFailed)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(account::unwrap_master_key(c.text, "pw")), c.error) << c.text;
  }
  // Text that is not JSON fails with the JSON reader's own description.
  const std::string not_json = error_of(account::unwrap_master_key("{\"salt\":", "pw"));
  // Only a fragment is compared, since the JSON library's full message also carries details such
  // as the position.
  EXPECT_NE(not_json.find("parse error"), std::string::npos) << not_json;
}

TEST(WrappedField, ReadsTextMembersOnly) {
  EXPECT_EQ(error_of(account::wrapped_field(kWrapped, "nonce")), "<success>");
  // The member comes back as its base64 text, not decoded.
  EXPECT_EQ(*account::wrapped_field(kWrapped, "nonce"), "bm9uY2Vub25jZTE=");
  EXPECT_EQ(error_of(account::wrapped_field(R"({"nonce":["x"]})", "nonce")), "blob missing field nonce");
  // The whole document is a JSON string that happens to equal the field name; it has no members,
  // so the field counts as missing.
  EXPECT_EQ(error_of(account::wrapped_field(R"("nonce")", "nonce")), "blob missing field nonce");
  // Empty text is not JSON at all, so its error must differ from the one for a missing field.
  EXPECT_NE(error_of(account::wrapped_field("", "salt")), "blob missing field salt");
}

TEST(BindingDigest, DependsOnlyOnTheFieldTexts) {
  // Independent: sha256(label | login | sha256(fixed text)) in Python.
  auto digest = account::master_key_binding_digest("алиса", kWrapped);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(hex(*digest), "3bcc2d851438688d4140dc8e5667a8493a470ea97791e1bfb6a28e6b146dd182");

  // Same three field texts as kWrapped, but in another order and with spaces, a tab and a line
  // break between them. The digest must stay the same, so a wrapped text that was parsed and
  // written out again keeps its binding.
  const std::string reordered =
      "{\n \"ciphertext\" : \"Y2lwaGVydGV4dA+/\",\t\"salt\":\"c2FsdHNhbHRzYWx0\" , \"nonce\":\"bm9uY2Vub25jZTE=\"}";
  EXPECT_EQ(*account::master_key_binding_digest("алиса", reordered), *digest);

  std::string changed(kWrapped);
  // Changes the first character of the ciphertext from Y to Z. The JSON stays readable, so the
  // digest is computed and has to differ.
  changed.replace(changed.find("Y2lw"), 1, "Z");
  EXPECT_NE(*account::master_key_binding_digest("алиса", changed), *digest);
  // The two logins look alike on screen, but their bytes differ, and the digest goes by the bytes.
  EXPECT_NE(*account::master_key_binding_digest("алисa", kWrapped), *digest);  // Latin 'a' at the end

  // The binding reads "ciphertext" first.
  EXPECT_EQ(error_of(account::master_key_binding_digest("x", "{}")), "blob missing field ciphertext");
  // With ciphertext and nonce present, the missing salt is what gets reported.
  EXPECT_EQ(error_of(account::master_key_binding_digest("x", R"({"ciphertext":"","nonce":""})")),
            "blob missing field salt");
}

TEST(Binding, SignAndVerify) {
  auto binding = account::sign_master_key_binding(kMasterKey, "alice", kWrapped);
  ASSERT_TRUE(binding) << binding.error();
  // Base64 turns each started group of 3 bytes into 4 characters: a 64-byte signature takes 22
  // groups, so 88 characters, and a 32-byte public key takes 11 groups, so 44.
  EXPECT_EQ(binding->signature.size(), 88u);
  EXPECT_EQ(binding->sik_public.size(), 44u);
  EXPECT_TRUE(account::verify_master_key_binding(kMasterKey, "alice", kWrapped, binding->signature,
                                                 binding->sik_public));

  // A second Ed25519 implementation accepts it as a signature over the digest.
  const Bytes sig = *codec::base64_decode(binding->signature);
  const Bytes pub = *codec::base64_decode(binding->sik_public);
  // What is signed is the digest itself, not the wrapped text, so the digest is the message given
  // to OpenSSL.
  EXPECT_TRUE(openssl_ed25519_verify(pub, *account::master_key_binding_digest("alice", kWrapped), sig));
}

TEST(Binding, VerificationFailures) {
  Bytes other_key = kMasterKey;
  // One flipped bit gives a master key of the same length that belongs to another account.
  other_key[0] ^= 1;
  const auto own = *account::sign_master_key_binding(kMasterKey, "alice", kWrapped);
  const auto other_login = *account::sign_master_key_binding(kMasterKey, "bob", kWrapped);
  const auto other_account = *account::sign_master_key_binding(other_key, "alice", kWrapped);
  std::string changed_text(kWrapped);
  changed_text.replace(changed_text.find("Y2lw"), 1, "Z");

  const Bytes sig = *codec::base64_decode(own.signature);
  std::string flipped_sig;
  {
    Bytes s = sig;
    // The signature keeps its 64 bytes, so it has to fail as invalid. The 63-byte case in the
    // table must give kSignatureError instead.
    s[10] ^= 0x01;
    flipped_sig = codec::base64_encode(s);
  }
  // The cases fill these members by position, and five of them are strings in a row. Swapping two
  // in a row of the table still compiles but tests something else.
  struct Case {
    const char* name;
    std::string login;
    std::string wrapped;
    std::string signature;
    std::string sik_public;
    std::string error;
  };
  const std::string w(kWrapped);
  // Most rows spoil one input and keep the others genuine, so the error shows which check caught
  // it. The row with the other account's SIK uses a signature that really belongs to that SIK:
  // only the comparison with the SIK of this master key can refuse it. The 33-byte SIK is the
  // right key with one byte added, so matching the first 32 bytes is not enough.
  const Case cases[] = {
      {"empty texts", "alice", w, "", "", std::string(account::kSikMismatch)},
      {"other account's SIK", "alice", w, other_account.signature, other_account.sik_public,
       std::string(account::kSikMismatch)},
      {"33-byte SIK", "alice", w, own.signature,
       codec::base64_encode(concat({*codec::base64_decode(own.sik_public), Bytes{0}})),
       std::string(account::kSikMismatch)},
      {"SIK not base64", "alice", w, own.signature, "*", codec::base64_decode("*").error()},
      {"signed for another login", "alice", w, other_login.signature, own.sik_public,
       std::string(account::kInvalidBindingSignature)},
      {"signature by another SIK", "alice", w, other_account.signature, own.sik_public,
       std::string(account::kInvalidBindingSignature)},
      {"another wrapped text", "alice", changed_text, own.signature, own.sik_public,
       std::string(account::kInvalidBindingSignature)},
      {"flipped signature bit", "alice", w, flipped_sig, own.sik_public,
       std::string(account::kInvalidBindingSignature)},
      {"63-byte signature", "alice", w, codec::base64_encode(ByteView(sig).first(63)), own.sik_public,
       std::string(account::kSignatureError)},
      {"signature not base64", "alice", w, "AAA", own.sik_public, codec::base64_decode("AAA").error()},
      {"wrapped text not an object", "alice", "[]", own.signature, own.sik_public, "blob missing field ciphertext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(account::verify_master_key_binding(kMasterKey, c.login, c.wrapped, c.signature, c.sik_public)),
              c.error)
        << c.name;
  }
}

TEST(DeriveIdentity, MatchesIndependentDerivation) {
  auto device = account::derive_identity(kMasterKey, "dev-1");
  // Despite its name, account_id is a whole identity: the one derived without a device id.
  auto account_id = account::derive_identity(kMasterKey, std::nullopt);
  // Both results are dereferenced below, which is only allowed when they hold a value, so the test
  // stops here otherwise.
  ASSERT_TRUE(device && account_id);
  // HKDF outputs from Python; public keys from OpenSSL.
  EXPECT_EQ(hex(device->ik_private), "080928e0cee306a791ac824c51d08d69320584a322c53bb513050e8c2a0f0c39");
  EXPECT_EQ(hex(account_id->ik_private), "bc48afa4e9ffee09d5ce5e82767fa587e83507954986d7be32f13db7ab989cd3");
  EXPECT_EQ(hex(device->sik), "7c9a0aa832032c10e5a072701445fa7142eb5eabb33bcb4c1ad6ef04f1cb210f");
  EXPECT_EQ(to_bytes(device->ik_public), openssl_public(EVP_PKEY_X25519, device->ik_private));
  EXPECT_EQ(to_bytes(account_id->ik_public), openssl_public(EVP_PKEY_X25519, account_id->ik_private));
  EXPECT_EQ(to_bytes(device->sik_public), openssl_public(EVP_PKEY_ED25519, device->sik));
  EXPECT_EQ(device->device_id, std::optional<std::string>("dev-1"));
  EXPECT_EQ(account_id->device_id, std::nullopt);

  // The signing key can also be derived on its own. It has to equal the one inside a device's
  // identity, or signatures made by one path would not verify against the public key from the
  // other.
  const auto sik = account::signing_identity_key(kMasterKey);
  EXPECT_TRUE(sik.seed == device->sik);
  EXPECT_EQ(sik.public_key, device->sik_public);
}

TEST(DeriveIdentity, DeviceIds) {
  const auto none = *account::derive_identity(kMasterKey, std::nullopt);
  const auto empty = *account::derive_identity(kMasterKey, "");
  const auto dev1 = *account::derive_identity(kMasterKey, "dev-1");
  const auto dev2 = *account::derive_identity(kMasterKey, "dev-2");

  // Absent and empty device ids give the account identity; the empty id is kept as given.
  EXPECT_TRUE(none.ik_private == empty.ik_private);
  EXPECT_EQ(none.ik_public, empty.ik_public);
  EXPECT_EQ(none.ik_public, account::identity_x25519_public(kMasterKey));
  EXPECT_EQ(empty.device_id, std::optional<std::string>(""));

  // Each device has its own identity key; the signing key is the account's.
  const std::set<Array32> publics = {none.ik_public, dev1.ik_public, dev2.ik_public};
  EXPECT_EQ(publics.size(), 3u);
  EXPECT_EQ(dev1.sik_public, dev2.sik_public);
  EXPECT_EQ(dev1.sik_public, none.sik_public);
}

TEST(DeriveIdentity, MasterKeyLength) {
  // 31 and 32 bytes sit on either side of the limit, so a check that is off by one fails here. The
  // shared 64-byte key lies well above it and would not notice.
  const Bytes k31(31, 7), k32(32, 7);
  EXPECT_EQ(error_of(account::derive_identity(k31, "d")), account::kMasterKeyTooShort);
  EXPECT_EQ(error_of(account::derive_identity(Bytes{}, std::nullopt)), account::kMasterKeyTooShort);
  EXPECT_TRUE(account::derive_identity(k32, "d"));
}

TEST(RandomValues, FormAndFreshness) {
  const std::string a = account::random_hex_id(), b = account::random_hex_id();
  // 32 hex digits stand for 16 bytes. The next check allows lowercase digits only, so an id in
  // capitals would fail.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  const SecretBytes k1 = account::generate_master_key(), k2 = account::generate_master_key();
  EXPECT_EQ(k1.size(), account::kMasterKeySize);
  // Two calls must not return the same key; a generator that repeats itself would pass the size
  // check above but not this one.
  EXPECT_FALSE(constant_time_equal(k1, k2));
}

}  // namespace
}  // namespace orvanta_core
