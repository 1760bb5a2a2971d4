// Cost of X3DH and the Double Ratchet through the C interface (snapshot parsing and writing and
// result allocation included), next to the bare primitive sequence each message needs, so that
// the overhead of the stateless snapshot form can be read off directly.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "brindamel_core.h"
#include "brindamel_labels.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "crypto/random.h"

namespace {

using namespace brindamel;

const char* const kShared = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const kSecretA = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const char* const kSecretB = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
const char* const kSecretP = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// A typical inner packet is a short JSON text.
const std::string kPlaintext(200, 'm');

void consume(char* result) {
  if (result == nullptr) std::abort();  // a benchmark of a failing call measures nothing
  benchmark::DoNotOptimize(result);
  brindamel_free_string(result);
}

std::string take(char* result) {
  if (result == nullptr) std::abort();
  std::string text = result;
  brindamel_free_string(result);
  return text;
}

std::string public_of(const char* secret_hex) {
  const auto secret = crypto::hex_secret<32>(secret_hex);
  return crypto::to_hex(crypto::x25519_public(secret.data()));
}

struct Step {
  std::string session;
  std::string message;  // as a JSON string literal, ready for decrypt
};

Step encrypt(const std::string& session) {
  const auto j = nlohmann::ordered_json::parse(
      take(brindamel_ratchet_encrypt(session.c_str(), kPlaintext.c_str())));
  return {j["updated_session"].dump(), nlohmann::ordered_json(j["message"]).dump()};
}

std::string decrypt(const std::string& session, const std::string& literal) {
  const auto j = nlohmann::ordered_json::parse(
      take(brindamel_ratchet_decrypt(session.c_str(), literal.c_str())));
  return j["updated_session"].dump();
}

// The states of one conversation that the benchmarks start from.
struct Conversation {
  std::string alice_sent;      // Alice after sending her first two messages
  std::string bob_fresh;       // Bob before anything arrived
  std::string bob_received;    // Bob after Alice's first message (his reply turns nothing more)
  std::string first;           // Alice's message 0: turns Bob's ratchet
  std::string second;          // Alice's message 1: same chain as message 0
  std::string bob_with_500;    // Bob holding 500 stored keys
  std::string late;            // a message on Bob's current chain while he holds them
};

const Conversation& conversation() {
  static const Conversation c = [] {
    Conversation c;
    std::string alice = take(brindamel_ratchet_init_alice(kShared, public_of(kSecretP).c_str()));
    c.bob_fresh = take(brindamel_ratchet_init_bob(kShared, kSecretP));
    Step s0 = encrypt(alice);
    Step s1 = encrypt(s0.session);
    c.alice_sent = s1.session;
    c.first = s0.message;
    c.second = s1.message;
    c.bob_received = decrypt(c.bob_fresh, c.first);

    std::string sender = c.alice_sent;
    std::string last;
    for (int i = 0; i < 501; ++i) {
      Step s = encrypt(sender);
      sender = s.session;
      last = s.message;
    }
    c.bob_with_500 = decrypt(c.bob_received, last);  // skips messages 1..500, stores 500 keys
    c.late = encrypt(sender).message;
    return c;
  }();
  return c;
}

// --- Through the C interface -----------------------------------------------------------------

void BM_X3dhInitiate(benchmark::State& state) {
  const std::string ik_b = public_of(kSecretB), spk_b = public_of(kSecretP);
  for (auto _ : state) consume(brindamel_x3dh_initiate(kSecretA, ik_b.c_str(), spk_b.c_str()));
}

void BM_X3dhRespond(benchmark::State& state) {
  const std::string ik_a = public_of(kSecretA), ek = public_of(kShared);
  for (auto _ : state) consume(brindamel_x3dh_respond(kSecretB, kSecretP, ik_a.c_str(), ek.c_str()));
}

void BM_RatchetInitAlice(benchmark::State& state) {
  const std::string spk_b = public_of(kSecretP);
  for (auto _ : state) consume(brindamel_ratchet_init_alice(kShared, spk_b.c_str()));
}

void BM_RatchetInitBob(benchmark::State& state) {
  for (auto _ : state) consume(brindamel_ratchet_init_bob(kShared, kSecretP));
}

// Encrypt never turns the ratchet: a reply after receiving and a further message on the same
// chain cost the same (the header's ratchet public key is derived from the secret each time).
void BM_RatchetEncryptCurrentChain(benchmark::State& state) {
  const std::string& session = conversation().alice_sent;
  for (auto _ : state) consume(brindamel_ratchet_encrypt(session.c_str(), kPlaintext.c_str()));
}

void BM_RatchetEncryptReply(benchmark::State& state) {
  const std::string& session = conversation().bob_received;
  for (auto _ : state) consume(brindamel_ratchet_encrypt(session.c_str(), kPlaintext.c_str()));
}

void BM_RatchetDecryptCurrentChain(benchmark::State& state) {
  const Conversation& c = conversation();
  for (auto _ : state) consume(brindamel_ratchet_decrypt(c.bob_received.c_str(), c.second.c_str()));
}

void BM_RatchetDecryptTurn(benchmark::State& state) {
  const Conversation& c = conversation();
  for (auto _ : state) consume(brindamel_ratchet_decrypt(c.bob_fresh.c_str(), c.first.c_str()));
}

// The snapshot's size bounds the cost once the stored-key list is full.
void BM_RatchetDecryptWith500StoredKeys(benchmark::State& state) {
  const Conversation& c = conversation();
  for (auto _ : state) consume(brindamel_ratchet_decrypt(c.bob_with_500.c_str(), c.late.c_str()));
}

// --- The bare primitive sequences ------------------------------------------------------------

void chain_step(const crypto::Key32& ck, crypto::Key32& next, crypto::Key32& message_key) {
  static constexpr std::uint8_t kOne = 1, kTwo = 2;
  next.bytes = crypto::sha256({crypto::ByteView(ck.bytes), crypto::ByteView(&kOne, 1)});
  message_key.bytes = crypto::sha256({crypto::ByteView(ck.bytes), crypto::ByteView(&kTwo, 1)});
}

void root_step(const crypto::Key32& rk, const crypto::Key32& dh, crypto::Secret<64>& out) {
  crypto::hkdf_sha256(rk.bytes, dh.bytes, crypto::as_bytes(labels::kRatchetRootInfo), out.bytes);
}

// The header's ratchet public key alone: the one X25519 operation every encrypt pays.
void BM_PrimitiveX25519Public(benchmark::State& state) {
  const crypto::Key32 dhs = crypto::hex_secret<32>(kSecretB);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519_public(dhs.data()));
}

// Encrypt: ratchet public key, chain step, nonce, seal.
void BM_PrimitivesEncrypt(benchmark::State& state) {
  crypto::Key32 dhs = crypto::hex_secret<32>(kSecretB), ck = crypto::hex_secret<32>(kShared);
  crypto::Key32 next, mk;
  std::uint8_t nonce[12];
  std::string out(kPlaintext.size() + 16, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::x25519_public(dhs.data()));
    chain_step(ck, next, mk);
    crypto::random_bytes(nonce, sizeof nonce);
    crypto::chacha20poly1305_seal(mk.data(), nonce, {}, crypto::as_bytes(kPlaintext),
                                  reinterpret_cast<std::uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
}

// Decrypt on the current chain: chain step and open.
void BM_PrimitivesDecryptCurrentChain(benchmark::State& state) {
  crypto::Key32 ck = crypto::hex_secret<32>(kShared), next, mk;
  std::uint8_t nonce[12] = {};
  std::string sealed(kPlaintext.size() + 16, '\0');
  chain_step(ck, next, mk);
  crypto::chacha20poly1305_seal(mk.data(), nonce, {}, crypto::as_bytes(kPlaintext),
                                reinterpret_cast<std::uint8_t*>(sealed.data()));
  std::string out(kPlaintext.size(), '\0');
  for (auto _ : state) {
    chain_step(ck, next, mk);
    if (!crypto::chacha20poly1305_open(mk.data(), nonce, {}, crypto::as_bytes(sealed),
                                       reinterpret_cast<std::uint8_t*>(out.data())))
      std::abort();
  }
}

// Decrypt that turns the ratchet: agreement and root step for the new receiving chain, a fresh
// ratchet secret, agreement and root step for the new sending chain, then chain step and open.
void BM_PrimitivesDecryptTurn(benchmark::State& state) {
  const crypto::Key32 rk = crypto::hex_secret<32>(kShared), dhs = crypto::hex_secret<32>(kSecretP);
  const crypto::Array32 their = crypto::hex_array<32>(public_of(kSecretA));
  crypto::Key32 fresh, next, mk, ckr;
  crypto::Secret<64> okm;
  std::uint8_t nonce[12] = {};
  // The receiving chain does not depend on the fresh secret: seal once under its first key.
  root_step(rk, crypto::x25519(dhs.data(), their.data()), okm);
  std::memcpy(ckr.data(), okm.data() + 32, 32);
  chain_step(ckr, next, mk);
  std::string sealed(kPlaintext.size() + 16, '\0');
  crypto::chacha20poly1305_seal(mk.data(), nonce, {}, crypto::as_bytes(kPlaintext),
                                reinterpret_cast<std::uint8_t*>(sealed.data()));
  std::string out(kPlaintext.size(), '\0');
  for (auto _ : state) {
    root_step(rk, crypto::x25519(dhs.data(), their.data()), okm);
    std::memcpy(ckr.data(), okm.data() + 32, 32);
    crypto::random_bytes(fresh.data(), 32);
    root_step(rk, crypto::x25519(fresh.data(), their.data()), okm);
    chain_step(ckr, next, mk);
    if (!crypto::chacha20poly1305_open(mk.data(), nonce, {}, crypto::as_bytes(sealed),
                                       reinterpret_cast<std::uint8_t*>(out.data())))
      std::abort();
  }
}

}  // namespace

BENCHMARK(BM_X3dhInitiate);
BENCHMARK(BM_X3dhRespond);
BENCHMARK(BM_RatchetInitAlice);
BENCHMARK(BM_RatchetInitBob);
BENCHMARK(BM_RatchetEncryptCurrentChain);
BENCHMARK(BM_RatchetEncryptReply);
BENCHMARK(BM_PrimitivesEncrypt);
BENCHMARK(BM_PrimitiveX25519Public);
BENCHMARK(BM_RatchetDecryptCurrentChain);
BENCHMARK(BM_PrimitivesDecryptCurrentChain);
BENCHMARK(BM_RatchetDecryptTurn);
BENCHMARK(BM_PrimitivesDecryptTurn);
BENCHMARK(BM_RatchetDecryptWith500StoredKeys);

BENCHMARK_MAIN();
