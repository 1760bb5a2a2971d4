#include "network/endpoint_cache.h"

namespace brindamel {

void EndpointCache::put(const QString& peerKey, const QString& endpoint) {
  if (peerKey.isEmpty() || endpoint.isEmpty() || isLoopbackEndpoint(endpoint)) return;
  _entries.insert(peerKey, endpoint);
}

std::optional<QString> EndpointCache::get(const QString& peerKey) const {
  const auto it = _entries.constFind(peerKey);
  if (it == _entries.constEnd()) return std::nullopt;
  return *it;
}

void EndpointCache::remove(const QString& peerKey) { _entries.remove(peerKey); }

std::optional<HostPort> HostPort::parse(const QString& endpoint, quint16 defaultPort) {
  // An entry without ":" does not come from any of the cache's sources; it is read as a bare
  // host on the default port rather than dropped.
  const qsizetype colon = endpoint.lastIndexOf(u':');
  const QString hostText = colon < 0 ? endpoint : endpoint.left(colon);
  QHostAddress host;
  if (!host.setAddress(hostText) || host.protocol() != QAbstractSocket::IPv4Protocol) {
    return std::nullopt;
  }
  quint16 port = defaultPort;
  if (colon >= 0) {
    bool ok = false;
    const int parsed = endpoint.mid(colon + 1).toInt(&ok);
    if (ok && parsed > 0 && parsed <= 65535) port = static_cast<quint16>(parsed);
  }
  return HostPort{host, port};
}

}  // namespace brindamel
