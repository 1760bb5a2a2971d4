// The at-rest cipher that the repository encrypts its sensitive columns with. The key vault of
// the services layer implements it; the repository only ever sees this interface.
#pragma once

#include <QString>

#include <stdexcept>

namespace brindamel {

// A value this device cannot decrypt (another key, damaged text). The repository handles it
// per value; only the ratchet store's single-key read passes it on.
class AtRestDecryptionError : public std::runtime_error {
 public:
  AtRestDecryptionError() : std::runtime_error("AtRestDecryptionError: dado em repouso não pôde ser decifrado") {}
};

class AtRestCipher {
 public:
  virtual ~AtRestCipher() = default;
  // "enc1:" text of the plaintext; throws a wrong-state error while no profile key is held.
  virtual QString encryptData(const QString& plaintext) const = 0;
  // Throws AtRestDecryptionError for a value that does not open, a wrong-state error while
  // no profile key is held.
  virtual QString decryptData(const QString& value) const = 0;
};

// The cipher stays owned by the caller and must outlive every later call.
void installAtRestCipher(const AtRestCipher* cipher);
const AtRestCipher& atRestCipher();  // wrong-state error "Cofre bloqueado" when none installed

}  // namespace brindamel
