// A login's finish against one bare Argon2id evaluation with the same parameters: the
// protocol around the key stretching should stay small beside it.
#include "orvanta_core/opaque_server.hpp"

#include "ratio.hpp"

#include <sodium.h>

namespace {

using namespace orvanta_core;

void BM_BareArgon2id(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const uint8_t input[64] = {1, 2, 3};
  const uint8_t salt[crypto_pwhash_SALTBYTES] = {};
  uint8_t out[64];
  for (auto _ : state) {
    // crypto_pwhash takes its memory limit in bytes, hence the KiB constant times 1024. It returns
    // nonzero when it cannot finish, for example when that memory cannot be allocated.
    if (crypto_pwhash(out, sizeof out, reinterpret_cast<const char*>(input), sizeof input, salt,
                      opaque::kArgon2Passes, opaque::kArgon2MemoryKiB * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash failed");
    }
    benchmark::DoNotOptimize(out);
  }
}

// The server side is prepared once; login_finish is pure, so every iteration repeats it.
void BM_LoginFinish(benchmark::State& state) {
  const ByteView password = as_bytes("correct horse battery staple");
  const opaque::KeyPair server = opaque::generate_server_key_pair();
  // Registration and KE2 below must get the same seed and id: the server derives the user's OPRF
  // key from them, and a different key would make login_finish fail.
  const Bytes oprf_seed(64, 0x5e);
  const ByteView id = as_bytes("alice");
  const auto reg = registration_start(password);
  auto response = opaque::create_registration_response(reg.request, server.public_key, id, oprf_seed);
  // A failed response is passed on as the record's error, so the one check below covers both
  // registration steps.
  auto record = response ? registration_finish(password, reg.state, *response)
                         : Result<RegistrationFinish>(std::unexpected(response.error()));
  if (!record) {
    state.SkipWithError("registration failed");
    return;
  }
  const auto login = login_start(password);
  // Made once outside the loop, so the server's work is not counted in the measured time.
  auto ke2 = opaque::generate_ke2({}, server, record->record, id, oprf_seed, login.request, {});
  if (!ke2) {
    state.SkipWithError("KE2 failed");
    return;
  }
  for (auto _ : state) {
    auto fin = login_finish(password, login.state, ke2->ke2);
    if (!fin) state.SkipWithError("login_finish failed");
    benchmark::DoNotOptimize(fin->finalization.data());
  }
}

BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.3);
BENCHMARK(BM_LoginFinish)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.3);

// If the bare evaluation takes 100 ms, a limit of 1.05 leaves 5 ms for the rest of login_finish.
ORVANTA_RATIO("opaque_login_finish", "BM_LoginFinish", "BM_BareArgon2id", 1.05);

}  // namespace

ORVANTA_BENCH_MAIN()
