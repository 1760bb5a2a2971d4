// Line-oriented access to the ML-KEM-768 internals for cross-checks against another
// implementation. Each input line is one command; each answer is one line of lowercase hex:
//   keygen <seed d‖z>        -> <ek> <dk>
//   encaps <ek> <message m>  -> <ciphertext> <shared secret>   ("invalid" when ek fails its check)
//   decaps <dk> <ciphertext> -> <shared secret>                ("error" when decapsulation refuses)
#include <iostream>
#include <sstream>
#include <string>

#include "crypto/encoding.h"
#include "crypto/errors.h"
#include "crypto/mlkem.h"

using namespace brindamel::crypto;

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, a, b;
    in >> command >> a >> b;
    try {
      if (command == "keygen") {
        mlkem::EncapsulationKey ek;
        mlkem::DecapsulationKey dk;
        mlkem::generate_key(hex_secret<mlkem::kSeedSize>(a), ek, dk);
        std::cout << to_hex(ek) << ' ' << to_hex(dk.bytes) << '\n';
      } else if (command == "encaps") {
        const Bytes ek = hex_any(a);
        if (!mlkem::encapsulation_key_valid(ek)) {
          std::cout << "invalid\n";
        } else {
          mlkem::EncapsulationKey key;
          std::copy(ek.begin(), ek.end(), key.begin());
          mlkem::Ciphertext c;
          mlkem::SharedSecret k;
          mlkem::encapsulate_with(key, hex_secret<32>(b), c, k);
          std::cout << to_hex(c) << ' ' << to_hex(k.bytes) << '\n';
        }
      } else if (command == "decaps") {
        const auto k = mlkem::decapsulate(hex_secret<mlkem::kDecapsulationKeySize>(a), hex_any(b));
        std::cout << to_hex(k.bytes) << '\n';
      } else {
        std::cout << "unknown\n";
      }
    } catch (const Failure&) {
      std::cout << "error\n";
    }
    std::cout.flush();
  }
  return 0;
}
