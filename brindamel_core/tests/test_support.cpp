/*
 * Copies a C result into a string before freeing its buffer, and upper-cases text as unsigned
 * bytes, which std::toupper requires.
 */
#include "test_support.h"

#include <cctype>

namespace brindamel::test {

std::optional<std::string> take(char* result) {
  if (result == nullptr) return std::nullopt;
  std::string text(result);
  brindamel_free_string(result);
  return text;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace brindamel::test
