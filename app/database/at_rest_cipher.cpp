/*
 * Holds one process-wide pointer to the installed cipher; atRestCipher() turns a missing one into
 * the wrong-state error "Cofre bloqueado", which spares callers a null test.
 */
#include "database/at_rest_cipher.h"

#include "core/errors.h"

namespace brindamel {
namespace {

const AtRestCipher*& installedCipher() {
  static const AtRestCipher* cipher = nullptr;
  return cipher;
}

}  // namespace

void installAtRestCipher(const AtRestCipher* cipher) { installedCipher() = cipher; }

const AtRestCipher& atRestCipher() {
  const AtRestCipher* cipher = installedCipher();
  if (cipher == nullptr) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  return *cipher;
}

}  // namespace brindamel
