// make_seeds writes the fixtures and the seed corpora of the fuzz targets:
//   make_seeds <fuzz folder>
// alice and bob (fixed master keys) exchange messages the way two devices do through the
// server; bob's prekey store and session after the exchange become fixtures/client_state.json,
// and alice's later messages the seeds the fuzzed receiver can open. Run it again only when the
// wire or the stored forms change; its output is committed.
#include "fuzz_support.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/storage.hpp"

#include <filesystem>
#include <map>

namespace {

using namespace fuzz;
namespace fs = std::filesystem;

fs::path g_root;

void write_seed(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path dir = g_root / "corpus" / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

client::Client make_client(std::string_view login, std::string_view device, int64_t user_id,
                           const SecretBytes& master) {
  auto c = client::init_client(master, std::string(device), std::string(login), user_id, std::nullopt);
  if (!c) {
    std::fprintf(stderr, "init_client: %s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

// reply is the "get_prekey_bundle" answer for one device, as the server builds it from what the
// device published.
Json reply(client::Client& c) {
  const Json id_pub = client::identity_publication(c);
  const Json keys = Json::parse(id_pub["public_key"].get<std::string>());
  const Json dev = client::device_publication(c, "fuzz");
  const Json spk = client::signed_prekey_publication(c, true);
  const Json opk = client::prekeys_publication(c, 2)["prekeys"][0];
  Json device{{"device_id", c.device_id},      {"dev_ik", dev["dev_ik"]},
              {"dev_ik_signature", dev["dev_ik_signature"]}, {"spk_id", spk["spk_id"]},
              {"spk", spk["public_key"]},      {"spk_signature", spk["signature"]},
              {"opk_id", opk["opk_id"]},       {"opk", opk["public_key"]}};
  return Json{{"identity", {{"ik", keys["x25519"]}, {"sik", keys["ed25519"]},
                            {"identity_signature", id_pub["signature"]}}},
              {"user_id", c.user_id},
              {"devices", Json::array({device})}};
}

Json wire_to(client::Client& from, std::string_view to_login, const Json& to_reply, std::string_view text) {
  auto env = client::encrypt_for_user(from, to_login, as_bytes(text), to_reply, nullptr);
  if (!env || env->size() != 1) {
    std::fprintf(stderr, "encrypt_for_user failed\n");
    std::exit(1);
  }
  return (*env)[0].wire;
}

Json message(const client::Client& from, const Json& wire) {
  return Json{{"sender_login", from.login}, {"sender_device_id", from.device_id}, {"wire", wire}};
}

void must_open(client::Client& c, const Json& msg) {
  auto got = client::receive_message(c, Json::parse(msg.dump()));
  if (!got) {
    std::fprintf(stderr, "receive_message: %s\n", got.error().text.c_str());
    std::exit(1);
  }
}

// sealed_payload is the plaintext of a sealed envelope from alice carrying inner_wire.
std::string sealed_payload(const client::Client& from, const Json& inner_wire, bool with_ik) {
  const std::string canonical = canonical::to_canonical_string(inner_wire);
  Json p{{"sender_login", from.login},
         {"sender_device_id", from.device_id},
         {"sender_sik_pub", codec::base64_encode(from.sessions.identity.sik_public)},
         {"cert_signature", certificate(from.sessions.identity.sik, kReceiverUserId, kReceiverDevice, canonical)},
         {"inner_wire", inner_wire}};
  if (with_ik) p["sender_ik_pub"] = codec::base64_encode(from.sessions.identity.ik_public);
  return p.dump();
}

void client_and_sealed_seeds() {
  client::Client alice = make_client(kSenderLogin, kSenderDevice, kSenderUserId, sender_master_key());
  client::Client bob = make_client(kReceiverLogin, kReceiverDevice, kReceiverUserId, receiver_master_key());
  const Json bob_reply = reply(bob);
  const Json alice_reply = reply(alice);

  // First contact, opened by bob: from now on it is a duplicate.
  const Json m1 = message(alice, wire_to(alice, kReceiverLogin, bob_reply, R"({"text":"hi bob"})"));
  must_open(bob, m1);
  // bob answers, so alice's next wires are plain ratchet wires.
  must_open(alice, message(bob, wire_to(bob, kSenderLogin, alice_reply, "hello alice")));
  Json state{{"prekeys", client::export_prekeys(bob)}, {"sessions", Json::array()}};
  for (const auto& s : client::export_sessions(bob)) {
    state["sessions"].push_back({{"peer_login", s.peer_login}, {"peer_device_id", s.peer_device_id},
                                 {"record", s.record}});
  }
  fs::create_directories(g_root / "fixtures");
  std::ofstream(g_root / "fixtures" / "client_state.json") << state.dump(1) << "\n";

  const Json r1 = wire_to(alice, kReceiverLogin, bob_reply, R"({"text":"second","reply_to":1})");
  const Json r2 = wire_to(alice, kReceiverLogin, bob_reply, "plain words, not JSON");
  const Json r3 = wire_to(alice, kReceiverLogin, bob_reply, R"({"text":"sealed"})");
  // The seeds must open in a device restored from the fixture, as the target restores it.
  auto restored = client::init_client(receiver_master_key(), std::string(kReceiverDevice),
                                      std::string(kReceiverLogin), kReceiverUserId, state["prekeys"]);
  if (!restored) std::exit(1);
  for (const auto& s : client::export_sessions(bob)) {
    if (!client::import_session(*restored, s.peer_login, s.peer_device_id, s.record)) std::exit(1);
  }
  for (const Json& w : {r1, r2}) {
    client::Client copy = *restored;
    must_open(copy, message(alice, w));
  }
  write_seed("fuzz_client", "x3dh_init_duplicate", m1.dump());
  write_seed("fuzz_client", "ratchet", message(alice, r1).dump());
  write_seed("fuzz_client", "ratchet_plain_text", message(alice, r2).dump());
  write_seed("fuzz_client", "wire_as_text", message(alice, r1.dump()).dump());

  // A new device of alice that bob has no session with: its first wire starts one.
  client::Client alice2 = make_client(kSenderLogin, "a2", kSenderUserId, sender_master_key());
  write_seed("fuzz_client", "x3dh_init_new_device",
             message(alice2, wire_to(alice2, kReceiverLogin, bob_reply, R"({"text":"from a2"})")).dump());

  const Array32& bob_ik = receiver_identity().ik_public;
  const std::string payload = sealed_payload(alice, r3, true);
  const Json envelope = seal(bob_ik, kReceiverUserId, kReceiverDevice, as_bytes(payload));
  {
    client::Client copy = *restored;
    must_open(copy, Json{{"wire", {{"type", "sealed"}, {"sealed", envelope}}}});
  }
  write_seed("fuzz_client", "sealed",
             Json{{"wire", {{"type", "sealed"}, {"sealed", envelope}}}}.dump());

  // fuzz_sealed: 'E' + envelope text, or 'P' + payload text the target seals itself.
  write_seed("fuzz_sealed", "envelope", "E" + envelope.dump());
  write_seed("fuzz_sealed", "payload", "P" + payload);
  write_seed("fuzz_sealed", "payload_without_ik", "P" + sealed_payload(alice, r3, false));
  write_seed("fuzz_sealed", "payload_inner_as_text", "P" + sealed_payload(alice, r3.dump(), true));
  write_seed("fuzz_sealed", "envelope_bad_nonce",
             "E" + Json{{"eph_pub", envelope["eph_pub"]}, {"nonce", "AAAA"}, {"ct", envelope["ct"]}}.dump());
}

void store_seeds() {
  // 'J': the bytes as they are, in every plain store and a queue entry.
  // 'S': the bytes as a JSON value, sealed into every sealed store and a queue entry.
  write_seed("fuzz_store", "plain_trust", R"(J{"alice":{"ik":"AAAA","verified":true,"ts":1700000000000}})");
  write_seed("fuzz_store", "plain_checkpoint", R"(J{"alice":42,"carol":7})");
  write_seed("fuzz_store", "plain_queue",
             R"(J{"to":"alice","mgid":"0f0e","payload":{"text":"queued"},"attempts":2})");
  write_seed("fuzz_store", "plain_damaged", "J{\"alice\":");
  write_seed("fuzz_store", "sealed_story", R"(S{"12":{"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","ts":1700000000000},"x":1})");
  const Json state = Json::parse(read_text((g_root / "fixtures" / "client_state.json").string()));
  write_seed("fuzz_store", "sealed_prekeys", "S" + state["prekeys"].dump());
  for (const Json& s : state["sessions"]) write_seed("fuzz_store", "sealed_session", "S" + s["record"].dump());
  write_seed("fuzz_store", "sealed_array", "S[1,2,3]");
}

void simple_seeds() {
  write_seed("fuzz_json", "object", R"({"success":true,"user_id":22,"devices":[{"device_id":"b1","n":-1.5e3}]})");
  write_seed("fuzz_json", "nested", R"([[[{"a":[[]]}]],null,"\u00e9\ud83d\ude00",18446744073709551615])");
  write_seed("fuzz_json", "scalars", " \"text with \\\"escapes\\\"\\n\" ");
  write_seed("fuzz_json", "numbers", "[0,-0,1e308,-9223372036854775808,9223372036854775808,0.1]");

  write_seed("fuzz_codec", "base64", "AAECAwQFBgcICQoLDA0ODw==");
  write_seed("fuzz_codec", "hex", "00ff7FaBcd");
  write_seed("fuzz_codec", "base32", "MZXW6YTBOI");
  write_seed("fuzz_codec", "utf8", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xf0\x9f\x98 \xff\xfe tail\xe2\x82");
  write_seed("fuzz_codec", "binary", std::string("\x00\x01\x02\xfd\xfe\xff", 6));

  write_seed("fuzz_render", "markdown", "**bold** _it_ ~~gone~~ `code` [link](https://example.org) https://a.b/c?d=e");
  write_seed("fuzz_render", "table", "| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote\n\n- one\n- two\n\n```\nfenced\n```\n");
  write_seed("fuzz_render", "html", "<b onclick=\"x\">hi</b><script>alert(1)</script><a href=\"javascript:x\">j</a>"
                                    "<img src=\"https://e.org/x.png\"><!-- c --><a href=\"/rel\">r</a>");
  write_seed("fuzz_render", "unicode", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x91\x8b &amp; &lt;tag&gt; \\*x\\*");

  // fuzz_sse: the stream, then eight bytes that choose where it is cut into chunks.
  const std::string cuts = "\x03\x07\x01\x10\x02\x05\x09\x04";
  write_seed("fuzz_sse", "events",
             "event: new_message\ndata: {\"id\":1,\"text\":\"hi\"}\n\n"
             "event: presence\r\ndata: {\"user_id\":22,\"online\":true}\r\n\r\n"
             "event: avatar_updated\ndata: x\n\n: comment\n\n" + cuts);
  write_seed("fuzz_sse", "split_utf8",
             "event:\xc2\xa0msg_deleted\xe2\x80\x83\ndata: {\"t\":\"\xf0\x9f\x98\x80\"}\ndata: {\"id\":2}\n\n"
             "event: chat_cleared\ndata: not Json\n\nevent: unknown\ndata: {}\n\n\xf0\x9f" + cuts);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <fuzz folder>\n");
    return 2;
  }
  g_root = argv[1];
  fs::remove_all(g_root / "corpus");
  client_and_sealed_seeds();
  store_seeds();
  simple_seeds();
  return 0;
}
