/*
 * Maps a 32-byte seed to words and back, one word for each byte, with the byte value used as the
 * position in the sorted word list. The way back splits the text at white space, settles the word
 * count, and only then looks up each word. The backup key and the safety numbers are one-way
 * derivations, kept apart from other uses by their labels.
 */
#include "phrase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "brindamel_labels.h"
#include "errors.h"
#include "primitives.h"

namespace brindamel::crypto {
namespace {

constexpr std::size_t kWords = 32;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes the code point at text[i] and its length in bytes. Arguments arrive as valid UTF-8;
// should a stray byte get here anyway it counts as one non-space unit and fails the word lookup.
char32_t next_code_point(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte alone gives the length: 0xc3 >> 5 is 6, so two bytes. A continuation byte
  // matches no pattern and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    length = 1;
    return 0xfffd;
  }
  // The mask keeps the payload bits of the lead byte. For e2 80 83 it leaves 2, and the loop then
  // makes 0x80 and 0x2003, which is a space.
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  length = n;
  return c;
}

std::uint8_t word_index(std::string_view word) {
  // The binary search needs kPhraseWords sorted in byte order.
  const auto it = std::lower_bound(kPhraseWords.begin(), kPhraseWords.end(), word);
  if (it == kPhraseWords.end() || *it != word)
    throw Failure("Palavra não reconhecida no dicionário");
  return static_cast<std::uint8_t>(it - kPhraseWords.begin());
}

}  // namespace

std::string seed_to_phrase(const Key32& seed) {
  std::string out;
  out.reserve(kWords * 9);
  for (std::size_t i = 0; i < kWords; ++i) {
    if (i > 0) out += ' ';
    out += kPhraseWords[seed[i]];
  }
  return out;
}

Key32 phrase_to_seed(std::string_view phrase) {
  // Split first and count, so that a phrase of the wrong length is told apart from one with an
  // unknown word whatever its words are.
  std::array<std::string_view, kWords> words;
  std::size_t count = 0;
  std::size_t start = std::string_view::npos;
  // Runs one step past the end, so that a last word without trailing space is closed too.
  for (std::size_t i = 0; i <= phrase.size();) {
    std::size_t length = 1;
    const bool space = i == phrase.size() || is_white_space(next_code_point(phrase, i, length));
    if (space && start != std::string_view::npos) {
      // Tested before the store, so a 33rd word never writes outside the array.
      if (count == kWords) throw Failure("A frase de recuperação deve conter exatamente 32 palavras");
      words[count++] = phrase.substr(start, i - start);
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (count != kWords) throw Failure("A frase de recuperação deve conter exatamente 32 palavras");

  Key32 seed;
  for (std::size_t i = 0; i < kWords; ++i) seed[i] = word_index(words[i]);
  return seed;
}

Key32 backup_key(const Key32& seed) {
  Key32 key;
  hkdf_sha256(as_bytes(labels::kBackupSalt), seed.bytes, as_bytes(labels::kBackupKeyInfo),
              key.bytes);
  return key;
}

std::string safety_numbers(const Array32& key_a, const Array32& key_b) {
  // Ordering the keys first makes both sides hash the same bytes.
  const bool a_first = std::memcmp(key_a.data(), key_b.data(), key_a.size()) <= 0;
  const Array32& first = a_first ? key_a : key_b;
  const Array32& second = a_first ? key_b : key_a;
  const Array32 digest = sha256({as_bytes(labels::kSafetyNumbers), first, second});

  std::string out;
  out.reserve(71);
  char group[6];
  for (std::size_t i = 0; i < 12; ++i) {
    // Two digest bytes give 0 to 65535: 01 02 is 258, printed as 00258. The twelve groups use the
    // first 24 bytes.
    const unsigned value = (static_cast<unsigned>(digest[2 * i]) << 8) | digest[2 * i + 1];
    std::snprintf(group, sizeof group, "%05u", value);
    if (i > 0) out += ' ';
    out += group;
  }
  return out;
}

}  // namespace brindamel::crypto
