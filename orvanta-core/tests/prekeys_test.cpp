/*
 * Tests the life cycle of a prekey store against a clock set by hand: creation, rotation after
 * seven days, pruning fourteen days after creation, one-time keys and the JSON form. The fixture's
 * store carries the current key, the history and the id counters from one call to the next, so the
 * order of calls decides the ids expected. The JSON tests at the end build their input by hand and
 * mark where reading falls back to defaults and where it fails.
 */
#include "orvanta_core/prekeys.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"
#include "test_identity.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvanta_core;
using nlohmann::json;

// ManualClock is a clock the test moves by hand.
struct ManualClock {
  double now = 1'700'000'000.0;
  // The returned function keeps a pointer to this object and reads now at each call, so later
  // changes are seen; the ManualClock must stay alive and in place while the clock is in use.
  prekeys::Clock clock() {
    return [this] { return now; };
  }
};

// GoogleTest builds a new fixture for each test, so each one starts with an empty store and ids
// counting from 1.
class PrekeyStoreTest : public ::testing::Test {
 protected:
  account::Identity identity = test::random_identity();
  ManualClock time;
  prekeys::PrekeyStore store;
};

TEST_F(PrekeyStoreTest, FirstSignedPrekeyIsMadeSignedAndKept) {
  auto first = prekeys::current_signed_prekey(store, identity, false, time.clock());
  EXPECT_EQ(first.key_id, 1u);
  EXPECT_EQ(store.next_spk_id, 2u);
  EXPECT_EQ(first.created_at, time.now);
  ASSERT_EQ(first.priv.size(), 32u);
  // Deriving the public key again from the private one shows that the stored pair belongs
  // together; the signature covers the raw public key bytes.
  const Array32 pub = primitives::x25519_public(Key32::from_span(first.priv));
  EXPECT_EQ(first.pub, Bytes(pub.begin(), pub.end()));
  EXPECT_TRUE(primitives::ed25519_verify(identity.sik_public, first.pub, first.signature));

  time.now += 3600;
  auto again = prekeys::current_signed_prekey(store, identity, false, time.clock());
  EXPECT_EQ(again.key_id, 1u);
  EXPECT_EQ(again.pub, first.pub);
  EXPECT_TRUE(store.spk_history.empty());
  EXPECT_EQ(store.next_spk_id, 2u);
}

TEST_F(PrekeyStoreTest, RotationAtExactlySevenDays) {
  const double made = time.now;
  prekeys::current_signed_prekey(store, identity, false, time.clock());

  // The limit is inclusive: 604799.9 s keeps key 1, 604800 s replaces it. Near 1.7e9 a double
  // still resolves less than a microsecond, so the 0.1 s step is not lost to rounding.
  time.now = made + prekeys::kRotationAgeSeconds - 0.1;
  EXPECT_EQ(prekeys::current_signed_prekey(store, identity, false, time.clock()).key_id, 1u);

  time.now = made + 604800.0;
  auto rotated = prekeys::current_signed_prekey(store, identity, false, time.clock());
  EXPECT_EQ(rotated.key_id, 2u);
  ASSERT_EQ(store.spk_history.size(), 1u);
  EXPECT_EQ(store.spk_history[0].key_id, 1u);
  EXPECT_EQ(store.spk->key_id, 2u);
}

TEST_F(PrekeyStoreTest, ForceReplacesAFreshKey) {
  prekeys::current_signed_prekey(store, identity, false, time.clock());
  auto forced = prekeys::current_signed_prekey(store, identity, true, time.clock());
  EXPECT_EQ(forced.key_id, 2u);
  ASSERT_EQ(store.spk_history.size(), 1u);
  EXPECT_EQ(store.spk_history[0].key_id, 1u);
}

TEST_F(PrekeyStoreTest, KeyFromTheFutureStaysUntilForced) {
  prekeys::current_signed_prekey(store, identity, false, time.clock());
  time.now -= 30 * 86400.0;  // clock set back
  // The key's age is now minus 30 days, which is below the seven-day limit, so only force replaces
  // it.
  EXPECT_EQ(prekeys::current_signed_prekey(store, identity, false, time.clock()).key_id, 1u);
  EXPECT_EQ(prekeys::current_signed_prekey(store, identity, true, time.clock()).key_id, 2u);
}

// Age runs from created_at, not from retirement: key 1 retires at t0+10 but is dropped at
// t0+1209600. The later calls are forced so that each one rotates whatever the current key's age.
TEST_F(PrekeyStoreTest, PruningAtExactlyFourteenDaysFromCreation) {
  const double t0 = time.now;
  prekeys::current_signed_prekey(store, identity, false, time.clock());  // id 1 at t0
  time.now = t0 + 10.0;
  prekeys::current_signed_prekey(store, identity, true, time.clock());  // id 2 at t0+10, 1 retired

  // 1209599.9 s after key 1 was made: it survives the rotation.
  time.now = t0 + prekeys::kHistoryMaxAgeSeconds - 0.1;
  prekeys::current_signed_prekey(store, identity, true, time.clock());  // id 3
  ASSERT_EQ(store.spk_history.size(), 2u);
  EXPECT_EQ(store.spk_history[0].key_id, 1u);
  EXPECT_EQ(store.spk_history[1].key_id, 2u);

  // Exactly 1209600 s after key 1: it goes; key 2 (10 s younger) stays, order kept.
  time.now = t0 + 1209600.0;
  prekeys::current_signed_prekey(store, identity, true, time.clock());  // id 4
  ASSERT_EQ(store.spk_history.size(), 2u);
  EXPECT_EQ(store.spk_history[0].key_id, 2u);
  EXPECT_EQ(store.spk_history[1].key_id, 3u);
}

// At fourteen days the key is well past the rotation age, so no force is needed, and the call that
// retires it also leaves it out of the history.
TEST_F(PrekeyStoreTest, KeyRetiredWhenAlreadyOldIsPrunedAtOnce) {
  prekeys::current_signed_prekey(store, identity, false, time.clock());
  time.now += 1209600.0;
  auto fresh = prekeys::current_signed_prekey(store, identity, false, time.clock());
  EXPECT_EQ(fresh.key_id, 2u);
  EXPECT_TRUE(store.spk_history.empty());
}

TEST_F(PrekeyStoreTest, HistoryEntryFromTheFuturePrunedOnlyFourteenDaysPastIt) {
  prekeys::SignedPrekey future = prekeys::current_signed_prekey(store, identity, false, time.clock());
  future.key_id = 99;
  future.created_at = time.now + 86400.0;
  store.spk_history.push_back(future);
  time.now = future.created_at + 1209600.0 - 1.0;
  prekeys::rotate_signed_prekey(store, identity, time.clock());
  ASSERT_FALSE(store.spk_history.empty());
  EXPECT_EQ(store.spk_history.front().key_id, 99u);
  time.now += 1.0;
  prekeys::prune_spk_history(store, time.clock());
  // The entry's age is now exactly 1209600 s, so it goes. The loop looks for id 99 alone and says
  // nothing about other entries.
  for (const auto& k : store.spk_history) EXPECT_NE(k.key_id, 99u);
}

TEST_F(PrekeyStoreTest, ClockBeforeEpochCountsAsZero) {
  time.now = -5.0;
  auto key = prekeys::current_signed_prekey(store, identity, false, time.clock());
  EXPECT_EQ(key.created_at, 0.0);
}

TEST_F(PrekeyStoreTest, OneTimePrekeysCountAndTake) {
  EXPECT_TRUE(prekeys::generate_one_time_prekeys(store, 0).empty());
  auto made = prekeys::generate_one_time_prekeys(store, 5);
  ASSERT_EQ(made.size(), 5u);
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i].key_id, i + 1);
    EXPECT_EQ(made[i].pub, store.opks[i].pub);
  }
  EXPECT_EQ(store.next_opk_id, 6u);
  // Counters are independent: the first signed prekey is still id 1.
  EXPECT_EQ(prekeys::current_signed_prekey(store, identity, false, time.clock()).key_id, 1u);

  // Taking a key removes it, so a second take of id 3 finds nothing, as does id 42, which was
  // never made; the remaining keys keep their order.
  auto taken = prekeys::take_one_time_prekey(store, 3);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->pub, made[2].pub);
  EXPECT_FALSE(prekeys::take_one_time_prekey(store, 3).has_value());
  EXPECT_FALSE(prekeys::take_one_time_prekey(store, 42).has_value());
  std::vector<std::uint64_t> ids;
  for (const auto& k : store.opks) ids.push_back(k.key_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4, 5}));
}

TEST_F(PrekeyStoreTest, JsonRoundTripKeepsRecordsOrderAndCounters) {
  // Leaves signed keys 1 and 2 in the history, 3 as the current key, and one-time keys 1, 3 and 4,
  // so both lists and both counters hold something to lose. The half second checks that fractional
  // times survive the text form.
  prekeys::current_signed_prekey(store, identity, false, time.clock());
  time.now += 0.5;
  prekeys::current_signed_prekey(store, identity, true, time.clock());
  prekeys::current_signed_prekey(store, identity, true, time.clock());
  prekeys::generate_one_time_prekeys(store, 4);
  (void)prekeys::take_one_time_prekey(store, 2);

  json written = prekeys::store_to_json(store);
  EXPECT_EQ(written["next_spk_id"], 4);
  EXPECT_EQ(written["next_opk_id"], 5);
  auto read = prekeys::store_from_json(json::parse(written.dump()));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(prekeys::store_to_json(*read).dump(), written.dump());
  ASSERT_EQ(read->spk_history.size(), 2u);
  EXPECT_EQ(read->spk_history[0].key_id, 1u);
  EXPECT_EQ(read->spk_history[1].created_at, store.spk_history[1].created_at);
  ASSERT_EQ(read->opks.size(), 3u);
  EXPECT_EQ(read->opks[1].key_id, 3u);

  // Keys in byte order, as every value the core builds.
  EXPECT_EQ(written.dump().substr(0, 15), "{\"next_opk_id\":");
}

// Parts of the wrong type count as absent: a string for the history, a number for opks, and
// counters that are negative or written as 2.0, a floating-point value, all give the defaults.
TEST(PrekeyStoreJson, LenientAboutAbsentParts) {
  for (const json& input : {json::object(), json(nullptr), json::array(),
                            json{{"spk", nullptr}, {"spk_history", "x"}, {"opks", 3},
                                 {"next_spk_id", -4}, {"next_opk_id", 2.0}}}) {
    auto store = prekeys::store_from_json(input);
    ASSERT_TRUE(store.has_value()) << input.dump();
    EXPECT_FALSE(store->spk.has_value());
    EXPECT_TRUE(store->spk_history.empty());
    EXPECT_TRUE(store->opks.empty());
    EXPECT_EQ(store->next_spk_id, 1u);
    EXPECT_EQ(store->next_opk_id, 1u);
  }
}

TEST(PrekeyStoreJson, StrictAboutPresentRecords) {
  const json spk = {{"created_at", 5.5}, {"key_id", 7}, {"priv", "AAAA"}, {"pub", "AAAA"}, {"signature", "AAAA"}};
  const json opk = {{"key_id", 3}, {"priv", "AAAA"}, {"pub", "AAAA"}};
  // Both helpers take the record by value, so each case edits its own copy and the base records
  // stay whole.
  auto without = [](json v, const char* key) {
    v.erase(key);
    return v;
  };
  auto with = [](json v, const char* key, json value) {
    v[key] = std::move(value);
    return v;
  };
  struct Case {
    json store;
    std::string error;
  };
  // A record that is present must be complete, and one bad entry fails the whole read even after a
  // good one. A missing key_id, -1 and 1.5 give the same error; history entries report under the
  // same spk prefix as the current key.
  const Case cases[] = {
      {{{"spk", without(spk, "key_id")}}, "spk key_id"},
      {{{"spk", with(spk, "key_id", -1)}}, "spk key_id"},
      {{{"spk", with(spk, "key_id", 1.5)}}, "spk key_id"},
      {{{"spk", with(spk, "priv", 5)}}, "spk priv"},
      {{{"spk", without(spk, "pub")}}, "spk pub"},
      {{{"spk", without(spk, "signature")}}, "spk sig"},
      {{{"spk_history", {spk, without(spk, "signature")}}}, "spk sig"},
      {{{"opks", {opk, with(opk, "key_id", "3")}}}, "opk key_id"},
      {{{"opks", {without(opk, "priv")}}}, "opk priv"},
      {{{"opks", {with(opk, "pub", nullptr)}}}, "opk pub"},
      // The first failure in reading order wins: the current key, then history, then opks.
      {{{"opks", {without(opk, "priv")}}, {"spk", without(spk, "pub")}}, "spk pub"},
      {{{"spk", with(spk, "priv", 5)}, {"spk_history", {without(spk, "key_id")}}}, "spk priv"},
  };
  for (const auto& c : cases) {
    auto store = prekeys::store_from_json(c.store);
    ASSERT_FALSE(store.has_value()) << c.store.dump();
    EXPECT_EQ(store.error(), c.error) << c.store.dump();
  }

  // Invalid base64 fails with the decoder's own text.
  auto bad = prekeys::store_from_json(json{{"spk", with(spk, "priv", "A A=")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), codec::base64_decode("A A=").error());
}

TEST(PrekeyStoreJson, MissingCreatedAtReadsAsZeroAndRotatesNext) {
  json spk = {{"key_id", 7}, {"priv", codec::base64_encode(Bytes(32, 1))}, {"pub", "AAAA"}, {"signature", ""}};
  auto store = prekeys::store_from_json(json{{"spk", spk}, {"next_spk_id", 8}});
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->spk->created_at, 0.0);
  // Integers read as floating point; lengths are not checked on reading.
  spk["created_at"] = 12;
  auto integer_time = prekeys::store_from_json(json{{"spk", spk}});
  ASSERT_TRUE(integer_time.has_value());
  EXPECT_EQ(integer_time->spk->created_at, 12.0);
  // AAAA decodes to three bytes, and the record is still accepted.
  EXPECT_EQ(integer_time->spk->pub.size(), 3u);

  auto identity = test::random_identity();
  // No clock is passed, so the default one applies. Measured from a created_at of 0 the key is
  // past seven days, so this unforced call rotates and takes its id from the stored next_spk_id.
  auto next = prekeys::current_signed_prekey(*store, identity, false);
  EXPECT_EQ(next.key_id, 8u);
}

}  // namespace
