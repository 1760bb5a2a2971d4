#include "models/shared_content.h"

#include <QRegularExpression>

#include <algorithm>
#include <chrono>

namespace brindamel {
namespace {

// The white space of ECMAScript's \s, which PCRE's \s would not match beyond ASCII: a link
// written before a no-break space or a line separator must end there.
#define BRINDAMEL_SPACE_CLASS \
  u"\\t\\n\\x{000B}\\f\\r \\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

const QRegularExpression& linkPattern() {
  static const QRegularExpression pattern(
      QStringLiteral(u"(?:https?://|www\\.)[^" BRINDAMEL_SPACE_CLASS u"<>\"']+"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

const QRegularExpression& trailingPunctuation() {
  static const QRegularExpression pattern(QStringLiteral(u"[.,;:!?)\\]}'\"]+\\z"));
  return pattern;
}

#undef BRINDAMEL_SPACE_CLASS

bool isUnreserved(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
         u == '_' || u == '~';
}

bool isSubDelim(QChar c) { return QStringView(u"!$&'()*+,;=").contains(c); }

bool isHex(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// Every character is unreserved, a sub-delimiter, a correct percent escape or one of `extra`.
bool onlyUriChars(QStringView part, QStringView extra) {
  for (qsizetype i = 0; i < part.size(); ++i) {
    const QChar c = part[i];
    if (c == u'%') {
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && !extra.contains(c)) {
      return false;
    }
  }
  return true;
}

bool validIpLiteral(QStringView inner) {
  if (inner.isEmpty()) return false;
  if (inner.front() == u'v' || inner.front() == u'V') {
    const qsizetype dot = inner.indexOf(u'.');
    if (dot < 2 || dot + 1 >= inner.size()) return false;
    for (QChar c : inner.mid(1, dot - 1)) if (!isHex(c)) return false;
    for (QChar c : inner.mid(dot + 1)) if (!isUnreserved(c) && !isSubDelim(c) && c != u':') return false;
    return true;
  }
  for (QChar c : inner) if (!isHex(c) && c != u':' && c != u'.') return false;
  return inner.contains(u':');
}

// An absolute "scheme://authority…" reference as RFC 3986 writes it, with a host that is not
// empty. The caller has already put a scheme in front.
bool isStrictAbsoluteUri(const QString& text) {
  const qsizetype colon = text.indexOf(u':');
  if (colon <= 0 || text.mid(colon + 1, 2) != QStringLiteral("//")) return false;
  const QStringView scheme = QStringView(text).left(colon);
  if (!scheme.front().isLetter() || scheme.front().unicode() > 0x7F) return false;
  for (QChar c : scheme) {
    const char16_t u = c.unicode();
    if (u > 0x7F || (!c.isLetterOrNumber() && u != '+' && u != '-' && u != '.')) return false;
  }
  const QStringView rest = QStringView(text).mid(colon + 3);
  qsizetype end = 0;
  while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#') ++end;
  QStringView authority = rest.left(end);
  const QStringView tail = rest.mid(end);

  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) {
    if (!onlyUriChars(authority.left(at), u":")) return false;
    authority = authority.mid(at + 1);
  }
  QStringView host = authority;
  QStringView port;
  if (authority.startsWith(u'[')) {
    const qsizetype close = authority.indexOf(u']');
    if (close < 0 || !validIpLiteral(authority.mid(1, close - 1))) return false;
    host = authority.left(close + 1);
    const QStringView after = authority.mid(close + 1);
    if (!after.isEmpty()) {
      if (after.front() != u':') return false;
      port = after.mid(1);
    }
  } else {
    const qsizetype portColon = authority.lastIndexOf(u':');
    if (portColon >= 0) {
      host = authority.left(portColon);
      port = authority.mid(portColon + 1);
    }
    if (!onlyUriChars(host, u"")) return false;
  }
  if (host.isEmpty()) return false;
  for (QChar c : port) if (c < u'0' || c > u'9') return false;

  const qsizetype hash = tail.indexOf(u'#');
  const QStringView beforeFragment = hash < 0 ? tail : tail.left(hash);
  if (hash >= 0 && !onlyUriChars(tail.mid(hash + 1), u":@/?")) return false;
  const qsizetype question = beforeFragment.indexOf(u'?');
  const QStringView path = question < 0 ? beforeFragment : beforeFragment.left(question);
  if (question >= 0 && !onlyUriChars(beforeFragment.mid(question + 1), u":@/?")) return false;
  return onlyUriChars(path, u":@/");
}

// Links people type carry letters outside ASCII ("…/wiki/São_Paulo", "são.example"): the IRI is
// mapped to the URI it stands for (IDNA for the host, UTF-8 percent-encoding elsewhere) so that
// the strict check judges only its ASCII structure. Returns the text unchanged when it has no
// authority to map or when its host is not a valid international name.
QString iriToUri(const QString& text) {
  const qsizetype slashes = text.indexOf(QStringLiteral("://"));
  if (slashes <= 0) return text;
  static const QByteArray ascii = [] {
    QByteArray bytes;
    for (int c = 0; c < 0x80; ++c) bytes.append(char(c));
    return bytes;
  }();
  auto encode = [](QStringView part) { return QString::fromLatin1(QUrl::toPercentEncoding(part.toString(), ascii)); };

  const QStringView rest = QStringView(text).mid(slashes + 3);
  qsizetype end = 0;
  while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#') ++end;
  QStringView authority = rest.left(end);
  QString mapped = text.left(slashes + 3);
  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) {
    mapped += encode(authority.left(at + 1));
    authority = authority.mid(at + 1);
  }
  QStringView host = authority;
  QStringView port;
  if (!authority.startsWith(u'[')) {
    const qsizetype portColon = authority.lastIndexOf(u':');
    if (portColon >= 0) {
      host = authority.left(portColon);
      port = authority.mid(portColon);
    }
  }
  const bool plainHost = std::all_of(host.begin(), host.end(), [](QChar c) { return c.unicode() < 0x80; });
  if (plainHost) {
    mapped += host;
  } else {
    const QByteArray ace = QUrl::toAce(host.toString(), QUrl::AceProcessingOption::IgnoreIDNWhitelist);
    if (ace.isEmpty()) return text;
    mapped += QString::fromLatin1(ace);
  }
  mapped += port;
  mapped += encode(rest.mid(end));
  return mapped;
}

bool newerFirst(const Message& a, const Message& b) { return a.timestamp > b.timestamp; }

}  // namespace

std::optional<QUrl> SharedLink::uri() const {
  static const QRegularExpression scheme(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption);
  const QString full = iriToUri(scheme.match(text).hasMatch() ? text : QStringLiteral("https://") + text);
  if (!isStrictAbsoluteUri(full)) return std::nullopt;
  QUrl url(full, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

QString SharedLink::host() const {
  const std::optional<QUrl> parsed = uri();
  QString value = parsed ? parsed->host() : text;
  if (value.startsWith(QStringLiteral("www."), Qt::CaseInsensitive)) value.remove(0, 4);
  return value;
}

QStringList SharedContent::linksIn(const QString& text) {
  QStringList links;
  QRegularExpressionMatchIterator matches = linkPattern().globalMatch(text);
  while (matches.hasNext()) {
    QString link = matches.next().captured(0);
    const QRegularExpressionMatch tail = trailingPunctuation().match(link);
    if (tail.hasMatch()) link.truncate(tail.capturedStart());
    if (link.size() > 4) links.append(link);
  }
  return links;
}

SharedContent SharedContent::of(const std::vector<Message>& messages, TimePoint now) {
  SharedContent content;
  for (const Message& message : messages) {
    if (message.isViewOnce) continue;
    if (message.expiresInSeconds && *message.expiresInSeconds != 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - message.timestamp).count();
      if (elapsed > *message.expiresInSeconds) continue;
    }
    const QString type = message.attachmentType.value_or(QString());
    QList<Message>* list = nullptr;
    if (type == QStringLiteral("image") || message.isVideoAttachment()) {
      list = &content.media;
    } else if (type == QStringLiteral("document")) {
      list = &content.documents;
    } else if (type == QStringLiteral("audio")) {
      list = &content.audio;
    }
    if (list && (message.hasMedia || message.mediaBytes)) list->append(message);
    if (!message.content.isEmpty()) {
      for (const QString& link : linksIn(message.content)) content.links.append(SharedLink{link, message});
    }
  }
  std::stable_sort(content.media.begin(), content.media.end(), newerFirst);
  std::stable_sort(content.documents.begin(), content.documents.end(), newerFirst);
  std::stable_sort(content.audio.begin(), content.audio.end(), newerFirst);
  std::stable_sort(content.links.begin(), content.links.end(),
                   [](const SharedLink& a, const SharedLink& b) { return newerFirst(a.message, b.message); });
  return content;
}

}  // namespace brindamel
