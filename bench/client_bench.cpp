// The client and wire layers against the double ratchet and primitives they call, measured in
// the same run: per device, encrypt_for_user and receive_message should cost at most 1.5x the
// ratchet's own encrypt and decrypt.
#include "orvanta_core/account.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/double_ratchet.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/session.hpp"

#include "ratio.hpp"

#include <string>
#include <vector>

namespace {

using namespace orvanta_core;
using nlohmann::json;
namespace p = orvanta_core::primitives;

const std::string kText(1024, 'x');


client::Client make(const std::string& login, const std::string& device, const SecretBytes& mk) {
  return std::move(*client::init_client(mk, device, login, 1, std::nullopt));
}

// reply publishes the keys of the given devices of one account.
json reply(std::vector<client::Client*> devices) {
  const json id = client::identity_publication(*devices[0]);
  const json keys = json::parse(id["public_key"].get<std::string>());
  json list = json::array();
  for (client::Client* c : devices) {
    const json dev = client::device_publication(*c, "bench");
    const json spk = client::signed_prekey_publication(*c, false);
    const json opk = client::prekeys_publication(*c, 1)["prekeys"][0];
    list.push_back(json{{"device_id", c->device_id}, {"dev_ik", dev["dev_ik"]},
                        {"dev_ik_signature", dev["dev_ik_signature"]}, {"spk_id", spk["spk_id"]},
                        {"spk", spk["public_key"]}, {"spk_signature", spk["signature"]},
                        {"opk_id", opk["opk_id"]}, {"opk", opk["public_key"]}});
  }
  return json{{"identity", {{"ik", keys["x25519"]}, {"sik", keys["ed25519"]}, {"identity_signature", id["signature"]}}},
              {"user_id", 2},
              {"devices", list}};
}

json message_from(const client::Client& c, const json& wire) {
  return json{{"sender_login", c.login}, {"sender_device_id", c.device_id}, {"wire", wire}};
}

// Established is alice with sessions to n devices of bob, every one past its first reply.
struct Established {
  SecretBytes amk = account::generate_master_key(), bmk = account::generate_master_key();
  client::Client alice = make("alice", "a1", amk);
  std::vector<client::Client> bobs;
  json bob_reply;

  explicit Established(int n) {
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(i);
      id.insert(0, 1, 'b');  // not "b" + ...: g++ 12 warns falsely (-Wrestrict) on that at -O3
      bobs.push_back(make("bob", id, bmk));
    }
    std::vector<client::Client*> ptrs;
    for (auto& b : bobs) ptrs.push_back(&b);
    bob_reply = reply(ptrs);
    const json alice_reply = reply({&alice});
    auto first = *client::encrypt_for_user(alice, "bob", as_bytes(kText), bob_reply, nullptr);
    for (std::size_t i = 0; i < bobs.size(); ++i) {
      (void)*client::receive_message(bobs[i], message_from(alice, first[i].wire));
      auto back = *client::encrypt_for_user(bobs[i], "alice", as_bytes(kText), alice_reply, nullptr);
      (void)*client::receive_message(alice, message_from(bobs[i], back[0].wire));
    }
  }
};

std::string text_payload() { return json{{"text", kText}}.dump(); }

void BM_EncryptForUser(benchmark::State& state) {
  Established e(static_cast<int>(state.range(0)));
  const std::string payload = text_payload();
  for (auto _ : state) {
    auto env = client::encrypt_for_user(e.alice, "bob", as_bytes(payload), e.bob_reply, nullptr);
    if (!env || (*env)[0].wire["type"] != "ratchet") state.SkipWithError("not an established session");
    benchmark::DoNotOptimize(env->data());
  }
}

// The ratchet's own encryption of the same padded payload, once per device.
void BM_RatchetEncrypt(benchmark::State& state) {
  Established e(static_cast<int>(state.range(0)));
  const std::string payload = text_payload();
  const SecretBytes padded = *session::pad_payload(as_bytes(payload));
  std::vector<session::SessionRecord*> records;
  for (auto& [key, rec] : e.alice.sessions.sessions) records.push_back(&rec);
  for (auto _ : state) {
    for (session::SessionRecord* rec : records) {
      auto out = double_ratchet::encrypt(rec->ratchet, padded, rec->ad);
      benchmark::DoNotOptimize(out->ciphertext.data());
    }
  }
}

// Incoming is one 1 KiB text message from alice and bob's state before it arrives: on the
// current receiving chain, or opening a new chain (one DH ratchet step).
struct Incoming {
  Established e{1};
  json msg;
  client::Client bob_before;

  explicit Incoming(bool new_chain) {
    const std::string payload = text_payload();
    auto first = *client::encrypt_for_user(e.alice, "bob", as_bytes(payload), e.bob_reply, nullptr);
    if (!new_chain) {
      (void)*client::receive_message(e.bobs[0], message_from(e.alice, first[0].wire));
      first = *client::encrypt_for_user(e.alice, "bob", as_bytes(payload), e.bob_reply, nullptr);
    }
    msg = message_from(e.alice, first[0].wire);
    bob_before = e.bobs[0];
  }
};

// time_receive measures receive_message alone: the copy of the receiver's state it starts
// from and the release of the changed state stay outside the timing.
void time_receive(benchmark::State& state, const client::Client& before, const json& msg) {
  for (auto _ : state) {
    state.PauseTiming();
    client::Client bob = before;
    state.ResumeTiming();
    auto got = client::receive_message(bob, msg);
    if (!got) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(got->payload);
    state.PauseTiming();
    { client::Client gone = std::move(bob); }
    state.ResumeTiming();
  }
}

void BM_ReceiveMessage(benchmark::State& state) {
  Incoming in(state.range(0) != 0);
  time_receive(state, in.bob_before, in.msg);
}

// The ratchet's own decryption of the same message, header and ciphertext already read.
void BM_RatchetDecrypt(benchmark::State& state) {
  Incoming in(state.range(0) != 0);
  const json& header = in.msg["wire"]["header"];
  const Bytes ciphertext = *codec::base64_decode(in.msg["wire"]["ciphertext"].get<std::string>());
  const session::SessionRecord& receiver = in.bob_before.sessions.sessions.begin()->second;
  for (auto _ : state) {
    state.PauseTiming();
    double_ratchet::RatchetState st = receiver.ratchet;
    state.ResumeTiming();
    auto out = double_ratchet::decrypt(st, header, ciphertext, receiver.ad);
    if (!out.ok()) {
      state.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.plaintext.data());
    state.PauseTiming();
    { double_ratchet::RatchetState gone = std::move(st); }
    state.ResumeTiming();
  }
}

// First contact: X3DH and the first ratchet message, on each side.
void BM_FirstContactSend(benchmark::State& state) {
  Established e(1);
  const std::string payload = text_payload();
  for (auto _ : state) {
    state.PauseTiming();
    e.alice.sessions.sessions.clear();
    state.ResumeTiming();
    auto env = client::encrypt_for_user(e.alice, "bob", as_bytes(payload), e.bob_reply, nullptr);
    if (!env || (*env)[0].wire["type"] != "x3dh-init") state.SkipWithError("no first contact");
    benchmark::DoNotOptimize(env->data());
  }
}

void BM_FirstContactReceive(benchmark::State& state) {
  Established e(1);
  const std::string payload = text_payload();
  e.alice.sessions.sessions.clear();
  const json fresh_reply = reply({&e.bobs[0]});  // a one-time prekey bob still holds
  const json wire = (*client::encrypt_for_user(e.alice, "bob", as_bytes(payload), fresh_reply, nullptr))[0].wire;
  const json msg = message_from(e.alice, wire);
  const client::Client snapshot = e.bobs[0];
  time_receive(state, snapshot, msg);
}

// The primitives of a first send: two signature checks, an ephemeral and a ratchet key pair,
// five X25519 agreements, the X3DH HKDF, one root step, one chain step, one AES-GCM.
void BM_FirstContactSendPrimitives(benchmark::State& state) {
  const auto sik = p::ed25519_keypair_from_seed(Key32::from_span(p::random_bytes(32)));
  const auto peer = p::x25519_generate();
  const auto sig = p::ed25519_sign(sik.seed, peer.public_key);
  const SecretBytes padded = *session::pad_payload(as_bytes(text_payload()));
  const Bytes ad(64, 3);
  for (auto _ : state) {
    bool ok = p::ed25519_verify(sik.public_key, peer.public_key, sig) &&
              p::ed25519_verify(sik.public_key, peer.public_key, sig);
    const auto ek = p::x25519_generate();
    const auto own = p::x25519_generate();
    Bytes ikm(32, 0xFF);
    for (int i = 0; i < 4; ++i) {
      const Key32 d = *p::x25519_dh(ek.private_key, peer.public_key);
      ikm.insert(ikm.end(), d.begin(), d.end());
    }
    const Key32 sk = Key32::from_span(p::hkdf_sha256(ikm, Bytes(32, 0), "OrvantaChats/X3DH/v1", 32));
    const Key32 d5 = *p::x25519_dh(own.private_key, peer.public_key);
    auto [rk, ck] = p::root_kdf(sk, d5);
    auto [next, mk] = p::chain_step(ck);
    Bytes ct = p::message_encrypt(mk, padded, ad);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(ct.data());
  }
}

// The primitives of a first receipt: one signature check, four X25519 for X3DH and the HKDF,
// then the ratchet step (two agreements, a key pair, two root steps), a chain step, AES-GCM.
void BM_FirstContactReceivePrimitives(benchmark::State& state) {
  const auto sik = p::ed25519_keypair_from_seed(Key32::from_span(p::random_bytes(32)));
  const auto peer = p::x25519_generate();
  const auto sig = p::ed25519_sign(sik.seed, peer.public_key);
  const SecretBytes padded = *session::pad_payload(as_bytes(text_payload()));
  const Bytes ad(64, 3);
  const Key32 mk0 = Key32::from_span(p::random_bytes(32));
  const Bytes ct = p::message_encrypt(mk0, padded, ad);
  for (auto _ : state) {
    bool ok = p::ed25519_verify(sik.public_key, peer.public_key, sig);
    Bytes ikm(32, 0xFF);
    for (int i = 0; i < 4; ++i) {
      const Key32 d = *p::x25519_dh(peer.private_key, peer.public_key);
      ikm.insert(ikm.end(), d.begin(), d.end());
    }
    const Key32 sk = Key32::from_span(p::hkdf_sha256(ikm, Bytes(32, 0), "OrvantaChats/X3DH/v1", 32));
    const Key32 d1 = *p::x25519_dh(peer.private_key, peer.public_key);
    auto [rk, ckr] = p::root_kdf(sk, d1);
    const auto fresh = p::x25519_generate();
    const Key32 d2 = *p::x25519_dh(fresh.private_key, peer.public_key);
    auto [rk2, cks] = p::root_kdf(rk, d2);
    auto [next, mk] = p::chain_step(ckr);
    auto back = p::message_decrypt(mk0, ct, ad);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(mk);
    benchmark::DoNotOptimize(back->data());
  }
}

// Parts of the layers' own cost, for reading the ratios: the base64 of one 1 KiB message's
// ciphertext both ways, and the JSON read of its payload.
void BM_CiphertextBase64Encode(benchmark::State& state) {
  const Bytes ct = p::random_bytes(2048 + 16);
  for (auto _ : state) {
    std::string text = codec::base64_encode(ct);
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_CiphertextBase64Decode(benchmark::State& state) {
  const std::string text = codec::base64_encode(p::random_bytes(2048 + 16));
  for (auto _ : state) {
    auto back = codec::base64_decode(text);
    benchmark::DoNotOptimize(back->data());
  }
}

void BM_PayloadParse(benchmark::State& state) {
  const std::string payload = text_payload();
  for (auto _ : state) {
    auto parsed = orvanta_core::json::parse(payload);
    benchmark::DoNotOptimize(parsed);
  }
}

void devices(benchmark::internal::Benchmark* b) {
  for (int n : {1, 4, 16}) b->Arg(n);
  b->Repetitions(3)->MinTime(0.1);
}

BENCHMARK(BM_EncryptForUser)->Apply(devices);
BENCHMARK(BM_RatchetEncrypt)->Apply(devices);
BENCHMARK(BM_ReceiveMessage)->Arg(0)->Arg(1)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_RatchetDecrypt)->Arg(0)->Arg(1)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_CiphertextBase64Encode)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_CiphertextBase64Decode)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_PayloadParse)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_FirstContactSend)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_FirstContactSendPrimitives)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_FirstContactReceive)->Repetitions(3)->MinTime(0.1);
BENCHMARK(BM_FirstContactReceivePrimitives)->Repetitions(3)->MinTime(0.1);

ORVANTA_RATIO("encrypt_for_user_1", "BM_EncryptForUser/1", "BM_RatchetEncrypt/1", 1.5);
ORVANTA_RATIO("encrypt_for_user_4", "BM_EncryptForUser/4", "BM_RatchetEncrypt/4", 1.5);
ORVANTA_RATIO("encrypt_for_user_16", "BM_EncryptForUser/16", "BM_RatchetEncrypt/16", 1.5);
ORVANTA_RATIO("receive_message_1k", "BM_ReceiveMessage/0", "BM_RatchetDecrypt/0", 1.5);
ORVANTA_RATIO("receive_message_1k_new_chain", "BM_ReceiveMessage/1", "BM_RatchetDecrypt/1", 1.5);
ORVANTA_RATIO("first_contact_send", "BM_FirstContactSend", "BM_FirstContactSendPrimitives", 0);
ORVANTA_RATIO("first_contact_receive", "BM_FirstContactReceive", "BM_FirstContactReceivePrimitives", 0);

}  // namespace

ORVANTA_BENCH_MAIN();
