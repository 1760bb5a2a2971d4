// How the library's operations fail. A Failure becomes NULL at the C interface; its text is for
// internal diagnostics only and never leaves the library.
#pragma once

#include <exception>

namespace brindamel::crypto {

class Failure : public std::exception {
 public:
  explicit Failure(const char* reason) noexcept : reason_(reason) {}
  const char* what() const noexcept override { return reason_; }

 private:
  const char* reason_;
};

// Faults that no argument can cause (a failing random source, a broken invariant): the process
// ends rather than produce a key or nonce without fresh randomness.
[[noreturn]] void fatal(const char* reason) noexcept;

}  // namespace brindamel::crypto
