/*
 * Exposes the ratchet session functions to C. No session is kept here between calls: the two init
 * functions return a snapshot text, and encrypt and decrypt take the session as a JSON argument,
 * so the caller has to store the state and pass it in each time.
 */
#include "brindamel_core.h"

#include "../crypto/ratchet.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_ratchet_init_alice(const char* shared_hex,
                                              const char* peer_ratchet_public_hex) {
  return ffi::run<2>({shared_hex, peer_ratchet_public_hex}, [](const auto& args) {
    const auto shared = crypto::hex_secret<32>(args[0]);
    // The two init functions differ in the second argument: here it is the peer's public ratchet
    // key, in the other one the caller's own ratchet secret.
    const auto peer_ratchet = crypto::hex_array<32>(args[1]);
    return crypto::write_snapshot(crypto::ratchet_init_alice(shared, peer_ratchet));
  });
}

extern "C" char* brindamel_ratchet_init_bob(const char* shared_hex,
                                            const char* own_ratchet_secret_hex) {
  return ffi::run<2>({shared_hex, own_ratchet_secret_hex}, [](const auto& args) {
    const auto shared = crypto::hex_secret<32>(args[0]);
    const auto own_ratchet = crypto::hex_secret<32>(args[1]);
    return crypto::write_snapshot(crypto::ratchet_init_bob(shared, own_ratchet));
  });
}

extern "C" char* brindamel_ratchet_encrypt(const char* session_json, const char* plaintext) {
  return ffi::run<2>({session_json, plaintext}, [](const auto& args) {
    return crypto::ratchet_encrypt_json(args[0], args[1]);
  });
}

extern "C" char* brindamel_ratchet_decrypt(const char* session_json, const char* message_json) {
  return ffi::run<2>({session_json, message_json}, [](const auto& args) {
    return crypto::ratchet_decrypt_json(args[0], args[1]);
  });
}
