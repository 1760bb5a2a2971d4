// Passphrase vault: one 32-byte secret sealed under a key stretched from a passphrase.
//
// The record carries its own Argon2id costs so that records written with other costs stay
// readable. Its salt is the 22-character text itself (as bytes), not what that text encodes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "primitives.h"
#include "secure.h"

namespace brindamel::crypto {

// Costs that lock writes; a record below them is worth sealing anew.
inline constexpr std::uint32_t kVaultLockMemoryKib = 65536;
inline constexpr std::uint32_t kVaultLockPasses = 3;
// Costs of records written before the costs were stored in them.
inline constexpr std::uint32_t kVaultDefaultMemoryKib = 19456;
inline constexpr std::uint32_t kVaultDefaultPasses = 2;
// Bounds on what a record may ask for, checked before any working memory is taken.
inline constexpr std::uint32_t kVaultMaxMemoryKib = 1048576;
inline constexpr std::uint32_t kVaultMinMemoryKib = 8;
inline constexpr std::uint32_t kVaultMaxPasses = 10;
inline constexpr std::size_t kVaultMinSaltSize = 8;

struct EncryptedVault {
  std::string salt;
  std::array<std::uint8_t, 12> nonce{};
  Bytes ciphertext;
  std::uint32_t m_kib = kVaultDefaultMemoryKib;
  std::uint32_t t = kVaultDefaultPasses;
};

// Reads a record: "salt", "nonce" (12 bytes) and "ciphertext" required, "m_kib" and "t" optional
// with the defaults above. Throws Failure on any defect; the costs are not bounded here.
EncryptedVault read_encrypted_vault(std::string_view json);
// {"salt":..,"nonce":[..],"ciphertext":[..],"m_kib":..,"t":..}, compact.
std::string to_json(const EncryptedVault& vault);

// Throws Failure("parâmetros Argon2id fora dos limites") unless memory <= 1 GiB and 1..10 passes,
// then memory >= 8 KiB, then a salt of at least 8 bytes.
void check_stretch_bounds(std::uint32_t m_kib, std::uint32_t t, std::string_view salt);

// Argon2id version 0x13, one lane, no secret or associated data, 32 bytes out; the bounds are
// checked first. Throws Failure when the working memory cannot be had.
Key32 stretch_passphrase(std::string_view passphrase, std::string_view salt, std::uint32_t m_kib,
                         std::uint32_t t);

// Argon2id in full (RFC 9106), for any lane count and optional secret and associated data.
// Throws Failure when libargon2 refuses the parameters or cannot allocate its memory.
void argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated_data,
              std::uint32_t m_kib, std::uint32_t t, std::uint32_t lanes,
              std::span<std::uint8_t> out);

// Seals the secret with a fresh salt and nonce at the lock costs.
EncryptedVault vault_lock(const Key32& secret, std::string_view passphrase);
// Opens a record. Throws Failure on out-of-bounds costs, a wrong passphrase (or any altered
// byte) and on a sealed content that is not exactly 32 bytes.
Key32 vault_unlock(const EncryptedVault& vault, std::string_view passphrase);

}  // namespace brindamel::crypto
