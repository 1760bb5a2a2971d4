/*
 * Checks mailbox ids and mailbox authentication with real Ed25519 signatures made on the spot. A
 * Device generates a key, derives its mailbox id from the raw public key and signs a label, a
 * mailbox and a timestamp. The tests then call checkMailboxAuth with one input changed at a time
 * and compare the result it names. The current time is passed in as a number, so the outcome does
 * not depend on the clock.
 */
#include "auth.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "brindamel_labels.h"
#include "text.h"

namespace brindamel::relay {
namespace {

// A fresh Ed25519 key that signs the way a device does.
class Device {
 public:
  // The mailbox id is made from the raw 32 key bytes, while pubHex carries the same bytes as hex,
  // the form checkMailboxAuth takes.
  Device() {
    // Null on entry, so that keygen allocates the key; _key then owns and frees it.
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    _key.reset(key);
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(_key.get(), pub, &len);
    pubHex = encodeHex({reinterpret_cast<char*>(pub), len});
    mailbox = mailboxIdFor(std::string(reinterpret_cast<char*>(pub), len));
  }

  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 has no separate digest step: the digest type stays null and the whole message goes
    // through a single EVP_DigestSign call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _key.get());
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return encodeHex({reinterpret_cast<char*>(sig), len});
  }

  // The box is a parameter so that a device can also sign for a mailbox that is not its own.
  std::string authSig(const std::string& box, std::int64_t ts) const {
    return sign(std::string(labels::kMailboxAuthLabel) + box + ":" + std::to_string(ts));
  }

  std::string pubHex;
  std::string mailbox;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key{nullptr, &EVP_PKEY_free};
};

TEST(RelayAuth, MailboxIdIsLabelledHashOfTheRawKey) {
  // SHA-256("brindamel-mailbox-v1" || 32 zero bytes), worked out independently with sha256sum.
  EXPECT_EQ(mailboxIdFor(std::string(32, '\0')),
            "e3221b5d1964f579f0b70bb748eb52050fc20b3e1bfab78020869c64f0252110");
}

TEST(RelayAuth, OnlyTheOwnerWithAFreshSignaturePasses) {
  const Device owner;
  const Device other;
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t window = 5 * 60 * 1000;
  const auto ts = std::to_string(now);
  const auto good = owner.authSig(owner.mailbox, now);

  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, good, now, window), AuthResult::ok);
  // Uppercase hex names the same bytes.
  std::string upper = good;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, upper, now, window), AuthResult::ok);

  // Another key's valid signature over this mailbox does not own it.
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, other.pubHex, ts, other.authSig(owner.mailbox, now), now, window),
            AuthResult::wrongMailbox);
  // A signature over another mailbox or another time does not transfer.
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, owner.authSig(other.mailbox, now), now, window),
            AuthResult::badSignature);
  // One millisecond off is still inside the window, so it is the signature over the old time that
  // fails.
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, std::to_string(now + 1), good, now, window),
            AuthResult::badSignature);
  // The window holds at exactly five minutes either way and not one millisecond beyond.
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, good, now + window, window), AuthResult::ok);
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, good, now - window, window), AuthResult::ok);
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, good, now + window + 1, window), AuthResult::stale);
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, good, now - window - 1, window), AuthResult::stale);

  EXPECT_EQ(checkMailboxAuth(owner.mailbox, "", ts, good, now, window), AuthResult::missing);
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, "-5", good, now, window), AuthResult::malformed);
  // Two hex digits less leave 31 key bytes; the next line leaves 63 signature bytes.
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex.substr(2), ts, good, now, window), AuthResult::malformed);
  EXPECT_EQ(checkMailboxAuth(owner.mailbox, owner.pubHex, ts, good.substr(2), now, window), AuthResult::malformed);
}

}  // namespace
}  // namespace brindamel::relay
