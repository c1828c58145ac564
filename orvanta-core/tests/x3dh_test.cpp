/*
 * Runs both ends of a key agreement in one process: alice initiates from a bundle built out of
 * bob's prekey store, and bob responds with his identity, that store and the header alice made.
 * The fixture's store begins with signed prekey 1 and three one-time prekeys numbered from 1,
 * which is where the ids and counts in the tests come from. A successful response takes the
 * one-time prekey it used out of the store it was given, so the order of respond calls within a
 * test matters. Failures are compared by their exact error text, which also pins down which check
 * fires first.
 */
#include "orvanta_core/x3dh.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/session.hpp"
#include "test_identity.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvanta_core;
using nlohmann::json;

std::string b64(ByteView v) { return codec::base64_encode(v); }

// Device is one responder device: its identity and prekey store, with a clock the test moves.
struct Device {
  account::Identity identity = test::random_identity();
  prekeys::PrekeyStore store;
  double now = 1'700'000'000.0;
  // The returned function holds a pointer to this Device and reads now when called, so a test that
  // moves now is seen at once. The Device must stay in place while such a clock is in use.
  prekeys::Clock clock() {
    return [this] { return now; };
  }

  // The store starts with one signed prekey and three one-time prekeys, made with the clock at its
  // initial value. Tests about age measure from that moment.
  Device() {
    prekeys::current_signed_prekey(store, identity, false, clock());
    prekeys::generate_one_time_prekeys(store, 3);
  }

  // server_reply is the "identity" object and one "devices" entry as the server would send them.
  std::pair<json, json> server_reply(bool with_opk, std::size_t opk_index = 0) const {
    // The signature is made with sik over the raw bytes of ik_public, not over their base64 text.
    // Replacing either key alone therefore breaks it.
    json ident = {{"ik", b64(identity.ik_public)},
                  {"identity_signature", b64(primitives::ed25519_sign(identity.sik, identity.ik_public))},
                  {"sik", b64(identity.sik_public)}};
    json device = {{"spk_id", store.spk->key_id}, {"spk", b64(store.spk->pub)},
                   {"spk_signature", b64(store.spk->signature)}};
    // opk_index must be below the number of stored one-time prekeys. The key is only read here and
    // stays in the store until respond uses it, so repeated calls offer the same one.
    if (with_opk) {
      device["opk_id"] = store.opks[opk_index].key_id;
      device["opk"] = b64(store.opks[opk_index].pub);
    }
    return {ident, device};
  }

  json bundle(bool with_opk) const {
    auto [ident, device] = server_reply(with_opk);
    auto built = session::build_prekey_bundle(ident, device);
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  json store_json() const { return prekeys::store_to_json(store); }
};

class X3dhTest : public ::testing::Test {
 protected:
  account::Identity alice = test::random_identity();
  Device bob;

  // Checks what must hold after every successful run, with or without a one-time prekey. It
  // doesn't look at the store, so each test checks the remaining keys itself.
  void expect_agreement(const x3dh::Initiation& init, const x3dh::Response& resp) {
    // On a failure EXPECT_TRUE prints only the expression, where EXPECT_EQ would print both
    // operands.
    EXPECT_TRUE(init.shared_secret == resp.shared_secret);
    EXPECT_EQ(init.associated_data, resp.associated_data);
    EXPECT_EQ(init.associated_data.size(), 64u);
    // The initiator's key comes first on both sides, 32 + 32 = 64 bytes. If each side put its own
    // key first, the two values would differ.
    EXPECT_EQ(init.associated_data, concat({alice.ik_public, bob.identity.ik_public}));
    EXPECT_EQ(resp.initiator_ik, Bytes(alice.ik_public.begin(), alice.ik_public.end()));
    EXPECT_EQ(resp.initiator_sik, Bytes(alice.sik_public.begin(), alice.sik_public.end()));
  }
};

TEST_F(X3dhTest, AgreementWithOneTimePrekey) {
  auto init = x3dh::initiate(alice, bob.bundle(true));
  ASSERT_TRUE(init.has_value()) << init.error();
  EXPECT_EQ(init->header["opk_id"], 1);
  EXPECT_EQ(init->header["spk_id"], 1);
  EXPECT_EQ(init->peer_spk, bob.store.spk->pub);

  auto resp = x3dh::respond(bob.identity, bob.store, init->header);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  expect_agreement(*init, *resp);
  EXPECT_TRUE(resp->used_one_time_prekey);
  EXPECT_EQ(resp->one_time_prekey_id, 1u);
  EXPECT_EQ(resp->signed_prekey_public, bob.store.spk->pub);
  EXPECT_TRUE(std::equal(resp->signed_prekey_private.begin(), resp->signed_prekey_private.end(),
                         bob.store.spk->priv.begin(), bob.store.spk->priv.end()));
  // Key 1 was used, so 3 - 1 = 2 remain and key 2 moves to the front.
  ASSERT_EQ(bob.store.opks.size(), 2u);
  EXPECT_EQ(bob.store.opks[0].key_id, 2u);
}

TEST_F(X3dhTest, AgreementWithoutOneTimePrekey) {
  auto init = x3dh::initiate(alice, bob.bundle(false));
  ASSERT_TRUE(init.has_value()) << init.error();
  EXPECT_TRUE(init->header["opk_id"].is_null());
  auto resp = x3dh::respond(bob.identity, bob.store, init->header);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  expect_agreement(*init, *resp);
  EXPECT_FALSE(resp->used_one_time_prekey);
  // The header named no one-time prekey, so respond took none and all three remain.
  EXPECT_EQ(bob.store.opks.size(), 3u);
}

TEST_F(X3dhTest, HeaderHasExactlyTheSixKeys) {
  auto init = x3dh::initiate(alice, bob.bundle(true));
  ASSERT_TRUE(init.has_value());
  // A json object iterates its keys in sorted order, so this list has to be alphabetical for the
  // arrays to compare equal.
  json expected_keys = json::array({"ek", "identity_signature", "ik", "opk_id", "sik", "spk_id"});
  json keys = json::array();
  for (auto it = init->header.begin(); it != init->header.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(init->header["ik"], b64(alice.ik_public));
  EXPECT_EQ(init->header["sik"], b64(alice.sik_public));
  auto sig = codec::base64_decode(init->header["identity_signature"].get<std::string>());
  EXPECT_TRUE(primitives::ed25519_verify(alice.sik_public, alice.ik_public, *sig));
}

TEST_F(X3dhTest, SharedSecretIsHkdfOverFfPrefixAndOutputs) {
  Key32 a, b, c, d;
  primitives::random_fill(a.span());
  primitives::random_fill(b.span());
  primitives::random_fill(c.span());
  primitives::random_fill(d.span());
  const std::array<uint8_t, 32> zero{};
  // The input is 32 bytes of 0xFF followed by the outputs in order: 32 + 3 * 32 = 128 bytes
  // without the fourth output, 160 with it. Building it by hand here fixes the layout
  // independently of derive_shared_secret; another order or prefix would give a different secret.
  for (bool four : {false, true}) {
    Bytes ikm(32, 0xFF);
    for (const Key32* k : {&a, &b, &c}) ikm.insert(ikm.end(), k->begin(), k->end());
    if (four) ikm.insert(ikm.end(), d.begin(), d.end());
    auto expected = primitives::hkdf_sha256(ikm, zero, labels::kX3dh, 32);
    std::vector<Key32> outs = {a, b, c};
    if (four) outs.push_back(d);
    auto got = x3dh::derive_shared_secret(outs);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
  }
}

// The bundle names a one-time prekey but carries no usable key text: no fourth output is made,
// so the header must not name the key either, or the responder would compute one.
TEST_F(X3dhTest, EmptyOpkTextGivesNullOpkIdAndAWorkingSession) {
  json bundle = bob.bundle(true);
  bundle["opk"] = "";
  auto init = x3dh::initiate(alice, bundle);
  ASSERT_TRUE(init.has_value()) << init.error();
  EXPECT_TRUE(init->header["opk_id"].is_null());
  auto resp = x3dh::respond(bob.identity, bob.store, init->header);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  expect_agreement(*init, *resp);
  EXPECT_EQ(bob.store.opks.size(), 3u);
}

TEST_F(X3dhTest, OpkWithoutUsableIdIsNotUsed) {
  // An id that is absent, text, negative or fractional can't name a key. The initiator then leaves
  // out the one-time prekey and writes null, so both sides work from three outputs and still
  // agree. Since nothing is consumed, all rounds can share bob.store.
  for (json id : {json(nullptr), json("1"), json(-1), json(1.5)}) {
    json bundle = bob.bundle(true);
    if (id.is_null()) bundle.erase("opk_id");
    else bundle["opk_id"] = id;
    auto init = x3dh::initiate(alice, bundle);
    ASSERT_TRUE(init.has_value()) << init.error();
    EXPECT_TRUE(init->header["opk_id"].is_null());
    auto resp = x3dh::respond(bob.identity, bob.store, init->header);
    ASSERT_TRUE(resp.has_value()) << resp.error();
    expect_agreement(*init, *resp);
  }
}

TEST_F(X3dhTest, HeaderOpkIdThatNamesNoKeyUsesNone) {
  auto init = x3dh::initiate(alice, bob.bundle(true));
  ASSERT_TRUE(init.has_value());
  for (json id : {json(nullptr), json("1"), json(-1), json(1.5)}) {
    json header = init->header;
    header["opk_id"] = id;
    // A copy for each round keeps the count of 3 below independent of earlier rounds.
    auto store = bob.store;
    auto resp = x3dh::respond(bob.identity, store, header);
    ASSERT_TRUE(resp.has_value()) << resp.error();
    EXPECT_FALSE(resp->used_one_time_prekey);
    // The initiator made a fourth output, so the secrets differ.
    EXPECT_FALSE(init->shared_secret == resp->shared_secret);
    EXPECT_EQ(store.opks.size(), 3u);
  }
}

TEST_F(X3dhTest, RetiredSignedPrekeyAnswersUntilPruned) {
  auto init = x3dh::initiate(alice, bob.bundle(false));
  ASSERT_TRUE(init.has_value());
  const double made = bob.now;

  // Eight days are enough for the current signed prekey to be replaced. The header was made before
  // that and still names key 1, which now has to be found among the retired keys.
  bob.now = made + 8 * 86400.0;
  prekeys::current_signed_prekey(bob.store, bob.identity, false, bob.clock());  // spk 1 retired
  ASSERT_EQ(bob.store.spk->key_id, 2u);
  auto store_copy = bob.store;
  auto resp = x3dh::respond(bob.identity, store_copy, init->header);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  expect_agreement(*init, *resp);

  // 1209600 seconds are 14 days, counted from made and not from the retirement on day 8. At that
  // age key 1 is dropped, and the same header that worked above no longer finds its key.
  bob.now = made + 1209600.0;
  prekeys::current_signed_prekey(bob.store, bob.identity, true, bob.clock());  // prunes spk 1
  auto gone = x3dh::respond(bob.identity, bob.store, init->header);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "unknown signed prekey id=1");
}

TEST_F(X3dhTest, FailedChecksLeaveEveryOneTimePrekey) {
  auto init = x3dh::initiate(alice, bob.bundle(true));
  ASSERT_TRUE(init.has_value());
  // The dump covers the whole store, so a change to the signed prekeys would show up as well as a
  // lost one-time prekey.
  const std::string before = bob.store_json().dump();

  json bad_sig = init->header;
  // One flipped bit keeps the length and the base64 form intact, so the signature check is what
  // fails, not the decoding.
  auto sig = codec::base64_decode(bad_sig["identity_signature"].get<std::string>());
  (*sig)[10] ^= 0x01;
  bad_sig["identity_signature"] = b64(*sig);
  json unknown_spk = init->header;
  unknown_spk["spk_id"] = 77;
  json unknown_opk = init->header;
  unknown_opk["opk_id"] = 77;
  // This sik is a well-formed key, but it did not sign alice's ik.
  json other_sik = init->header;
  other_sik["sik"] = b64(test::random_identity().sik_public);
  json bad_spk_id = init->header;
  bad_spk_id["spk_id"] = "1";
  // The header still names the existing one-time prekey 1. The length of ek must therefore be
  // refused before that key is taken out, or a malformed header could use up keys.
  json short_ek = init->header;
  short_ek["ek"] = b64(Bytes(31, 9));

  struct Case {
    json header;
    std::string error;
  };
  const Case cases[] = {
      {bad_sig, "initiator identity signature invalid"},
      {other_sik, "initiator identity signature invalid"},
      {unknown_spk, "unknown signed prekey id=77"},
      {unknown_opk, "unknown one-time prekey id=77"},
      {bad_spk_id, "header spk_id"},
      {short_ek, "expected 32 bytes, got 31"},
  };
  // The cases run one after another on the same store, and each is compared with the state before
  // the first.
  for (const auto& c : cases) {
    auto resp = x3dh::respond(bob.identity, bob.store, c.header);
    ASSERT_FALSE(resp.has_value()) << c.error;
    EXPECT_EQ(resp.error(), c.error);
    EXPECT_EQ(bob.store_json().dump(), before) << c.error;
  }
}

TEST_F(X3dhTest, SameHeaderTwiceFailsOnTheConsumedOneTimePrekey) {
  auto init = x3dh::initiate(alice, bob.bundle(true));
  ASSERT_TRUE(init.has_value());
  ASSERT_TRUE(x3dh::respond(bob.identity, bob.store, init->header).has_value());
  // The first response removed key 1, so a repeated header stops at the lookup and can't produce
  // the same secret a second time.
  auto again = x3dh::respond(bob.identity, bob.store, init->header);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "unknown one-time prekey id=1");
}

TEST_F(X3dhTest, UnusableStoredOneTimeKeyIsTakenOutBeforeFailing) {
  auto init = x3dh::initiate(alice, bob.bundle(true));
  ASSERT_TRUE(init.has_value());
  ASSERT_EQ(bob.store.opks.front().key_id, 1u);
  // Only the private half is cut short. The id still matches the header, so the lookup succeeds
  // and the failure comes later, when the key is used.
  bob.store.opks.front().priv.resize(31);
  const std::size_t kept = bob.store.opks.size() - 1;

  auto resp = x3dh::respond(bob.identity, bob.store, init->header);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), "expected 32 bytes, got 31");
  // Unlike the failures in FailedChecksLeaveEveryOneTimePrekey, this one does cost a key: 3 - 1 =
  // 2 remain although respond returned an error.
  EXPECT_EQ(bob.store.opks.size(), kept);
  // The next header naming it fails as on any used key, without touching the key again.
  auto again = x3dh::respond(bob.identity, bob.store, init->header);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "unknown one-time prekey id=1");
}

TEST_F(X3dhTest, RespondMissingHeaderKeys) {
  auto init = x3dh::initiate(alice, bob.bundle(false));
  ASSERT_TRUE(init.has_value());
  for (const char* key : {"ik", "sik", "ek", "identity_signature"}) {
    json header = init->header;
    // The key is present but holds a number, and a value that is not text is reported just like an
    // absent one.
    header[key] = 5;
    auto resp = x3dh::respond(bob.identity, bob.store, header);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error(), std::string("bundle missing ") + key);
  }
  // An array has no named members, so every text is missing and the error names the first one
  // looked for.
  auto not_object = x3dh::respond(bob.identity, bob.store, json::array());
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error(), "bundle missing ik");
}

TEST_F(X3dhTest, InitiateRefusesBadBundles) {
  const json good = bob.bundle(true);
  // Each case changes one field of a working bundle, so the error can only come from that field.
  auto with = [&](const char* key, json value) {
    json b = good;
    b[key] = std::move(value);
    return b;
  };
  // Flipping the top bit of the first byte changes the value but not the length, which leads to
  // the signature checks instead of a length error.
  auto flip = [&](const char* key) {
    auto bytes = codec::base64_decode(good[key].get<std::string>());
    (*bytes)[0] ^= 0x80;
    return with(key, b64(*bytes));
  };
  struct Case {
    json bundle;
    std::string error;
  };
  // A sik of the wrong length is reported as an invalid signature, while an opk of the wrong
  // length gets the length error. The last two cases take their expected text from the decoder
  // itself, because initiate passes its message on unchanged.
  const Case cases[] = {
      {with("ik", nullptr), "bundle missing ik"},
      {with("sik", nullptr), "bundle missing sik"},
      {with("spk", 1), "bundle missing spk"},
      {with("spk_signature", json::array()), "bundle missing spk_signature"},
      {with("identity_signature", nullptr), "bundle missing identity_signature"},
      {flip("identity_signature"), "peer identity signature invalid (IK does not match SIK)"},
      {flip("ik"), "peer identity signature invalid (IK does not match SIK)"},
      {with("sik", b64(Bytes(31, 1))), "peer identity signature invalid (IK does not match SIK)"},
      {flip("spk_signature"), "peer signed-prekey signature invalid"},
      {flip("spk"), "peer signed-prekey signature invalid"},
      {with("opk", b64(Bytes(33, 1))), "expected 32 bytes, got 33"},
      {with("ik", "not base64"), codec::base64_decode("not base64").error()},
      {with("opk", "A==="), codec::base64_decode("A===").error()},
  };
  for (const auto& c : cases) {
    auto init = x3dh::initiate(alice, c.bundle);
    ASSERT_FALSE(init.has_value()) << c.error;
    EXPECT_EQ(init.error(), c.error);
  }
}

// The device's key and the device's signature each replace the account's value on their own,
// without regard to the other. Members the bundle has no use for, such as extra, are left out.
TEST(PrekeyBundle, DeviceKeysWinAndFallBackSeparately) {
  json ident = {{"ik", "ACCOUNT_IK"}, {"identity_signature", "ACCOUNT_SIG"}, {"sik", "SIK"}};
  json device = {{"dev_ik", "DEV_IK"}, {"spk_id", 4}, {"spk", "S"}, {"spk_signature", "SS"},
                 {"opk_id", 9}, {"opk", "O"}, {"extra", 1}};
  auto bundle = session::build_prekey_bundle(ident, device);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(*bundle, (json{{"ik", "DEV_IK"}, {"identity_signature", "ACCOUNT_SIG"}, {"sik", "SIK"},
                           {"spk_id", 4}, {"spk", "S"}, {"spk_signature", "SS"}, {"opk_id", 9}, {"opk", "O"}}));

  // Now the reverse mix: the signature comes from the device and the key from the account. Missing
  // sik and opk values become null here without an error; a null sik is refused only later, by
  // initiate.
  device["dev_ik_signature"] = "DEV_SIG";
  device.erase("dev_ik");
  device.erase("opk");
  device.erase("opk_id");
  ident.erase("sik");
  bundle = session::build_prekey_bundle(ident, device);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ((*bundle)["ik"], "ACCOUNT_IK");
  EXPECT_EQ((*bundle)["identity_signature"], "DEV_SIG");
  EXPECT_TRUE((*bundle)["sik"].is_null());
  EXPECT_TRUE((*bundle)["opk"].is_null());
  EXPECT_TRUE((*bundle)["opk_id"].is_null());

  // A non-text device key falls back to the account's.
  device["dev_ik"] = 5;
  EXPECT_EQ((*session::build_prekey_bundle(ident, device))["ik"], "ACCOUNT_IK");
}

TEST(PrekeyBundle, MissingKeyTexts) {
  auto no_ik = session::build_prekey_bundle(json{{"ik", 1}, {"identity_signature", "S"}}, json::object());
  ASSERT_FALSE(no_ik.has_value());
  EXPECT_EQ(no_ik.error(), "bundle missing ik");
  // A null device signature counts as absent, and the account has none to fall back on.
  auto no_sig = session::build_prekey_bundle(json{{"ik", "I"}}, json{{"dev_ik_signature", nullptr}});
  ASSERT_FALSE(no_sig.has_value());
  EXPECT_EQ(no_sig.error(), "bundle missing identity_signature");
  EXPECT_FALSE(session::build_prekey_bundle(json(nullptr), json(nullptr)).has_value());
}

TEST_F(X3dhTest, DeviceKeyWithAccountSignatureFailsInitiation) {
  auto [ident, device] = bob.server_reply(true);
  // The account's signature covers bob's own ik, not this new one. build_prekey_bundle accepts the
  // mix because it only picks texts; the signature check in initiate is what refuses it.
  device["dev_ik"] = b64(test::random_identity().ik_public);
  auto bundle = session::build_prekey_bundle(ident, device);
  ASSERT_TRUE(bundle.has_value());
  auto init = x3dh::initiate(alice, *bundle);
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error(), "peer identity signature invalid (IK does not match SIK)");
}

TEST(BundleKey, ReadsTexts) {
  json obj = {{"a", ""}, {"b", "AAE="}, {"c", 3}};
  EXPECT_EQ(*x3dh::bundle_key(obj, "a"), Bytes{});
  EXPECT_EQ(*x3dh::bundle_key(obj, "b"), (Bytes{0, 1}));
  // A value of another type and an absent key give the same form of error, which names the key
  // asked for.
  EXPECT_EQ(x3dh::bundle_key(obj, "c").error(), "bundle missing c");
  EXPECT_EQ(x3dh::bundle_key(obj, "d").error(), "bundle missing d");
}

}  // namespace
