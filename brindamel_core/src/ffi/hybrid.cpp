/*
 * Exposes hybrid identity generation, encryption and decryption to C. ffi::run refuses null or
 * non-UTF-8 arguments before a lambda sees them, and turns a Failure into a null result.
 */
#include "brindamel_core.h"

#include "../crypto/hybrid.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_generate_hybrid_identity(void) {
  return ffi::run<0>({}, [](const auto&) { return crypto::generate_hybrid_identity(); });
}

extern "C" char* brindamel_encrypt_hybrid(const char* x25519_public_hex,
                                          const char* mlkem_public_hex, const char* plaintext) {
  // The views in args keep the order of the braced list and point into the caller's strings, which
  // must stay unchanged until the call returns.
  return ffi::run<3>({x25519_public_hex, mlkem_public_hex, plaintext}, [](const auto& args) {
    return crypto::encrypt_hybrid(args[0], args[1], args[2]);
  });
}

extern "C" char* brindamel_decrypt_hybrid(const char* x25519_secret_hex,
                                          const char* mlkem_seed_hex, const char* envelope_json) {
  return ffi::run<3>({x25519_secret_hex, mlkem_seed_hex, envelope_json}, [](const auto& args) {
    return crypto::decrypt_hybrid(args[0], args[1], args[2]);
  });
}
