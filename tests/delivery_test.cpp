// Sending against the devserver: every envelope opened by its device's own core client, the
// queue files after each outcome, duplicate answers, account switches while a request waits,
// control messages and the single-shot send.
#include "account_fixture.hpp"

#include "sending/delivery.hpp"

#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <fstream>
#include <future>
#include <cctype>
#include <set>
#include <thread>

namespace orvanta {
namespace {

using orvanta::testing::AccountTest;
using orvanta::testing::Party;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
namespace core_storage = orvanta_core::storage;
using namespace std::chrono_literals;

// is_id tells whether a text is groups of lower-case hex digits of these sizes joined by '-'.
bool is_id(std::string_view text, std::initializer_list<std::size_t> groups) {
  // The position at runs through the text once. Before each group but the first a '-' must stand
  // there, and the final comparison with the size turns down trailing characters. For {8, 4, 4, 4,
  // 12} that means exactly 32 digits and 4 dashes, 36 characters.
  std::size_t at = 0;
  for (std::size_t g : groups) {
    if (at != 0 && (at >= text.size() || text[at++] != '-')) return false;
    for (std::size_t i = 0; i < g; ++i, ++at) {
      // The length is checked before the character is read, so a short text ends in false.
      // isxdigit also accepts A to F, hence the second test against upper case.
      if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
          std::isupper(static_cast<unsigned char>(text[at]))) {
        return false;
      }
    }
  }
  return at == text.size();
}
bool is_uuid(std::string_view text) { return is_id(text, {8, 4, 4, 4, 12}); }

// opened is the payload of every copy the server keeps for the device (from the given one on),
// each opened by the device's own client.
std::vector<Json> opened(orvanta_devserver::Server& server, Party& device, std::size_t from = 0) {
  // Opening a copy moves the device's own session forward, and later checks look at that session.
  // A test that has already opened some copies passes their number as from instead of opening them
  // twice.
  std::vector<Json> out;
  const Json stored = server.stored_messages(device.user.user_id, device.user.device_id);
  for (std::size_t i = from; i < stored.size(); ++i) {
    const Json& m = stored[i];
    auto in = orvanta_core::client::receive_message(device.client(), m);
    EXPECT_TRUE(in) << (in ? "" : in.error().text);
    // A copy that does not open is reported above and left out, so the list becomes shorter and
    // the caller's comparison fails as well.
    if (!in) continue;
    EXPECT_EQ(in->sender_login, m["sender_login"]);
    EXPECT_EQ(in->sender_device_id, m["sender_device_id"]);
    out.push_back(in->payload);
  }
  return out;
}

// The path is put together as the sending code lays out its files, one folder for each peer and
// the sanitized group id as the name. It tells where an entry would be, whether or not it exists.
fs::path resend_file(const Party& p, std::string_view peer, std::string_view mgid) {
  return resend_dir(p.device_dir, peer) / (sanitize_component(mgid, "msg") + ".json");
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Listing is every file under a directory with its size and modification time.
using Listing = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;
Listing listing(const fs::path& dir) {
  // The error_code forms keep a missing folder from throwing; it simply gives an empty listing.
  // Two listings differ when a file was added, removed, resized or written again, while a new
  // empty folder goes unnoticed.
  Listing out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().string()] = {it->file_size(), it->last_write_time()};
  }
  return out;
}

// Alice and Bob have two devices each, and alice1 is the sender in most tests. A message to Bob
// therefore needs three envelopes, for bob1, bob2 and alice2. Many expected counts below rest on
// this.
class Delivery : public AccountTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the server, Alice's account and her key used below are
    // its work.
    AccountTest::SetUp();
    alice1 = &party(alice, alice_key);
    alice2 = &new_device(*alice1);
    bob1 = &new_account("bob");
    bob2 = &new_device(*bob1);
    // Retries after transport failures do not wait.
    alice1->backend.config.pause_clock = std::make_shared<ManualPauseClock>(true);
    // Creating the accounts and devices has itself sent requests. They are dropped so that the
    // counts in the tests start from zero.
    server.clear_requests();
  }

  Result<Json> send_text(Json args) { return alice1->call("chat_send_message", std::move(args)); }

  // publish_identity_only makes an account that has keys but no device to send to.
  void publish_identity_only(const std::string& login) {
    auto user = server.create_user_session(login);
    // The client is needed only to produce a valid identity publication. Its random master key is
    // gone when the helper returns, so nobody can later receive as this account, which suits a
    // receiver without devices.
    auto c = orvanta_core::client::init_client(random_master_key(), user.device_id, login,
                                               user.user_id, std::nullopt);
    ASSERT_TRUE(c);
    SessionContext ctx{user.device_id, SecretString(user.token), user.user_id, login};
    Json publication = orvanta_core::client::identity_publication(*c);
    auto r = run(post_session(backend.config, ctx, "publish_public_key", std::move(publication)));
    ASSERT_TRUE(r && says_success(*r));
  }

  // The pointers refer to parties handed out by the fixture and are not freed here. They are set
  // anew in SetUp for each test.
  Party* alice1 = nullptr;
  Party* alice2 = nullptr;
  Party* bob1 = nullptr;
  Party* bob2 = nullptr;
};

TEST_F(Delivery, ATextReachesEveryOtherDeviceAndLeavesOnlyTheAcceptedResendEntry) {
  // Bob's event stream must be connected before the send, or the notice checked at the end could
  // pass before he listens. The loop waits at most 3000 times 10 ms, about 30 seconds, and leaves
  // as soon as one stream is there.
  ASSERT_TRUE(bob1->call("start_events"));
  // A loaded machine (the whole suite under the sanitizers) can take seconds to connect.
  for (int i = 0; i < 3000 && server.event_stream_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server.event_stream_count(), 1u) << "Bob's event stream never connected";
  const Json reply_to = {{"mgid", "m0"}, {"name", "Боб"}, {"sender", "bob"}, {"text", "ну?"}};
  auto sent = send_text({{"receiverLogin", "bob"}, {"text", "привет **мир**"}, {"replyTo", reply_to}});
  ASSERT_TRUE(sent) << sent.error();

  const std::string mgid = (*sent)["message_group_id"];
  EXPECT_TRUE(is_uuid(mgid)) << mgid;
  EXPECT_EQ((*sent)["id"], "local_" + mgid);
  EXPECT_EQ((*sent)["__sent"], true);
  EXPECT_EQ((*sent)["sender_login"], "alice");
  // The record keeps the text twice: decrypted_text as typed, markup included, and message_text
  // with the ** marks gone.
  EXPECT_EQ((*sent)["decrypted_text"], "привет **мир**");
  EXPECT_EQ((*sent)["message_text"].get<std::string>().find("**"), std::string::npos);
  EXPECT_EQ((*sent)["reply_to"], reply_to);
  EXPECT_FALSE(sent->contains("forward_from"));
  EXPECT_EQ((*sent)["timestamp"], (*sent)["client_timestamp"]);

  // One copy for each of Bob's devices and Alice's other one, none for the sending device.
  const Json payload = {{"reply_to", reply_to}, {"text", "привет **мир**"}};
  for (Party* device : {bob1, bob2, alice2}) {
    SCOPED_TRACE(device->user.device_id);
    EXPECT_EQ(opened(server, *device), std::vector<Json>{payload});
  }
  EXPECT_TRUE(server.stored_messages(alice.user_id, alice1->user.device_id).empty());

  // The request: keys in byte order, envelopes for Bob's devices first, a fresh nonce, and
  // the history copy sealed under Alice's master key.
  const auto requests = server.requests("send_message");
  ASSERT_EQ(requests.size(), 1u);
  const Json body = Json::parse(requests[0].body);
  // Parsing the body and writing it out again gives the same bytes, so it was posted in compact
  // form with sorted keys. The outbox can then be compared with a posted body as plain text.
  EXPECT_EQ(requests[0].body, body.dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"archive_self", "client_timestamp", "envelopes", "file_id",
                                            "message_group_id", "nonce", "receiver_login"}));
  // A message without a file still carries the field, with null as its value, and the list of keys
  // above includes it.
  EXPECT_EQ(body["file_id"], nullptr);
  EXPECT_EQ(body["client_timestamp"], (*sent)["client_timestamp"]);
  EXPECT_TRUE(is_id(body["nonce"].get<std::string>(), {16}));
  ASSERT_EQ(body["envelopes"].size(), 3u);
  EXPECT_EQ(body["envelopes"][0]["target_user_id"], bob1->user.user_id);
  EXPECT_EQ(body["envelopes"][1]["target_user_id"], bob1->user.user_id);
  EXPECT_EQ(body["envelopes"][2]["target_device_id"], alice2->user.device_id);
  const Json& self = body["archive_self"];
  EXPECT_EQ(self["peer_handle"], core_storage::archive_peer_handle(alice_key, "bob"));
  EXPECT_EQ(self["message_group_id"], mgid);
  // The history copy opens with Alice's master key alone, without any session. The peer handle,
  // also derived from that key, stands in for Bob's login on the server.
  auto record = core_storage::archive_decrypt(alice_key, self["ciphertext"].get<std::string>(),
                                              self["nonce"].get<std::string>());
  ASSERT_TRUE(record) << record.error();
  // Fields without a value are written as null and not left out, so the record has the same ten
  // keys for any kind of text message.
  EXPECT_EQ(*record, (Json{{"client_timestamp", body["client_timestamp"]},
                           {"file_id", nullptr},
                           {"file_meta", nullptr},
                           {"forward_from", nullptr},
                           {"kind", "sent"},
                           {"receiver_login", "bob"},
                           {"reply_to", reply_to},
                           {"sender_device_id", alice1->user.device_id},
                           {"sender_login", "alice"},
                           {"text", "привет **мир**"}}));
  const Json archive = server.stored_archive(alice.user_id, self["peer_handle"].get<std::string>());
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0]["ciphertext"], self["ciphertext"]);

  // Only the resend entry stays, sealed, marked as accepted.
  EXPECT_FALSE(fs::exists(pending_path(alice1->device_dir, mgid)));
  EXPECT_FALSE(fs::exists(outbox_path(alice1->device_dir, mgid)));
  const fs::path resend = resend_file(*alice1, "bob", mgid);
  // The file must not parse as JSON, which shows that it is sealed; reading it with Alice's key
  // just below shows that it is not merely damaged.
  EXPECT_FALSE(orvanta_core::json::parse(read_text(resend)).has_value());
  auto entry = read_queue_entry(resend, alice_key);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["accepted"], true);
  EXPECT_EQ((*entry)["payload"], payload);
  // The entry keeps the time of the first attempt. A later resend posts this same time again, so
  // the message does not move in the conversation.
  EXPECT_EQ((*entry)["ts"], body["client_timestamp"]);
  EXPECT_EQ((*entry)["v"], 1);

  // Bob's page hears of it.
  ASSERT_TRUE(bob1->emitter.wait_for(1));
  EXPECT_EQ(bob1->emitter.events()[0],
            (std::pair<std::string, Json>{"orvanta://new-message", {{"sender_login", "alice"}}}));
}

TEST_F(Delivery, QueueFilesAfterEachOutcome) {
  // The flags say which queue file is left and whether a post went out. A pending file stays when
  // the attempt ended before a body existed, an outbox file when a body was posted but not
  // accepted, and neither after success.
  struct Case {
    const char* name;
    std::function<void()> fault;
    bool sent;
    bool pending, outbox, requests;
  };
  // The condition limits the fault to the request for Bob's bundle, so a request for Alice's own
  // bundle would not use it up.
  const auto refuse_bundle = [&] {
    server.push_fault("get_prekey_bundle", Fault::status_reply(200, R"({"success":false,"error":"нет"})")
                                               .when({{"contact_login", "bob"}}));
  };
  // The dropped connection is set as a lasting fault because transport failures are retried and a
  // single pushed one would be overcome. The reply with "success":"true" carries a text where the
  // boolean true is required, so it does not count as accepted.
  const std::vector<Case> cases = {
      {"accepted", [] {}, true, false, false, true},
      {"post refused", [&] { server.push_fault("send_message", Fault::status_reply(500)); }, false,
       false, true, true},
      {"post dropped", [&] { server.set_fault("send_message", Fault::drop()); }, false, false, true,
       true},
      {"2xx without success", [&] { server.push_fault("send_message", Fault::status_reply(200, R"({"success":"true"})")); },
       false, false, true, true},
      {"receiver's bundle refused", refuse_bundle, false, true, false, false},
      {"receiver's bundle unreachable",
       [&] { server.push_fault("get_prekey_bundle", Fault::status_reply(503)); }, false, true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_faults();
    server.clear_requests();
    c.fault();
    auto sent = send_text({{"receiverLogin", "bob"}, {"text", c.name}});
    // The faults are lifted before the checks so that an unused one cannot leak into the next
    // case.
    server.clear_faults();
    ASSERT_TRUE(sent) << sent.error();
    const std::string mgid = (*sent)["message_group_id"];
    EXPECT_EQ((*sent)["__sent"], c.sent);
    EXPECT_EQ(fs::exists(pending_path(alice1->device_dir, mgid)), c.pending);
    const fs::path outbox = outbox_path(alice1->device_dir, mgid);
    ASSERT_EQ(fs::exists(outbox), c.outbox);
    auto resend = read_queue_entry(resend_file(*alice1, "bob", mgid), alice_key);
    ASSERT_TRUE(resend);  // written at every attempt
    // The resend entry is there after each of these outcomes, but the "accepted" mark is set only
    // when the server took the message. Its absence tells an attempt from a delivery.
    EXPECT_EQ(resend->contains("accepted"), c.sent);
    const auto posts = server.requests("send_message");
    EXPECT_EQ(!posts.empty(), c.requests);
    // The outbox keeps exactly what was posted, for the flush to post again.
    if (c.outbox) {
      // Retries may have posted several times, so the last body is compared. The file must match
      // it byte for byte: a new encryption would have other envelopes and a new nonce.
      EXPECT_EQ(read_text(outbox), posts.back().body);
    }
    if (c.pending) {
      auto pending = read_queue_entry(pending_path(alice1->device_dir, mgid), alice_key);
      ASSERT_TRUE(pending);
      EXPECT_EQ((*pending)["receiver_login"], "bob");
      EXPECT_EQ((*pending)["mgid"], mgid);
    }
  }
}

// Message keys come from the sessions' chains: a chain step that is not on disk would be taken
// again after a restart, sealing another message under the same key and nonce. So when the
// sessions cannot be saved (a file stands where their folder must be), nothing is posted.
TEST_F(Delivery, NothingIsPostedUnderSessionsThatWereNotSaved) {
  const fs::path sessions = sessions_dir(alice1->device_dir);
  fs::remove_all(sessions);
  {
    std::ofstream blocker(sessions);
    blocker << "not a folder";
  }
  auto sent = send_text({{"receiverLogin", "bob"}, {"text", "после сохранения"}});
  ASSERT_TRUE(sent) << sent.error();
  // The command itself succeeds: the message is queued and shown as unsent. Only the sends without
  // a queue, below, have to report the failure as an error.
  EXPECT_EQ((*sent)["__sent"], false);
  const std::string mgid = (*sent)["message_group_id"];
  // The message waits as a pending entry, which holds the payload and no encrypted body. An outbox
  // file would keep a body made with a chain step that was never saved.
  EXPECT_TRUE(read_queue_entry(pending_path(alice1->device_dir, mgid), alice_key));
  EXPECT_FALSE(fs::exists(outbox_path(alice1->device_dir, mgid)));
  // The sends without a queue answer with the save's failure.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"send_control", {{"receiverLogin", "bob"}, {"ctrl", "typing"}}},
           {"send_message", {{"receiverLogin", "bob"}, {"text", "сразу"}}}}) {
    auto r = alice1->call(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_FALSE(r.error().empty()) << name;
  }
  EXPECT_TRUE(server.requests("send_message").empty());
  for (Party* device : {bob1, bob2, alice2}) {
    EXPECT_TRUE(server.stored_messages(device->user.user_id, device->user.device_id).empty());
  }

  // Writable again: one flush delivers the message once, and every device opens it.
  fs::remove(sessions);
  auto flushed = alice1->call("flush_outbox");
  ASSERT_TRUE(flushed) << flushed.error();
  // Only the queued message is counted. The control message and the single-shot text failed for
  // good, and the devices below indeed receive nothing but the queued text.
  EXPECT_EQ(*flushed, (Json{{"sent", 1}}));
  const auto posts = server.requests("send_message");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body)["message_group_id"], mgid);
  for (Party* device : {bob1, bob2, alice2}) {
    SCOPED_TRACE(device->user.device_id);
    EXPECT_EQ(opened(server, *device), (std::vector<Json>{{{"text", "после сохранения"}}}));
  }
  EXPECT_FALSE(fs::exists(pending_path(alice1->device_dir, mgid)));
  // The flush has made the folder again and written sessions into it, so the delivered message's
  // chain steps are now on disk.
  EXPECT_FALSE(fs::is_empty(sessions));
}

// header_n is the chain index of the wire a posted body carries for one device.
int64_t header_n(const Json& body, const std::string& device_id) {
  // The envelope is looked up by device id because a body carries several. When none fits, the
  // failure is recorded and -1 is returned, a value that cannot be mistaken for a chain index.
  for (const Json& e : body["envelopes"]) {
    if (e["target_device_id"] == device_id) return e["wire"]["header"]["n"].get<int64_t>();
  }
  ADD_FAILURE() << "no envelope for " << device_id;
  return -1;
}

// Deliveries whose sessions could not be saved leave the sessions as they were: the retry that
// finally goes out takes the next chain step, so the receiver keeps no key for a gap.
TEST_F(Delivery, AFailedSaveSpendsNoChainStep) {
  auto first = send_text({{"receiverLogin", "bob"}, {"text", "раз"}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["__sent"], true);
  const int64_t n0 = header_n(bodies("send_message").back(), bob1->user.device_id);
  server.clear_requests();

  const fs::path sessions = sessions_dir(alice1->device_dir);
  // Removing the folder takes the files but not the sessions held in memory. The deliveries after
  // the repair therefore go on from n0 instead of starting new sessions.
  fs::remove_all(sessions);
  std::ofstream(sessions) << "not a folder";
  for (int i = 0; i < 3; ++i) {
    auto sent = send_text({{"receiverLogin", "bob"}, {"text", "два"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["__sent"], false);
  }
  EXPECT_FALSE(alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", "typing"}}));
  EXPECT_FALSE(alice1->call("send_message", {{"receiverLogin", "bob"}, {"text", "сразу"}}));
  // The flush tries the three pending messages once more and fails for the same reason, which adds
  // further attempts that must cost no step. value_or turns an error into null, so a failed
  // command would not pass for zero sent messages.
  EXPECT_EQ(alice1->call("flush_outbox").value_or(Json()), (Json{{"sent", 0}}));

  fs::remove(sessions);
  auto flushed = alice1->call("flush_outbox");
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(*flushed, (Json{{"sent", 3}}));
  std::vector<int64_t> steps;
  for (const Json& body : bodies("send_message")) steps.push_back(header_n(body, bob1->user.device_id));
  // With n0 = 0 the steps must be 1, 2 and 3. Three sends, two sends without a queue and a flush
  // failed in between; had any of them kept its step, the first number would be higher.
  EXPECT_EQ(steps, (std::vector<int64_t>{n0 + 1, n0 + 2, n0 + 3}));
  // Bob opens all four and keeps no key for a message that never came.
  EXPECT_EQ(opened(server, *bob1).size(), 4u);
  const auto& record = bob1->client().sessions.sessions.at({"alice", alice1->user.device_id});
  // A receiver that sees a jump in the chain index has to keep the keys it skipped. An empty list
  // after four opened messages confirms from Bob's side that the chain has no gap.
  EXPECT_TRUE(record.ratchet.skipped.empty());
}

// A session file that cannot be written stops only the deliveries that advance that session.
TEST_F(Delivery, AnUnsaveableSessionStopsOnlyItsOwnDeliveries) {
  Party& carol = new_account("carol");
  auto to_carol = send_text({{"receiverLogin", "carol"}, {"text", "привет"}});
  ASSERT_TRUE(to_carol) << to_carol.error();
  ASSERT_EQ((*to_carol)["__sent"], true);
  // A folder stands where Carol's session file is replaced.
  std::size_t blocked = 0;
  for (const auto& e : fs::directory_iterator(sessions_dir(alice1->device_dir))) {
    // rfind with position 0 tests only the start of the name. Session files are named after the
    // peer's login followed by "__", so this picks Carol's file and leaves those of Bob and of
    // Alice's second device alone.
    if (e.path().filename().native().rfind("carol__", 0) != 0) continue;
    fs::remove(e.path());
    // The inner folder makes the obstacle non-empty, so putting a new file in its place by
    // renaming cannot succeed.
    fs::create_directories(e.path() / "x");
    ++blocked;
  }
  // Carol has one device, hence one file. If the naming of the files changed, nothing would be
  // blocked and the test would prove nothing; this check stops it then.
  ASSERT_EQ(blocked, 1u);
  auto to_bob = send_text({{"receiverLogin", "bob"}, {"text", "тебе"}});
  ASSERT_TRUE(to_bob) << to_bob.error();
  EXPECT_EQ((*to_bob)["__sent"], true);
  EXPECT_EQ(opened(server, *bob1), (std::vector<Json>{{{"text", "тебе"}}}));
  auto again = send_text({{"receiverLogin", "carol"}, {"text", "ещё"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["__sent"], false);
  // Carol still holds only the first message: the second was encrypted for her but not posted,
  // since its session could not be saved.
  EXPECT_EQ(opened(server, carol).size(), 1u);
}

// Logins and device ids from outside, however long or strange, and pairs whose plain file names
// would meet: each peer's session is saved, loads again as itself, and sending to it and then
// to another contact works. Each peer's own folders hold its keys too.
TEST_F(Delivery, ExtremeLoginsAndDeviceIds) {
  std::string emoji42, emoji48;
  // The loop puts 42 signs into the first text and the remaining 6 into the second; joining them
  // gives 48 signs. One sign takes four bytes in UTF-8, so these are 168 and 192 bytes although
  // the count of characters looks harmless.
  for (int i = 0; i < 48; ++i) (i < 42 ? emoji42 : emoji48) += "😀";
  emoji48 = emoji42 + emoji48;
  const std::string q48(48, 'q');
  const std::vector<std::pair<std::string, std::string>> peers = {
      {"eve", emoji42},          // a session file name of 261 bytes in the plain form
      {emoji48, "d1"},           // an account folder of 288 bytes in the plain form
      {q48 + "-real", "d2"},     // these two shared their first 48 characters
      {q48 + "-evil", "d3"},
      {"a__b", "c"},             // these two shared "a__b__c"
      {"a", "b__c"},
      {"Иван.Петров~x", "../dev"},
  };
  std::vector<Party*> parties_made;
  for (const auto& [login, device] : peers) {
    parties_made.push_back(&party(server.create_user_session(login, device), random_master_key()));
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(peers[i].first + " / " + peers[i].second);
    const std::string text = "для " + std::to_string(i);
    auto to_peer = send_text({{"receiverLogin", peers[i].first}, {"text", text}});
    ASSERT_TRUE(to_peer) << to_peer.error();
    EXPECT_EQ((*to_peer)["__sent"], true);
    // A message to Bob follows each strange peer. It would fail if a session saved under a bad
    // name spoiled the folder or stopped later saves.
    auto to_bob = send_text({{"receiverLogin", "bob"}, {"text", "и Бобу"}});
    ASSERT_TRUE(to_bob) << to_bob.error();
    EXPECT_EQ((*to_bob)["__sent"], true);
    EXPECT_EQ(opened(server, *parties_made[i]), (std::vector<Json>{{{"text", text}}}));
  }
  // After a restart every session is there, each under its own identity.
  auto fresh = orvanta_core::client::init_client(alice_key, alice1->user.device_id, "alice",
                                                 alice.user_id, std::nullopt);
  // A new client with the same identity starts without sessions, so what it knows after
  // load_sessions comes from the files alone. Two peers sharing one file name would leave one of
  // the pair missing here.
  ASSERT_TRUE(fresh);
  load_sessions(*fresh, alice1->device_dir);
  for (const auto& [login, device] : peers) {
    EXPECT_TRUE(orvanta_core::session::has_session(fresh->sessions, login, device)) << login << " / " << device;
  }
  for (const auto& e : fs::recursive_directory_iterator(parties_home.root())) {
    // Common file systems allow 255 bytes for one name. The check goes through every file and
    // folder under the test's root, so account folders, session files and queue files are all
    // covered.
    EXPECT_LE(e.path().filename().native().size(), 255u) << e.path();
  }
}

TEST_F(Delivery, ArgumentsOfTheTextSend) {
  // Delivery is refused at the receiver's bundle, so the pending entry shows what was queued.
  server.set_fault("get_prekey_bundle", Fault::status_reply(200, R"({"success":false})"));
  struct Case {
    const char* name;
    Json args;
    std::string error;           // empty: a record comes back
    Json payload;                // the queued payload
    std::string file_name = "";  // the pending file's name, when fixed
  };
  const Json fwd = {{"avatar", nullptr}, {"name", "Карл"}, {"sender", "carl"}};
  // An empty text is refused unless a forward comes with it, and a null forward counts as none;
  // two spaces are a text. A null reply is left out of the payload. A given id is kept and only
  // its file name is escaped, with "/" (code 002f) turned into "~002f", while an empty id is
  // replaced by a fresh one.
  const std::vector<Case> cases = {
      {"empty text", {{"receiverLogin", "bob"}, {"text", ""}}, "Empty message", {}},
      {"empty text, null forward", {{"receiverLogin", "bob"}, {"text", ""}, {"forwardFrom", nullptr}},
       "Empty message", {}},
      {"empty forward", {{"receiverLogin", "bob"}, {"text", ""}, {"forwardFrom", fwd}}, "",
       {{"forward_from", fwd}, {"text", ""}}},
      {"spaces", {{"receiverLogin", "bob"}, {"text", "  "}, {"replyTo", nullptr}}, "", {{"text", "  "}}},
      {"given id", {{"receiverLogin", "bob"}, {"text", "x"}, {"mgid", "a/b"}}, "", {{"text", "x"}},
       "a~002fb.json"},
      {"empty id", {{"receiverLogin", "bob"}, {"text", "x"}, {"mgid", ""}}, "", {{"text", "x"}}},
      {"no receiver", {{"text", "x"}}, invalid_argument_text("chat_send_message", "receiverLogin", "текст"),
       {}},
      {"id of another kind", {{"receiverLogin", "bob"}, {"text", "x"}, {"mgid", 5}},
       invalid_argument_text("chat_send_message", "mgid", "текст"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = send_text(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(testing::error_of(sent), c.error);
      // The refused cases end here, since no record came back and nothing was queued that could be
      // read below.
      continue;
    }
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["__sent"], false);
    const std::string mgid = (*sent)["message_group_id"];
    if (c.file_name.empty()) {
      EXPECT_TRUE(is_uuid(mgid)) << mgid;
    }
    EXPECT_EQ((*sent)["id"], "local_" + mgid);
    EXPECT_EQ(sent->contains("forward_from"), c.payload.contains("forward_from"));
    EXPECT_FALSE(sent->contains("reply_to"));
    const fs::path pending = pending_path(alice1->device_dir, mgid);
    if (!c.file_name.empty()) {
      EXPECT_EQ(pending.filename(), c.file_name);
    }
    auto entry = read_queue_entry(pending, alice_key);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["payload"], c.payload);
    EXPECT_EQ((*entry)["ts"], (*sent)["timestamp"]);
    EXPECT_EQ((*entry)["archive"]["reply_to"], nullptr);
    // The payload leaves out what the message does not have, but the history record names both
    // fields and holds null for them. value() gives that null when the case's payload has no
    // forward.
    EXPECT_EQ((*entry)["archive"]["forward_from"], c.payload.value("forward_from", Json()));
  }
}

TEST_F(Delivery, ReceiversWithoutDevicesAndEntriesWithoutReceiver) {
  publish_identity_only("dave");
  // Carol has no other device: nothing to encrypt for, so the message stays pending.
  Party& carol = new_account("carol");
  server.clear_requests();
  auto sent = carol.call("chat_send_message", {{"receiverLogin", "dave"}, {"text", "эй"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["__sent"], false);
  const std::string mgid = (*sent)["message_group_id"];
  // With no envelope to post, the message is not dropped: it stays pending, so that a later
  // attempt can find a device.
  EXPECT_TRUE(read_queue_entry(pending_path(carol.device_dir, mgid), carol.master_key));
  EXPECT_FALSE(fs::exists(outbox_path(carol.device_dir, mgid)));
  EXPECT_TRUE(server.requests("send_message").empty());

  // Alice's other device still gets its copy.
  auto to_dave = send_text({{"receiverLogin", "dave"}, {"text", "эй"}});
  ASSERT_TRUE(to_dave);
  // The same receiver, but Alice has a second device. One envelope is enough for a post, so the
  // message counts as sent although no device of dave's got a copy.
  EXPECT_EQ((*to_dave)["__sent"], true);
  EXPECT_EQ(opened(server, *alice2), (std::vector<Json>{{{"text", "эй"}}}));

  // An empty receiver passes the command, but no delivery ever starts.
  server.clear_requests();
  auto nobody = send_text({{"receiverLogin", ""}, {"text", "кому?"}});
  ASSERT_TRUE(nobody);
  EXPECT_EQ((*nobody)["__sent"], false);
  const std::string lost = (*nobody)["message_group_id"];
  EXPECT_TRUE(read_queue_entry(pending_path(alice1->device_dir, lost), alice_key));
  // The attempt ends before the resend entry is written and before any request, so the pending
  // file is the only trace of this message.
  EXPECT_FALSE(fs::exists(resend_file(*alice1, "", lost)));
  EXPECT_TRUE(server.requests().empty());
  // A later attempt changes nothing.
  EXPECT_EQ(run(deliver_message(alice1->backend, alice1->ctx(),
                                *read_queue_entry(pending_path(alice1->device_dir, lost), alice_key))),
            DeliveryOutcome::NotSent);
  EXPECT_TRUE(fs::exists(pending_path(alice1->device_dir, lost)));
}

TEST_F(Delivery, EntriesAreReadTolerantly) {
  struct Case {
    const char* name;
    Json entry;
    DeliveryOutcome outcome;
    Json payload;       // as opened by Bob's device
    Json file_id;       // as posted
    bool archive_self;  // posted with a history copy
  };
  const Json archive = {{"kind", "sent"}, {"text", "t"}};
  // Only the group id and the receiver are required, and both must be texts; otherwise no request
  // goes out. The rest has defaults: a missing payload becomes an empty object, a missing time an
  // empty text, and a missing or null history copy is posted as null.
  const std::vector<Case> cases = {
      {"no payload", {{"mgid", "e1"}, {"receiver_login", "bob"}, {"ts", "T"}}, DeliveryOutcome::Accepted,
       Json::object(), nullptr, false},
      {"file id and history copy",
       {{"mgid", "e2"}, {"receiver_login", "bob"}, {"file_id", 7}, {"payload", {{"text", "f"}}},
        {"archive", archive}},
       DeliveryOutcome::Accepted, {{"text", "f"}}, 7, true},
      {"null history copy", {{"mgid", "e3"}, {"receiver_login", "bob"}, {"archive", nullptr}},
       DeliveryOutcome::Accepted, Json::object(), nullptr, false},
      {"group id of another kind", {{"mgid", 5}, {"receiver_login", "bob"}}, DeliveryOutcome::NotSent,
       nullptr, nullptr, false},
      {"receiver of another kind", {{"mgid", "e4"}, {"receiver_login", 5}}, DeliveryOutcome::NotSent,
       nullptr, nullptr, false},
      {"not an object", Json::array({"e5", "bob"}), DeliveryOutcome::NotSent, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // The accepted cases add up on Bob's device. Counting the copies before each delivery lets
    // opened() start at the new one.
    const std::size_t seen = server.stored_messages(bob1->user.user_id, bob1->user.device_id).size();
    EXPECT_EQ(run(deliver_message(alice1->backend, alice1->ctx(), c.entry)), c.outcome);
    const auto posts = server.requests("send_message");
    if (c.outcome == DeliveryOutcome::NotSent) {
      EXPECT_TRUE(server.requests().empty());
      // The checks below need a posted body. They also call value() on the entry, which throws for
      // the case that is an array.
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    const Json body = Json::parse(posts[0].body);
    EXPECT_EQ(body["file_id"], c.file_id);
    EXPECT_EQ(body["client_timestamp"], c.entry.value("ts", ""));
    EXPECT_EQ(body["archive_self"].is_object(), c.archive_self);
    if (!c.archive_self) {
      EXPECT_EQ(body["archive_self"], nullptr);
    }
    EXPECT_EQ(opened(server, *bob1, seen), std::vector<Json>{c.payload});
  }
  // No resend entry for the entries that were never delivered.
  std::set<std::string> kept;
  for (const auto& f : queue_json_files(resend_dir(alice1->device_dir, "bob"))) {
    kept.insert(f.filename().string());
  }
  // The ids e4 and e5 are missing, so a resend entry is written only once an entry has proved
  // usable, and not as a first step.
  EXPECT_EQ(kept, (std::set<std::string>{"e1.json", "e2.json", "e3.json"}));

  // Logged out for the whole call: nothing written, nothing posted.
  clear_session(alice1->data);
  server.clear_requests();
  const Json entry = {{"mgid", "e6"}, {"receiver_login", "bob"}};
  // The context is still Alice's, yet the delivery does not start: it depends on the session being
  // logged in at that moment and not on having a context.
  EXPECT_EQ(run(deliver_message(alice1->backend, alice1->ctx(), entry)), DeliveryOutcome::NotSent);
  EXPECT_FALSE(fs::exists(resend_file(*alice1, "bob", "e6")));
  EXPECT_TRUE(server.requests("send_message").empty());
}

TEST_F(Delivery, DuplicateAnswers) {
  struct Case {
    const char* name;
    Fault fault;
    bool sent;
  };
  // A duplicate answer needs two things: a status outside 2xx and an "error" text in the reply
  // that contains the word in this exact case. The status 400 case shows that 409 is not required.
  const std::vector<Case> cases = {
      {"refused as duplicate", Fault::status_reply(409, R"({"success":false,"error":"Дубликат сообщения"})"),
       true},
      {"word at the end", Fault::status_reply(400, R"({"error":"это Дуб"})"), true},
      {"lower case", Fault::status_reply(409, R"({"error":"дубликат"})"), false},
      {"2xx refusal", Fault::status_reply(200, R"({"success":false,"error":"Дубликат сообщения"})"),
       false},
      // The reply's own text, not a refusal's "error": its parse error is no duplicate answer.
      {"2xx body of the word", Fault::status_reply(200, "\"Дубликат"), false},
      {"refused without error", Fault::status_reply(409, "Дубликат", "text/plain"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push_fault("send_message", c.fault);
    auto sent = send_text({{"receiverLogin", "bob"}, {"text", c.name}});
    ASSERT_TRUE(sent) << sent.error();
    const std::string mgid = (*sent)["message_group_id"];
    EXPECT_EQ((*sent)["__sent"], c.sent);
    // A duplicate means that the server already has the message, so its outbox file goes away as
    // after a success. In the other cases the file stays for the next flush.
    EXPECT_EQ(fs::exists(outbox_path(alice1->device_dir, mgid)), !c.sent);
  }

  // The devserver's own duplicate answer: a second post of the same body.
  const Json body = Json::parse(server.requests("send_message").back().body);
  // The faults above answered in place of the server, so this body was never stored and its first
  // post is new. Only the second post of the same body draws the server's real duplicate answer.
  auto first = run(send_via_outbox(alice1->backend, alice1->ctx(), "again", body));
  ASSERT_TRUE(first) << first.error();
  auto again = run(send_via_outbox(alice1->backend, alice1->ctx(), "again", body));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Json{{"deduped", true}, {"success", true}}));
  EXPECT_FALSE(fs::exists(outbox_path(alice1->device_dir, "again")));
}

TEST(DuplicateRule, OnlyARefusedRepliesErrorCounts) {
  struct Case {
    AppError error;
    bool duplicate;
  };
  const std::string word = "Дубликат сообщения";
  // The fields are the kind of error, the text shown, the HTTP status and the reply's own "error".
  // The word stands in the shown text of the network and parse failures too, which is why only the
  // last field is searched, and only for a refusal with an error status.
  const std::vector<Case> cases = {
      {{ErrorCode::Refused, "сервер 409: " + word, 409, word}, true},
      {{ErrorCode::Refused, "сервер 500: x Дуб", 500, "x Дуб"}, true},
      {{ErrorCode::Refused, "сервер 429: Дуб", 429, "Дуб"}, true},
      {{ErrorCode::Refused, "сервер 409: дубликат", 409, "дубликат"}, false},
      {{ErrorCode::Refused, word, 0, word}, false},  // a 2xx reply saying "success": false
      {{ErrorCode::Refused, word, 200, word}, false},
      {{ErrorCode::Refused, "сервер вернул 409 (перезапусти app.py?)", 409, ""}, false},
      {{ErrorCode::Parse, "разбор ответа: " + word, 0, ""}, false},
      {{ErrorCode::Network, "сеть (сервер недоступен): " + word, 0, ""}, false},
      {{ErrorCode::Read, "чтение ответа: " + word, 0, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text);
    EXPECT_EQ(is_duplicate_refusal(c.error), c.duplicate);
  }
  // The marker is a plain part of the text: "Дуб" matches anywhere, while the shorter "Ду" and the
  // upper-case form do not.
  EXPECT_TRUE(is_duplicate_error("Дуб"));
  EXPECT_TRUE(is_duplicate_error("xДубx"));
  EXPECT_FALSE(is_duplicate_error("Ду"));
  EXPECT_FALSE(is_duplicate_error("ДУБ"));
}

TEST_F(Delivery, AResendReachesADeviceThatMissedTheFirstCopy) {
  // Bob's third device comes after the first delivery.
  auto sent = send_text({{"receiverLogin", "bob"}, {"text", "первое"}});
  ASSERT_TRUE(sent);
  ASSERT_EQ((*sent)["__sent"], true);
  const std::string mgid = (*sent)["message_group_id"];
  Party& bob3 = new_device(*bob1);
  server.clear_requests();

  // The resend entry outlives the accepted delivery and still holds the payload, so the message
  // can be encrypted again for a device that did not exist at the first send.
  auto entry = read_queue_entry(resend_file(*alice1, "bob", mgid), alice_key);
  ASSERT_TRUE(entry);
  const auto before = fs::last_write_time(resend_file(*alice1, "bob", mgid));
  EXPECT_EQ(run(deliver_message(alice1->backend, alice1->ctx(), *entry)), DeliveryOutcome::Accepted);

  // Only the new device gets a new copy; the others keep their one.
  EXPECT_EQ(opened(server, bob3), (std::vector<Json>{{{"text", "первое"}}}));
  for (Party* device : {bob1, bob2, alice2}) {
    // The second post again had envelopes for these three devices, yet they still hold one copy.
    // The server matches the repeated group id for each device and adds only what is missing.
    EXPECT_EQ(server.stored_messages(device->user.user_id, device->user.device_id).size(), 1u);
  }
  // The attempt encrypted afresh under the same group id and time, with a new nonce.
  const auto posts = server.requests("send_message");
  ASSERT_EQ(posts.size(), 1u);
  const Json body = Json::parse(posts[0].body);
  EXPECT_EQ(body["message_group_id"], mgid);
  EXPECT_EQ(body["client_timestamp"], (*sent)["client_timestamp"]);
  // Four envelopes: three for Bob's devices and one for Alice's other one. The sender does not
  // know who already has a copy, so it encrypts for all of them.
  EXPECT_EQ(body["envelopes"].size(), 4u);
  // Equal times are allowed because two writes close together can get the same time stamp from the
  // file system.
  EXPECT_GE(fs::last_write_time(resend_file(*alice1, "bob", mgid)), before);
  // One history copy per message and sending device.
  EXPECT_EQ(server.stored_archive(alice.user_id, core_storage::archive_peer_handle(alice_key, "bob")).size(),
            1u);

  // Every target has it now: the next attempt is the server's duplicate, and still delivered.
  EXPECT_EQ(run(deliver_message(alice1->backend, alice1->ctx(), *entry)), DeliveryOutcome::Accepted);
  EXPECT_EQ(server.stored_messages(bob3.user.user_id, bob3.user.device_id).size(), 1u);
}

TEST_F(Delivery, AnAccountSwitchDuringABundleRequestTouchesNeitherAccount) {
  Party& carol = new_account("carol");
  struct Case {
    const char* name;
    Json held;
  };
  // The delivery waits for the server at two points, first for Bob's bundle and then for Alice's
  // own. The switch is made at each of them, since the session has to be checked again after
  // either wait.
  const std::vector<Case> cases = {{"receiver's bundle", {{"contact_login", "bob"}}},
                                   {"own bundle", {{"contact_login", "alice"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const Listing carol_files = listing(carol.device_dir);
    server.push_fault("get_prekey_bundle", Fault::hold().when(c.held));
    // The send blocks on the held request, so it runs on a thread of its own while this one
    // changes the account and then releases the request.
    auto sending = std::async(std::launch::async, [&] {
      return send_text({{"receiverLogin", "bob"}, {"text", "секрет"}});
    });
    // The switch must not come before the request has reached the server, or the test would check
    // another moment. The wait ends after at most 1000 times 5 ms, about 5 seconds.
    for (int i = 0; i < 1000 && server.held_count("get_prekey_bundle") == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server.held_count("get_prekey_bundle"), 1u);
    // Logout, and Carol logs in on Alice's installation.
    clear_session(alice1->data);
    replace_session(alice1->data, carol.session);
    server.release_held("get_prekey_bundle");
    auto sent = sending.get();
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["__sent"], false);

    EXPECT_TRUE(server.requests("send_message").empty());
    EXPECT_EQ(listing(carol.device_dir), carol_files);
    // Neither Carol's files nor her client in memory may have taken up a session with Bob that was
    // begun in Alice's name.
    EXPECT_TRUE(orvanta_core::client::export_sessions(carol.client()).empty());
    const std::string mgid = (*sent)["message_group_id"];
    // The message was queued before the switch, so it stays in Alice's folder, sealed under her
    // key, and is not lost.
    EXPECT_TRUE(read_queue_entry(pending_path(alice1->device_dir, mgid), alice_key));
    // Alice's session is put back because the next case, and the last send of the test, start from
    // her account again.
    replace_session(alice1->data, alice1->session);
  }
  // Alice's client made no session either, so the next send starts fresh and arrives.
  auto sent = send_text({{"receiverLogin", "bob"}, {"text", "снова"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["__sent"], true);
  EXPECT_EQ(opened(server, *bob1), (std::vector<Json>{{{"text", "снова"}}}));
}

TEST_F(Delivery, ControlMessages) {
  auto sent = alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", "typing"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (Json{{"success", true}}));
  auto second = alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", {{"type", "read"}}}});
  ASSERT_TRUE(second);
  for (Party* device : {bob1, bob2, alice2}) {
    // Any JSON value can be a control: the first is a text, the second an object, and each arrives
    // unchanged as the payload's only field.
    EXPECT_EQ(opened(server, *device),
              (std::vector<Json>{{{"ctrl", "typing"}}, {{"ctrl", {{"type", "read"}}}}}));
  }
  const auto posts = server.requests("send_message");
  ASSERT_EQ(posts.size(), 2u);
  std::set<std::string> groups, nonces;
  for (const auto& p : posts) {
    const Json body = Json::parse(p.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // Compared with a text message, archive_self and file_id are missing altogether; they are not
    // sent as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"client_timestamp", "envelopes", "message_group_id",
                                              "nonce", "receiver_login"}));
    groups.insert(body["message_group_id"].get<std::string>());
    nonces.insert(body["nonce"].get<std::string>());
    EXPECT_FALSE(fs::exists(outbox_path(alice1->device_dir, body["message_group_id"].get<std::string>())));
  }
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_EQ(nonces.size(), 2u);
  // No history copy and no queue entries.
  EXPECT_FALSE(fs::exists(alice1->device_dir / "pending"));
  EXPECT_FALSE(fs::exists(alice1->device_dir / "resend"));
  EXPECT_TRUE(server.stored_archive(alice.user_id, core_storage::archive_peer_handle(alice_key, "bob")).empty());

  // Failures.
  server.push_fault("send_message", Fault::status_reply(500));
  EXPECT_EQ(testing::error_of(alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", 1}})),
            "сервер вернул 500 (перезапусти app.py?)");
  const Json kept = Json::parse(server.requests("send_message").back().body);
  // A control message has no pending or resend entry, but once its post was refused the exact body
  // stays in the outbox, even though the caller also gets the error.
  EXPECT_EQ(read_text(outbox_path(alice1->device_dir, kept["message_group_id"].get<std::string>())),
            kept.dump());
  server.push_fault("send_message", Fault::status_reply(409, R"({"error":"Дубликат"})"));
  // The duplicate answer counts as success for a control message, because it goes through the
  // outbox. The single-shot send reports the same answer as an error.
  EXPECT_EQ(alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", 2}}), (Json{{"success", true}}));
  const Json dup = Json::parse(server.requests("send_message").back().body);
  EXPECT_FALSE(fs::exists(outbox_path(alice1->device_dir, dup["message_group_id"].get<std::string>())));
  server.push_fault("get_prekey_bundle", Fault::status_reply(200, R"({"success":false})"));
  EXPECT_EQ(testing::error_of(alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", 3}})),
            "get_prekey_bundle");
  EXPECT_EQ(testing::error_of(alice1->call("send_control", {{"receiverLogin", "nobody"}, {"ctrl", 3}})),
            "сервер 404: пользователь не найден");
  EXPECT_EQ(testing::error_of(alice1->call("send_control", {{"receiverLogin", "bob"}})),
            invalid_argument_text("send_control", "ctrl", "значение JSON"));

  // Nobody to send to: false, and nothing posted.
  publish_identity_only("dave");
  Party& carol = new_account("carol");
  server.clear_requests();
  // No device at all is an answer here and not an error: the command succeeds with "success":
  // false. send_message fails with kNoReceiverDevices in the same situation.
  EXPECT_EQ(carol.call("send_control", {{"receiverLogin", "dave"}, {"ctrl", {{"type", "read"}}}}),
            (Json{{"success", false}}));
  EXPECT_TRUE(server.requests("send_message").empty());
  EXPECT_FALSE(fs::exists(carol.device_dir / "outbox"));
}

TEST_F(Delivery, SingleShotSend) {
  // A plain send: no queue, history copy or outbox; the reply's time comes back.
  auto sent = alice1->call("send_message", {{"receiverLogin", "bob"}, {"text", "сразу"}});
  ASSERT_TRUE(sent) << sent.error();
  auto body = Json::parse(server.requests("send_message").at(0).body);
  // The time in the result is taken from the server's reply. Here it equals the posted one, and a
  // reply without a time, further down, gives null.
  EXPECT_EQ(*sent, (Json{{"client_timestamp", body["client_timestamp"]}, {"success", true}, {"text", "сразу"}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_timestamp", "envelopes", "message_group_id",
                                            "nonce", "receiver_login"}));
  for (Party* device : {bob1, bob2, alice2}) {
    EXPECT_EQ(opened(server, *device), (std::vector<Json>{{{"text", "сразу"}}}));
  }
  for (const char* queue : {"pending", "outbox", "resend"}) EXPECT_FALSE(fs::exists(alice1->device_dir / queue));

  publish_identity_only("dave");
  Party& carol = new_account("carol");
  // The two counts show how far a send got. One bundle request means that the receiver's bundle
  // already failed, two that the sender's own was asked for as well, and a post is possible only
  // after both.
  struct Case {
    const char* name;
    std::function<void()> setup;
    Party* sender;
    std::string receiver;
    std::optional<std::string> error;  // none: a success
    std::size_t bundle_requests;
    std::size_t posts;
  };
  // The inner lambda copies status and reply because they are parameters that end when the outer
  // one returns, long before the case runs. The fault is pushed only in the case's turn, so it
  // cannot hit an earlier case.
  const auto bundle_fault = [&](int status, std::string reply) {
    return [&, status, reply] { server.push_fault("get_prekey_bundle", Fault::status_reply(status, reply)); };
  };
  const auto post_fault = [&](int status, std::string reply) {
    return [&, status, reply] { server.push_fault("send_message", Fault::status_reply(status, reply)); };
  };
  // The error text follows a fixed order: the reply's own "error" even when it is empty, then the
  // action's name when a 2xx reply has none. An error status puts "сервер" and the number in
  // front.
  const std::vector<Case> cases = {
      {"refused bundle with error", bundle_fault(200, R"({"success":false,"error":"нет ключей"})"),
       alice1, "bob", "нет ключей", 1, 0},
      {"refused bundle without error", bundle_fault(200, R"({"success":false})"), alice1, "bob",
       "get_prekey_bundle", 1, 0},
      {"unreachable bundle", bundle_fault(500, R"({"error":"упал"})"), alice1, "bob",
       "сервер 500: упал", 1, 0},
      {"no device anywhere", [] {}, &carol, "dave", std::string(kNoReceiverDevices), 2, 0},
      {"only the sender's other device", [] {}, alice1, "dave", std::nullopt, 2, 1},
      {"duplicate answer is an error", post_fault(409, R"({"error":"Дубликат"})"), alice1, "bob",
       "сервер 409: Дубликат", 2, 1},
      {"2xx refusal without error", post_fault(200, R"({"success":false})"), alice1, "bob",
       "send_message", 2, 1},
      {"2xx refusal with empty error", post_fault(200, R"({"success":false,"error":""})"), alice1,
       "bob", "", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    c.setup();
    auto r = c.sender->call("send_message", {{"receiverLogin", c.receiver}, {"text", "x"}});
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
    EXPECT_EQ(server.requests("get_prekey_bundle").size(), c.bundle_requests);
    EXPECT_EQ(server.requests("send_message").size(), c.posts);
  }

  // A reply without a time gives null; two sends of one text are two messages.
  server.clear_requests();
  server.set_reply("send_message", Reply::json({{"success", true}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(alice1->call("send_message", {{"receiverLogin", "bob"}, {"text", "x"}}),
              (Json{{"client_timestamp", nullptr}, {"success", true}, {"text", "x"}}));
  }
  const auto posts = server.requests("send_message");
  ASSERT_EQ(posts.size(), 2u);
  // The same text sent twice gets a new group id and a new nonce, so the server cannot take the
  // second message for a repeat of the first.
  const Json a = Json::parse(posts[0].body), b = Json::parse(posts[1].body);
  EXPECT_NE(a["message_group_id"], b["message_group_id"]);
  EXPECT_NE(a["nonce"], b["nonce"]);

  clear_session(alice1->data);
  EXPECT_EQ(testing::error_of(alice1->call("send_message", {{"receiverLogin", "bob"}, {"text", "x"}})),
            "не выполнен вход");
  EXPECT_EQ(testing::error_of(alice1->call("chat_send_message", {{"receiverLogin", "bob"}, {"text", "x"}})),
            "не выполнен вход");
  EXPECT_EQ(testing::error_of(alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", 1}})),
            "не выполнен вход");
}

TEST_F(Delivery, TheServerTakesEnvelopesOnlyForTheConversation) {
  Party& carol = new_account("carol");
  // The server does not look into the wire, so this stub is enough to test the rules about who may
  // be addressed, and it must come back unchanged.
  const Json wire = {{"v", 1}};
  struct Case {
    const char* name;
    Json envelopes;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"someone else's device",
       {{{"target_user_id", carol.user.user_id}, {"target_device_id", carol.user.device_id}, {"wire", wire}}},
       "сервер 400: неверные конверты"},
      {"no envelopes", Json::array(), "сервер 400: неверные конверты"},
      {"no device", {{{"target_user_id", bob1->user.user_id}, {"wire", wire}}}, "сервер 400: неверные конверты"},
      {"no wire", {{{"target_user_id", bob1->user.user_id}, {"target_device_id", bob1->user.device_id}}},
       "сервер 400: неверные конверты"},
      {"the receiver and an own device",
       {{{"target_user_id", bob1->user.user_id}, {"target_device_id", bob1->user.device_id}, {"wire", wire}},
        {{"target_user_id", alice.user_id}, {"target_device_id", alice2->user.device_id}, {"wire", wire}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = {{"receiver_login", "bob"}, {"envelopes", c.envelopes}, {"message_group_id", c.name},
                 {"client_timestamp", "T"}, {"nonce", "n"}};
    // The body is posted directly, since the client's own sending code would not produce these
    // envelopes. What is tested is the server's refusal, not the client's care.
    auto r = run(post_session(alice1->backend.config, alice1->ctx(), "send_message", body));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // One id is returned for each envelope, two in this case: one for Bob's device and one for
      // Alice's second.
      EXPECT_EQ((*r)["message_ids"].size(), 2u);
      EXPECT_EQ((*r)["client_timestamp"], "T");
    } else {
      EXPECT_EQ(testing::error_of(r), c.error);
    }
  }
  EXPECT_TRUE(server.stored_messages(carol.user.user_id, carol.user.device_id).empty());
  const Json stored = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  // One message in all: the cases with a missing wire or device also named Bob, and they must have
  // left nothing behind.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["sender_login"], "alice");
  // Sender login and device id were not in the posted body; the server fills them in from the
  // session, so a client cannot state them for itself.
  EXPECT_EQ(stored[0]["sender_device_id"], alice1->user.device_id);
  EXPECT_EQ(stored[0]["receiver_login"], "bob");
  EXPECT_EQ(stored[0]["wire"], wire);
}

}  // namespace
}  // namespace orvanta
