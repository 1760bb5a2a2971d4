// The last "host:port" at which each device (by its X25519 key, hex) was reached or heard.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>

#include <optional>

namespace brindamel {

class EndpointCache final {
 public:
  // Stores `endpoint` for `peerKey`. Ignored when either is empty or the endpoint is on
  // 127.0.0.1: a loopback address names this machine on every machine, so it would send a
  // peer's packets to whoever listens here.
  void put(const QString& peerKey, const QString& endpoint);
  std::optional<QString> get(const QString& peerKey) const;
  void remove(const QString& peerKey);

  // Every cached endpoint, in no particular order.
  QList<QString> endpoints() const { return _entries.values(); }

  static bool isLoopbackEndpoint(const QString& endpoint) {
    return endpoint.startsWith(QStringLiteral("127.0.0.1"));
  }

 private:
  QHash<QString, QString> _entries;
};

// A "host:port" text split for sending. The host must be a literal IPv4 address (no name is
// ever looked up on this path); a port that is missing, not a number or outside 1..65535 becomes
// `defaultPort`.
struct HostPort {
  QHostAddress host;
  quint16 port = 0;

  static std::optional<HostPort> parse(const QString& endpoint, quint16 defaultPort);
};

}  // namespace brindamel
