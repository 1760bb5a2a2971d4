// Feeds outside input to the recovery-phrase reader. Whatever reads as a seed must write back to
// a phrase that reads as the same seed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brindamel_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // cannot cross a C string interface
  char* seed = brindamel_mnemonic_to_seed(text.c_str());
  if (seed == nullptr) return 0;
  if (std::strlen(seed) != 64) std::abort();
  char* phrase = brindamel_seed_to_mnemonic(seed);
  char* again = phrase ? brindamel_mnemonic_to_seed(phrase) : nullptr;
  if (again == nullptr || std::strcmp(again, seed) != 0) std::abort();
  brindamel_free_string(again);
  brindamel_free_string(phrase);
  brindamel_free_string(seed);
  return 0;
}
