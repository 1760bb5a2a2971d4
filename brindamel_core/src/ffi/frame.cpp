/*
 * Copies result strings into malloc buffers for C callers and frees them again. A text with an
 * embedded NUL is refused, since a C reader would see it cut short.
 */
#include "frame.h"

#include <cstdlib>
#include <cstring>

#include "brindamel_core.h"

namespace brindamel::ffi {

char* export_text(const std::string& text) noexcept {
  if (text.find('\0') != std::string::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) crypto::fatal("memória esgotada");
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace brindamel::ffi

extern "C" void brindamel_free_string(char* text) {
  if (text == nullptr) return;
  text[0] = '\0';
  std::free(text);
}
