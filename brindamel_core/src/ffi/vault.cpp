/*
 * Exposes locking a 32-byte secret under a passphrase, and unlocking it again, to C. The vault
 * travels as JSON and the secret as hex; the passphrase is used as the text given, with no
 * decoding.
 */
#include "brindamel_core.h"
#include "crypto/encoding.h"
#include "crypto/vault.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_vault_lock(const char* secret_hex, const char* passphrase) {
  return ffi::run<2>({secret_hex, passphrase}, [&](auto& args) -> std::string {
    return crypto::to_json(crypto::vault_lock(crypto::hex_secret<32>(args[0]), args[1]));
  });
}

extern "C" char* brindamel_vault_unlock(const char* vault_json, const char* passphrase) {
  return ffi::run<2>({vault_json, passphrase}, [&](auto& args) -> std::string {
    const crypto::Key32 secret =
        crypto::vault_unlock(crypto::read_encrypted_vault(args[0]), args[1]);
    return crypto::to_hex(secret.bytes);
  });
}
