// Stories against the devserver with real account keys: several accounts, each with its own
// back end, publish to their contacts, open each other's stories, fetch the media, react, and
// list their own stories; the trust store and small-order keys decide who gets a story key.
#include "devserver_fixture.hpp"
#include "files/download.hpp"
#include "net/session_post.hpp"
#include "media/story_keys.hpp"
#include "store/storage.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace orvanta {
namespace {

using testing::pattern;
using testing::read_all;

using namespace std::chrono_literals;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
namespace codec = orvanta_core::codec;
namespace fs = std::filesystem;
using orvanta_core::Bytes;

// Tests search for this text inside an error with find() and do not compare the whole message, so
// words around it may change without breaking them.
constexpr std::string_view kArgumentError = "неверный аргумент";

// A success becomes the text "(success)", so a test that expects an error fails with a readable
// mismatch and never reads error() from a result that holds a value.
std::string error_text(const Result<Json>& r) { return r ? std::string("(success)") : r.error(); }
// The same for results of post(), whose error is a structure with the message in its text member.
std::string error_text(const AppResult<Json>& r) { return r ? std::string("(success)") : r.error().text; }

// Nothing is sorted here: the order is the one items() yields, and the expected lists in the tests
// are written alphabetically to match it.
std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Party is one account on its own installation: its own state, back end and data directory.
struct Party {
  // The steps depend on each other: the data directory is needed to find device_dir, and log_in()
  // copies device_dir and builds the client from master_key, so it has to come last.
  Party(Runtime& runtime, const orvanta_devserver::Server& server, const fs::path& home,
        orvanta_devserver::SessionUser u)
      : user(std::move(u)), backend{data, runtime, emitter, {}, {}} {
    backend.config.server_url = server.base_url();
    // The login is part of the path, so the trust store and story secrets of two parties in one
    // test never share a directory.
    backend.config.data_dir = DataDir{home / user.login / "com.orvanta.messenger"};
    // The vector gets its size first because the span below takes its length from it; before the
    // resize there would be nothing to fill.
    master_key.resize(64);
    orvanta_core::primitives::random_fill(std::span<uint8_t>(master_key.data(), master_key.size()));
    device_dir = *device_store_dir(backend.config.data_dir, user.login, user.device_id);
    log_in();
  }

  // Builds a client from the master key and installs it in data as the current session. Commands
  // and ctx() read the session from there, so replacing or clearing it later changes who the next
  // call acts for.
  void log_in() {
    auto client = orvanta_core::client::init_client(master_key, user.device_id, user.login,
                                                    user.user_id, std::nullopt);
    EXPECT_TRUE(client) << client.error();
    UserSession s;
    s.client = std::make_shared<orvanta_core::client::Client>(std::move(*client));
    s.session_token = SecretString(user.token);
    s.login = user.login;
    s.device_id = user.device_id;
    s.device_dir = device_dir;
    s.user_id = user.user_id;
    replace_session(data, std::move(s));
  }

  // Takes the context anew on each call, so it follows a replaced session. It dereferences the
  // result without a check: call it only while a session is set.
  SessionContext ctx() { return *require_session(data); }

  // post sends one action with this account's session, as the commands do.
  AppResult<Json> post(std::string_view action, Json body) {
    return backend.runtime.block_on(post_session(backend.config, ctx(), action, std::move(body)));
  }

  // key_text is the account's X25519 identity key as it publishes it.
  std::string key_text() const {
    return codec::base64_encode(orvanta_core::account::identity_x25519_public(master_key));
  }

  // Runs a command by name through the dispatcher and returns its error to the caller, for tests
  // that expect a refusal; ok() is the variant for calls that must succeed.
  Result<Json> call(std::string_view name, Json args = Json::object()) {
    return testing::call_command(dispatcher, name, std::move(args));
  }

  // A failure is recorded but does not stop the test, and the caller gets a null Json. Where later
  // lines index into the answer, the tests therefore assert its size or success first.
  Json ok(std::string_view name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
  }

  // Looks a file up with an empty owner and this account's login. The guard lives until the value
  // has been copied out, because found points at an entry of the locked map. An unknown file gives
  // a null Json, which tests compare with Json().
  Json meta_of(int64_t file_id) {
    auto metas = data.file_metas.lock();
    const Json* found = find_file_meta(*metas, FileOwner{}, user.login, file_id);
    return found ? *found : Json();
  }

  orvanta_devserver::SessionUser user;
  // 64 random bytes, new for each party. Besides the client, the tests use it to read the story
  // secrets on disk and to unwrap the author's own story key.
  orvanta_core::SecretBytes master_key;
  fs::path device_dir;
  // The order of these members matters: backend is built from data and emitter, and dispatcher
  // from backend, and C++ constructs members in the order of declaration and destroys them in
  // reverse.
  AppData data;
  testing::RecordingEmitter emitter;
  Backend backend;
  Dispatcher dispatcher{backend};
};

// Upload is one medium as the upload commands answered it.
struct Upload {
  int64_t file_id = 0;
  // Holds the file_key among other things, so it may reach the server only sealed; the full path
  // test searches the request for that key.
  Json file_meta;
  // The plain content, kept to compare with what a recipient downloads.
  Bytes bytes;
};

class StoriesTest : public testing::DevserverTest {
 protected:
  // The process id and the test name make the directory distinct for test processes that run side
  // by side. It is removed first in case an earlier run with the same id left one behind;
  // remove_all accepts a missing path.
  void SetUp() override {
    DevserverTest::SetUp();
    home = fs::temp_directory_path() /
           ("orvanta-stories-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
  }
  // Parties go first because they use the server and the runtime, and the directory goes last,
  // when no party is left to use its files.
  void TearDown() override {
    parties.clear();
    DevserverTest::TearDown();
    fs::remove_all(home);
  }

  // party makes an account that has published its identity key.
  Party& party(const std::string& login) {
    parties.push_back(std::make_unique<Party>(runtime, server, home, server.create_user_session(login)));
    Party& p = *parties.back();
    Json identity;
    {
      auto session = p.data.session.lock();
      identity = orvanta_core::client::identity_publication(*(*session)->client);
    }
    auto published = p.post("publish_public_key", std::move(identity));
    EXPECT_TRUE(published && published->value("success", false)) << p.user.login;
    return p;
  }

  // upload sends bytes through the chunked upload commands, as the story editor does.
  Upload upload(Party& p, const std::string& name, const std::string& type, std::size_t size, uint32_t seed) {
    Upload u;
    u.bytes = pattern(size, seed);
    const Json begun = p.ok("file_upload_begin", {{"name", name},
                                                  {"ftype", type},
                                                  {"isImageOnly", false},
                                                  {"totalSize", static_cast<int64_t>(size)}});
    u.file_id = begun.value("file_id", int64_t{0});
    p.ok("file_upload_chunk", {{"fileId", u.file_id}, {"dataB64", codec::base64_encode(u.bytes)}, {"isLast", true}});
    const Json done = p.ok("file_upload_finish", {{"fileId", u.file_id}, {"name", name}, {"ftype", type}, {"isImageOnly", false}});
    u.file_meta = done.value("file_meta", Json());
    return u;
  }

  // Bodies come in order of arrival and accumulate until clear_requests(), so at(0) is the first
  // request since the last clearing, not the latest one. A body that is not JSON throws.
  std::vector<Json> bodies(std::string_view action) const {
    std::vector<Json> out;
    for (const auto& r : server.requests(action)) out.push_back(Json::parse(r.body));
    return out;
  }

  // Declared before parties, whose back ends are built on it, so it is destroyed after them.
  Runtime runtime{2};
  fs::path home;
  std::vector<std::unique_ptr<Party>> parties;
};

// The two-item story every test of the full path publishes.
Json two_items(const Upload& photo, const Upload& clip) {
  return Json::array(
      {{{"file_id", photo.file_id}, {"file_meta", photo.file_meta}, {"overlay", {{"caption", "Привет"}}},
        {"media_type", "image"}, {"width", 640}, {"height", 480}},
       {{"file_id", clip.file_id}, {"file_meta", clip.file_meta}, {"media_type", "video"},
        {"duration_ms", 3000}, {"width", 720}, {"height", 1280}}});
}

// Runs the whole path with one recipient for each trust case. Six parties are made, four are
// contacts, and two of those four end up with a key next to the author's own.
TEST_F(StoriesTest, ContactsWithTrustedKeysOpenTheStoryAndGetTheMedia) {
  Party& alice = party("alice");
  Party& bob = party("bob");      // verified in Alice's trust store
  Party& carol = party("carol");  // first seen under a key the server has since replaced
  Party& eve = party("eve");      // not in the trust store yet
  Party& frank = party("frank");  // publishes a key of small order
  Party& dave = party("dave");    // not a contact
  // The order of this loop is the order of the contact list, and the recipients checked below
  // follow it.
  for (Party* p : {&bob, &carol, &eve, &frank}) server.declare_contacts(alice.user.user_id, p->user.user_id);
  // Bob's entry is of the verified kind and Carol's of the first-seen kind. Both record the keys
  // the two hold at this moment, so the file has to be written before a key is replaced.
  save_trust_store(alice.device_dir,
                   Json{{"bob", {{"verified_at", "2026-01-01T00:00:00Z"}, {"verified_ik", bob.key_text()}}},
                        {"carol", {{"first_seen_at", "2026-01-01T00:00:00Z"}, {"seen_ik", carol.key_text()}}}});
  // From here the server serves Dave's key under Carol's name while Alice's store still has the
  // old one, and that mismatch is what shuts Carol out.
  server.replace_identity_key(carol.user.user_id, dave.key_text());
  server.replace_identity_key(frank.user.user_id, codec::base64_encode(Bytes(32, 0)));

  const Upload photo = upload(alice, "photo.jpg", "image/jpeg", 300'000, 1);
  const Upload clip = upload(alice, "clip.mp4", "video/mp4", 3'000'000, 2);
  // Drops the requests of the key publications and uploads; otherwise the exact list of actions
  // below would not match.
  server.clear_requests();
  // The command takes the items as a string of JSON text and not as an array, hence the dump().
  const Json published = alice.ok("publish_story", {{"itemsJson", two_items(photo, clip).dump()}});
  ASSERT_EQ(published.value("success", false), true) << published;
  const int64_t story_id = published.value("story_id", int64_t{0});

  // One key lookup per contact other than the author, in the list's order, then the publish.
  std::vector<std::string> actions;
  for (const auto& r : server.requests()) actions.push_back(r.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"get_contacts", "get_public_key", "get_public_key",
                                               "get_public_key", "get_public_key", "story_publish"}));
  const Json body = bodies("story_publish").at(0);
  std::vector<int64_t> recipients;
  for (const Json& k : body["keys"]) recipients.push_back(k["recipient_user_id"].get<int64_t>());
  // Four keys were looked up but three are sent: Alice's own comes first, then Bob and Eve in list
  // order. Carol and Frank are left out without failing the publish.
  EXPECT_EQ(recipients, (std::vector<int64_t>{alice.user.user_id, bob.user.user_id, eve.user.user_id}));
  ASSERT_EQ(body["items"].size(), 2u);
  // Neither file_meta nor overlay is a member here; both travel inside meta_ct, sealed under the
  // story key.
  EXPECT_EQ(sorted_keys(body["items"][0]), (std::vector<std::string>{"duration_ms", "file_id", "height", "media_type",
                                                                     "meta_ct", "nonce_meta", "width"}));
  EXPECT_EQ(body["items"][1]["media_type"], "video");
  EXPECT_EQ(body["items"][1]["duration_ms"], 3000);
  EXPECT_EQ(body["items"][0]["duration_ms"], 0);
  // The search runs over the raw body and not over chosen members, so a file key or caption that
  // leaked into an unexpected place would be found too.
  const std::string wire = server.requests("story_publish").at(0).body;
  for (const Upload* u : {&photo, &clip}) {
    EXPECT_EQ(wire.find(u->file_meta["file_key"].get<std::string>()), std::string::npos);
  }
  EXPECT_EQ(wire.find("Привет"), std::string::npos);

  // The key is kept for a day, under the story's id.
  const Json secrets = load_story_secrets(alice.device_dir, alice.master_key);
  // This has to stop the test on failure, because the next line indexes the constant object by the
  // same id.
  ASSERT_TRUE(secrets.contains(std::to_string(story_id))) << secrets;
  EXPECT_EQ(codec::base64_decode(secrets[std::to_string(story_id)]["k"].get<std::string>())->size(), 32u);

  // Bob opens both items; their FileMeta is his to fetch the media with.
  server.clear_requests();
  const Json opened = bob.ok("open_story", {{"authorUserId", alice.user.user_id}});
  // One request covers both items: opening needs no key lookup and no request per item.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(bodies("story_open").at(0), (Json{{"author_user_id", alice.user.user_id}}));
  ASSERT_EQ(opened["items"].size(), 2u) << opened;
  const Json& first = opened["items"][0];
  // The page gets thirteen members, without the file metadata or the wrapped key; the metadata
  // goes to the file_metas map of the back end.
  EXPECT_EQ(sorted_keys(first), (std::vector<std::string>{"comments", "duration_ms", "file_id", "height", "is_author",
                                                           "item_id", "liked", "likes", "media_type", "overlay",
                                                           "seen", "views", "width"}));
  EXPECT_EQ(first["overlay"], (Json{{"caption", "Привет"}}));
  EXPECT_EQ(first["file_id"], photo.file_id);
  EXPECT_EQ(first["width"], 640);
  EXPECT_EQ(first["is_author"], false);
  EXPECT_EQ(first["seen"], false);
  EXPECT_EQ(opened["items"][1]["overlay"], nullptr);
  EXPECT_EQ(opened["items"][1]["media_type"], "video");
  // meta_of() asks with an empty owner and still finds the entry, although it is stored under the
  // author's id.
  EXPECT_EQ(bob.meta_of(photo.file_id), photo.file_meta);
  EXPECT_EQ(bob.meta_of(clip.file_id), clip.file_meta);
  // Under the author's name: no message can set them.
  EXPECT_TRUE(bob.data.file_metas.lock()->contains(FileMetaKey{photo.file_id, FileOwner{{}, alice.user.user_id}}));
  for (const Upload* u : {&photo, &clip}) {
    auto got = runtime.block_on(download_chunked_file(bob.backend, u->file_id, FileOwner{}));
    ASSERT_TRUE(got) << got.error();
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to three megabytes of bytes.
    EXPECT_TRUE(read_all(got->path) == u->bytes);
  }

  // Alice opens her own ring too.
  const Json own = alice.ok("open_story", {{"authorUserId", alice.user.user_id}});
  ASSERT_EQ(own["items"].size(), 2u);
  EXPECT_EQ(own["items"][0]["is_author"], true);

  // Eve, with no trust entry yet, got the key; Carol (key replaced), Frank (small-order key)
  // and Dave (no contact) have nothing to open.
  EXPECT_EQ(eve.ok("open_story", {{"authorUserId", alice.user.user_id}})["items"].size(), 2u);
  for (Party* p : {&carol, &frank, &dave}) {
    // Having no key is not an error: the server's list is empty for them, the command succeeds
    // with an empty list, and no metadata is registered.
    EXPECT_EQ(p->ok("open_story", {{"authorUserId", alice.user.user_id}}), (Json{{"items", Json::array()}}))
        << p->user.login;
    EXPECT_TRUE(p->data.file_metas.lock()->empty());
  }
}

// Bad input must be refused before the first request, even the contact lookup. In the cases with
// two items a valid one comes first, so checking items while sending them would show up in the
// request log.
TEST_F(StoriesTest, PublishReadsEveryItemBeforeSendingAnything) {
  Party& alice = party("alice");
  server.clear_requests();
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "нет элементов"},
      {R"([{"file_id":1},{"file_id":12.5}])", "нет file_id"},
      {R"([{"file_id":"12"}])", "нет file_id"},
      {R"([{"file_id":1},{"media_type":"image"}])", "нет file_id"},
      {"[5]", "нет file_id"},
  };
  for (const auto& [items, error] : cases) {
    EXPECT_EQ(error_text(alice.call("publish_story", {{"itemsJson", items}})), error) << items;
  }
  // The object and the quoted string are valid JSON but not lists, and they get the same error
  // prefix as broken text. rfind with position 0 tests that the message starts with the prefix.
  for (const std::string items : {"{}", "", "[1,", "\"[]\""}) {
    EXPECT_EQ(error_text(alice.call("publish_story", {{"itemsJson", items}})).rfind("parse error", 0), 0u) << items;
  }
  // A real array is the wrong type for the argument and is refused earlier than its content is
  // read, as is a missing argument.
  EXPECT_NE(error_text(alice.call("publish_story", {{"itemsJson", Json::array()}})).find(kArgumentError),
            std::string::npos);
  EXPECT_NE(error_text(alice.call("publish_story")).find(kArgumentError), std::string::npos);
  EXPECT_TRUE(server.requests().empty());

  clear_session(alice.data);
  // The empty list would give its own error with a session, so this answer shows that the login is
  // checked before the items.
  EXPECT_EQ(error_text(alice.call("publish_story", {{"itemsJson", "[]"}})), kNotLoggedIn);
  EXPECT_TRUE(server.requests().empty());
}

// Covers what is sent when members are missing or of the wrong type, and which text the caller
// sees for each kind of refusal. No contacts are declared, so the author is the sole recipient.
TEST_F(StoriesTest, PublishSendsDefaultsAndReportsTheServersAnswer) {
  Party& alice = party("alice");
  const Json items = Json::parse(
      R"([{"file_id":-4},{"file_id":9,"media_type":"","duration_ms":3.7,"width":"1","height":2,"extra":1}])");
  // A reply without a story id is the result, and no key is kept.
  server.set_reply("story_publish", Reply::json({{"success", true}, {"note", "kept"}}));
  EXPECT_EQ(alice.ok("publish_story", {{"itemsJson", items.dump()}}), (Json{{"success", true}, {"note", "kept"}}));
  EXPECT_EQ(load_story_secrets(alice.device_dir, alice.master_key), Json::object());
  const Json sent = bodies("story_publish").at(0);
  ASSERT_EQ(sent["keys"].size(), 1u);
  EXPECT_EQ(sent["keys"][0]["recipient_user_id"], alice.user.user_id);
  const Json& a = sent["items"][0];
  const Json& b = sent["items"][1];
  EXPECT_EQ(a["file_id"], -4);
  EXPECT_EQ(a["media_type"], "image");
  EXPECT_EQ(b["media_type"], "");
  EXPECT_EQ(b["duration_ms"], 0);
  EXPECT_EQ(b["width"], 0);
  EXPECT_EQ(b["height"], 2);

  // The author's own key opens the sealed metadata: both members null when the page gave none.
  const auto key = unwrap_story_key(sent["keys"][0]["wrapped_key"].get<std::string>(), alice.master_key);
  ASSERT_TRUE(key) << key.error();
  const auto meta = open_story_meta(*key, a["meta_ct"].get<std::string>(), a["nonce_meta"].get<std::string>());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->dump(), R"({"file_meta":null,"overlay":null})");

  // The server's error text is used when there is one, and the action's name otherwise. Success
  // must be the boolean true: the string "true" is a refusal even with a story id beside it. An
  // HTTP error puts the status before the text.
  const std::pair<Reply, std::string> refusals[] = {
      {Reply::json({{"success", false}, {"error", "лимит историй"}}), "лимит историй"},
      {Reply::json({{"success", false}}), "story_publish"},
      {Reply::json({{"success", "true"}, {"story_id", 4}}), "story_publish"},
      {Reply::json({{"error", "нет доступа"}}, 403), "сервер 403: нет доступа"},
  };
  for (const auto& [reply, error] : refusals) {
    server.set_reply("story_publish", reply);
    EXPECT_EQ(error_text(alice.call("publish_story", {{"itemsJson", items.dump()}})), error);
  }
  // The 403 reply for story_publish is still set, so getting the 500 text shows that a failed
  // contact lookup ends the command before the publish.
  server.set_reply("get_contacts", Reply::json({{"error", "занято"}}, 500));
  EXPECT_EQ(error_text(alice.call("publish_story", {{"itemsJson", items.dump()}})), "сервер 500: занято");
}

// The hold keeps the reply at the server, so the logout falls between the request and its answer.
// The story exists by then and the call succeeds, but its key must not be written for a session
// that is gone.
TEST_F(StoriesTest, ALogoutDuringThePublishKeepsNoKey) {
  Party& alice = party("alice");
  const Upload photo = upload(alice, "photo.jpg", "image/jpeg", 1000, 3);
  const Json items = Json::array({{{"file_id", photo.file_id}, {"file_meta", photo.file_meta}}});
  server.push_fault("story_publish", Fault::hold());
  // The command blocks until the reply comes, so it runs on its own thread while this one logs out
  // and releases the reply.
  auto pending = std::async(std::launch::async, [&] { return alice.call("publish_story", {{"itemsJson", items.dump()}}); });
  // Waits up to 2000 times 5 ms, about ten seconds, for the request to reach the server. Logging
  // out before that would test a refused call instead.
  for (int i = 0; i < 2000 && server.held_count("story_publish") == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.held_count("story_publish"), 1u);
  clear_session(alice.data);
  server.release_held("story_publish");
  const auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->value("story_id", int64_t{0}) > 0);
  EXPECT_EQ(load_story_secrets(alice.device_dir, alice.master_key), Json::object());
  // The check above would also pass for a file with no entries; this one shows that no file was
  // written.
  EXPECT_FALSE(fs::exists(alice.device_dir / "story_secrets.bin"));
}

// Takes one real reply and alters it for each case, so the keys and sealed metadata in it are
// genuine except for the part under test.
TEST_F(StoriesTest, OpeningUnwrapsOncePerStoryAndFailsOnAnyBadItem) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  server.declare_contacts(alice.user.user_id, bob.user.user_id);
  const Upload photo = upload(alice, "photo.jpg", "image/jpeg", 1000, 4);
  const Upload clip = upload(alice, "clip.mp4", "video/mp4", 1000, 5);
  alice.ok("publish_story", {{"itemsJson", two_items(photo, clip).dump()}});
  // Fetched with post() because the open_story command leaves out the wrapped keys needed to build
  // the altered replies.
  const Json real = *bob.post("story_open", {{"author_user_id", alice.user.user_id}});
  ASSERT_EQ(real["items"].size(), 2u);

  // The second item of the story needs no key of its own.
  Json reply = real;
  // Both items carry the same story_id, so the key unwrapped for the first opens the second as
  // well.
  reply["items"][1].erase("wrapped_key");
  // Counters are passed on as the server sent them, without a type check.
  reply["items"][1]["views"] = "many";
  server.set_reply("story_open", Reply::json(reply));
  const Json opened = bob.ok("open_story", {{"authorUserId", alice.user.user_id}});
  ASSERT_EQ(opened["items"].size(), 2u);
  EXPECT_EQ(opened["items"][1]["views"], "many");

  // A later item of another story with no key fails the call; the ones before it stay known.
  bob.data.file_metas.lock()->clear();
  Json third = real["items"][0];
  // With a new story_id the key already unwrapped does not apply, and the item brings none of its
  // own. The two items before it have been registered by then and remain so.
  third["story_id"] = 999;
  third.erase("wrapped_key");
  third["file_id"] = 77;
  reply = real;
  reply["items"].push_back(third);
  server.set_reply("story_open", Reply::json(reply));
  EXPECT_EQ(error_text(bob.call("open_story", {{"authorUserId", alice.user.user_id}})), kBadWrappedKey);
  EXPECT_EQ(bob.meta_of(photo.file_id), photo.file_meta);
  EXPECT_EQ(bob.meta_of(clip.file_id), clip.file_meta);
  EXPECT_EQ(bob.meta_of(77), Json());

  // A key wrapped for Bob does not open for Carol.
  server.set_reply("story_open", Reply::json(real));
  // Carol is given Bob's reply as it stands. The wrapped key is well formed, so the failure comes
  // from decrypting it and not from a format check.
  EXPECT_EQ(error_text(carol.call("open_story", {{"authorUserId", alice.user.user_id}})), "file decrypt failed");
  EXPECT_TRUE(carol.data.file_metas.lock()->empty());

  // Damaged metadata, an empty or non-list reply, and refusals.
  reply = real;
  // A nonce of 8 bytes is refused for its form, with an error of its own rather than the decrypt
  // failure.
  reply["items"][0]["nonce_meta"] = codec::base64_encode(Bytes(8, 1));
  server.set_reply("story_open", Reply::json(reply));
  EXPECT_EQ(error_text(bob.call("open_story", {{"authorUserId", alice.user.user_id}})), kBadMetaNonce);
  // A missing list and one of the wrong type both count as no stories, as long as success is true.
  for (const Json& r : {Json{{"success", true}}, Json{{"success", true}, {"items", "x"}}}) {
    server.set_reply("story_open", Reply::json(r));
    EXPECT_EQ(bob.ok("open_story", {{"authorUserId", alice.user.user_id}}), (Json{{"items", Json::array()}}));
  }
  server.set_reply("story_open", Reply::json({{"success", false}}));
  EXPECT_EQ(error_text(bob.call("open_story", {{"authorUserId", alice.user.user_id}})), "story_open");
  // An empty error text is still the server's text and is shown as it is; the action's name stands
  // in only when there is no error member, as in the case before.
  server.set_reply("story_open", Reply::json({{"success", false}, {"error", ""}}));
  EXPECT_EQ(error_text(bob.call("open_story", {{"authorUserId", alice.user.user_id}})), "");
  server.clear_requests();
  EXPECT_NE(error_text(bob.call("open_story", {{"authorUserId", "5"}})).find(kArgumentError), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

// Four stories of one item each, so each needs its own key. The captions "0" to "3" record the
// order of publishing and show where each story ends up in the two lists.
TEST_F(StoriesTest, SeveralStoriesOfOneAuthorOpenTogether) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  server.declare_contacts(alice.user.user_id, bob.user.user_id);
  std::vector<Upload> uploads;
  for (uint32_t i = 0; i < 4; ++i) {
    uploads.push_back(upload(alice, "photo.jpg", "image/jpeg", 1000, 20 + i));
    const Json items = Json::array({{{"file_id", uploads.back().file_id},
                                     {"file_meta", uploads.back().file_meta},
                                     {"overlay", {{"caption", std::to_string(i)}}}}});
    alice.ok("publish_story", {{"itemsJson", items.dump()}});
  }
  EXPECT_EQ(load_story_secrets(alice.device_dir, alice.master_key).size(), 4u);
  const Json opened = bob.ok("open_story", {{"authorUserId", alice.user.user_id}});
  ASSERT_EQ(opened["items"].size(), 4u);
  const Json mine = alice.ok("my_stories");
  ASSERT_EQ(mine["items"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(opened["items"][i]["overlay"], (Json{{"caption", std::to_string(i)}}));
    EXPECT_EQ(bob.meta_of(uploads[i].file_id), uploads[i].file_meta);
    // The own list shows the newest story first.
    EXPECT_EQ(mine["items"][3 - i]["overlay"], (Json{{"caption", std::to_string(i)}}));
  }

  // One story that does not open fails the whole call, wherever the work ran.
  Json reply = *bob.post("story_open", {{"author_user_id", alice.user.user_id}});
  // The swapped key was wrapped for Bob and unwraps for him, but it belongs to the first story, so
  // the third story's metadata does not open with it.
  reply["items"][2]["wrapped_key"] = reply["items"][0]["wrapped_key"];
  server.set_reply("story_open", Reply::json(reply));
  bob.data.file_metas.lock()->clear();
  EXPECT_EQ(error_text(bob.call("open_story", {{"authorUserId", alice.user.user_id}})), "file decrypt failed");
  // Results are registered in list order up to the failure: the second file is known, the third is
  // not.
  EXPECT_EQ(bob.meta_of(uploads[1].file_id), uploads[1].file_meta);
  EXPECT_EQ(bob.meta_of(uploads[2].file_id), Json());
}

// The reply was requested for Bob, so after the switch it must not put Alice's files into the new
// account's state. Unlike a publish, which still reports success after a logout, opening fails
// here.
TEST_F(StoriesTest, AnAccountSwitchDuringOpeningRegistersNothing) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  server.declare_contacts(alice.user.user_id, bob.user.user_id);
  const Upload photo = upload(alice, "photo.jpg", "image/jpeg", 1000, 6);
  alice.ok("publish_story", {{"itemsJson", Json::array({{{"file_id", photo.file_id}, {"file_meta", photo.file_meta}}}).dump()}});

  server.push_fault("story_open", Fault::hold());
  auto pending = std::async(std::launch::async, [&] { return bob.call("open_story", {{"authorUserId", alice.user.user_id}}); });
  for (int i = 0; i < 2000 && server.held_count("story_open") == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.held_count("story_open"), 1u);
  // Another account logs in on Bob's installation while the reply is on its way.
  const auto other = server.create_user_session("other");
  // No client is set: the call has to notice the changed session before it uses one.
  UserSession s;
  s.login = other.login;
  s.device_id = other.device_id;
  s.user_id = other.user_id;
  s.session_token = SecretString(other.token);
  replace_session(bob.data, std::move(s));
  server.release_held("story_open");
  // Somebody is logged in at this point; the error means that the session which started the call
  // is no longer the current one.
  EXPECT_EQ(error_text(pending.get()), kNotLoggedIn);
  EXPECT_TRUE(bob.data.file_metas.lock()->empty());
}

// Follows one item from the feed through a view, a like and a comment, and checks each both in the
// request and in what the server then reports to Bob and to Alice.
TEST_F(StoriesTest, FeedViewsLikesAndCommentsReachTheServerAndBack) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  server.declare_contacts(alice.user.user_id, bob.user.user_id);
  const Upload photo = upload(alice, "photo.jpg", "image/jpeg", 1000, 7);
  const Upload clip = upload(alice, "clip.mp4", "video/mp4", 1000, 8);
  alice.ok("publish_story", {{"itemsJson", two_items(photo, clip).dump()}});

  const Json feed = bob.ok("get_stories_feed");
  EXPECT_EQ(feed["me"], bob.user.user_id);
  ASSERT_EQ(feed["feed"].size(), 1u);
  const Json& group = feed["feed"][0];
  EXPECT_EQ(group["author_login"], "alice");
  EXPECT_EQ(group["unseen"], 2);
  // The reactions name an item and not a story; the id comes from the feed, as a page would get
  // it.
  const int64_t item = group["items"][0]["item_id"].get<int64_t>();

  server.clear_requests();
  EXPECT_EQ(bob.ok("story_view", {{"itemId", item}}), (Json{{"success", true}}));
  EXPECT_EQ(bob.ok("story_like", {{"itemId", item}, {"like", true}}), (Json{{"likes", 1}, {"success", true}}));
  // The spaces around the text are sent and stored unchanged; nothing trims a comment on the way.
  EXPECT_EQ(bob.ok("story_comment", {{"itemId", item}, {"text", "  привет  "}}), (Json{{"success", true}}));
  EXPECT_EQ(bodies("story_view").at(0), (Json{{"item_id", item}}));
  EXPECT_EQ(bodies("story_like").at(0), (Json{{"item_id", item}, {"like", true}}));
  EXPECT_EQ(bodies("story_comment").at(0), (Json{{"item_id", item}, {"text", "  привет  "}}));
  // The log was cleared before the three reactions, so the loop covers exactly those requests,
  // each sent with Bob's identity.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("X-User-Id"), std::to_string(bob.user.user_id));
    EXPECT_EQ(r.header("X-Device-ID"), bob.user.device_id);
    EXPECT_EQ(r.header("X-Session-Token"), bob.user.token);
  }
  const Json comments = alice.ok("story_comments", {{"itemId", item}});
  ASSERT_EQ(comments["comments"].size(), 1u);
  EXPECT_EQ(comments["comments"][0]["login"], "bob");
  EXPECT_EQ(comments["comments"][0]["text"], "  привет  ");
  // Of the two unseen items one has been viewed, so one is left.
  EXPECT_EQ(bob.ok("get_stories_feed")["feed"][0]["unseen"], 1);

  // The author's own list carries the counts and opens every item.
  const Json mine = alice.ok("my_stories");
  ASSERT_EQ(mine["items"].size(), 2u);
  const Json& listed = mine["items"][0];
  EXPECT_EQ(sorted_keys(listed), (std::vector<std::string>{"active", "comments", "created_at", "duration_ms",
                                                           "file_id", "height", "item_id", "likes", "media_type",
                                                           "overlay", "story_id", "views", "width"}));
  EXPECT_EQ(listed["item_id"], item);
  EXPECT_EQ(listed["views"], 1);
  EXPECT_EQ(listed["likes"], 1);
  EXPECT_EQ(listed["comments"], 1);
  EXPECT_EQ(listed["active"], true);
  EXPECT_EQ(listed["overlay"], (Json{{"caption", "Привет"}}));
  EXPECT_EQ(bob.ok("story_like", {{"itemId", item}, {"like", false}})["likes"], 0);

  // A comment the server refuses, and a reaction to an item Bob may not see, as the server says.
  EXPECT_EQ(error_text(bob.call("story_comment", {{"itemId", 424242}, {"text", "x"}})), "сервер 404: история не найдена");
  EXPECT_EQ(error_text(bob.call("story_view", {{"itemId", 424242}})), "сервер 404: история не найдена");
}

// Four commands return the server's answer unchanged, even one with success false, while
// story_comment reads it and turns a refusal into an error.
TEST_F(StoriesTest, RelaysHandTheReplyOverUnread) {
  Party& alice = party("alice");
  const Json odd = {{"success", false}, {"error", "нет"}, {"extra", {1, 2}}};
  for (const auto& [command, action, args] :
       std::vector<std::tuple<std::string, std::string, Json>>{
           {"get_stories_feed", "stories_feed", Json::object()},
           {"story_view", "story_view", {{"itemId", -3}}},
           {"story_like", "story_like", {{"itemId", 0}, {"like", false}}},
           {"story_comments", "story_comments_get", {{"itemId", 7}}}}) {
    server.set_reply(action, Reply::json(odd));
    EXPECT_EQ(alice.ok(command, args), odd) << command;
  }
  EXPECT_EQ(bodies("story_view").at(0), (Json{{"item_id", -3}}));
  EXPECT_EQ(bodies("story_like").at(0), (Json{{"item_id", 0}, {"like", false}}));
  EXPECT_EQ(bodies("stories_feed").at(0), Json::object());

  // Success counts only as the boolean true, so 1 and "true" are refusals. An error that is not a
  // string, like 5, is ignored in favour of the action's name, and a reply that is no object is
  // handled the same way.
  const std::pair<Reply, std::string> comment_replies[] = {
      {Reply::json({{"success", "true"}}), "story_comment"},
      {Reply::json({{"success", 1}, {"error", 5}}), "story_comment"},
      {Reply::json({{"success", false}, {"error", ""}}), ""},
      {Reply::json({{"error", "стоп"}}), "стоп"},
      {Reply::json(Json::array({1})), "story_comment"},
  };
  for (const auto& [reply, error] : comment_replies) {
    server.set_reply("story_comment", reply);
    EXPECT_EQ(error_text(alice.call("story_comment", {{"itemId", 1}, {"text", ""}})), error) << reply.body;
  }
  const Json accepted = {{"success", true}, {"id", 9}};
  server.set_reply("story_comment", Reply::json(accepted));
  EXPECT_EQ(alice.ok("story_comment", {{"itemId", 1}, {"text", ""}}), accepted);

  server.clear_requests();
  // Each case has one argument of the wrong type or missing. The log is cleared once before them
  // and checked at the end, so it also covers the calls without a session.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"story_view", {{"itemId", 1.5}}},
           {"story_view", {{"itemId", "1"}}},
           {"story_like", {{"itemId", 1}}},
           {"story_comment", {{"itemId", 1}, {"text", 3}}},
           {"story_comments", Json::object()}}) {
    EXPECT_NE(error_text(alice.call(command, args)).find(kArgumentError), std::string::npos) << command;
  }
  clear_session(alice.data);
  for (const std::string command : {"get_stories_feed", "my_stories"}) {
    EXPECT_EQ(error_text(alice.call(command)), kNotLoggedIn);
  }
  EXPECT_EQ(error_text(alice.call("story_view", {{"itemId", 1}})), kNotLoggedIn);
  EXPECT_TRUE(server.requests().empty());
}

// The author's own list is more lenient than open_story: an item that cannot be opened stays in it
// without its overlay, and the rest are processed as usual.
TEST_F(StoriesTest, MyStoriesListsItemsThatDoNotOpen) {
  Party& alice = party("alice");
  const Upload photo = upload(alice, "photo.jpg", "image/jpeg", 1000, 9);
  const Upload clip = upload(alice, "clip.mp4", "video/mp4", 1000, 10);
  alice.ok("publish_story", {{"itemsJson", two_items(photo, clip).dump()}});
  Json reply = *alice.post("my_stories", Json::object());
  ASSERT_EQ(reply["items"].size(), 2u);

  // The first item's key is damaged: it is listed without its overlay, and the second unwraps
  // its own key.
  std::string damaged = reply["items"][0]["wrapped_key"].get<std::string>();
  // The character is replaced by another from the base64 alphabet and always differs from the old
  // one, so the text still decodes with the same length and the damage shows only when the key is
  // unwrapped.
  damaged[50] = damaged[50] == 'A' ? 'B' : 'A';
  reply["items"][0]["wrapped_key"] = damaged;
  server.set_reply("my_stories", Reply::json(reply));
  // Clears what was known before, so the lookups below show just what this call registers.
  alice.data.file_metas.lock()->clear();
  Json mine = alice.ok("my_stories");
  ASSERT_EQ(mine["items"].size(), 2u);
  EXPECT_EQ(mine["items"][0]["overlay"], nullptr);
  EXPECT_EQ(mine["items"][0]["file_id"], photo.file_id);
  EXPECT_EQ(alice.meta_of(photo.file_id), Json());
  EXPECT_EQ(mine["items"][1]["media_type"], "video");
  EXPECT_EQ(alice.meta_of(clip.file_id), clip.file_meta);
  // The damaged item keeps the full set of thirteen members, so a page can treat it like the
  // others.
  EXPECT_EQ(sorted_keys(mine["items"][0]).size(), 13u);

  // Items that are not objects, or lack keys or metadata, are still listed.
  reply["items"] = Json::array({5, {{"story_id", "x"}, {"item_id", "s"}, {"wrapped_key", 3}},
                                {{"wrapped_key", reply["items"][1]["wrapped_key"]}, {"nonce_meta", "AAAA"},
                                 {"meta_ct", reply["items"][1]["meta_ct"]}}});
  server.set_reply("my_stories", Reply::json(reply));
  mine = alice.ok("my_stories");
  ASSERT_EQ(mine["items"].size(), 3u);
  // Even the bare number 5 gives a full entry: the two ids read as integers, file_id and story_id,
  // fall back to 0, and the other members are null.
  EXPECT_EQ(mine["items"][0], (Json{{"active", nullptr}, {"comments", nullptr}, {"created_at", nullptr},
                                    {"duration_ms", nullptr}, {"file_id", 0}, {"height", nullptr},
                                    {"item_id", nullptr}, {"likes", nullptr}, {"media_type", nullptr},
                                    {"overlay", nullptr}, {"story_id", 0}, {"views", nullptr},
                                    {"width", nullptr}}));
  // item_id is passed on whatever its type, unlike the two ids that default to 0.
  EXPECT_EQ(mine["items"][1]["item_id"], "s");
  EXPECT_EQ(mine["items"][2]["overlay"], nullptr);

  for (const auto& [r, error] : std::vector<std::pair<Json, std::string>>{
           {{{"success", false}}, "my_stories"}, {{{"success", false}, {"error", ""}}, ""}}) {
    server.set_reply("my_stories", Reply::json(r));
    EXPECT_EQ(error_text(alice.call("my_stories")), error);
  }
  // Here items is an object, {"a": 1}, and not a list, which again counts as no stories.
  server.set_reply("my_stories", Reply::json({{"success", true}, {"items", {{"a", 1}}}}));
  EXPECT_EQ(alice.ok("my_stories"), (Json{{"items", Json::array()}}));
}

// Checks the server's answers themselves, without a command in between, because the publish tests
// rely on them for the contact list and the keys.
TEST_F(StoriesTest, ContactActionsServeTheListAndThePublishedKeys) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  server.declare_contacts(alice.user.user_id, bob.user.user_id);
  const Json contacts = *alice.post("get_contacts", Json::object());
  EXPECT_EQ(contacts["contacts"], (Json::array({{{"login", "bob"}, {"username", "bob"}, {"user_id", bob.user.user_id}}})));
  const Json key = *alice.post("get_public_key", {{"contact_login", "bob"}});
  // public_key is a string that holds JSON text, so it has to be parsed a second time.
  const Json published = Json::parse(key["public_key"].get<std::string>());
  EXPECT_EQ(published["x25519"], bob.key_text());
  server.replace_identity_key(bob.user.user_id, alice.key_text());
  const Json replaced = Json::parse((*alice.post("get_public_key", {{"contact_login", "bob"}}))["public_key"].get<std::string>());
  EXPECT_EQ(replaced["x25519"], alice.key_text());
  // Replacing the key changes the X25519 part alone; the Ed25519 key stays, and the prekey bundle
  // shows the new identity key too.
  EXPECT_EQ(replaced["ed25519"], published["ed25519"]);
  EXPECT_EQ((*alice.post("get_prekey_bundle", {{"contact_login", "bob"}}))["identity"]["ik"], alice.key_text());
  EXPECT_EQ(error_text(alice.post("get_public_key", {{"contact_login", "nobody"}})),
            "сервер 404: пользователь не найден");
}

// A contact made after a story was published gets its key from the day's story secrets.
TEST_F(StoriesTest, KeysAddedLaterOpenEarlierStories) {
  Party& alice = party("alice");
  Party& dave = party("dave");
  const Upload photo = upload(alice, "photo.jpg", "image/jpeg", 1000, 30);
  const Json published = alice.ok(
      "publish_story", {{"itemsJson", Json::array({{{"file_id", photo.file_id}, {"file_meta", photo.file_meta}}}).dump()}});
  const int64_t story_id = published["story_id"].get<int64_t>();
  EXPECT_EQ(dave.ok("open_story", {{"authorUserId", alice.user.user_id}})["items"].size(), 0u);

  const Json secrets = load_story_secrets(alice.device_dir, alice.master_key);
  // The stored key is base64 text under "k"; decoded, it is the 32 byte key that sealed the
  // story's metadata.
  const Key32 story_key = Key32::from_span(*codec::base64_decode(secrets[std::to_string(story_id)]["k"].get<std::string>()));
  const auto dave_key = *codec::base64_decode(dave.key_text());
  const Json keys = Json::array({{{"recipient_user_id", dave.user.user_id},
                                  {"wrapped_key", *wrap_story_key(story_key, dave_key)}}});
  // Only a contact's key is kept.
  EXPECT_TRUE(alice.post("story_add_keys", {{"story_id", story_id}, {"keys", keys}}));
  EXPECT_EQ(dave.ok("open_story", {{"authorUserId", alice.user.user_id}})["items"].size(), 0u);
  server.declare_contacts(alice.user.user_id, dave.user.user_id);
  // The same request has to be sent again: the key dropped earlier was not remembered, and
  // becoming a contact does not bring it back.
  EXPECT_TRUE(alice.post("story_add_keys", {{"story_id", story_id}, {"keys", keys}}));
  const Json opened = dave.ok("open_story", {{"authorUserId", alice.user.user_id}});
  ASSERT_EQ(opened["items"].size(), 1u);
  EXPECT_EQ(dave.meta_of(photo.file_id), photo.file_meta);
  // Nobody adds keys to another author's story.
  EXPECT_EQ(error_text(dave.post("story_add_keys", {{"story_id", story_id}, {"keys", keys}})),
            "сервер 404: история не найдена");
}

}  // namespace
}  // namespace orvanta
