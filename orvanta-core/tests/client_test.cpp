// The clients here meet only through JSON texts, as they do through the server: publications
// go up, prekey-bundle replies and incoming messages come down.
#include "orvanta_core/client.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/sealed_sender.hpp"
#include "sealing.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>

namespace {

using namespace orvanta_core;
using nlohmann::json;
namespace p = orvanta_core::primitives;

// Writes and reparses a value, so that what the fake server stores has survived the trip through
// text instead of being shared in memory.
json through_text(const json& value) { return json::parse(value.dump()); }

// FakeServer keeps what devices publish and hands out replies and messages as text.
struct FakeServer {
  struct DeviceEntry {
    json device_pub;
    json spk_pub;
    // Kept in publication order; reply hands out the front one and removes it.
    std::deque<json> opks;
  };
  struct Account {
    int64_t user_id = 0;
    json identity;
    std::map<std::string, DeviceEntry> devices;
  };
  std::map<std::string, Account> accounts;
  // inbox per (login, device id): message texts in arrival order
  std::map<std::pair<std::string, std::string>, std::deque<std::string>> inbox;

  // Publishes a client's keys in the order account, device, signed prekey, one-time prekeys. This
  // changes the client too: passing true makes a new signed prekey, and the one-time prekeys are
  // added to its own store.
  void enrol(client::Client& c) {
    Account& acct = accounts[c.login];
    acct.user_id = c.user_id;
    const json id_pub = through_text(client::identity_publication(c));
    // The "public_key" member is itself a JSON text inside the publication, so it takes a second
    // parse to reach the two keys.
    const json keys = json::parse(id_pub["public_key"].get<std::string>());
    acct.identity = json{{"ik", keys["x25519"]}, {"sik", keys["ed25519"]}, {"identity_signature", id_pub["signature"]}};
    DeviceEntry& dev = acct.devices[c.device_id];
    dev.device_pub = through_text(client::device_publication(c, "test"));
    dev.spk_pub = through_text(client::signed_prekey_publication(c, true));
    // Three per device is few on purpose of coverage: each bundle reply uses one up, so from the
    // fourth reply on a device is listed without a one-time prekey.
    const json opks = through_text(client::prekeys_publication(c, 3));
    for (const json& opk : opks["prekeys"]) dev.opks.push_back(opk);
  }

  // reply builds the "get_prekey_bundle" answer, taking one one-time prekey per device.
  std::string reply(const std::string& login, bool with_idless_device = false) {
    Account& acct = accounts.at(login);
    json devices = json::array();
    // An entry without "device_id" is put first in the list. Senders have to pass over it and
    // still reach the devices behind it, or the envelope lists in the tests would differ.
    if (with_idless_device) devices.push_back(json{{"dev_ik", "AAAA"}});
    for (auto& [id, dev] : acct.devices) {
      json d{{"device_id", id},
             {"dev_ik", dev.device_pub["dev_ik"]},
             {"dev_ik_signature", dev.device_pub["dev_ik_signature"]},
             {"spk_id", dev.spk_pub["spk_id"]},
             {"spk", dev.spk_pub["public_key"]},
             {"spk_signature", dev.spk_pub["signature"]}};
      // Once the queue is empty both one-time prekey members are left out altogether, not sent as
      // null.
      if (!dev.opks.empty()) {
        d["opk_id"] = dev.opks.front()["opk_id"];
        d["opk"] = dev.opks.front()["public_key"];
        dev.opks.pop_front();
      }
      devices.push_back(std::move(d));
    }
    return json{{"identity", acct.identity}, {"user_id", acct.user_id}, {"devices", devices}}.dump();
  }

  // post delivers envelopes (as the sender posted them) to the addressed inboxes.
  void post(const client::Client& from, const std::string& target_login, const std::string& envelopes_text) {
    for (const json& env : json::parse(envelopes_text)) {
      const int64_t uid = env["target_user_id"].get<int64_t>();
      const std::string login = uid == accounts.at(target_login).user_id ? target_login : from.login;
      // The sender fields are filled in here from the posting client, as the envelope does not
      // carry them.
      json msg{{"sender_login", from.login}, {"sender_device_id", from.device_id}, {"wire", env["wire"]}};
      inbox[{login, env["target_device_id"].get<std::string>()}].push_back(msg.dump());
    }
  }
};

// Starts a client without stored prekeys. Devices of one account are made by passing the same
// master key with different device ids.
client::Client make_client(const std::string& login, const std::string& device_id, int64_t user_id,
                           const SecretBytes& master) {
  auto c = client::init_client(master, device_id, login, user_id, std::nullopt);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// send encrypts for a user and posts; returns the envelopes as the server saw them.
json send(FakeServer& server, client::Client& from, const std::string& to, const std::string& plaintext) {
  // Both replies use up a one-time prekey of each listed device, including the sender's own, so
  // three calls between the same two logins empty the queues. The target reply also carries the
  // entry without an id.
  const json target = json::parse(server.reply(to, true));
  const json own = json::parse(server.reply(from.login));
  auto envelopes = client::encrypt_for_user(from, to, as_bytes(plaintext), target, &own);
  EXPECT_TRUE(envelopes) << envelopes.error();
  const std::string text = json(*envelopes).dump();
  server.post(from, to, text);
  return json::parse(text);
}

// drain opens every waiting message of one device and returns the payloads' texts.
std::vector<std::string> drain(FakeServer& server, client::Client& c) {
  std::vector<std::string> out;
  // Indexing creates an empty box for a device that has had no mail yet, so draining it simply
  // returns nothing.
  auto& box = server.inbox[{c.login, c.device_id}];
  while (!box.empty()) {
    auto got = client::receive_message(c, json::parse(box.front()));
    // Removed before the result is looked at, so a message that fails to open is reported once and
    // the loop still ends.
    box.pop_front();
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    if (got) out.push_back(got->sender_login + "/" + got->sender_device_id + ": " + got->payload["text"].get<std::string>());
  }
  return out;
}

// Condenses envelopes to "device=type" in their original order, for example "b1=ratchet", so one
// comparison checks targets, order and wire type together.
std::vector<std::string> wire_types(const json& envelopes) {
  std::vector<std::string> out;
  for (const json& e : envelopes) out.push_back(e["target_device_id"].get<std::string>() + "=" + e["wire"]["type"].get<std::string>());
  return out;
}

using Strings = std::vector<std::string>;

// reload rebuilds a client from its exported prekeys and sessions, as a restart does.
client::Client reload(const client::Client& c) {
  // Prekeys and session records go through text, as they would through storage. Nothing else is
  // carried over, so a test that continues with the result proves that these two exports are
  // enough to go on.
  const std::string prekeys = client::export_prekeys(c).dump();
  std::vector<std::tuple<std::string, std::string, std::string>> saved;
  for (const auto& s : client::export_sessions(c)) saved.emplace_back(s.peer_login, s.peer_device_id, s.record.dump());
  auto fresh = client::init_client(c.master_key, c.device_id, c.login, c.user_id, json::parse(prekeys));
  EXPECT_TRUE(fresh);
  for (const auto& [login, device, record] : saved) {
    EXPECT_TRUE(client::import_session(*fresh, login, device, json::parse(record)));
  }
  return std::move(*fresh);
}

// Follows four devices from first contact until each pair has heard from the other. The wire type
// tells how far a pair has got: a sender keeps using "x3dh-init" towards a device until it has
// opened a message from it, and "ratchet" after that. The expected lists below follow from who has
// heard whom.
TEST(ClientIntegration, TwoAccountsTwoDevicesEach) {
  FakeServer server;
  const SecretBytes alice_mk = account::generate_master_key(), bob_mk = account::generate_master_key();
  client::Client a1 = make_client("alice", "a1", 11, alice_mk), a2 = make_client("alice", "a2", 11, alice_mk);
  client::Client b1 = make_client("bob", "b1", 22, bob_mk), b2 = make_client("bob", "b2", 22, bob_mk);
  for (client::Client* c : {&a1, &a2, &b1, &b2}) server.enrol(*c);

  // First message: every wire starts a session; target devices first, then own others.
  json sent = send(server, a1, "bob", R"({"text":"hi bob"})");
  EXPECT_EQ(wire_types(sent), (Strings{"b1=x3dh-init", "b2=x3dh-init", "a2=x3dh-init"}));
  EXPECT_EQ(sent[0]["target_user_id"], 22);
  EXPECT_EQ(sent[2]["target_user_id"], 11);
  sent = send(server, a1, "bob", R"({"text":"again"})");
  // Still "x3dh-init" the second time, because a1 has not yet received anything back. The
  // receivers must therefore accept a second initial wire on the session that the first one
  // created.
  EXPECT_EQ(wire_types(sent), (Strings{"b1=x3dh-init", "b2=x3dh-init", "a2=x3dh-init"}));

  EXPECT_EQ(drain(server, b1), (Strings{"alice/a1: hi bob", "alice/a1: again"}));
  EXPECT_EQ(drain(server, b2), (Strings{"alice/a1: hi bob", "alice/a1: again"}));
  EXPECT_EQ(drain(server, a2), (Strings{"alice/a1: hi bob", "alice/a1: again"}));

  // b1 answers: a1 is known, a2 and b2 are new to it.
  b1 = reload(b1);
  sent = send(server, b1, "alice", "plain words");
  EXPECT_EQ(wire_types(sent), (Strings{"a1=ratchet", "a2=x3dh-init", "b2=x3dh-init"}));
  EXPECT_EQ(drain(server, a1), (Strings{"bob/b1: plain words"}));
  EXPECT_EQ(drain(server, a2), (Strings{"bob/b1: plain words"}));
  EXPECT_EQ(drain(server, b2), (Strings{"bob/b1: plain words"}));

  // a1 has now heard from b1 only.
  a1 = reload(a1);
  sent = send(server, a1, "bob", R"({"text":"third"})");
  // b2 and a2 already hold sessions with a1 from two earlier messages, yet still get initial wires
  // since neither has answered a1.
  EXPECT_EQ(wire_types(sent), (Strings{"b1=ratchet", "b2=x3dh-init", "a2=x3dh-init"}));
  EXPECT_EQ(drain(server, b1), (Strings{"alice/a1: third"}));
  EXPECT_EQ(drain(server, b2), (Strings{"alice/a1: third"}));
  EXPECT_EQ(drain(server, a2), (Strings{"alice/a1: third"}));

  // Everyone answers everyone; afterwards every wire is "ratchet".
  for (client::Client* c : {&b2, &a2}) {
    send(server, *c, c->login == "alice" ? "bob" : "alice", "from " + c->device_id);
    for (client::Client* r : {&a1, &a2, &b1, &b2}) drain(server, *r);
  }
  send(server, a1, "bob", "x");
  send(server, b1, "alice", "y");
  for (client::Client* r : {&a1, &a2, &b1, &b2}) drain(server, *r);
  for (client::Client* c : {&a1, &a2, &b1, &b2}) {
    sent = send(server, *c, c->login == "alice" ? "bob" : "alice", "last");
    for (const std::string& t : wire_types(sent)) EXPECT_NE(t.find("=ratchet"), std::string::npos) << c->device_id << " " << t;
    // The sender's own box is drained as well and yields nothing, as no envelope is addressed to
    // the sending device.
    for (client::Client* r : {&a1, &a2, &b1, &b2}) {
      for (const std::string& got : drain(server, *r)) EXPECT_EQ(got, c->login + "/" + c->device_id + ": last");
    }
  }
}

// One device on each side, already enrolled, for tests that pass wires by hand. The master keys
// are declared before the clients because members are initialised in declaration order and the
// clients are built from them.
struct Pair {
  FakeServer server;
  SecretBytes alice_mk = account::generate_master_key();
  SecretBytes bob_mk = account::generate_master_key();
  client::Client a1 = make_client("alice", "a1", 11, alice_mk);
  client::Client b1 = make_client("bob", "b1", 22, bob_mk);
  Pair() {
    server.enrol(a1);
    server.enrol(b1);
  }
  // first_wire encrypts one message from a1 to b1 without posting it.
  json wire_to_bob(std::string_view plaintext) {
    auto env = client::encrypt_for_user(a1, "bob", as_bytes(plaintext), json::parse(server.reply("bob")), nullptr);
    EXPECT_TRUE(env && env->size() == 1u);
    return (*env)[0].wire;
  }
  // The wire may be an object or its text. The sender arguments stand for what the server claims,
  // which tests override to set it against what the wire itself proves.
  static json message(const json& wire, std::string login = "alice", std::string device = "a1") {
    return json{{"sender_login", std::move(login)}, {"sender_device_id", std::move(device)}, {"wire", wire}};
  }
};

TEST(ClientReceive, ReplaysAreDuplicates) {
  Pair t;
  const json w = t.wire_to_bob("hello");
  // The first delivery must succeed, since it is what makes the second one a replay.
  ASSERT_TRUE(client::receive_message(t.b1, Pair::message(w)));
  auto again = client::receive_message(t.b1, Pair::message(w));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, client::ReceiveKind::Duplicate);
  // The number is pinned as well as the name, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(again.error().kind), 0);
  EXPECT_EQ(again.error().text, "wire from alice:a1 already processed");
}

TEST(ClientReceive, PayloadForms) {
  Pair t;
  struct Case {
    std::string plaintext;
    json payload;
  };
  // Plaintext that parses as JSON becomes that value, whatever its type: 42 arrives as a number,
  // not as text. Anything else is wrapped as {"text": ...}, which includes the empty string. In
  // the last row the lone 0xC3 starts a two-byte character that never ends, so it turns into
  // U+FFFD.
  const Case cases[] = {
      {"hello", json{{"text", "hello"}}},
      {"42", 42},
      {R"("a string")", "a string"},
      {R"({"ctrl":{"type":"read"}})", json{{"ctrl", {{"type", "read"}}}}},
      {"", json{{"text", ""}}},
      {"caf\xC3", json{{"text", "caf\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    const json w = t.wire_to_bob(c.plaintext);
    auto got = client::receive_message(t.b1, Pair::message(w.dump()));  // the wire as text reads the same
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->payload, c.payload) << c.plaintext;
    EXPECT_FALSE(got->sealed);
    EXPECT_EQ(got->sender_login, "alice");
  }
}

// Each row breaks the message at a different stage: no wire, unreadable wire text, empty sender
// fields, unknown type, incomplete sealed envelope. Expected texts are compared as prefixes
// because the JSON library's own wording follows in the parse error.
TEST(ClientReceive, MessageShapeFailures) {
  Pair t;
  const json w = t.wire_to_bob("x");
  struct Case {
    json message;
    std::string text;  // a prefix
  };
  const Case cases[] = {
      {json::object(), "msg missing wire"},
      {json{{"sender_login", "alice"}}, "msg missing wire"},
      {Pair::message("{not json"), "wire json: "},
      {Pair::message(json{{"type", "sealed"}}), "sealed wire missing sealed payload"},
      {Pair::message(w, "alice", ""), "incoming message missing sender fields"},
      {Pair::message(w, "", "a1"), "incoming message missing sender fields"},
      {Pair::message(json{{"type", "other"}}), "unsupported wire type: other"},
      {Pair::message(json{{"type", "sealed"}, {"sealed", json::object()}}), "sealed missing eph_pub"},
  };
  for (const Case& c : cases) {
    auto got = client::receive_message(t.b1, c.message);
    ASSERT_FALSE(got) << c.message.dump();
    EXPECT_EQ(got.error().kind, client::ReceiveKind::Other);
    EXPECT_EQ(got.error().text.rfind(c.text, 0), 0u) << got.error().text;
  }
  // None of the refusals may leave a session behind. The same wire was already used in the two
  // rows with empty sender fields and still opens now, so those attempts did not use it up.
  EXPECT_TRUE(t.b1.sessions.sessions.empty());
  auto ok = client::receive_message(t.b1, Pair::message(w));
  EXPECT_TRUE(ok);
}

TEST(ClientReceive, DeepNestingIsAParseError) {
  Pair t;
  const std::string deep = test::nested_arrays(200'000);
  // Where received values were copied recursively: an x3dh-init's "opk_id" (the header digest),
  // the sealed envelope, and a ratchet header from a device without a session (the buffer).
  const std::string wires[] = {
      R"({"type":"x3dh-init","x3dh":{"opk_id":)" + deep + "}}",
      R"({"type":"sealed","sealed":)" + deep + "}",
      R"({"type":"ratchet","header":)" + deep + "}",
  };
  // The three wires would go different ways once parsed, but they have to fail with the same parse
  // error, which shows that the depth limit applies before the type is looked at.
  for (const std::string& w : wires) {
    auto got = client::receive_message(t.b1, Pair::message(w));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, client::ReceiveKind::Other);
    EXPECT_EQ(got.error().text.rfind("wire json: parse error: ", 0), 0u) << got.error().text;
  }
  EXPECT_TRUE(t.b1.sessions.sessions.empty());
  // The third wire comes from a device without a session, and such wires are normally buffered; an
  // empty buffer shows that it was stopped earlier.
  EXPECT_TRUE(t.b1.sessions.inbound_buffer.empty());

  // A payload that deep (within the payload bound) is not JSON, so it arrives as text.
  const std::string deep_payload = test::nested_arrays(100'000);
  auto got = client::receive_message(t.b1, Pair::message(t.wire_to_bob(deep_payload)));
  ASSERT_TRUE(got) << got.error().text;
  // Depth is no reason to drop a payload: the text comes back unchanged under "text".
  EXPECT_EQ(got->payload, json({{"text", deep_payload}}));
}

TEST(ClientReceive, PayloadAboveTheBoundIsRefused) {
  Pair t;
  // Exactly at the bound, so the limit is inclusive. A run of x is not JSON, so the payload
  // arrives under "text" and can be compared whole.
  const std::string at_bound(client::kMaxReceivedPayload, 'x');
  auto fits = client::receive_message(t.b1, Pair::message(t.wire_to_bob(at_bound)));
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->payload["text"], at_bound);

  const std::string refused_text = "payload from alice:a1 is larger than " +
                                   std::to_string(client::kMaxReceivedPayload) + " bytes";
  // One byte more, sealed for real: opened by the ratchet, then refused.
  auto over = client::receive_message(t.b1, Pair::message(t.wire_to_bob(at_bound + "x")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, client::ReceiveKind::Other);
  EXPECT_EQ(over.error().text, refused_text);
  // A ciphertext too long for any payload within the bound, plain or inside a sealed envelope,
  // is refused before it is decrypted.
  json big = t.wire_to_bob("small");
  // Sized from the constant, so the text stays too long if the bound changes. The wire for "small"
  // is never opened in its real form, which leaves a gap in the session for the next message to
  // step over.
  big["ciphertext"] = std::string(4 * client::kMaxReceivedPayload, 'A');
  const json sealed_big{{"type", "sealed"},
                        {"sealed", {{"ct", std::string(8 * client::kMaxReceivedPayload, 'A')}}}};
  // The sealed wire lacks "eph_pub", which by itself gives a different error, so the size is
  // checked before the envelope's fields. As nothing is opened, the sender in the refusal text is
  // the one the server named.
  for (const json& w : {big, sealed_big}) {
    auto got = client::receive_message(t.b1, Pair::message(w));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, client::ReceiveKind::Other);
    EXPECT_EQ(got.error().text, refused_text);
  }
  // The refusals cost the session nothing: the next message opens.
  auto next = client::receive_message(t.b1, Pair::message(t.wire_to_bob("after")));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->payload["text"], "after");
}

TEST(ClientReceive, HundredLevelsStillRead) {
  // A payload 100 levels deep, in a first message whose header carries a member as deep that
  // nothing reads.
  Pair t;
  const std::string payload = test::nested_arrays(100, "1");
  json first = t.wire_to_bob(payload);
  // An unknown member is added after the wire was made. It still opens, so extra header members
  // neither break the message nor have to be understood.
  first["x3dh"]["note"] = json::parse(test::nested_arrays(100));
  auto got = client::receive_message(t.b1, Pair::message(first.dump()));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->payload, json::parse(payload));

  // A ratchet wire as deep from a device without a session waits in the buffer.
  const std::string early = R"({"type":"ratchet","header":{"note":)" + test::nested_arrays(100) + "}}";
  // The session just made belongs to alice's a1; a9 is a separate device even under the same
  // login, so its wire has nothing to open it with.
  auto buffered = client::receive_message(t.b1, Pair::message(early, "alice", "a9"));
  ASSERT_FALSE(buffered);
  // NoSession is reported although the wire is kept: the caller learns that nothing was opened,
  // while the wire waits in the buffer as an equal JSON value.
  EXPECT_EQ(buffered.error().kind, client::ReceiveKind::NoSession);
  ASSERT_EQ(t.b1.sessions.inbound_buffer.size(), 1u);
  EXPECT_EQ(t.b1.sessions.inbound_buffer.begin()->second.front(), json::parse(early));
}

using test::seal_for;
using test::seal_text_for;

TEST(ClientSealed, FirstContactTakesTheSenderFromInside) {
  Pair t;
  const json inner = t.wire_to_bob(R"({"text":"sealed hi"})");
  const auto& ident = t.a1.sessions.identity;
  const json sealed = seal_for(t.b1, inner, ident.sik, ident.sik_public, "alice", "a1");
  // The server's sender fields are deliberately wrong here. For a sealed wire the result and the
  // new session must be filed under the names inside the envelope, and nothing may be stored under
  // the outer ones.
  auto got = client::receive_message(t.b1, Pair::message(sealed, "server-says", "whatever"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->sealed);
  EXPECT_EQ(got->sender_login, "alice");
  EXPECT_EQ(got->sender_device_id, "a1");
  EXPECT_EQ(got->payload["text"], "sealed hi");
  EXPECT_TRUE(session::has_session(t.b1.sessions, "alice", "a1"));
  EXPECT_FALSE(session::has_session(t.b1.sessions, "server-says", "whatever"));
}

TEST(ClientSealed, DeepPayloadIsNotJsonAndHundredLevelsRead) {
  Pair t;
  const std::string deep = test::nested_arrays(200'000);
  // Written as text because the deep part sits inside the encrypted content. The outer wire is
  // shallow and parses, so this reaches the second parse, after the envelope is opened. The "AAAA"
  // placeholders do not matter, as parsing fails before they are used.
  const json refused_wire = seal_text_for(t.b1, R"({"cert_signature":"AAAA","inner_wire":)" + deep +
                                                    R"(,"sender_device_id":"a1","sender_login":"alice","sender_sik_pub":"AAAA"})");
  auto refused = client::receive_message(t.b1, Pair::message(refused_wire.dump()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, client::ReceiveKind::Other);
  EXPECT_EQ(refused.error().text.rfind("sealed payload is not JSON: parse error: ", 0), 0u) << refused.error().text;

  // 100 levels in a member of the inner wire that nothing reads: opened as usual.
  const auto& ident = t.a1.sessions.identity;
  json inner = t.wire_to_bob(R"({"text":"sealed hi"})");
  inner["x3dh"]["note"] = json::parse(test::nested_arrays(100));
  const json sealed = seal_for(t.b1, inner, ident.sik, ident.sik_public, "alice", "a1");
  auto got = client::receive_message(t.b1, Pair::message(sealed.dump()));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->sealed);
  EXPECT_EQ(got->payload["text"], "sealed hi");
}

TEST(ClientSealed, FirstContactWithAnotherSigningKeyIsRefused) {
  Pair t;
  const json inner = t.wire_to_bob("hi");
  // Mallory certifies alice's first message with her own key, claiming to be alice:a1.
  const p::Ed25519KeyPair mallory = p::ed25519_keypair_from_seed(Key32::from_span(p::random_bytes(32)));
  // The inner wire is really alice's and the certificate is made with a matching key pair; the one
  // thing wrong is that this pair is not alice's.
  const json sealed = seal_for(t.b1, inner, mallory.seed, mallory.public_key, "alice", "a1");
  const json store_before = client::export_prekeys(t.b1);
  auto got = client::receive_message(t.b1, Pair::message(sealed));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, client::ReceiveKind::Other);
  EXPECT_NE(got.error().text.find("alice:a1"), std::string::npos) << got.error().text;
  EXPECT_FALSE(session::has_session(t.b1.sessions, "alice", "a1"));
  // A refused first message must not use up a prekey, or alice's genuine first message could no
  // longer be opened. Comparing the whole exported store covers one-time and signed prekeys alike.
  EXPECT_EQ(client::export_prekeys(t.b1), store_before);
}

TEST(ClientSealed, ExistingSessionRequiresItsSigningKey) {
  Pair t;
  // Sets up the real session that the second sender will collide with.
  ASSERT_TRUE(client::receive_message(t.b1, Pair::message(t.wire_to_bob("start"))));
  const json before = client::export_sessions(t.b1)[0].record;

  // Mallory starts a session of her own under alice's name; her x3dh header names her key.
  const SecretBytes mallory_mk = account::generate_master_key();
  client::Client mallory = make_client("alice", "a1", 11, mallory_mk);
  auto env = client::encrypt_for_user(mallory, "bob", as_bytes("takeover"), json::parse(t.server.reply("bob")), nullptr);
  ASSERT_TRUE(env);
  const auto& mi = mallory.sessions.identity;
  // Unlike the first-contact case, the inner wire and the certificate agree with each other here.
  // What stands against them is the session that b1 already has for alice:a1.
  auto got = client::receive_message(t.b1, Pair::message(seal_for(t.b1, (*env)[0].wire, mi.sik, mi.sik_public, "alice", "a1")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, client::ReceiveKind::Other);
  EXPECT_NE(got.error().text.find("alice:a1"), std::string::npos) << got.error().text;
  // The record is compared whole, so neither replacing the session nor advancing it would pass.
  EXPECT_EQ(client::export_sessions(t.b1)[0].record, before);

  // The real sender still gets through sealed.
  const auto& ai = t.a1.sessions.identity;
  auto ok = client::receive_message(t.b1, Pair::message(seal_for(t.b1, t.wire_to_bob("real"), ai.sik, ai.sik_public, "alice", "a1")));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->payload["text"], "real");
}

TEST(ClientSealed, InnerWireAsTextIsNotAWire) {
  Pair t;
  const auto& ai = t.a1.sessions.identity;
  // A text is accepted for the outer wire, as the payload test shows, but not for the inner one.
  // No type can be read from a string, so the error ends right after its colon.
  const json sealed = seal_for(t.b1, t.wire_to_bob("x").dump(), ai.sik, ai.sik_public, "alice", "a1");
  auto got = client::receive_message(t.b1, Pair::message(sealed));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "unsupported wire type: ");
}

json device_entry(const client::Client& c, FakeServer& server, std::string login) {
  // Asks for a full bundle, so one one-time prekey is used up on each device of the login, not
  // just on the one returned. The result is null when the device is not listed.
  json reply = json::parse(server.reply(login));
  for (const json& d : reply["devices"]) {
    if (d["device_id"] == c.device_id) return d;
  }
  return nullptr;
}

TEST(ClientEncrypt, DeviceOrderSkipsAndFailures) {
  FakeServer server;
  const SecretBytes amk = account::generate_master_key(), bmk = account::generate_master_key();
  client::Client a1 = make_client("alice", "a1", 1, amk), a2 = make_client("alice", "a2", 1, amk);
  client::Client b1 = make_client("bob", "b1", 2, bmk), b2 = make_client("bob", "b2", 2, bmk),
                 b3 = make_client("bob", "b3", 2, bmk);
  for (client::Client* c : {&a1, &a2, &b1, &b2, &b3}) server.enrol(*c);
  // This reply, the one for entry2 and the one for b1's entry use up bob's three one-time prekeys
  // per device, so b3's entry below is listed without one.
  const json identity = json::parse(server.reply("bob"))["identity"];

  // Three target devices, the second without "device_id".
  json entry2 = device_entry(b2, server, "bob");
  entry2.erase("device_id");
  json target{{"identity", identity},
              {"user_id", 2},
              {"devices", {device_entry(b1, server, "bob"), entry2, device_entry(b3, server, "bob")}}};
  const json own = json::parse(server.reply("alice"));  // lists a1 (the sender) and a2
  auto env = client::encrypt_for_user(a1, "bob", as_bytes("x"), target, &own);
  ASSERT_TRUE(env) << env.error();
  // Five devices are listed in the two replies and three envelopes come out: the entry without an
  // id and the sending device itself are passed over.
  ASSERT_EQ(env->size(), 3u);
  EXPECT_EQ((*env)[0].target_device_id, "b1");
  EXPECT_EQ((*env)[1].target_device_id, "b3");
  EXPECT_EQ((*env)[2].target_device_id, "a2");
  EXPECT_EQ((*env)[2].target_user_id, 1);
  EXPECT_FALSE(session::has_session(a1.sessions, "alice", "a1"));
  const json as_json = (*env)[0];
  // Members are written in sorted order, so the start of the text can be compared exactly.
  EXPECT_EQ(as_json.dump().rfind(R"({"target_device_id":"b1","target_user_id":2,"wire":{)", 0), 0u);

  // The second of three devices fails: no envelopes, the first one's session moved on.
  json bad = device_entry(b2, server, "bob");
  // A well-formed signature, but made over the device key instead of the signed prekey, so it
  // decodes and then fails verification. b2 was passed over earlier and has no session, which is
  // why its bundle is checked at all.
  bad["spk_signature"] = bad["dev_ik_signature"];
  json failing{{"identity", identity}, {"user_id", 2}, {"devices", {device_entry(b1, server, "bob"), bad, device_entry(b3, server, "bob")}}};
  const uint64_t ns_before = a1.sessions.sessions.at({"bob", "b1"}).ratchet.ns;
  auto failed = client::encrypt_for_user(a1, "bob", as_bytes("y"), failing, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "peer signed-prekey signature invalid");
  // Devices are handled in order, and work done before the failure is not undone. A caller that
  // stores sessions has to store them after a failed call too, or the first device's session would
  // fall back to a state already used.
  EXPECT_EQ(a1.sessions.sessions.at({"bob", "b1"}).ratchet.ns, ns_before + 1);

  // Replies without devices give nothing and no error.
  for (const json& reply : {json::object(), json{{"devices", "none"}}, json{{"devices", json::array({json{{"x", 1}}})}}}) {
    auto none = client::encrypt_for_user(a1, "carol", as_bytes("z"), reply, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

// One login's devices are bounded: a reply listing more is refused before any session moves, and
// first messages from devices past the bound are answered as from devices without a session.
TEST(ClientDevices, AtMostThirtyTwoOfOneLogin) {
  FakeServer server;
  const SecretBytes amk = account::generate_master_key(), bmk = account::generate_master_key(),
                    mmk = account::generate_master_key();
  client::Client a1 = make_client("alice", "a1", 1, amk), b1 = make_client("bob", "b1", 2, bmk);
  server.enrol(a1);
  server.enrol(b1);
  const json identity = json::parse(server.reply("bob"))["identity"];
  const json entry = device_entry(b1, server, "bob");
  // Repeats one real entry under the ids b0, b1 and so on. The signatures stay valid because the
  // keys do not change, so the count is the one thing that can cause a refusal.
  auto listing = [&](std::size_t n) {
    json devices = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      json d = entry;
      d["device_id"] = "b" + std::to_string(i);
      devices.push_back(std::move(d));
    }
    return json{{"identity", identity}, {"user_id", 2}, {"devices", std::move(devices)}};
  };
  auto refused = client::encrypt_for_user(a1, "bob", as_bytes("x"), listing(33), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bob lists 33 devices; messages go to at most 32");
  // The count is checked before the first device is handled; otherwise up to 32 sessions would
  // have been started by a call that returns no envelope.
  EXPECT_TRUE(a1.sessions.sessions.empty());
  auto taken = client::encrypt_for_user(a1, "bob", as_bytes("x"), listing(32), nullptr);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->size(), 32u);

  std::vector<client::Client> mallory;
  for (int i = 0; i < 34; ++i) {
    mallory.push_back(make_client("mallory", "m" + std::to_string(i), 3, mmk));
    server.enrol(mallory.back());
  }
  // One one-time prekey is left on b1 by now, so the first of these senders gets it and the other
  // 33 start their sessions without one.
  for (client::Client& m : mallory) {
    auto env = client::encrypt_for_user(m, "bob", as_bytes(R"({"text":"hi"})"), json::parse(server.reply("bob")), nullptr);
    ASSERT_TRUE(env) << env.error();
    server.post(m, "bob", json(*env).dump());
  }
  // The value -1 marks an opened message because 0 is already taken by Duplicate.
  std::vector<int> kinds;  // -1 for opened
  for (const std::string& text : server.inbox[{"bob", "b1"}]) {
    auto got = client::receive_message(b1, json::parse(text));
    kinds.push_back(got ? -1 : static_cast<int>(got.error().kind));
  }
  // Messages are opened in arrival order, so the first 32 devices get sessions and the last two,
  // m32 and m33, are turned away.
  std::vector<int> expected(32, -1);
  expected.push_back(static_cast<int>(client::ReceiveKind::NoSession));
  expected.push_back(static_cast<int>(client::ReceiveKind::NoSession));
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(std::count_if(b1.sessions.sessions.begin(), b1.sessions.sessions.end(),
                          [](const auto& kv) { return kv.first.first == "mallory"; }),
            32);
}

TEST(ClientPublications, KeysAndSignatures) {
  const SecretBytes mk = account::generate_master_key();
  client::Client c = make_client("alice", "a1", 5, mk);

  const json id = client::identity_publication(c);
  const std::string pk = id["public_key"].get<std::string>();
  // The key text is compared from its start, which fixes "ed25519" as its first member.
  EXPECT_EQ(pk.rfind(R"({"ed25519":")", 0), 0u);
  const json keys = json::parse(pk);
  const Bytes x25519 = *codec::base64_decode(keys["x25519"].get<std::string>());
  const Bytes sik = *codec::base64_decode(keys["ed25519"].get<std::string>());
  const Array32 account_ik = account::identity_x25519_public(mk);
  // The published identity key is the one derived from the master key, so each device of an
  // account publishes the same one. The device key below has to differ from it.
  EXPECT_EQ(x25519, Bytes(account_ik.begin(), account_ik.end()));
  // The signature covers the raw key bytes, not their base64 text, hence the decoding of both.
  EXPECT_TRUE(p::ed25519_verify(sik, x25519, *codec::base64_decode(id["signature"].get<std::string>())));

  const json dev = client::device_publication(c, "Laptop");
  EXPECT_EQ(dev["device_label"], "Laptop");
  const Bytes dev_ik = *codec::base64_decode(dev["dev_ik"].get<std::string>());
  EXPECT_NE(dev_ik, x25519);
  EXPECT_TRUE(p::ed25519_verify(sik, dev_ik, *codec::base64_decode(dev["dev_ik_signature"].get<std::string>())));

  const json spk1 = client::signed_prekey_publication(c, false);
  EXPECT_EQ(spk1["spk_id"], 1);
  EXPECT_TRUE(p::ed25519_verify(sik, *codec::base64_decode(spk1["public_key"].get<std::string>()),
                                *codec::base64_decode(spk1["signature"].get<std::string>())));
  // Asking with false returns the current prekey again, signature included; true moves on to the
  // next id.
  EXPECT_EQ(client::signed_prekey_publication(c, false), spk1);
  EXPECT_EQ(client::signed_prekey_publication(c, true)["spk_id"], 2);

  // A count of 0 means the default of 100, not none.
  const json hundred = client::prekeys_publication(c, 0)["prekeys"];
  ASSERT_EQ(hundred.size(), 100u);
  for (std::size_t i = 0; i < hundred.size(); ++i) EXPECT_EQ(hundred[i]["opk_id"], i + 1);
  const json five = client::prekeys_publication(c, 5)["prekeys"];
  ASSERT_EQ(five.size(), 5u);
  // Numbering continues across calls and does not restart, so an id never names two prekeys here.
  // The store keeps both batches, 100 + 5.
  EXPECT_EQ(five[0]["opk_id"], 101);
  EXPECT_EQ(client::export_prekeys(c)["opks"].size(), 105u);
}

TEST(ClientInit, Failures) {
  // One byte short of the minimum; the next call passes exactly 32 bytes, so its failure comes
  // from the stored prekeys.
  auto short_key = client::init_client(Bytes(31, 1), "d", "l", 1, std::nullopt);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), "master_key must be at least 32 bytes");
  // An empty object in the list has no id to read, and the error names that member instead of
  // dropping the entry.
  auto bad_store = client::init_client(Bytes(32, 1), "d", "l", 1, json{{"opks", json::array({json::object()})}});
  ASSERT_FALSE(bad_store);
  EXPECT_EQ(bad_store.error(), "opk key_id");
}

TEST(PayloadFromPlaintext, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The longest run that could still begin a valid character counts as one error. F0 9F 98 is such
  // a run and gives one U+FFFD, but ED may not be followed by A0, so ED, A0 and 80 each give their
  // own. In the E2 82 row the literal is split because the A would otherwise be read as part of
  // the hex escape.
  const Case cases[] = {
      {"hello", "hello"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98", "a" + r},          // truncated four-byte sequence: one replacement
      {"\xFF\xFE", r + r},                 // bytes that never start a sequence
      {"\xED\xA0\x80", r + r + r},         // a surrogate is three bad bytes
      {"\xC0\xAF", r + r},                 // overlong
      {"\xE2\x82" "A", r + "A"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::payload_from_plaintext(as_bytes(c.in)), (json{{"text", c.out}})) << c.in;
  }
}

}  // namespace
