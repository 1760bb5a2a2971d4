/*
 * Fails every native media call; the caller gets the error on awaiting.
 */
#include "platform/native_media_channel.h"

namespace brindamel {

QCoro::Task<QVariant> NullNativeMedia::invoke(QString, QVariantMap) {
  throw NativeMediaError(QStringLiteral("Serviço de mídia nativo indisponível."));
  co_return QVariant();
}

}  // namespace brindamel
