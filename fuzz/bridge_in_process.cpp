// The two bridge calls of the group rules' side (the creator's proof), answered by the core
// library linked into the fuzz program: the bridge itself loads that library at run time, which
// a fuzz program has no use for. The program never makes or checks a proof through them.
#include "core/brindamel_ffi.h"

#include "brindamel_core.h"

namespace brindamel {

std::optional<QString> BrindamelFFI::signMessage(const QString& seedHex, const QString& message) {
  char* signature = brindamel_sign_message(seedHex.toUtf8().constData(), message.toUtf8().constData());
  if (!signature) return std::nullopt;
  QString out = QString::fromLatin1(signature);
  brindamel_free_string(signature);
  return out;
}

bool BrindamelFFI::verifySignature(const QString& publicIdHex, const QString& message, const QString& signatureHex) {
  return brindamel_verify_signature(publicIdHex.toUtf8().constData(), message.toUtf8().constData(),
                                    signatureHex.toUtf8().constData());
}

}  // namespace brindamel
