/*
 * Locks a 32-byte secret under a passphrase with AES-256-GCM, opens it again, and converts the
 * record to and from JSON. Both directions derive the key through stretch_passphrase, which runs
 * Argon2id with the salt and costs held in the record, so those fields must survive storage
 * unchanged. Reading a record checks only its shape; its costs are bounded when vault_unlock
 * stretches the passphrase.
 */
#include "vault.h"

#include <argon2.h>

#include <algorithm>
#include <limits>

#include "encoding.h"
#include "errors.h"
#include "random.h"
#include "strict_json.h"

namespace brindamel::crypto {
namespace {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSaltRandomSize = 16;

// libargon2 takes 32-bit lengths. A bare cast would turn a length of 2^32 + 5 into 5 and hash only
// the first five bytes.
std::uint32_t length32(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) throw Failure("entrada longa demais");
  return static_cast<std::uint32_t>(size);
}

// libargon2 takes non-const pointers because it can erase its inputs on request; we never ask.
std::uint8_t* input(ByteView bytes) {
  // An absent password, secret or associated data goes in as null with length zero, a pair
  // libargon2 accepts.
  return bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

EncryptedVault read_encrypted_vault(std::string_view json) {
  const Json root = parse_strict(json);
  EncryptedVault vault;
  vault.salt = read_string(require(root, "salt"));
  read_byte_array(require(root, "nonce"), vault.nonce);
  vault.ciphertext = read_byte_vector(require(root, "ciphertext"));
  // This ceiling keeps the casts below from truncating; the tighter limits belong to
  // check_stretch_bounds.
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (const Json* m_kib = optional_field(root, "m_kib"))
    vault.m_kib = static_cast<std::uint32_t>(read_uint(*m_kib, kMax32));
  if (const Json* t = optional_field(root, "t"))
    vault.t = static_cast<std::uint32_t>(read_uint(*t, kMax32));
  return vault;
}

std::string to_json(const EncryptedVault& vault) {
  std::string out;
  // A byte takes at most four characters, three digits and a comma. For a record from vault_lock
  // this reserves 64 + 22 + 4 * (12 + 48) = 326.
  out.reserve(64 + vault.salt.size() + 4 * (vault.nonce.size() + vault.ciphertext.size()));
  out += "{\"salt\":";
  append_json_string(out, vault.salt);
  out += ",\"nonce\":";
  append_byte_array(out, vault.nonce);
  out += ",\"ciphertext\":";
  append_byte_array(out, vault.ciphertext);
  out += ",\"m_kib\":";
  out += std::to_string(vault.m_kib);
  out += ",\"t\":";
  out += std::to_string(vault.t);
  out += '}';
  return out;
}

void check_stretch_bounds(std::uint32_t m_kib, std::uint32_t t, std::string_view salt) {
  constexpr const char* kOutOfBounds = "parâmetros Argon2id fora dos limites";
  if (m_kib > kVaultMaxMemoryKib || t < 1 || t > kVaultMaxPasses) throw Failure(kOutOfBounds);
  // Argon2 needs at least 8 KiB per lane, and stretch_passphrase uses one lane.
  if (m_kib < kVaultMinMemoryKib) throw Failure(kOutOfBounds);
  if (salt.size() < kVaultMinSaltSize) throw Failure(kOutOfBounds);
}

void argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated_data,
              std::uint32_t m_kib, std::uint32_t t, std::uint32_t lanes,
              std::span<std::uint8_t> out) {
  // Zeroed fields leave the allocator callbacks null, so libargon2 uses its own allocation.
  argon2_context context{};
  context.out = out.data();
  // The output length is hashed in too, so a shorter output is not a prefix of a longer one.
  context.outlen = length32(out.size());
  context.pwd = input(password);
  context.pwdlen = length32(password.size());
  context.salt = input(salt);
  context.saltlen = length32(salt.size());
  context.secret = input(secret);
  context.secretlen = length32(secret.size());
  context.ad = input(associated_data);
  context.adlen = length32(associated_data.size());
  context.t_cost = t;
  context.m_cost = m_kib;
  context.lanes = lanes;
  // The result does not depend on the thread count; one thread keeps each call self-contained.
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  // A flag that clears the password or secret would make libargon2 write through pointers that
  // input() stripped of const.
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) {
    wipe(out.data(), out.size());
    // A record may ask for up to 1 GiB; not getting it is an ordinary failure of this call.
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) throw Failure("memória insuficiente para Argon2id");
    throw Failure("parâmetros Argon2id recusados");
  }
}

Key32 stretch_passphrase(std::string_view passphrase, std::string_view salt, std::uint32_t m_kib,
                         std::uint32_t t) {
  check_stretch_bounds(m_kib, t, salt);
  Key32 key;
  argon2id(as_bytes(passphrase), as_bytes(salt), /*secret=*/{}, /*associated_data=*/{}, m_kib, t,
           /*lanes=*/1, key.bytes);
  return key;
}

// Salt and nonce are drawn anew on each call, so locking the same secret twice with one passphrase
// gives different records.
EncryptedVault vault_lock(const Key32& secret, std::string_view passphrase) {
  EncryptedVault vault;
  std::array<std::uint8_t, kSaltRandomSize> salt_bytes{};
  random_bytes(salt_bytes.data(), salt_bytes.size());
  // The base64 text, not the 16 bytes behind it, is what Argon2id gets as its salt.
  vault.salt = base64_encode(salt_bytes);
  vault.m_kib = kVaultLockMemoryKib;
  vault.t = kVaultLockPasses;
  random_bytes(vault.nonce.data(), vault.nonce.size());
  // Sized before sealing, because the cipher writes through a raw pointer: 32 bytes of ciphertext
  // plus a 16-byte tag make 48.
  vault.ciphertext.resize(kSecretSize + kTagSize);
  {
    // The inner block ends the key's life, and so wipes it, as soon as the secret is sealed.
    const Key32 key = stretch_passphrase(passphrase, vault.salt, vault.m_kib, vault.t);
    aes256gcm_seal(key.data(), vault.nonce.data(), /*aad=*/{}, secret.bytes,
                   vault.ciphertext.data());
  }
  return vault;
}

// Salt and costs are not passed as associated data, but changing one yields a different key, so
// the tag check fails just as it does for a wrong passphrase.
Key32 vault_unlock(const EncryptedVault& vault, std::string_view passphrase) {
  SecureBytes opened;
  {
    const Key32 key = stretch_passphrase(passphrase, vault.salt, vault.m_kib, vault.t);
    // Without this test the subtraction below would wrap around for a ciphertext shorter than the
    // tag.
    if (vault.ciphertext.size() < kTagSize) throw Failure("cifra do cofre curta demais");
    opened.resize(vault.ciphertext.size() - kTagSize);
    if (!aes256gcm_open(key.data(), vault.nonce.data(), /*aad=*/{}, vault.ciphertext,
                        opened.data()))
      throw Failure("senha incorreta ou cofre alterado");
  }
  // Authentication does not fix the length. A 16-byte ciphertext can open to nothing, and content
  // over 32 bytes would make the copy below run past the end of the key.
  if (opened.size() != kSecretSize) throw Failure("conteúdo do cofre com tamanho inválido");
  Key32 secret;
  std::copy(opened.begin(), opened.end(), secret.bytes.begin());
  return secret;
}

}  // namespace brindamel::crypto
