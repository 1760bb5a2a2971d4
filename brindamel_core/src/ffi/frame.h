// The common frame of every exported function: validate the argument texts, run the operation,
// and hand back a freshly allocated copy of its result, or NULL. Nothing thrown inside ever
// crosses the C interface.
#pragma once

#include <array>
#include <new>
#include <string>
#include <string_view>

#include "../crypto/encoding.h"
#include "../crypto/errors.h"

namespace brindamel::ffi {

// A result text in a buffer that brindamel_free_string releases; NULL when it holds a NUL byte.
char* export_text(const std::string& text) noexcept;

// Runs op(std::array<std::string_view, N>) -> std::string inside the frame.
template <std::size_t N, class Op>
char* run(const std::array<const char*, N>& args, Op&& op) noexcept {
  try {
    std::array<std::string_view, N> views{};
    for (std::size_t i = 0; i < N; ++i) {
      if (args[i] == nullptr) return nullptr;
      views[i] = std::string_view(args[i]);
      if (!crypto::is_utf8(views[i])) return nullptr;
    }
    return export_text(op(views));
  } catch (const crypto::Failure&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    crypto::fatal("memória esgotada");
  } catch (...) {
    crypto::fatal("exceção inesperada");
  }
}

// The same frame for the signature check, which answers a boolean.
template <std::size_t N, class Op>
bool run_bool(const std::array<const char*, N>& args, Op&& op) noexcept {
  try {
    std::array<std::string_view, N> views{};
    for (std::size_t i = 0; i < N; ++i) {
      if (args[i] == nullptr) return false;
      views[i] = std::string_view(args[i]);
      if (!crypto::is_utf8(views[i])) return false;
    }
    return op(views);
  } catch (const crypto::Failure&) {
    return false;
  } catch (const std::bad_alloc&) {
    crypto::fatal("memória esgotada");
  } catch (...) {
    crypto::fatal("exceção inesperada");
  }
}

}  // namespace brindamel::ffi
