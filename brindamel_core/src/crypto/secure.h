// Memory that holds secrets: wiped before it is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brindamel::crypto {

// Overwrites memory in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Variable-length secret bytes (derived keys, plaintexts of secrets, DH outputs).
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Public or non-secret bytes.
using Bytes = std::vector<std::uint8_t>;

// Fixed-size secret, wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(bytes.data(), N); }
  std::uint8_t* data() noexcept { return bytes.data(); }
  const std::uint8_t* data() const noexcept { return bytes.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes[i]; }
};

using Key32 = Secret<32>;
using Array32 = std::array<std::uint8_t, 32>;

}  // namespace brindamel::crypto
