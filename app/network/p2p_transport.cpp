#include "network/p2p_transport.h"

#include "core/signal_wait.h"
#include "network/p2p_log.h"
#include "network/p2p_tcp_stream.h"

#include <brindamel_labels.h>

#include <QDeadlineTimer>
#include <QNetworkInterface>
#include <QtConcurrent/QtConcurrent>
#include <QCoro/QCoroFuture>

#include <exception>

namespace brindamel {

namespace {

constexpr qsizetype kMaxUdpPacketBytes = 16384;
constexpr qsizetype kMaxUdpDatagramBytes = 32768;
// Requests up to this size (the largest datagram) are read on the UI loop, as datagrams are;
// larger ones, up to the server's 16 MiB, on a worker.
constexpr qsizetype kLargestDatagramBytes = 65536;

std::optional<Json> parsePacket(const QByteArray& bytes) {
  return parseStrictJson(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                         P2PTransport::kPacketJsonLimits);
}

QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(value.dump()); }

QString textOrEmpty(const Json& object, std::string_view key) {
  const Json* member = jsonMember(object, key);
  if (member == nullptr) return {};
  const std::optional<QString> text = jsonText(*member);
  return text.value_or(QString());
}

}  // namespace

QStringList P2PTransportOptions::defaultStunServers() {
  return {QStringLiteral("stun.l.google.com:19302"), QStringLiteral("stun1.l.google.com:19302"),
          QStringLiteral("stun.cloudflare.com:3478")};
}

P2PTransport::P2PTransport(QString ownKey, Callbacks callbacks, P2PTransportOptions options,
                           QObject* parent)
    : QObject(parent),
      _ownKey(std::move(ownKey)),
      _callbacks(std::move(callbacks)),
      _options(std::move(options)),
      _tcpPort(_options.tcpPort) {}

P2PTransport::~P2PTransport() = default;

QString P2PTransport::directAckMessage(const QString& text) {
  return QString::fromLatin1(labels::kDirectAck.data(),
                             static_cast<qsizetype>(labels::kDirectAck.size())) +
         text;
}

QCoro::Task<void> P2PTransport::start() {
  _startTcpServer();
  _startUdpBeacon();
  _startVoipSocket();
  // Not awaited: a name server that never answers would otherwise hold the whole start-up.
  _refreshStun();

  _stunTimer = std::make_unique<QTimer>();
  _stunTimer->callOnTimeout(this, [this] { _refreshStun(); });
  _stunTimer->start(_options.stunInterval);
  probeSubnet();
  _probeTimer = std::make_unique<QTimer>();
  _probeTimer->callOnTimeout(this, [this] { probeSubnet(); });
  _probeTimer->start(_options.probeInterval);
  co_return;
}

QCoro::Task<void> P2PTransport::stop() {
  _stunTimer.reset();
  _probeTimer.reset();
  _beaconTimer.reset();
  _beaconSocket.reset();
  _voipSocket.reset();
  // Stops accepting; connections being served finish on their own.
  if (_server) _server->close();
  // A probe's exchanges end on their own time-outs only: a program that ends meanwhile would
  // leave them behind. Their connections are aborted now, and each comes back on the next turn.
  _probeScope.reset();
  const QPointer<P2PTransport> alive(this);
  const QDeadlineTimer deadline(_options.replyTimeout);
  while (alive && _probesUnderWay > 0 && !deadline.hasExpired()) {
    auto ended = waitForSignal(this, &P2PTransport::probesEnded, std::chrono::milliseconds(deadline.remainingTime()));
    co_await ended;
  }
}

QCoro::Task<void> P2PTransport::finishServing() {
  if (!_server) co_return;
  _server->closeUnserved();
  const QPointer<P2PTransport> alive(this);
  const QDeadlineTimer deadline(_options.replyTimeout);
  while (alive && _server && _server->servingConnections() > 0 && !deadline.hasExpired()) {
    auto ended = waitForSignal(_server.get(), &P2PTcpServer::servingEnded,
                               std::chrono::milliseconds(deadline.remainingTime()));
    co_await ended;
  }
}

void P2PTransport::_startTcpServer() {
  auto server = std::make_unique<P2PTcpServer>(
      _options.serverLimits,
      [this](QByteArray request, QString remoteIp) {
        return _serveRequest(std::move(request), std::move(remoteIp));
      });
  if (server->listen(QHostAddress::AnyIPv4, _options.tcpPort)) {
    _tcpPort = _options.tcpPort;
  } else if (server->listen(QHostAddress::AnyIPv4, 0)) {
    // Another program holds the usual port; beacons, pings and packets advertise this one.
    _tcpPort = server->serverPort();
  } else {
    p2pLog(QStringLiteral("[P2P] Erro ao iniciar servidor TCP: ") + server->errorString());
    return;
  }
  p2pLog(QStringLiteral("[P2P] Servidor TCP ouvindo na porta ") + QString::number(_tcpPort));
  _server = std::move(server);
}

QCoro::Task<QByteArray> P2PTransport::_serveRequest(QByteArray request, QString remoteIp) {
  static const QByteArray refused("0");
  if (request.isEmpty()) co_return refused;
  std::optional<Json> packet;
  if (request.size() <= kLargestDatagramBytes) {
    packet = parsePacket(request);
  } else {
    const QPointer<P2PTransport> alive(this);
    QFuture<std::optional<Json>> parsing =
        QtConcurrent::run([bytes = std::move(request)] { return parsePacket(bytes); });
    packet = co_await parsing;
    if (!alive) co_return refused;
  }
  try {
    if (!packet || !packet->is_object()) throw std::runtime_error("não é um objeto JSON");
    QString sender;
    if (const Json* member = jsonMember(*packet, "sender_pubkey")) {
      const std::optional<QString> text = jsonText(*member);
      if (!text) throw std::runtime_error("sender_pubkey não é texto");
      sender = *text;
    }
    if (!EndpointCache::isPeerKey(sender) || sender == _ownKey) co_return refused;
    int tcpPort = 42424;
    if (const Json* member = jsonMember(*packet, "tcp_port")) {
      const std::optional<qint64> port = jsonInt64(*member);
      if (!port || *port < 1 || *port > 65535) throw std::runtime_error("tcp_port inválida");
      tcpPort = static_cast<int>(*port);
    }
    auto handling = _handleIncomingPacket(sender, remoteIp, *packet, tcpPort);
    const std::optional<QByteArray> reply = co_await std::move(handling);
    co_return reply.value_or(refused);
  } catch (const std::exception& error) {
    p2pLog(QStringLiteral("[P2P] Erro ao decodificar pacote recebido: ") +
           QString::fromUtf8(error.what()));
  }
  co_return refused;
}

QCoro::Task<std::optional<QByteArray>> P2PTransport::_handleIncomingPacket(
    QString senderKey, QString address, Json packet, std::optional<int> tcpPort,
    std::optional<int> udpPort) {
  if (!EndpointCache::isPeerKey(senderKey) || senderKey == _ownKey) co_return std::nullopt;
  const QString type = textOrEmpty(packet, "type");

  if (type == u"v2") {
    const Json* envelopeMember = jsonMember(packet, "envelope");
    const std::optional<QString> envelope =
        envelopeMember ? jsonText(*envelopeMember) : std::nullopt;
    if (!envelope || !_callbacks.onSecurePacket) co_return std::nullopt;
    const QPointer<P2PTransport> alive(this);
    // The service may drop this transport while it handles the packet; a callback that is a
    // coroutine lambda goes on running from its closure, so the closure must not be the one
    // this object holds.
    const auto onSecurePacket = _callbacks.onSecurePacket;
    auto handOver = onSecurePacket(senderKey, address, *envelope);
    const SecurePacketOutcome outcome = co_await std::move(handOver);
    if (!alive || !outcome.settled) co_return std::nullopt;
    // "sender_pubkey" is only a claim: a replay, or an envelope of one device sent under another
    // device's key, settles too. Only the device the envelope proved is remembered at this
    // address and punched to.
    if (outcome.deviceKey == senderKey) {
      const int port = udpPort.value_or(tcpPort.value_or(_options.tcpPort));
      _endpoints.put(senderKey, address + u':' + QString::number(port));
      if (_callbacks.onPeerDiscovered) _callbacks.onPeerDiscovered(senderKey, address);
      const QString senderEndpoint = textOrEmpty(packet, "sender_endpoint");
      if (!senderEndpoint.isEmpty()) punchHoleTo(senderEndpoint, senderKey);
    }
    const std::optional<QString> signature =
        _callbacks.signDirectAck ? _callbacks.signDirectAck(*envelope) : std::nullopt;
    if (!signature) co_return std::nullopt;
    co_return QByteArray("1") + signature->toLatin1();
  }

  if (type == u"brindamel_ping" || type == u"brindamel_pong") {
    if (tcpPort) _endpoints.put(senderKey, address + u':' + QString::number(*tcpPort));
    if (_callbacks.onPeerDiscovered) _callbacks.onPeerDiscovered(senderKey, address);
    if (type == u"brindamel_ping") {
      Json pong = Json::object();
      pong["type"] = "brindamel_pong";
      pong["sender_pubkey"] = _ownKey.toStdString();
      pong["tcp_port"] = _tcpPort;
      // An answer never starts a search: a ping that came over UDP names no port, and a
      // stranger must not make this device beacon to every host it knows.
      _sendRawPacket(senderKey, std::move(pong), /*ackIsValid=*/{}, WhenUnknown::giveUp);
    }
  }
  co_return std::nullopt;
}

QCoro::Task<bool> P2PTransport::sendSecure(QString peerKey, QString envelope, QString deviceId) {
  Json packet = Json::object();
  packet["type"] = "v2";
  packet["sender_pubkey"] = _ownKey.toStdString();
  packet["envelope"] = envelope.toStdString();
  if (_publicEndpoint) packet["sender_endpoint"] = _publicEndpoint->toString().toStdString();
  packet["tcp_port"] = _tcpPort;
  // The callback may run after this object is gone only if the caller drops it mid-send; it
  // holds copies, never `this`.
  auto verify = _callbacks.verifyDirectAck;
  AckCheck ackIsValid = [verify, envelope, deviceId](const QByteArray& reply) {
    if (reply.size() < 2 || !verify) return false;
    try {
      return verify(deviceId, envelope, QString::fromLatin1(reply.mid(1)));
    } catch (...) {
      return false;
    }
  };
  auto send = _sendRawPacket(peerKey, std::move(packet), std::move(ackIsValid));
  co_return co_await std::move(send);
}

QCoro::Task<bool> P2PTransport::_sendRawPacket(QString peerKey, Json packet, AckCheck ackIsValid,
                                               WhenUnknown whenUnknown) {
  std::optional<QString> address = _endpoints.get(peerKey);
  if (!address && _callbacks.getPeerAddress) {
    address = _callbacks.getPeerAddress(peerKey);
    if (address) _endpoints.put(peerKey, *address);
  }
  QStringList candidates;
  if (address) {
    const std::optional<HostPort> target = HostPort::parse(*address, _options.tcpPort);
    if (target && EndpointCache::isUsableHost(target->host)) candidates << *address;
  } else if (peerKey == _ownKey) {
    candidates << QStringLiteral("127.0.0.1:") + QString::number(_tcpPort);
  }
  if (candidates.isEmpty()) {
    if (whenUnknown == WhenUnknown::giveUp) co_return false;
    p2pLog(QStringLiteral("[P2P] Destino para ") + shortPeerKey(peerKey) +
           QStringLiteral(" não localizado. Disparando beacon de busca na LAN..."));
    _broadcastBeacon();
    co_return false;
  }

  const QPointer<P2PTransport> alive(this);
  const QByteArray request = jsonBytes(packet);
  const std::chrono::milliseconds connectTimeout = _options.connectTimeout;
  const std::chrono::milliseconds replyTimeout = _options.replyTimeout;
  const quint16 defaultPort = _options.tcpPort;
  for (const QString& candidate : candidates) {
    const std::optional<HostPort> target = HostPort::parse(candidate, defaultPort);
    if (!target) continue;
    const bool expectAck = static_cast<bool>(ackIsValid);
    // Arguments of a coroutine call are kept out of co_await expressions: g++ 12 destroys such
    // temporaries twice, so each argument is a named value.
    TcpExchange exchange;
    exchange.host = target->host;
    exchange.port = target->port;
    exchange.request = request;
    exchange.reply = expectAck ? TcpExchange::Reply::untilClosed : TcpExchange::Reply::none;
    exchange.connectTimeout = connectTimeout;
    exchange.replyTimeout = replyTimeout;
    exchange.maxReplyBytes = kMaxReplyBytes;
    auto running = runTcpExchange(std::move(exchange));
    const std::optional<QByteArray> reply = co_await std::move(running);
    if (!alive) co_return false;
    if (!reply) continue;  // refused, timed out or reset: try the next candidate
    if (!expectAck) co_return true;
    if (reply->startsWith('1') && ackIsValid(*reply)) {
      _endpoints.put(peerKey, candidate);
      co_return true;
    }
    p2pLog(QStringLiteral("[P2P] ") + candidate +
           QStringLiteral(" recusou o envelope (não é o dispositivo ") + shortPeerKey(peerKey) +
           QStringLiteral(")."));
    // The address belongs to someone else now; the next send asks the service again.
    _endpoints.remove(peerKey);
  }

  _sendUdpFallback(packet, candidates);
  co_return false;
}

void P2PTransport::_sendUdpFallback(const Json& packet, const QStringList& candidates) {
  if (!_voipSocket) return;
  const QByteArray inner = jsonBytes(packet);
  if (inner.size() > kMaxUdpPacketBytes) return;
  Json wrapper = Json::object();
  wrapper["t"] = "p2p_udp_packet";
  wrapper["from"] = _ownKey.toStdString();
  wrapper["packet"] = packet;
  const QByteArray datagram = jsonBytes(wrapper);
  if (datagram.size() > kMaxUdpDatagramBytes) return;
  for (const QString& candidate : candidates) {
    const std::optional<HostPort> target = HostPort::parse(candidate, _options.voipPort);
    if (target && EndpointCache::isUsableHost(target->host)) {
      _voipSocket->writeDatagram(datagram, target->host, target->port);
    }
  }
}

void P2PTransport::registerPeerEndpoint(const QString& peerKey, const QString& endpoint) {
  _endpoints.put(peerKey, endpoint);
}

QCoro::Task<QStringList> P2PTransport::localEndpoints() {
  QStringList endpoints;
  for (const QHostAddress& address : _interfaceAddresses()) {
    endpoints << address.toString() + u':' + QString::number(_tcpPort);
  }
  co_return endpoints;
}

QList<QHostAddress> P2PTransport::_interfaceAddresses() const {
  if (_options.interfaceAddresses) return _options.interfaceAddresses();
  QList<QHostAddress> addresses;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback()) addresses << ip;
    }
  }
  return addresses;
}

}  // namespace brindamel
