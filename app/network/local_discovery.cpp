// Local discovery of P2PTransport: the broadcast beacon and the TCP ping of the local /24s.
#include "network/p2p_log.h"
#include "network/p2p_tcp_stream.h"
#include "network/p2p_transport.h"

#include <QNetworkDatagram>
#include <QSet>

#include <exception>

namespace brindamel {

namespace {

QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(value.dump()); }

// The four parts of a dotted IPv4 text; nullopt when there are not exactly four.
std::optional<QStringList> dottedParts(const QHostAddress& address) {
  QStringList parts = address.toString().split(u'.');
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

// 10/8, 172.16/12, 192.168/16 and the link-local 169.254/16: never routed beyond a site.
bool isPrivate(quint32 address) {
  return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) ||
         (address >> 16) == ((192u << 8) | 168u) || (address >> 16) == ((169u << 8) | 254u);
}

}  // namespace

// The beacon is optional. If the port cannot be bound, for example because another process holds
// it, a line is logged and `_beaconSocket` stays unset, which the other beacon methods test for.
void P2PTransport::_startUdpBeacon() {
  auto socket = std::make_unique<QUdpSocket>();
  if (!socket->bind(QHostAddress::AnyIPv4, _options.beaconPort,
                    QAbstractSocket::DontShareAddress)) {
    p2pLog(QStringLiteral("[P2P] Aviso: Não foi possível iniciar beacon UDP (") +
           socket->errorString() + QStringLiteral("). Usando envio direto."));
    return;
  }
  // Must come before the first broadcast below, which does nothing without the member socket. That
  // broadcast announces the device at once instead of after a full interval.
  _beaconSocket = std::move(socket);
  connect(_beaconSocket.get(), &QUdpSocket::readyRead, this, &P2PTransport::_onBeaconReadable);
  _beaconTimer = std::make_unique<QTimer>();
  _beaconTimer->callOnTimeout(this, [this] { _broadcastBeacon(); });
  _beaconTimer->start(_options.beaconInterval);
  _broadcastBeacon();
}

void P2PTransport::_broadcastBeacon() {
  if (!_beaconSocket) return;
  Json beacon = Json::object();
  beacon["type"] = "brindamel_beacon";
  beacon["pubkey"] = _ownKey.toStdString();
  // The beacon carries the port but no address; the receiver takes the address from the datagram's
  // sender.
  beacon["tcp_port"] = _tcpPort;
  const QByteArray bytes = jsonBytes(beacon);

  QList<QHostAddress> own;
  try {
    own = _interfaceAddresses();
  } catch (const std::exception&) {
    // A failing interface listing only shortens the list.
  }
  QList<QHostAddress> cachedHosts;
  for (const QString& endpoint : _endpoints.endpoints()) {
    if (const std::optional<HostPort> target = HostPort::parse(endpoint, _options.beaconPort)) {
      cachedHosts << target->host;
    }
  }
  for (const QHostAddress& destination : beaconDestinations(own, cachedHosts)) {
    _beaconSocket->writeDatagram(bytes, destination, _options.beaconPort);
  }
}

QList<QHostAddress> P2PTransport::beaconDestinations(const QList<QHostAddress>& ownAddresses,
                                                    const QList<QHostAddress>& cachedHosts) {
  QList<QHostAddress> destinations{QHostAddress(QHostAddress::Broadcast)};
  QSet<quint32> seen{QHostAddress(QHostAddress::Broadcast).toIPv4Address()};
  const auto add = [&](quint32 address) {
    if (seen.contains(address)) return false;
    seen.insert(address);
    destinations << QHostAddress(address);
    return true;
  };
  QSet<quint32> ownNetworks;
  for (const QHostAddress& address : ownAddresses) {
    bool isIpv4 = false;
    const quint32 ip = address.toIPv4Address(&isIpv4);
    if (!isIpv4 || address.isLoopback()) continue;
    // Every interface is treated as a /24, whatever its real mask.
    ownNetworks.insert(ip & 0xFFFFFF00u);
    add((ip & 0xFFFFFF00u) | 0xFFu);
  }
  int unicast = 0;
  for (const QHostAddress& host : cachedHosts) {
    if (unicast >= kMaxBeaconUnicastTargets) break;
    if (!EndpointCache::isUsableHost(host)) continue;
    const quint32 ip = host.toIPv4Address();
    // A cached host outside the private ranges gets a beacon only if it shares a /24 with this
    // device, so beacons are not sent to distant public addresses.
    if (!isPrivate(ip) && !ownNetworks.contains(ip & 0xFFFFFF00u)) continue;
    // Duplicates do not use up the unicast allowance: two keys cached at one host count once.
    if (add(ip)) ++unicast;
  }
  return destinations;
}

void P2PTransport::_onBeaconReadable() {
  // Drains the queue, since Qt may not signal again while datagrams are left unread. The socket is
  // tested on every pass because the callback at the end of the loop runs outside code that could
  // have dropped it.
  while (_beaconSocket && _beaconSocket->hasPendingDatagrams()) {
    const QNetworkDatagram datagram = _beaconSocket->receiveDatagram();
    const QByteArray data = datagram.data();
    const std::optional<Json> beacon = parseStrictJson(
        std::string_view(data.constData(), static_cast<size_t>(data.size())), kPacketJsonLimits);
    if (!beacon || !beacon->is_object()) continue;
    const Json* type = jsonMember(*beacon, "type");
    const Json* pubkey = jsonMember(*beacon, "pubkey");
    if (!type || jsonText(*type) != u"brindamel_beacon" || !pubkey) continue;
    const std::optional<QString> key = jsonText(*pubkey);
    // A broadcast can come back to its sender, so the device's own key is skipped.
    if (!key || !EndpointCache::isPeerKey(*key) || *key == _ownKey) continue;
    // Used only when the beacon has no "tcp_port" member. A port that is present but not an
    // integer, or out of range, drops the whole beacon instead.
    qint64 tcpPort = 42424;
    if (const Json* port = jsonMember(*beacon, "tcp_port")) {
      const std::optional<qint64> value = jsonInt64(*port);
      if (!value || *value < 1 || *value > 65535) continue;
      tcpPort = *value;
    }
    bool isIpv4 = false;
    const QHostAddress source(datagram.senderAddress().toIPv4Address(&isIpv4));
    if (!isIpv4 || !EndpointCache::isUsableHost(source)) continue;
    const QString ip = source.toString();
    _endpoints.put(*key, ip + u':' + QString::number(tcpPort));
    if (_callbacks.onPeerDiscovered) _callbacks.onPeerDiscovered(*key, ip);
  }
}

QList<QHostAddress> P2PTransport::subnetProbeTargets(const QList<QHostAddress>& ownAddresses) {
  QList<QHostAddress> targets;
  for (const QHostAddress& address : ownAddresses) {
    const auto parts = dottedParts(address);
    if (!parts) continue;
    bool ok = false;
    const int own = (*parts)[3].toInt(&ok);
    const QString prefix = QStringList{(*parts)[0], (*parts)[1], (*parts)[2]}.join(u'.') + u'.';
    for (int host = 1; host <= 254; ++host) {
      if (ok && host == own) continue;
      targets << QHostAddress(prefix + QString::number(host));
    }
  }
  return targets;
}

QCoro::Task<void> P2PTransport::probeSubnet() {
  const QPointer<QObject> scope = _probeScope.get();
  // Returns before the probe is counted, so no probesEnded follows from this call.
  if (!scope) co_return;
  const QPointer<P2PTransport> alive(this);
  // Probes may overlap, and the count lets only the last one to finish emit probesEnded.
  ++_probesUnderWay;
  try {
    const QList<QHostAddress> own = _interfaceAddresses();
    const QList<QHostAddress> targets =
        _options.probeTargets ? _options.probeTargets(own) : subnetProbeTargets(own);
    Json ping = Json::object();
    ping["type"] = "brindamel_ping";
    ping["sender_pubkey"] = _ownKey.toStdString();
    ping["tcp_port"] = _tcpPort;
    // The request, the port and the timeout are copied into locals here so that the loop can run
    // without the transport.
    const QByteArray bytes = jsonBytes(ping);
    const quint16 port = _options.tcpPort;
    const std::chrono::milliseconds connectTimeout = _options.probeConnectTimeout;
    // Nothing below touches `this`: the transport may go while a batch is under way (its
    // exchanges then end at once).
    for (qsizetype start = 0; start < targets.size() && scope; start += kProbeBatchSize) {
      std::vector<QCoro::Task<std::optional<QByteArray>>> batch;
      for (qsizetype i = start; i < std::min(start + kProbeBatchSize, targets.size()); ++i) {
        TcpExchange exchange;
        exchange.host = targets[i];
        exchange.port = port;
        exchange.request = bytes;
        exchange.connectTimeout = connectTimeout;
        // The connect timeout also limits the wait for the reply, so a silent host holds up its
        // batch for about two such periods at most.
        exchange.replyTimeout = connectTimeout;
        exchange.abortWith = scope;
        batch.push_back(runTcpExchange(std::move(exchange)));
      }
      // QCoro tasks start running when they are created, so the whole batch is already under way
      // and this only waits for each to end. The next batch starts after the slowest one, which
      // bounds the number of open connections. The replies are not used here.
      for (auto& probe : batch) co_await std::move(probe);
    }
  } catch (const std::exception&) {
    // A probe is best effort: the next one comes in a few seconds.
  }
  // Reached after a failure as well, so the count stays balanced. `alive` has to be tested first:
  // once the transport is gone, touching the counter would access freed memory.
  if (alive && --_probesUnderWay == 0) emit probesEnded();
}

}  // namespace brindamel
