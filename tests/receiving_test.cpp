// Receiving against the devserver: Alice and Bob with two devices each, real messages sent by
// the delivery commands, fetched, archived, cached and rebuilt from the archive.
#include "account_fixture.hpp"

#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <future>
#include <thread>

namespace orvanta {
namespace {

using orvanta::testing::AccountTest;
using orvanta::testing::Party;
using orvanta_devserver::Fault;
namespace core_storage = orvanta_core::storage;
using orvanta_core::storage::kMessageCacheLabel;

class Receiving : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    alice1 = &party(alice, alice_key);
    alice2 = &new_device(*alice1);
    bob1 = &new_account("bob");
    bob2 = &new_device(*bob1);
    server.clear_requests();
  }

  Json ok(Result<Json> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }

  // say sends one text from a party and returns its message group id.
  std::string say(Party& from, const std::string& to, const std::string& text, Json extra = Json::object()) {
    Json args = {{"receiverLogin", to}, {"text", text}};
    args.update(extra);
    Json sent = ok(from.call("chat_send_message", std::move(args)));
    EXPECT_EQ(sent["__sent"], true);
    return sent.value("message_group_id", std::string());
  }

  std::optional<Json> cache_of(Party& p, const std::string& contact) {
    return read_cache_value(p.device_dir, p.master_key, kMessageCacheLabel, "messages", contact);
  }

  static std::vector<std::string> texts(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.value("decrypted_text", std::string()));
    return out;
  }

  // summary is what the history must keep of each record.
  static Json summary(const Json& records) {
    Json out = Json::array();
    for (const auto& r : records) {
      out.push_back({{"mgid", r["message_group_id"]}, {"sender", r["sender_login"]},
                     {"text", r["decrypted_text"]}, {"time", r["client_timestamp"]},
                     {"file", r.value("file_info", Json())}});
    }
    return out;
  }

  Party* alice1 = nullptr;
  Party* alice2 = nullptr;
  Party* bob1 = nullptr;
  Party* bob2 = nullptr;
};

TEST_F(Receiving, AConversationSeparatesControlsCachesArchivesAndMovesTheCheckpoint) {
  const Json reply_to = {{"mgid", "m0"}, {"sender", "bob"}, {"text", "ну?"}};
  const Json forward = {{"from", "carol"}};
  say(*alice1, "bob", "привет", {{"replyTo", reply_to}});
  say(*alice1, "bob", "", {{"forwardFrom", forward}});
  ok(alice1->call("send_control", {{"receiverLogin", "bob"}, {"ctrl", {{"type", "read"}}}}));

  Json got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  ASSERT_EQ(got["messages"].size(), 2u) << got.dump();
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"привет", ""}));
  EXPECT_EQ(got["messages"][0]["sender_login"], "alice");
  EXPECT_EQ(got["messages"][0]["reply_to"], reply_to);
  EXPECT_EQ(got["messages"][1]["forward_from"], forward);
  ASSERT_EQ(got["controls"].size(), 1u);
  EXPECT_EQ(got["controls"][0]["from"], "alice");
  EXPECT_EQ(got["controls"][0]["ctrl"], (Json{{"type", "read"}}));

  // The checkpoint is the highest id listed; nothing more comes.
  const Json listed = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], listed.back()["id"]);
  Json again = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(again, (Json{{"messages", Json::array()}}));

  // The cache holds the records; the archive holds bob's "received" copies.
  auto cache = cache_of(*bob1, "alice");
  ASSERT_TRUE(cache);
  EXPECT_EQ(texts((*cache)["msgs"]), (std::vector<std::string>{"привет", ""}));
  const Json archive = server.stored_archive(bob1->user.user_id,
                                             core_storage::archive_peer_handle(bob1->master_key, "alice"));
  ASSERT_EQ(archive.size(), 2u);
  for (const auto& e : archive) {
    auto record = core_storage::archive_decrypt(bob1->master_key, e["ciphertext"].get<std::string>(),
                                                e["nonce"].get<std::string>());
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["kind"], "received");
    EXPECT_EQ((*record)["sender_login"], "alice");
    EXPECT_EQ((*record)["receiver_login"], "bob");
  }

  // Alice's other device gets the copies as her own messages, archived as "sync" under bob.
  Json own = ok(alice2->call("fetch_new_messages", {{"contactLogin", "bob"}}));
  ASSERT_EQ(own["messages"].size(), 2u);
  EXPECT_EQ(own["messages"][0]["sender_login"], "alice");
  const Json synced = server.stored_archive(alice.user_id,
                                            core_storage::archive_peer_handle(alice_key, "bob"));
  int sync_count = 0;
  for (const auto& e : synced) {
    auto record = core_storage::archive_decrypt(alice_key, e["ciphertext"].get<std::string>(),
                                                e["nonce"].get<std::string>());
    if (record && (*record)["kind"] == "sync") ++sync_count;
  }
  EXPECT_EQ(sync_count, 2);

  // The cached load shows the same chat without asking the server.
  server.clear_requests();
  Json cached = ok(bob1->call("load_messages_cached", {{"contactLogin", "alice"}}));
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(texts(cached["messages"]), (std::vector<std::string>{"привет", ""}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(ok(bob1->call("load_messages_cached", {{"contactLogin", "nobody"}})),
            (Json{{"cached", false}, {"messages", Json::array()}}));
}

TEST_F(Receiving, SinceIdTableAndCheckpointReading) {
  say(*alice1, "bob", "first");
  say(*alice1, "bob", "second");
  Json stored = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  ASSERT_EQ(stored.size(), 2u);
  Json m11 = stored[0], m12 = stored[1], m13 = stored[1];
  m11["id"] = 11;
  m12["id"] = 12;
  m13["id"] = 13;
  m13["wire"] = "not a wire";
  save_msg_checkpoint(bob1->device_dir, {{"alice", 10}, {"carol", 4}});
  Json reply = {{"success", true}, {"messages", {m11, m13, m12}}};
  server.push_fault("get_messages_since", Fault::status_reply(200, reply.dump()));
  Json got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(bodies("get_messages_since").back()["since_id"], 10);
  ASSERT_EQ(got["messages"].size(), 2u);
  EXPECT_EQ(got["messages"][0]["id"], 11);
  EXPECT_EQ(got["messages"][1]["id"], 12);
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir), (Json{{"alice", 13}, {"carol", 4}}));

  // A lower maximum never lowers the checkpoint.
  Json low = {{"success", true}, {"messages", {{{"id", 5}, {"wire", "x"}}}}};
  server.push_fault("get_messages_since", Fault::status_reply(200, low.dump()));
  save_msg_checkpoint(bob1->device_dir, {{"alice", 2}});
  const auto before = server.requests("get_messages_since").size();
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(bodies("get_messages_since")[before]["since_id"], 2);
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], 5);

  for (const Json& stored_value : {Json(1.5), Json("7")}) {
    save_msg_checkpoint(bob1->device_dir, {{"alice", stored_value}});
    Json fail = {{"success", false}, {"error", "нет"}};
    server.push_fault("get_messages_since", Fault::status_reply(200, fail.dump()));
    EXPECT_EQ(ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}})),
              (Json{{"messages", Json::array()}}));
    EXPECT_EQ(bodies("get_messages_since").back()["since_id"], 0) << stored_value;
    EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], stored_value);
  }
}

TEST_F(Receiving, AMessageFromAnotherSenderNeverEntersTheChat) {
  Party& carol = new_account("carol");
  say(carol, "bob", "я не Алиса");
  Json stored = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  ASSERT_EQ(stored.size(), 1u);
  Json reply = {{"success", true}, {"messages", stored}};
  server.push_fault("get_messages_since", Fault::status_reply(200, reply.dump()));
  Json got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_TRUE(got["messages"].empty()) << got.dump();
  EXPECT_FALSE(cache_of(*bob1, "alice"));
  // It is still archived, under its true peer.
  EXPECT_EQ(server.stored_archive(bob1->user.user_id,
                                  core_storage::archive_peer_handle(bob1->master_key, "carol")).size(), 1u);
  EXPECT_TRUE(server.stored_archive(bob1->user.user_id,
                                    core_storage::archive_peer_handle(bob1->master_key, "alice")).empty());
}

TEST_F(Receiving, TwoConcurrentFetchesLoseNothingAndKeepTheCheckpoint) {
  for (int i = 0; i < 5; ++i) say(*alice1, "bob", "m" + std::to_string(i));
  server.set_fault("get_messages_since", Fault::delay_by(std::chrono::milliseconds(50)));
  auto a = std::async(std::launch::async, [&] { return bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}); });
  auto b = std::async(std::launch::async, [&] { return bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}); });
  Json ra = ok(a.get()), rb = ok(b.get());
  server.set_fault("get_messages_since", std::nullopt);
  EXPECT_EQ(ra["messages"].size() + rb["messages"].size(), 5u);
  auto cache = cache_of(*bob1, "alice");
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["msgs"].size(), 5u);
  const Json listed = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], listed.back()["id"]);
}

TEST_F(Receiving, HistoryIsRebuiltFromTheArchiveOnANewDevice) {
  say(*alice1, "bob", "раз");
  say(*bob1, "alice", "два");
  say(*alice1, "bob", "три");
  Json first = ok(bob1->call("load_messages", {{"contactLogin", "alice"}}));
  ASSERT_EQ(first["messages"].size(), 3u) << first.dump();
  EXPECT_EQ(first["controls"], Json::array());

  // Bob's other device already holds copies of alice's messages: their group ids come from the
  // archive first, so they are not opened again and keep their archive ids.
  Json second = ok(bob2->call("load_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(summary(second["messages"]), summary(first["messages"]));
  for (const auto& r : second["messages"])
    EXPECT_TRUE(r["id"].get<std::string>().starts_with("archive_")) << r.dump();
  const Json listed = server.stored_messages(bob2->user.user_id, bob2->user.device_id);
  EXPECT_EQ(load_msg_checkpoint(bob2->device_dir)["alice"], listed.back()["id"]);

  // A fresh installation without any local file rebuilds the same ordered history.
  Party& bob3 = new_device(*bob1);
  Json rebuilt = ok(bob3.call("load_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(summary(rebuilt["messages"]), summary(first["messages"]));
  for (const auto& r : rebuilt["messages"])
    EXPECT_TRUE(r["id"].get<std::string>().starts_with("archive_")) << r.dump();
  auto cache = cache_of(bob3, "alice");
  ASSERT_TRUE(cache);
  EXPECT_GT((*cache)["archive_id"].get<int64_t>(), 0);
  // The next load asks only for later entries.
  ok(bob3.call("load_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(bodies("archive_fetch").back()["since_archive_id"], (*cache)["archive_id"]);
}

TEST_F(Receiving, CachedLoadOrdersRecordsAndTakesFileMetadata) {
  const Json cache = {
      {"archive_id", 0},
      {"file_meta", {{"42", {{"n", "a"}}}, {"+42", {{"n", "b"}}}, {"007", {{"n", "c"}}}, {"-3", {{"n", "d"}}},
                     {"4x", {{"n", "e"}}}, {"+", {{"n", "f"}}}, {"99999999999999999999", {{"n", "g"}}}}},
      {"msgs",
       {{{"decrypted_text", "may2"}, {"client_timestamp", "2024-05-02T08:00:00Z"}},
        {{"decrypted_text", "none"}},
        {{"decrypted_text", "may1"}, {"client_timestamp", "2024-05-01T09:00:00Z"},
         {"is_image_only", true}, {"file_info", {{"id", 42}}}},
        {{"decrypted_text", "video"}, {"client_timestamp", "2024-05-03T00:00:00Z"},
         {"file_info", {{"id", 9}, {"is_video", true}}}}}}};
  write_cache_value(bob1->device_dir, bob1->master_key, kMessageCacheLabel, "messages", "alice", cache);
  write_cache_value(bob1->device_dir, bob1->master_key, orvanta_core::storage::kFileCacheLabel, "files",
                    "thumb_42", "QUJD");
  Json got = ok(bob1->call("load_messages_cached", {{"contactLogin", "alice"}}));
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"none", "may1", "may2", "video"}));
  EXPECT_EQ(got["messages"][1]["file_info"]["thumbnail"], "QUJD");
  EXPECT_FALSE(got["messages"][3]["file_info"].contains("thumbnail"));
  auto metas = bob1->data.file_metas.lock();
  EXPECT_EQ(metas->size(), 3u);
  EXPECT_EQ(metas->at(42), (Json{{"n", "a"}}));  // "42" sorts after "+42" and is stored last
  EXPECT_EQ(metas->at(7), (Json{{"n", "c"}}));
  EXPECT_EQ(metas->at(-3), (Json{{"n", "d"}}));
}

TEST_F(Receiving, PreviewsMapRequestedHandlesAndSkipWhatDoesNotOpen) {
  say(*alice1, "bob", "для боба");
  Party& carol = new_account("carol");
  say(*alice1, "carol", "для кэрол");
  // An entry under dave's handle that does not decrypt.
  Json bad = {{"entries", {{{"peer_handle", core_storage::archive_peer_handle(alice_key, "dave")},
                            {"ciphertext", "AAAA"}, {"nonce", "AAAA"}, {"message_group_id", "x"}}}}};
  ASSERT_TRUE(run(post_session(alice1->backend.config, alice1->ctx(), "archive_upload", bad)));
  Json got = ok(alice1->call("load_previews", {{"contactLogins", {"bob", "dave", "erin"}}}));
  ASSERT_EQ(got["previews"].size(), 1u) << got.dump();
  EXPECT_EQ(got["previews"]["bob"]["sender_login"], "alice");
  EXPECT_EQ(got["previews"]["bob"]["text"], "для боба");
  (void)carol;
  EXPECT_FALSE(alice1->call("load_previews", {{"contactLogins", {"bob", 1}}}));
}

TEST_F(Receiving, PollReportsRatchetFailuresAndTheHighestId) {
  say(*alice1, "bob", "один");
  Json stored = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  ASSERT_EQ(stored.size(), 1u);
  Json got = ok(bob1->call("poll_messages", {{"contactLogin", "alice"}, {"sinceId", 0}}));
  ASSERT_EQ(got["messages"].size(), 1u);
  EXPECT_EQ(got["messages"][0]["text"], "один");
  EXPECT_EQ(got["max_id"], stored[0]["id"]);
  EXPECT_EQ(got["success"], true);

  // Once bob has answered, alice's messages are plain ratchet messages; one with a broken
  // ciphertext is a ratchet failure, and the repeated first copy a duplicate (no record).
  say(*bob1, "alice", "ответ");
  ok(alice1->call("fetch_new_messages", {{"contactLogin", "bob"}}));
  say(*alice1, "bob", "два");
  Json tampered = server.stored_messages(bob1->user.user_id, bob1->user.device_id).back();
  tampered["id"] = 90;
  Json w = tampered["wire"].is_string() ? Json::parse(tampered["wire"].get<std::string>()) : tampered["wire"];
  ASSERT_EQ(w["type"], "ratchet") << w.dump();
  std::string ct = w["ciphertext"];
  ct[2] = ct[2] == 'A' ? 'B' : 'A';
  w["ciphertext"] = ct;
  tampered["wire"] = tampered["wire"].is_string() ? Json(w.dump()) : w;
  Json reply = {{"success", true}, {"messages", {stored[0], tampered}}};
  server.push_fault("get_messages_since", Fault::status_reply(200, reply.dump()));
  Json polled = ok(bob1->call("poll_messages", {{"contactLogin", "alice"}, {"sinceId", 40}}));
  EXPECT_EQ(polled["max_id"], 90);
  ASSERT_EQ(polled["messages"].size(), 1u) << polled.dump();
  EXPECT_EQ(polled["messages"][0]["id"], 90);
  EXPECT_TRUE(polled["messages"][0]["error"].get<std::string>().starts_with("rekey: ")) << polled.dump();

  Json refused = {{"success", false}, {"error", "нельзя"}};
  server.push_fault("get_messages_since", Fault::status_reply(200, refused.dump()));
  auto failed = bob1->call("poll_messages", {{"contactLogin", "alice"}, {"sinceId", 0}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "нельзя");
}

TEST_F(Receiving, SessionResetOnePerLoginThrottledAndNeverToOwnDevices) {
  say(*alice1, "bob", "раз");
  say(*bob1, "alice", "ответ");
  ok(alice1->call("fetch_new_messages", {{"contactLogin", "bob"}}));
  say(*alice1, "bob", "два");
  // A ratchet message reaches a new installation of bob, which holds no session with the
  // sender: once from a device that will never answer, once from alice's real device.
  Json ratchet = server.stored_messages(bob1->user.user_id, bob1->user.device_id).back();
  Json ghost = ratchet;
  ghost["sender_device_id"] = "ghost-device";
  Json own = ratchet;
  own["sender_login"] = "bob";
  own["sender_device_id"] = bob1->user.device_id;
  Party& bob3 = new_device(*bob1);
  const auto t0 = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  bob3.backend.config.clock = Clock::fixed_at(t0);
  auto resets_to_alice = [&] {
    int n = 0;
    for (const auto& b : bodies("send_message"))
      if (b["receiver_login"] == "alice" && !b.contains("archive_self")) ++n;
    return n;
  };
  auto step = [&](Json list) {
    Json reply = {{"success", true}, {"messages", std::move(list)}};
    server.push_fault("get_messages_since", Fault::status_reply(200, reply.dump()));
    ok(bob3.call("fetch_new_messages", {{"contactLogin", "alice"}}));
  };
  server.clear_requests();
  step({ghost, ratchet});
  EXPECT_EQ(resets_to_alice(), 1);  // one per login, whatever the device
  bob3.backend.config.clock.set(t0 + std::chrono::milliseconds(29'999));
  step({ghost});
  EXPECT_EQ(resets_to_alice(), 1);
  bob3.backend.config.clock.set(t0 + std::chrono::milliseconds(30'000));
  step({ghost});
  EXPECT_EQ(resets_to_alice(), 2);
  // Failures from the account's own devices get no reply.
  server.clear_requests();
  bob3.backend.config.clock.set(t0 + std::chrono::hours(1));
  step({own});
  EXPECT_TRUE(bodies("send_message").empty());
}

}  // namespace
}  // namespace orvanta
