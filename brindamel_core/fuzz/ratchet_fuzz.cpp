// Feeds outside input to the two ratchet functions that parse it. The input is split at its
// first NUL byte into the snapshot and the second argument (the message literal for decrypt, the
// plaintext for encrypt). An empty snapshot part stands for a valid responder snapshot, so that
// the message reader is reached with a state that can open it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brindamel_core.h"

namespace {

std::string g_responder;

std::string take(char* result) {
  std::string text = result ? result : "";
  brindamel_free_string(result);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shared = "0101010101010101010101010101010101010101010101010101010101010101";
  const char* secret = "0202020202020202020202020202020202020202020202020202020202020202";
  g_responder = take(brindamel_ratchet_init_bob(shared, secret));
  if (g_responder.empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  std::string snapshot = input.substr(0, split);
  const std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);
  if (snapshot.empty()) snapshot = g_responder;
  // c_str() stops each argument at its first NUL, as a C caller's text would.
  brindamel_free_string(brindamel_ratchet_decrypt(snapshot.c_str(), second.c_str()));
  brindamel_free_string(brindamel_ratchet_encrypt(snapshot.c_str(), second.c_str()));
  return 0;
}
