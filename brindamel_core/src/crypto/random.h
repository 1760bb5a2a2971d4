#pragma once

#include <cstddef>
#include <cstdint>

namespace brindamel::crypto {

// Fills the buffer from the operating system's generator; ends the process when it fails.
void random_bytes(std::uint8_t* out, std::size_t size) noexcept;

}  // namespace brindamel::crypto
