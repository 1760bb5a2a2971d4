// Sealed payloads and symmetric envelopes through the C interface.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "crypto/sealed.h"
#include "crypto/strict_json.h"
#include "test_support.h"

using namespace brindamel;
using test::take;

namespace {

// The two keys differ only in their first byte, 00 against ff, so a near miss must be refused like
// an unrelated key.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherKey = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct KeyPair {
  std::string secret, pub;
};

KeyPair identity_keys() {
  const auto json = *take(brindamel_generate_identity());
  // Finds the value by text search, not by parsing. It starts key.size() + 4 characters past the
  // match, for three quotes and a colon: 17 + 4 = 21 for x25519_secret_hex. This needs JSON with
  // no space around the colon.
  auto field = [&](const std::string& key) {
    return json.substr(json.find("\"" + key + "\":\"") + key.size() + 4, 64);
  };
  return {field("x25519_secret_hex"), field("x25519_public_hex")};
}

std::optional<std::string> open_sym(const std::string& key, const std::string& text) {
  return take(brindamel_decrypt_symmetric(key.c_str(), text.c_str()));
}
std::optional<std::string> open_sealed(const std::string& secret, const std::string& text) {
  return take(brindamel_decrypt(secret.c_str(), text.c_str()));
}

// Drops the three characters of the "c1." prefix and decodes the rest, so the text must be a
// compact envelope.
crypto::Bytes body_of(const std::string& text) { return crypto::base64_decode(text.substr(3)); }

std::string json_array(const std::uint8_t* data, std::size_t n) {
  std::string out;
  crypto::append_byte_array(out, {data, n});
  return out;
}

// The 0x and zz entries keep the length at 64, so only a check of the digits can refuse them; the
// others are 0, 62, 63, 65 or 66 characters long.
std::vector<std::string> bad_hex32() {
  const std::string ok(64, 'a');
  return {ok.substr(1), ok + "a", "0x" + ok.substr(2), " " + ok, ok + " ", ok.substr(2) + "zz",
          ok.substr(2),  ok + "aa", ""};
}

}  // namespace

// RFC 8439 section 2.8.2: the AEAD both envelopes use.
TEST(Sealed, Rfc8439AeadVector) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  crypto::Secret<32> key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto nonce = crypto::hex_array<12>("070000004041424344454647");
  const auto aad = crypto::hex_any("50515253c0c1c2c3c4c5c6c7");
  crypto::Bytes out(text.size() + 16);
  crypto::chacha20poly1305_seal(key.data(), nonce.data(), aad, crypto::as_bytes(text), out.data());
  EXPECT_EQ(crypto::to_hex(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
            "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  crypto::Bytes back(text.size());
  ASSERT_TRUE(crypto::chacha20poly1305_open(key.data(), nonce.data(), aad, out, back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  out[0] ^= 1;
  EXPECT_FALSE(crypto::chacha20poly1305_open(key.data(), nonce.data(), aad, out, back.data()));
}

TEST(Sealed, RoundTripsWithFreshRandomnessEachTime) {
  const auto keys = identity_keys();
  for (const std::string& plain : std::vector<std::string>{"", "olá 🎤", std::string(5000, 'z')}) {
    const auto s1 = take(brindamel_encrypt(keys.pub.c_str(), plain.c_str()));
    const auto s2 = take(brindamel_encrypt(test::upper(keys.pub).c_str(), plain.c_str()));
    const auto y1 = take(brindamel_encrypt_symmetric(kKey.c_str(), plain.c_str()));
    const auto y2 = take(brindamel_encrypt_symmetric(kKey.c_str(), plain.c_str()));
    ASSERT_TRUE(s1 && s2 && y1 && y2);
    EXPECT_NE(s1, s2);
    EXPECT_NE(y1, y2);
    // Sizes: "c1." + base64 of 60 or 28 body bytes plus the plaintext.
    EXPECT_EQ(s1->size(), 3 + (4 * (60 + plain.size()) + 2) / 3);
    // The + 2 rounds up, since the base64 has no padding, and size() counts bytes, not characters.
    // The second text is 9 bytes: 28 + 9 = 37 body bytes, (148 + 2) / 3 = 50 digits, 53 characters
    // with the prefix.
    EXPECT_EQ(y1->size(), 3 + (4 * (28 + plain.size()) + 2) / 3);
    for (const auto& s : {*s1, *s2}) {
      EXPECT_EQ(open_sealed(keys.secret, s), plain);
      EXPECT_EQ(open_sealed(test::upper(keys.secret), s), plain);
    }
    for (const auto& y : {*y1, *y2}) {
      EXPECT_EQ(open_sym(kKey, y), plain);
      EXPECT_EQ(open_sym(test::upper(kKey), y), plain);
    }
  }
  // An empty plaintext: 41 and 83 characters, opening to "" rather than to NULL.
  EXPECT_EQ(take(brindamel_encrypt_symmetric(kKey.c_str(), ""))->size(), 41u);
  EXPECT_EQ(take(brindamel_encrypt(keys.pub.c_str(), ""))->size(), 83u);
}

TEST(Sealed, RefusesMalformedCompactText) {
  const auto keys = identity_keys();
  const auto sealed = *take(brindamel_encrypt(keys.pub.c_str(), "segredo"));
  const auto sym = *take(brindamel_encrypt_symmetric(kKey.c_str(), "segredo"));
  // Both unaltered texts open, so the refusals below come from the alterations.
  ASSERT_TRUE(open_sealed(keys.secret, sealed) && open_sym(kKey, sym));

  // Most entries break the prefix or add characters that strict base64 lacks. For the cut end, the
  // symmetric body of 28 + 7 = 35 bytes takes 47 characters, and 46 hold only 34 whole bytes; the
  // sealed body of 67 bytes takes 90, and 89 leave one character that cannot encode a byte.
  auto variants = [](const std::string& t) {
    return std::vector<std::string>{
        "c1.",
        t + "=",
        t.substr(0, 10) + "\n" + t.substr(10),
        "C" + t.substr(1),
        " " + t,
        t + " ",
        t.substr(0, t.size() - 1),  // breaks the body: a missing byte or a lone last character
        "c1" + t.substr(3),
    };
  };
  for (const auto& v : variants(sealed)) EXPECT_FALSE(open_sealed(keys.secret, v)) << v;
  for (const auto& v : variants(sym)) EXPECT_FALSE(open_sym(kKey, v)) << v;

  // One byte short of the smallest body, and the smallest body itself (which fails only on its
  // tag, after the reader has let it through).
  EXPECT_FALSE(open_sym(kKey, crypto::compact_envelope(crypto::Bytes(27, 1))));
  EXPECT_FALSE(open_sealed(keys.secret, crypto::compact_envelope(crypto::Bytes(59, 1))));
  EXPECT_FALSE(open_sym(kKey, crypto::compact_envelope(crypto::Bytes(28, 1))));
  EXPECT_FALSE(open_sealed(keys.secret, crypto::compact_envelope(crypto::Bytes(60, 1))));
}

TEST(Sealed, RefusesLeftoverBitsEvenWhenTheBytesWouldOpen) {
  // An empty plaintext gives a 28-byte body: its last base64 character carries 4 unused bits.
  const auto sym = *take(brindamel_encrypt_symmetric(kKey.c_str(), ""));
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string loose = sym;
  // 28 bytes are 224 bits, carried by 38 characters of 6 bits, 228 in all. Flipping the lowest bit
  // of the last character's alphabet index, such as Q (16) to R (17), touches only spare bits, so
  // a lenient decoder would yield the same 28 bytes and the tag would still match.
  loose.back() = alphabet[alphabet.find(loose.back()) ^ 1];
  EXPECT_FALSE(open_sym(kKey, loose));
  EXPECT_EQ(open_sym(kKey, sym), "");
}

TEST(Sealed, RefusesAnyAlteredByteWrongKeyAndTheOtherKind) {
  const auto keys = identity_keys();
  const auto other = identity_keys();
  const auto sealed = *take(brindamel_encrypt(keys.pub.c_str(), "abc"));
  const auto sym = *take(brindamel_encrypt_symmetric(kKey.c_str(), "abc"));
  for (const auto& [text, open] :
       {std::pair<std::string, std::function<bool(const std::string&)>>{
            sealed, [&](const std::string& t) { return open_sealed(keys.secret, t).has_value(); }},
        {sym, [&](const std::string& t) { return open_sym(kKey, t).has_value(); }}}) {
    // Changing decoded bytes and encoding them again keeps the text well formed, so a refusal
    // comes from the content and not from the base64 reader. The loop covers nonce and tag too.
    const auto body = body_of(text);
    for (std::size_t i = 0; i < body.size(); ++i) {
      auto changed = body;
      changed[i] ^= 0x01;
      EXPECT_FALSE(open(crypto::compact_envelope(changed))) << "byte " << i;
    }
  }
  EXPECT_FALSE(open_sealed(other.secret, sealed));
  EXPECT_FALSE(open_sym(kOtherKey, sym));
  EXPECT_FALSE(open_sealed(keys.secret, sym));
  // The sealed body is 60 + 3 = 63 bytes, long enough for the symmetric reader, so here the tag
  // has to refuse it.
  EXPECT_FALSE(open_sym(kKey, sealed));
  EXPECT_FALSE(open_sym(keys.secret, sealed));
}

TEST(Sealed, PlaintextMustLeaveAsAText) {
  const auto keys = identity_keys();
  const auto key = crypto::hex_secret<32>(kKey);
  const auto pub = crypto::hex_array<32>(keys.pub);
  // A zero byte would cut the returned C string short, ff occurs nowhere in UTF-8, and c3 begins a
  // two-byte character that never ends. The explicit length 3 keeps the bytes from the zero
  // onwards.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\xff"), std::string("\xc3")}) {
    // Sealing goes through the C++ functions because the C interface refuses invalid UTF-8 and
    // would stop at the zero byte. The envelope is authentic, so the refusal must come from a
    // check after decryption.
    EXPECT_FALSE(open_sym(kKey, crypto::encrypt_symmetric(key, crypto::as_bytes(bad))));
    EXPECT_FALSE(open_sealed(keys.secret, crypto::seal(pub, crypto::as_bytes(bad))));
  }
}

TEST(Sealed, OpensTheLegacyRecord) {
  const auto sym = *take(brindamel_encrypt_symmetric(kKey.c_str(), "antigo"));
  const auto body = body_of(sym);
  // The body starts with the 12-byte nonce; the rest is the ciphertext with its tag, here 6 + 16 =
  // 22 bytes.
  const std::string nonce = json_array(body.data(), 12);
  const std::string ct = json_array(body.data() + 12, body.size() - 12);
  const std::string nonce11 = json_array(body.data(), 11);
  // The thirteenth value is the first ciphertext byte, so it is in range and only the count is
  // wrong.
  const std::string nonce13 = json_array(body.data(), 13);
  std::string nonce256 = nonce;
  // Swaps the first number for 256, one past a byte's range. With "[12,34" the comma is at index
  // 3, so the three characters "12," from index 1 on are replaced.
  nonce256.replace(1, nonce256.find(','), "256,");
  // Key order, whitespace and an unknown nested member do not matter, while a repeated key or a
  // trailing comma is refused. The ciphertext [1,2,3] is shorter than the 16-byte tag.
  struct Case {
    std::string json;
    bool opens;
  } cases[] = {
      {R"({"nonce":)" + nonce + R"(,"ciphertext":)" + ct + "}", true},
      {" {\n \"ciphertext\" : " + ct + " , \"nonce\": " + nonce + ", \"v\": {\"x\": [1]} }\t", true},
      {R"({"nonce":)" + nonce11 + R"(,"ciphertext":)" + ct + "}", false},
      {R"({"nonce":)" + nonce13 + R"(,"ciphertext":)" + ct + "}", false},
      {R"({"nonce":)" + nonce256 + R"(,"ciphertext":)" + ct + "}", false},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":)" + ct + R"(,"nonce":)" + nonce + "}", false},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":)" + ct + "} x", false},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":)" + ct + ",}", false},
      {R"({"nonce":)" + nonce + "}", false},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":"abc"})", false},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":[1,2,3]})", false},
      {"[" + nonce + "," + ct + "]", false},
      {"", false},
      {"c1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(open_sym(kKey, c.json).has_value(), c.opens) << c.json;
  EXPECT_EQ(open_sym(kKey, cases[0].json), "antigo");
  EXPECT_FALSE(open_sym(kOtherKey, cases[0].json));
  // The sealed opener knows no legacy form.
  EXPECT_FALSE(open_sealed(kKey, cases[0].json));
}

TEST(Sealed, RefusesBadArguments) {
  const auto keys = identity_keys();
  const auto sealed = *take(brindamel_encrypt(keys.pub.c_str(), "x"));
  const auto sym = *take(brindamel_encrypt_symmetric(kKey.c_str(), "x"));
  for (const auto& bad : bad_hex32()) {
    EXPECT_FALSE(take(brindamel_encrypt(bad.c_str(), "x"))) << bad;
    EXPECT_FALSE(take(brindamel_decrypt(bad.c_str(), sealed.c_str()))) << bad;
    EXPECT_FALSE(take(brindamel_encrypt_symmetric(bad.c_str(), "x"))) << bad;
    EXPECT_FALSE(take(brindamel_decrypt_symmetric(bad.c_str(), sym.c_str()))) << bad;
  }
  // Well-formed hex for the key argument, so the calls that use it can fail only on their text.
  const char* k = kKey.c_str();
  EXPECT_FALSE(take(brindamel_encrypt(nullptr, "x")));
  EXPECT_FALSE(take(brindamel_encrypt(k, nullptr)));
  EXPECT_FALSE(take(brindamel_encrypt(k, "\xff")));
  EXPECT_FALSE(take(brindamel_decrypt(nullptr, sealed.c_str())));
  EXPECT_FALSE(take(brindamel_decrypt(k, nullptr)));
  EXPECT_FALSE(take(brindamel_encrypt_symmetric(nullptr, "x")));
  EXPECT_FALSE(take(brindamel_encrypt_symmetric(k, nullptr)));
  EXPECT_FALSE(take(brindamel_encrypt_symmetric(k, "\xff")));
  EXPECT_FALSE(take(brindamel_decrypt_symmetric(nullptr, sym.c_str())));
  EXPECT_FALSE(take(brindamel_decrypt_symmetric(k, nullptr)));
  EXPECT_FALSE(take(brindamel_decrypt_symmetric(k, (sym + "\xff").c_str())));
}
