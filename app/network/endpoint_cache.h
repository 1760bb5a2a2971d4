// The last "host:port" at which each device (by its X25519 key, hex) was reached or heard.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

namespace brindamel {

class EndpointCache final {
 public:
  // Anyone on the network can make the transport cache an entry; past this many, the least
  // recently used one goes.
  static constexpr std::size_t kMaxEntries = 256;

  // Stores `endpoint` for `peerKey` as the most recently used entry. Ignored unless `peerKey` is
  // a peer key and `endpoint` names a host that isUsableHost accepts: a loopback address names
  // this machine on every machine, and a broadcast, multicast or unspecified one names no single
  // device, so caching either would send a peer's packets to whoever listens there.
  void put(const QString& peerKey, const QString& endpoint);
  // The entry of `peerKey`, which becomes the most recently used one.
  std::optional<QString> get(const QString& peerKey);
  // The entry of `peerKey` without touching its place.
  std::optional<QString> peek(const QString& peerKey) const;
  void remove(const QString& peerKey);
  std::size_t size() const { return _order.size(); }

  // Every cached endpoint, the most recently used first.
  QList<QString> endpoints() const;

  // A device's X25519 key as it travels: 64 lowercase hex digits.
  static bool isPeerKey(const QString& key);
  // An IPv4 address that names one other device: not loopback (127/8), unspecified (0/8),
  // broadcast (255.255.255.255 or a last part of 255) or multicast (224/4).
  static bool isUsableHost(const QHostAddress& host);

 private:
  using Entry = std::pair<QString, QString>;  // peer key, endpoint
  std::list<Entry> _order;                    // most recently used first
  QHash<QString, std::list<Entry>::iterator> _index;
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
