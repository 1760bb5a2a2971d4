// Fixed-base X25519: the public key of a secret, computed on the equivalent Edwards curve with a
// precomputed table. A generic scalar multiplication costs several times more, and every ratchet
// message has to re-derive its sender's public key.
#pragma once

#include <cstdint>

namespace brindamel::crypto {

// out32 = X25519(secret32, 9). Constant time in the secret.
void x25519_base(std::uint8_t out32[32], const std::uint8_t secret32[32]) noexcept;

}  // namespace brindamel::crypto
