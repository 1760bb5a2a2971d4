/*
 * Builds an id from a prefix, the wall clock and two random 32-bit words, whose eight bytes become
 * the sixteen hex digits.
 */
#include "utils/local_id.h"

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>

namespace brindamel {

QString newLocalId(QStringView prefix) {
  quint32 words[2];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray random(reinterpret_cast<const char*>(words), sizeof(words));
  return prefix.toString() + u'_' + QString::number(QDateTime::currentMSecsSinceEpoch()) + u'_' +
         QString::fromLatin1(random.toHex());
}

}  // namespace brindamel
