// The hybrid envelope through the C interface: record shapes, sealing and opening, and the
// arguments that must give NULL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "crypto/hybrid.h"
#include "crypto/encoding.h"
#include "crypto/mlkem.h"
#include "crypto/primitives.h"
#include "test_support.h"

using namespace brindamel;
using test::take;
using Json = nlohmann::ordered_json;

namespace {

// ordered_json keeps members in the order they were read, so the returned list shows the order the
// library wrote. The plain nlohmann::json type sorts its keys and would hide a change of order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// One recipient with the keys of a newly generated identity, kept as the hex strings of its
// record. Constructing another Bundle gives unrelated keys, which the tests use as a wrong
// recipient.
struct Bundle {
  std::string text;
  std::string public_id, x25519_public, mlkem_public, secret_seed, x25519_secret, mlkem_seed;
  Bundle() {
    // value() throws when the optional is empty, so a failed generation stops the test here
    // instead of feeding empty keys to later checks.
    text = take(brindamel_generate_hybrid_identity()).value();
    const Json j = Json::parse(text);
    public_id = j["public_id"];
    x25519_public = j["x25519_public_hex"];
    mlkem_public = j["ml_kem_public_hex"];
    secret_seed = j["secret_seed_hex"];
    x25519_secret = j["x25519_secret_hex"];
    mlkem_seed = j["ml_kem_seed_hex"];
  }
  // Sealing uses the two public keys alone. The text travels as a C string, so a zero byte inside
  // it would end it early; envelope_around covers such content.
  std::optional<std::string> seal(const std::string& text) const {
    return take(brindamel_encrypt_hybrid(x25519_public.c_str(), mlkem_public.c_str(), text.c_str()));
  }
  // Opening needs both secret halves, the X25519 secret and the ML-KEM seed. An empty optional
  // stands for the NULL that the C function gives on refusal.
  std::optional<std::string> open(const std::string& envelope) const {
    return take(brindamel_decrypt_hybrid(x25519_secret.c_str(), mlkem_seed.c_str(), envelope.c_str()));
  }
};

// The static is built on the first call and then shared by the tests of this file, so they must
// not depend on its key values. It is const, so no test can change it for the others.
const Bundle& recipient() {
  static const Bundle bundle;
  return bundle;
}

// An envelope as another writer could make it, around arbitrary bytes.
std::string envelope_around(const Bundle& to, const std::string& bytes) {
  // This goes below the C interface because brindamel_encrypt_hybrid refuses text that is not
  // UTF-8 and a C string cannot carry a zero byte. hybrid_seal takes plain bytes and has neither
  // limit.
  const auto x = crypto::hex_any(to.x25519_public);
  const auto ek = crypto::hex_any(to.mlkem_public);
  return crypto::write_hybrid_envelope(crypto::hybrid_seal(x, ek, crypto::as_bytes(bytes)));
}

}  // namespace

TEST(HybridIdentity, HasTheSixMembersInOrderWithTheirKeys) {
  const Bundle& b = recipient();
  EXPECT_EQ(keys_of(Json::parse(b.text)),
            (std::vector<std::string>{"public_id", "x25519_public_hex", "ml_kem_public_hex",
                                      "secret_seed_hex", "x25519_secret_hex", "ml_kem_seed_hex"}));
  EXPECT_EQ(b.text.find_first_of(" \n"), std::string::npos);
  // An ML-KEM-768 encapsulation key has 1184 bytes, hence 2368 hex digits. The seed below has 64
  // bytes, hence 128 digits.
  EXPECT_EQ(b.mlkem_public.size(), 2368u);
  EXPECT_EQ(b.mlkem_seed.size(), 128u);
  for (const auto* hex : {&b.public_id, &b.x25519_public, &b.secret_seed, &b.x25519_secret})
    EXPECT_EQ(hex->size(), 64u);
  // The member names have no capitals either, so searching the whole record is enough to show that
  // its hex is lower-case.
  EXPECT_EQ(b.text.find_first_of("ABCDEF"), std::string::npos);

  using namespace crypto;
  // The public values are derived again from the secrets in the record. This catches a record
  // whose fields have the right shape but belong to different keys.
  EXPECT_EQ(to_hex(ed25519_public(hex_array<32>(b.secret_seed).data())), b.public_id);
  EXPECT_EQ(to_hex(x25519_public(hex_array<32>(b.x25519_secret).data())), b.x25519_public);
  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  // The record holds the 64-byte seed, not the expanded decapsulation key. Expanding the seed must
  // lead back to the published encapsulation key, or nothing sealed to it could be opened.
  mlkem::generate_key(hex_secret<64>(b.mlkem_seed), ek, dk);
  EXPECT_EQ(to_hex(ek), b.mlkem_public);

  const Bundle other;
  EXPECT_NE(other.secret_seed, b.secret_seed);
  EXPECT_NE(other.x25519_secret, b.x25519_secret);
  EXPECT_NE(other.mlkem_seed, b.mlkem_seed);
}

TEST(HybridEnvelope, SealsAndOpensTexts) {
  const Bundle& b = recipient();
  // The texts cover empty input, multi-byte UTF-8 and a longer run of 5000 bytes.
  for (const std::string& text : {std::string(), std::string("olá, mundo 🎤"), std::string(5000, 'x')}) {
    const auto envelope = b.seal(text);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->find(' '), std::string::npos);
    const Json j = Json::parse(*envelope);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ephemeral_x25519_pub", "ml_kem_ciphertext",
                                                    "nonce", "ciphertext"}));
    // Binary members are JSON arrays with one number per byte, so size() counts bytes here and not
    // characters of an encoding.
    EXPECT_EQ(j["ephemeral_x25519_pub"].size(), 32u);
    EXPECT_EQ(j["ml_kem_ciphertext"].size(), 1088u);
    EXPECT_EQ(j["nonce"].size(), 12u);
    // The ciphertext is as long as the text in bytes plus a 16-byte tag. The empty text gives 16,
    // and the greeting, 12 characters but 16 bytes in UTF-8, gives 32.
    EXPECT_EQ(j["ciphertext"].size(), text.size() + 16);
    // The optional is compared with the string, so a refused envelope does not pass as the empty
    // text: an empty optional is not equal to "".
    EXPECT_EQ(b.open(*envelope), text);
  }
  // Fresh randomness every time; upper-case hex reads the same keys.
  EXPECT_NE(b.seal("same"), b.seal("same"));
  const auto envelope = take(brindamel_encrypt_hybrid(test::upper(b.x25519_public).c_str(),
                                                      test::upper(b.mlkem_public).c_str(), "caixa"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(take(brindamel_decrypt_hybrid(test::upper(b.x25519_secret).c_str(),
                                          test::upper(b.mlkem_seed).c_str(), envelope->c_str())),
            "caixa");
  // Another recipient's secrets, either half of them, do not open it.
  const Bundle other;
  EXPECT_FALSE(other.open(*envelope));
  // The next two calls mix one right secret with one wrong one. Both must fail, which shows that
  // the content key depends on both exchanges and that neither secret is enough alone.
  EXPECT_FALSE(take(brindamel_decrypt_hybrid(other.x25519_secret.c_str(), b.mlkem_seed.c_str(),
                                             envelope->c_str())));
  // A wrong ML-KEM seed does not make decapsulation fail; it yields a different shared secret. The
  // refusal therefore has to come from the authentication tag.
  EXPECT_FALSE(take(brindamel_decrypt_hybrid(b.x25519_secret.c_str(), other.mlkem_seed.c_str(),
                                             envelope->c_str())));
}

TEST(HybridEnvelope, EncryptRefusesBadKeys) {
  const Bundle& b = recipient();
  std::string q_coefficient = b.mlkem_public;  // first 12-bit value = 0xd01 = 3329
  // Coefficients are packed low bits first: byte 01 gives the low eight bits and the low half of
  // byte 0d the top four, so 0xd01. The same edit clears the low four bits of the second
  // coefficient, which can only make it smaller, so the first one is the sole reason for refusal.
  q_coefficient.replace(0, 4, "010d");
  // Raw pointers let a row hold nullptr. They point into the strings defined around the table, so
  // those strings must be named locals that outlive it; a temporary would leave a dangling
  // pointer.
  struct Case {
    const char* name;
    const char* x25519;
    const char* mlkem;
    const char* text;
  };
  // Two hex digits are one byte: substr(2) leaves 62 digits or 31 bytes, and adding "00" makes 33
  // bytes.
  const std::string x31 = b.x25519_public.substr(2), x33 = b.x25519_public + "00";
  const std::string ek1183 = b.mlkem_public.substr(2), ek1185 = b.mlkem_public + "00";
  // The value with "g" still has 64 characters, so a length check alone would let it through. The
  // same holds for the one with "0x", which replaces the first two digits.
  const std::string odd = b.x25519_public.substr(1), nonhex = "g" + b.x25519_public.substr(1);
  const std::string prefixed = "0x" + b.x25519_public.substr(2), spaced = " " + b.x25519_public;
  const std::string ek_odd = b.mlkem_public + "0";
  // Each row spoils one argument and keeps the other two good, so a row that is accepted points at
  // one missing check. The byte 0xff cannot occur in UTF-8 at all.
  const Case cases[] = {
      {"null key", nullptr, b.mlkem_public.c_str(), "t"},
      {"null ml-kem key", b.x25519_public.c_str(), nullptr, "t"},
      {"null text", b.x25519_public.c_str(), b.mlkem_public.c_str(), nullptr},
      {"non-utf-8 text", b.x25519_public.c_str(), b.mlkem_public.c_str(), "\xff"},
      {"odd hex", odd.c_str(), b.mlkem_public.c_str(), "t"},
      {"non-hex", nonhex.c_str(), b.mlkem_public.c_str(), "t"},
      {"0x prefix", prefixed.c_str(), b.mlkem_public.c_str(), "t"},
      {"space", spaced.c_str(), b.mlkem_public.c_str(), "t"},
      {"31-byte key", x31.c_str(), b.mlkem_public.c_str(), "t"},
      {"33-byte key", x33.c_str(), b.mlkem_public.c_str(), "t"},
      {"odd ml-kem hex", b.x25519_public.c_str(), ek_odd.c_str(), "t"},
      {"1183-byte ml-kem key", b.x25519_public.c_str(), ek1183.c_str(), "t"},
      {"1185-byte ml-kem key", b.x25519_public.c_str(), ek1185.c_str(), "t"},
      {"coefficient q", b.x25519_public.c_str(), q_coefficient.c_str(), "t"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(take(brindamel_encrypt_hybrid(c.x25519, c.mlkem, c.text))) << c.name;
}

TEST(HybridEnvelope, DecryptRefusesBadArgumentsAndDamage) {
  const Bundle& b = recipient();
  const std::string good = b.seal("segredo").value();
  const Json j = Json::parse(good);
  // The four helpers below edit a copy of the parsed envelope and write it out again. The good
  // envelope stays as it was for the other rows.
  auto with = [&](const char* key, const Json& value) {
    Json copy = j;
    copy[key] = value;
    return copy.dump();
  };
  auto without = [&](const char* key) {
    Json copy = j;
    copy.erase(key);
    return copy.dump();
  };
  auto changed = [&](const char* key, std::size_t at) {
    Json copy = j;
    // Adding one modulo 256 turns 255 into 0, so the value differs but remains a legal byte. The
    // envelope still parses, and the refusal must come from the cryptography and not from the
    // range check.
    copy[key][at] = (copy[key][at].get<int>() + 1) % 256;
    return copy.dump();
  };
  auto resized = [&](const char* key, std::size_t size) {
    Json copy = j;
    auto bytes = copy[key].get<std::vector<int>>();
    // A smaller size cuts bytes from the end and a larger one pads with zeros. For example, 1089
    // keeps the 1088 real bytes and adds one zero.
    bytes.resize(size, 0);
    copy[key] = bytes;
    return copy.dump();
  };
  // Built as text, since a Json object holds a key once. The closing brace is cut off and a second
  // nonce with the same value is added, so the repetition itself is the one thing wrong.
  const std::string duplicate = good.substr(0, good.size() - 1) + ",\"nonce\":" + j["nonce"].dump() + "}";
  const std::string x31 = b.x25519_secret.substr(2);
  const std::string seed63 = b.mlkem_seed.substr(2), seed65 = b.mlkem_seed + "00";

  // The row owns its strings because many are temporaries made by the helpers. A std::string
  // cannot stand for NULL, so three flags do that; they default to false and can be left out of
  // most rows.
  struct Case {
    std::string name, x25519, seed, envelope;
    bool null_x25519 = false, null_seed = false, null_envelope = false;
  };
  // "segredo" has 7 bytes, so ciphertext index 2 lies in the encrypted text and 7 + 15 = 22 is the
  // last byte of the 16-byte tag. A ciphertext of 15 bytes is too short to hold a tag.
  const std::vector<Case> cases = {
      {"null secret", "", b.mlkem_seed, good, true},
      {"null seed", b.x25519_secret, "", good, false, true},
      {"null envelope", b.x25519_secret, b.mlkem_seed, "", false, false, true},
      {"non-utf-8 envelope", b.x25519_secret, b.mlkem_seed, good + "\xff"},
      {"31-byte secret", x31, b.mlkem_seed, good},
      {"odd secret hex", b.x25519_secret + "0", b.mlkem_seed, good},
      {"63-byte seed", b.x25519_secret, seed63, good},
      {"65-byte seed", b.x25519_secret, seed65, good},
      {"seed with 0x", b.x25519_secret, "0x" + b.mlkem_seed.substr(2), good},
      {"trailing text", b.x25519_secret, b.mlkem_seed, good + "x"},
      {"trailing comma", b.x25519_secret, b.mlkem_seed, good.substr(0, good.size() - 1) + ",}"},
      {"duplicate key", b.x25519_secret, b.mlkem_seed, duplicate},
      {"not an object", b.x25519_secret, b.mlkem_seed, "[]"},
      {"no ephemeral key", b.x25519_secret, b.mlkem_seed, without("ephemeral_x25519_pub")},
      {"no ml-kem ciphertext", b.x25519_secret, b.mlkem_seed, without("ml_kem_ciphertext")},
      {"no nonce", b.x25519_secret, b.mlkem_seed, without("nonce")},
      {"no ciphertext", b.x25519_secret, b.mlkem_seed, without("ciphertext")},
      {"null nonce", b.x25519_secret, b.mlkem_seed, with("nonce", nullptr)},
      {"nonce as text", b.x25519_secret, b.mlkem_seed, with("nonce", "abc")},
      {"11-byte nonce", b.x25519_secret, b.mlkem_seed, resized("nonce", 11)},
      {"31-byte ephemeral key", b.x25519_secret, b.mlkem_seed, resized("ephemeral_x25519_pub", 31)},
      {"byte 256", b.x25519_secret, b.mlkem_seed, with("ciphertext", Json::array({256, 1, 2}))},
      {"negative byte", b.x25519_secret, b.mlkem_seed, with("ciphertext", Json::array({-1}))},
      {"1087-byte ml-kem ciphertext", b.x25519_secret, b.mlkem_seed, resized("ml_kem_ciphertext", 1087)},
      {"1089-byte ml-kem ciphertext", b.x25519_secret, b.mlkem_seed, resized("ml_kem_ciphertext", 1089)},
      {"ml-kem ciphertext changed", b.x25519_secret, b.mlkem_seed, changed("ml_kem_ciphertext", 500)},
      {"ephemeral key changed", b.x25519_secret, b.mlkem_seed, changed("ephemeral_x25519_pub", 3)},
      {"nonce changed", b.x25519_secret, b.mlkem_seed, changed("nonce", 0)},
      {"ciphertext changed", b.x25519_secret, b.mlkem_seed, changed("ciphertext", 2)},
      {"tag changed", b.x25519_secret, b.mlkem_seed, changed("ciphertext", 7 + 15)},
      {"15-byte ciphertext", b.x25519_secret, b.mlkem_seed, resized("ciphertext", 15)},
      {"empty ciphertext", b.x25519_secret, b.mlkem_seed, resized("ciphertext", 0)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(take(brindamel_decrypt_hybrid(c.null_x25519 ? nullptr : c.x25519.c_str(),
                                               c.null_seed ? nullptr : c.seed.c_str(),
                                               c.null_envelope ? nullptr : c.envelope.c_str())))
        << c.name;
  }
  // Whitespace, any key order and unknown keys are all fine.
  Json reordered;
  reordered["extra"] = {{"x", 1}};
  // This is the reverse of the order in which the library writes the members, and ordered_json
  // keeps it when dumping.
  for (const char* key : {"ciphertext", "nonce", "ml_kem_ciphertext", "ephemeral_x25519_pub"})
    reordered[key] = j[key];
  // dump(1) puts line breaks and one-space indents inside the object, while the added space and
  // newline test whitespace around it.
  EXPECT_EQ(b.open(" " + reordered.dump(1) + "\n"), "segredo");
}

TEST(HybridEnvelope, OpenedBytesFromAnotherWriterBecomeText) {
  const Bundle& b = recipient();
  // An empty optional in text means that opening must give NULL. bytes is a std::string so that a
  // row can contain a zero byte.
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // One U+FFFD replaces a sequence cut short, while bytes that cannot belong together get one
  // each: after e0 the byte 80 is not allowed, so e0 80 80 gives three. Text with a zero byte is
  // refused, since a C string would end there. The literal "a\xff" "b" is split because b would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xc3", "\xEF\xBF\xBD"},                                     // cut two-byte sequence
      {"\xe2\x82" "x", "\xEF\xBF\xBD" "x"},                          // cut three-byte sequence
      {"\xe0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},      // surrogate
      {"\xf0\x9f\x98" "\xc3\xa7", "\xEF\xBF\xBD\xc3\xa7"},          // cut emoji before "ç"
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {std::string("a\0b", 3), std::nullopt},
      {std::string("\xff\0", 2), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(b.open(envelope_around(b, c.bytes)), c.text) << c.bytes;
}
