// Chunk sealing of one 4 MiB slice (seal, then open) against bare AES-256-GCM on the same bytes
// with the same nonce and associated data, into buffers allocated once.
#include "media/files.hpp"

#include "ratio.hpp"

#include <openssl/evp.h>

namespace {

using orvanta::Bytes;

constexpr std::size_t kSlice = orvanta::kChunkPlainSize;

Bytes filled(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// The slice is sealed and opened in one buffer reserved once, as the upload and the download
// hand theirs over.
void BM_FileChunk(benchmark::State& state) {
  const Bytes key = filled(32, 1), base = filled(8, 2), plain = filled(kSlice, 3);
  Bytes buffer;
  buffer.reserve(kSlice + orvanta::kFileTagSize);
  buffer.assign(plain.begin(), plain.end());
  for (auto _ : state) {
    auto sealed = orvanta::seal_file_chunk(key, base, 7, false, std::move(buffer));
    if (!sealed) state.SkipWithError("seal failed");
    auto back = orvanta::open_file_chunk(key, base, 7, false, std::move(*sealed));
    if (!back) state.SkipWithError("open failed");
    buffer = std::move(*back);
    benchmark::DoNotOptimize(buffer.data());
  }
  if (buffer != plain) state.SkipWithError("round trip changed the slice");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlice));
}
BENCHMARK(BM_FileChunk)->UseRealTime()->Repetitions(5)->MinTime(0.3);

void BM_BareGcmChunk(benchmark::State& state) {
  const Bytes key = filled(32, 1), plain = filled(kSlice, 3);
  Bytes nonce = filled(8, 2);
  nonce.insert(nonce.end(), {0, 0, 0, 7});
  const auto aad = orvanta::file_chunk_aad(7, false);
  Bytes sealed(kSlice + 16), back(kSlice);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  const int n = static_cast<int>(kSlice);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(e, cipher, key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(e, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(e, sealed.data(), &len, plain.data(), n);
    EVP_EncryptFinal_ex(e, sealed.data() + kSlice, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kSlice);
    EVP_DecryptInit_ex2(d, cipher, key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(d, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(d, back.data(), &len, sealed.data(), n);
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kSlice);
    if (EVP_DecryptFinal_ex(d, back.data() + kSlice, &len) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlice));
}
BENCHMARK(BM_BareGcmChunk)->UseRealTime()->Repetitions(5)->MinTime(0.3);

}  // namespace

ORVANTA_RATIO("file_chunk_4m", "BM_FileChunk", "BM_BareGcmChunk", 1.10);
ORVANTA_BENCH_MAIN();
