// Contacts and trust against the devserver, with two (or more) accounts on installations of
// their own: the contact list and its avatars, adding with the sharing of story keys, renaming
// and removing, and the safety numbers and the trust store.
#include "account_fixture.hpp"
#include "media/story_keys.hpp"
#include "net/session_post.hpp"
#include "store/files.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

namespace orvanta::testing {
namespace {

using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
namespace codec = orvanta_core::codec;
using namespace std::chrono_literals;

// The width matters: products such as 25 * kHourMs = 90000000 are subtracted from 64-bit
// millisecond times, so the arithmetic stays in int64_t throughout.
constexpr int64_t kHourMs = 3600000;

// All n bytes have the value fill, so a different fill gives a different key, and n = 31 gives
// text that decodes well but is one byte short of an X25519 key.
std::string key_b64(std::size_t n, uint8_t fill) { return codec::base64_encode(orvanta_core::Bytes(n, fill)); }

// The file is read in binary mode so that two readings can be compared byte for byte. A file that
// cannot be opened reads as an empty text.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ContactsTest : public AccountTest {
 protected:
  // set_avatar gives the party's account an avatar on the server.
  void set_avatar(Party& p, const std::string& avatar) {
    // The profile is posted straight through post_session under the party's own session, without
    // passing a command. The ASSERT below leaves only this helper when it fails; the calling test
    // goes on with the failure recorded.
    Json body = Json::object();
    body["avatar"] = avatar;
    auto r = run(post_session(p.backend.config, p.ctx(), "update_profile", std::move(body)));
    ASSERT_TRUE(r) << r.error();
  }

  // published_ik is the identity key text the server hands out for the party.
  static std::string published_ik(const Party& p) {
    // The key is derived from the master key and not asked from the server. It therefore stays the
    // party's original key after replace_identity_key, and the tests use it both to compare with
    // the trust store and to put the old key back.
    return codec::base64_encode(orvanta_core::account::identity_x25519_public(p.master_key));
  }

  // plant_story_secrets writes the party's story secrets as given (no pruning).
  static void plant_story_secrets(const Party& p, const Json& secrets) {
    // The file is sealed under the master key with the label of the story secrets, so that the
    // command under test can open it. A second call replaces the earlier secrets, which lets one
    // test go through several sets.
    auto written = store_files::write_sealed(p.device_dir / "story_secrets.bin", p.master_key,
                                             orvanta_core::storage::kStorySecretsLabel, secrets);
    ASSERT_TRUE(written) << written.error();
  }

  // The trust store sits in the account's folder, not in the device's. The tests parse it
  // directly, so it has to be plain JSON and not a sealed file.
  static std::filesystem::path trust_file(const Party& p) { return account_dir_of(p.device_dir) / "trust.json"; }

  // contact_logins lists the logins of a contacts result, in order.
  static std::vector<std::string> contact_logins(const Json& result) {
    // at() throws when "contacts" or a "login" is missing, so a result of the wrong shape fails
    // the test instead of giving a shorter list. Duplicates stay in the list.
    std::vector<std::string> out;
    for (const Json& c : result.at("contacts")) out.push_back(c.at("login").get<std::string>());
    return out;
  }
};

// ---- Contact list ---------------------------------------------------------------------------

TEST_F(ContactsTest, ListKeepsServerOrderAndValuesAsSent) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  set_avatar(ben, "YmVu");
  const int64_t ben_id = ben.user.user_id;
  // The canned reply has shapes that declare_contacts could not produce: a login listed twice, a
  // fractional id, a null id and a text id. Of these logins only ben has an account here, so only
  // his avatar can be found.
  server.set_reply("get_contacts",
                   Reply::json({{"success", true},
                                {"contacts",
                                 {{{"login", "ben"}, {"user_id", ben_id}},
                                  {{"login", "carl"}, {"username", "Carl"}, {"user_id", 1.5}},
                                  {{"login", "ben"}, {"username", "Benjamin"}, {"user_id", ben_id}},
                                  {{"login", "dora"}, {"user_id", nullptr}},
                                  {{"login", "eve"}, {"user_id", "77"}}}}}));
  // The settings are keyed by login. An empty name counts as a name, a null one does not, and zed,
  // who is not in the contact list, must not add a sixth row.
  server.set_reply("get_contact_settings",
                   Reply::json({{"success", true},
                                {"settings",
                                 {{"ben", {{"display_name", ""}}},
                                  {"carl", {{"display_name", nullptr}}},
                                  {"dora", {{"display_name", "Дора"}}},
                                  {"zed", {{"display_name", "nobody"}}}}}}));
  server.clear_requests();
  auto r = ann.call("chat_init");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["current_user"], "ann");
  EXPECT_EQ((*r)["contacts_loaded"], true);
  const Json& list = (*r)["contacts"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(contact_logins(*r), (std::vector<std::string>{"ben", "carl", "ben", "dora", "eve"}));

  struct Expect {
    Json avatar, display_name, user_id, username;
  };
  // The server holds the bare base64 text "YmVu" given to set_avatar; the contact list carries it
  // as a data URL with the JPEG prefix in front.
  const Json ben_url = "data:image/jpeg;base64,YmVu";
  const Expect want[] = {
      {ben_url, "", ben_id, "ben"},                   // empty display name kept
      {nullptr, "Carl", 1.5, "Carl"},                 // null display name falls back; fraction as sent
      {ben_url, "", ben_id, "Benjamin"},
      {nullptr, "Дора", nullptr, "dora"},
      {nullptr, "eve", "77", "eve"},                  // a text id stays text, no avatar asked
  };
  // The name falls back in steps. For carl the null display name gives way to the username "Carl";
  // eve has neither a setting nor a username, so the login "eve" fills both fields. Both rows of
  // ben share the empty setting but keep usernames of their own, "ben" and "Benjamin".
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]["avatar"], want[i].avatar);
    EXPECT_EQ(list[i]["display_name"], want[i].display_name);
    EXPECT_EQ(list[i]["user_id"], want[i].user_id);
    EXPECT_EQ(list[i]["username"], want[i].username);
  }
  EXPECT_TRUE(list[1]["user_id"].is_number_float());
  // Only the integer ids were asked for.
  for (const Json& body : bodies("get_avatar")) EXPECT_EQ(body["target_user_id"], ben_id);
}

TEST_F(ContactsTest, CachedAvatarsCostNoRequestUntilTheCacheIsCleared) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  Party& cat = new_account("cat");
  set_avatar(ben, "YmVu");
  // The order of the two declarations fixes the indexes used below: ben is contact 0 and cat is
  // contact 1.
  server.declare_contacts(ann.user.user_id, ben.user.user_id);
  server.declare_contacts(ann.user.user_id, cat.user.user_id);

  server.clear_requests();
  auto first = ann.call("chat_init");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(server.requests("get_avatar").size(), 2u);
  EXPECT_EQ((*first)["contacts"][0]["avatar"], "data:image/jpeg;base64,YmVu");
  EXPECT_EQ((*first)["contacts"][1]["avatar"], nullptr);

  server.clear_requests();
  auto second = ann.call("chat_init");
  ASSERT_TRUE(second) << second.error();
  // The whole results are compared, so an avatar taken from the cache must come out in the same
  // form as one just fetched.
  EXPECT_EQ(*second, *first);
  // cat has no avatar, so nothing was cached for it and it is asked again.
  ASSERT_EQ(bodies("get_avatar").size(), 1u);
  EXPECT_EQ(bodies("get_avatar")[0]["target_user_id"], cat.user.user_id);

  auto cleared = ann.call("clear_avatar_cache");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, nullptr);
  server.clear_requests();
  ASSERT_TRUE(ann.call("chat_init"));
  // Two requests again: ben's entry went with the cache, and cat never had one. With the cache
  // still in place there would be one, as in the second call.
  EXPECT_EQ(server.requests("get_avatar").size(), 2u);
}

TEST_F(ContactsTest, FailedListGivesAnEmptyListNotAnError) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  server.declare_contacts(ann.user.user_id, ben.user.user_id);
  // The list can fail in two ways, by the HTTP status or by a 200 reply that says "success":
  // false. Both must end in the same result, told apart from a truly empty list by
  // contacts_loaded.
  const Fault faults[] = {Fault::status_reply(500), Fault::status_reply(200, R"({"success":false})")};
  for (const Fault& f : faults) {
    // A pushed fault is used up by one request, so it is pushed anew in each round, and the
    // chat_init after the loop gets the real list again.
    server.push_fault("get_contacts", f);
    auto r = ann.call("chat_init");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"contacts", Json::array()}, {"contacts_loaded", false}, {"current_user", "ann"}}));
  }
  // A failed settings request only loses the names.
  server.push_fault("get_contact_settings", Fault::status_reply(500));
  auto r = ann.call("chat_init");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(contact_logins(*r), (std::vector<std::string>{"ben"}));
}

TEST_F(ContactsTest, LookupsPassTheReplyOnUnchanged) {
  Party& ann = new_account("ann");
  new_account("benedict");
  auto found = ann.call("search_users", {{"query", "bene"}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ((*found)["users"].size(), 1u);
  EXPECT_EQ((*found)["users"][0]["login"], "benedict");
  // A refusal is still the command's result.
  auto missing = ann.call("get_user_info", {{"targetLogin", "nobody"}});
  // Here the server's "success": false comes back as a value, whereas add_contact turns a refusal
  // into the command's error. A caller of the lookups has to read "success" itself.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["success"], false);
  auto info = ann.call("get_user_info", {{"targetLogin", "benedict"}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["user"]["login"], "benedict");
}

// ---- Adding a contact -----------------------------------------------------------------------

TEST_F(ContactsTest, SelfAddIsRefusedWithoutARequest) {
  Party& ann = new_account("ann");
  server.clear_requests();
  auto r = ann.call("add_contact", {{"login", "ann"}});
  // The refusal comes before any request. The comparison is exact, so "Ann" below is not taken for
  // one's own login; it goes to the server, which knows no such user.
  EXPECT_EQ(error_of(r), "Нельзя добавить самого себя!");
  EXPECT_TRUE(server.requests().empty());
  // Only the exact login is one's own; the server judges the rest.
  EXPECT_EQ(error_of(ann.call("add_contact", {{"login", "Ann"}})), "Пользователь не найден!");
  server.set_reply("add_contact", Reply::json({{"success", false}, {"error", ""}}));
  // An error text that is present but empty is passed on as it is. It is not replaced by the
  // action's name, as happens when the reply has no "error" at all.
  EXPECT_EQ(error_of(ann.call("add_contact", {{"login", "ben"}})), "");
}

TEST_F(ContactsTest, AddingSharesTheKeysOfTheLastDayOnce) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  const auto now = std::chrono::system_clock::now();
  // The clock is frozen at the same instant from which the cases count back. With a running clock
  // the key aged 86399999 ms would leave the window one millisecond later, and the edge case would
  // depend on the speed of the machine.
  ann.backend.config.clock = Clock::fixed_at(now);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string k1 = key_b64(32, 1), k2 = key_b64(32, 2);

  struct Case {
    const char* what;
    Json secrets;
    std::vector<int64_t> shared;  // story ids, in order of the requests
  };
  // A key is shared while it is younger than 24 hours: 86399999 ms passes, 86400000 does not, and
  // a time in the future passes. Secrets are taken in byte order of their names, so "30" comes
  // before "7", and "+5" before "story". A name is read as a number where it can be, giving 5 and
  // 0. The 31-byte key, the fractional time and the entry that is no object are skipped. The
  // smallest 64-bit times must count as old, although subtracting them from the present would
  // overflow.
  const Case cases[] = {
      {"1 h, 23 h and 25 h old",
       {{"7", {{"k", k1}, {"ts", now_ms - kHourMs}}},
        {"30", {{"k", k2}, {"ts", now_ms - 23 * kHourMs}}},
        {"100", {{"k", k1}, {"ts", now_ms - 25 * kHourMs}}}},
       {30, 7}},
      {"the window's edge",
       {{"1", {{"k", k1}, {"ts", now_ms - 86399999}}}, {"2", {{"k", k2}, {"ts", now_ms - 86400000}}}},
       {1}},
      {"odd names, odd entries",
       {{"story", {{"k", k1}, {"ts", now_ms}}},
        {"+5", {{"k", k1}, {"ts", now_ms + kHourMs}}},
        {"6", {{"k", key_b64(31, 3)}, {"ts", now_ms}}},
        {"8", {{"k", k1}, {"ts", 1.0 * now_ms}}},
        {"9", "not an entry"}},
       {5, 0}},
      {"times near the 64-bit ends",
       {{"11", {{"k", k1}, {"ts", std::numeric_limits<int64_t>::min()}}},
        {"12", {{"k", k1}, {"ts", std::numeric_limits<int64_t>::min() + 1}}},
        {"13", {{"k", k2}, {"ts", std::numeric_limits<int64_t>::max()}}}},
       {13}},
      {"no secrets", Json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant_story_secrets(ann, c.secrets);
    server.clear_requests();
    // ben is already a contact from the second case on. Adding him again must still succeed, share
    // the keys of that case and list him once.
    auto r = ann.call("add_contact", {{"login", "ben"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(contact_logins(*r), (std::vector<std::string>{"ben"}));
    const auto sent = bodies("story_add_keys");
    ASSERT_EQ(sent.size(), c.shared.size());
    // One request goes out per story, with a single recipient in it. The index ties each request
    // to its place in the expected order, so a changed order fails as well as a missing story.
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["story_id"], c.shared[i]);
      ASSERT_EQ(sent[i]["keys"].size(), 1u);
      EXPECT_EQ(sent[i]["keys"][0]["recipient_user_id"], ben.user.user_id);
      // ben opens it with his own account key.
      auto key = unwrap_story_key(sent[i]["keys"][0]["wrapped_key"].get<std::string>(), ben.master_key);
      // Unwrapping with ben's master key proves that the key was wrapped for his identity; a key
      // wrapped for somebody else would not open here.
      ASSERT_TRUE(key) << key.error();
    }
    // Without secrets the key is not even asked for.
    if (c.secrets.empty()) {
      EXPECT_TRUE(server.requests("get_public_key").empty());
    }
  }
}

TEST_F(ContactsTest, BadOrChangedContactKeysShareNothing) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  // The time lies far in the future, so the story counts as recent whenever the test runs. That
  // leaves ben's public key as the one reason why nothing is shared.
  plant_story_secrets(ann, {{"3", {{"k", key_b64(32, 1)}, {"ts", 4102444800000}}}});

  // The "public_key" field must itself be a JSON text with an "x25519" member. The first reply
  // carries a good base64 key without that wrapping; the other two are wrapped well but hold an
  // unusable key.
  const Json bad_replies[] = {
      {{"success", true}, {"public_key", key_b64(32, 9)}},                               // plain base64
      {{"success", true}, {"public_key", Json{{"x25519", key_b64(31, 9)}}.dump()}},      // 31 bytes
      {{"success", true}, {"public_key", Json{{"x25519", key_b64(32, 0)}}.dump()}},      // small order
  };
  for (const Json& reply : bad_replies) {
    SCOPED_TRACE(reply.dump());
    server.set_reply("get_public_key", Reply::json(reply));
    server.clear_requests();
    auto r = ann.call("add_contact", {{"login", "ben"}});
    // A contact key that cannot be used stops the sharing but not the adding: the command succeeds
    // and ben is in the list.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(contact_logins(*r), (std::vector<std::string>{"ben"}));
    EXPECT_TRUE(server.requests("story_add_keys").empty());
  }
  // This also takes back the reply set for get_public_key. The last add of this test needs ben's
  // real key from the server again.
  server.clear_faults();

  // ann saw ben's key; then the server hands out another one.
  ASSERT_TRUE(ann.call("view_safety_number", {{"peerLogin", "ben"}}));
  // The new key has the right form and length, so it is not refused for its shape. What stops the
  // sharing is that the view above recorded another key for ben as seen.
  server.replace_identity_key(ben.user.user_id, key_b64(32, 5));
  server.clear_requests();
  auto r = ann.call("add_contact", {{"login", "ben"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(server.requests("story_add_keys").empty());
  // The key it saw still gets the stories.
  server.replace_identity_key(ben.user.user_id, published_ik(ben));
  server.clear_requests();
  ASSERT_TRUE(ann.call("add_contact", {{"login", "ben"}}));
  EXPECT_EQ(server.requests("story_add_keys").size(), 1u);
}

// ---- Removing and renaming ------------------------------------------------------------------

TEST_F(ContactsTest, RenameCountsCodePointsBeforeAnythingElse) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  server.declare_contacts(ann.user.user_id, ben.user.user_id);
  std::string name64;
  for (int i = 0; i < 64; ++i) name64 += "Ж";
  // The letter takes two bytes in UTF-8, so 64 of them make 128 bytes. A limit counted in bytes
  // would refuse this name, while one counted in code points just lets it through.
  ASSERT_EQ(name64.size(), 128u);

  auto renamed = ann.call("rename_contact", {{"contactLogin", "ben"}, {"newName", name64}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["contacts"][0]["display_name"], name64);

  server.clear_requests();
  auto refused = ann.call("rename_contact", {{"contactLogin", "ben"}, {"newName", name64 + "a"}});
  EXPECT_EQ(error_of(refused), "Имя не может быть длиннее 64 символов");
  EXPECT_TRUE(server.requests().empty());

  clear_session(ann.data);
  // The order of the checks shows here: without a session the 65-character name still gets the
  // length error, and only the name that passes the length check reaches the login check.
  EXPECT_EQ(error_of(ann.call("rename_contact", {{"contactLogin", "ben"}, {"newName", name64 + "a"}})),
            "Имя не может быть длиннее 64 символов");
  EXPECT_EQ(error_of(ann.call("rename_contact", {{"contactLogin", "ben"}, {"newName", name64}})),
            "не выполнен вход");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ContactsTest, DeleteChatRemovesOnTheServerOnly) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  server.declare_contacts(ann.user.user_id, ben.user.user_id);
  ASSERT_TRUE(ann.call("view_safety_number", {{"peerLogin", "ben"}}));
  // The view above has put an entry for ben into the store. Without it the comparison after the
  // deletion would have nothing to lose.
  const std::string trust_before = read_text(trust_file(ann));

  auto r = ann.call("delete_chat", {{"contactLogin", "ben"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["contacts"], Json::array());
  EXPECT_EQ(read_text(trust_file(ann)), trust_before);

  // Refusals: the server's text, else the action's name; a list that does not load is empty.
  EXPECT_EQ(error_of(ann.call("delete_chat", {{"contactLogin", "ben"}})), "контакт не найден");
  // A refusal without an "error" text leaves the command nothing to pass on, so the action's name,
  // "remove_contact", becomes the error. The rename below follows the same rule with
  // "save_contact_settings".
  server.set_reply("remove_contact", Reply::json({{"success", false}}));
  EXPECT_EQ(error_of(ann.call("delete_chat", {{"contactLogin", "ben"}})), "remove_contact");
  server.set_reply("save_contact_settings", Reply::json({{"success", false}}));
  EXPECT_EQ(error_of(ann.call("rename_contact", {{"contactLogin", "ben"}, {"newName", "B"}})),
            "save_contact_settings");
  server.clear_faults();
  ASSERT_TRUE(ann.call("add_contact", {{"login", "ben"}}));
  // The rename itself is accepted and only the reloading of the list fails, so the command
  // succeeds with an empty list marked as not loaded. Reporting an error here would suggest that
  // the name was not saved.
  server.push_fault("get_contacts", Fault::status_reply(500));
  auto renamed = ann.call("rename_contact", {{"contactLogin", "ben"}, {"newName", " "}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, (Json{{"contacts", Json::array()}, {"contacts_loaded", false}}));
}

// ---- Safety numbers and trust ---------------------------------------------------------------

TEST_F(ContactsTest, TrustMovesFromUnknownToVerifiedAndNoticesChanges) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  const auto state = [&](const char* peer) { return ann.call("get_peer_trust_state", {{"peerLogin", peer}}); };

  EXPECT_EQ(*state("ben"), "unknown");
  auto first = ann.call("view_safety_number", {{"peerLogin", "ben"}});
  ASSERT_TRUE(first) << first.error();
  // The field tells how the key stood before this view recorded it: the first view answers
  // "unknown" and the next one "unchanged". Asking for the state alone, as above, records nothing.
  EXPECT_EQ((*first)["change"], "unknown");
  Json store = Json::parse(read_text(trust_file(ann)));
  EXPECT_EQ(store["ben"]["seen_ik"], published_ik(ben));
  EXPECT_TRUE(store["ben"].contains("first_seen_at"));
  EXPECT_EQ(*state("ben"), "unchanged");
  EXPECT_EQ((*ann.call("view_safety_number", {{"peerLogin", "ben"}}))["change"], "unchanged");
  EXPECT_EQ(*ann.call("mark_peer_verified", {{"peerLogin", "ben"}}), nullptr);
  EXPECT_EQ(*state("ben"), "verified");
  store = Json::parse(read_text(trust_file(ann)));
  // Verifying replaces the entry instead of extending it. Adding verified_ik to seen_ik and
  // first_seen_at would leave at least three fields.
  EXPECT_EQ(store["ben"].size(), 2u);
  EXPECT_EQ(store["ben"]["verified_ik"], published_ik(ben));

  // A seen, B verified, back to A: the entry no longer holds A.
  const std::string b = key_b64(32, 7);
  Party& cat = new_account("cat");
  ASSERT_TRUE(ann.call("view_safety_number", {{"peerLogin", "cat"}}));
  server.replace_identity_key(cat.user.user_id, b);
  // Looking at a changed key does not accept it: the state after this view is still "changed".
  // Only the explicit mark moves the entry to the new key b.
  EXPECT_EQ((*ann.call("view_safety_number", {{"peerLogin", "cat"}}))["change"], "changed");
  EXPECT_EQ(*state("cat"), "changed");
  ASSERT_TRUE(ann.call("mark_peer_verified", {{"peerLogin", "cat"}}));
  EXPECT_EQ(*state("cat"), "verified");
  // With the original key back, the store knows only the verified b, so the key that was once seen
  // counts as changed like any other.
  server.replace_identity_key(cat.user.user_id, published_ik(cat));
  EXPECT_EQ(*state("cat"), "changed");
  EXPECT_EQ((*ann.call("view_safety_number", {{"peerLogin", "cat"}}))["change"], "changed");
}

TEST_F(ContactsTest, BothSidesSeeTheSameNumberAndScanCode) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  auto mine = ann.call("view_safety_number", {{"peerLogin", "ben"}});
  auto theirs = ben.call("view_safety_number", {{"peerLogin", "ann"}});
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ((*mine)["chunks"], (*theirs)["chunks"]);
  EXPECT_EQ((*mine)["scan_code"], (*theirs)["scan_code"]);
  EXPECT_EQ((*mine)["peer"], "ben");
  ASSERT_EQ((*mine)["chunks"].size(), 12u);
  for (const Json& chunk : (*mine)["chunks"]) EXPECT_EQ(chunk.get<std::string>().size(), 5u);
  // Twelve chunks of five characters make 60, and the eleven separators between them bring the
  // text to 71.
  EXPECT_EQ((*mine)["pretty"].get<std::string>().size(), 71u);
  const std::string code = (*mine)["scan_code"];
  ASSERT_EQ(code.size(), 59u);

  std::string lower;
  // Lower case and added white space must not matter. Four characters are put in after positions
  // 9, 19, 29, 39 and 49, so the 59 characters grow to 79. The cast is needed because tolower is
  // undefined for negative char values.
  for (std::size_t i = 0; i < code.size(); ++i) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    if (i % 10 == 9) lower += "\r\n\t ";
  }
  // The order counts: the match comes first and records the verification, and the two mismatches
  // after it must not undo it, since the state checked at the end is still "verified". A code with
  // one character too many is as wrong as a cut one.
  const struct {
    std::string candidate;
    const char* want;
  } cases[] = {{lower, "match"}, {code.substr(11), "mismatch"}, {code + "A", "mismatch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto r = ben.call("verify_scan_code", {{"peerLogin", "ann"}, {"candidate", c.candidate}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(*ben.call("get_peer_trust_state", {{"peerLogin", "ann"}}), "verified");
}

TEST_F(ContactsTest, VerificationRecordsTheKeyThatWasShown) {
  Party& ann = new_account("ann");
  Party& ben = new_account("ben");
  // Nothing shown yet, no scan code: nothing to record.
  EXPECT_EQ(error_of(ann.call("mark_peer_verified", {{"peerLogin", "ben"}})), "нет ключа");
  auto shown = ann.call("view_safety_number", {{"peerLogin", "ben"}});
  ASSERT_TRUE(shown) << shown.error();
  const std::string code = (*shown)["scan_code"];

  server.replace_identity_key(ben.user.user_id, key_b64(32, 8));
  // A given scan code is held against the key the server hands out now. The code belongs to ben's
  // earlier key, so the call is refused and the store keeps its entry.
  EXPECT_EQ(error_of(ann.call("mark_peer_verified", {{"peerLogin", "ben"}, {"scanCode", code}})),
            "ключ изменился, сверьте код заново");
  EXPECT_EQ(*ann.call("get_peer_trust_state", {{"peerLogin", "ben"}}), "changed");
  // Without a scan code it records the key the view showed, not the server's current one.
  ASSERT_TRUE(ann.call("mark_peer_verified", {{"peerLogin", "ben"}}));
  // The recorded key is the old one that was on screen, although the server already gives out
  // another. That is why the state right after verifying is "changed" and not "verified".
  EXPECT_EQ(Json::parse(read_text(trust_file(ann)))["ben"]["verified_ik"], published_ik(ben));
  EXPECT_EQ(*ann.call("get_peer_trust_state", {{"peerLogin", "ben"}}), "changed");
  // A scan code that matches the current key records that key.
  server.replace_identity_key(ben.user.user_id, published_ik(ben));
  ASSERT_TRUE(ann.call("mark_peer_verified", {{"peerLogin", "ben"}, {"scanCode", code}}));
  EXPECT_EQ(*ann.call("get_peer_trust_state", {{"peerLogin", "ben"}}), "verified");
  // A new login forgets what was shown.
  replace_session(ann.data, ann.session);
  // The same account logs in again, and still the shown key is gone: it belongs to the session,
  // not to the account or the store.
  EXPECT_EQ(error_of(ann.call("mark_peer_verified", {{"peerLogin", "ben"}})), "нет ключа");
}

TEST_F(ContactsTest, UnreachableServerLeavesTheStoreUntouched) {
  Party& ann = new_account("ann");
  new_account("ben");
  ASSERT_TRUE(ann.call("view_safety_number", {{"peerLogin", "ben"}}));
  replace_session(ann.data, ann.session);  // nothing shown in this session
  const std::string before = read_text(trust_file(ann));
  // This fault stays in force until it is set to nullopt, so all the calls below meet it. The same
  // failure looks different in each command: null for the view, an error for the mark,
  // "unavailable" for the scan and an empty text for the state.
  server.set_fault("get_prekey_bundle", Fault::status_reply(500));
  EXPECT_EQ(*ann.call("view_safety_number", {{"peerLogin", "ben"}}), nullptr);
  EXPECT_EQ(error_of(ann.call("mark_peer_verified", {{"peerLogin", "ben"}})), "нет ключа");
  EXPECT_EQ(*ann.call("verify_scan_code", {{"peerLogin", "ben"}, {"candidate", "x"}}), "unavailable");
  EXPECT_EQ(*ann.call("get_peer_trust_state", {{"peerLogin", "ben"}}), "");
  EXPECT_EQ(*ann.call("view_safety_number", {{"peerLogin", "nobody"}}), nullptr);
  server.set_fault("get_prekey_bundle", std::nullopt);
  // The comparison covers the whole file, so neither the failed fetches nor the unknown login may
  // have added, dropped or rewritten an entry.
  EXPECT_EQ(read_text(trust_file(ann)), before);
  // Logged out, every command says so.
  clear_session(ann.data);
  for (const char* cmd : {"view_safety_number", "mark_peer_verified", "get_peer_trust_state"}) {
    EXPECT_EQ(error_of(ann.call(cmd, {{"peerLogin", "ben"}})), "не выполнен вход") << cmd;
  }
}

}  // namespace
}  // namespace orvanta::testing
