// Thin, checked wrappers over OpenSSL's libcrypto. Every wrapper either succeeds or ends the
// process (a primitive failing on well-formed input is a broken invariant); authentication
// failures are the only expected failures and are reported by return value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "secure.h"

namespace brindamel::crypto {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Array32 sha256(ByteView data);
// SHA-256 of several pieces in order, without concatenating them first.
Array32 sha256(std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 64> sha512(ByteView data);

// HKDF-SHA256 (RFC 5869). An empty salt means the default salt of 32 zero bytes.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
void hmac_sha256(ByteView key, ByteView data, std::span<std::uint8_t, 32> out);

// X25519 (RFC 7748). The scalar is clamped by the function itself.
Key32 x25519(const std::uint8_t* scalar32, const std::uint8_t* point32);
Array32 x25519_public(const std::uint8_t* secret32);

// Ed25519 (RFC 8032), pure, no context.
Array32 ed25519_public(const std::uint8_t* seed32);
std::array<std::uint8_t, 64> ed25519_sign(const std::uint8_t* seed32, ByteView message);
bool ed25519_verify(const std::uint8_t* public32, ByteView message, const std::uint8_t* sig64);

// ChaCha20-Poly1305 (RFC 8439). seal appends the 16-byte tag to out; open takes ciphertext||tag
// and returns false when the tag does not verify.
void chacha20poly1305_seal(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                           ByteView plaintext, std::uint8_t* out);
bool chacha20poly1305_open(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                           ByteView ciphertext_and_tag, std::uint8_t* out);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended.
void aes256gcm_seal(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                    ByteView plaintext, std::uint8_t* out);
bool aes256gcm_open(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                    ByteView ciphertext_and_tag, std::uint8_t* out);

// Constant-time comparison of equal-length buffers.
bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;

}  // namespace brindamel::crypto
