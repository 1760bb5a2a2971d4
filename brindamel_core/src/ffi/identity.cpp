/*
 * Exposes identity creation, seed import, signing and signature checking to C. Secrets and keys
 * arrive as hex and are decoded inside the lambda, so that a Failure from decoding is caught by
 * the frame and becomes null, or false for the signature check.
 */
#include "brindamel_core.h"

#include "../crypto/identity.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_generate_identity(void) {
  return ffi::run<0>({}, [](const auto&) {
    return crypto::identity_json(crypto::generate_identity());
  });
}

extern "C" char* brindamel_import_identity(const char* seed_hex) {
  return ffi::run<1>({seed_hex}, [](const auto& args) {
    const auto seed = crypto::hex_secret<32>(args[0]);
    return crypto::identity_json(crypto::identity_from_seed(seed));
  });
}

extern "C" char* brindamel_generate_x25519_keypair(void) {
  return ffi::run<0>({}, [](const auto&) { return crypto::generate_x25519_keypair_json(); });
}

extern "C" char* brindamel_sign_message(const char* seed_hex, const char* message) {
  return ffi::run<2>({seed_hex, message}, [](const auto& args) {
    const auto seed = crypto::hex_secret<32>(args[0]);
    return crypto::to_hex(crypto::sign_message(seed, crypto::as_bytes(args[1])));
  });
}

extern "C" bool brindamel_verify_signature(const char* public_key_hex, const char* message,
                                           const char* signature_hex) {
  return ffi::run_bool<3>({public_key_hex, message, signature_hex}, [](const auto& args) {
    const auto public_key = crypto::hex_array<32>(args[0]);
    // Any even-length hex gets this far; the length itself is judged with the signature.
    const auto signature = crypto::hex_any(args[2]);
    // The check reports a bad signature by throwing, not by a return value: run_bool turns the
    // Failure into false, and the line below is reached only when nothing was thrown.
    crypto::verify_signature(public_key, crypto::as_bytes(args[1]), signature);
    return true;
  });
}
