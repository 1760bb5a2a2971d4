/*
 * Fills a buffer with random bytes from the operating system, through BCryptGenRandom on Windows
 * and getrandom elsewhere, looping until the whole size is written.
 */
#include "random.h"

#include "errors.h"

#if defined(_WIN32)
#  include <windows.h>
#  include <bcrypt.h>
#else
#  include <cerrno>
#  include <sys/random.h>
#endif

namespace brindamel::crypto {

#if defined(_WIN32)
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);  // RtlGenRandom

void random_bytes(std::uint8_t* out, std::size_t size) noexcept {
  while (size > 0) {
    // The length parameter is a 32-bit ULONG, so a larger request goes out in pieces.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      if (!SystemFunction036(out, chunk)) fatal("random source failed");
    }
    out += chunk;
    size -= chunk;
  }
}
#else
void random_bytes(std::uint8_t* out, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("random source failed");
    }
    // getrandom may return fewer bytes than asked for, so the loop carries on after them.
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}
#endif

}  // namespace brindamel::crypto
