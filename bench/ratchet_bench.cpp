// Ratchet encryption and decryption of a 1 KiB payload on an established session, against the
// primitives each one calls, measured in the same run. The ratchet's own share (header JSON and
// its canonical form, padding, base64 of the ratchet key, the state copy that makes decryption
// transactional) should cost no more than the primitives: ratio at most 2.
#include "orvanta_core/canonical.hpp"
#include "orvanta_core/double_ratchet.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/session.hpp"

#include "ratio.hpp"

#include <vector>

namespace {

using namespace orvanta_core;
namespace dr = orvanta_core::double_ratchet;

constexpr std::size_t kPayload = 1024;

struct Pair {
  dr::RatchetState alice, bob;
  Bytes ad = Bytes(64, 7);
  Bytes payload = Bytes(kPayload, 0x5a);

  Pair() {
    Key32 secret;
    primitives::random_fill(secret.span());
    auto spk = primitives::x25519_generate();
    alice = *dr::init_initiator(secret, spk.public_key);
    bob = dr::init_responder(secret, spk.private_key, spk.public_key);
    // Establish: both sides have sent and received once.
    auto first = send(alice);
    (void)dr::decrypt(bob, first.header, first.ciphertext, ad);
    auto reply = send(bob);
    (void)dr::decrypt(alice, reply.header, reply.ciphertext, ad);
  }

  dr::Encrypted send(dr::RatchetState& from) {
    auto padded = session::pad_payload(payload);
    return *dr::encrypt(from, *padded, ad);
  }
};

// Inputs of the primitives-only runs, shaped like the ratchet's: a 2048-byte padded payload
// and associated data as long as the session's plus one header.
struct PrimitiveInputs {
  Key32 chain;
  Bytes padded = Bytes(*session::padded_size(kPayload), 0x5a);
  Bytes ad;
  Bytes ciphertext;
  Key32 root;
  primitives::X25519KeyPair own = primitives::x25519_generate();
  Array32 peer = primitives::x25519_generate().public_key;

  PrimitiveInputs() {
    primitives::random_fill(chain.span());
    primitives::random_fill(root.span());
    Pair p;
    auto m = p.send(p.alice);
    ad = dr::header_ad(p.ad, m.header);
    auto [next, mk] = primitives::chain_step(chain);
    ciphertext = primitives::message_encrypt(mk, padded, ad);
  }
};

void BM_RatchetEncrypt(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto padded = session::pad_payload(p.payload);
    auto out = dr::encrypt(p.alice, *padded, p.ad);
    benchmark::DoNotOptimize(out->ciphertext.data());
  }
}

void BM_PrimitivesEncrypt(benchmark::State& state) {
  PrimitiveInputs in;
  for (auto _ : state) {
    auto [next, mk] = primitives::chain_step(in.chain);
    Bytes ct = primitives::message_encrypt(mk, in.padded, in.ad);
    benchmark::DoNotOptimize(ct.data());
    benchmark::DoNotOptimize(next.data());
  }
}

// In order on one chain: messages are made ahead in batches, outside the timing.
void BM_RatchetDecrypt(benchmark::State& state) {
  Pair p;
  std::vector<dr::Encrypted> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 1000; ++i) batch.push_back(p.send(p.alice));
      next = 0;
      state.ResumeTiming();
    }
    const auto& m = batch[next++];
    auto out = dr::decrypt(p.bob, m.header, m.ciphertext, p.ad);
    if (!out.ok()) state.SkipWithError("decrypt failed");
    auto payload = session::unpad_payload(out.plaintext);
    benchmark::DoNotOptimize(payload->data());
  }
}

void BM_PrimitivesDecrypt(benchmark::State& state) {
  PrimitiveInputs in;
  for (auto _ : state) {
    auto [next, mk] = primitives::chain_step(in.chain);
    auto pt = primitives::message_decrypt(mk, in.ciphertext, in.ad);
    if (!pt) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(pt->data());
    benchmark::DoNotOptimize(next.data());
  }
}

// Every message carries a new ratchet key: the replies that make it so are outside the timing.
void BM_RatchetDecryptNewKey(benchmark::State& state) {
  Pair p;
  auto m = p.send(p.alice);
  for (auto _ : state) {
    auto out = dr::decrypt(p.bob, m.header, m.ciphertext, p.ad);
    if (!out.ok()) state.SkipWithError("decrypt failed");
    auto payload = session::unpad_payload(out.plaintext);
    benchmark::DoNotOptimize(payload->data());
    state.PauseTiming();
    auto reply = p.send(p.bob);
    (void)dr::decrypt(p.alice, reply.header, reply.ciphertext, p.ad);
    m = p.send(p.alice);
    state.ResumeTiming();
  }
}

// The primitives of a decryption with a ratchet step: two X25519 agreements, one fresh key
// pair, two root-key derivations, one chain step and the message decryption.
void BM_PrimitivesDecryptNewKey(benchmark::State& state) {
  PrimitiveInputs in;
  for (auto _ : state) {
    auto d1 = primitives::x25519_dh(in.own.private_key, in.peer);
    auto [rk1, ckr] = primitives::root_kdf(in.root, *d1);
    auto fresh = primitives::x25519_generate();
    auto d2 = primitives::x25519_dh(fresh.private_key, in.peer);
    auto [rk2, cks] = primitives::root_kdf(rk1, *d2);
    benchmark::DoNotOptimize(cks.data());
    benchmark::DoNotOptimize(rk2.data());
    benchmark::DoNotOptimize(ckr.data());
    auto [next, mk] = primitives::chain_step(in.chain);
    auto pt = primitives::message_decrypt(mk, in.ciphertext, in.ad);
    if (!pt) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(pt->data());
  }
}

void settings(benchmark::internal::Benchmark* b) { b->Repetitions(5)->ReportAggregatesOnly(false)->MinTime(0.1); }

BENCHMARK(BM_RatchetEncrypt)->Apply(settings);
BENCHMARK(BM_PrimitivesEncrypt)->Apply(settings);
BENCHMARK(BM_RatchetDecrypt)->Apply(settings);
BENCHMARK(BM_PrimitivesDecrypt)->Apply(settings);
BENCHMARK(BM_RatchetDecryptNewKey)->Apply(settings);
BENCHMARK(BM_PrimitivesDecryptNewKey)->Apply(settings);

ORVANTA_RATIO("ratchet_encrypt_1k", "BM_RatchetEncrypt", "BM_PrimitivesEncrypt", 2.0);
ORVANTA_RATIO("ratchet_decrypt_1k", "BM_RatchetDecrypt", "BM_PrimitivesDecrypt", 2.0);
ORVANTA_RATIO("ratchet_decrypt_1k_new_key", "BM_RatchetDecryptNewKey", "BM_PrimitivesDecryptNewKey", 2.0);

}  // namespace

ORVANTA_BENCH_MAIN();
