// Identities and signatures through the C interface, plus the published vectors of the
// primitives they stand on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/errors.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"
#include "test_support.h"

using namespace brindamel;
using test::take;

namespace {

// Seed 00 01 .. 1f; the X25519 values were computed with an independent implementation.
const std::string kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The complete record, compared as text, so member order, spacing and letter case count as well as
// the values.
const std::string kSeedIdentity =
    R"({"public_id":"03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",)"
    R"("x25519_public_hex":"320feca6da7d4f60b20b257b3b26320ca1d52cce0537fc921aabd874f605732d",)"
    R"("secret_seed_hex":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
    R"("x25519_secret_hex":"9ffa88842ac02e80956dbd558a42b15a31bacd8f546b8a8b679d5d8759a1a1c4"})";

// Cuts the value out without a JSON parser, relying on the compact form and on values of 64
// digits. The 4 counts the three quotes and the colon: for public_id the value starts 9 + 4 = 13
// characters after the match. A missing key gives an empty string.
std::string field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  return json.substr(at + key.size() + 4, 64);
}

// The result always differs from the input and is still hex of the same length, so a refusal is
// due to the value and not the form. The string is taken by value, so the caller's copy is
// unchanged; i must be within it.
std::string flip_hex_digit(std::string hex, std::size_t i) {
  hex[i] = hex[i] == '0' ? '1' : '0';
  return hex;
}

// std::string arguments cannot be null, so the tests for NULL call the C function directly.
bool verify(const std::string& pub, const std::string& message, const std::string& sig) {
  return brindamel_verify_signature(pub.c_str(), message.c_str(), sig.c_str());
}

// 32-byte hex arguments that every function must refuse.
std::vector<std::string> bad_hex32() {
  // Starting from 64 good digits, the list has 63 and 65 digits, a 0x prefix, a space on either
  // side, two letters outside hex, 31 bytes, 33 bytes and the empty string. The 0x and zz forms
  // keep 64 characters, so counting alone does not catch them.
  const std::string ok(64, 'a');
  return {ok.substr(1), ok + "a", "0x" + ok.substr(2), " " + ok, ok + " ", ok.substr(2) + "zz",
          ok.substr(2),  ok + "aa", ""};
}

}  // namespace

// RFC 8032 section 7.1, tests 1 and 2: messages that are texts go through the C interface.
TEST(Identity, Rfc8032VectorsThroughTheInterface) {
  struct Case {
    const char *seed, *pub, *message, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "r",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    // The imported seed must give the published public key. Ed25519 signatures are deterministic,
    // so the signature can be compared with the published one digit by digit before it is
    // verified.
    const auto identity = take(brindamel_import_identity(c.seed));
    ASSERT_TRUE(identity);
    EXPECT_EQ(field(*identity, "public_id"), c.pub);
    EXPECT_EQ(take(brindamel_sign_message(c.seed, c.message)), c.sig);
    EXPECT_TRUE(verify(c.pub, c.message, c.sig));
  }
}

// RFC 8032 section 7.1, test 3: its message is not UTF-8, so it needs the internal functions.
TEST(Identity, Rfc8032Test3Internally) {
  const auto seed = crypto::hex_secret<32>(
      "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
  // 0xaf is a continuation byte and cannot start a UTF-8 character.
  const crypto::Bytes message{0xaf, 0x82};
  const auto sig = crypto::sign_message(seed, message);
  EXPECT_EQ(crypto::to_hex(sig),
            "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7"
            "60984dc6594a7c15e9716ed28dc027beceea1ec40a");
  const auto pub = crypto::hex_array<32>(
      "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
  // The internal function reports a bad signature by throwing, where the C function returns false.
  EXPECT_NO_THROW(crypto::verify_signature(pub, message, sig));
}

// RFC 7748 sections 5.2 and 6.1.
TEST(Identity, Rfc7748X25519Vectors) {
  // The scalars are given unclamped, such as the first with low byte a5, so x25519 has to clamp
  // them itself. The second point ends in 93, with the top bit set, which X25519 must ignore.
  struct Case {
    const char *scalar, *point, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    const auto scalar = crypto::hex_secret<32>(c.scalar);
    const auto point = crypto::hex_array<32>(c.point);
    EXPECT_EQ(crypto::to_hex(crypto::x25519(scalar.data(), point.data()).bytes), c.out);
  }
  // The third vector is a key exchange: the first party's scalar with the second party's public
  // point. Deriving both public keys from their scalars checks the base-point function too, and
  // the second must equal the point used above.
  const auto alice = crypto::hex_secret<32>(cases[2].scalar);
  const auto bob = crypto::hex_secret<32>(
      "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(crypto::to_hex(crypto::x25519_public(alice.data())),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(crypto::to_hex(crypto::x25519_public(bob.data())), cases[2].point);
}

// RFC 5869 appendix A, test cases 1 to 3 (case 3: empty salt and info).
TEST(Identity, Rfc5869HkdfVectors) {
  // The range excludes its end: range(0xf0, 0xfa) has the ten bytes f0 to f9. The bounds are int
  // because 0x100, needed to reach ff, does not fit in a byte.
  auto range = [](int from, int to) {
    crypto::Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  // Parentheses matter here: this is 22 bytes of value 0x0b, while braces would make a list of two
  // bytes.
  const crypto::Bytes ikm11(22, 0x0b);
  struct Case {
    crypto::Bytes ikm, salt, info;
    const char* okm;
  } cases[] = {
      {ikm11, range(0, 13), range(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {ikm11, {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // HKDF fills the buffer it is given, so its size sets the output length. 84 digits make 42
    // bytes, which is more than one 32-byte SHA-256 block, and the second case with 82 bytes needs
    // three.
    crypto::Bytes okm(std::string_view(c.okm).size() / 2);
    // The salt comes before the input key here, although the rows list the input key first. Both
    // have the same type, so the compiler would not notice a swap.
    crypto::hkdf_sha256(c.salt, c.ikm, c.info, okm);
    EXPECT_EQ(crypto::to_hex(okm), c.okm);
  }
}

TEST(Identity, ImportGivesTheFixedRecordOfTheSeed) {
  // The static secret is written unclamped: this one starts 0x9f (low bits set) and ends 0xc4
  // (top bit set).
  EXPECT_EQ(take(brindamel_import_identity(kSeed.c_str())), kSeedIdentity);
  // The record is written in lower-case whatever the case of the seed passed in.
  EXPECT_EQ(take(brindamel_import_identity(test::upper(kSeed).c_str())), kSeedIdentity);
}

TEST(Identity, GeneratedRecordReimportsByteForByte) {
  const auto a = take(brindamel_generate_identity());
  const auto b = take(brindamel_generate_identity());
  // Without this check, two failed calls would compare equal further down and the test could pass
  // on NULL results.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const auto seed = field(*a, "secret_seed_hex");
  ASSERT_EQ(seed.size(), 64u);
  // The seed alone restores the whole record, so the other members must be derived from it and not
  // drawn separately.
  EXPECT_EQ(take(brindamel_import_identity(seed.c_str())), a);
  EXPECT_EQ(take(brindamel_import_identity(test::upper(seed).c_str())), a);
}

TEST(Identity, KeyPairHoldsAMatchingFreshSecret) {
  const auto a = take(brindamel_generate_x25519_keypair());
  const auto b = take(brindamel_generate_x25519_keypair());
  ASSERT_TRUE(a && b);
  // The skeleton with empty values plus two values of 64 digits gives the exact length, which
  // leaves no room for additional members or spaces.
  ASSERT_EQ(a->size(), std::string(R"({"secret_hex":"","public_hex":""})").size() + 128);
  // rfind with position 0 can match at the very start alone, so this is a test for the prefix.
  ASSERT_EQ(a->rfind(R"({"secret_hex":")", 0), 0u);
  const auto secret = crypto::hex_secret<32>(field(*a, "secret_hex"));
  EXPECT_EQ(field(*a, "public_hex"), crypto::to_hex(crypto::x25519_public(secret.data())));
  EXPECT_NE(field(*a, "secret_hex"), field(*b, "secret_hex"));
}

TEST(Signature, SignsDeterministicallyAndVerifiesOnlyTheExactInput) {
  const auto identity = take(brindamel_import_identity(kSeed.c_str()));
  const auto pub = field(*identity, "public_id");
  for (const std::string& message :
       std::vector<std::string>{"", "olá, mundo 🎤", std::string(1000, 'x')}) {
    const auto sig = take(brindamel_sign_message(kSeed.c_str(), message.c_str()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 128u);
    // Neither the letter case of the seed nor a second call may change the signature, as nothing
    // random goes into it.
    EXPECT_EQ(take(brindamel_sign_message(test::upper(kSeed).c_str(), message.c_str())), sig);
    EXPECT_TRUE(verify(pub, message, *sig));
    EXPECT_TRUE(verify(test::upper(pub), message, test::upper(*sig)));
    EXPECT_FALSE(verify(pub, message + "!", *sig));
    // The empty message has no first character to change.
    if (!message.empty()) {
      std::string changed = message;
      // Flipping the lowest bit turns o into n and x into y. The text is still valid UTF-8, so the
      // refusal comes from the signature and not from the text check.
      changed[0] ^= 1;
      EXPECT_FALSE(verify(pub, changed, *sig));
    }
  }
  const auto sig = *take(brindamel_sign_message(kSeed.c_str(), "m"));
  // A step of two digits visits the first digit of each byte, so all 64 bytes are covered: 32 of
  // R, then 32 of S. The loop below does the same for the 32 key bytes.
  for (std::size_t i = 0; i < sig.size(); i += 2)
    EXPECT_FALSE(verify(pub, "m", flip_hex_digit(sig, i))) << "signature byte " << i / 2;
  for (std::size_t i = 0; i < pub.size(); i += 2)
    EXPECT_FALSE(verify(flip_hex_digit(pub, i), "m", sig)) << "key byte " << i / 2;
}

// The check is the cofactorless equation with R compared encoded: S must be canonical, a key is
// refused only when its y has no x, and small-order points are not refused as such.
TEST(Signature, FollowsTheExactChecks) {
  // 62 digits are the 31 upper bytes of a little-endian number, so "01" in front of them gives y =
  // 1.
  const std::string zero(62, '0');
  const std::string identity_point = "01" + zero;  // y = 1: the neutral element, small order
  // The first half is R, the neutral element, and the second half is S = 0.
  const std::string r_identity_s_zero = identity_point + std::string(64, '0');
  struct Case {
    const char* what;
    std::string pub, sig;
    bool valid;
  } cases[] = {
      // [0]B - [k]A is the neutral element for A of small order, whatever the message.
      {"small-order key and R", identity_point, r_identity_s_zero, true},
      {"x = 0 with the sign bit set", "01" + zero.substr(0, 60) + "80", r_identity_s_zero, true},
      {"y = p + 1, read as 1", "ee" + std::string(60, 'f') + "7f", r_identity_s_zero, true},
      {"y = 2 has no x", "02" + zero, r_identity_s_zero, false},
  };
  // With S = 0 the check computes -[k]A, which is the neutral element for the three keys that
  // decode to it. Its encoding equals the given R, so they pass for any message. The last key
  // fails earlier, when it is decoded.
  for (const auto& c : cases) EXPECT_EQ(verify(c.pub, "any text", c.sig), c.valid) << c.what;

  // RFC 8032 test 1 with L added to S: same point, non-canonical scalar.
  const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string r = "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155";
  EXPECT_TRUE(verify(pub, "", r + "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  // L is the order of the base point, so [S + L]B equals [S]B and the equation alone would accept
  // this. In the lowest byte 5f + ed = 14c, which leaves 4c. The range check on S is what refuses
  // it; otherwise one signature could be rewritten as another valid one.
  EXPECT_FALSE(verify(pub, "", r + "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b"));
}

TEST(Signature, RefusesBadArguments) {
  const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b";
  // The unaltered pair must verify first; otherwise the refusals below would prove nothing about
  // the altered argument.
  ASSERT_TRUE(verify(pub, "", sig));
  for (const auto& bad : bad_hex32()) EXPECT_FALSE(verify(bad, "", sig)) << "key " << bad;
  // Most entries break the form. sig.substr(1) + "0" does not: it is 128 good digits shifted by
  // one, so it must be refused as a signature and not as text.
  for (const std::string& bad : std::vector<std::string>{sig.substr(2), sig + "00", sig.substr(1) + "0", sig.substr(1),
                                sig.substr(0, 127) + "g", "0x" + sig.substr(2), sig + " ", ""})
    EXPECT_FALSE(verify(pub, "", bad)) << "signature " << bad;
  EXPECT_FALSE(brindamel_verify_signature(nullptr, "", sig.c_str()));
  // A null message is an error and is not read as the empty message, which this same signature
  // does verify.
  EXPECT_FALSE(brindamel_verify_signature(pub.c_str(), nullptr, sig.c_str()));
  EXPECT_FALSE(brindamel_verify_signature(pub.c_str(), "", nullptr));
  EXPECT_FALSE(brindamel_verify_signature(pub.c_str(), "\xff", sig.c_str()));

  for (const auto& bad : bad_hex32()) {
    EXPECT_FALSE(take(brindamel_import_identity(bad.c_str()))) << bad;
    EXPECT_FALSE(take(brindamel_sign_message(bad.c_str(), "m"))) << bad;
  }
  EXPECT_FALSE(take(brindamel_import_identity(nullptr)));
  EXPECT_FALSE(take(brindamel_import_identity("\xff")));
  EXPECT_FALSE(take(brindamel_sign_message(nullptr, "m")));
  EXPECT_FALSE(take(brindamel_sign_message(kSeed.c_str(), nullptr)));
  // e1 is "á" in Latin-1, but in UTF-8 it opens a three-byte sequence that is missing here.
  EXPECT_FALSE(take(brindamel_sign_message(kSeed.c_str(), "ol\xe1")));
}
