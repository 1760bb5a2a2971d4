#include "identity.h"

#include "brindamel_labels.h"

#include "encoding.h"
#include "errors.h"
#include "random.h"

namespace brindamel::crypto {
namespace {

void append_hex_field(std::string& out, const char* key, std::span<const std::uint8_t> bytes) {
  out += '"';
  out += key;
  out += "\":\"";
  out += to_hex(bytes);
  out += '"';
}

}  // namespace

Identity identity_from_seed(const Key32& seed) {
  Identity id;
  id.seed = seed;
  id.public_id = ed25519_public(seed.data());
  hkdf_sha256(as_bytes(labels::kIdentitySalt), seed.bytes, as_bytes(labels::kStaticKeyInfo),
              id.x25519_secret.bytes);
  id.x25519_public = x25519_public(id.x25519_secret.data());
  return id;
}

Identity generate_identity() {
  Key32 seed;
  random_bytes(seed.data(), seed.size());
  return identity_from_seed(seed);
}

std::string identity_json(const Identity& identity) {
  std::string out;
  out.reserve(4 * 64 + 90);
  out += '{';
  append_hex_field(out, "public_id", identity.public_id);
  out += ',';
  append_hex_field(out, "x25519_public_hex", identity.x25519_public);
  out += ',';
  append_hex_field(out, "secret_seed_hex", identity.seed.bytes);
  out += ',';
  append_hex_field(out, "x25519_secret_hex", identity.x25519_secret.bytes);
  out += '}';
  return out;
}

std::string generate_x25519_keypair_json() {
  Key32 secret;
  random_bytes(secret.data(), secret.size());
  const Array32 pub = x25519_public(secret.data());
  std::string out = "{";
  append_hex_field(out, "secret_hex", secret.bytes);
  out += ',';
  append_hex_field(out, "public_hex", pub);
  out += '}';
  return out;
}

std::array<std::uint8_t, 64> sign_message(const Key32& seed, ByteView message) {
  return ed25519_sign(seed.data(), message);
}

void verify_signature(const Array32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64) throw Failure("Formato de assinatura inválido");
  // OpenSSL's check is the cofactorless RFC 8032 equation with R compared encoded: it refuses a
  // key whose y has no x and an S outside [0, L), hashes A exactly as given, and refuses no point
  // merely for being of small order. Which of those tests failed is not told apart here.
  if (!ed25519_verify(public_key.data(), message, signature.data()))
    throw Failure("Assinatura inválida");
}

}  // namespace brindamel::crypto
