/*
 * Runs hashes, key derivation, key agreement, signatures and authenticated encryption through
 * OpenSSL's EVP and HMAC calls. Algorithm handles are fetched on first use and then shared by
 * later calls, while each operation makes its own context and releases it on every return path.
 * Unexpected library errors go to check, which ends the process; a bad tag or signature comes back
 * as false. The two AEAD ciphers run through one seal and one open routine, and HKDF is built on
 * the HMAC function here.
 */
#include "primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "errors.h"
#include "x25519_base.h"

namespace brindamel::crypto {
namespace {

// One deleter serves four OpenSSL types; the pointer type picks the matching free function.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

void check(bool ok, const char* what) {
  if (!ok) fatal(what);
}

// Algorithms are fetched from the provider once per process; passing OpenSSL's legacy
// EVP_sha256()-style handles would repeat that lookup on every call.
const EVP_MD* fetched_md(const char* name) {
  // The fetched reference is never released, because the callers keep it in statics for the life
  // of the process.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  check(md != nullptr, name);
  return md;
}
const EVP_CIPHER* fetched_cipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  check(c != nullptr, name);
  return c;
}
const EVP_MD* md_sha256() {
  // A function-local static is initialized once even when several threads arrive together, so no
  // extra lock is needed.
  static const EVP_MD* md = fetched_md("SHA2-256");
  return md;
}
const EVP_MD* md_sha512() {
  static const EVP_MD* md = fetched_md("SHA2-512");
  return md;
}
const EVP_CIPHER* cipher_chacha20poly1305() {
  static const EVP_CIPHER* c = fetched_cipher("ChaCha20-Poly1305");
  return c;
}
const EVP_CIPHER* cipher_aes256gcm() {
  static const EVP_CIPHER* c = fetched_cipher("AES-256-GCM");
  return c;
}

Owned<EVP_PKEY> raw_private(int type, const std::uint8_t* key32) {
  // Reads exactly 32 bytes from key32; the type decides whether they serve as an X25519 scalar or
  // an Ed25519 seed.
  Owned<EVP_PKEY> k(EVP_PKEY_new_raw_private_key(type, nullptr, key32, 32));
  check(k != nullptr, "chave privada bruta");
  return k;
}

// Both AEADs share the OpenSSL calling sequence; only the cipher differs.
void aead_seal(const EVP_CIPHER* cipher, const std::uint8_t* key32, const std::uint8_t* nonce12,
               ByteView aad, ByteView plaintext, std::uint8_t* out) {
  // The caller provides plaintext.size() + 16 bytes at out: the ciphertext first, then the tag.
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  check(ctx != nullptr, "EVP_CIPHER_CTX_new");
  int len = 0;
  // Initialization takes two steps because the nonce length has to be set after the cipher is
  // chosen and before the nonce is supplied.
  check(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1, "aead init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1, "aead ivlen");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key32, nonce12) == 1, "aead key");
  // A null output pointer marks the input as associated data, which must go in before the payload.
  // It is passed in one call, so its size must fit in an int.
  if (!aad.empty())
    check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1,
          "aead aad");
  std::size_t off = 0;
  // EVP takes int lengths; feed large inputs in slices.
  while (off < plaintext.size()) {
    // A slice is at most 1 GiB: 2.5 GiB of plaintext goes through as 1, 1 and 0.5 GiB.
    const int chunk = static_cast<int>(std::min<std::size_t>(plaintext.size() - off, 1u << 30));
    check(EVP_EncryptUpdate(ctx.get(), out + off, &len, plaintext.data() + off, chunk) == 1,
          "aead update");
    off += static_cast<std::size_t>(len);
  }
  // Finalizing computes the tag, so it has to come before the tag is read.
  check(EVP_EncryptFinal_ex(ctx.get(), out + off, &len) == 1, "aead final");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size()) == 1,
        "aead tag");
}

bool aead_open(const EVP_CIPHER* cipher, const std::uint8_t* key32, const std::uint8_t* nonce12,
               ByteView aad, ByteView ct, std::uint8_t* out) {
  // Input too short to hold a tag is reported like a failed authentication and leaves out
  // untouched.
  if (ct.size() < 16) return false;
  // With exactly 16 bytes n is 0: the loop is skipped, but the tag is still checked over the
  // associated data.
  const std::size_t n = ct.size() - 16;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  check(ctx != nullptr, "EVP_CIPHER_CTX_new");
  int len = 0;
  check(EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1, "aead init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1, "aead ivlen");
  check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key32, nonce12) == 1, "aead key");
  if (!aad.empty())
    check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1,
          "aead aad");
  std::size_t off = 0;
  while (off < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - off, 1u << 30));
    check(EVP_DecryptUpdate(ctx.get(), out + off, &len, ct.data() + off, chunk) == 1, "aead update");
    off += static_cast<std::size_t>(len);
  }
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::uint8_t tag[16];
  std::memcpy(tag, ct.data() + n, 16);
  // The expected tag must be in place before finalizing, which is where the comparison happens.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1, "aead set tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out + off, &len) != 1) {
    // The loop has already written decrypted bytes to out before the tag was checked; they are
    // cleared so that the caller cannot use unauthenticated data.
    wipe(out, n);
    return false;
  }
  return true;
}

}  // namespace

// The braces choose the initializer_list overload, so this does not call itself.
Array32 sha256(ByteView data) { return sha256({data}); }

// Piece boundaries do not enter the digest: "ab" then "c" hashes like "a" then "bc". Callers that
// need them distinct must fix the lengths or add separators.
Array32 sha256(std::initializer_list<ByteView> parts) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  check(ctx != nullptr, "EVP_MD_CTX_new");
  check(EVP_DigestInit_ex(ctx.get(), md_sha256(), nullptr) == 1, "sha256 init");
  for (const auto& p : parts)
    check(EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1, "sha256 update");
  Array32 out{};
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == 32, "sha256 final");
  return out;
}

std::array<std::uint8_t, 64> sha512(ByteView data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int n = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &n, md_sha512(), nullptr) == 1 && n == 64,
        "sha512");
  return out;
}

void hmac_sha256(ByteView key, ByteView data, std::span<std::uint8_t, 32> out) {
  unsigned int n = 0;
  // An empty span may hold a null pointer, so HMAC gets a valid address with length 0 instead.
  static const std::uint8_t kEmpty = 0;
  check(HMAC(md_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
             data.data(), data.size(), out.data(), &n) != nullptr &&
            n == 32,
        "hmac-sha256");
}

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  // The block counter is a single byte starting at 1, which caps the output at 255 blocks of 32
  // bytes, or 8160 bytes.
  check(out.size() <= 255 * 32, "hkdf: saída longa demais");
  static const std::uint8_t kZeroSalt[32] = {};
  Key32 prk;
  // Extract step: the salt is the HMAC key and the input key material is the message.
  hmac_sha256(salt.empty() ? ByteView(kZeroSalt, 32) : salt, ikm, prk.bytes);
  SecureBytes block;
  // Reserves the largest block up front, so that appending does not move key bytes to a new
  // allocation.
  block.reserve(32 + info.size() + 1);
  Key32 t;
  std::size_t done = 0;
  // Expand step: each block is the HMAC of the previous block, info and the counter. For 42 bytes
  // of output, block 1 gives 32 and block 2 gives 10. An empty output skips the loop.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    block.clear();
    // The first block has no predecessor, so t is left out.
    if (counter > 1) block.insert(block.end(), t.bytes.begin(), t.bytes.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    hmac_sha256(prk.bytes, block, t.bytes);
    const std::size_t take = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
}

Key32 x25519(const std::uint8_t* scalar32, const std::uint8_t* point32) {
  auto priv = raw_private(EVP_PKEY_X25519, scalar32);
  Owned<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point32, 32));
  check(peer != nullptr, "x25519 peer");
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  check(ctx != nullptr, "x25519 ctx");
  check(EVP_PKEY_derive_init(ctx.get()) == 1, "x25519 init");
  // The final 0 turns off OpenSSL's separate validation of the peer key; the all-zero case is
  // dealt with at the derivation below.
  check(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1, "x25519 peer set");
  Key32 out;
  std::size_t len = 32;
  // OpenSSL refuses an all-zero result itself; callers that must test for it get zeros here
  // instead, so that the rule of each protocol decides.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    // Any failure of the derivation ends up here, so an all-zero result must never be used as a
    // key without a test.
    out.bytes.fill(0);
    return out;
  }
  check(len == 32, "x25519 length");
  return out;
}

Array32 x25519_public(const std::uint8_t* secret32) {
  Array32 out{};
  // Takes the fixed-base routine instead of building an EVP key as x25519 does.
  x25519_base(out.data(), secret32);
  return out;
}

Array32 ed25519_public(const std::uint8_t* seed32) {
  auto priv = raw_private(EVP_PKEY_ED25519, seed32);
  Array32 out{};
  std::size_t len = 32;
  check(EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) == 1 && len == 32, "ed25519 pub");
  return out;
}

std::array<std::uint8_t, 64> ed25519_sign(const std::uint8_t* seed32, ByteView message) {
  auto priv = raw_private(EVP_PKEY_ED25519, seed32);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  check(ctx != nullptr, "EVP_MD_CTX_new");
  // The digest argument stays null because Ed25519 does its own hashing; for the same reason the
  // message goes in as a whole in one call.
  check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, priv.get()) == 1, "ed25519 init");
  std::array<std::uint8_t, 64> sig{};
  // Holds the buffer size going in and the signature length coming out.
  std::size_t len = 64;
  static const std::uint8_t kEmpty = 0;
  check(EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &kEmpty : message.data(),
                       message.size()) == 1 &&
            len == 64,
        "ed25519 sign");
  return sig;
}

bool ed25519_verify(const std::uint8_t* public32, ByteView message, const std::uint8_t* sig64) {
  Owned<EVP_PKEY> pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public32, 32));
  // A key that OpenSSL refuses counts as a failed verification and does not end the process,
  // unlike in the signing functions.
  if (!pub) return false;
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  check(ctx != nullptr, "EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1) return false;
  static const std::uint8_t kEmpty = 0;
  // The call returns 0 for a mismatch and may return a negative value for other errors, so only an
  // exact 1 is accepted.
  return EVP_DigestVerify(ctx.get(), sig64, 64, message.empty() ? &kEmpty : message.data(),
                          message.size()) == 1;
}

// A nonce must not be used twice with the same key; the caller has to see to that, since nothing
// here tracks it.
void chacha20poly1305_seal(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                           ByteView plaintext, std::uint8_t* out) {
  aead_seal(cipher_chacha20poly1305(), key32, nonce12, aad, plaintext, out);
}

// Needs ct.size() - 16 bytes at out. The content of out counts only when the result is true.
bool chacha20poly1305_open(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                           ByteView ct, std::uint8_t* out) {
  return aead_open(cipher_chacha20poly1305(), key32, nonce12, aad, ct, out);
}

// Same buffer and nonce rules as the ChaCha20-Poly1305 pair.
void aes256gcm_seal(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                    ByteView plaintext, std::uint8_t* out) {
  aead_seal(cipher_aes256gcm(), key32, nonce12, aad, plaintext, out);
}

bool aes256gcm_open(const std::uint8_t* key32, const std::uint8_t* nonce12, ByteView aad,
                    ByteView ct, std::uint8_t* out) {
  return aead_open(cipher_aes256gcm(), key32, nonce12, aad, ct, out);
}

// The running time depends on n alone, so n itself should be public. Zero bytes compare as equal.
bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace brindamel::crypto
