// Cost of the identity, phrase and envelope functions as the application calls them: through the
// C interface, result allocation and release included.
#include <benchmark/benchmark.h>

#include <string>

#include "brindamel_core.h"

namespace {

const char* const kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// X25519 public key of kSeed taken as a secret.
const char* const kPublic = "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f";
const char* const kAccountKey = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";

// Releases a result and keeps the call from being optimised away.
void consume(char* result) {
  benchmark::DoNotOptimize(result);
  brindamel_free_string(result);
}

std::string take(char* result) {
  std::string text = result ? result : "";
  brindamel_free_string(result);
  return text;
}

std::string plaintext(const benchmark::State& state) {
  return std::string(static_cast<std::size_t>(state.range(0)), 'a');
}

void BM_GenerateIdentity(benchmark::State& state) {
  for (auto _ : state) consume(brindamel_generate_identity());
}
void BM_ImportIdentity(benchmark::State& state) {
  for (auto _ : state) consume(brindamel_import_identity(kSeed));
}
void BM_GenerateX25519Keypair(benchmark::State& state) {
  for (auto _ : state) consume(brindamel_generate_x25519_keypair());
}
void BM_SignMessage(benchmark::State& state) {
  const auto message = plaintext(state);
  for (auto _ : state) consume(brindamel_sign_message(kSeed, message.c_str()));
}
void BM_VerifySignature(benchmark::State& state) {
  const auto message = plaintext(state);
  const auto sig = take(brindamel_sign_message(kSeed, message.c_str()));
  for (auto _ : state)
    benchmark::DoNotOptimize(brindamel_verify_signature(kAccountKey, message.c_str(), sig.c_str()));
}
void BM_SeedToMnemonic(benchmark::State& state) {
  for (auto _ : state) consume(brindamel_seed_to_mnemonic(kSeed));
}
void BM_MnemonicToSeed(benchmark::State& state) {
  const auto phrase = take(brindamel_seed_to_mnemonic(kSeed));
  for (auto _ : state) consume(brindamel_mnemonic_to_seed(phrase.c_str()));
}
void BM_BackupKey(benchmark::State& state) {
  for (auto _ : state) consume(brindamel_backup_key(kSeed));
}
void BM_ComputeSafetyNumbers(benchmark::State& state) {
  for (auto _ : state) consume(brindamel_compute_safety_numbers(kAccountKey, kPublic));
}
void BM_Encrypt(benchmark::State& state) {
  const auto text = plaintext(state);
  for (auto _ : state) consume(brindamel_encrypt(kPublic, text.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_Decrypt(benchmark::State& state) {
  const auto sealed = take(brindamel_encrypt(kPublic, plaintext(state).c_str()));
  for (auto _ : state) consume(brindamel_decrypt(kSeed, sealed.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_EncryptSymmetric(benchmark::State& state) {
  const auto text = plaintext(state);
  for (auto _ : state) consume(brindamel_encrypt_symmetric(kSeed, text.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_DecryptSymmetric(benchmark::State& state) {
  const auto sym = take(brindamel_encrypt_symmetric(kSeed, plaintext(state).c_str()));
  for (auto _ : state) consume(brindamel_decrypt_symmetric(kSeed, sym.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The legacy record costs a JSON parse of one integer per byte.
void BM_DecryptSymmetricLegacy(benchmark::State& state) {
  const auto sym = take(brindamel_encrypt_symmetric(kSeed, plaintext(state).c_str()));
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  unsigned acc = 0;
  int bits = 0;
  for (char c : sym.substr(3)) {
    acc = (acc << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      body.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  auto array = [&](std::size_t from, std::size_t to) {
    std::string out = "[";
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out += ',';
      out += std::to_string(static_cast<unsigned char>(body[i]));
    }
    out += ']';
    return out;
  };
  const std::string record =
      "{\"nonce\":" + array(0, 12) + ",\"ciphertext\":" + array(12, body.size()) + "}";
  for (auto _ : state) consume(brindamel_decrypt_symmetric(kSeed, record.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_GenerateIdentity);
BENCHMARK(BM_ImportIdentity);
BENCHMARK(BM_GenerateX25519Keypair);
BENCHMARK(BM_SignMessage)->Arg(64)->Arg(4096);
BENCHMARK(BM_VerifySignature)->Arg(64)->Arg(4096);
BENCHMARK(BM_SeedToMnemonic);
BENCHMARK(BM_MnemonicToSeed);
BENCHMARK(BM_BackupKey);
BENCHMARK(BM_ComputeSafetyNumbers);
BENCHMARK(BM_Encrypt)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Decrypt)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_EncryptSymmetric)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_DecryptSymmetric)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_DecryptSymmetricLegacy)->Arg(64)->Arg(4096);
BENCHMARK_MAIN();
