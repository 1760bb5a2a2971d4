// ML-KEM-768 operations and the hybrid envelope's C functions. The ML-KEM figures are compared
// with bench/mlkem_python_bench.py, which times the Python cryptography package on the same
// operations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "brindamel_core.h"
#include "crypto/mlkem.h"
#include "crypto/random.h"

using namespace brindamel::crypto;

namespace {

// Building one draws a random seed and derives a matching key pair, so each benchmark starts from
// valid keys before its timed loop.
struct Keys {
  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  mlkem::Seed seed;
  Keys() {
    random_bytes(seed.data(), seed.size());
    mlkem::generate_key(seed, ek, dk);
  }
};

// Copies the C string and then frees it with the library's own function. A null result aborts, so
// a failing call is never timed as if it had worked. Inside a timed loop, the copy and the free
// are part of the figure.
std::string take(char* text) {
  if (text == nullptr) std::abort();
  std::string out(text);
  brindamel_free_string(text);
  return out;
}

void BM_MlkemKeygen(benchmark::State& state) {
  Keys keys;
  for (auto _ : state) {
    // Reuses the stored seed and overwrites the same buffers, so drawing randomness for the seed
    // is not timed.
    mlkem::generate_key(keys.seed, keys.ek, keys.dk);
    benchmark::DoNotOptimize(keys.ek.data());
  }
}
BENCHMARK(BM_MlkemKeygen);

// From the encoded key, with its input check, as a sender sees it.
void BM_MlkemEncaps(benchmark::State& state) {
  Keys keys;
  mlkem::Ciphertext c;
  mlkem::SharedSecret k;
  for (auto _ : state) {
    mlkem::encapsulate(keys.ek, c, k);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_MlkemEncaps);

// From the encoded decapsulation key, with its hash check.
void BM_MlkemDecaps(benchmark::State& state) {
  Keys keys;
  mlkem::Ciphertext c;
  mlkem::SharedSecret k;
  // One encapsulation before the loop supplies a ciphertext that belongs to this key; the loop
  // then opens it again and again.
  mlkem::encapsulate(keys.ek, c, k);
  for (auto _ : state) {
    auto key = mlkem::decapsulate(keys.dk, c);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_MlkemDecaps);

void BM_GenerateHybridIdentity(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(take(brindamel_generate_hybrid_identity()));
}
BENCHMARK(BM_GenerateHybridIdentity);

struct Recipient {
  std::string x25519_public, mlkem_public, x25519_secret, mlkem_seed;
  Recipient() {
    // The identity arrives as JSON text holding hex strings. They are kept as strings because the
    // envelope functions take them in that form.
    const auto bundle = nlohmann::json::parse(take(brindamel_generate_hybrid_identity()));
    x25519_public = bundle["x25519_public_hex"];
    mlkem_public = bundle["ml_kem_public_hex"];
    x25519_secret = bundle["x25519_secret_hex"];
    mlkem_seed = bundle["ml_kem_seed_hex"];
  }
};

void BM_EncryptHybrid(benchmark::State& state) {
  Recipient r;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state)
    benchmark::DoNotOptimize(
        take(brindamel_encrypt_hybrid(r.x25519_public.c_str(), r.mlkem_public.c_str(), text.c_str())));
}
// The two text lengths are 256 times apart, which helps to tell the fixed cost from the cost that
// grows with the text.
BENCHMARK(BM_EncryptHybrid)->Arg(64)->Arg(16384);

void BM_DecryptHybrid(benchmark::State& state) {
  Recipient r;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  // Encrypted once, outside the loop, for the same recipient whose secrets are used below; a
  // refused envelope would return null and abort in take.
  const std::string envelope =
      take(brindamel_encrypt_hybrid(r.x25519_public.c_str(), r.mlkem_public.c_str(), text.c_str()));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        take(brindamel_decrypt_hybrid(r.x25519_secret.c_str(), r.mlkem_seed.c_str(), envelope.c_str())));
}
BENCHMARK(BM_DecryptHybrid)->Arg(64)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
