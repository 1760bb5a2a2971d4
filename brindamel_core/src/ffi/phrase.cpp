/*
 * Exposes the conversions between a seed and its word phrase, the backup key and the safety
 * numbers to C. Seeds go in and come out as hex, while the phrase is passed on as the plain text
 * view.
 */
#include "brindamel_core.h"

#include "../crypto/phrase.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_seed_to_mnemonic(const char* seed_hex) {
  return ffi::run<1>({seed_hex}, [](const auto& args) {
    return crypto::seed_to_phrase(crypto::hex_secret<32>(args[0]));
  });
}

extern "C" char* brindamel_mnemonic_to_seed(const char* mnemonic) {
  return ffi::run<1>({mnemonic}, [](const auto& args) {
    return crypto::to_hex(crypto::phrase_to_seed(args[0]).bytes);
  });
}

extern "C" char* brindamel_backup_key(const char* seed_hex) {
  return ffi::run<1>({seed_hex}, [](const auto& args) {
    return crypto::to_hex(crypto::backup_key(crypto::hex_secret<32>(args[0])).bytes);
  });
}

extern "C" char* brindamel_compute_safety_numbers(const char* key_a_hex, const char* key_b_hex) {
  // Both keys are read as public arrays, not as secrets, and a Failure from either one makes the
  // whole result null.
  return ffi::run<2>({key_a_hex, key_b_hex}, [](const auto& args) {
    return crypto::safety_numbers(crypto::hex_array<32>(args[0]), crypto::hex_array<32>(args[1]));
  });
}
