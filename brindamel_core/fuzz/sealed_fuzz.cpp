// Feeds outside input to both envelope openers: the first byte picks the function and one of two
// fixed keys, the rest is the envelope text (a compact text or, for the symmetric reader, a
// legacy JSON record). Besides "never crash", whatever opens must seal and open again unchanged,
// and the sealed reader must accept nothing but a compact text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brindamel_core.h"

namespace {

const char* const kKeys[] = {
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
    "0000000000000000000000000000000000000000000000000000000000000000",
};
// X25519 public key of the first key above, for the sealed round trip.
const char* const kFirstPublic = "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f";

void round_trip(bool symmetric, const char* key, const char* plain) {
  char* sealed = symmetric ? brindamel_encrypt_symmetric(key, plain)
                           : brindamel_encrypt(kFirstPublic, plain);
  if (sealed == nullptr) std::abort();
  char* back = symmetric ? brindamel_decrypt_symmetric(key, sealed)
                         : brindamel_decrypt(kKeys[0], sealed);
  if (back == nullptr || std::strcmp(back, plain) != 0) std::abort();
  brindamel_free_string(back);
  brindamel_free_string(sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool symmetric = data[0] & 1;
  const char* key = kKeys[symmetric ? (data[0] >> 1) & 1 : 0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.find('\0') != std::string::npos) return 0;  // cannot cross a C string interface

  char* plain = symmetric ? brindamel_decrypt_symmetric(key, text.c_str())
                          : brindamel_decrypt(key, text.c_str());
  if (plain == nullptr) return 0;
  if (!symmetric && text.compare(0, 3, "c1.") != 0) std::abort();
  round_trip(symmetric, key, plain);
  brindamel_free_string(plain);
  return 0;
}
