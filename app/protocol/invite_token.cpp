/*
 * Draws a token from the system's random source and checks the written form of one: toHex gives
 * lowercase digits, and the checks refuse uppercase ones.
 */
#include "protocol/invite_token.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>

namespace brindamel {

QString InviteToken::generate() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

bool InviteToken::isValid(const QString& value) {
  // Without the length test an empty text would pass, as all_of is true on an empty range.
  return value.size() == 32 && std::all_of(value.begin(), value.end(), [](QChar c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

bool InviteToken::isValid(const Json& value) {
  const auto text = jsonText(value);
  return text && isValid(*text);
}

}  // namespace brindamel
