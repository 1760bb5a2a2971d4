/*
 * Seals and opens messages with ChaCha20-Poly1305 under a key hashed from two independent key
 * agreements, and converts keys and envelopes to and from hex and JSON. Sealing runs X25519 with a
 * fresh ephemeral key and ML-KEM encapsulation, then puts in the envelope what the recipient needs
 * to repeat both. Opening recomputes the two shared secrets, feeds them to the same derivation and
 * lets the tag decide whether they matched. The text-level functions only decode, delegate and
 * encode; the size checks on binary input sit in the seal and open steps.
 */
#include "hybrid.h"

#include <cstring>

#include "brindamel_labels.h"
#include "encoding.h"
#include "errors.h"
#include "primitives.h"
#include "random.h"
#include "strict_json.h"

namespace brindamel::crypto {
namespace {

constexpr std::size_t kTag = 16;

// HKDF-SHA256 over X25519 secret ‖ ML-KEM secret: the key stays unknown while either holds.
Key32 sealing_key(const Key32& x25519_shared, const mlkem::SharedSecret& mlkem_shared) {
  // Both sides must concatenate in this order, X25519 in bytes 0-31 and ML-KEM in bytes 32-63;
  // swapping them would change the key and make existing envelopes fail their tag.
  Secret<64> ikm;
  std::memcpy(ikm.data(), x25519_shared.data(), 32);
  std::memcpy(ikm.data() + 32, mlkem_shared.data(), 32);
  Key32 key;
  hkdf_sha256(as_bytes(labels::kHybridSalt), ikm.bytes, as_bytes(labels::kHybridKeyInfo), key.bytes);
  return key;
}

// Decodes with one U+FFFD per maximal ill-formed subpart: a lead byte with the continuation
// bytes that were valid so far counts as one subpart, and the byte that broke the sequence is
// read again as the start of the next one.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_utf8(view)) return std::string(view);
  constexpr std::uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size() + 8);
  std::uint32_t cp = 0;
  int needed = 0;
  // Allowed range of the next continuation byte. Some lead bytes narrow it for the second byte
  // only, which rejects a bad form before any of its bits are used.
  std::uint8_t lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t b = bytes[i];
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1Fu;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;  // no overlong three-byte forms
        if (b == 0xED) upper = 0x9F;  // no surrogates
        needed = 2;
        cp = b & 0x0Fu;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;  // no overlong four-byte forms
        if (b == 0xF4) upper = 0x8F;  // nothing past U+10FFFF
        needed = 3;
        cp = b & 0x07u;
      } else {
        append_utf8(out, kReplacement);
      }
      continue;
    }
    // The index does not advance here, so b is judged again as a lead byte. For E2 82 41, the 41
    // breaks the sequence: E2 82 becomes one U+FFFD and 41 is then read as "A".
    if (b < lower || b > upper) {
      append_utf8(out, kReplacement);
      needed = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;  // b starts the next sequence
    }
    ++i;
    // A narrowed range has done its work after the second byte, so later bytes get the full 80-BF
    // range back.
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
    if (--needed == 0) append_utf8(out, cp);
  }
  // Input that ends inside a sequence, such as a final E2 82, still yields one replacement for the
  // unfinished part.
  if (needed != 0) append_utf8(out, kReplacement);
  return out;
}

}  // namespace

std::string generate_hybrid_identity() {
  Key32 seed;
  random_bytes(seed.data(), seed.size());
  const Array32 public_id = ed25519_public(seed.data());

  Key32 x25519_secret;
  random_bytes(x25519_secret.data(), x25519_secret.size());
  const Array32 x25519_pub = x25519_public(x25519_secret.data());

  mlkem::Seed mlkem_seed;  // d, then z
  // generate_key hashes the first half into the key pair and stores the second half in dk, where
  // decapsulate uses it to derive the substitute secret for a ciphertext that does not match.
  random_bytes(mlkem_seed.data(), 32);
  random_bytes(mlkem_seed.data() + 32, 32);
  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  mlkem::generate_key(mlkem_seed, ek, dk);

  std::string out;
  // 2368 is the hex of the 1184-byte encapsulation key, 64 * 4 the four 32-byte values, 128 the
  // 64-byte ML-KEM seed, and 160 leaves room for names and punctuation.
  out.reserve(2368 + 64 * 4 + 128 + 160);
  out += "{\"public_id\":\"" + to_hex(public_id);
  out += "\",\"x25519_public_hex\":\"" + to_hex(x25519_pub);
  out += "\",\"ml_kem_public_hex\":\"" + to_hex(ek);
  out += "\",\"secret_seed_hex\":\"" + to_hex(seed.bytes);
  out += "\",\"x25519_secret_hex\":\"" + to_hex(x25519_secret.bytes);
  out += "\",\"ml_kem_seed_hex\":\"" + to_hex(mlkem_seed.bytes);
  out += "\"}";
  return out;
}

HybridEnvelope hybrid_seal(std::span<const std::uint8_t> x25519_public,
                           std::span<const std::uint8_t> mlkem_public,
                           std::span<const std::uint8_t> plaintext) {
  // x25519 receives a bare pointer, so the length has to be checked before the call; encapsulate
  // checks the ML-KEM key itself.
  if (x25519_public.size() != 32) throw Failure("X25519 public key deve ter 32 bytes");
  HybridEnvelope envelope;
  Key32 ephemeral;
  random_bytes(ephemeral.data(), ephemeral.size());
  envelope.ephemeral_public = crypto::x25519_public(ephemeral.data());
  // An all-zero result (a small-order recipient key) is used as it is: the ML-KEM half still
  // keeps the sealing key secret.
  const Key32 x25519_shared = x25519(ephemeral.data(), x25519_public.data());

  mlkem::Ciphertext kem_ciphertext;
  mlkem::SharedSecret kem_shared;
  mlkem::encapsulate(mlkem_public, kem_ciphertext, kem_shared);
  envelope.mlkem_ciphertext.assign(kem_ciphertext.begin(), kem_ciphertext.end());

  const Key32 key = sealing_key(x25519_shared, kem_shared);
  random_bytes(envelope.nonce.data(), envelope.nonce.size());
  envelope.ciphertext.resize(plaintext.size() + kTag);
  chacha20poly1305_seal(key.data(), envelope.nonce.data(), {}, plaintext,
                        envelope.ciphertext.data());
  return envelope;
}

SecureBytes hybrid_open(const Key32& x25519_secret, const mlkem::Seed& mlkem_seed,
                        const HybridEnvelope& envelope) {
  const Key32 x25519_shared = x25519(x25519_secret.data(), envelope.ephemeral_public.data());
  // Only the seed is kept, so the decapsulation key is rebuilt for every envelope.
  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  mlkem::generate_key(mlkem_seed, ek, dk);
  // A ciphertext of the right size that was altered or made for another key does not throw here:
  // decapsulate returns a pseudorandom secret instead, and the mismatch surfaces as a bad tag
  // below.
  const mlkem::SharedSecret kem_shared = mlkem::decapsulate(dk, envelope.mlkem_ciphertext);

  const Key32 key = sealing_key(x25519_shared, kem_shared);
  constexpr const char* kBadTag = "Autenticação MAC falhou: mensagem adulterada ou chaves incorretas";
  // This must come before the subtraction, which is unsigned and would wrap for a 15-byte input.
  // Exactly 16 bytes is a bare tag and opens to an empty text.
  if (envelope.ciphertext.size() < kTag) throw Failure(kBadTag);
  SecureBytes plaintext(envelope.ciphertext.size() - kTag);
  if (!chacha20poly1305_open(key.data(), envelope.nonce.data(), {}, envelope.ciphertext,
                             plaintext.data()))
    throw Failure(kBadTag);
  return plaintext;
}

std::string write_hybrid_envelope(const HybridEnvelope& envelope) {
  std::string out;
  // Four characters per byte cover a decimal of up to three digits and its comma.
  out.reserve(64 + 4 * (32 + envelope.mlkem_ciphertext.size() + 12 + envelope.ciphertext.size()));
  out += "{\"ephemeral_x25519_pub\":";
  append_byte_array(out, envelope.ephemeral_public);
  out += ",\"ml_kem_ciphertext\":";
  append_byte_array(out, envelope.mlkem_ciphertext);
  out += ",\"nonce\":";
  append_byte_array(out, envelope.nonce);
  out += ",\"ciphertext\":";
  append_byte_array(out, envelope.ciphertext);
  out += '}';
  return out;
}

HybridEnvelope read_hybrid_envelope(std::string_view json) {
  const Json doc = parse_strict(json);
  HybridEnvelope envelope;
  read_byte_array(require(doc, "ephemeral_x25519_pub"), envelope.ephemeral_public);
  // Both vectors are taken at whatever length the JSON gives; hybrid_open later refuses a wrong
  // ML-KEM size or a ciphertext shorter than the tag.
  envelope.mlkem_ciphertext = read_byte_vector(require(doc, "ml_kem_ciphertext"));
  read_byte_array(require(doc, "nonce"), envelope.nonce);
  envelope.ciphertext = read_byte_vector(require(doc, "ciphertext"));
  return envelope;
}

std::string encrypt_hybrid(std::string_view x25519_public_hex, std::string_view mlkem_public_hex,
                           std::string_view plaintext) {
  // Public keys are decoded at any length, so a wrong size is reported by hybrid_seal or
  // encapsulate with a message that names the key.
  const Bytes x25519_public = hex_any(x25519_public_hex);
  const Bytes mlkem_public = hex_any(mlkem_public_hex);
  return write_hybrid_envelope(hybrid_seal(x25519_public, mlkem_public, as_bytes(plaintext)));
}

std::string decrypt_hybrid(std::string_view x25519_secret_hex, std::string_view mlkem_seed_hex,
                           std::string_view envelope_json) {
  // Secrets are decoded at their exact size instead, since hybrid_open takes fixed-size types: the
  // X25519 secret must be 64 hex digits.
  const Key32 x25519_secret = hex_secret<32>(x25519_secret_hex);
  const mlkem::Seed mlkem_seed = hex_secret<mlkem::kSeedSize>(mlkem_seed_hex);
  const HybridEnvelope envelope = read_hybrid_envelope(envelope_json);
  // Authenticated bytes that are not valid UTF-8 do not fail the call; the ill-formed parts come
  // back as U+FFFD.
  return utf8_lossy(hybrid_open(x25519_secret, mlkem_seed, envelope));
}

}  // namespace brindamel::crypto
