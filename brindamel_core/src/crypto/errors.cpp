/*
 * Reports an unrecoverable fault on stderr and aborts, and wipes buffers through OPENSSL_cleanse,
 * whose writes the optimiser does not drop as dead stores.
 */
#include "errors.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "secure.h"

namespace brindamel::crypto {

void fatal(const char* reason) noexcept {
  std::fprintf(stderr, "brindamel_core: falha interna fatal: %s\n", reason);
  std::fflush(stderr);
  std::abort();
}

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace brindamel::crypto
