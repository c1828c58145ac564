// Master-key unwrapping against one bare PBKDF2 call of the same cost, and the safety number.
#include "orvanta_core/account.hpp"
#include "orvanta_core/safety_numbers.hpp"

#include "ratio.hpp"

#include <openssl/evp.h>

namespace {

using namespace orvanta_core;

// The 28 characters are counted by hand in the PBKDF2 call below, so a new password needs a new
// length there too.
constexpr const char* kPassword = "correct horse battery staple";

// The floor: the 600000 iterations alone, with nothing around them.
void BM_BarePbkdf2(benchmark::State& state) {
  // Only the first three salt bytes are set and the rest are zero, since PBKDF2 does the same work
  // whatever the salt holds.
  uint8_t salt[32] = {1, 2, 3};
  uint8_t out[32];
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(kPassword, 28, salt, sizeof salt, static_cast<int>(account::kPasswordKeyIterations),
                          EVP_sha256(), sizeof out, out) != 1) {
      state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_UnwrapMasterKey(benchmark::State& state) {
  // The key is made and wrapped once before the loop, so the time covers unwrapping alone.
  const SecretBytes mk = account::generate_master_key();
  const std::string wrapped = account::wrap_master_key(mk, kPassword);
  for (auto _ : state) {
    auto back = account::unwrap_master_key(wrapped, kPassword);
    if (!back) state.SkipWithError("unwrap failed");
    benchmark::DoNotOptimize(back->data());
  }
}

void BM_SafetyNumber(benchmark::State& state) {
  Bytes a(32), b(32);
  // The two inputs differ in every byte: a runs from 0 up to 31 and b from 255 down to 224.
  for (std::size_t i = 0; i < 32; ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(255 - i);
  }
  for (auto _ : state) {
    auto groups = safety_numbers::safety_number(a, b);
    benchmark::DoNotOptimize(groups->data());
  }
}

BENCHMARK(BM_BarePbkdf2)->Repetitions(5)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnwrapMasterKey)->Repetitions(5)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SafetyNumber)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The names must match the registered functions; BM_SafetyNumber takes no part in this ratio.
ORVANTA_RATIO("unwrap_master_key", "BM_UnwrapMasterKey", "BM_BarePbkdf2", 1.05);

}  // namespace

ORVANTA_BENCH_MAIN();
