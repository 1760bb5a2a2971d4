// The two ways the library encrypts a text, both written as a compact envelope "c1." + base64:
//  - a sealed payload, to an X25519 public key through a fresh ephemeral key;
//    body: ephemeral public (32) || nonce (12) || ChaCha20-Poly1305 ciphertext || tag (16);
//  - a symmetric envelope, under a 32-byte key both sides hold;
//    body: nonce (12) || ciphertext || tag (16).
// Openers return the plaintext only when it authenticates and is valid UTF-8; they throw
// Failure otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "primitives.h"
#include "secure.h"

namespace brindamel::crypto {

inline constexpr std::size_t kSealedMinBody = 32 + 12 + 16;
inline constexpr std::size_t kSymmetricMinBody = 12 + 16;

std::string seal(const Array32& recipient_public, ByteView plaintext);
std::string open_sealed(const Key32& own_secret, std::string_view envelope);

std::string encrypt_symmetric(const Key32& key, ByteView plaintext);
// Takes a "c1." text or, from older stored data, a {"nonce":[..12],"ciphertext":[..]} record.
std::string decrypt_symmetric(const Key32& key, std::string_view envelope);

}  // namespace brindamel::crypto
