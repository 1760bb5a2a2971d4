// Feeds outside input to the vault opener: the first byte gives the passphrase's length, the
// passphrase follows, and the rest is the record. Records that would stretch with more than
// tiny costs are left out (a real record can ask for a gigabyte), so every run stays quick; the
// bounds themselves are covered by the unit tests. Whatever opens must be 64 lowercase hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brindamel_core.h"
#include "crypto/errors.h"
#include "crypto/vault.h"

using namespace brindamel;

namespace {

constexpr std::uint32_t kMaxFuzzMemoryKib = 64;
constexpr std::uint32_t kMaxFuzzPasses = 2;

bool cheap_enough(const std::string& record) {
  try {
    const crypto::EncryptedVault vault = crypto::read_encrypted_vault(record);
    return vault.m_kib <= kMaxFuzzMemoryKib && vault.t <= kMaxFuzzPasses;
  } catch (const crypto::Failure&) {
    return true;  // refused while reading, before any stretching
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], rest.size());
  const std::string passphrase = rest.substr(0, split);
  const std::string record = rest.substr(split);
  if (passphrase.find('\0') != std::string::npos || record.find('\0') != std::string::npos)
    return 0;  // cannot cross a C string interface
  if (!cheap_enough(record)) return 0;

  char* secret = brindamel_vault_unlock(record.c_str(), passphrase.c_str());
  if (secret == nullptr) return 0;
  const std::string hex(secret);
  brindamel_free_string(secret);
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
    std::abort();
  return 0;
}
