// Small derivations from an account's seed or keys: the 32-word recovery phrase, the backup key
// and the safety numbers two contacts compare.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "secure.h"

namespace brindamel::crypto {

extern const std::array<std::string_view, 256> kPhraseWords;

// Word i stands for seed byte i; words joined by single spaces. No checksum word.
std::string seed_to_phrase(const Key32& seed);
// Splits at any run of Unicode White_Space; needs exactly 32 words of the list, matched byte for
// byte (no case folding). Throws Failure otherwise.
Key32 phrase_to_seed(std::string_view phrase);

Key32 backup_key(const Key32& seed);

// 12 groups of 5 decimal digits joined by spaces; the same text whichever key comes first.
std::string safety_numbers(const Array32& key_a, const Array32& key_b);

}  // namespace brindamel::crypto
