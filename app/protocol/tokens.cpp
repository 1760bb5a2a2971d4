/*
 * Derives presence tokens and their published hashes with SHA-256. forMailbox hashes a labelled
 * text into a token, and hash takes such a token's hex, decodes it and hashes the bytes once more.
 */
#include "protocol/tokens.h"

#include "core/errors.h"

#include <brindamel_labels.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>

namespace brindamel {

namespace {

bool isLowerHex(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

int hexValue(QChar c) {
  if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
  if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
  return -1;
}

QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

QString PresenceToken::forMailbox(const QString& presenceKey, const QString& mailboxId) {
  QByteArray text(labels::kPresence.data(), static_cast<qsizetype>(labels::kPresence.size()));
  // The separators keep the fields apart: without them "ab" with "c" and "a" with "bc" would give
  // the same token.
  text += ':';
  text += presenceKey.toUtf8();
  text += ':';
  text += mailboxId.toUtf8();
  return sha256Hex(text);
}

QString PresenceToken::hash(const QString& tokenHex) {
  // An even length also keeps the read at i + 1 below inside the text.
  if (tokenHex.size() % 2 != 0) throw InvalidArgumentError(QStringLiteral("Token de presença inválido"));
  QByteArray bytes;
  bytes.reserve(tokenHex.size() / 2);
  for (qsizetype i = 0; i < tokenHex.size(); i += 2) {
    const int high = hexValue(tokenHex.at(i));
    const int low = hexValue(tokenHex.at(i + 1));
    if (high < 0 || low < 0) throw InvalidArgumentError(QStringLiteral("Token de presença inválido"));
    // "4f" becomes 4 * 16 + 15 = 79. Upper case decodes to the same byte, so the case of the token
    // does not change its hash.
    bytes.append(static_cast<char>(high << 4 | low));
  }
  return sha256Hex(bytes);
}

bool PresenceToken::isValidKey(const QString& value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), isLowerHex);
}

bool PresenceToken::isValidKey(const Json& value) {
  const auto text = jsonText(value);
  return text && isValidKey(*text);
}

}  // namespace brindamel
