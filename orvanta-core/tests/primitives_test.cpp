/*
 * Checks the cryptographic primitives against published answers and then against each other. The
 * Wycheproof tests loop over JSON vector files, and the RFC 7748 and RFC 8032 tests use vectors
 * written out here. The ratchet and message cipher tests recompute their expected values with
 * hkdf_sha256, hmac_sha256 and aead_encrypt, so they mean something only while the vector tests
 * for those three pass. The remaining tests fix what happens at wrong lengths, altered bytes and
 * unusual points, including exact error texts.
 */
#include "orvanta_core/primitives.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace orvanta_core::primitives {
namespace {

using test::hex;
using test::key32;
using test::load_vectors;
using test::unhex;

// Wycheproof marks vectors valid, acceptable or invalid; acceptable ones count as success here, so
// an implementation that refuses them fails these tests.
bool expects_success(const nlohmann::json& t) { return t.at("result") != "invalid"; }

TEST(Wycheproof, X25519) {
  const auto v = load_vectors("wycheproof-x25519_test.json");
  int n = 0;
  for (const auto& g : v.at("testGroups")) {
    for (const auto& t : g.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()));
      auto r = x25519_dh(key32(t.at("private").get<std::string>()), unhex(t.at("public").get<std::string>()));
      if (expects_success(t)) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(hex(r->view()), t.at("shared").get<std::string>());
      } else {
        // An invalid vector passes in either of two ways: the call fails, or it returns something
        // other than the listed secret.
        EXPECT_TRUE(!r.has_value() || hex(r->view()) != t.at("shared").get<std::string>());
      }
      ++n;
    }
  }
  // Guards against a vector file that is empty or cut short, where the loops would run few or no
  // checks and still pass.
  EXPECT_GT(n, 500);
}

TEST(Wycheproof, Ed25519Verify) {
  const auto v = load_vectors("wycheproof-ed25519_test.json");
  int n = 0;
  for (const auto& g : v.at("testGroups")) {
    const Bytes pk = unhex(g.at("publicKey").at("pk").get<std::string>());
    for (const auto& t : g.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()));
      const bool ok = ed25519_verify(pk, unhex(t.at("msg").get<std::string>()), unhex(t.at("sig").get<std::string>()));
      EXPECT_EQ(ok, expects_success(t));
      ++n;
    }
  }
  EXPECT_GT(n, 100);
}

TEST(Wycheproof, HkdfSha256) {
  const auto v = load_vectors("wycheproof-hkdf_sha256_test.json");
  for (const auto& g : v.at("testGroups")) {
    for (const auto& t : g.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()));
      const std::size_t size = t.at("size").get<std::size_t>();
      if (!expects_success(t)) {
        // The only invalid cases ask for more than 255 blocks.
        EXPECT_GT(size, 8160u);
        // HKDF-SHA256 can give at most 255 blocks of 32 bytes, 8160 in all. The size alone must
        // cause the exception, so the other inputs are left empty.
        EXPECT_THROW((void)hkdf_sha256({}, {}, "", size), std::invalid_argument);
        continue;
      }
      const Bytes info = unhex(t.at("info").get<std::string>());
      // The info bytes go in with an explicit length, so zero bytes inside them are kept and do
      // not end the string.
      const auto okm = hkdf_sha256(unhex(t.at("ikm").get<std::string>()), unhex(t.at("salt").get<std::string>()),
                                   std::string_view(reinterpret_cast<const char*>(info.data()), info.size()), size);
      EXPECT_EQ(hex(okm), t.at("okm").get<std::string>());
    }
  }
}

TEST(Wycheproof, HmacSha256) {
  const auto v = load_vectors("wycheproof-hmac_sha256_test.json");
  for (const auto& g : v.at("testGroups")) {
    // Tag sizes are in bits: 128 becomes 16, and only that many leading bytes of the 32-byte MAC
    // are compared.
    const std::size_t tag_bytes = g.at("tagSize").get<std::size_t>() / 8;
    for (const auto& t : g.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()));
      const auto mac = hmac_sha256(unhex(t.at("key").get<std::string>()), unhex(t.at("msg").get<std::string>()));
      const bool match = hex(ByteView(mac).first(tag_bytes)) == t.at("tag").get<std::string>();
      EXPECT_EQ(match, expects_success(t));
    }
  }
}

TEST(Wycheproof, Aes256Gcm) {
  const auto v = load_vectors("wycheproof-aes_gcm_test.json");
  int n = 0;
  for (const auto& g : v.at("testGroups")) {
    // Keeps the groups that fit the fixed sizes of the interface: 32-byte key, 12-byte nonce,
    // 16-byte tag. The fixed-size span over iv below relies on this filter, because it takes
    // kNonceSize bytes whatever the vector's length.
    if (g.at("keySize") != 256 || g.at("ivSize") != 96 || g.at("tagSize") != 128) continue;
    for (const auto& t : g.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()));
      const Key32 key = key32(t.at("key").get<std::string>());
      const Bytes iv = unhex(t.at("iv").get<std::string>());
      const Bytes aad = unhex(t.at("aad").get<std::string>());
      const Bytes msg = unhex(t.at("msg").get<std::string>());
      const Bytes ct_tag = concat({unhex(t.at("ct").get<std::string>()), unhex(t.at("tag").get<std::string>())});
      const std::span<const uint8_t, kNonceSize> nonce(iv.data(), kNonceSize);
      // aead_open takes nonce, ciphertext and tag as one blob; aead_decrypt takes the nonce apart
      // from ciphertext and tag. Both must agree on each vector.
      auto opened = aead_open(key, concat({iv, ct_tag}), ByteView(aad));
      auto decrypted = aead_decrypt(key, nonce, ct_tag, aad);
      Bytes in_place = ct_tag;
      EXPECT_EQ(aead_decrypt_in_place(key, nonce, in_place, aad), expects_success(t));
      if (expects_success(t)) {
        EXPECT_EQ(hex(ByteView(in_place).first(msg.size())), hex(msg));
        // The buffer for sealing is the message plus room for the tag; the 0xee filler shows that
        // encryption writes the whole tag and does not rely on what stood there.
        in_place = concat({msg, Bytes(kTagSize, 0xee)});
        aead_encrypt_in_place(key, nonce, in_place, aad);
        EXPECT_EQ(hex(in_place), hex(ct_tag));
        EXPECT_EQ(hex(aead_encrypt(key, nonce, msg, aad)), hex(ct_tag));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(hex(*opened), hex(msg));
        ASSERT_TRUE(decrypted.has_value());
      } else {
        EXPECT_FALSE(opened.has_value());
        EXPECT_FALSE(decrypted.has_value());
      }
      ++n;
    }
  }
  EXPECT_GT(n, 50);
}

// RFC 7748 section 5.2.
TEST(Rfc7748, ScalarMultVectors) {
  // The scalars are raw: the first starts with 0xa5, whose low three bits are 101, so x25519_dh
  // has to clamp them itself. The second u ends in 0x93, with the top bit set, which RFC 7748 says
  // to ignore.
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto r = x25519_dh(key32(c.scalar), unhex(c.u));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(hex(r->view()), c.out);
  }
}

TEST(Rfc7748, IteratedThousandTimes) {
  Key32 k = key32("0900000000000000000000000000000000000000000000000000000000000000");
  Bytes u = unhex("0900000000000000000000000000000000000000000000000000000000000000");
  for (int i = 1; i <= 1000; ++i) {
    auto r = x25519_dh(k, u);
    ASSERT_TRUE(r.has_value());
    // The old scalar becomes the next u, so it must be saved before k is overwritten with the
    // result.
    u = to_bytes(k.view());
    k = *r;
    if (i == 1) {
      EXPECT_EQ(hex(k.view()), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k.view()), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Rfc7748, DiffieHellmanAgreement) {
  const Key32 a = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto ab = x25519_dh(a, x25519_public(b));
  const auto ba = x25519_dh(b, x25519_public(a));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(ba->view()), hex(ab->view()));
}

// RFC 8032 section 7.1, tests 1-3 and SHA(abc).
TEST(Rfc8032, SignAndVerify) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    const auto kp = ed25519_keypair_from_seed(key32(c.seed));
    EXPECT_EQ(hex(kp.public_key), c.pub);
    const Bytes msg = unhex(c.msg);
    // Ed25519 signing uses no randomness, so the signature can be compared with the published one
    // byte for byte.
    const auto sig = ed25519_sign(kp.seed, msg);
    EXPECT_EQ(hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(kp.public_key, msg, sig));
    Bytes flipped(sig.begin(), sig.end());
    // Steps of 7 touch ten bytes, 0 to 28 in R and 35 to 63 in s. Each bit is flipped back, so one
    // bit at a time is wrong.
    for (std::size_t i = 0; i < flipped.size(); i += 7) {
      flipped[i] ^= 0x01;
      EXPECT_FALSE(ed25519_verify(kp.public_key, msg, flipped)) << "bit flipped at byte " << i;
      flipped[i] ^= 0x01;
    }
  }
}

TEST(Ed25519Verify, RejectsMalformedInputs) {
  const auto kp = ed25519_keypair_from_seed(key32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const Bytes msg = {1, 2, 3};
  const auto sig = ed25519_sign(kp.seed, msg);
  const Bytes good_sig(sig.begin(), sig.end());
  const Bytes pk(kp.public_key.begin(), kp.public_key.end());
  // s + L: the same point equation, but s is not reduced.
  Bytes s_plus_l = good_sig;
  // The group order L in little-endian form, the same form s has in the last 32 bytes of a
  // signature.
  const Bytes L = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds L to s byte by byte, lowest first: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. As s is
  // below L, the sum stays under 2^254 and nothing carries out of the last byte.
  for (int i = 0; i < 32; ++i) {
    unsigned v = s_plus_l[32 + i] + L[i] + carry;
    s_plus_l[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  Bytes s_is_l = good_sig;
  std::copy(L.begin(), L.end(), s_is_l.begin() + 32);
  struct Case {
    const char* name;
    Bytes key, sig;
  } cases[] = {
      {"31-byte key", Bytes(pk.begin(), pk.end() - 1), good_sig},
      {"33-byte key", concat({pk, Bytes{0}}), good_sig},
      {"63-byte signature", pk, Bytes(good_sig.begin(), good_sig.end() - 1)},
      {"65-byte signature", pk, concat({good_sig, Bytes{0}})},
      {"s equal to L", pk, s_is_l},
      {"s above L", pk, s_plus_l},
      {"key not on the curve", unhex("0200000000000000000000000000000000000000000000000000000000000000"), good_sig},
  };
  // The unchanged inputs must pass first, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(ed25519_verify(pk, msg, good_sig));
  for (const auto& c : cases) EXPECT_FALSE(ed25519_verify(c.key, msg, c.sig)) << c.name;
}

TEST(Ed25519Verify, AcceptsSmallOrderKeyAndR) {
  // Identity point as key and R, s = 0: [0]B - [k]A is the identity, whose encoding is R.
  const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes sig = concat({identity, Bytes(32, 0)});
  // The message feeds only k, and any multiple of the identity is the identity, so both messages
  // verify. A verifier that refuses small-order points would fail here.
  EXPECT_TRUE(ed25519_verify(identity, as_bytes("any message"), sig));
  EXPECT_TRUE(ed25519_verify(identity, {}, sig));
}

TEST(Ed25519Verify, RejectsNonCanonicalKeyEncodings) {
  // The identity's signature (R = identity, s = 0) verifies under any encoding of a key whose
  // multiples are all the identity, so only the decoding of the key can refuse these.
  const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes sig = concat({identity, Bytes(32, 0)});
  // Encodings are little-endian with the sign of x in the top bit of the last byte. The lowest
  // byte of p = 2^255 - 19 is 0xed, so 0xee is p + 1, which would reduce to y = 1; the sign bit
  // turns a final 0x00 into 0x80 and 0x7f into 0xff.
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 1, x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"y = p - 1, x = 0 with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ed25519_verify(unhex(c.key), as_bytes("any message"), sig)) << c.name;
    EXPECT_FALSE(ed25519_verify(unhex(c.key), {}, sig)) << c.name;
  }
}

TEST(Aead, OpenLengthsAndTampering) {
  const Key32 key = key32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Below 12 bytes there is not even a nonce, and the error says so; from 12 to 27 bytes the nonce
  // is there but not a whole tag, which reads as a failed decryption.
  EXPECT_EQ(aead_open(key, Bytes(11, 0)).error(), "blob too short");
  EXPECT_EQ(aead_open(key, Bytes(12, 0)).error(), "aead decrypt failed");
  EXPECT_EQ(aead_open(key, Bytes(27, 0)).error(), "aead decrypt failed");

  // The smallest blob that can open: 12 bytes of nonce and 16 of tag around an empty plaintext.
  const Bytes empty_sealed = aead_seal(key, {});
  ASSERT_EQ(empty_sealed.size(), 28u);
  ASSERT_TRUE(aead_open(key, empty_sealed).has_value());
  EXPECT_TRUE(aead_open(key, empty_sealed)->empty());

  const Bytes pt = {'h', 'e', 'l', 'l', 'o'};
  const Bytes ad = {'a', 'd'};
  const Bytes sealed = aead_seal(key, pt, ByteView(ad));
  EXPECT_EQ(sealed.size(), pt.size() + kSealOverhead);
  EXPECT_NE(sealed, aead_seal(key, pt, ByteView(ad))) << "nonce must be fresh";
  ASSERT_TRUE(aead_open(key, sealed, ByteView(ad)).has_value());
  EXPECT_EQ(aead_open(key, sealed, ByteView(Bytes{'a', 'e'})).error(), "aead decrypt failed");
  EXPECT_EQ(aead_open(key, sealed).error(), "aead decrypt failed");
  // Covers all 33 bytes: nonce 0 to 11, ciphertext 12 to 16, tag 17 to 32. A change in any one
  // gives the same error text.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_EQ(aead_open(key, bad, ByteView(ad)).error(), "aead decrypt failed") << "byte " << i;
  }
  // Absent and empty associated data are the same.
  const Bytes no_ad = aead_seal(key, pt);
  EXPECT_TRUE(aead_open(key, no_ad, ByteView()).has_value());

  // In place: a buffer shorter than a tag never opens and cannot be sealed into.
  const std::array<uint8_t, kNonceSize> nonce{};
  // Failure differs by direction: opening returns false, as it does for input that does not
  // authenticate, while sealing throws, because the caller must provide a buffer with room for the
  // tag.
  Bytes short_buf(kTagSize - 1, 0);
  EXPECT_FALSE(aead_decrypt_in_place(key, nonce, short_buf, {}));
  EXPECT_THROW(aead_encrypt_in_place(key, nonce, short_buf, {}), std::invalid_argument);
}

TEST(RatchetSteps, MatchTheirDefinitions) {
  const Key32 ck = key32("2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40");
  const auto [next, mk] = chain_step(ck);
  // The chain key is the HMAC key, and one input byte separates the outputs: 0x02 gives the next
  // chain key, 0x01 the message key.
  EXPECT_EQ(hex(next.view()), hex(hmac_sha256(ck.view(), Bytes{0x02})));
  EXPECT_EQ(hex(mk.view()), hex(hmac_sha256(ck.view(), Bytes{0x01})));
  EXPECT_NE(next, mk);

  const Key32 rk = key32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes dh = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The old root key is the salt and the DH result the input key material; the 64 bytes of output
  // split into the new root key and the chain key. The label is part of the derivation, so
  // changing it changes both keys.
  const auto okm = hkdf_sha256(dh, rk.view(), "OrvantaChats/RootKDF/v1", 64);
  const auto [root, chain] = root_kdf(rk, dh);
  EXPECT_EQ(hex(root.view()), hex(ByteView(okm).first(32)));
  EXPECT_EQ(hex(chain.view()), hex(ByteView(okm).subspan(32)));
}

TEST(MessageCipher, UsesDerivedKeyAndNonce) {
  const Key32 mk = key32("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");
  // 44 bytes are 32 for the AES key and 12 for the nonce, with a salt of 32 zero bytes.
  const auto okm = hkdf_sha256(mk.view(), Bytes(32, 0), "OrvantaChats/MessageKey/v1", 44);
  const auto m = message_key_material(mk);
  EXPECT_EQ(hex(m.aes_key.view()), hex(ByteView(okm).first(32)));
  EXPECT_EQ(hex(m.nonce.view()), hex(ByteView(okm).subspan(32)));

  const Bytes pt = {1, 2, 3, 4, 5, 6, 7};
  const Bytes ad = {9, 9};
  // The nonce is derived from mk and is not part of the output: 7 bytes become 7 + 16 = 23. Since
  // key and nonce both follow from mk, a message key must encrypt only one message; GCM breaks
  // when a nonce repeats under one key.
  const Bytes ct = message_encrypt(mk, pt, ad);
  ASSERT_EQ(ct.size(), pt.size() + kTagSize);
  // Independent check of the layout with the bare cipher.
  EXPECT_EQ(hex(ct), hex(aead_encrypt(m.aes_key, std::span<const uint8_t, 12>(m.nonce.data(), 12), pt, ad)));
  auto back = message_decrypt(mk, ct, ad);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(hex(*back), hex(pt));
  EXPECT_EQ(message_decrypt(mk, ct, Bytes{9}).error(), "aead decrypt failed");
  // Fifteen bytes cannot hold a tag, and the error is the same as for a failed check.
  EXPECT_EQ(message_decrypt(mk, Bytes(15, 0), ad).error(), "aead decrypt failed");
}

TEST(X25519, LengthAndZeroRules) {
  const auto kp = x25519_generate();
  EXPECT_EQ(kp.public_key, x25519_public(kp.private_key));
  EXPECT_EQ(x25519_dh(kp.private_key, Bytes(33, 1)).error(), "expected 32 bytes, got 33");
  EXPECT_EQ(x25519_dh(kp.private_key, Bytes(0)).error(), "expected 32 bytes, got 0");
  // An all-zero public value is a success and gives an all-zero secret; a caller that wants to
  // refuse such a result must test for it.
  auto zero = x25519_dh(kp.private_key, Bytes(32, 0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(hex(zero->view()), std::string(64, '0'));
  EXPECT_EQ(to_array32(Bytes(31)).error(), "expected 32 bytes, got 31");
  EXPECT_TRUE(to_array32(Bytes(32, 7)).has_value());
}

}  // namespace
}  // namespace orvanta_core::primitives
