#include "protocol/device_keys.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace brindamel {

QString DeviceKeys::newSeed() {
  QByteArray seed(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(seed.data()), seed.size() / 4);
  const QString hex = QString::fromLatin1(seed.toHex());
  seed.fill('\0');
  return hex;
}

DeviceKeys DeviceKeys::fromSeed(BrindamelFFI& ffi, const QString& seedHex) {
  const auto identity = ffi.importIdentity(seedHex);
  if (!identity) throw WrongStateError(QStringLiteral("Seed de dispositivo inválida"));
  return {seedHex, identity->publicId, identity->x25519PublicHex, identity->x25519SecretHex};
}

}  // namespace brindamel
