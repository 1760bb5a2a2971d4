/*
 * Turns relay addresses from users or JSON into one canonical text, so that equal relays compare
 * equal as strings. fromJson passes the address through normalizeUrl before it builds a RelayRef,
 * and dedupe and qHash rely on that form. normalizeUrl takes the host from the written text and
 * the scheme, port and path from QUrl.
 */
#include "protocol/relay_ref.h"

#include <QSet>
#include <QUrl>

namespace brindamel {

namespace {

constexpr qsizetype kMaxUrlLength = 300;
constexpr qsizetype kMaxTokenLength = 256;

// The host exactly as the text writes it. The URL parser rewrites some hosts (IPv4 shorthand
// such as "10.0.0" becomes "10.0.0.0"), and the local-network rule must judge what was written.
QString writtenHost(const QString& url) {
  const qsizetype start = url.indexOf(u"://") + 3;
  qsizetype end = start;
  while (end < url.size() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#') ++end;
  QString authority = url.mid(start, end - start);
  if (authority.startsWith(u'[')) {
    const qsizetype close = authority.indexOf(u']');
    return close < 0 ? QString() : authority.mid(1, close - 1);
  }
  const qsizetype colon = authority.lastIndexOf(u':');
  if (colon >= 0) authority.truncate(colon);
  return authority;
}

bool isDecimalOctet(const QString& part) {
  // The three-digit limit also keeps toInt far from overflow; "255" passes, "256" and "1000" do
  // not.
  if (part.isEmpty() || part.size() > 3) return false;
  for (const QChar c : part) {
    if (c < u'0' || c > u'9') return false;
  }
  return part.toInt() <= 255;
}

}  // namespace

Json RelayRef::toJson() const {
  Json json = Json::object();
  json["u"] = _u.toStdString();
  if (_t && !_t->isEmpty()) json["t"] = _t->toStdString();
  return json;
}

std::optional<RelayRef> RelayRef::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  QString address;
  if (const Json* u = jsonMember(value, "u")) {
    if (!u->is_string()) throw InvalidArgumentError(QStringLiteral("Endereço de relay não é um texto"));
    address = *jsonText(*u);
  }
  auto normalized = normalizeUrl(address);
  if (!normalized) return std::nullopt;
  std::optional<QString> token;
  if (const Json* t = jsonMember(value, "t")) {
    auto text = jsonText(*t);
    if (text && !text->isEmpty() && text->size() <= kMaxTokenLength) token = std::move(text);
  }
  return RelayRef(std::move(*normalized), std::move(token));
}

std::optional<QString> RelayRef::normalizeUrl(const QString& text) {
  QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.size() > kMaxUrlLength) return std::nullopt;
  if (!trimmed.contains(u"://")) trimmed.prepend(u"https://");

  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  const QString host = writtenHost(trimmed).toLower();
  // An "@" anywhere in the authority is user information, even an empty one.
  if (host.isEmpty() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
      url.authority(QUrl::FullyEncoded).contains(u'@')) {
    return std::nullopt;
  }
  if (scheme != u"https" && !(scheme == u"http" && _isLocalHost(host))) return std::nullopt;

  QString path = url.path(QUrl::FullyEncoded);
  while (path.endsWith(u'/')) path.chop(1);

  QString result = scheme + QStringLiteral("://");
  // writtenHost removed the brackets of an IPv6 host; without them the colons would run into the
  // port.
  result += host.contains(u':') ? QStringLiteral("[") + host + u']' : host;
  const int defaultPort = scheme == u"https" ? 443 : 80;
  const int port = url.port(-1);
  if (port >= 0 && port != defaultPort) result += u':' + QString::number(port);
  return result + path;
}

bool RelayRef::_isLocalHost(const QString& host) {
  const QString h = host.toLower();
  if (h == u"localhost" || h.endsWith(u".local") || h == u"::1" || h == u"[::1]") return true;
  const QStringList parts = h.split(u'.');
  if (parts.size() != 4) return false;
  for (const QString& part : parts) {
    if (!isDecimalOctet(part)) return false;
  }
  const int first = parts[0].toInt();
  const int second = parts[1].toInt();
  return first == 10 || first == 127 || (first == 192 && second == 168) ||
         (first == 172 && second >= 16 && second <= 31);
}

QList<RelayRef> RelayRef::dedupe(const QList<RelayRef>& list) {
  QList<RelayRef> kept;
  QSet<QString> seen;
  for (const RelayRef& relay : list) {
    // Repeats do not use up a place: A, A, B, C, D gives A, B, C.
    if (seen.contains(relay.u())) continue;
    seen.insert(relay.u());
    kept.append(relay);
    if (kept.size() == kMaxRelays) break;
  }
  return kept;
}

size_t qHash(const RelayRef& relay, size_t seed) noexcept {
  // has_value() is hashed separately because operator== tells an absent token from an empty one,
  // while value_or makes both the same text.
  return qHashMulti(seed, relay.u(), relay.t().has_value(), relay.t().value_or(QString()));
}

}  // namespace brindamel
