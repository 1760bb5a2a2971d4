// ML-KEM-768 internals: known answers, round trips, implicit rejection and the input checks.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "crypto/encoding.h"
#include "crypto/errors.h"
#include "crypto/mlkem.h"
#include "crypto/random.h"

using namespace brindamel::crypto;

namespace {

// Computes the expected hashes straight from OpenSSL and not through the code being tested. The
// parts are absorbed in order, so the result is the hash of their concatenation.
Bytes xof(const char* name, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Bytes out(out_len);
  EVP_DigestInit_ex2(ctx, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  // SHA3-256 has a fixed output and is finished with the ordinary call. The SHAKE functions can
  // give any length, so they need the XOF call, which takes out_len.
  if (out_len == 32 && std::strcmp(name, "SHA3-256") == 0)
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  else
    EVP_DigestFinalXOF(ctx, out.data(), out_len);
  // A fetched digest is owned by the caller and has to be released along with the context.
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string sha3_hex(std::span<const std::uint8_t> data) {
  return to_hex(xof("SHA3-256", {data}, 32));
}

// A key pair from a random seed, or from the fixed bytes 0 to 63 when a test compares with stored
// answers. The seed is kept so that tests can check which parts of it reappear in the
// decapsulation key.
struct KeyPair {
  mlkem::Seed seed;
  mlkem::EncapsulationKey ek{};
  mlkem::DecapsulationKey dk;
  explicit KeyPair(bool random = true) {
    if (random)
      random_bytes(seed.data(), seed.size());
    else
      for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    mlkem::generate_key(seed, ek, dk);
  }
};

// Sets one 12-bit coefficient of an encoded key.
void set_coefficient(mlkem::EncapsulationKey& ek, int index, int value) {
  // Two coefficients share three bytes, so index 767 falls in bytes 1149 to 1151, the last before
  // rho. The masks keep the half of the middle byte that belongs to the neighbour. Setting index 1
  // to 3329 = 0xd01 puts 1 in the high half of p[1] and d0 in p[2].
  std::uint8_t* p = ek.data() + 3 * (index / 2);
  if (index % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | (value >> 8));
  } else {
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

}  // namespace

// Expected values come from the Python cryptography package (an independent implementation):
// its key from the same seed hashes to the same H(ek), and it decapsulates our ciphertext to K.
// This seed's matrix has a polynomial whose sampling runs past the first three SHAKE128 blocks,
// so the longer re-squeeze is covered too.
TEST(MlKem, MatchesKnownAnswers) {
  const KeyPair keys(/*random=*/false);
  EXPECT_EQ(sha3_hex(keys.ek), "a24e16d8f8f9383a95b77050f4d9fd2f5733eec1d63ef3c23ebf9918173669a7");

  Secret<32> m;
  for (std::size_t i = 0; i < 32; ++i) m[i] = static_cast<std::uint8_t>(0x80 + i);
  mlkem::Ciphertext c{};
  mlkem::SharedSecret k;
  // This variant takes the 32-byte message from the caller instead of drawing it, which is what
  // makes the ciphertext repeatable.
  mlkem::encapsulate_with(keys.ek, m, c, k);
  EXPECT_EQ(sha3_hex(c), "df7ac66499b94b59272371c2ebbace7fc7efa27c07d02959c7501c84644bbc40");
  EXPECT_EQ(to_hex(k.bytes), "ef91db44b6cd5b2c50f483481a3d6e2a08cc149764fcb8dc568851332da45ed9");
  EXPECT_EQ(to_hex(mlkem::decapsulate(keys.dk, c).bytes), to_hex(k.bytes));
}

TEST(MlKem, DecapsulationKeyLayoutAndRoundTrips) {
  for (int round = 0; round < 8; ++round) {
    const KeyPair keys;
    // dk_pke ‖ ek ‖ H(ek) ‖ z
    EXPECT_TRUE(std::equal(keys.ek.begin(), keys.ek.end(), keys.dk.data() + 1152));
    // The offsets follow from the sizes: 1152 bytes of secret vector, then 1184 of ek up to 2336,
    // then 32 of hash up to 2368, then 32 of z.
    EXPECT_EQ(to_hex(std::span(keys.dk.data() + 2336, 32)), sha3_hex(keys.ek));
    EXPECT_EQ(to_hex(std::span(keys.dk.data() + 2368, 32)), to_hex(std::span(keys.seed.data() + 32, 32)));

    mlkem::Ciphertext c{};
    mlkem::SharedSecret sender, sender_again;
    mlkem::encapsulate(keys.ek, c, sender);
    EXPECT_EQ(to_hex(mlkem::decapsulate(keys.dk, c).bytes), to_hex(sender.bytes));
    mlkem::Ciphertext c2{};
    // A second encapsulation to the same key must draw a new message, so the ciphertexts differ.
    mlkem::encapsulate(keys.ek, c2, sender_again);
    EXPECT_NE(to_hex(c), to_hex(c2));
  }
}

// A damaged ciphertext of the right size decapsulates to J(z ‖ c), never to the sender's key.
TEST(MlKem, ImplicitRejectionGivesTheHashOfZAndCiphertext) {
  const KeyPair keys;
  mlkem::Ciphertext c{};
  mlkem::SharedSecret sender;
  mlkem::encapsulate(keys.ek, c, sender);
  const std::span<const std::uint8_t> z(keys.dk.data() + 2368, 32);
  // These are the first and last bytes of the two parts of a ciphertext: 960 bytes for the
  // compressed vector (three times 320) and 128 for the last polynomial.
  for (std::size_t at : {std::size_t{0}, std::size_t{959}, std::size_t{960}, std::size_t{1087}}) {
    mlkem::Ciphertext bad = c;
    bad[at] ^= 0x01;
    const auto key = mlkem::decapsulate(keys.dk, bad);
    EXPECT_EQ(to_hex(key.bytes), to_hex(xof("SHAKE256", {z, bad}, 32))) << at;
    EXPECT_NE(to_hex(key.bytes), to_hex(sender.bytes)) << at;
  }
  // The undamaged ciphertext must not give the rejection value; otherwise the checks in the loop
  // could pass with rejection always taken.
  EXPECT_NE(to_hex(mlkem::decapsulate(keys.dk, c).bytes), to_hex(xof("SHAKE256", {z, c}, 32)));
}

TEST(MlKem, EncapsulationKeyCheckRefusesCoefficientsFromQ) {
  const KeyPair keys;
  struct Case {
    int index;  // coefficient 0..767 across the three polynomials
    int value;
    bool valid;
  };
  for (const Case& t : {Case{0, 3328, true}, Case{0, 3329, false}, Case{1, 3329, false},
                        Case{767, 4095, false}, Case{400, 3330, false}, Case{767, 0, true}}) {
    // A new copy for each row, so that a bad coefficient does not carry over into the next one.
    mlkem::EncapsulationKey ek = keys.ek;
    set_coefficient(ek, t.index, t.value);
    // 3328 is the largest value below q = 3329. The check and encapsulate must agree: what the
    // check refuses has to throw as well.
    EXPECT_EQ(mlkem::encapsulation_key_valid(ek), t.valid) << t.index << "=" << t.value;
    mlkem::Ciphertext c{};
    mlkem::SharedSecret k;
    if (t.valid)
      EXPECT_NO_THROW(mlkem::encapsulate(ek, c, k));
    else
      EXPECT_THROW(mlkem::encapsulate(ek, c, k), Failure);
  }
  // rho, the last 32 bytes, is free-form.
  mlkem::EncapsulationKey ek = keys.ek;
  // Read as 12-bit values, these bytes would be 4095 and fail, so acceptance shows that the range
  // check stops at byte 1152.
  std::fill(ek.end() - 32, ek.end(), 0xFF);
  EXPECT_TRUE(mlkem::encapsulation_key_valid(ek));
}

TEST(MlKem, RefusesWrongSizesAndABrokenKeyHash) {
  const KeyPair keys;
  mlkem::Ciphertext c{};
  mlkem::SharedSecret k;
  for (std::size_t size : {std::size_t{0}, std::size_t{1183}, std::size_t{1185}}) {
    // The key type has a fixed size, so a Bytes copy is needed to present a wrong length.
    Bytes ek(keys.ek.begin(), keys.ek.end());
    ek.resize(size);
    EXPECT_THROW(mlkem::encapsulate(ek, c, k), Failure) << size;
  }
  mlkem::encapsulate(keys.ek, c, k);
  for (std::size_t size : {std::size_t{1087}, std::size_t{1089}}) {
    Bytes ct(c.begin(), c.end());
    ct.resize(size);
    EXPECT_THROW(mlkem::decapsulate(keys.dk, ct), Failure) << size;
  }
  mlkem::DecapsulationKey dk = keys.dk;
  // This is the first byte of the stored H(ek). A damaged key is an error that throws, unlike a
  // damaged ciphertext, which yields the rejection secret.
  dk[2336] ^= 1;
  EXPECT_THROW(mlkem::decapsulate(dk, c), Failure);
}
