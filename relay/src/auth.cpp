/*
 * Decides whether a request comes from a mailbox's owner without looking up any account, because
 * the mailbox id is itself a hash of the owner's public key. checkMailboxAuth takes the key from
 * the request, ties it to the id through mailboxIdFor and only then verifies the Ed25519
 * signature.
 */
#include "auth.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "brindamel_labels.h"
#include "text.h"

namespace brindamel::relay {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return encodeHex({reinterpret_cast<const char*>(digest), sizeof digest});
}

std::string mailboxIdFor(std::string_view publicKey32) {
  std::string input(labels::kMailboxIdLabel);
  input.append(publicKey32);
  return sha256Hex(input);
}

bool verifyEd25519(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64) {
  if (publicKey32.size() != 32 || signature64.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey32.data()), 32),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest stays null because Ed25519 does its own hashing; OpenSSL accepts it only this way,
  // with the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature64.data()),
                          signature64.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

AuthResult checkMailboxAuth(std::string_view mailboxId, std::string_view pubHex,
                            std::string_view tsText, std::string_view sigHex, std::int64_t nowMs,
                            std::int64_t windowMs) {
  if (pubHex.empty() || tsText.empty() || sigHex.empty()) return AuthResult::missing;
  if (!isHexOfLength(pubHex, 64) || !isHexOfLength(sigHex, 128)) return AuthResult::malformed;
  const auto ts = parseNonNegative(tsText);
  if (!ts) return AuthResult::malformed;
  const auto pub = decodeHex(pubHex);
  const auto sig = decodeHex(sigHex);
  if (!pub || !sig) return AuthResult::malformed;
  if (mailboxIdFor(*pub) != mailboxId) return AuthResult::wrongMailbox;
  // Subtracting the smaller time from the larger gives the distance whichever clock is ahead, and
  // cannot overflow while both are non-negative.
  const std::int64_t skew = *ts > nowMs ? *ts - nowMs : nowMs - *ts;
  if (skew > windowMs) return AuthResult::stale;
  std::string signedText(labels::kMailboxAuthLabel);
  // The timestamp is appended as received, not reprinted from ts, since the signature covers the
  // client's exact characters.
  signedText.append(mailboxId).append(":").append(tsText);
  return verifyEd25519(*pub, signedText, *sig) ? AuthResult::ok : AuthResult::badSignature;
}

}  // namespace brindamel::relay
