// The VoIP socket of P2PTransport (UDP 42426): STUN answers, hole punching and the UDP fallback
// of direct packets.
#include "network/p2p_log.h"
#include "network/p2p_transport.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QPromise>
#include <QRandomGenerator>
#include <QTimer>
#include <QCoro/QCoroFuture>

#include <memory>

namespace brindamel {

namespace {

constexpr quint16 kDefaultStunPort = 3478;

QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(value.dump()); }

// The IPv4 addresses of `hostName`; none when the look-up fails or has not finished within
// `timeout`. A late answer is dropped; the look-up itself ends when the resolver gives up.
QCoro::Task<QList<QHostAddress>> lookUpIpv4(QString hostName, std::chrono::milliseconds timeout) {
  struct Lookup {
    QPromise<QList<QHostAddress>> promise;
    bool settled = false;
    void settle(QList<QHostAddress> addresses) {
      if (settled) return;
      settled = true;
      promise.addResult(std::move(addresses));
      promise.finish();
    }
  };
  const auto lookup = std::make_shared<Lookup>();
  lookup->promise.start();
  QFuture<QList<QHostAddress>> result = lookup->promise.future();
  // Lives until the look-up answers, however late: an answer whose context is gone is never
  // released.
  auto* context = new QObject();
  QHostInfo::lookupHost(hostName, context, [lookup, context](const QHostInfo& info) {
    QList<QHostAddress> addresses;
    for (const QHostAddress& address : info.addresses()) {
      if (address.protocol() == QAbstractSocket::IPv4Protocol) addresses << address;
    }
    lookup->settle(std::move(addresses));
    context->deleteLater();
  });
  QTimer::singleShot(timeout, context, [lookup] { lookup->settle({}); });
  co_return co_await result;
}

}  // namespace

void P2PTransport::_startVoipSocket() {
  auto socket = std::make_unique<QUdpSocket>();
  if (!socket->bind(QHostAddress::AnyIPv4, _options.voipPort,
                    QAbstractSocket::DontShareAddress)) {
    // Without this socket there is no STUN, no punching and no UDP fallback; TCP still works.
    p2pLog(QStringLiteral("[VoIP] Aviso ao vincular porta UDP: ") + socket->errorString());
    return;
  }
  _voipSocket = std::move(socket);
  connect(_voipSocket.get(), &QUdpSocket::readyRead, this, &P2PTransport::_onVoipReadable);
  p2pLog(QStringLiteral("[VoIP] Socket UDP de áudio e STUN ativo na porta ") +
         QString::number(_options.voipPort));
}

void P2PTransport::_onVoipReadable() {
  const QPointer<P2PTransport> alive(this);
  while (alive && _voipSocket && _voipSocket->hasPendingDatagrams()) {
    const QNetworkDatagram datagram = _voipSocket->receiveDatagram();
    bool isIpv4 = false;
    const QHostAddress source(datagram.senderAddress().toIPv4Address(&isIpv4));
    if (!isIpv4 || datagram.senderPort() <= 0) continue;
    _onVoipDatagram(datagram.data(), source, static_cast<quint16>(datagram.senderPort()));
  }
}

void P2PTransport::_onVoipDatagram(const QByteArray& data, const QHostAddress& source,
                                   quint16 sourcePort) {
  if (StunClient::looksLikeStun(data)) {
    // The transaction id travels in the clear; an answer counts only from a server asked.
    if (_stunTransactionId.isEmpty() ||
        !_stunServerAddresses.contains(std::pair(source, sourcePort))) {
      return;
    }
    const std::optional<StunEndpoint> endpoint =
        StunClient::parseBindingResponse(data, _stunTransactionId);
    if (!endpoint) return;
    _publicEndpoint = endpoint;
    p2pLog(QStringLiteral("[STUN] Endpoint público mapeado via NAT: ") + endpoint->toString());
    if (_callbacks.onPublicEndpointResolved) _callbacks.onPublicEndpointResolved(*endpoint);
    return;
  }

  if (!EndpointCache::isUsableHost(source)) return;
  const std::optional<Json> message = parseStrictJson(
      std::string_view(data.constData(), static_cast<size_t>(data.size())), kPacketJsonLimits);
  if (!message || !message->is_object()) return;
  const auto textMember = [&message](std::string_view key) -> std::optional<QString> {
    const Json* member = jsonMember(*message, key);
    if (member == nullptr) return QString();
    return jsonText(*member);
  };
  const std::optional<QString> type = textMember("t");
  const std::optional<QString> from = textMember("from");
  if (!type || !from || !EndpointCache::isPeerKey(*from) || *from == _ownKey) return;
  const QString ip = source.toString();
  const QString endpoint = ip + u':' + QString::number(sourcePort);

  if (*type == u"p2p_punch" || *type == u"p2p_punch_ack") {
    _endpoints.put(*from, endpoint);
    if (_callbacks.onPeerDiscovered) _callbacks.onPeerDiscovered(*from, ip);
    if (*type == u"p2p_punch") {
      if (_voipSocket) {
        Json ack = Json::object();
        ack["t"] = "p2p_punch_ack";
        ack["from"] = _ownKey.toStdString();
        _voipSocket->writeDatagram(jsonBytes(ack), source, sourcePort);
      }
      p2pLog(QStringLiteral("[NAT Hole Punch] Buraco UDP perfurado com nó ") +
             shortPeerKey(*from) + QStringLiteral(" em ") + endpoint);
    } else {
      p2pLog(QStringLiteral("[NAT Hole Punch] ACK recebido! Conexão UDP direta ativa com ") +
             shortPeerKey(*from) + QStringLiteral(" em ") + endpoint);
    }
  } else if (*type == u"p2p_udp_packet") {
    const Json* packet = jsonMember(*message, "packet");
    if (packet == nullptr || !packet->is_object()) return;
    // The acknowledgement of a UDP packet has nowhere to go: the reply is dropped.
    _handleIncomingPacket(*from, ip, *packet, /*tcpPort=*/std::nullopt, sourcePort);
  }
}

void P2PTransport::punchHoleTo(const QString& endpoint, const QString& peerKey) {
  const QStringList parts = endpoint.split(u':');
  if (parts.size() != 2) return;
  bool ok = false;
  int port = parts[1].toInt(&ok);
  if (!ok || port < 1 || port > 65535) port = _options.voipPort;
  QHostAddress host;
  if (!host.setAddress(parts[0]) || host.protocol() != QAbstractSocket::IPv4Protocol) return;
  // The endpoint comes from the peer's own packet: never a broadcast, multicast or own address.
  if (!EndpointCache::isUsableHost(host) || !_voipSocket) return;

  Json punch = Json::object();
  punch["t"] = "p2p_punch";
  punch["from"] = _ownKey.toStdString();
  const QByteArray bytes = jsonBytes(punch);
  for (int i = 0; i < 3; ++i) {
    if (_voipSocket->writeDatagram(bytes, host, static_cast<quint16>(port)) < 0) {
      p2pLog(QStringLiteral("[NAT Hole Punch] Erro ao perfurar NAT para ") + endpoint +
             QStringLiteral(": ") + _voipSocket->errorString());
      return;
    }
  }
  p2pLog(QStringLiteral("[NAT Hole Punch] Disparados pacotes de perfuração UDP para ") +
         shortPeerKey(peerKey) + QStringLiteral(" em ") + endpoint);
}

QCoro::Task<void> P2PTransport::_refreshStun() {
  if (!_voipSocket) co_return;
  // A new id every round: answers to older requests no longer count.
  QByteArray transactionId(StunClient::kTransactionIdSize, Qt::Uninitialized);
  QRandomGenerator::system()->generate(transactionId.begin(), transactionId.end());
  _stunTransactionId = transactionId;
  _stunServerAddresses.clear();
  const QByteArray request = StunClient::createBindingRequest(transactionId);

  const QPointer<P2PTransport> alive(this);
  const QStringList servers = _options.stunServers;
  for (const QString& server : servers) {
    const qsizetype colon = server.lastIndexOf(u':');
    const QString hostName = colon < 0 ? server : server.left(colon);
    quint16 port = kDefaultStunPort;
    if (colon >= 0) {
      bool ok = false;
      const int parsed = server.mid(colon + 1).toInt(&ok);
      if (!ok || parsed < 1 || parsed > 65535) continue;
      port = static_cast<quint16>(parsed);
    }
    QHostAddress address;
    if (!address.setAddress(hostName)) {
      auto lookup = lookUpIpv4(hostName, _options.stunLookupTimeout);
      const QList<QHostAddress> found = co_await std::move(lookup);
      if (!alive) co_return;
      // A newer round began meanwhile; it asks every server itself.
      if (_stunTransactionId != transactionId) co_return;
      if (!found.isEmpty()) address = found.front();
    }
    if (address.protocol() != QAbstractSocket::IPv4Protocol || !_voipSocket) continue;
    _stunServerAddresses << std::pair(address, port);
    _voipSocket->writeDatagram(request, address, port);
  }
}

}  // namespace brindamel
