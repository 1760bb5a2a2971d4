// The library has no state of its own: the same calls from many threads at once must give the
// same answers as from one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using brindamel::test::take;

namespace {

// Answers computed on one thread before the others start; the threads only read them.
struct Expected {
  std::string seed;
  std::string identity;
  std::string signature;
  std::string phrase;
  std::string safety;
  std::string backup;
};

Expected compute(const std::string& seed) {
  Expected e;
  e.seed = seed;
  e.identity = take(brindamel_import_identity(seed.c_str())).value();
  e.signature = take(brindamel_sign_message(seed.c_str(), "mensagem")).value();
  e.phrase = take(brindamel_seed_to_mnemonic(seed.c_str())).value();
  e.safety = take(brindamel_compute_safety_numbers(seed.c_str(), seed.c_str())).value();
  e.backup = take(brindamel_backup_key(seed.c_str())).value();
  return e;
}

}  // namespace

TEST(Concurrency, EightThreadsOfMixedCallsAgreeWithOneThread) {
  std::vector<Expected> expected;
  for (int i = 0; i < 8; ++i) {
    std::string seed(64, '0');
    // Changing the first and last digit gives eight distinct seeds of 64 hex digits, from 0...f to
    // 7...8.
    seed[0] = "0123456789abcdef"[i];
    seed[63] = "fedcba9876543210"[i];
    expected.push_back(compute(seed));
  }
  const std::string key(64, '7');

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // In the same round the eight threads work on different seeds, and over 40 rounds each
        // thread meets every seed five times.
        const Expected& e = expected[(t + round) % expected.size()];
        if (compute(e.seed).identity != e.identity) ++failures;
        // 13 is the length of the searched text up to and including the opening quote of the
        // value; the next 64 characters are the 32-byte key in hex.
        auto pub = e.identity.substr(e.identity.find("\"public_id\":\"") + 13, 64);
        if (!brindamel_verify_signature(pub.c_str(), "mensagem", e.signature.c_str())) ++failures;
        if (take(brindamel_mnemonic_to_seed(e.phrase.c_str())) != e.seed) ++failures;
        auto sealed = take(brindamel_encrypt_symmetric(key.c_str(), e.safety.c_str()));
        if (!sealed || take(brindamel_decrypt_symmetric(key.c_str(), sealed->c_str())) != e.safety)
          ++failures;
        // A generated key pair has no expected value to compare with, so only its presence is
        // checked.
        auto kp = take(brindamel_generate_x25519_keypair());
        if (!kp) ++failures;
        auto init = take(brindamel_ratchet_init_bob(e.backup.c_str(), e.seed.c_str()));
        if (!init) ++failures;
        // round serves as the epoch, and 64 hex digits are a 32-byte key.
        auto channel = take(brindamel_ptt_group_channel_key(e.seed.c_str(), "sala", round));
        if (!channel || channel->size() != 64) ++failures;
      }
    });
  }
  // The counter is read only after every thread has ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
