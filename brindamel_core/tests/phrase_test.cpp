// Recovery phrase, backup key and safety numbers through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/phrase.h"
#include "crypto/random.h"
#include "test_support.h"

using namespace brindamel;
using test::take;

namespace {

// Converts 32-byte seeds written as hex into phrases of 32 words and back, one list word per byte,
// and derives backup keys and safety numbers from the same kind of hex. Results pass through take,
// which gives an optional, so a refused call shows as an empty one. The refusal tests share one
// list of malformed hex, while fixed expected strings pin the derived values and their layout.
std::string repeat_word(const std::string& word, int n, const std::string& sep = " ") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + word;
  return out;
}

std::optional<std::string> to_seed(const std::string& phrase) {
  return take(brindamel_mnemonic_to_seed(phrase.c_str()));
}

// Near misses of 64 hex digits. The 0x and zz entries are exactly 64 characters long, so a length
// check alone lets them through and the digit check has to catch them. The entries of 62 and 66
// digits are whole bytes, 31 and 33 of them, so an even-length check is not enough either.
std::vector<std::string> bad_hex32() {
  const std::string ok(64, 'a');
  return {ok.substr(1), ok + "a", "0x" + ok.substr(2), " " + ok, ok + " ", ok.substr(2) + "zz",
          ok.substr(2),  ok + "aa", ""};
}

}  // namespace

TEST(Phrase, WordListIsTheSortedBip39Prefix) {
  EXPECT_EQ(crypto::kPhraseWords.front(), "abandon");
  EXPECT_EQ(crypto::kPhraseWords[1], "ability");
  EXPECT_EQ(crypto::kPhraseWords.back(), "cable");
  EXPECT_TRUE(std::is_sorted(crypto::kPhraseWords.begin(), crypto::kPhraseWords.end()));
  // is_sorted accepts equal neighbours, so duplicates need this second check. A word listed twice
  // would stand for two byte values and could not be read back to one.
  EXPECT_EQ(std::adjacent_find(crypto::kPhraseWords.begin(), crypto::kPhraseWords.end()),
            crypto::kPhraseWords.end());
  for (auto w : crypto::kPhraseWords) {
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 8) << w;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
}

TEST(Phrase, ExtremeSeedsUseTheFirstAndLastWord) {
  EXPECT_EQ(take(brindamel_seed_to_mnemonic(std::string(64, '0').c_str())),
            repeat_word("abandon", 32));
  // Byte 0xff picks the last word. The capital F also shows that hex input is accepted in either
  // case.
  EXPECT_EQ(take(brindamel_seed_to_mnemonic(std::string(64, 'F').c_str())),
            repeat_word("cable", 32));
}

TEST(Phrase, ReadsBackEverySeed) {
  // Eight seeds that hold every byte value once, then random ones.
  std::vector<std::string> seeds;
  for (int s = 0; s < 8; ++s) {
    crypto::Array32 bytes{};
    // Seed 0 holds 00 to 1f and seed 7 holds e0 to ff, since 7 * 32 + 31 = 255.
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(s * 32 + i);
    seeds.push_back(crypto::to_hex(bytes));
  }
  for (int s = 0; s < 50; ++s) {
    crypto::Array32 bytes{};
    crypto::random_bytes(bytes.data(), bytes.size());
    seeds.push_back(crypto::to_hex(bytes));
  }
  for (const auto& seed : seeds) {
    const auto phrase = take(brindamel_seed_to_mnemonic(seed.c_str()));
    ASSERT_TRUE(phrase);
    EXPECT_EQ(std::count(phrase->begin(), phrase->end(), ' '), 31);
    // The seed came from to_hex, so this comparison also requires lowercase output.
    EXPECT_EQ(to_seed(*phrase), seed);
    EXPECT_EQ(take(brindamel_seed_to_mnemonic(test::upper(seed).c_str())), phrase);
  }
}

TEST(Phrase, SplitsAtEveryUnicodeWhiteSpace) {
  const std::string seed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string phrase = *take(brindamel_seed_to_mnemonic(seed.c_str()));
  // Replaces all 31 gaps at once. regex_replace treats a dollar sign in the replacement as
  // special, so a new separator must not contain one.
  auto with_separator = [&](const std::string& sep) {
    return std::regex_replace(phrase, std::regex(" "), sep);
  };
  // Separators of several characters must count as one gap; otherwise empty words would push the
  // count past 32.
  for (const std::string sep : {"  ", "\t", "\n", "\r\n", " \t \n ", "\xc2\xa0" /* U+00A0 */,
                                "\xe3\x80\x80" /* U+3000 */, "\xe2\x80\xa8" /* U+2028 */,
                                "\xc2\x85" /* U+0085 */, "\xe2\x80\x8a" /* U+200A */})
    EXPECT_EQ(to_seed(with_separator(sep)), seed) << "separator bytes " << sep.size();
  EXPECT_EQ(to_seed("\n\t " + phrase + " \xe3\x80\x80\n"), seed);
}

TEST(Phrase, RefusesWrongCountsAndUnknownWords) {
  const std::string phrase31 = repeat_word("able", 31);
  // Covers 31 and 33 words, no words at all, words in the wrong case, words beyond the supported
  // part of the list, and a prefix and an extension of a valid word. In the second U+200B case the
  // two halves join into one word, which leaves 31.
  const std::vector<std::string> bad = {
      phrase31,
      phrase31 + " able able",
      "",
      " \t\n",
      phrase31 + " Able",
      phrase31 + " ABLE",
      phrase31 + " cactus",               // index 256 of the full list
      phrase31 + " zoo",                  // index 2047
      phrase31 + " able\xe2\x80\x8b",     // U+200B is not White_Space: part of the word
      phrase31 + "\xe2\x80\x8b" "able",
      phrase31 + " abl",
      phrase31 + " ablee",
      phrase31 + " \xff",                 // not UTF-8
  };
  for (const auto& p : bad) EXPECT_FALSE(to_seed(p)) << p;
  // The same 31 words with a valid last one open, so the refusals above come from what was
  // appended.
  EXPECT_TRUE(to_seed(phrase31 + " able"));
  EXPECT_FALSE(take(brindamel_mnemonic_to_seed(nullptr)));
}

// Values computed with an independent HKDF and SHA-256 over the same labels.
TEST(BackupKey, DerivesTheFixedKeyOfASeed) {
  const std::string seed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string key = "c29ad03f1b9f95ad3a4108889ca61ed372022c1be920355679f72eb1754af312";
  EXPECT_EQ(take(brindamel_backup_key(seed.c_str())), key);
  EXPECT_EQ(take(brindamel_backup_key(test::upper(seed).c_str())), key);
  for (const auto& bad : bad_hex32()) EXPECT_FALSE(take(brindamel_backup_key(bad.c_str()))) << bad;
  EXPECT_FALSE(take(brindamel_backup_key(nullptr)));
  EXPECT_FALSE(take(brindamel_seed_to_mnemonic(nullptr)));
  EXPECT_FALSE(take(brindamel_seed_to_mnemonic("\xff")));
  for (const auto& bad : bad_hex32())
    EXPECT_FALSE(take(brindamel_seed_to_mnemonic(bad.c_str()))) << bad;
}

TEST(SafetyNumbers, SameTextEitherWayWithLeadingZeros) {
  const std::string a = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string b = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  const std::string expected =
      "39825 04378 35225 29477 24972 01110 56591 16548 47560 10354 12565 30741";
  EXPECT_EQ(take(brindamel_compute_safety_numbers(a.c_str(), b.c_str())), expected);
  EXPECT_EQ(take(brindamel_compute_safety_numbers(b.c_str(), a.c_str())), expected);
  // Capital digits must not alter the result, so the key bytes count and not their spelling.
  EXPECT_EQ(take(brindamel_compute_safety_numbers(test::upper(b).c_str(), a.c_str())), expected);

  // The first differing byte decides which key comes first; here the last byte would disagree.
  const std::string lo = "01" + std::string(62, 'f');
  const std::string hi = "02" + std::string(62, '0');
  EXPECT_EQ(take(brindamel_compute_safety_numbers(hi.c_str(), lo.c_str())),
            "49204 08156 12731 25261 63197 05109 30823 46576 44393 02611 05702 46525");

  const auto same = take(brindamel_compute_safety_numbers(a.c_str(), a.c_str()));
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::regex_match(*same, std::regex("[0-9]{5}( [0-9]{5}){11}")));
  // Twelve groups of five digits and eleven spaces: 60 + 11 = 71.
  EXPECT_EQ(same->size(), 71u);
}

TEST(SafetyNumbers, RefusesBadKeys) {
  const std::string a(64, 'a');
  // The other argument stays valid in each call, so both positions are shown to be checked.
  for (const auto& bad : bad_hex32()) {
    EXPECT_FALSE(take(brindamel_compute_safety_numbers(bad.c_str(), a.c_str()))) << bad;
    EXPECT_FALSE(take(brindamel_compute_safety_numbers(a.c_str(), bad.c_str()))) << bad;
  }
  EXPECT_FALSE(take(brindamel_compute_safety_numbers(nullptr, a.c_str())));
  EXPECT_FALSE(take(brindamel_compute_safety_numbers(a.c_str(), nullptr)));
  EXPECT_FALSE(take(brindamel_compute_safety_numbers(a.c_str(), "\xff")));
}
