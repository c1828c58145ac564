// Envelopes here are sealed by the inverse steps, written out independently of the opener:
// the associated data and certificate input are built from literal texts.
#include "orvanta_core/sealed_sender.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvanta_core;
using nlohmann::json;
namespace p = orvanta_core::primitives;

std::string b64(ByteView v) { return codec::base64_encode(v); }

// Each new Receiver generates its own key pair, while a copy keeps the key of its source; the
// addressee test relies on both. The default id 7 matches the literal "7" that the tests pass to
// seal and certificate.
struct Receiver {
  p::X25519KeyPair ik = p::x25519_generate();
  int64_t user_id = 7;
  std::string device_id = "dev-a";
};

// seal encrypts plaintext to a receiver the way a sending device does.
json seal(const Array32& receiver_ik_pub, const std::string& user_id_text, const std::string& device_id,
          ByteView plaintext, std::size_t nonce_len = 12) {
  const p::X25519KeyPair eph = p::x25519_generate();
  // The sender's side of the key agreement uses a fresh ephemeral key, so the receiver can derive
  // the same secret from its private key and eph_pub without knowing who sent the envelope.
  const Key32 shared = *p::x25519_dh(eph.private_key, receiver_ik_pub);
  // The salt hashes the ephemeral key first and the receiver's key second; the opener has to use
  // the same order or it derives another key.
  const Array32 salt = p::sha256(concat({eph.public_key, receiver_ik_pub}));
  const Key32 key = Key32::from_span(p::hkdf_sha256(shared.view(), salt, "OrvantaChats/SealedSender/v1", 32));
  // For the default receiver this is the text "OrvantaChats/SealedSenderAD/v1|7|dev-a|" followed
  // by the 32 raw bytes of the ephemeral key. The ids are not put in the envelope, so the opener
  // must supply its own, and a different id makes decryption fail.
  const Bytes ad = concat({as_bytes("OrvantaChats/SealedSenderAD/v1|" + user_id_text + "|" + device_id + "|"),
                           eph.public_key});
  const Bytes sealed = p::aead_seal(key, plaintext, ByteView(ad));
  // aead_seal returns the 12-byte nonce in front of the ciphertext; the envelope carries the two
  // as separate fields.
  Bytes nonce(sealed.begin(), sealed.begin() + 12);
  const Bytes ct(sealed.begin() + 12, sealed.end());
  // Does nothing at the default of 12. A length of 16 appends four zero bytes after encryption, so
  // the ciphertext still belongs to the first 12 bytes.
  nonce.resize(nonce_len, 0);
  return json{{"eph_pub", b64(eph.public_key)}, {"nonce", b64(nonce)}, {"ct", b64(ct)}};
}

// certificate signs the digest over the given canonical inner-wire text.
std::string certificate(const Key32& sik_seed, const std::string& user_id_text, const std::string& device_id,
                        std::string_view canonical_inner_wire) {
  // The wire is hashed by itself first, then that hash goes into a second digest behind the
  // receiver's user id and device id. The signature covers the 32-byte digest, which ties it to
  // one wire and one receiving device.
  const Array32 wire_hash = p::sha256(as_bytes(canonical_inner_wire));
  const Array32 digest = p::sha256(
      concat({as_bytes("OrvantaChats/SealedSenderSig/v1|" + user_id_text + "|" + device_id + "|"), wire_hash}));
  return b64(p::ed25519_sign(sik_seed, digest));
}

// The signing pair makes the certificate. The X25519 pair takes no part in the encryption here;
// its public half is just carried in the payload as sender_ik_pub.
struct Sender {
  p::Ed25519KeyPair sik = p::ed25519_keypair_from_seed(Key32::from_span(p::random_bytes(32)));
  p::X25519KeyPair ik = p::x25519_generate();
};

// Canonical form here means members sorted by name at each level and no white space. The shuffled
// text below parses to the same JSON value but has different bytes, so hashing it directly would
// give another digest.
const char kInnerCanonical[] = R"({"ciphertext":"Zm9v","header":{"dh":"AA==","n":1,"pn":0},"type":"ratchet","v":3})";
const char kInnerShuffled[] = R"({"v":3,"type":"ratchet","header":{"pn":0,"n":1,"dh":"AA=="},"ciphertext":"Zm9v"})";

// payload_text writes a sealed payload by hand, the inner wire in the given (possibly unsorted) form.
std::string payload_text(const Sender& s, const std::string& cert, std::string_view inner_wire_text) {
  // Joined as text because nlohmann::json would sort the members when dumping and so lose the
  // order under test. Nothing is escaped: the arguments must already be valid inside JSON.
  return std::string(R"({"sender_device_id":"phone","inner_wire":)") + std::string(inner_wire_text) +
         R"(,"sender_login":"alice","cert_signature":")" + cert + R"(","sender_sik_pub":")" +
         b64(s.sik.public_key) + R"(","sender_ik_pub":")" + b64(s.ik.public_key) + R"("})";
}

Result<sealed_sender::UnsealedPayload> open_for(const Receiver& r, const json& envelope) {
  return sealed_sender::open_with_keys(r.ik.private_key, r.ik.public_key, r.user_id, r.device_id, envelope);
}

TEST(SealedSender, OpensForTheAddressedDeviceAndReturnsTheSender) {
  Receiver r;
  Sender s;
  // The certificate has to exist before the envelope, since it travels inside the encrypted
  // payload.
  const std::string cert = certificate(s.sik.seed, "7", r.device_id, kInnerCanonical);
  const json env = seal(r.ik.public_key, "7", r.device_id, as_bytes(payload_text(s, cert, kInnerCanonical)));

  auto opened = open_for(r, env);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->sender_login, "alice");
  EXPECT_EQ(opened->sender_device_id, "phone");
  EXPECT_EQ(opened->sender_sik_pub, b64(s.sik.public_key));
  EXPECT_EQ(opened->sender_ik_pub, b64(s.ik.public_key));
  // Compares parsed values, so the member order of the returned wire plays no part.
  EXPECT_EQ(opened->inner_wire, json::parse(kInnerCanonical));
}

TEST(SealedSender, OpensThroughTheDeviceIdentity) {
  const Bytes master = p::random_bytes(64);
  auto identity = account::derive_identity(master, std::string("dev-a"));
  ASSERT_TRUE(identity);
  Sender s;
  const std::string cert = certificate(s.sik.seed, "-3", "dev-a", kInnerCanonical);
  // Sealing to the derived ik_public and opening with the identity itself shows that open picks
  // the matching private key. The id -3 also takes a negative number through this path.
  const json env = seal(identity->ik_public, "-3", "dev-a", as_bytes(payload_text(s, cert, kInnerCanonical)));
  auto opened = sealed_sender::open(*identity, -3, "dev-a", env);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->sender_login, "alice");
}

TEST(SealedSender, KeyOrderOfTheInnerWireDoesNotMatter) {
  Receiver r;
  Sender s;
  // The sender signed the canonical form; the payload carries the members in another order.
  const std::string cert = certificate(s.sik.seed, "7", r.device_id, kInnerCanonical);
  // The signature covers the sorted text while the payload carries the shuffled one, so opening
  // succeeds only if the wire is brought to canonical form before it is hashed.
  const json env = seal(r.ik.public_key, "7", r.device_id, as_bytes(payload_text(s, cert, kInnerShuffled)));
  auto opened = open_for(r, env);
  ASSERT_TRUE(opened) << opened.error();
}

TEST(SealedSender, NegativeUserIdIsWrittenWithItsSign) {
  Receiver r;
  // Lies below the 32-bit minimum of -2147483648, so an id narrowed on the way to text would no
  // longer match the literal used for sealing.
  r.user_id = -9000000000LL;
  Sender s;
  const std::string cert = certificate(s.sik.seed, "-9000000000", r.device_id, kInnerCanonical);
  const json env =
      seal(r.ik.public_key, "-9000000000", r.device_id, as_bytes(payload_text(s, cert, kInnerCanonical)));
  EXPECT_TRUE(open_for(r, env));
}

TEST(SealedSender, WrongAddresseeFailsDecryption) {
  Receiver r;
  Sender s;
  const std::string cert = certificate(s.sik.seed, "7", r.device_id, kInnerCanonical);
  const json env = seal(r.ik.public_key, "7", r.device_id, as_bytes(payload_text(s, cert, kInnerCanonical)));

  Receiver other_device;  // same account, other identity key and device id
  other_device.device_id = "dev-b";
  // This copy and other_user hold the right private key and derive the right shared secret; what
  // stops them is the associated data, which names another device or user. The fresh other_device
  // differs in its key as well. All three must report the same error.
  Receiver same_key_other_id = r;
  same_key_other_id.device_id = "dev-b";
  Receiver other_user = r;
  other_user.user_id = 8;
  for (const Receiver* who : {&other_device, &same_key_other_id, &other_user}) {
    auto opened = open_for(*who, env);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "sealed envelope decryption failed");
  }
}

TEST(SealedSender, AnyAlteredByteFailsDecryption) {
  Receiver r;
  Sender s;
  const std::string cert = certificate(s.sik.seed, "7", r.device_id, kInnerCanonical);
  const json env = seal(r.ik.public_key, "7", r.device_id, as_bytes(payload_text(s, cert, kInnerCanonical)));
  for (const char* field : {"ct", "nonce"}) {
    const Bytes original = *codec::base64_decode(env[field].get<std::string>());
    // Samples every seventh byte to keep the run short: in the 12-byte nonce those are bytes 0 and
    // 7. One flipped bit is enough for authentication to fail.
    for (std::size_t i = 0; i < original.size(); i += 7) {
      Bytes changed = original;
      changed[i] ^= 0x01;
      json bad = env;
      bad[field] = b64(changed);
      auto opened = open_for(r, bad);
      ASSERT_FALSE(opened) << field << " byte " << i;
      EXPECT_EQ(opened.error(), "sealed envelope decryption failed");
    }
  }
}

TEST(SealedSender, CertificateBindsTheInnerWireAndTheReceivingDevice) {
  Receiver r;
  Sender s;
  const char changed_inner[] = R"({"ciphertext":"YmFy","header":{"dh":"AA==","n":1,"pn":0},"type":"ratchet","v":3})";
  struct Case {
    std::string cert_device;
    std::string carried_inner;
  };
  const Case cases[] = {
      {r.device_id, changed_inner},  // wire changed after signing
      {"dev-b", kInnerCanonical},    // signed for another receiving device
  };
  for (const Case& c : cases) {
    // The signature is always made over kInnerCanonical, and the envelope is sealed to the right
    // device in both cases. Decryption therefore succeeds, and the error must come from the
    // certificate check.
    const std::string cert = certificate(s.sik.seed, "7", c.cert_device, kInnerCanonical);
    const json env = seal(r.ik.public_key, "7", r.device_id, as_bytes(payload_text(s, cert, c.carried_inner)));
    auto opened = open_for(r, env);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "sender certificate signature did not verify");
  }
}

TEST(SealedSender, PayloadFieldRules) {
  Receiver r;
  Sender s;
  // Signs the text "null", the canonical form of a JSON null, so that payloads with a null
  // inner_wire can pass the certificate check.
  const std::string cert = certificate(s.sik.seed, "7", r.device_id, "null");
  const std::string sik = b64(s.sik.public_key);
  struct Case {
    std::string payload;
    std::string error;  // empty: opens
  };
  // A required key or signature of the wrong type counts as missing, and an array lacks every
  // member, so the first one looked up is named. A sender_login that is present but not text is
  // let through as an empty string. A null inner_wire counts as present, an absent one does not.
  // "AAAA" decodes to 3 bytes, too short for a key, and is reported as a failed signature.
  const Case cases[] = {
      {"[1,2]", "sealed payload missing required field: sender_login"},
      {R"({"sender_login":"a","sender_device_id":"d","sender_sik_pub":")" + sik + R"(","inner_wire":null})",
       "sealed payload missing required field: cert_signature"},
      {R"({"sender_login":"a","sender_device_id":"d","cert_signature":")" + cert + R"(","inner_wire":null})",
       "sealed payload missing required field: sender_sik_pub"},
      {R"({"sender_login":"a","sender_device_id":"d","sender_sik_pub":5,"cert_signature":")" + cert +
           R"(","inner_wire":null})",
       "sealed payload missing required field: sender_sik_pub"},
      {R"({"sender_login":"a","sender_device_id":"d","sender_sik_pub":")" + sik +
           R"(","cert_signature":7,"inner_wire":null})",
       "sealed payload missing required field: cert_signature"},
      {R"({"sender_login":"a","sender_device_id":"d","sender_sik_pub":")" + sik + R"(","cert_signature":")" +
           cert + R"("})",
       "sealed payload missing required field: inner_wire"},
      {R"({"sender_login":"a","sender_device_id":"d","sender_sik_pub":"AAAA","cert_signature":")" + cert +
           R"(","inner_wire":null})",
       "sender certificate signature did not verify"},
      {R"({"sender_login":5,"sender_device_id":"d","sender_sik_pub":")" + sik + R"(","cert_signature":")" + cert +
           R"(","inner_wire":null,"sender_ik_pub":null})",
       ""},
  };
  for (const Case& c : cases) {
    auto opened = open_for(r, seal(r.ik.public_key, "7", r.device_id, as_bytes(c.payload)));
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->sender_login, "");
      EXPECT_FALSE(opened->sender_ik_pub.has_value());
      EXPECT_TRUE(opened->inner_wire.is_null());
    } else {
      ASSERT_FALSE(opened) << c.payload;
      EXPECT_EQ(opened.error(), c.error) << c.payload;
    }
  }

  auto not_json = open_for(r, seal(r.ik.public_key, "7", r.device_id, as_bytes("hello")));
  ASSERT_FALSE(not_json);
  // The parser's own detail follows the fixed prefix, so just the start is compared.
  EXPECT_EQ(not_json.error().rfind("sealed payload is not JSON: ", 0), 0u) << not_json.error();
}

TEST(SealedSender, NestingOfThePayload) {
  Receiver r;
  Sender s;
  // 200,000 levels inside the inner wire: the payload is not JSON to the reader.
  const std::string deep = test::nested_arrays(200'000);
  // The certificate "AAAA" could not verify, but parsing fails first and that is the error
  // expected.
  auto refused = open_for(r, seal(r.ik.public_key, "7", r.device_id,
                                  as_bytes(payload_text(s, "AAAA", R"({"type":"ratchet","x":)" + deep + "}"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("sealed payload is not JSON: parse error: ", 0), 0u) << refused.error();

  // 100 levels in a member the inner wire's reader ignores: opened, and certified as they came.
  const std::string inner = std::string(R"({"ciphertext":"Zm9v","header":{"dh":"AA==","n":1,"pn":0},"type":"ratchet",)") +
                            R"("v":3,"x":)" + test::nested_arrays(100, "7") + "}";
  // The text can be signed as it stands because its members are already sorted, with x after v.
  // Opening it shows that the unknown member x is part of what gets hashed.
  const std::string cert = certificate(s.sik.seed, "7", r.device_id, inner);
  auto opened = open_for(r, seal(r.ik.public_key, "7", r.device_id, as_bytes(payload_text(s, cert, inner))));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->inner_wire, json::parse(inner));
}

TEST(SealedSender, EnvelopeFieldRules) {
  Receiver r;
  // The payload "{}" has none of the required fields, so this envelope could not open even
  // unchanged. That is enough here, because each case must be refused before the payload is read.
  const json good = seal(r.ik.public_key, "7", r.device_id, as_bytes("{}"));
  struct Case {
    const char* field;
    bool remove;
    json value;
    std::string error;
  };
  // A field that is absent, null or a number gives the same "missing" error. An empty ct is still
  // a string, so it gets past that check and fails as a decryption. A short ephemeral key is
  // reported by its size, a nonce of the wrong size as a failed decryption.
  const Case cases[] = {
      {"eph_pub", true, nullptr, "sealed missing eph_pub"},
      {"eph_pub", false, 5, "sealed missing eph_pub"},
      {"nonce", false, nullptr, "sealed missing nonce"},
      {"ct", true, nullptr, "sealed missing ct"},
      {"eph_pub", false, b64(Bytes(31, 9)), "expected 32 bytes, got 31"},
      {"nonce", false, b64(Bytes(16, 0)), "sealed envelope decryption failed"},
      {"ct", false, "", "sealed envelope decryption failed"},
  };
  for (const Case& c : cases) {
    json env = good;
    if (c.remove) env.erase(c.field);
    else env[c.field] = c.value;
    auto opened = open_for(r, env);
    ASSERT_FALSE(opened) << c.field;
    EXPECT_EQ(opened.error(), c.error) << c.field;
  }
  json bad_b64 = good;
  bad_b64["nonce"] = "not base64!";
  auto opened = open_for(r, bad_b64);
  ASSERT_FALSE(opened);
  // The decoder's error must come through unchanged, so it is taken from the decoder rather than
  // written out.
  EXPECT_EQ(opened.error(), codec::base64_decode("not base64!").error());
  EXPECT_FALSE(open_for(r, json::array()));

  // A 16-byte nonce is refused even when the envelope was sealed with it.
  auto long_nonce = open_for(r, seal(r.ik.public_key, "7", r.device_id, as_bytes("{}"), 16));
  ASSERT_FALSE(long_nonce);
  EXPECT_EQ(long_nonce.error(), "sealed envelope decryption failed");
}

}  // namespace
