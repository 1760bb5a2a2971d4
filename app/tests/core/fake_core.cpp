// A stand-in for brindamel_core whose answers are chosen to exercise the bridge's handling of
// NULL, malformed and well-formed results. It counts the result texts it hands out that have not
// come back through brindamel_free_string.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int liveResults = 0;

char* result(const char* text) {
  ++liveResults;
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}
}  // namespace

FAKE_EXPORT int fake_live_results() { return liveResults; }

FAKE_EXPORT void brindamel_free_string(char* text) {
  if (text == nullptr) return;
  --liveResults;
  std::free(text);
}

// Answers with NULL where the bridge must turn NULL into an error.
FAKE_EXPORT char* brindamel_generate_identity() { return nullptr; }
FAKE_EXPORT char* brindamel_generate_x25519_keypair() { return nullptr; }
FAKE_EXPORT char* brindamel_seed_to_mnemonic(const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_compute_safety_numbers(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_mnemonic_to_seed(const char*) { return nullptr; }

// Echoes its second argument: shows what crossed the interface.
FAKE_EXPORT char* brindamel_decrypt(const char*, const char* envelope) { return result(envelope); }
// Not UTF-8.
FAKE_EXPORT char* brindamel_encrypt(const char*, const char*) { return result("\xff\xfe"); }
// Not a JSON object where one is expected.
FAKE_EXPORT char* brindamel_ratchet_encrypt(const char*, const char*) { return result("[1]"); }
// An identity without one of its four texts.
FAKE_EXPORT char* brindamel_import_identity(const char*) {
  return result(R"({"public_id":"aa","x25519_public_hex":"bb","secret_seed_hex":"cc"})");
}
FAKE_EXPORT bool brindamel_verify_signature(const char*, const char*, const char* signature) {
  return std::strcmp(signature, "ok") == 0;
}

FAKE_EXPORT char* brindamel_encrypt_symmetric(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_decrypt_symmetric(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_vault_lock(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_vault_unlock(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_sign_message(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_backup_key(const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_ptt_group_channel_key(const char*, const char*, uint32_t) {
  return nullptr;
}
FAKE_EXPORT char* brindamel_ptt_derive_channel(const char*) { return nullptr; }
#ifndef FAKE_WITHOUT_SEAL_FRAME
FAKE_EXPORT char* brindamel_ptt_seal_frame(const char*) { return nullptr; }
#endif
#ifndef FAKE_WITHOUT_OPEN_FRAME
FAKE_EXPORT char* brindamel_ptt_open_frame(const char*, const char*, const char*) {
  return nullptr;
}
#endif
FAKE_EXPORT char* brindamel_x3dh_initiate(const char*, const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_x3dh_respond(const char*, const char*, const char*, const char*) {
  return nullptr;
}
FAKE_EXPORT char* brindamel_ratchet_init_alice(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_ratchet_init_bob(const char*, const char*) { return nullptr; }
FAKE_EXPORT char* brindamel_ratchet_decrypt(const char*, const char*) { return nullptr; }
// The three hybrid functions are left out on purpose: the bridge never looks them up.
