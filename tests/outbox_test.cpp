// Finishing sends against the devserver: the outbox flush over each kind of queue file, the
// resend gate, the order and age of resend entries, re-delivery on request, removal on the
// server, and a long run of texts under a random mix of server faults.
#include "account_fixture.hpp"

#include "base/chatutil.hpp"
#include "sending/delivery.hpp"
#include "sending/outbox.hpp"

#include "orvanta_core/storage.hpp"

#include <fstream>
#include <map>
#include <set>

namespace orvanta {
namespace {

using orvanta::testing::AccountTest;
using orvanta::testing::Party;
using orvanta_devserver::Fault;
using orvanta_devserver::FaultMix;
using orvanta_devserver::Reply;
namespace core_storage = orvanta_core::storage;
using namespace std::chrono_literals;

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

void set_mtime(const fs::path& p, Clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

Clock::time_point mtime(const fs::path& p) {
  return std::chrono::file_clock::to_sys(fs::last_write_time(p));
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

class Outbox : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    alice1 = &party(alice, alice_key);
    bob1 = &new_account("bob");
    bob2 = &new_device(*bob1);
    alice1->backend.config.pause_clock = std::make_shared<ManualPauseClock>(true);
    // The clock starts at a whole minute, and the resend gate is shut until a test opens it.
    const auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
    alice1->backend.config.clock = Clock::fixed_at(now);
    last_resend_pass_ms().store(static_cast<uint64_t>(now_ms(clock())));
    server.clear_requests();
  }

  Clock& clock() { return alice1->backend.config.clock; }
  const fs::path& dir() const { return alice1->device_dir; }

  // entry is a composed text to bob.
  Json entry(const std::string& mgid, const std::string& text) const {
    PendingEntry e;
    e.mgid = mgid;
    e.ts = "2026-01-01T10:00:00Z";
    e.receiver_login = "bob";
    e.payload = Json{{"text", text}};
    return e.to_json();
  }
  fs::path resend_file(std::string_view mgid) const {
    return resend_dir(dir(), "bob") / (std::string(mgid) + ".json");
  }
  void save_resend(const std::string& mgid, Json value, Clock::time_point when) {
    save_resend_entry(clock(), dir(), alice_key, "bob", mgid, value);
    set_mtime(resend_file(mgid), when);
  }

  // body is a "send_message" request the server takes (it does not open the wire).
  Json body(const std::optional<std::string>& mgid) const {
    Json b = {{"receiver_login", "bob"},
              {"client_timestamp", "2026-01-01T10:00:00Z"},
              {"nonce", "0011223344556677"},
              {"envelopes", Json::array({{{"target_user_id", bob1->user.user_id},
                                          {"target_device_id", bob1->user.device_id},
                                          {"wire", {{"t", "x"}}}}})}};
    if (mgid) b["message_group_id"] = *mgid;
    return b;
  }

  // posted_mgids lists the message group ids of the "send_message" requests, in order.
  std::vector<std::string> posted_mgids() const {
    std::vector<std::string> out;
    for (const Json& b : bodies("send_message")) out.push_back(b.value("message_group_id", ""));
    return out;
  }

  std::multiset<std::string> sent_events() const {
    std::multiset<std::string> out;
    for (const auto& [name, payload] : alice1->emitter.events())
      if (name == "orvanta://sent") out.insert(payload.at("mgid").get<std::string>());
    return out;
  }

  Party* alice1 = nullptr;
  Party* bob1 = nullptr;
  Party* bob2 = nullptr;
};

TEST_F(Outbox, OneFlushOverEveryKindOfQueueFile) {
  const fs::path pending = dir() / "pending";
  const fs::path outbox = dir() / "outbox";
  save_pending(dir(), alice_key, "p-ok", entry("p-ok", "один"));
  save_pending(dir(), alice_key, "p-fail", entry("p-fail", "два"));
  Json nobody = entry("p-nobody", "три");
  nobody["receiver_login"] = "nobody";
  save_pending(dir(), alice_key, "p-nobody", nobody);
  write_text(pending / "p-nomgid.json", entry("", "четыре").dump());
  write_text(pending / "p-plain.json", entry("p-plain", "пять").dump());
  write_text(pending / "p-junk.json", "not json");
  write_text(pending / "x.JSON", entry("x-upper", "шесть").dump());
  write_text(pending / "x.tmp", entry("x-tmp", "семь").dump());

  write_text(outbox / "o-ok.json", body("o-ok").dump());
  write_text(outbox / "o-dup.json", body("o-dup").dump());
  write_text(outbox / "o-2xx.json", body("o-2xx").dump());
  write_text(outbox / "o-500.json", body("o-500").dump());
  write_text(outbox / "o-nomgid.json", body(std::nullopt).dump());
  write_text(outbox / "o-junk.json", "{\"receiver_login\":");
  write_text(outbox / "x.JSON", body("x-upper").dump());
  write_text(outbox / "x.tmp", body("x-tmp").dump());
  // The resend entry of a re-posted body is marked accepted with it.
  save_resend_entry(clock(), dir(), alice_key, "bob", "o-ok", entry("o-ok", "восемь"));

  server.set_fault("send_message", Fault::status_reply(500).when({{"message_group_id", "p-fail"}}));
  server.push_fault("send_message",
                    Fault::status_reply(409, R"({"success":false,"error":"Дубликат сообщения"})")
                        .when({{"message_group_id", "o-dup"}}));
  server.push_fault("send_message",
                    Fault::status_reply(200, R"({"success":false,"error":"Дубликат"})")
                        .when({{"message_group_id", "o-2xx"}}));
  server.push_fault("send_message", Fault::status_reply(500).when({{"message_group_id", "o-500"}}));

  auto flushed = alice1->call("flush_outbox");
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(*flushed, (Json{{"sent", 4}}));  // p-ok, p-plain, o-ok, o-nomgid
  EXPECT_EQ(sent_events(), (std::multiset<std::string>{"p-ok", "p-plain", "o-ok", "o-dup", ""}));

  struct Expect {
    fs::path path;
    bool stays;
  };
  const std::vector<Expect> files = {
      {pending / "p-ok.json", false},      {pending / "p-fail.json", false},
      {pending / "p-nobody.json", true},   {pending / "p-nomgid.json", true},
      {pending / "p-plain.json", false},   {pending / "p-junk.json", false},
      {pending / "x.JSON", true},          {pending / "x.tmp", true},
      {outbox / "o-ok.json", false},       {outbox / "o-dup.json", false},
      {outbox / "o-2xx.json", true},       {outbox / "o-500.json", true},
      {outbox / "o-nomgid.json", false},   {outbox / "o-junk.json", false},
      {outbox / "x.JSON", true},           {outbox / "x.tmp", true},
      {outbox / "p-fail.json", true},  // the failed pending entry waits in the outbox
  };
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), f.stays) << f.path;

  // The failed delivery's body went out twice: once by the delivery, once by the outbox pass;
  // stored bodies go out byte for byte as kept.
  const auto mgids = posted_mgids();
  EXPECT_EQ(std::count(mgids.begin(), mgids.end(), "p-fail"), 2);
  EXPECT_EQ(std::count(mgids.begin(), mgids.end(), "x-upper"), 0);
  EXPECT_EQ(std::count(mgids.begin(), mgids.end(), "x-tmp"), 0);
  for (const auto& r : server.requests("send_message")) {
    if (Json::parse(r.body).value("message_group_id", "") == "o-500") {
      EXPECT_EQ(r.body, body("o-500").dump());
    }
  }
  auto marked = read_queue_entry(resend_file("o-ok"), alice_key);
  ASSERT_TRUE(marked);
  EXPECT_EQ((*marked)["accepted"], true);
  // Bob's devices got each delivered text once.
  for (Party* bob : {bob1, bob2}) {
    std::multiset<std::string> got;
    for (const Json& m : server.stored_messages(bob->user.user_id, bob->user.device_id))
      got.insert(m["message_group_id"].get<std::string>());
    EXPECT_EQ(got.count("p-ok"), 1u);
    EXPECT_EQ(got.count("p-plain"), 1u);
  }
}

TEST_F(Outbox, AnEmptyDeviceDirectoryAndNobodyLoggedIn) {
  auto flushed = alice1->call("flush_outbox");
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(*flushed, (Json{{"sent", 0}}));
  for (const char* queue : {"pending", "outbox", "resend"}) EXPECT_FALSE(fs::exists(dir() / queue));

  clear_session(alice1->data);
  for (const char* command : {"flush_outbox", "resend_to_peer", "delete_message_all", "clear_chat"}) {
    auto r = alice1->call(command, {{"peer", "bob"}, {"messageGroupId", "m"},
                                    {"receiverLogin", "bob"}, {"forAll", true}});
    EXPECT_EQ(testing::error_of(r), kNotLoggedIn) << command;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ResendGate, OpensOnlyAfterTheIntervalAndOnce) {
  struct Case {
    uint64_t last, now;
    bool opens;
  };
  const std::vector<Case> cases = {
      {0, 900001, true},            // the first pass after start
      {0, 900000, false},           // a clock within 15 minutes of the epoch
      {5000000, 5900000, false},    {5000000, 5900001, true},
      {5000000, 1000, false},       // a clock set back behind the stored time
      {5000000, 5000000, false},
  };
  for (const auto& c : cases) {
    std::atomic<uint64_t> last{c.last};
    EXPECT_EQ(open_resend_gate(last, c.now), c.opens) << c.last << " " << c.now;
    EXPECT_EQ(last.load(), c.opens ? c.now : c.last);
  }
  std::atomic<uint64_t> last{0};
  EXPECT_TRUE(open_resend_gate(last, 2000000));
  EXPECT_FALSE(open_resend_gate(last, 2000000));  // the second caller finds it taken
}

TEST_F(Outbox, TheResendPassRunsOncePerFifteenMinutes) {
  const auto start = clock().now();
  save_resend("r1", entry("r1", "снова"), start - 1h);
  save_resend("r2", entry("r2", "отказ"), start - 1h + 1s);
  server.set_fault("send_message", Fault::status_reply(400, R"({"success":false,"error":"нет"})")
                                       .when({{"message_group_id", "r2"}}));
  const auto bundle_requests = [&] { return server.requests("get_prekey_bundle").size(); };

  clock().set(start + 900000ms);
  ASSERT_TRUE(alice1->call("flush_outbox"));
  EXPECT_EQ(bundle_requests(), 0u);

  clock().set(start + 900001ms);
  auto flushed = alice1->call("flush_outbox");
  ASSERT_TRUE(flushed) << flushed.error();
  // A message the server never accepted before is delivered now: counted and announced, so
  // the page marks it as sent; the refused one is neither.
  EXPECT_EQ(*flushed, (Json{{"sent", 1}}));
  EXPECT_EQ(sent_events(), std::multiset<std::string>{"r1"});
  EXPECT_EQ(posted_mgids(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(last_resend_pass_ms().load(), static_cast<uint64_t>(now_ms(clock())));
  EXPECT_TRUE(fs::exists(resend_file("r1")));

  // Within the next 15 minutes it does not run again; set back behind the stored time neither.
  server.clear_requests();
  clock().set(start + 1800001ms);
  ASSERT_TRUE(alice1->call("flush_outbox"));
  clock().set(start - 24h);
  ASSERT_TRUE(alice1->call("flush_outbox"));
  EXPECT_EQ(bundle_requests(), 0u);

  // The refused one waits in the outbox, whose pass delivers it now; the resend pass after it
  // finds both accepted and sends nothing again.
  server.clear_faults();
  server.clear_requests();
  alice1->emitter.clear();
  clock().set(start + 1800002ms);
  flushed = alice1->call("flush_outbox");
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(*flushed, (Json{{"sent", 1}}));
  EXPECT_EQ(sent_events(), std::multiset<std::string>{"r2"});
  EXPECT_EQ(posted_mgids(), std::vector<std::string>{"r2"});
  EXPECT_EQ(last_resend_pass_ms().load(), static_cast<uint64_t>(now_ms(clock())));
}

TEST(QueueOrder, SortsByModificationTimeEarliestFirst) {
  test::ScopedDataHome home;
  const fs::path d = home.app() / "q";
  const auto ten = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) - 24h;
  const std::vector<std::pair<std::string, std::chrono::minutes>> files = {
      {"a.json", 0min}, {"b.json", 5min}, {"c.json", 1min}, {"d.json", 1min}};
  std::vector<fs::path> paths;
  for (const auto& [name, offset] : files) {
    write_text(d / name, "{}");
    set_mtime(d / name, ten + offset);
    paths.push_back(d / name);
  }
  sort_queue_files_by_mtime(paths);
  EXPECT_EQ(names(paths), (std::vector<std::string>{"a.json", "c.json", "d.json", "b.json"}));

  // Equal times keep the input order; a path without a readable time comes first.
  paths = {d / "d.json", d / "gone2.json", d / "c.json", d / "gone1.json", d / "a.json"};
  sort_queue_files_by_mtime(paths);
  EXPECT_EQ(names(paths),
            (std::vector<std::string>{"gone2.json", "gone1.json", "a.json", "d.json", "c.json"}));
}

TEST_F(Outbox, ResendToPeerDeliversOldestFirstAndKeepsEveryEntry) {
  const auto now = clock().now();
  save_resend("zz-first", entry("zz-first", "10:00"), now - 3h);
  save_resend("aa-last", entry("aa-last", "10:05"), now - 3h + 5min);
  save_resend("mm-middle", entry("mm-middle", "10:01"), now - 3h + 1min);
  auto r = alice1->call("resend_to_peer", {{"peer", "bob"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"resent", 3}}));
  EXPECT_EQ(posted_mgids(), (std::vector<std::string>{"zz-first", "mm-middle", "aa-last"}));

  // Again: the server has them all, and its duplicate answer counts as resent.
  r = alice1->call("resend_to_peer", {{"peer", "bob"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"resent", 3}}));

  // A contact without entries: nothing created.
  r = alice1->call("resend_to_peer", {{"peer", "carol"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"resent", 0}}));
  EXPECT_FALSE(fs::exists(resend_dir(dir(), "carol")));
}

TEST_F(Outbox, EntriesOlderThanThirtyDaysArePrunedYoungerOnesResentAndRenewed) {
  const auto now = clock().now();
  save_resend("old", entry("old", "31"), now - 24h * 31);
  save_resend("young", entry("young", "29"), now - 24h * 29);
  auto r = alice1->call("resend_to_peer", {{"peer", "bob"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"resent", 1}}));
  EXPECT_EQ(posted_mgids(), std::vector<std::string>{"young"});
  EXPECT_FALSE(fs::exists(resend_file("old")));
  ASSERT_TRUE(fs::exists(resend_file("young")));
  EXPECT_GT(mtime(resend_file("young")), now - 1h);  // rewritten by the delivery
}

TEST_F(Outbox, FiveEntriesWithTheSecondRefused) {
  const auto now = clock().now();
  for (int i = 1; i <= 5; ++i) {
    const std::string mgid = "r" + std::to_string(i);
    save_resend(mgid, entry(mgid, mgid), now - 1h + std::chrono::minutes(i));
  }
  server.set_fault("send_message", Fault::status_reply(400, R"({"success":false,"error":"нет"})")
                                       .when({{"message_group_id", "r2"}}));
  auto r = alice1->call("resend_to_peer", {{"peer", "bob"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"resent", 4}}));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(fs::exists(resend_file("r" + std::to_string(i)))) << i;
}

// After ten periodic passes over 200 accepted entries, the receiver still opens new messages:
// the passes neither re-encrypt the entries (spending the receiver's skipped-message keys) nor
// rewrite them (restarting their 30 days).
TEST_F(Outbox, PeriodicPassesLeaveAcceptedEntriesAlone) {
  auto first = alice1->call("chat_send_message", {{"receiverLogin", "bob"}, {"text", "первое"}});
  ASSERT_TRUE(first) << first.error();
  const std::string first_mgid = (*first)["message_group_id"];
  const Json stored = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(orvanta_core::client::receive_message(bob1->client(), stored[0]));

  const auto base = clock().now() - 2h;
  for (int i = 0; i < 200; ++i) {
    const std::string mgid = "acc-" + std::to_string(i);
    Json e = entry(mgid, "старое " + std::to_string(i));
    e["accepted"] = true;
    save_resend(mgid, e, base + std::chrono::seconds(i));
  }
  set_mtime(resend_file(first_mgid), base - 1s);
  const auto before = std::chrono::file_clock::to_sys(fs::last_write_time(resend_file("acc-7")));
  server.clear_requests();
  for (int pass = 1; pass <= 10; ++pass) {
    clock().set(clock().now() + 900001ms);
    ASSERT_TRUE(alice1->call("flush_outbox"));
  }
  EXPECT_TRUE(server.requests("send_message").empty());
  for (int i = 0; i < 200; ++i) {
    const std::string mgid = "acc-" + std::to_string(i);
    ASSERT_EQ(mtime(resend_file(mgid)), base + std::chrono::seconds(i)) << mgid;
  }
  EXPECT_EQ(mtime(resend_file("acc-7")), before);

  auto next = alice1->call("chat_send_message", {{"receiverLogin", "bob"}, {"text", "новое"}});
  ASSERT_TRUE(next) << next.error();
  const Json now_stored = server.stored_messages(bob1->user.user_id, bob1->user.device_id);
  ASSERT_EQ(now_stored.size(), 2u);
  auto opened = orvanta_core::client::receive_message(bob1->client(), now_stored[1]);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->payload, (Json{{"text", "новое"}}));
}

TEST_F(Outbox, DeleteEverywhere) {
  auto sent = alice1->call("chat_send_message", {{"receiverLogin", "bob"}, {"text", "удали"}});
  ASSERT_TRUE(sent) << sent.error();
  const std::string mgid = (*sent)["message_group_id"];
  auto r = alice1->call("delete_message_all", {{"messageGroupId", mgid}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"success", true}}));
  EXPECT_TRUE(server.stored_messages(bob1->user.user_id, bob1->user.device_id).empty());
  EXPECT_EQ(bodies("delete_message_everywhere"), (std::vector<Json>{{{"message_group_id", mgid}}}));

  struct Case {
    const char* name;
    Reply reply;
    std::optional<bool> success;  // none: the request's error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"true", Reply::json({{"success", true}}), true, ""},
      {"false with error", Reply::json({{"success", false}, {"error", "нет"}}), false, ""},
      {"no success", Reply::json(Json::object()), false, ""},
      {"text true", Reply::json({{"success", "true"}}), false, ""},
      {"error status", Reply::json({{"success", false}, {"error", "нельзя"}}, 403), std::nullopt,
       "сервер 403: нельзя"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply("delete_message_everywhere", c.reply);
    auto got = alice1->call("delete_message_all", {{"messageGroupId", ""}});
    if (c.success) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, (Json{{"success", *c.success}}));
    } else {
      EXPECT_EQ(testing::error_of(got), c.error);
    }
  }
}

TEST_F(Outbox, ClearChat) {
  const Json empty = {{"archive_id", 0}, {"file_meta", Json::object()}, {"msgs", Json::array()}};
  const std::string handle = core_storage::archive_peer_handle(alice_key, "bob");
  const auto cache = [&] {
    return read_cache_value(dir(), alice_key, core_storage::kMessageCacheLabel, "messages", "bob");
  };
  const Json full = {{"archive_id", 7}, {"file_meta", Json::object()}, {"msgs", Json::array({1, 2})}};

  // For oneself: the archive under bob's handle goes, the conversation stays.
  ASSERT_TRUE(alice1->call("chat_send_message", {{"receiverLogin", "bob"}, {"text", "раз"}}));
  ASSERT_EQ(server.stored_archive(alice.user_id, handle).size(), 1u);
  write_cache_value(dir(), alice_key, core_storage::kMessageCacheLabel, "messages", "bob", full);
  server.clear_requests();
  auto r = alice1->call("clear_chat", {{"receiverLogin", "bob"}, {"forAll", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"success", true}}));
  EXPECT_EQ(bodies("archive_clear"), (std::vector<Json>{{{"peer_handle", handle}}}));
  EXPECT_TRUE(server.requests("clear_conversation").empty());
  EXPECT_TRUE(server.stored_archive(alice.user_id, handle).empty());
  EXPECT_EQ(server.stored_messages(bob1->user.user_id, bob1->user.device_id).size(), 1u);
  EXPECT_EQ(cache(), std::optional<Json>(empty));

  // For everybody: bob's copies go too.
  r = alice1->call("clear_chat", {{"receiverLogin", "bob"}, {"forAll", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bodies("clear_conversation"), (std::vector<Json>{{{"peer_login", "bob"}}}));
  EXPECT_TRUE(server.stored_messages(bob1->user.user_id, bob1->user.device_id).empty());

  // A server that fails: the cache is still emptied and the second request still sent, then
  // the first failure is the command's error.
  write_cache_value(dir(), alice_key, core_storage::kMessageCacheLabel, "messages", "bob", full);
  server.clear_requests();
  server.set_fault("archive_clear",
                   Fault::status_reply(500, R"({"success":false,"error":"архив недоступен"})"));
  server.set_reply("clear_conversation", Reply::json({{"success", false}, {"error", "нет"}}));
  r = alice1->call("clear_chat", {{"receiverLogin", "bob"}, {"forAll", true}});
  EXPECT_EQ(testing::error_of(r), "сервер 500: архив недоступен");
  EXPECT_EQ(cache(), std::optional<Json>(empty));
  EXPECT_EQ(server.requests("clear_conversation").size(), 1u);

  server.clear_faults();
  server.set_reply("clear_conversation", Reply::json({{"success", false}}));
  r = alice1->call("clear_chat", {{"receiverLogin", "bob"}, {"forAll", true}});
  EXPECT_EQ(testing::error_of(r), "clear_conversation");
}

// A thousand texts while a seeded mix of 429s, 500s, dropped and hanging connections hits
// every "send_message" and "get_prekey_bundle": once the flushes have emptied the pending and
// outbox queues, each of Bob's devices holds every text exactly once, and opens each. A message
// is doubled when the client posted two different sealed copies for one device (a second
// encryption): the server keeps only the first, so its store cannot show that; the posts can.
TEST_F(Outbox, NothingLostNothingDoubledUnderAFaultMix) {
  constexpr int kTexts = 1000;
  alice1->backend.config.request_timeout = 250ms;
  server.set_fault_mix("send_message", FaultMix{.seed = 21, .too_many = 0.04, .server_error = 0.04,
                                                .drop = 0.03, .hang = 0.01, .max_in_a_row = 3});
  server.set_fault_mix("get_prekey_bundle", FaultMix{.seed = 22, .too_many = 0.04,
                                                     .server_error = 0.04, .drop = 0.03,
                                                     .hang = 0.01, .max_in_a_row = 3});
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> mgids;
  int accepted_at_once = 0;
  for (int i = 0; i < kTexts; ++i) {
    auto sent = alice1->call("chat_send_message",
                             {{"receiverLogin", "bob"}, {"text", "текст " + std::to_string(i)}});
    ASSERT_TRUE(sent) << sent.error();
    mgids.push_back((*sent)["message_group_id"]);
    if ((*sent)["__sent"] == true) ++accepted_at_once;
  }
  const auto queued = [&] {
    return queue_json_files(dir() / "pending").size() + queue_json_files(dir() / "outbox").size();
  };
  int flushes = 0;
  while (queued() > 0 && flushes < 50) {
    ASSERT_TRUE(alice1->call("flush_outbox"));
    ++flushes;
  }
  const std::size_t faults =
      server.faults_injected("send_message") + server.faults_injected("get_prekey_bundle");
  server.clear_faults();
  EXPECT_EQ(queued(), 0u);

  // The sealed copies posted for each message and device; a re-post of a stored body repeats
  // the same one.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> posted;
  for (const Json& b : bodies("send_message")) {
    for (const Json& e : b["envelopes"]) {
      posted[{b["message_group_id"].get<std::string>(), e["target_device_id"].get<std::string>()}]
          .insert(e["wire"].dump());
    }
  }
  std::size_t lost = 0, doubled = 0, unopened = 0;
  for (Party* bob : {bob1, bob2}) {
    std::map<std::string, int> copies;
    for (const Json& m : server.stored_messages(bob->user.user_id, bob->user.device_id)) {
      ++copies[m["message_group_id"].get<std::string>()];
      if (!orvanta_core::client::receive_message(bob->client(), m)) ++unopened;
    }
    for (const auto& mgid : mgids) {
      if (!copies.count(mgid)) ++lost;
      const auto sealed = posted.find({mgid, bob->user.device_id});
      if (sealed != posted.end() && sealed->second.size() > 1) ++doubled;
    }
    EXPECT_EQ(copies.size(), mgids.size());
  }
  // Nothing but the resend entries is left in the device's queues.
  std::size_t other_files = 0;
  for (const char* queue : {"pending", "outbox"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir() / queue, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) ++other_files;
  }
  EXPECT_EQ(queue_json_files(resend_dir(dir(), "bob")).size(), static_cast<std::size_t>(kTexts));

  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("fault mix: %d messages sent (%d accepted at once, the rest by %d flushes), "
              "%zu faults injected, %zu lost, %zu duplicated, %zu not opened, %.1f s\n",
              kTexts, accepted_at_once, flushes, faults, lost, doubled, unopened, seconds);
  EXPECT_GT(faults, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(unopened, 0u);
  EXPECT_EQ(other_files, 0u);
  EXPECT_LT(seconds, 600.0);
}

}  // namespace
}  // namespace orvanta
