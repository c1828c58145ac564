// Message and sealed-value encryption against bare AES-256-GCM on the same buffer.
#include "orvanta_core/primitives.hpp"

#include "ratio.hpp"

#include <openssl/evp.h>

namespace {

using namespace orvanta_core;

// Byte i holds the value i, so all three benchmarks work with the same key on every run.
Key32 fixed_key() {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// One encrypt and one decrypt with the plain EVP interface: the cost floor of our wrappers.
void BM_BareGcm(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Key32 key = fixed_key();
  const uint8_t iv[12] = {1, 2, 3};
  // The buffers are allocated once, so the timed loop pays for no output allocation. GCM
  // ciphertext is as long as its plaintext, so ct needs exactly n bytes and the tag stays apart.
  Bytes pt(n, 0x5a), ct(n), back(n);
  uint8_t tag[16];
  // Fetched once before the loop, which keeps the algorithm lookup out of the timing.
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  for (auto _ : state) {
    int len = 0;
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(e, cipher, key.data(), iv, nullptr);
    EVP_EncryptUpdate(e, ct.data(), &len, pt.data(), static_cast<int>(n));
    // For GCM this writes no bytes, so a pointer just past ct is enough. It completes the tag, so
    // it must come before GET_TAG.
    EVP_EncryptFinal_ex(e, ct.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex2(d, cipher, key.data(), iv, nullptr);
    EVP_DecryptUpdate(d, back.data(), &len, ct.data(), static_cast<int>(n));
    // The expected tag has to be set before the final call, which compares it and returns 1 only
    // on a match.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(d, back.data() + n, &len) != 1) state.SkipWithError("tag mismatch");
    EVP_CIPHER_CTX_free(d);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Unlike the bare run, this one also authenticates 64 bytes of associated data and gets its
// results in new buffers, so the ratio includes both costs.
void BM_MessageCipher(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Key32 mk = fixed_key();
  const Bytes pt(n, 0x5a), ad(64, 1);
  for (auto _ : state) {
    Bytes ct = primitives::message_encrypt(mk, pt, ad);
    auto back = primitives::message_decrypt(mk, ct, ad);
    if (!back) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Key32 key = fixed_key();
  const Bytes pt(n, 0x5a);
  for (auto _ : state) {
    Bytes sealed = primitives::aead_seal(key, pt);
    auto back = primitives::aead_open(key, sealed);
    if (!back) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Each Arg becomes a name suffix (64 * 1024 gives "/65536") that the ratio lines below must repeat
// exactly, or their value is NaN. The five repetitions must be reported singly because BestTimes
// skips aggregates.
void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {64, 1024, 64 * 1024, 1024 * 1024}) b->Arg(n);
  b->Repetitions(5)->ReportAggregatesOnly(false)->MinTime(0.05);
}

BENCHMARK(BM_BareGcm)->Apply(sizes);
BENCHMARK(BM_MessageCipher)->Apply(sizes);
BENCHMARK(BM_SealOpen)->Apply(sizes);

// A goal of 0 prints as "goal none".
ORVANTA_RATIO("message_cipher_64", "BM_MessageCipher/64", "BM_BareGcm/64", 0);
ORVANTA_RATIO("message_cipher_1k", "BM_MessageCipher/1024", "BM_BareGcm/1024", 0);
ORVANTA_RATIO("message_cipher_64k", "BM_MessageCipher/65536", "BM_BareGcm/65536", 1.25);
ORVANTA_RATIO("message_cipher_1m", "BM_MessageCipher/1048576", "BM_BareGcm/1048576", 1.1);
ORVANTA_RATIO("aead_seal_open_64", "BM_SealOpen/64", "BM_BareGcm/64", 0);
ORVANTA_RATIO("aead_seal_open_1k", "BM_SealOpen/1024", "BM_BareGcm/1024", 0);
ORVANTA_RATIO("aead_seal_open_64k", "BM_SealOpen/65536", "BM_BareGcm/65536", 1.25);
ORVANTA_RATIO("aead_seal_open_1m", "BM_SealOpen/1048576", "BM_BareGcm/1048576", 1.1);

}  // namespace

ORVANTA_BENCH_MAIN();
