/*
 * Runs the session layer end to end by handing JSON wires between in-memory devices. A Device
 * holds a SessionManager and builds the identity and device values a peer needs to start a
 * session; send encrypts with them, recv decrypts under the sender's claimed login and id, and
 * record_json exposes the stored state. The Session tests follow a conversation from its first
 * x3dh-init wires to ratchet wires, then cover buffering, replacement and failing input. The
 * SessionRecord tests work on how one record is read, imported and written.
 */
#include "orvanta_core/session.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/prekeys.hpp"
#include "orvanta_core/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvanta_core;
using nlohmann::json;
namespace p = orvanta_core::primitives;

std::string b64(ByteView v) { return codec::base64_encode(v); }

SecretBytes text(std::string_view s) { return SecretBytes(s.begin(), s.end()); }
std::string str(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Device is one side of a conversation, with the values its server entry would publish.
struct Device {
  // Each Device draws its own master key, so two devices with the same login and id still hold
  // unrelated keys. ForgedFirstMessageChangesNothing relies on this.
  SecretBytes master = account::generate_master_key();
  std::string login;
  std::string id;
  session::SessionManager m;

  // The identity is needed to make the signed prekey, so the prekeys come first and the identity
  // is moved into the manager last. The store starts with five one-time prekeys numbered from 1;
  // the tests count on both facts.
  Device(std::string login_, std::string id_) : login(std::move(login_)), id(std::move(id_)) {
    account::Identity identity = *account::derive_identity(master, std::string_view(id));
    prekeys::PrekeyStore store;
    prekeys::current_signed_prekey(store, identity, true);
    prekeys::generate_one_time_prekeys(store, 5);
    m = session::new_manager(login, id, std::move(identity), std::move(store));
  }

  json identity_value() const {
    const Array32 account_ik = account::identity_x25519_public(master);
    return json{{"ik", b64(account_ik)},
                {"sik", b64(m.identity.sik_public)},
                {"identity_signature", b64(p::ed25519_sign(m.identity.sik, account_ik))}};
  }

  // device_value publishes the one-time prekey with the given id (none for 0).
  json device_value(std::uint64_t opk_id = 1) const {
    const auto& spk = *m.prekeys.spk;
    json out{{"device_id", id},
             {"dev_ik", b64(m.identity.ik_public)},
             {"dev_ik_signature", b64(p::ed25519_sign(m.identity.sik, m.identity.ik_public))},
             {"spk_id", spk.key_id},
             {"spk", b64(spk.pub)},
             {"spk_signature", b64(spk.signature)}};
    // An id that matches nothing, such as 0 or a prekey already used up, leaves opk_id and opk out
    // of the value instead of failing.
    for (const auto& opk : m.prekeys.opks) {
      if (opk.key_id == opk_id) {
        out["opk_id"] = opk.key_id;
        out["opk"] = b64(opk.pub);
      }
    }
    return out;
  }
};

// A failed encryption is recorded with EXPECT and yields a null json, so the test runs on and
// fails again where it uses the wire.
json send(Device& from, const Device& to, std::string_view msg, std::uint64_t opk_id = 1) {
  auto wire = session::encrypt_to_device(from.m, to.login, to.id, text(msg), to.identity_value(),
                                         to.device_value(opk_id));
  EXPECT_TRUE(wire) << wire.error();
  return wire ? *wire : json();
}

// Takes just the login and id from the sending Device, as the claimed origin of the wire. Another
// device can therefore present itself under the same names.
std::expected<SecretBytes, session::DecryptFailure> recv(Device& at, const Device& from, const json& wire) {
  return session::decrypt_wire(at.m, from.login, from.id, wire);
}

json record_json(const Device& at, const Device& peer) {
  return session::record_to_json(at.m.sessions.at(session::SessionKey(peer.login, peer.id)));
}

// Alice repeats the same x3dh-init header until a reply shows that Bob has the session; from then
// on both sides send ratchet wires. The order matters: Bob must accept w1 before he can answer,
// and Alice must receive the reply before w3 changes type.
TEST(Session, X3dhInitUntilThePeerIsHeardThenRatchet) {
  Device alice("alice", "a1"), bob("bob", "b1");
  const json w1 = send(alice, bob, "one");
  const json w2 = send(alice, bob, "two");
  EXPECT_EQ(w1["type"], "x3dh-init");
  EXPECT_EQ(w2["type"], "x3dh-init");
  EXPECT_EQ(w1["v"], 3);
  EXPECT_EQ(w1["x3dh"], w2["x3dh"]);
  EXPECT_EQ(w1["x3dh"]["opk_id"], 1);

  auto p1 = recv(bob, alice, w1);
  ASSERT_TRUE(p1) << p1.error().text;
  EXPECT_EQ(str(*p1), "one");
  EXPECT_EQ(bob.m.prekeys.opks.front().key_id, 2u);  // the used one-time prekey is gone
  auto p2 = recv(bob, alice, w2);  // same header: decrypted in the accepted session
  ASSERT_TRUE(p2) << p2.error().text;
  EXPECT_EQ(str(*p2), "two");
  EXPECT_EQ(bob.m.prekeys.opks.front().key_id, 2u);

  // Delivering w1 a second time is reported as Duplicate, so a caller can tell a repeated wire
  // from a damaged one.
  auto again = recv(bob, alice, w1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, session::FailureKind::Duplicate);
  EXPECT_EQ(again.error().text, "wire from alice:a1 already processed");

  const json reply = send(bob, alice, "reply");
  EXPECT_EQ(reply["type"], "ratchet");
  EXPECT_FALSE(reply.contains("x3dh"));
  // Bob's answer exists but Alice has not received it, so she still holds the init header.
  // Decrypting the reply is what clears pending_init.
  EXPECT_TRUE(record_json(alice, bob)["pending_init"].is_object());
  auto pr = recv(alice, bob, reply);
  ASSERT_TRUE(pr) << pr.error().text;
  EXPECT_EQ(str(*pr), "reply");
  EXPECT_TRUE(record_json(alice, bob)["pending_init"].is_null());

  const json w3 = send(alice, bob, "three");
  EXPECT_EQ(w3["type"], "ratchet");
  auto p3 = recv(bob, alice, w3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(str(*p3), "three");

  // The records as both sides know them.
  const json at_bob = record_json(bob, alice);
  EXPECT_EQ(at_bob["peer_ik"], b64(alice.m.identity.ik_public));  // the header's device key
  EXPECT_EQ(at_bob["peer_dev_ik"], at_bob["peer_ik"]);
  EXPECT_EQ(at_bob["peer_sik"], b64(alice.m.identity.sik_public));
  // Two wires arrived with this header, yet its digest is listed once: the list records accepted
  // handshakes, not messages.
  EXPECT_EQ(at_bob["seen_x3dh"], json::array({session::header_digest(w1["x3dh"])}));
  const json at_alice = record_json(alice, bob);
  EXPECT_EQ(at_alice["peer_ik"], bob.identity_value()["ik"]);  // the published account key
  EXPECT_EQ(at_alice["peer_dev_ik"], b64(bob.m.identity.ik_public));
  EXPECT_EQ(at_alice["seen_x3dh"], json::array());
  EXPECT_EQ(at_alice["ad"], at_bob["ad"]);
}

TEST(Session, BundleWithoutOneTimePrekey) {
  Device alice("alice", "a1"), bob("bob", "b1");
  const json w = send(alice, bob, "hi", 0);
  EXPECT_TRUE(w["x3dh"]["opk_id"].is_null());
  auto out = recv(bob, alice, w);
  ASSERT_TRUE(out) << out.error().text;
  // Id 0 matched no prekey, so the handshake consumed none and all five remain.
  EXPECT_EQ(bob.m.prekeys.opks.size(), 5u);
}

// Carol has no session with Bob, so ratchet wires in his name are kept and reported as NoSession.
// They must not create a record, which has_session and export_sessions would present as a real
// session.
TEST(Session, RatchetWithoutSessionIsBufferedAndCreatesNoRecord) {
  Device alice("alice", "a1"), bob("bob", "b1"), carol("carol", "c1");
  ASSERT_TRUE(recv(bob, alice, send(alice, bob, "start")));
  const json ratchet = send(bob, alice, "to alice");
  ASSERT_EQ(ratchet["type"], "ratchet");

  // Sends n = 0 to 50, one wire more than the limit of 50, so n = 0 falls out and 1 to 50 remain.
  for (int i = 0; i < 51; ++i) {
    json w = ratchet;
    w["header"]["n"] = i;
    auto out = recv(carol, bob, w);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, session::FailureKind::NoSession);
    EXPECT_EQ(out.error().text, "no session for bob:b1 but received ratchet — buffered for later");
  }
  EXPECT_FALSE(session::has_session(carol.m, "bob", "b1"));
  EXPECT_TRUE(carol.m.sessions.empty());
  const auto& buffered = carol.m.inbound_buffer.at(session::SessionKey("bob", "b1"));
  ASSERT_EQ(buffered.size(), session::kInboundBufferLimit);
  EXPECT_EQ(buffered.front()["header"]["n"], 1);  // the oldest was dropped
  EXPECT_EQ(buffered.back()["header"]["n"], 50);
  EXPECT_TRUE(session::export_sessions(carol.m).empty());

  // Claimed senders are outside input: only so many peer devices get a buffer.
  for (std::size_t i = 0; i < 2 * session::kInboundBufferPeers; ++i) {
    auto out = session::decrypt_wire(carol.m, "bob", "claimed-" + std::to_string(i), ratchet);
    EXPECT_EQ(out.error().kind, session::FailureKind::NoSession);
  }
  // bob:b1 already holds one of the places. Twice the permitted number of claimed devices neither
  // grows the map past its limit nor shortens the buffer of bob:b1.
  EXPECT_EQ(carol.m.inbound_buffer.size(), session::kInboundBufferPeers);
  EXPECT_EQ(carol.m.inbound_buffer.at(session::SessionKey("bob", "b1")).size(), session::kInboundBufferLimit);
}

TEST(Session, BufferedWiresStayWithinTheirByteBound) {
  Device alice("alice", "a1"), bob("bob", "b1"), carol("carol", "c1");
  ASSERT_TRUE(recv(bob, alice, send(alice, bob, "start")));
  const json ratchet = send(bob, alice, "to alice");
  // Recomputes the weight from the stored wires, to check the running counter
  // inbound_buffer_bytes. The counter would drift if a wire were dropped without subtracting its
  // weight.
  const auto total = [&] {
    std::size_t sum = 0;
    for (const auto& [key, wires] : carol.m.inbound_buffer)
      for (const auto& w : wires) sum += session::wire_weight(w);
    return sum;
  };

  // Big forged wires from many claimed devices: the buffer never holds more than its bound, and
  // the newest of one device pushes out that device's older ones.
  json big = ratchet;
  big["ciphertext"] = std::string(session::kInboundBufferBytes / 3, 'A');
  for (int i = 0; i < 10; ++i) {
    big["header"]["n"] = i;
    // Wires 0 to 4 come from b1, and 5 to 9 each from a device of its own, d5 to d9. This covers
    // eviction within one peer and pressure from many.
    auto out = session::decrypt_wire(carol.m, "bob", i < 5 ? "b1" : "d" + std::to_string(i), big);
    EXPECT_EQ(out.error().kind, session::FailureKind::NoSession);
    EXPECT_LE(total(), session::kInboundBufferBytes);
    EXPECT_EQ(carol.m.inbound_buffer_bytes, total());
  }
  const auto& b1 = carol.m.inbound_buffer.at(session::SessionKey("bob", "b1"));
  ASSERT_FALSE(b1.empty());
  EXPECT_EQ(b1.back()["header"]["n"], 4);

  // A wire above the whole bound is not kept at all.
  json huge = ratchet;
  // The ciphertext alone is one byte over the bound, so evicting everything else would not make
  // room. The caller still gets NoSession, and no empty entry is left for the peer.
  huge["ciphertext"] = std::string(session::kInboundBufferBytes + 1, 'A');
  auto out = session::decrypt_wire(carol.m, "bob", "huge", huge);
  EXPECT_EQ(out.error().kind, session::FailureKind::NoSession);
  EXPECT_FALSE(carol.m.inbound_buffer.contains(session::SessionKey("bob", "huge")));
  EXPECT_EQ(carol.m.inbound_buffer_bytes, total());
}

TEST(Session, NewX3dhHeaderReplacesTheSession) {
  Device alice("alice", "a1"), bob("bob", "b1");
  const json first = send(alice, bob, "first");
  ASSERT_TRUE(recv(bob, alice, first));
  bob.m.sessions.at(session::SessionKey("alice", "a1")).pending_inbound = {json{{"kept", 1}}};

  // Alice lost her sessions (a reinstall keeps the keys) and starts again.
  alice.m.sessions.clear();
  // Prekey 1 went with the first handshake, so the new one has to name prekey 2.
  const json restart = send(alice, bob, "again", 2);
  ASSERT_NE(session::header_digest(restart["x3dh"]), session::header_digest(first["x3dh"]));
  auto out = recv(bob, alice, restart);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(str(*out), "again");
  const json rec = record_json(bob, alice);
  // The new record starts its own list of digests, while the marker planted in pending_inbound
  // shows that waiting messages are carried over from the old record.
  EXPECT_EQ(rec["seen_x3dh"], json::array({session::header_digest(restart["x3dh"])}));
  EXPECT_EQ(rec["pending_inbound"], json::array({json{{"kept", 1}}}));

  // A wire of the replaced session no longer decrypts.
  auto stale = recv(bob, alice, first);
  EXPECT_FALSE(stale);
}

TEST(Session, ForgedFirstMessageChangesNothing) {
  Device alice("alice", "a1"), bob("bob", "b1"), mallory("alice", "a1");  // mallory claims alice:a1
  ASSERT_TRUE(recv(bob, alice, send(alice, bob, "real")));
  const json session_before = record_json(bob, alice);
  const json store_before = prekeys::store_to_json(bob.m.prekeys);

  // Mallory's header is genuinely signed with her own keys; her ciphertext is garbage.
  json forged = send(mallory, bob, "forged", 2);
  // The x3dh header stays valid, so Bob gets as far as decrypting before the wire fails. Nothing
  // may be committed before that point, or a wire that merely claims alice:a1 could replace the
  // real session and use up prekey 2.
  forged["ciphertext"] = b64(p::random_bytes(80));
  auto out = recv(bob, mallory, forged);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, session::FailureKind::RatchetFailure);
  EXPECT_EQ(out.error().text.rfind("ratchet failure on alice:a1: ", 0), 0u) << out.error().text;
  EXPECT_EQ(record_json(bob, alice), session_before);
  EXPECT_EQ(prekeys::store_to_json(bob.m.prekeys), store_before);

  // The real session goes on.
  const json next = send(alice, bob, "still here");
  auto ok = recv(bob, alice, next);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(str(*ok), "still here");
}

// A one-time prekey may be deleted once the first message has decrypted, not when its header is
// read. Otherwise a damaged copy arriving first would make the intact message unreadable for good.
// The count stays at 5 after the bad wire and drops to 4 after the good one.
TEST(Session, DamagedFirstMessageLeavesTheOneTimePrekeyForTheRealOne) {
  Device alice("alice", "a1"), bob("bob", "b1");
  const json w = send(alice, bob, "hello");
  json damaged = w;
  damaged["header"]["n"] = 1;  // associated data no longer matches
  auto bad = recv(bob, alice, damaged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, session::FailureKind::RatchetFailure);
  EXPECT_FALSE(session::has_session(bob.m, "alice", "a1"));
  EXPECT_EQ(bob.m.prekeys.opks.size(), 5u);
  auto good = recv(bob, alice, w);
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(bob.m.prekeys.opks.size(), 4u);
}

// Unlike a damaged wire, a stored private key of the wrong length can't work on a later attempt
// either, so it is removed although decryption fails. The count goes from 5 to 4 and prekey 2
// moves to the front.
TEST(Session, UnusableStoredOneTimeKeyLeavesTheStore) {
  Device alice("alice", "a1"), bob("bob", "b1");
  const json w = send(alice, bob, "hello");
  ASSERT_EQ(bob.m.prekeys.opks.front().key_id, 1u);
  bob.m.prekeys.opks.front().priv.resize(31);
  auto bad = recv(bob, alice, w);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "expected 32 bytes, got 31");
  ASSERT_EQ(bob.m.prekeys.opks.size(), 4u);
  EXPECT_EQ(bob.m.prekeys.opks.front().key_id, 2u);
  EXPECT_FALSE(session::has_session(bob.m, "alice", "a1"));
}

// The digest identifies a handshake by five header fields, written as compact JSON with sorted
// keys. identity_signature is left out, so changing it gives the same digest, and a missing opk_id
// counts as null.
TEST(Session, HeaderDigest) {
  const json header{{"ek", "RUs="}, {"ik", "SUs="}, {"opk_id", nullptr}, {"sik", "U0lL"}, {"spk_id", 1},
                    {"identity_signature", "c2ln"}};
  const std::string expected =
      codec::hex_encode(p::sha256(as_bytes(R"({"ek":"RUs=","ik":"SUs=","opk_id":null,"sik":"U0lL","spk_id":1})")));
  EXPECT_EQ(session::header_digest(header), expected);
  EXPECT_EQ(expected.size(), 64u);

  json other_signature = header;
  other_signature["identity_signature"] = "b3RoZXI=";
  EXPECT_EQ(session::header_digest(other_signature), expected);
  json no_opk = header;
  no_opk.erase("opk_id");
  EXPECT_EQ(session::header_digest(no_opk), expected);
  json other_ek = header;
  other_ek["ek"] = "RUw=";
  EXPECT_NE(session::header_digest(other_ek), expected);
}

TEST(Session, WireShapeFailures) {
  Device alice("alice", "a1"), bob("bob", "b1");
  ASSERT_TRUE(recv(bob, alice, send(alice, bob, "start")));
  // Alice has not heard from Bob, so this is still an x3dh-init wire with the header Bob already
  // accepted.
  const json good = send(alice, bob, "next");

  struct Case {
    json wire;
    std::string text;
  };
  json no_header = good;
  no_header.erase("header");
  json no_ct = good;
  no_ct.erase("ciphertext");
  json bad_ct = good;
  bad_ct["ciphertext"] = "***";
  json init_without_header{{"type", "x3dh-init"}, {"header", good["header"]}, {"ciphertext", good["ciphertext"]}};
  json untyped = good;
  untyped.erase("type");
  json sealed = good;
  sealed["type"] = "sealed";
  // The decoding text is taken from the codec, which shows that its error is passed through
  // unchanged. A missing type and a wire that is no object both leave nothing after the colon.
  const Case cases[] = {
      {no_header, "wire missing header"},
      {no_ct, "wire missing ciphertext"},
      {bad_ct, codec::base64_decode("***").error()},
      {init_without_header, "x3dh-init wire missing x3dh header"},
      {untyped, "unsupported wire type: "},
      {sealed, "unsupported wire type: sealed"},
      {json("a wire as text"), "unsupported wire type: "},
  };
  for (const Case& c : cases) {
    auto out = recv(bob, alice, c.wire);
    ASSERT_FALSE(out) << c.wire.dump();
    EXPECT_EQ(out.error().kind, session::FailureKind::Other) << c.wire.dump();
    EXPECT_EQ(out.error().text, c.text) << c.wire.dump();
  }
  // The intact wire still decrypts, so none of the failures marked this message as received.
  auto still = recv(bob, alice, good);
  ASSERT_TRUE(still);
}

// A session may be stored only after the peer's values have passed their checks, or has_session
// would report one that was never set up.
TEST(Session, StartFailuresStoreNothing) {
  Device alice("alice", "a1"), bob("bob", "b1");
  struct Case {
    json identity;
    json device;
    std::string text;
  };
  json identity_without_ik = bob.identity_value();
  identity_without_ik.erase("ik");  // the device's own key still makes a bundle
  json bad_spk_sig = bob.device_value();
  // A genuine signature by Bob's signing key, but over his device key. The check must tie the
  // signature to the prekey's own bytes, not just to the signer.
  bad_spk_sig["spk_signature"] = bad_spk_sig["dev_ik_signature"];
  const Case cases[] = {
      {nullptr, bob.device_value(), "can't start E2EE session with bob:b1: missing identity or device bundle"},
      {bob.identity_value(), nullptr, "can't start E2EE session with bob:b1: missing identity or device bundle"},
      {identity_without_ik, bob.device_value(), "identity ik"},
      {bob.identity_value(), bad_spk_sig, "peer signed-prekey signature invalid"},
  };
  for (const Case& c : cases) {
    auto wire = session::encrypt_to_device(alice.m, "bob", "b1", text("x"), c.identity, c.device);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error(), c.text);
    EXPECT_FALSE(session::has_session(alice.m, "bob", "b1"));
  }
}

json minimal_record() {
  Device alice("alice", "a1"), bob("bob", "b1");
  send(alice, bob, "x");
  return record_json(alice, bob);
}

TEST(SessionRecord, RoundTripAndImportUnderTheCallersKey) {
  const json rec = minimal_record();
  auto read = session::record_from_json(rec);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(session::record_to_json(*read), rec);

  Device carol("carol", "c1");
  // The session is filed under the login and id the caller gives, while the record keeps its own
  // peer_login. Hence the export shows someone:d9 outside and bob inside.
  ASSERT_TRUE(session::import_session(carol.m, "someone", "d9", rec));
  EXPECT_TRUE(session::has_session(carol.m, "someone", "d9"));
  EXPECT_FALSE(session::has_session(carol.m, "bob", "b1"));
  const auto exported = session::export_sessions(carol.m);
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].peer_login, "someone");
  EXPECT_EQ(exported[0].peer_device_id, "d9");
  EXPECT_EQ(exported[0].record["peer_login"], "bob");

  json broken = rec;
  broken.erase("ad");
  auto failed = session::import_session(carol.m, "someone", "d9", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ad");
  EXPECT_EQ(session::record_to_json(carol.m.sessions.at(session::SessionKey("someone", "d9"))), rec);
}

// Some fields of the wrong type fall back to null or an empty list, while the login, peer_ik,
// peer_sik, ad and ratchet are required. Bad base64 is an error even in a lenient field:
// peer_dev_ik set to 5 reads as null, but "@@@@" fails.
TEST(SessionRecord, ReaderLeniency) {
  const json rec = minimal_record();
  struct Case {
    const char* key;
    json value;  // null here means: remove the key
    bool remove;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"peer_dev_ik", 5, false, ""},
      {"pending_init", "text", false, ""},
      {"seen_x3dh", json::array({1, "d1", "d2"}), false, ""},
      {"seen_x3dh", "d1", false, ""},
      {"pending_inbound", json::object(), false, ""},
      {"peer_device_id", nullptr, true, ""},
      {"peer_login", nullptr, true, "peer_login"},
      {"peer_login", 5, false, "peer_login"},
      {"peer_ik", nullptr, true, "peer_ik"},
      {"peer_sik", 1, false, "peer_sik"},
      {"ad", nullptr, true, "ad"},
      {"peer_ik", "@@@@", false, codec::base64_decode("@@@@").error()},
      {"peer_dev_ik", "@@@@", false, codec::base64_decode("@@@@").error()},
      {"ratchet", nullptr, true, double_ratchet::state_from_json(nullptr).error()},
  };
  for (const Case& c : cases) {
    json changed = rec;
    if (c.remove) changed.erase(c.key);
    else changed[c.key] = c.value;
    auto read = session::record_from_json(changed);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.key;
      EXPECT_EQ(read.error(), c.error) << c.key;
      continue;
    }
    ASSERT_TRUE(read) << c.key << ": " << read.error();
    const json back = session::record_to_json(*read);
    const std::string key = c.key;
    if (key == "peer_dev_ik" || key == "pending_init") {
      EXPECT_TRUE(back[key].is_null()) << key;
    } else if (key == "seen_x3dh") {
      EXPECT_EQ(back[key], c.value.is_array() ? json::array({"d1", "d2"}) : json::array());
    } else if (key == "pending_inbound") {
      EXPECT_EQ(back[key], json::array());
    } else if (key == "peer_device_id") {
      EXPECT_EQ(back[key], "");
    }
  }

  // The first failing key in reading order is the one reported.
  json two_faults = rec;
  two_faults.erase("peer_login");
  two_faults["peer_dev_ik"] = "@@@@";
  // peer_dev_ik is read before peer_login, so its decoding error hides the missing login. In an
  // array both are absent, and peer_login is the first one that must exist.
  EXPECT_EQ(session::record_from_json(two_faults).error(), codec::base64_decode("@@@@").error());
  EXPECT_EQ(session::record_from_json(json::array()).error(), "peer_login");
}

TEST(SessionRecord, WritesOnlyTheNewestListEntries) {
  auto read = session::record_from_json(minimal_record());
  ASSERT_TRUE(read);
  // The lists in memory may grow past the limits; the cut comes when the record is written. Of d0
  // to d39 the last 32 stay, so 40 - 32 = 8 makes d8 the first. Of the 60 pending entries the last
  // 50 stay, starting at 10.
  for (int i = 0; i < 40; ++i) read->seen_x3dh.push_back("d" + std::to_string(i));
  for (int i = 0; i < 60; ++i) read->pending_inbound.push_back(i);
  const json out = session::record_to_json(*read);
  ASSERT_EQ(out["seen_x3dh"].size(), 32u);
  EXPECT_EQ(out["seen_x3dh"].front(), "d8");
  EXPECT_EQ(out["seen_x3dh"].back(), "d39");
  ASSERT_EQ(out["pending_inbound"].size(), 50u);
  EXPECT_EQ(out["pending_inbound"].front(), 10);
  EXPECT_EQ(out["pending_inbound"].back(), 59);
}

}  // namespace
