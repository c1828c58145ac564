// OPAQUE: the building blocks and the protocol against the published vectors, and the
// client's four operations with the product configuration.
#include "orvanta_core/opaque_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fstream>
#include <string>

namespace {

using namespace orvanta_core;
using nlohmann::json;

json load_vectors(const std::string& name) {
  std::ifstream in(std::string(ORVANTA_VECTORS_DIR) + "/" + name);
  // This helper returns a value, so gtest's ASSERT macros cannot be used in it. The exception
  // fails the calling test and names the file.
  if (!in) throw std::runtime_error("missing vector file " + name);
  return json::parse(in);
}

Bytes unhex(const std::string& text) {
  // The spare byte keeps the buffer non-empty for an empty text, which is valid and gives empty
  // Bytes. The resize below cuts the buffer to the decoded length.
  Bytes out(text.size() / 2 + 1);
  std::size_t len = 0;
  // No characters are set to be ignored, and the decoded length must account for the whole text.
  // Stray characters and odd lengths such as "abc" therefore throw instead of giving a shortened
  // value.
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr) != 0 ||
      len * 2 != text.size()) {
    throw std::runtime_error("bad hex in vectors: " + text);
  }
  out.resize(len);
  return out;
}

std::string hex(ByteView v) {
  // sodium_bin2hex also writes a closing NUL, so 32 bytes need room for 65 characters; pop_back
  // then removes the NUL. The digits are lower case, and the comparisons with the vectors are by
  // exact text.
  std::string out(v.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), v.data(), v.size());
  out.pop_back();
  return out;
}

Key32 scalar(const std::string& text) { return Key32::from_span(unhex(text)); }

// The test vectors' key stretching is the identity function.
opaque::Config vector_config(const Bytes& context) {
  return opaque::Config{[](ByteView in) -> Result<opaque::Hash> { return opaque::Hash::from_span(in); },
                        context};
}

// Held as std::string so that the case tables below can store them, next to an empty string where
// no particular error is expected.
const std::string kInternal(opaque::kInternalError);
const std::string kInvalidLogin(opaque::kInvalidLoginError);
const std::string kSerialization(opaque::kSerializationError);
const std::string kSize(opaque::kSizeError);
const std::string kReflected(opaque::kReflectedValueError);

// ---- Building blocks ----------------------------------------------------------------------

TEST(OpaqueBuildingBlocks, ExpandMessageXmdSha512MatchesRfc9380) {
  const json v = load_vectors("expand_message_xmd_SHA512_38.json");
  const std::string dst = v["DST"];
  // An empty list would let the loop pass with nothing checked.
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    const std::string msg = t["msg"];
    // The length is a hexadecimal text. With base 16, stoul takes it with or without a 0x prefix,
    // so "0x80" means 128 bytes.
    const std::size_t len = std::stoul(t["len_in_bytes"].get<std::string>(), nullptr, 16);
    auto out = opaque::expand_message_xmd(as_bytes(msg), as_bytes(dst), len);
    ASSERT_TRUE(out) << msg;
    EXPECT_EQ(hex(*out), t["uniform_bytes"].get<std::string>()) << "msg " << msg.substr(0, 20);
  }
}

TEST(OpaqueBuildingBlocks, ExpandMessageXmdRefusesImpossibleLengths) {
  // The output is made of 64-byte SHA-512 blocks numbered by a single byte, so at most 255 blocks
  // or 16,320 bytes can be asked for. That length works, while one byte more and zero are refused.
  EXPECT_FALSE(opaque::expand_message_xmd({}, as_bytes("dst"), 0));
  EXPECT_FALSE(opaque::expand_message_xmd({}, as_bytes("dst"), 255 * 64 + 1));
  EXPECT_TRUE(opaque::expand_message_xmd({}, as_bytes("dst"), 255 * 64));
}

TEST(OpaqueBuildingBlocks, HmacSha512MatchesWycheproof) {
  const json v = load_vectors("wycheproof-hmac_sha512_test.json");
  int checked = 0;
  for (const auto& group : v["testGroups"]) {
    // The group gives its tag size in bits: 256 means that only the first 32 of the 64 MAC bytes
    // are compared.
    const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      const Bytes key = unhex(t["key"]);
      const Bytes msg = unhex(t["msg"]);
      const Bytes tag = unhex(t["tag"]);
      const auto mac = opaque::hmac_sha512(key, {msg});
      // The length checks stand first so that first(tag_bytes) cannot reach past the MAC, and a
      // tag of the wrong length counts as no match.
      const bool match = tag.size() == tag_bytes && tag_bytes <= mac.size() &&
                         constant_time_equal(mac.view().first(tag_bytes), tag);
      // Every result other than "invalid" must match, and an "invalid" one must not, so a MAC that
      // accepted too much would fail here as well.
      EXPECT_EQ(match, t["result"] != "invalid") << "tcId " << t["tcId"];
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(OpaqueBuildingBlocks, HmacSha512JoinsPartsLikeOneMessage) {
  const Bytes key(100, 7);
  // The borders between parts must leave no trace and an empty part must add nothing. The HKDF
  // check below depends on this when it passes block, info and counter as separate parts.
  EXPECT_EQ(opaque::hmac_sha512(key, {as_bytes("ab"), as_bytes(""), as_bytes("cdef")}),
            opaque::hmac_sha512(key, {as_bytes("abcdef")}));
}

TEST(OpaqueBuildingBlocks, HkdfSha512MatchesRfc5869Shape) {
  // RFC 5869 publishes no SHA-512 cases; check Expand against its definition with one block
  // and with the counter carried into the second block.
  const Bytes prk(64, 0x0b);
  const Bytes info = {0xf0, 0xf1};
  auto out = opaque::hkdf_expand(prk, info, 100);
  ASSERT_TRUE(out);
  // Each block is the HMAC of the block before it, the info and a one-byte counter from 1; the
  // first has no block before it. Braces matter here: Bytes{1} is one byte of value 1, while
  // Bytes(1) would be a single zero byte.
  const auto t1 = opaque::hmac_sha512(prk, {info, Bytes{1}});
  const auto t2 = opaque::hmac_sha512(prk, {t1, info, Bytes{2}});
  EXPECT_EQ(hex(ByteView(*out).first(64)), hex(t1));
  // 100 bytes are one whole block of 64 and the first 36 bytes of the second, so cutting the last
  // block short is checked too.
  EXPECT_EQ(hex(ByteView(*out).subspan(64)), hex(t2.view().first(36)));
  EXPECT_FALSE(opaque::hkdf_expand(prk, info, 255 * 64 + 1));
}

TEST(OpaqueBuildingBlocks, OprfBaseModeMatchesRfc9497) {
  const json v = load_vectors("oprf-ristretto255-sha512-base.json").at(0);
  // The entry is picked by position, so a vector file in another order fails here with a clear
  // message and not later on a wrong key.
  ASSERT_EQ(v["identifier"], "ristretto255-SHA512");
  ASSERT_EQ(v["mode"], 0);
  // The server's key is derived from the seed and info rather than read from the file, so the
  // evaluations below also depend on this derivation.
  auto kp = opaque::derive_key_pair(unhex(v["seed"]), unhex(v["keyInfo"]));
  ASSERT_TRUE(kp);
  EXPECT_EQ(hex(kp->private_key), v["skSm"].get<std::string>());
  ASSERT_FALSE(v["vectors"].empty());
  for (const auto& t : v["vectors"]) {
    const Bytes input = unhex(t["Input"]);
    // With the blind taken from the vector the whole exchange can be repeated exactly. The steps
    // feed each other: the blinded element goes to the evaluation, whose result goes to finalize.
    auto b = opaque::blind(input, scalar(t["Blind"]));
    ASSERT_TRUE(b);
    EXPECT_EQ(hex(b->blinded_element), t["BlindedElement"].get<std::string>());
    auto evaluated = opaque::blind_evaluate(kp->private_key, b->blinded_element);
    ASSERT_TRUE(evaluated);
    EXPECT_EQ(hex(*evaluated), t["EvaluationElement"].get<std::string>());
    // finalize needs the same input and the same blind as the blinding step: it removes the blind
    // with the scalar's inverse and then hashes the input with the result.
    auto output = opaque::finalize(input, b->blind, *evaluated);
    ASSERT_TRUE(output);
    EXPECT_EQ(hex(*output), t["Output"].get<std::string>());
  }
}

TEST(OpaqueBuildingBlocks, ElementAndScalarChecks) {
  // 32 zero bytes are the valid encoding of the group's identity. It is refused all the same,
  // because multiplying it by any key gives the identity again.
  const Bytes identity(32, 0);
  EXPECT_FALSE(opaque::is_valid_element(identity));
  Bytes generator(32);
  // Multiplying the base point by one gives the generator, an element known to be valid, from
  // which the wrong encodings below are made.
  crypto_scalarmult_ristretto255_base(generator.data(), Key32::from_span(Bytes{1}).data());
  EXPECT_TRUE(opaque::is_valid_element(generator));
  EXPECT_FALSE(opaque::is_valid_element(ByteView(generator).first(31)));
  Bytes non_canonical = generator;
  // A canonical encoding is a number below 2^255, so the top bit of the last byte must be clear.
  non_canonical[31] |= 0x80;
  EXPECT_FALSE(opaque::is_valid_element(non_canonical));

  // L itself, L - 1, zero and the top bit set.
  Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_FALSE(opaque::is_valid_scalar(order));
  // Scalars are little-endian, so the first byte is the lowest: 0xed becomes 0xec without a
  // borrow. The result is L - 1, the largest scalar allowed; the valid range is 1 to L - 1.
  order[0] -= 1;
  EXPECT_TRUE(opaque::is_valid_scalar(order));
  EXPECT_FALSE(opaque::is_valid_scalar(Bytes(32, 0)));
  EXPECT_FALSE(opaque::is_valid_scalar(Bytes(32, 0xff)));
  EXPECT_TRUE(opaque::is_valid_scalar(Key32::from_span(Bytes{1})));
  // The evaluation of an identity or undecodable element is refused.
  EXPECT_EQ(opaque::blind_evaluate(Key32::from_span(Bytes{1}), identity).error(), kSerialization);
  // The same identity element gives a different error here: the evaluation reports a serialization
  // error, finalize an internal one.
  EXPECT_EQ(opaque::finalize(as_bytes("pw"), Key32::from_span(Bytes{1}), identity).error(), kInternal);
}

TEST(OpaqueBuildingBlocks, Argon2idMatchesIndependentImplementation) {
  // argon2-cffi's hash_secret_raw(bytes(range(64)), b"\0" * 16, time_cost=2,
  // memory_cost=19456, parallelism=1, hash_len=64, type=ID, version=19).
  Bytes input(64);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i);
  // The expected bytes pin all the parameters at once. If the passes, memory, salt or output
  // length changed, the stretched value would change too, and existing registrations would no
  // longer open with their passwords.
  auto out = opaque::argon2id_stretch(input);
  ASSERT_TRUE(out);
  EXPECT_EQ(hex(*out),
            "c0861792b1201a4dba8cda5280f23a5679c981332c43183826a6a04ece581169"
            "b0615eb9c12d1b03afdf6d39813054f1e36fd091d549e27bd306e1411bba7fdf");
}

// ---- RFC 9807's published vectors ----------------------------------------------------------

struct OpaqueVector {
  // The entry's four sections are kept as JSON and decoded from hex where a test uses them; only
  // the identities and the context are decoded in advance.
  json config, inputs, intermediates, outputs;
  opaque::Identities ids;
  Bytes context;
};

std::vector<OpaqueVector> ristretto_vectors(bool fake) {
  std::vector<OpaqueVector> out;
  for (const auto& e : load_vectors("opaque-vectors.json")) {
    // The file marks fake entries with the text "True" and not with a JSON boolean, hence the
    // comparison with a string.
    if (e["config"]["Group"] != "ristretto255" || (e["config"]["Fake"] == "True") != fake) continue;
    OpaqueVector v{e["config"], e["inputs"], e["intermediates"], e["outputs"], {}, unhex(e["config"]["Context"])};
    // An identity that is absent must stay unset and not become an empty one: the protocol then
    // uses the party's public key in its place, which changes the MACs.
    if (v.inputs.contains("client_identity")) v.ids.client = unhex(v.inputs["client_identity"]);
    if (v.inputs.contains("server_identity")) v.ids.server = unhex(v.inputs["server_identity"]);
    out.push_back(std::move(v));
  }
  return out;
}

// at() throws for a missing name, while operator[] on a const object must not be called with one.
std::string in(const OpaqueVector& v, const char* name) { return v.inputs.at(name).get<std::string>(); }
std::string out_of(const OpaqueVector& v, const char* name) { return v.outputs.at(name).get<std::string>(); }

TEST(OpaqueVectors, ThereAreTwoRealAndOneFakeRistrettoEntries) {
  const auto real = ristretto_vectors(false);
  ASSERT_EQ(real.size(), 2u);
  // Exactly one of the two entries has a client identity, so the tests over both cover named
  // parties as well as the default.
  EXPECT_NE(real[0].ids.client.has_value(), real[1].ids.client.has_value());
  EXPECT_EQ(ristretto_vectors(true).size(), 1u);
  for (const auto& v : real) {
    EXPECT_EQ(v.config["KSF"], "Identity");
    EXPECT_EQ(v.config["OPRF"], "ristretto255-SHA512");
  }
}

TEST(OpaqueVectors, ClientReproducesRegistrationAndLogin) {
  for (const auto& v : ristretto_vectors(false)) {
    // Both entries run through the same lines, so the trace is what tells which of them failed.
    SCOPED_TRACE(v.ids.client ? "with identities" : "without identities");
    const auto config = vector_config(v.context);
    const Bytes password = unhex(in(v, "password"));

    auto reg = opaque::create_registration_request(password, scalar(in(v, "blind_registration")));
    ASSERT_TRUE(reg);
    EXPECT_EQ(hex(reg->request), out_of(v, "registration_request"));
    // The server's response comes from the vector and not from the server code, so a fault shared
    // by both sides cannot cancel out. The server test does the same with the client's messages.
    auto fin = opaque::finalize_registration(config, password, reg->state,
                                             unhex(out_of(v, "registration_response")), v.ids,
                                             unhex(in(v, "envelope_nonce")));
    ASSERT_TRUE(fin) << fin.error();
    EXPECT_EQ(hex(fin->record), out_of(v, "registration_upload"));
    EXPECT_EQ(hex(fin->export_key), out_of(v, "export_key"));

    auto ke1 = opaque::generate_ke1(password, scalar(in(v, "blind_login")), unhex(in(v, "client_nonce")),
                                    unhex(in(v, "client_keyshare_seed")));
    ASSERT_TRUE(ke1);
    EXPECT_EQ(hex(ke1->request), out_of(v, "KE1"));
    // KE3 needs the state of the generate_ke1 call whose request the server answered, because it
    // holds the blind and the ephemeral secret. The password is passed again.
    auto ke3 = opaque::generate_ke3(config, password, ke1->state, unhex(out_of(v, "KE2")), v.ids);
    ASSERT_TRUE(ke3) << ke3.error();
    EXPECT_EQ(hex(ke3->ke3), out_of(v, "KE3"));
    EXPECT_EQ(hex(ke3->session_key), out_of(v, "session_key"));
    // Compared with the same vector value as the key from registration: both operations must give
    // the client one and the same export key.
    EXPECT_EQ(hex(ke3->export_key), out_of(v, "export_key"));
  }
}

TEST(OpaqueVectors, ServerReproducesRegistrationAndLogin) {
  for (const auto& v : ristretto_vectors(false)) {
    SCOPED_TRACE(v.ids.client ? "with identities" : "without identities");
    auto kp = opaque::server_key_pair_from_private(unhex(in(v, "server_private_key")));
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex(kp->public_key), in(v, "server_public_key"));
    const Bytes cred_id = unhex(in(v, "credential_identifier"));
    const Bytes oprf_seed = unhex(in(v, "oprf_seed"));

    // Checking this intermediate value first separates a wrong key derivation from a wrong
    // evaluation, which would both show as a wrong response.
    auto oprf_key = opaque::derive_oprf_key(oprf_seed, cred_id);
    ASSERT_TRUE(oprf_key);
    EXPECT_EQ(hex(*oprf_key), v.intermediates["oprf_key"].get<std::string>());

    auto response = opaque::create_registration_response(unhex(out_of(v, "registration_request")),
                                                         kp->public_key, cred_id, oprf_seed);
    ASSERT_TRUE(response);
    EXPECT_EQ(hex(*response), out_of(v, "registration_response"));

    // The three values are given by position, in the order masking nonce, server nonce, keyshare
    // seed. They have the same type, so the compiler would not notice a swap.
    const opaque::ServerLoginRandomness r{unhex(in(v, "masking_nonce")), unhex(in(v, "server_nonce")),
                                          unhex(in(v, "server_keyshare_seed"))};
    // The server takes the context directly, while the client has it in its config. Both must be
    // the same bytes, or the server's MAC will not verify at the client.
    auto ke2 = opaque::generate_ke2(v.context, *kp, unhex(out_of(v, "registration_upload")), cred_id,
                                    oprf_seed, unhex(out_of(v, "KE1")), v.ids, r);
    ASSERT_TRUE(ke2) << ke2.error();
    EXPECT_EQ(hex(ke2->ke2), out_of(v, "KE2"));
    // The state kept from generate_ke2 is what the client's MAC is checked against; the session
    // key comes back only if it matches.
    auto session = opaque::server_finish(ke2->state, unhex(out_of(v, "KE3")));
    ASSERT_TRUE(session);
    EXPECT_EQ(hex(*session), out_of(v, "session_key"));
  }
}

TEST(OpaqueVectors, ServerAnswersUnknownUserWithFakeRecord) {
  for (const auto& v : ristretto_vectors(true)) {
    auto kp = opaque::server_key_pair_from_private(unhex(in(v, "server_private_key")));
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex(kp->public_key), in(v, "server_public_key"));
    // The function is used here only to compute a public key from a private one; the key pair is
    // the client's.
    auto client = opaque::server_key_pair_from_private(unhex(in(v, "client_private_key")));
    ASSERT_TRUE(client);
    EXPECT_EQ(hex(client->public_key), in(v, "client_public_key"));

    const Bytes record = opaque::fake_record(client->public_key, unhex(in(v, "masking_key")));
    const opaque::ServerLoginRandomness r{unhex(in(v, "masking_nonce")), unhex(in(v, "server_nonce")),
                                          unhex(in(v, "server_keyshare_seed"))};
    // In a fake entry KE1 is among the inputs, whereas the real entries list it as an output. No
    // login is finished here; only the bytes of KE2 are compared.
    auto ke2 = opaque::generate_ke2(v.context, *kp, record, unhex(in(v, "credential_identifier")),
                                    unhex(in(v, "oprf_seed")), unhex(in(v, "KE1")), v.ids, r);
    ASSERT_TRUE(ke2) << ke2.error();
    EXPECT_EQ(hex(ke2->ke2), out_of(v, "KE2"));
  }
}

// Every byte of KE2 is covered by the server's MAC or the envelope: changing any byte fails.
TEST(OpaqueVectors, TamperedCredentialResponseIsRefused) {
  const auto v = ristretto_vectors(false).at(0);
  const auto config = vector_config(v.context);
  const Bytes password = unhex(in(v, "password"));
  auto ke1 = opaque::generate_ke1(password, scalar(in(v, "blind_login")), unhex(in(v, "client_nonce")),
                                  unhex(in(v, "client_keyshare_seed")));
  ASSERT_TRUE(ke1);
  const Bytes ke2 = unhex(out_of(v, "KE2"));

  struct Case {
    const char* field;
    std::size_t offset;
    std::string error;  // empty: any failure (a changed element may or may not still decode)
  };
  // The offsets follow the 320 bytes of KE2: evaluated element 0-31, masking nonce 32-63, masked
  // server key 64-95, envelope nonce 96-127, envelope tag 128-191, server nonce 192-223, keyshare
  // 224-255 and MAC 256-319.
  const std::vector<Case> cases = {
      {"evaluated element", 5, ""},       {"masking nonce", 32, kInvalidLogin},
      {"masked server key", 64, kInvalidLogin}, {"masked envelope nonce", 96, kInvalidLogin},
      {"masked envelope tag", 190, kInvalidLogin}, {"server nonce", 192, kInvalidLogin},
      {"server keyshare", 230, ""},       {"server mac", 319, kInvalidLogin},
  };
  for (const auto& c : cases) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x40}}) {
      // A fresh copy in each round means that exactly one bit differs from the good message.
      Bytes bad = ke2;
      bad[c.offset] ^= bit;
      auto r = opaque::generate_ke3(config, password, ke1->state, bad, v.ids);
      ASSERT_FALSE(r) << c.field;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error(), c.error) << c.field;
      }
    }
  }

  // Identities the server did not use, and a changed context, fail as a wrong password does.
  opaque::Identities other = v.ids;
  other.server = to_bytes(as_bytes("mallory"));
  EXPECT_EQ(opaque::generate_ke3(config, password, ke1->state, ke2, other).error(), kInvalidLogin);
  EXPECT_EQ(opaque::generate_ke3(vector_config({}), password, ke1->state, ke2, v.ids).error(), kInvalidLogin);
  // The unchanged message still succeeds with the same state. This shows that the failures above
  // came from the changes, and that a failed attempt does not use up the state.
  EXPECT_TRUE(opaque::generate_ke3(config, password, ke1->state, ke2, v.ids));
}

TEST(OpaqueVectors, ServerRefusesWrongKe3) {
  const auto v = ristretto_vectors(false).at(0);
  auto kp = opaque::server_key_pair_from_private(unhex(in(v, "server_private_key")));
  ASSERT_TRUE(kp);
  const opaque::ServerLoginRandomness r{unhex(in(v, "masking_nonce")), unhex(in(v, "server_nonce")),
                                        unhex(in(v, "server_keyshare_seed"))};
  auto ke2 = opaque::generate_ke2(v.context, *kp, unhex(out_of(v, "registration_upload")),
                                  unhex(in(v, "credential_identifier")), unhex(in(v, "oprf_seed")),
                                  unhex(out_of(v, "KE1")), v.ids, r);
  ASSERT_TRUE(ke2);
  Bytes ke3 = unhex(out_of(v, "KE3"));
  // A flipped bit leaves the length right, so the MAC comparison fails. One byte less is reported
  // as a size error instead, before it can count as a wrong login.
  ke3[10] ^= 1;
  EXPECT_EQ(opaque::server_finish(ke2->state, ke3).error(), kInvalidLogin);
  EXPECT_EQ(opaque::server_finish(ke2->state, ByteView(ke3).first(63)).error(), kSize);
  // An undecodable or identity element in KE1 is refused before any work.
  Bytes ke1 = unhex(out_of(v, "KE1"));
  // KE1 is the blinded element, the nonce and the keyshare, 32 bytes each. Zeroing from byte 64
  // turns the keyshare into the identity and leaves the rest valid.
  std::fill(ke1.begin() + 64, ke1.end(), 0);
  EXPECT_EQ(opaque::generate_ke2(v.context, *kp, unhex(out_of(v, "registration_upload")),
                                 unhex(in(v, "credential_identifier")), unhex(in(v, "oprf_seed")), ke1,
                                 v.ids, r)
                .error(),
            kSerialization);
}

// ---- The client's operations with the product configuration --------------------------------

// A development-style server: one key pair, one OPRF seed, one stored record.
struct TestServer {
  // The key pair is new for each TestServer, so a record can be used only with the instance it was
  // registered at.
  opaque::KeyPair keys = opaque::generate_server_key_pair();
  Bytes oprf_seed = Bytes(64, 0x5e);
  Bytes credential_id = to_bytes(as_bytes("alice"));

  Bytes registration_response(ByteView request) const {
    auto r = opaque::create_registration_response(request, keys.public_key, credential_id, oprf_seed);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
  opaque::ServerLogin ke2(ByteView record, ByteView ke1) const {
    // The empty context and unset identities must match what the client's login operations use;
    // any difference would fail as a wrong password.
    auto r = opaque::generate_ke2({}, keys, record, credential_id, oprf_seed, ke1, {});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }
};

// Runs a whole registration and returns the record for the server to store. It throws where no
// record exists; the size checks only mark the test as failed, since ASSERT cannot be used in a
// function with a result.
Bytes register_user(const TestServer& server, ByteView password, SecretArray<64>* export_key = nullptr) {
  auto start = registration_start(password);
  EXPECT_EQ(start.request.size(), 32u);
  auto fin = registration_finish(password, start.state, server.registration_response(start.request));
  if (!fin) throw std::runtime_error(fin.error());
  // The record is the client's public key (32 bytes), the masking key (64) and the envelope (96).
  EXPECT_EQ(fin->record.size(), 192u);
  if (export_key) *export_key = fin->export_key;
  return fin->record;
}

class OpaqueClient : public ::testing::Test {
 protected:
  // One registration with the real Argon2id configuration serves the whole suite.
  static void SetUpTestSuite() {
    // The order matters: register_user reads the server and fills the export key, so both must
    // exist before the record is made.
    server_ = new TestServer;
    export_key_ = new SecretArray<64>;
    record_ = new Bytes(register_user(*server_, as_bytes(kPassword), export_key_));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete export_key_;
    delete record_;
  }
  static constexpr std::string_view kPassword = "correct horse battery staple";
  // All tests of the suite share these objects, so a test must copy what it wants to change.
  static TestServer* server_;
  static SecretArray<64>* export_key_;
  static Bytes* record_;
};

TestServer* OpaqueClient::server_ = nullptr;
SecretArray<64>* OpaqueClient::export_key_ = nullptr;
Bytes* OpaqueClient::record_ = nullptr;

TEST_F(OpaqueClient, LoginAfterRegistrationAgreesOnBothKeys) {
  auto start = login_start(as_bytes(kPassword));
  // Blinded element, client nonce and client keyshare, 32 bytes each.
  ASSERT_EQ(start.request.size(), 96u);
  ASSERT_EQ(start.state.size(), 192u);
  auto server_login = server_->ke2(*record_, start.request);
  ASSERT_EQ(server_login.ke2.size(), 320u);
  auto fin = login_finish(as_bytes(kPassword), start.state, server_login.ke2);
  ASSERT_TRUE(fin) << fin.error();
  EXPECT_EQ(fin->finalization.size(), 64u);
  // The key from login must equal the one from registration, or data encrypted under it could not
  // be opened after a later login.
  EXPECT_EQ(fin->export_key, *export_key_);
  auto server_session = opaque::server_finish(server_login.state, fin->finalization);
  ASSERT_TRUE(server_session);
  // Neither side sends the session key: each derives its own, and the server gives its key out
  // only after checking the client's finalization.
  EXPECT_EQ(*server_session, fin->session_key);
}

TEST_F(OpaqueClient, WrongPasswordFailsToValidate) {
  auto start = login_start(as_bytes("correct horse battery stapler"));
  // The server answers a wrong password like a right one, since it sees only a blinded value. The
  // mismatch appears at the client, when the envelope does not open.
  auto server_login = server_->ke2(*record_, start.request);
  auto fin = login_finish(as_bytes("correct horse battery stapler"), start.state, server_login.ke2);
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error(), kInvalidLogin);
}

TEST_F(OpaqueClient, MalformedCredentialResponsesFailBeforeKeyStretching) {
  auto start = login_start(as_bytes(kPassword));
  const Bytes good = server_->ke2(*record_, start.request).ke2;
  const Bytes blinded(start.request.begin(), start.request.begin() + 32);
  Bytes reflected = good;
  // Puts the client's own blinded element where the server's evaluation belongs, as if the server
  // had applied no key at all.
  std::copy(blinded.begin(), blinded.end(), reflected.begin());
  Bytes identity = good;
  std::fill_n(identity.begin(), 32, 0);
  Bytes undecodable = good;
  std::fill_n(undecodable.begin(), 32, 0xff);
  Bytes bad_keyshare = good;
  // The server's keyshare starts at byte 224. The evaluated element stays good, so this case gets
  // past the element checks.
  std::fill_n(bad_keyshare.begin() + 224, 32, 0xff);

  struct Case {
    const char* name;
    Bytes response;
    std::string error;
  };
  // The errors show the order of the checks. The element is read first, so 31 bytes give an
  // internal error; 40 bytes hold a whole element and fail only on the total size.
  const std::vector<Case> cases = {
      {"empty", {}, kInternal},
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), kInternal},
      {"40 bytes", Bytes(good.begin(), good.begin() + 40), kSize},
      {"one byte short", Bytes(good.begin(), good.end() - 1), kSize},
      {"one byte long", concat({good, Bytes{0}}), kSize},
      {"undecodable element", undecodable, kInternal},
      {"identity element", identity, kInternal},
      {"reflected element", reflected, kReflected},
      {"undecodable keyshare", bad_keyshare, kSerialization},
  };
  for (const auto& c : cases) {
    auto fin = login_finish(as_bytes(kPassword), start.state, c.response);
    ASSERT_FALSE(fin) << c.name;
    EXPECT_EQ(fin.error(), c.error) << c.name;
  }
  // The text is written out in full, line break included, so that a changed wording of the
  // constant fails here.
  EXPECT_EQ(kReflected,
            "This error occurs when the client detects that the server has\n"
            "reflected the OPRF value (beta == alpha)");

  // A state of the wrong size, or with an undecodable blind.
  EXPECT_EQ(login_finish(as_bytes(kPassword), start.state.view().first(191), good).error(), kSize);
  SecretArray<192> zero_state;
  // The state has the right size and the response is the good one, so the error comes from the
  // blind in the state.
  EXPECT_EQ(login_finish(as_bytes(kPassword), zero_state, good).error(), kSerialization);
}

TEST_F(OpaqueClient, MalformedRegistrationResponsesAreRefused) {
  auto start = registration_start(as_bytes(kPassword));
  const Bytes good = server_->registration_response(start.request);
  Bytes reflected = good;
  // The request is exactly 32 bytes, so the copy replaces the evaluated element and leaves the
  // server's public key behind it as it was.
  std::copy(start.request.begin(), start.request.end(), reflected.begin());
  Bytes bad_server_key = good;
  std::fill_n(bad_server_key.begin() + 32, 32, 0);

  struct Case {
    const char* name;
    Bytes response;
    std::string error;
  };
  // As at login, the element is read before the total size is checked: 31 bytes are an internal
  // error, while 32 bytes are a whole element with no server key and fail on size. A complete
  // response is 64 bytes.
  const std::vector<Case> cases = {
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), kInternal},
      {"undecodable element", concat({Bytes(32, 0xff), ByteView(good).subspan(32)}), kInternal},
      {"element only", Bytes(good.begin(), good.begin() + 32), kSize},
      {"40 bytes", Bytes(good.begin(), good.begin() + 40), kSize},
      {"one byte long", concat({good, Bytes{0}}), kSize},
      {"identity server key", bad_server_key, kSerialization},
      {"reflected element", reflected, kReflected},
  };
  for (const auto& c : cases) {
    auto fin = registration_finish(as_bytes(kPassword), start.state, c.response);
    ASSERT_FALSE(fin) << c.name;
    EXPECT_EQ(fin.error(), c.error) << c.name;
  }
  EXPECT_EQ(registration_finish(as_bytes(kPassword), start.state.view().first(63), good).error(), kSize);
}

TEST(OpaqueClientLimits, PasswordLengthIsLimitedTo65535Bytes) {
  const TestServer server;
  // The OPRF's final hash takes the input's length as a two-byte number, so 65,535 is the longest
  // password it can express.
  const Bytes longest(65535, 'p');
  SecretArray<64> export_key;
  const Bytes record = register_user(server, longest, &export_key);
  auto start = login_start(longest);
  auto fin = login_finish(longest, start.state, server.ke2(record, start.request).ke2);
  ASSERT_TRUE(fin) << fin.error();
  EXPECT_EQ(fin->export_key, export_key);

  // One byte more: the starts still work, both finishes fail.
  const Bytes too_long(65536, 'p');
  auto reg = registration_start(too_long);
  auto reg_fin = registration_finish(too_long, reg.state, server.registration_response(reg.request));
  ASSERT_FALSE(reg_fin);
  EXPECT_EQ(reg_fin.error(), kInternal);
  auto login = login_start(too_long);
  auto login_fin = login_finish(too_long, login.state, server.ke2(record, login.request).ke2);
  ASSERT_FALSE(login_fin);
  // The record belongs to the 65,535-byte password, so a mismatch would be reported as an invalid
  // login. The internal error shows that the length itself was refused.
  EXPECT_EQ(login_fin.error(), kInternal);
}

TEST(OpaqueClientLimits, StartsDrawFreshRandomness) {
  const auto a = registration_start(as_bytes("same"));
  const auto b = registration_start(as_bytes("same"));
  // Equal requests for equal passwords would let an observer link them; the random blind prevents
  // that.
  EXPECT_NE(a.request, b.request);
  EXPECT_FALSE(a.state == b.state);
  EXPECT_EQ(a.state.size(), 64u);
  const auto c = login_start(as_bytes("same"));
  const auto d = login_start(as_bytes("same"));
  EXPECT_NE(c.request, d.request);
  // Blinded element, nonce and ephemeral key all differ.
  for (std::size_t off : {0u, 32u, 64u}) {
    EXPECT_NE(Bytes(c.request.begin() + off, c.request.begin() + off + 32),
              Bytes(d.request.begin() + off, d.request.begin() + off + 32));
  }
  // The empty password is a valid input as well.
  EXPECT_EQ(registration_start({}).request.size(), 32u);
}

}  // namespace
