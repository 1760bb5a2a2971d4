// The fixed-base X25519 must agree with OpenSSL's generic scalar multiplication for every secret,
// including the clamping edge cases.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/x25519_base.h"

using namespace brindamel::crypto;

namespace {

Array32 openssl_public(const std::uint8_t* secret) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32);
  Array32 out{};
  std::size_t len = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, out.data(), &len), 1);
  EVP_PKEY_free(k);
  return out;
}

}  // namespace

TEST(X25519Base, MatchesRfc7748) {
  // Alice's key pair from RFC 7748 section 6.1.
  auto secret = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Array32 out{};
  x25519_base(out.data(), secret.data());
  EXPECT_EQ(to_hex(out), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(X25519Base, AgreesWithGenericMultiplication) {
  std::vector<Array32> secrets;
  Array32 s{};
  secrets.push_back(s);                // all zero
  s.fill(0xff);
  secrets.push_back(s);                // all ones
  for (int i = 0; i < 300; ++i) {
    random_bytes(s.data(), s.size());
    secrets.push_back(s);
  }
  for (const auto& secret : secrets) {
    Array32 out{};
    x25519_base(out.data(), secret.data());
    ASSERT_EQ(to_hex(out), to_hex(openssl_public(secret.data()))) << to_hex(secret);
  }
}
