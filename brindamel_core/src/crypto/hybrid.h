// The hybrid envelope: a text sealed for one recipient under a key that needs both an X25519 and
// an ML-KEM-768 shared secret, so it stays secret while either agreement holds.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mlkem.h"
#include "secure.h"

namespace brindamel::crypto {

struct HybridEnvelope {
  Array32 ephemeral_public{};
  Bytes mlkem_ciphertext;  // 1088 bytes when well formed; the reader does not bound it
  std::array<std::uint8_t, 12> nonce{};
  Bytes ciphertext;  // sealed text followed by the 16-byte tag
};

// The recipient's keys as compact JSON: "public_id", "x25519_public_hex", "ml_kem_public_hex",
// "secret_seed_hex", "x25519_secret_hex", "ml_kem_seed_hex". The X25519 pair is drawn on its own
// and is not derived from the Ed25519 seed.
std::string generate_hybrid_identity();

// Seals plaintext for the recipient's X25519 public key and ML-KEM-768 encapsulation key.
// Failure on a key of the wrong size or an encapsulation key that fails its input check.
HybridEnvelope hybrid_seal(std::span<const std::uint8_t> x25519_public,
                           std::span<const std::uint8_t> mlkem_public,
                           std::span<const std::uint8_t> plaintext);

// Opens an envelope with the recipient's X25519 secret and ML-KEM seed d ‖ z. Failure on an
// ML-KEM ciphertext of the wrong size or a tag that does not verify (a wrong key included).
SecureBytes hybrid_open(const Key32& x25519_secret, const mlkem::Seed& mlkem_seed,
                        const HybridEnvelope& envelope);

std::string write_hybrid_envelope(const HybridEnvelope& envelope);
// Strict JSON; all four keys required, "ephemeral_x25519_pub" exactly 32 numbers and "nonce"
// exactly 12. Failure otherwise.
HybridEnvelope read_hybrid_envelope(std::string_view json);

// The text forms behind the C functions: hex keys in, JSON or text out.
std::string encrypt_hybrid(std::string_view x25519_public_hex, std::string_view mlkem_public_hex,
                           std::string_view plaintext);
std::string decrypt_hybrid(std::string_view x25519_secret_hex, std::string_view mlkem_seed_hex,
                           std::string_view envelope_json);

}  // namespace brindamel::crypto
