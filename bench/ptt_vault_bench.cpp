// The push-to-talk and passphrase-vault C functions, as the application calls them. A voice
// frame of 20 ms at 16 kHz is 320 samples; the largest frame holds 8000. The vault figures are
// dominated by Argon2id at the costs lock writes (64 MiB, 3 passes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "brindamel_core.h"

namespace {

// Each of these three constants is 64 hex digits, that is 32 bytes.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kRoomId = "2020202020202020202020202020202020202020202020202020202020202020";
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Takes over a returned string: copies it, frees the original and aborts on null, so an error
// result cannot pass for a fast run.
std::string take(char* text) {
  if (text == nullptr) std::abort();
  std::string out(text);
  brindamel_free_string(text);
  return out;
}

std::string seal_params(std::size_t samples) {
  std::string pcm;
  // Each sample is two bytes in hex, low byte first: "e803" is 0x03e8 = 1000 and "18fc" is 0xfc18
  // = -1000. Index 0 is even, so the wave starts at -1000; 320 samples give 1280 digits.
  for (std::size_t i = 0; i < samples; ++i) pcm += (i % 2) ? "e803" : "18fc";  // +-1000
  // The JSON is joined by hand without escaping, which holds because the inserted values contain
  // hex digits only. The room id also serves as the account.
  return R"({"audio_key":")" + kKey + R"(","device_seed":")" + kSeed + R"(","account":")" +
         kRoomId + R"(","room_id":")" + kRoomId +
         R"(","burst_id":"0102030405060708","seq":1,"flags":0,"ts":1700000000000,"pcm":")" + pcm +
         R"("})";
}

void BM_PttDeriveChannel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(take(brindamel_ptt_derive_channel(kKey.c_str())));
}
BENCHMARK(BM_PttDeriveChannel);

void BM_PttGroupChannelKey(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(take(brindamel_ptt_group_channel_key(kKey.c_str(), "voz", 12)));
}
BENCHMARK(BM_PttGroupChannelKey);

void BM_PttSealFrame(benchmark::State& state) {
  // Built once before the loop, so every pass seals the same parameters and the string building is
  // not timed.
  const std::string params = seal_params(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(take(brindamel_ptt_seal_frame(params.c_str())));
}
BENCHMARK(BM_PttSealFrame)->Arg(320)->Arg(8000);

void BM_PttOpenFrame(benchmark::State& state) {
  // Sealed with the same key and room id that the loop opens it with. The temporary parameter
  // string lives until the end of this full expression, so its c_str() stays valid during the
  // call.
  const std::string frame =
      take(brindamel_ptt_seal_frame(seal_params(static_cast<std::size_t>(state.range(0))).c_str()));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        take(brindamel_ptt_open_frame(kKey.c_str(), kRoomId.c_str(), frame.c_str())));
}
BENCHMARK(BM_PttOpenFrame)->Arg(320)->Arg(8000);

void BM_VaultLock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(take(brindamel_vault_lock(kKey.c_str(), "1234")));
}
// A fixed count of five keeps the run short, since each pass pays for a full Argon2id derivation.
BENCHMARK(BM_VaultLock)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_VaultUnlock(benchmark::State& state) {
  // Locked once with the passphrase that the loop uses, so each pass measures a successful unlock.
  const std::string record = take(brindamel_vault_lock(kKey.c_str(), "1234"));
  for (auto _ : state)
    benchmark::DoNotOptimize(take(brindamel_vault_unlock(record.c_str(), "1234")));
}
BENCHMARK(BM_VaultUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
