// ML-KEM-768, the module-lattice key encapsulation of FIPS 203, built on OpenSSL's SHA3-256,
// SHA3-512, SHAKE128 and SHAKE256.
//
// Everything that depends on secret values (the secret vector, the message, the encryption
// randomness, the re-encrypted ciphertext) runs without secret-dependent branches or table
// indices; only the public matrix seed drives the rejection sampling.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "secure.h"

namespace brindamel::crypto::mlkem {

inline constexpr std::size_t kSeedSize = 64;  // d followed by z
inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

using Seed = Secret<kSeedSize>;
using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeySize>;
// dk_pke ‖ ek ‖ H(ek) ‖ z, the standard's decapsulation key layout.
using DecapsulationKey = Secret<kDecapsulationKeySize>;
using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;
using SharedSecret = Secret<kSharedSecretSize>;

// ML-KEM.KeyGen_internal(d, z): deterministic in the 64-byte seed d ‖ z.
void generate_key(const Seed& seed, EncapsulationKey& ek, DecapsulationKey& dk);

// The encapsulation-key input check: 1184 bytes whose 12-bit coefficients all re-encode to the
// same bytes (that is, every one of them is below q).
bool encapsulation_key_valid(std::span<const std::uint8_t> ek) noexcept;

// ML-KEM.Encaps: checks the key (Failure on a wrong size or a coefficient >= q), draws the
// 32-byte message from the operating system and encapsulates.
void encapsulate(std::span<const std::uint8_t> ek, Ciphertext& ciphertext, SharedSecret& key);

// ML-KEM.Encaps_internal with a caller-chosen message; the key must already have passed
// encapsulation_key_valid. For known-answer checks.
void encapsulate_with(const EncapsulationKey& ek, const Secret<32>& message, Ciphertext& ciphertext,
                      SharedSecret& key);

// ML-KEM.Decaps with its input checks: Failure when the ciphertext is not 1088 bytes or the
// embedded H(ek) does not match. A ciphertext of the right size that was tampered with gives the
// implicit-rejection key J(z ‖ c) instead of failing.
SharedSecret decapsulate(const DecapsulationKey& dk, std::span<const std::uint8_t> ciphertext);

}  // namespace brindamel::crypto::mlkem
