// The at-rest cipher that the repository encrypts its sensitive columns with. The key vault of
// the services layer implements it; the repository only ever sees this interface.
#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

namespace brindamel {

// A value this device cannot decrypt (another key, damaged text). The repository handles it
// per value; only the ratchet store's single-key read passes it on.
class AtRestDecryptionError : public std::runtime_error {
 public:
  AtRestDecryptionError() : std::runtime_error("AtRestDecryptionError: dado em repouso não pôde ser decifrado") {}
};

// A value the cipher could not encrypt although it holds a key ("Falha ao cifrar dado em
// repouso"). The repository skips that one row and keeps saving the others; a locked vault
// raises a plain wrong-state error instead, which stops the whole save.
class AtRestEncryptionError : public WrongStateError {
 public:
  using WrongStateError::WrongStateError;
};

// Encryption under one fixed key, usable from any thread: what a background worker takes along
// for large values. It keeps the key it was made with, also after the vault locks or switches
// profile. The same errors as AtRestCipher's methods, minus the locked ones.
class AtRestKey {
 public:
  virtual ~AtRestKey() = default;
  virtual QString encrypt(const QString& plaintext) const = 0;
  virtual QString decrypt(const QString& value) const = 0;
  // The same over UTF-8 bytes: the at-rest text comes back as its ASCII bytes, and no UTF-16
  // copy of a large value is ever made.
  virtual QByteArray encryptUtf8(const QByteArray& plaintext) const = 0;
  virtual QByteArray decryptUtf8(const QByteArray& value) const = 0;
};

class AtRestCipher {
 public:
  virtual ~AtRestCipher() = default;
  // "enc1:" text of the plaintext, for any text (U+0000 included); throws a wrong-state error
  // while no profile key is held, AtRestEncryptionError when the value cannot be encrypted.
  virtual QString encryptData(const QString& plaintext) const = 0;
  // Throws AtRestDecryptionError for a value that does not open, a wrong-state error while
  // no profile key is held.
  virtual QString decryptData(const QString& value) const = 0;
  // The current profile key for a background worker; the wrong-state error of encryptData
  // while no profile key is held.
  virtual std::shared_ptr<const AtRestKey> currentKey() const = 0;
};

// The cipher stays owned by the caller and must outlive every later call.
void installAtRestCipher(const AtRestCipher* cipher);
const AtRestCipher& atRestCipher();  // wrong-state error "Cofre bloqueado" when none installed

}  // namespace brindamel
