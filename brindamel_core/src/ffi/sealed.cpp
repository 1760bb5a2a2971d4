/*
 * Exposes sealing to a recipient's public key and encryption under a shared symmetric key to C.
 * Keys are decoded from hex to exactly 32 bytes, plaintext is passed on as raw bytes, and
 * envelopes go through as text for the crypto layer to parse.
 */
#include "brindamel_core.h"

#include "../crypto/sealed.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_encrypt(const char* recipient_public_hex, const char* plaintext) {
  return ffi::run<2>({recipient_public_hex, plaintext}, [](const auto& args) {
    return crypto::seal(crypto::hex_array<32>(args[0]), crypto::as_bytes(args[1]));
  });
}

extern "C" char* brindamel_decrypt(const char* own_secret_hex, const char* envelope) {
  return ffi::run<2>({own_secret_hex, envelope}, [](const auto& args) {
    return crypto::open_sealed(crypto::hex_secret<32>(args[0]), args[1]);
  });
}

extern "C" char* brindamel_encrypt_symmetric(const char* key_hex, const char* plaintext) {
  return ffi::run<2>({key_hex, plaintext}, [](const auto& args) {
    return crypto::encrypt_symmetric(crypto::hex_secret<32>(args[0]), crypto::as_bytes(args[1]));
  });
}

extern "C" char* brindamel_decrypt_symmetric(const char* key_hex, const char* envelope) {
  // A Failure while reading the key and one while opening the envelope both give null, so the
  // caller cannot tell them apart.
  return ffi::run<2>({key_hex, envelope}, [](const auto& args) {
    return crypto::decrypt_symmetric(crypto::hex_secret<32>(args[0]), args[1]);
  });
}
