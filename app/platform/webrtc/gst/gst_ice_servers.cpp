/*
 * Turns the configured ICE server addresses into the URI forms webrtcbin accepts. gstIceServers
 * sorts the addresses by scheme and hands them to gstStunUrl or gstTurnUrl, which both leave the
 * host and port to parseHostPort. An address that fails any check yields no value and is left out,
 * so one bad entry does not cost the others.
 */
#include "platform/webrtc/gst/gst_ice_servers.h"

#include <QUrl>

namespace brindamel::webrtc::gst {
namespace {

struct HostPort {
  QString host;  // IPv6 literals keep their brackets
  int port = 0;
};

// Splits "host", "host:port" or "[v6]:port" and checks both parts. "[::1]:5000" gives host "[::1]"
// and port 5000; "example.org" gives the default port.
std::optional<HostPort> parseHostPort(const QString& text, int defaultPort) {
  HostPort result;
  QString rest;
  if (text.startsWith(QLatin1Char('['))) {
    const qsizetype close = text.indexOf(QLatin1Char(']'));
    if (close < 0) return std::nullopt;
    result.host = text.left(close + 1);
    rest = text.mid(close + 1);
  } else {
    // The first colon ends the host, so an IPv6 literal without brackets fails: "2001:db8::1"
    // leaves ":db8::1", which is no port number.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    result.host = colon < 0 ? text : text.left(colon);
    rest = colon < 0 ? QString() : text.mid(colon);
  }
  if (result.host.isEmpty() || result.host == QLatin1String("[]")) return std::nullopt;
  for (const QChar c : result.host) {
    // Host names, IPv4 and bracketed IPv6 only: nothing that could end the address early.
    if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') ||
          c == QLatin1Char(':') || c == QLatin1Char('[') || c == QLatin1Char(']')) ||
        c.unicode() > 127) {
      return std::nullopt;
    }
  }
  if (!result.host.startsWith(QLatin1Char('[')) && result.host.contains(QLatin1Char(':'))) {
    return std::nullopt;
  }
  if (rest.isEmpty()) {
    result.port = defaultPort;
  } else {
    // After a closing bracket only a port may follow: "[::1]3478" is refused.
    if (!rest.startsWith(QLatin1Char(':'))) return std::nullopt;
    bool ok = false;
    const int port = rest.mid(1).toInt(&ok);
    // A colon with nothing behind it fails too, because an empty text does not convert to a
    // number.
    if (!ok || port < 1 || port > 65535) return std::nullopt;
    result.port = port;
  }
  return result;
}

QString escaped(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

}  // namespace

std::optional<QString> gstStunUrl(const QString& url) {
  if (!url.startsWith(QLatin1String("stun:"))) return std::nullopt;
  QString rest = url.mid(5);
  if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
  const auto hostPort = parseHostPort(rest, 3478);
  if (!hostPort) return std::nullopt;
  // Chained arg() works here because the host was checked and cannot contain "%".
  return QStringLiteral("stun://%1:%2").arg(hostPort->host).arg(hostPort->port);
}

std::optional<QString> gstTurnUrl(const QString& url, const QString& username,
                                  const QString& credential) {
  QString scheme;
  if (url.startsWith(QLatin1String("turn:"))) {
    scheme = QStringLiteral("turn");
  } else if (url.startsWith(QLatin1String("turns:"))) {
    scheme = QStringLiteral("turns");
  } else {
    return std::nullopt;
  }
  // Both credentials are required, since the address below is always written with a user and a
  // password.
  if (username.isEmpty() || credential.isEmpty()) return std::nullopt;
  QString rest = url.mid(scheme.size() + 1);
  if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
  QString query;
  if (const qsizetype q = rest.indexOf(QLatin1Char('?')); q >= 0) {
    query = rest.mid(q + 1);
    rest = rest.left(q);
  }
  const auto hostPort = parseHostPort(rest, scheme == QLatin1String("turns") ? 5349 : 3478);
  if (!hostPort) return std::nullopt;
  QString transport;
  // Any parameter other than the two known transports rejects the whole address. Empty parts, as
  // in "?&transport=udp", are skipped, and the last transport given wins.
  for (const QString& item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const QString lower = item.toLower();
    if (lower == QLatin1String("transport=udp") || lower == QLatin1String("transport=tcp")) {
      // Ten characters are the length of "transport=", leaving "udp" or "tcp".
      transport = lower.mid(10);
    } else {
      return std::nullopt;
    }
  }
  // Concatenated, never arg(): escaped text holds "%" sequences that arg() would take as markers.
  QString result = scheme + QStringLiteral("://") + escaped(username) + QLatin1Char(':') +
                   escaped(credential) + QLatin1Char('@') + hostPort->host + QLatin1Char(':') +
                   QString::number(hostPort->port);
  if (!transport.isEmpty()) result += QStringLiteral("?transport=") + transport;
  return result;
}

GstIceServers gstIceServers(const QList<IceServer>& servers) {
  GstIceServers result;
  for (const IceServer& server : servers) {
    for (const QString& url : server.urls) {
      if (url.startsWith(QLatin1String("stun:"))) {
        // A malformed address leaves this empty, so the next STUN address still gets its turn.
        if (!result.stunServer) result.stunServer = gstStunUrl(url);
      } else if (auto turn = gstTurnUrl(url, server.username, server.credential)) {
        result.turnServers << *turn;
      }
    }
  }
  return result;
}

}  // namespace brindamel::webrtc::gst
