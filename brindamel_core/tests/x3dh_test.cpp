// X3DH through the C interface: both sides agree, every call is fresh, small-order keys and
// malformed arguments give NULL.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "crypto/random.h"
#include "test_support.h"

using namespace brindamel;
using test::take;

namespace {

// Both halves are kept as 64 hex digits because the C interface takes its keys as text, so a test
// can pass either one on through c_str().
struct KeyPair {
  std::string secret_hex;
  std::string public_hex;
};

// Draws 32 random bytes as the secret and derives the public key from those same bytes, so the two
// strings belong together. No fixed keys are used: each run tests new ones.
KeyPair new_key_pair() {
  crypto::Key32 secret;
  crypto::random_bytes(secret.data(), 32);
  return {crypto::to_hex(secret.bytes), crypto::to_hex(crypto::x25519_public(secret.data()))};
}

// What one initiation hands back. Both strings are empty when initiate() could not read a result.
struct Initiation {
  std::string ek_pub_hex;
  std::string shared_hex;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so need
// a void function. After a failure the test is already marked failed and goes on with empty
// strings.
Initiation initiate(const KeyPair& ik_a, const KeyPair& ik_b, const KeyPair& spk_b) {
  const auto text = take(brindamel_x3dh_initiate(ik_a.secret_hex.c_str(), ik_b.public_hex.c_str(),
                                                 spk_b.public_hex.c_str()));
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  // The exact written form: two members, this order, lowercase hex, no spaces.
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      *text, m, std::regex(R"re(\{"ek_pub_hex":"([0-9a-f]{64})","shared_hex":"([0-9a-f]{64})"\})re")))
      << *text;
  // A match holds three entries: the whole text and the two captured groups. A failed match leaves
  // none, so m[1] and m[2] would have nothing to give.
  if (m.size() != 3) return {};
  return {m[1], m[2]};
}

// Takes the responder's two secrets first, then the initiator's two public keys. A NULL from the
// library comes back as nullopt.
std::optional<std::string> respond(const std::string& ik_b_secret, const std::string& spk_b_secret,
                                   const std::string& ik_a_public, const std::string& ek_public) {
  return take(brindamel_x3dh_respond(ik_b_secret.c_str(), spk_b_secret.c_str(),
                                     ik_a_public.c_str(), ek_public.c_str()));
}

// Points of small order on Curve25519 (and their non-canonical encodings): X25519 with any of
// them gives all zeros.
const char* const kSmallOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

}  // namespace

TEST(X3dh, BothSidesDeriveTheSameSecret) {
  const KeyPair ik_a = new_key_pair(), ik_b = new_key_pair(), spk_b = new_key_pair();
  const Initiation init = initiate(ik_a, ik_b, spk_b);
  // Of the initiation's output, only the ephemeral public key goes into this call; shared_hex is
  // held back for the comparison.
  const auto shared = respond(ik_b.secret_hex, spk_b.secret_hex, ik_a.public_hex, init.ek_pub_hex);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, init.shared_hex);  // bare 64 lowercase digits, no quotes

  // Either case of hex reads the same.
  EXPECT_EQ(respond(test::upper(ik_b.secret_hex), test::upper(spk_b.secret_hex),
                    test::upper(ik_a.public_hex), test::upper(init.ek_pub_hex)),
            init.shared_hex);
}

// Both calls get the same three key pairs, so a difference can only come from inside the call. Two
// failed calls would not slip through: their empty strings are equal, which EXPECT_NE rejects.
TEST(X3dh, EveryInitiationIsFresh) {
  const KeyPair ik_a = new_key_pair(), ik_b = new_key_pair(), spk_b = new_key_pair();
  const Initiation first = initiate(ik_a, ik_b, spk_b);
  const Initiation second = initiate(ik_a, ik_b, spk_b);
  EXPECT_NE(first.ek_pub_hex, second.ek_pub_hex);
  EXPECT_NE(first.shared_hex, second.shared_hex);
}

TEST(X3dh, MismatchedKeysGoUndetectedButDisagree) {
  const KeyPair ik_a = new_key_pair(), ik_b = new_key_pair(), spk_b = new_key_pair();
  const KeyPair other = new_key_pair();
  const Initiation init = initiate(ik_a, ik_b, spk_b);
  // The first call has a wrong second secret; the second has the right keys with the initiator's
  // two public keys swapped. All are well formed, so each call returns a secret, and only
  // comparing it shows the mismatch.
  for (const auto& result :
       {respond(ik_b.secret_hex, other.secret_hex, ik_a.public_hex, init.ek_pub_hex),
        respond(ik_b.secret_hex, spk_b.secret_hex, init.ek_pub_hex, ik_a.public_hex)}) {
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(*result, init.shared_hex);
  }
}

TEST(X3dh, SmallOrderPublicKeysGiveNull) {
  const KeyPair ik_a = new_key_pair(), ik_b = new_key_pair(), spk_b = new_key_pair();
  const Initiation init = initiate(ik_a, ik_b, spk_b);
  // Each point takes every public key slot in turn, two per function, while the other arguments
  // stay valid, so a NULL can be put down to the point alone.
  for (const char* point : kSmallOrderPoints) {
    SCOPED_TRACE(point);
    EXPECT_EQ(take(brindamel_x3dh_initiate(ik_a.secret_hex.c_str(), point,
                                           spk_b.public_hex.c_str())),
              std::nullopt);
    EXPECT_EQ(take(brindamel_x3dh_initiate(ik_a.secret_hex.c_str(), ik_b.public_hex.c_str(),
                                           point)),
              std::nullopt);
    EXPECT_EQ(respond(ik_b.secret_hex, spk_b.secret_hex, point, init.ek_pub_hex), std::nullopt);
    EXPECT_EQ(respond(ik_b.secret_hex, spk_b.secret_hex, ik_a.public_hex, point), std::nullopt);
  }
}

TEST(X3dh, MalformedArgumentsGiveNull) {
  const KeyPair a = new_key_pair(), b = new_key_pair(), c = new_key_pair(), d = new_key_pair();
  const std::string good = b.public_hex;
  // Five values have the wrong length (62, 66, 63, 65 and 65 characters). The ones with "zz", "0x"
  // and "\xff" keep all 64, so only a check of each character can reject them.
  const std::string bad_values[] = {
      good.substr(0, 62),     good + "00",      good.substr(0, 63), good.substr(0, 62) + "zz",
      "0x" + good.substr(2),  " " + good,       good + " ",         std::string("\xff") + good.substr(1),
  };
  for (const std::string& bad : bad_values) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(take(brindamel_x3dh_initiate(bad.c_str(), good.c_str(), c.public_hex.c_str())),
              std::nullopt);
    EXPECT_EQ(take(brindamel_x3dh_initiate(a.secret_hex.c_str(), bad.c_str(), c.public_hex.c_str())),
              std::nullopt);
    EXPECT_EQ(take(brindamel_x3dh_initiate(a.secret_hex.c_str(), good.c_str(), bad.c_str())),
              std::nullopt);
    EXPECT_EQ(respond(bad, c.secret_hex, a.public_hex, d.public_hex), std::nullopt);
    EXPECT_EQ(respond(b.secret_hex, bad, a.public_hex, d.public_hex), std::nullopt);
    EXPECT_EQ(respond(b.secret_hex, c.secret_hex, bad, d.public_hex), std::nullopt);
    EXPECT_EQ(respond(b.secret_hex, c.secret_hex, a.public_hex, bad), std::nullopt);
  }
  // Any 32 bytes serve as an X25519 secret, so this one string fills secret and public slots
  // alike, leaving the null pointer as the only bad argument.
  const char* k = good.c_str();
  EXPECT_EQ(brindamel_x3dh_initiate(nullptr, k, k), nullptr);
  EXPECT_EQ(brindamel_x3dh_initiate(k, nullptr, k), nullptr);
  EXPECT_EQ(brindamel_x3dh_initiate(k, k, nullptr), nullptr);
  // Called directly, since respond() takes std::string, which cannot carry a null pointer.
  EXPECT_EQ(brindamel_x3dh_respond(nullptr, k, k, k), nullptr);
  EXPECT_EQ(brindamel_x3dh_respond(k, nullptr, k, k), nullptr);
  EXPECT_EQ(brindamel_x3dh_respond(k, k, nullptr, k), nullptr);
  EXPECT_EQ(brindamel_x3dh_respond(k, k, k, nullptr), nullptr);
}
