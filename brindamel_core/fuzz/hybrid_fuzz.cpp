// brindamel_decrypt_hybrid on arbitrary input. The first byte picks the split: odd, the rest is
// the envelope JSON opened with a fixed valid key pair (so parsing, decapsulation and the tag
// check all run); even, the rest is cut at the first two newlines into the three arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brindamel_core.h"

namespace {

const std::string kX25519Secret(64, '1');
const std::string kMlkemSeed(128, '2');

void call(const std::string& secret, const std::string& seed, const std::string& envelope) {
  char* out = brindamel_decrypt_hybrid(secret.c_str(), seed.c_str(), envelope.c_str());
  brindamel_free_string(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    call(kX25519Secret, kMlkemSeed, rest);
    return 0;
  }
  const std::size_t a = rest.find('\n');
  const std::size_t b = a == std::string::npos ? std::string::npos : rest.find('\n', a + 1);
  if (b == std::string::npos) {
    call(rest, kMlkemSeed, "{}");
    return 0;
  }
  call(rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1));
  return 0;
}
