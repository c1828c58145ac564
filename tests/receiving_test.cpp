// Receiving against the devserver: Alice and Bob with two devices each, real messages sent by
// the delivery commands, fetched, archived, cached and rebuilt from the archive.
#include "account_fixture.hpp"
#include "media/fetch.hpp"
#include "media/image_fixtures.hpp"
#include "sealing.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace orvanta {
namespace {

using orvanta::testing::AccountTest;
using orvanta::testing::Party;
using orvanta_devserver::Fault;
namespace core_storage = orvanta_core::storage;
using orvanta_core::storage::kFileCacheLabel;
using orvanta_core::storage::kMessageCacheLabel;
namespace codec = orvanta_core::codec;
using orvanta_core::Bytes;

// jpeg_dimensions reads a JPEG's width and height, or none when it is no JPEG.
std::optional<std::pair<int, int>> jpeg_dimensions(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  const int rc = tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space);
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return std::pair(w, h);
}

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

  // first_wire is the first message of `from` to one device of bob's, as its client encrypts it.
  Json first_wire(Party& from, const Party& to, const std::string& text) {
    Json body = {{"contact_login", to.user.login}};
    auto bundle = run(post_session(from.backend.config, from.ctx(), "get_prekey_bundle", body));
    EXPECT_TRUE(bundle) << testing::error_of(bundle);
    if (!bundle) return Json();
    const Json payload = {{"text", text}};
    const std::string plain = payload.dump();
    auto envelopes = orvanta_core::client::encrypt_for_user(from.client(), to.user.login,
                                                            orvanta_core::as_bytes(plain), *bundle, nullptr);
    EXPECT_TRUE(envelopes) << (envelopes ? "" : envelopes.error());
    if (!envelopes) return Json();
    for (const auto& e : *envelopes)
      if (e.target_device_id == to.user.device_id) return e.wire;
    ADD_FAILURE() << "no envelope for " << to.user.device_id;
    return Json();
  }

  // sealed_message is a listed message whose envelope, certified with `signer`'s key, claims
  // to come from alice's first device.
  Json sealed_message(int64_t id, Party& signer, const Json& inner, Party& to,
                      const std::string& claimed = "alice") {
    const auto& ident = signer.client().sessions.identity;
    Json wire = orvanta_core::test::seal_for(to.client(), inner, ident.sik, ident.sik_public, claimed,
                                             alice1->user.device_id);
    return Json{{"id", id},
                {"sender_login", claimed},
                {"sender_device_id", alice1->user.device_id},
                {"wire", wire.dump()},
                {"client_timestamp", "2026-01-01T00:00:0" + std::to_string(id % 10) + "Z"},
                {"message_group_id", "sealed-" + std::to_string(id)}};
  }

  // kept_keys counts the message keys a party's sessions keep for messages skipped over.
  static std::size_t kept_keys(Party& p) {
    std::size_t n = 0;
    for (const auto& e : orvanta_core::client::export_sessions(p.client()))
      if (e.record.contains("ratchet")) n += e.record["ratchet"].value("skipped", Json::array()).size();
    return n;
  }

  // tampered is a listed message whose ciphertext no longer opens.
  static Json tampered(Json m) {
    Json w = m["wire"].is_string() ? Json::parse(m["wire"].get<std::string>()) : m["wire"];
    std::string ct = w["ciphertext"];
    ct[2] = ct[2] == 'A' ? 'B' : 'A';
    w["ciphertext"] = ct;
    m["wire"] = m["wire"].is_string() ? Json(w.dump()) : w;
    return m;
  }

  std::vector<std::string> archived(Party& p, const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& e : server.stored_archive(p.user.user_id, core_storage::archive_peer_handle(p.master_key, peer)))
      out.push_back(e["message_group_id"]);
    std::sort(out.begin(), out.end());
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
  server.declare_contacts(alice.user_id, bob1->user.user_id);
  say(*alice1, "bob", "раз");
  say(*bob1, "alice", "два");
  say(*alice1, "bob", "три");
  const Json document = {{"receiverLogin", "bob"}, {"name", "план.pdf"}, {"ftype", "application/pdf"},
                         {"dataB64", "JVBERi0xLjQK"}, {"isImageOnly", false}, {"text", "план"}};
  ASSERT_EQ(ok(alice1->call("send_file_bytes", document))["__sent"], true);
  Json first = ok(bob1->call("load_messages", {{"contactLogin", "alice"}}));
  ASSERT_EQ(first["messages"].size(), 4u) << first.dump();
  int files = 0;
  for (const auto& r : first["messages"]) files += r.value("file_info", Json()).is_object() ? 1 : 0;
  EXPECT_EQ(files, 1) << first.dump();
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

  // Bob's first device loses its whole directory: the server lists every message again, but
  // their group ids come back from the archive first, so none is opened a second time.
  std::filesystem::remove_all(bob1->device_dir);
  server.clear_requests();
  Json again = ok(bob1->call("load_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(summary(again["messages"]), summary(first["messages"]));
  EXPECT_EQ(bodies("get_messages_since").at(0)["since_id"], 0);
  EXPECT_TRUE(bodies("archive_upload").empty());
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"],
            server.stored_messages(bob1->user.user_id, bob1->user.device_id).back()["id"]);
}

TEST_F(Receiving, MessagesOfOneSecondKeepTheOrderTheyWereWritten) {
  server.declare_contacts(alice.user_id, bob1->user.user_id);
  alice1->backend.config.clock = Clock::fixed_at(std::chrono::system_clock::now());
  // Group ids that sort against the order of sending.
  const std::vector<std::string> sent = {"1", "2", "3", "4", "5"};
  for (const auto& t : sent) say(*alice1, "bob", t, {{"mgid", "order-" + std::to_string(9 - std::stoi(t))}});
  EXPECT_EQ(texts(ok(bob1->call("load_messages", {{"contactLogin", "alice"}}))["messages"]), sent);
  EXPECT_EQ(texts(ok(bob1->call("load_messages", {{"contactLogin", "alice"}}))["messages"]), sent);
  EXPECT_EQ(texts(ok(bob1->call("load_messages_cached", {{"contactLogin", "alice"}}))["messages"]), sent);
  Party& bob3 = new_device(*bob1);
  EXPECT_EQ(texts(ok(bob3.call("load_messages", {{"contactLogin", "alice"}}))["messages"]), sent);
  // The sender's side: its own device and a new one, rebuilt from the "sent" copies.
  EXPECT_EQ(texts(ok(alice1->call("load_messages", {{"contactLogin", "bob"}}))["messages"]), sent);
  Party& alice3 = new_device(*alice1);
  EXPECT_EQ(texts(ok(alice3.call("load_messages", {{"contactLogin", "bob"}}))["messages"]), sent);
}

TEST_F(Receiving, CachedLoadOrdersRecordsAndTakesFileMetadata) {
  // The file metadata goes under the side whose record shows the file; "5" is shown by none.
  const Json cache = {
      {"archive_id", 0},
      {"file_meta", {{"42", {{"n", "a"}}}, {"+42", {{"n", "b"}}}, {"007", {{"n", "c"}}}, {"-3", {{"n", "d"}}},
                     {"4x", {{"n", "e"}}}, {"+", {{"n", "f"}}}, {"99999999999999999999", {{"n", "g"}}},
                     {"5", {{"n", "h"}}}}},
      {"msgs",
       {{{"decrypted_text", "may2"}, {"client_timestamp", "2024-05-02T08:00:00Z"}, {"sender_login", "bob"},
         {"file_info", {{"id", 7}}}},
        {{"decrypted_text", "none"}, {"sender_login", "alice"}, {"file_info", {{"id", -3}}}},
        {{"decrypted_text", "may1"}, {"client_timestamp", "2024-05-01T09:00:00Z"}, {"sender_login", "alice"},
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
  // "42" sorts after "+42" and is stored last.
  EXPECT_EQ(metas->at(FileMetaKey{42, FileOwner{"alice"}}), (Json{{"n", "a"}}));
  EXPECT_EQ(metas->at(FileMetaKey{7, FileOwner{"bob"}}), (Json{{"n", "c"}}));
  EXPECT_EQ(metas->at(FileMetaKey{-3, FileOwner{"alice"}}), (Json{{"n", "d"}}));
}

TEST_F(Receiving, LoadsInFlightAcrossALoginSwitchLeaveNoFileKeysBehind) {
  server.declare_contacts(alice.user_id, bob1->user.user_id);
  const Json document = {{"receiverLogin", "bob"}, {"name", "план.pdf"}, {"ftype", "application/pdf"},
                         {"dataB64", "JVBERi0xLjQK"}, {"isImageOnly", false}, {"text", "план"}};
  Json sent = ok(alice1->call("send_file_bytes", document));
  ASSERT_EQ(sent["__sent"], true);
  const int64_t archived_file = sent["file_info"]["id"];
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));  // files bob's copy in the archive
  const Json cache = {{"archive_id", 0},
                      {"file_meta", {{"77", {{"file_key", "a2V5"}}}}},
                      {"msgs", {{{"decrypted_text", "bare"}, {"message_group_id", "g-bare"},
                                 {"client_timestamp", "2024-01-01T00:00:00Z"}, {"is_image_only", true},
                                 {"sender_login", "alice"}, {"file_info", {{"id", 77}}}}}}};
  write_cache_value(bob2->device_dir, bob2->master_key, kMessageCacheLabel, "messages", "alice", cache);
  Party& carol = new_account("carol");
  auto switch_to_carol = [&] { replace_session(bob2->data, carol.session); };
  auto wait_held = [&](const char* action) {
    for (int i = 0; i < 2000 && server.held_count(action) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.held_count(action), 1u) << action;
  };
  // start dispatches a command and returns once it waits for the first time.
  auto start = [&](const char* name) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    Responder r([promise](Result<Json> v) { promise->set_value(std::move(v)); });
    EXPECT_TRUE(bob2->dispatcher.dispatch_command(name, {{"contactLogin", "alice"}}, r));
    bob2->backend.runtime.barrier();
    return future;
  };
  auto no_file_keys = [&] {
    auto metas = bob2->data.file_metas.lock();
    EXPECT_FALSE(metas->contains(FileMetaKey{77, FileOwner{"alice"}}));
    EXPECT_FALSE(metas->contains(FileMetaKey{archived_file, FileOwner{"alice"}}));
  };

  // A history load waiting for the contact's turn while the account changes.
  server.push_fault("get_messages_since", Fault::hold());
  auto fetch = start("fetch_new_messages");
  wait_held("get_messages_since");
  auto load = start("load_messages");
  switch_to_carol();
  server.release_held("get_messages_since");
  EXPECT_EQ(testing::error_of(fetch.get()), "не выполнен вход");
  EXPECT_EQ(testing::error_of(load.get()), "не выполнен вход");
  no_file_keys();

  // A history load whose archive answer arrives after the switch.
  replace_session(bob2->data, bob2->session);
  server.push_fault("archive_fetch", Fault::hold());
  load = start("load_messages");
  wait_held("archive_fetch");
  switch_to_carol();
  server.release_held("archive_fetch");
  EXPECT_EQ(testing::error_of(load.get()), "не выполнен вход");
  no_file_keys();

  // Back on bob's account, a picture record without "file_info" comes back as it was stored.
  replace_session(bob2->data, bob2->session);
  Json cached = ok(bob2->call("load_messages_cached", {{"contactLogin", "alice"}}));
  EXPECT_EQ(cached["messages"][0], cache["msgs"][0]);
  Json loaded = ok(bob2->call("load_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(loaded["messages"][0], cache["msgs"][0]);
}

TEST_F(Receiving, PreviewsMapRequestedHandlesAndSkipWhatDoesNotOpen) {
  const std::string to_bob = say(*alice1, "bob", "для боба");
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
  EXPECT_EQ(got["previews"]["bob"]["message_group_id"], to_bob);
  EXPECT_FALSE(to_bob.empty());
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

TEST_F(Receiving, ASealedFirstMessageMustCarryTheClaimedLoginsPublishedKey) {
  Party& mallory = new_account("mallory");
  // Mallory starts a real session of her own with bob's device and seals it consistently with
  // her own signing key, but under alice's name.
  const Json forged = sealed_message(500, mallory, first_wire(mallory, *bob1, "это Алиса, честно"), *bob1);
  const auto one_time_prekeys = [&] { return orvanta_core::client::export_prekeys(bob1->client())["opks"].size(); };
  const auto prekeys_before = one_time_prekeys();
  auto step = [&](Json list) {
    Json reply = {{"success", true}, {"messages", std::move(list)}};
    server.push_fault("get_messages_since", Fault::status_reply(200, reply.dump()));
    return ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  };
  server.clear_requests();
  Json got = step({forged});
  EXPECT_TRUE(got["messages"].empty()) << got.dump();
  EXPECT_FALSE(cache_of(*bob1, "alice"));
  EXPECT_FALSE(orvanta_core::session::has_session(bob1->client().sessions, "alice", alice1->user.device_id));
  EXPECT_EQ(one_time_prekeys(), prekeys_before);  // nothing opened
  ASSERT_EQ(bodies("get_prekey_bundle").size(), 1u);
  EXPECT_EQ(bodies("get_prekey_bundle")[0], (Json{{"contact_login", "alice"}}));
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], 500);  // counted all the same

  // The poll shows the refusal; the history load refuses it too.
  server.push_fault("get_messages_since",
                    Fault::status_reply(200, Json({{"success", true}, {"messages", {forged}}}).dump()));
  Json polled = ok(bob1->call("poll_messages", {{"contactLogin", "alice"}, {"sinceId", 0}}));
  ASSERT_EQ(polled["messages"].size(), 1u) << polled.dump();
  EXPECT_EQ(polled["messages"][0]["id"], 500);
  EXPECT_TRUE(polled["messages"][0].contains("error")) << polled.dump();
  EXPECT_FALSE(polled["messages"][0].contains("text"));
  server.push_fault("get_messages_since",
                    Fault::status_reply(200, Json({{"success", true}, {"messages", {forged}}}).dump()));
  EXPECT_TRUE(ok(bob1->call("load_messages", {{"contactLogin", "alice"}}))["messages"].empty());

  // When the server's key cannot be asked, or the lookup is refused for any reason but "no such
  // user", nothing is opened or moved: the next step tries again and the genuine message opens.
  const Json genuine = sealed_message(502, *alice1, first_wire(*alice1, *bob1, "настоящая"), *bob1);
  for (int status : {503, 403, 408, 409}) {
    Json again = {{"success", true}, {"messages", {genuine}}};
    server.push_fault("get_prekey_bundle", Fault::status_reply(status, R"({"error":"не сейчас"})"));
    server.push_fault("get_messages_since", Fault::status_reply(200, again.dump()));
    EXPECT_FALSE(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}})) << status;
    EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], 500) << status;
  }

  // Alice's own sealed first message, listed after another forgery, opens: one key request for
  // the two claims, and only her text is shown.
  const Json forged2 = sealed_message(501, mallory, first_wire(mallory, *bob1, "снова я"), *bob1);
  const Json forged3 = sealed_message(503, mallory, first_wire(mallory, *bob1, "ещё"), *bob1);
  server.clear_requests();
  got = step({forged2, genuine});
  ASSERT_EQ(got["messages"].size(), 1u) << got.dump();
  EXPECT_EQ(got["messages"][0]["decrypted_text"], "настоящая");
  EXPECT_EQ(got["messages"][0]["sender_login"], "alice");
  EXPECT_EQ(bodies("get_prekey_bundle").size(), 1u);
  EXPECT_TRUE(orvanta_core::session::has_session(bob1->client().sessions, "alice", alice1->user.device_id));
  // With the session in place a forgery meets the core's own check of the session's key.
  got = step({forged3});
  EXPECT_TRUE(got["messages"].empty()) << got.dump();
}

TEST_F(Receiving, AnEnvelopeClaimingAnUnknownLoginIsRefusedAndTheChatGoesOn) {
  Party& mallory = new_account("mallory");
  say(*alice1, "bob", "настоящая");
  const Json real = server.stored_messages(bob1->user.user_id, bob1->user.device_id).back();
  const int64_t real_id = real["id"];
  const Json forged = sealed_message(real_id + 1, mallory, first_wire(mallory, *bob1, "я никто"), *bob1,
                                     "nobody-here");
  Json reply = {{"success", true}, {"messages", {forged, real}}};
  server.push_fault("get_messages_since", Fault::status_reply(200, reply.dump()));
  server.clear_requests();
  Json got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  ASSERT_EQ(got["messages"].size(), 1u) << got.dump();
  EXPECT_EQ(got["messages"][0]["decrypted_text"], "настоящая");
  EXPECT_EQ(bodies("get_prekey_bundle"), (std::vector<Json>{{{"contact_login", "nobody-here"}}}));
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], real_id + 1);
  EXPECT_EQ(ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}})), (Json{{"messages", Json::array()}}));

  // A lookup refused with "success" false counts the same; a 429 still fails the step.
  const Json forged2 = sealed_message(real_id + 2, mallory, first_wire(mallory, *bob1, "снова"), *bob1,
                                      "nobody-here");
  server.push_fault("get_messages_since",
                    Fault::status_reply(200, Json({{"success", true}, {"messages", {forged2}}}).dump()));
  bob1->backend.config.pause_clock = std::make_shared<ManualPauseClock>(true);
  server.set_fault("get_prekey_bundle", Fault::status_reply(429, R"({"error":"slow down"})"));
  EXPECT_FALSE(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], real_id + 1);
  server.set_fault("get_prekey_bundle",
                   Fault::status_reply(200, R"({"success":false,"error":"нет ключей"})"));
  server.push_fault("get_messages_since",
                    Fault::status_reply(200, Json({{"success", true}, {"messages", {forged2}}}).dump()));
  EXPECT_TRUE(ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}))["messages"].empty());
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], real_id + 2);
}

TEST_F(Receiving, AnOversizedMessageIsRefusedAndTheChatGoesOn) {
  // A text far above what the composer sends does not open, is neither shown nor cached, and
  // costs the next message nothing.
  say(*alice1, "bob", std::string(orvanta_core::client::kMaxReceivedPayload, 'x'));
  say(*alice1, "bob", "дальше");
  Json got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"дальше"}));
  auto cache = cache_of(*bob1, "alice");
  ASSERT_TRUE(cache);
  EXPECT_LT(cache->dump().size(), 16'384u);
  const int64_t last_id = server.stored_messages(bob1->user.user_id, bob1->user.device_id).back()["id"];
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], last_id);

  // A listed wire longer than any that opens is not even held: that message is refused and the
  // one after it opens.
  say(*alice1, "bob", "ещё");
  Json real = server.stored_messages(bob1->user.user_id, bob1->user.device_id).back();
  const int64_t real_id = real["id"];
  Json huge = real;
  huge["wire"] = std::string(3 << 20, 'A');
  huge["message_group_id"] = "huge";
  real["id"] = real_id + 1;
  server.push_fault("get_messages_since",
                    Fault::status_reply(200, Json({{"success", true}, {"messages", {huge, real}}}).dump()));
  got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"ещё"}));
  EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], real_id + 1);
}

TEST_F(Receiving, APictureArrivesWithAThumbnailMadeAndCached) {
  server.declare_contacts(alice.user_id, bob1->user.user_id);
  const Bytes picture = test::jpeg(test::quadrants(1200, 800, 3, {{{255, 0, 0, 255}, {0, 255, 0, 255},
                                                                    {0, 0, 255, 255}, {255, 255, 0, 255}}}));
  Json args = {{"receiverLogin", "bob"}, {"name", "photo.jpg"}, {"ftype", "image/jpeg"},
               {"dataB64", codec::base64_encode(picture)}, {"isImageOnly", true}, {"text", "вид"},
               {"mgid", "pic-1"}};
  Json sent = ok(alice1->call("send_file_bytes", args));
  ASSERT_EQ(sent["__sent"], true) << sent.dump();
  const int64_t file_id = sent["file_info"]["id"];

  // No preview came with it: bob's device downloads the picture and makes one of 480 pixels.
  server.clear_requests();
  Json got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  ASSERT_EQ(got["messages"].size(), 1u) << got.dump();
  const Json& record = got["messages"][0];
  EXPECT_EQ(record["is_image_only"], true);
  EXPECT_EQ(record["decrypted_text"], "вид");
  EXPECT_EQ(record["file_info"]["id"], file_id);
  EXPECT_EQ(record["file_info"]["file_meta"], sent["file_info"]["file_meta"]);
  ASSERT_TRUE(record["file_info"].contains("thumbnail")) << record.dump();
  auto thumb = codec::base64_decode(record["file_info"]["thumbnail"].get<std::string>());
  ASSERT_TRUE(thumb);
  EXPECT_EQ(jpeg_dimensions(*thumb), std::pair(480, 320));
  EXPECT_EQ(bob1->data.file_metas.lock()->at(FileMetaKey{file_id, FileOwner{"alice"}}),
            sent["file_info"]["file_meta"]);
  // The thumbnail is cached beside, never inside, the chat's cache.
  EXPECT_EQ(read_cache_value(bob1->device_dir, bob1->master_key, kFileCacheLabel, kThumbnailCacheKind,
                             thumbnail_cache_name(file_id)),
            record["file_info"]["thumbnail"]);
  auto cache = cache_of(*bob1, "alice");
  ASSERT_TRUE(cache);
  EXPECT_FALSE((*cache)["msgs"][0]["file_info"].contains("thumbnail"));
  EXPECT_EQ((*cache)["file_meta"][std::to_string(file_id)], sent["file_info"]["file_meta"]);

  // Shown again from the cache, without asking the server.
  server.clear_requests();
  Json cached = ok(bob1->call("load_messages_cached", {{"contactLogin", "alice"}}));
  EXPECT_EQ(cached["messages"][0]["file_info"]["thumbnail"], record["file_info"]["thumbnail"]);
  EXPECT_TRUE(server.requests().empty());

  // A picture sent with the sender's own preview: that preview arrives, the file stays on the server.
  const Bytes preview = test::jpeg(test::flat(40, 30, 3, {9, 9, 9, 255}));
  args["mgid"] = "pic-2";
  args["thumbB64"] = codec::base64_encode(preview);
  ok(alice1->call("send_file_bytes", args));
  server.clear_requests();
  got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  ASSERT_EQ(got["messages"].size(), 1u);
  EXPECT_EQ(got["messages"][0]["file_info"]["thumbnail"], codec::base64_encode(preview));
  for (const Json& b : bodies("get_file")) EXPECT_NE(b.value("include_data", false), true) << b.dump();
}

TEST_F(Receiving, MessagesStoredBeforeTheirSessionsWereSavedOpenAgainAndShowOnce) {
  say(*alice1, "bob", "раз");
  say(*alice1, "bob", "два");
  Json listed = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  ASSERT_EQ(listed.size(), 2u);
  listed[1].erase("message_group_id");  // a record told apart by its server id only
  const std::string reply = Json{{"success", true}, {"messages", listed}}.dump();
  // A step stores both, and its sessions and checkpoint are lost as in a crash before their save.
  const auto sessions = bob1->client().sessions;
  server.push_fault("get_messages_since", Fault::status_reply(200, reply));
  ASSERT_EQ(ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}))["messages"].size(), 2u);
  bob1->client().sessions = sessions;
  save_msg_checkpoint(bob1->device_dir, Json::object());
  // The next step opens them again, stores nothing twice and shows both: they were never shown.
  server.push_fault("get_messages_since", Fault::status_reply(200, reply));
  Json again = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(texts(again["messages"]), (std::vector<std::string>{"раз", "два"})) << again.dump();
  EXPECT_FALSE(again.contains("unopened")) << again.dump();
  EXPECT_EQ(texts((*cache_of(*bob1, "alice"))["msgs"]), (std::vector<std::string>{"раз", "два"}));
  say(*alice1, "bob", "три");
  EXPECT_EQ(texts(ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}))["messages"]),
            std::vector<std::string>{"три"});
  EXPECT_EQ(kept_keys(*bob1), 0u);

  // The same in the history load: what the chat holds is opened, not stored again.
  say(*alice1, "bob", "четыре");
  const auto sessions2 = bob1->client().sessions;
  const Json checkpoint = load_msg_checkpoint(bob1->device_dir);
  ok(bob1->call("load_messages", {{"contactLogin", "alice"}}));
  bob1->client().sessions = sessions2;
  save_msg_checkpoint(bob1->device_dir, checkpoint);
  Json loaded = ok(bob1->call("load_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(texts(loaded["messages"]), (std::vector<std::string>{"раз", "два", "три", "четыре"})) << loaded.dump();
  say(*alice1, "bob", "пять");
  EXPECT_EQ(texts(ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}))["messages"]),
            std::vector<std::string>{"пять"});
  EXPECT_EQ(kept_keys(*bob1), 0u);
}

TEST_F(Receiving, AMessageThatDoesNotOpenIsCountedAndLoggedWithoutItsContent) {
  say(*alice1, "bob", "раз");
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  say(*alice1, "bob", "секрет");
  const Json broken = tampered(server.stored_messages(bob1->user.user_id, bob1->user.device_id).back());
  const std::string reply = Json{{"success", true}, {"messages", {broken}}}.dump();
  for (const char* command : {"fetch_new_messages", "load_messages"}) {
    server.push_fault("get_messages_since", Fault::status_reply(200, reply));
    ::testing::internal::CaptureStderr();
    Json got = ok(bob1->call(command, {{"contactLogin", "alice"}}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.value("unopened", 0), 1) << command << got.dump();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("alice"), std::string::npos) << log;
    EXPECT_NE(log.find(alice1->user.device_id), std::string::npos) << log;
    EXPECT_EQ(log.find("секрет"), std::string::npos) << log;
    // It does not block the chat (a forgery must not), so the checkpoint passes it.
    EXPECT_EQ(load_msg_checkpoint(bob1->device_dir)["alice"], broken["id"]) << command;
  }
}

TEST_F(Receiving, MessagesThatReachNoDiskSpendNoKeysAndMoveNoCheckpoint) {
  say(*alice1, "bob", "раз");
  say(*alice1, "bob", "два");
  auto files_of = [](const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) {
      std::ifstream in(it->path(), std::ios::binary);
      out[it->path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  };
  const auto sessions_saved = files_of(sessions_dir(bob1->device_dir));
  // Files where the cache's and the queue's folders must be: neither can be written.
  const std::vector<std::filesystem::path> blocked = {bob1->device_dir / "cache", bob1->device_dir / "archive_pending"};
  for (const auto& p : blocked) std::ofstream(p) << "not a folder";
  for (const char* command : {"fetch_new_messages", "load_messages"}) {
    auto failed = bob1->call(command, {{"contactLogin", "alice"}});
    EXPECT_FALSE(failed) << command << (failed ? failed->dump() : std::string());
    EXPECT_FALSE(load_msg_checkpoint(bob1->device_dir).contains("alice")) << command;
    EXPECT_EQ(files_of(sessions_dir(bob1->device_dir)), sessions_saved) << command;
    EXPECT_FALSE(orvanta_core::session::has_session(bob1->client().sessions, "alice", alice1->user.device_id));
  }
  // Once the disk takes them, the same messages open with the same keys.
  for (const auto& p : blocked) std::filesystem::remove(p);
  Json got = ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"раз", "два"})) << got.dump();
  EXPECT_FALSE(got.contains("unopened"));
  EXPECT_EQ(texts((*cache_of(*bob1, "alice"))["msgs"]), (std::vector<std::string>{"раз", "два"}));
  EXPECT_EQ(archived(*bob1, "alice").size(), 2u);
  // And what comes after opens on the same chain, with no key left behind.
  say(*alice1, "bob", "три");
  EXPECT_EQ(texts(ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}))["messages"]),
            std::vector<std::string>{"три"});
  EXPECT_EQ(kept_keys(*bob1), 0u);
}

TEST_F(Receiving, QueuedBatchesRefusedForGoodAreSetAsideAndOnlyDamagedOnesDropped) {
  const std::filesystem::path queue = bob1->device_dir / "archive_pending";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(queue)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  server.set_fault("archive_upload", Fault::status_reply(503));
  say(*alice1, "bob", "раз");
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  const std::string second = say(*alice1, "bob", "два");
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  server.set_fault("archive_upload", std::nullopt);
  const auto batches = names();
  ASSERT_EQ(batches.size(), 2u);
  // Oldest first: one that cannot be read now (a folder here), one that was read and does not open.
  std::filesystem::create_directories(queue / "000000000000000-unreadable.json");
  std::ofstream(queue / "000000000000001-damaged.json") << "not sealed";

  // Passing refusals stop the round and keep everything.
  for (int status : {408, 500}) {
    server.clear_requests();
    server.push_fault("archive_upload", Fault::status_reply(status));
    ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
    EXPECT_EQ(server.requests("archive_upload").size(), 1u) << status;
    EXPECT_TRUE(archived(*bob1, "alice").empty()) << status;
  }
  // A final refusal sets its batch aside, kept under another name, and the next batch goes.
  server.push_fault("archive_upload", Fault::status_reply(400, R"({"error":"bad entry"})"));
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(archived(*bob1, "alice"), std::vector<std::string>{second});
  std::filesystem::path aside = batches[0];
  aside.replace_extension("refused");
  EXPECT_EQ(names(), (std::vector<std::string>{"000000000000000-unreadable.json", aside.string()}));
}

TEST_F(Receiving, HistoryCopiesGoInBoundedBatches) {
  std::vector<std::string> sent;
  for (int i = 0; i < 201; ++i) sent.push_back(say(*alice1, "bob", "m" + std::to_string(i)));
  server.clear_requests();
  Json got = ok(bob1->call("load_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(got["messages"].size(), 201u);
  std::size_t total = 0;
  for (const Json& b : bodies("archive_upload")) {
    EXPECT_LE(b["entries"].size(), 200u);
    total += b["entries"].size();
  }
  EXPECT_EQ(total, 201u);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(archived(*bob1, "alice"), sent);
}

TEST_F(Receiving, ClearingAChatDropsItsQueuedCopiesAndKeepsOtherPeers) {
  Party& carol = new_account("carol");
  say(*alice1, "bob", "от Алисы");
  const std::string from_carol = say(carol, "bob", "от Кэрол");
  const Json listed = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  ASSERT_EQ(listed.size(), 2u);
  server.set_fault("archive_upload", Fault::status_reply(503));
  server.push_fault("get_messages_since",
                    Fault::status_reply(200, Json{{"success", true}, {"messages", listed}}.dump()));
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));
  ok(bob1->call("clear_chat", {{"receiverLogin", "alice"}, {"forAll", false}}));
  server.set_fault("archive_upload", std::nullopt);
  ok(bob1->call("fetch_new_messages", {{"contactLogin", "alice"}}));  // uploads what is queued
  EXPECT_TRUE(archived(*bob1, "alice").empty());
  EXPECT_EQ(archived(*bob1, "carol"), std::vector<std::string>{from_carol});
  EXPECT_TRUE(ok(bob1->call("load_messages", {{"contactLogin", "alice"}}))["messages"].empty());
}

TEST_F(Receiving, APeerNamingAnotherSendersFileIdCannotChangeItsKey) {
  Party& carol = new_account("carol");
  Party& mallory = new_account("mallory");
  server.declare_contacts(carol.user.user_id, bob1->user.user_id);
  server.declare_contacts(mallory.user.user_id, bob1->user.user_id);
  const std::string contents = "%PDF-1.4 отчёт";
  const Json document = {{"receiverLogin", "bob"}, {"name", "отчёт.pdf"}, {"ftype", "application/pdf"},
                         {"dataB64", codec::base64_encode(orvanta_core::as_bytes(contents))},
                         {"isImageOnly", false}, {"text", "отчёт"}};
  Json sent = ok(carol.call("send_file_bytes", document));
  ASSERT_EQ(sent["__sent"], true) << sent.dump();
  const int64_t file_id = sent["file_info"]["id"];
  // Mallory names carol's file with a key of its own.
  Json bogus = sent["file_info"]["file_meta"];
  bogus["file_key"] = codec::base64_encode(Bytes(32, 7));
  Json forged = ok(mallory.call("send_uploaded_file", {{"receiverLogin", "bob"}, {"fileId", file_id},
                                                       {"fileMetaJson", bogus.dump()}, {"text", "тоже отчёт"}}));
  ASSERT_EQ(forged["__sent"], true) << forged.dump();

  auto data_of = [&](const Json& args) { return bob1->call("get_file_data", args); };
  // carol's file opens under carol's name; mallory's key answers only for mallory's message.
  auto check = [&](const char* path) {
    SCOPED_TRACE(path);
    auto got = data_of({{"fileId", file_id}, {"sender", "carol"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["data"], codec::base64_encode(orvanta_core::as_bytes(contents)));
    auto hostile = data_of({{"fileId", file_id}, {"sender", "mallory"}});
    EXPECT_TRUE(!hostile || (*hostile)["data"] != (*got)["data"]);
    // Two senders know the id: a lookup naming none is not answered by either.
    EXPECT_FALSE(data_of({{"fileId", file_id}}));
  };
  // The receive step, the cached chats and the chats rebuilt from the archive, carol's first
  // each time so that mallory's entry comes last.
  for (const char* contact : {"carol", "mallory"}) ok(bob1->call("fetch_new_messages", {{"contactLogin", contact}}));
  check("receive step");
  for (const char* command : {"load_messages_cached", "load_messages"}) {
    bob1->data.file_metas.lock()->clear();
    for (const char* contact : {"carol", "mallory"}) ok(bob1->call(command, {{"contactLogin", contact}}));
    check(command);
  }
  Party& bob3 = new_device(*bob1);
  for (const char* contact : {"carol", "mallory"}) ok(bob3.call("load_messages", {{"contactLogin", contact}}));
  auto got = bob3.call("get_file_data", {{"fileId", file_id}, {"sender", "carol"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["data"], codec::base64_encode(orvanta_core::as_bytes(contents)));
}

}  // namespace
}  // namespace orvanta
