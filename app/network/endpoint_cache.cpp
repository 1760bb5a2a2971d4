/*
 * Keeps a bounded least-recently-used map from peer key to endpoint text. A list holds the entries
 * in order of use and a hash points at the list nodes, so lookups, moves to the front and
 * evictions need no scan. Every change must leave both with the same keys. Endpoints are checked
 * on the way in by parsing their host, and the same parser serves code that needs an address to
 * send to.
 */
#include "network/endpoint_cache.h"

namespace brindamel {

namespace {

// `put` needs only the parsed host, so this port is discarded; the endpoint is stored as the text
// that came in.
constexpr quint16 kAnyPort = 1;

}  // namespace

// Upper-case digits are refused, so one key cannot occupy two entries under different spellings.
bool EndpointCache::isPeerKey(const QString& key) {
  if (key.size() != 64) return false;
  for (const QChar c : key) {
    const bool digit = c >= u'0' && c <= u'9';
    const bool lowerHex = c >= u'a' && c <= u'f';
    if (!digit && !lowerHex) return false;
  }
  return true;
}

bool EndpointCache::isUsableHost(const QHostAddress& host) {
  bool isIpv4 = false;
  const quint32 address = host.toIPv4Address(&isIpv4);
  if (!isIpv4) return false;
  // The address is in host byte order, which puts the first octet in the top byte.
  const quint32 first = address >> 24;
  if (first == 0 || first == 127) return false;  // unspecified, loopback
  if (first >= 224 && first <= 239) return false;  // multicast
  if ((address & 0xFF) == 0xFF) return false;      // limited or (a /24's) directed broadcast
  return true;
}

void EndpointCache::put(const QString& peerKey, const QString& endpoint) {
  if (!isPeerKey(peerKey)) return;
  const std::optional<HostPort> target = HostPort::parse(endpoint, kAnyPort);
  if (!target || !isUsableHost(target->host)) return;
  if (const auto it = _index.constFind(peerKey); it != _index.constEnd()) {
    (*it)->second = endpoint;
    // Splicing relinks the node without copying it, so the iterator held in `_index` stays valid.
    _order.splice(_order.begin(), _order, *it);
    return;
  }
  _order.emplace_front(peerKey, endpoint);
  _index.insert(peerKey, _order.begin());
  if (_order.size() > kMaxEntries) {
    // The index entry goes first, because its key is read from the node that is about to be
    // destroyed. The new entry sits at the front and cannot be the one evicted.
    _index.remove(_order.back().first);
    _order.pop_back();
  }
}

std::optional<QString> EndpointCache::get(const QString& peerKey) {
  const auto it = _index.constFind(peerKey);
  if (it == _index.constEnd()) return std::nullopt;
  _order.splice(_order.begin(), _order, *it);
  return (*it)->second;
}

std::optional<QString> EndpointCache::peek(const QString& peerKey) const {
  const auto it = _index.constFind(peerKey);
  if (it == _index.constEnd()) return std::nullopt;
  return (*it)->second;
}

void EndpointCache::remove(const QString& peerKey) {
  const auto it = _index.constFind(peerKey);
  if (it == _index.constEnd()) return;
  // The list node is erased while `it` still holds its iterator.
  _order.erase(*it);
  _index.erase(it);
}

QList<QString> EndpointCache::endpoints() const {
  QList<QString> all;
  all.reserve(static_cast<qsizetype>(_order.size()));
  for (const Entry& entry : _order) all << entry.second;
  return all;
}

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
