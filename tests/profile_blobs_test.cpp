// The encrypted profile and favorites records against the devserver: merge and replace rules,
// the version sent back, refusals and failed reads, and records that must not open.
#include "account_fixture.hpp"
#include "accounts/settings.hpp"
#include "orvanta_core/user_blob.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

using testing::AccountTest;
using testing::error_of;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;

// Tests of the commands that keep one encrypted record per kind, profile or favorites, on the
// server. Each test runs commands through the shared back end, then checks the answer, the request
// bodies the server recorded, or both. What a put stores stays for the rest of the test, so later
// steps build on earlier ones and on the version they left. Canned replies and pushed faults stand
// in for server answers that ordinary use would not give. Where requests are counted after earlier
// traffic, the recorded list has to be cleared first.
class ProfileBlobs : public AccountTest {
 protected:
  // A failed read is reported without stopping the test, and the "" returned is not JSON text, so
  // the caller's comparison fails as well.
  std::string profile() {
    auto r = run(profile_get(backend));
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
  // ASSERT leaves only this helper, so the calling test goes on after a failed set. Success is
  // answered with JSON null.
  void set_profile(const std::string& update) {
    auto r = run(profile_set(backend, update));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
  }
  // canned_blob answers user_blob_get with this blob object.
  void canned_blob(const Json& blob) {
    server.set_reply("user_blob_get", Reply::json({{"success", true}, {"blob", blob}}));
  }
};

TEST_F(ProfileBlobs, NothingStoredReadsAsEmpty) {
  EXPECT_EQ(profile(), "{}");
  // "?" is none of the expected answers, so a failed command shows up as a mismatch.
  EXPECT_EQ(run(fav_get(backend)).value_or("?"), "[]");
  EXPECT_EQ(run(bio_get(backend)).value_or("?"), "");
  // A null blob counts the same as none.
  canned_blob(nullptr);
  EXPECT_EQ(profile(), "{}");
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(bodies("user_blob_get").back(), (Json{{"kind", "profile"}}));
}

TEST_F(ProfileBlobs, SetMergesShallowlyWithKeysInByteOrder) {
  set_profile(R"({"bio":"привет","birthday":"2000-01-02"})");
  set_profile(R"({"del_inactive":3})");
  EXPECT_EQ(profile(), R"({"bio":"привет","birthday":"2000-01-02","del_inactive":3})");
  EXPECT_EQ(run(bio_get(backend)).value_or("?"), "привет");

  set_profile(R"({"x":{"a":1,"b":[1,2]},"B":true})");
  set_profile(R"({"x":{"c":null}})");  // a nested object replaces the stored value whole
  // "B" (0x42) sorts before "bio" (0x62) because keys are ordered by byte value, without regard to
  // case.
  EXPECT_EQ(profile(),
            R"({"B":true,"bio":"привет","birthday":"2000-01-02","del_inactive":3,"x":{"c":null}})");

  set_profile(R"({"bio":null})");  // null is stored, the key stays
  EXPECT_EQ(run(bio_get(backend)).value_or("?"), "");
  EXPECT_NE(profile().find(R"("bio":null)"), std::string::npos);
}

TEST_F(ProfileBlobs, SetWithoutAnObjectWritesTheRecordBackWithTheVersionRead) {
  set_profile(R"({"bio":"a"})");
  // The set above found nothing stored and created version 1. Every accepted put adds one, so the
  // five rounds send 1 to 5.
  int64_t version = 1;
  // All five are valid JSON with nothing to merge: an empty object, or a value that is no object.
  // A put is still made, with the content unchanged.
  for (const char* update : {"{}", "[1,2]", "5", "null", " \"text\" "}) {
    SCOPED_TRACE(update);
    server.clear_requests();
    set_profile(update);
    const auto puts = bodies("user_blob_put");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["expected_version"], version++);
    EXPECT_EQ(profile(), R"({"bio":"a"})");
  }
}

TEST_F(ProfileBlobs, BioSetReplacesTheWholeRecord) {
  set_profile(R"({"bio":"old","birthday":"2000-01-02","del_inactive":4})");
  // Unlike profile_set, this does not merge: birthday and del_inactive are gone afterwards. The
  // spaces around the text are kept.
  ASSERT_TRUE(run(bio_set(backend, "  new bio  ")));
  EXPECT_EQ(profile(), R"({"bio":"  new bio  "})");
}

TEST_F(ProfileBlobs, FavoritesHoldAnyValue) {
  EXPECT_EQ(run(fav_set(backend, "[]")).value_or("?"), nullptr);
  EXPECT_EQ(run(fav_get(backend)).value_or("?"), "[]");
  // The text is parsed and written out again, so outer spaces vanish and "a" comes before "z".
  ASSERT_TRUE(run(fav_set(backend, R"( {"z":1,"a":[true,null,"ж"]} )")));
  EXPECT_EQ(run(fav_get(backend)).value_or("?"), R"({"a":[true,null,"ж"],"z":1})");
  ASSERT_TRUE(run(fav_set(backend, "42")));
  EXPECT_EQ(run(fav_get(backend)).value_or("?"), "42");
}

TEST_F(ProfileBlobs, InvalidJsonSendsNothing) {
  server.clear_requests();
  // None of these is exactly one JSON value: nothing, an unclosed object, two values, a cut-off
  // word, single quotes.
  for (const char* text : {"", "{", "[1] [2]", "nul", "{'a':1}"}) {
    SCOPED_TRACE(text);
    auto f = run(fav_set(backend, text));
    ASSERT_FALSE(f);
    EXPECT_FALSE(f.error().text.empty());
    EXPECT_FALSE(run(profile_set(backend, text)));
  }
  // Covers both commands for every text: parsing comes before any request, even the read that
  // profile_set starts with.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProfileBlobs, VersionIsSentBackAsRead) {
  struct Case {
    const char* blob_version;  // JSON text of "version", or null for no key
    int64_t sent;
  };
  // Only an integer that fits int64_t is sent back; anything else counts as 0. 7.0 is a float
  // despite its whole value, and 9223372036854775808 is one past INT64_MAX, so it becomes 0 and is
  // not clamped. Negative numbers pass unchanged.
  const std::vector<Case> cases = {
      {nullptr, 0},
      {"1.5", 0},
      {"7.0", 0},
      {"\"3\"", 0},
      {"9223372036854775808", 0},
      {"9223372036854775807", INT64_MAX},
      {"-5", -5},
      {"-9223372036854775808", INT64_MIN},
      {"0", 0},
      {"12", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob_version ? c.blob_version : "(none)");
    // bio_set needs only the version from the stored record, so the put goes out although this
    // content is no real ciphertext.
    Json blob = {{"ciphertext", "AAAA"}, {"nonce", "AAAA"}};
    if (c.blob_version) blob["version"] = Json::parse(c.blob_version);
    canned_blob(blob);
    server.clear_requests();
    (void)run(bio_set(backend, "x"));  // the server may refuse a stale version; only what was sent counts
    const auto puts = bodies("user_blob_put");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["expected_version"], c.sent);
    EXPECT_EQ(puts[0]["kind"], "profile");
    EXPECT_EQ(blob_version(blob), c.sent);
  }
}

TEST_F(ProfileBlobs, RefusedOrFailedPutIsReported) {
  // Two writers read version 0; the second put is refused by compare-and-set.
  canned_blob(nullptr);
  // Succeeds because nothing is stored yet, and leaves version 1. The canned null then makes the
  // next fav_set send 0 again, which no longer matches.
  ASSERT_TRUE(run(fav_set(backend, "[1]")));
  auto stale = run(fav_set(backend, "[2]"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "сервер 409: конфликт версий");
  // Also drops the canned null, so the next read sees what is really stored.
  server.clear_faults();
  EXPECT_EQ(run(fav_get(backend)).value_or("?"), "[1]");

  server.push_fault("user_blob_put", Fault::status_reply(200, R"({"success":false})"));
  auto refused = run(bio_set(backend, "b"));
  ASSERT_FALSE(refused);
  // With no error text in the reply, the request's name becomes the error.
  EXPECT_EQ(refused.error(), "user_blob_put");

  // Only the boolean true counts as success, not the string "true".
  server.push_fault("user_blob_put", Fault::status_reply(200, R"({"success":"true"})"));
  EXPECT_EQ(error_of(run(profile_set(backend, "{}"))), "user_blob_put");

  server.push_fault("user_blob_put", Fault::status_reply(503, "busy", "text/plain"));
  auto failed = run(profile_set(backend, R"({"bio":"c"})"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("503"), std::string::npos) << failed.error();
  EXPECT_EQ(profile(), "{}");
}

TEST_F(ProfileBlobs, FailedReadStopsProfileSetAndFailsReaders) {
  set_profile(R"({"bio":"keep","birthday":"1999-12-31"})");
  server.clear_requests();

  // A pushed fault is used up by one request, so the profile() call below reads the real record.
  server.push_fault("user_blob_get", Fault::status_reply(500, R"({"error":"boom"})"));
  auto r = run(profile_set(backend, R"({"del_inactive":2})"));
  ASSERT_FALSE(r);
  // Merging into an empty object after a failed read would have erased bio and birthday.
  EXPECT_TRUE(server.requests("user_blob_put").empty());
  EXPECT_EQ(profile(), R"({"bio":"keep","birthday":"1999-12-31"})");

  // A reply that says it failed is a failed read too, not an empty store.
  server.push_fault("user_blob_get",
                    Fault::status_reply(200, R"({"success":false,"error":"нет доступа"})"));
  EXPECT_EQ(error_of(run(profile_set(backend, R"({"del_inactive":2})"))), "нет доступа");
  EXPECT_TRUE(server.requests("user_blob_put").empty());

  for (auto* reader : {&profile_get, &bio_get, &fav_get}) {
    server.push_fault("user_blob_get", Fault::status_reply(200, R"({"success":false,"error":""})"));
    auto failed = run((*reader)(backend));
    ASSERT_FALSE(failed);
    // An "error" that is present but empty is passed on as it is, with no request name put in its
    // place.
    EXPECT_EQ(failed.error(), "");
  }
  server.end_session(alice.token);
  EXPECT_EQ(error_of(run(profile_get(backend))), "__RELOGIN__");
}

TEST_F(ProfileBlobs, RecordsOfAnotherKindOrAccountDoNotOpen) {
  // The kind is bound into the encryption: the right key still cannot open this record as
  // "profile".
  auto favorites = orvanta_core::user_blob::encrypt_blob(alice_key, "favorites", Json{{"bio", "x"}});
  ASSERT_TRUE(favorites);
  Json blob = *favorites;
  blob["version"] = 1;
  canned_blob(blob);
  auto as_profile = run(profile_get(backend));
  ASSERT_FALSE(as_profile);
  EXPECT_EQ(as_profile.error(),
            orvanta_core::user_blob::decrypt_blob(alice_key, "profile", blob).error());
  EXPECT_FALSE(run(bio_get(backend)));
  // The canned reply ignores the kind asked for, so the same blob opens once it is read as
  // favorites.
  EXPECT_EQ(run(fav_get(backend)).value_or("?"), R"({"bio":"x"})");

  auto other = orvanta_core::user_blob::encrypt_blob(random_master_key(), "profile",
                                                     Json{{"bio", "y"}});
  ASSERT_TRUE(other);
  canned_blob(*other);
  EXPECT_FALSE(run(profile_get(backend)));
  // profile_set cannot read it either and writes the update alone.
  server.clear_requests();
  // A record that arrives but does not open is treated as empty, while a failed request stops the
  // command.
  EXPECT_TRUE(run(profile_set(backend, R"({"del_inactive":5})")));
  const auto puts = bodies("user_blob_put");
  ASSERT_EQ(puts.size(), 1u);
  // The put body carries the encrypted fields at its top level, so it can be opened like a stored
  // blob.
  auto written = orvanta_core::user_blob::decrypt_blob(alice_key, "profile", puts[0]);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (Json{{"del_inactive", 5}}));
}

TEST_F(ProfileBlobs, NeedsTheCommandsOwnSession) {
  clear_session(app);
  for (auto* reader : {&profile_get, &bio_get, &fav_get})
    EXPECT_EQ(error_of(run((*reader)(backend))), "не выполнен вход");
  // The login error wins over the bad JSON, so the session is checked before the text is parsed.
  EXPECT_EQ(error_of(run(profile_set(backend, "not json"))), "не выполнен вход");
  EXPECT_EQ(error_of(run(bio_set(backend, "x"))), "не выполнен вход");
  EXPECT_EQ(error_of(run(fav_set(backend, "[]"))), "не выполнен вход");
  EXPECT_TRUE(server.requests().empty());

  // A session replaced by another account's after the command took its context gives no key.
  log_in(alice, alice_key);
  auto ctx = require_session(app);
  ASSERT_TRUE(ctx);
  auto bob = server.create_user_session("bob");
  log_in(bob, random_master_key());
  // The key is given only while the current session belongs to the account in ctx; otherwise Bob's
  // key would serve a command begun for Alice.
  EXPECT_FALSE(own_master_key(app, *ctx));
  clear_session(app);
  EXPECT_FALSE(own_master_key(app, *ctx));
  log_in(alice, alice_key);
  // The old context works again once Alice is back, even though it was taken before the other
  // logins.
  auto key = own_master_key(app, *ctx);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), alice_key.begin(), alice_key.end()));
}

}  // namespace
}  // namespace orvanta
