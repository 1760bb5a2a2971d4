// P2PTransport: sealed envelopes straight from one device to another on the local network, or
// through a punched NAT hole, without a relay.
//
// A device runs a TCP server (port 42424 when free). A sender opens one connection per envelope,
// writes one JSON object, closes its sending side and waits for the reply: "1" followed by the
// recipient device's signature over the envelope, or "0". Only a signature that the recipient's
// device id verifies counts as delivery; anything else leaves the envelope to the relays. When
// TCP fails, the packet is also sent once over UDP, which never counts as delivery.
//
// Around that: a broadcast beacon (UDP 42425, every 2 s), a TCP ping of every host of the local
// /24 networks (every 8 s), a UDP socket on 42426 for the UDP fallback, hole punching and STUN
// answers, and a STUN query every 30 s that learns this device's public address.
//
// Devices are named by their X25519 public key in hex (the peer key). Everything runs on the
// thread that owns the object, and every callback is called there.
//
// Usage:
//   P2PTransport::Callbacks callbacks;
//   callbacks.onSecurePacket = [&](QString key, QString ip, QString env)
//       -> QCoro::Task<SecurePacketOutcome> {...};
//   ... the other five ...
//   auto transport = std::make_unique<P2PTransport>(deviceX25519PublicHex, std::move(callbacks));
//   co_await transport->start();
//   const bool delivered = co_await transport->sendSecure(peerKey, envelope, peerDeviceId);
//   co_await transport->stop();
#pragma once

#include "core/strict_json.h"
#include "network/endpoint_cache.h"
#include "network/stun_client.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "network/p2p_tcp_server.h"

namespace brindamel {

// Where the transport listens and whom it talks to. The defaults are what every copy of the
// system uses; tests point them at their own hosts.
struct P2PTransportOptions {
  // Each port is both the port this device binds and the port assumed for a peer whose
  // address does not say one.
  quint16 tcpPort = 42424;
  quint16 beaconPort = 42425;
  quint16 voipPort = 42426;
  // "host:port" (3478 when the port is missing), tried in this order.
  QStringList stunServers = defaultStunServers();
  // This machine's IPv4 addresses, loopback excluded, in interface order. Unset: the system's
  // interface list.
  std::function<QList<QHostAddress>()> interfaceAddresses;
  // The hosts a subnet probe pings, given this machine's addresses. Unset: subnetProbeTargets.
  std::function<QList<QHostAddress>(const QList<QHostAddress>&)> probeTargets;
  P2PTcpServerLimits serverLimits;
  std::chrono::milliseconds connectTimeout{700};
  std::chrono::milliseconds replyTimeout{3000};
  std::chrono::milliseconds probeConnectTimeout{200};
  std::chrono::milliseconds beaconInterval{2000};
  std::chrono::milliseconds probeInterval{8000};
  std::chrono::milliseconds stunInterval{30000};
  // A STUN server's name that has not resolved by then is skipped for this round.
  std::chrono::milliseconds stunLookupTimeout{2000};

  static QStringList defaultStunServers();
};

// What the service made of an envelope handed over by the transport.
struct SecurePacketOutcome {
  // Settled: handled, a replay, or dropped quietly after authentication. Only a settled envelope
  // is acknowledged.
  bool settled = false;
  // The X25519 key (hex) of the device this delivery authenticated; none for a replay, which
  // anyone may send again, or for a sender that could not be authenticated. The sender is cached,
  // reported as discovered and punched to only when this is the key its packet claims.
  std::optional<QString> deviceKey;
};

class P2PTransport final : public QObject {
  Q_OBJECT

 public:
  struct Callbacks {
    // The service's last known direct address ("ip:port") of a device, or nullopt.
    std::function<std::optional<QString>(const QString& peerKey)> getPeerAddress;
    // A device was heard directly at `ip`.
    std::function<void(const QString& peerKey, const QString& ip)> onPeerDiscovered;
    // STUN told this device's public address; called for every matching answer.
    std::function<void(const StunEndpoint& endpoint)> onPublicEndpointResolved;
    // Hands over a received envelope that a packet claims came from the device `peerKey`.
    std::function<QCoro::Task<SecurePacketOutcome>(QString peerKey, QString ip, QString envelope)>
        onSecurePacket;
    // This device's signature acknowledging `envelope`, or nullopt (then no acknowledgement).
    std::function<std::optional<QString>(const QString& envelope)> signDirectAck;
    // Whether `signature` is the acknowledgement of `envelope` by the device `deviceId`.
    std::function<bool(const QString& deviceId, const QString& envelope, const QString& signature)>
        verifyDirectAck;
  };

  // Stores the key, callbacks and options; opens nothing yet.
  P2PTransport(QString ownKey, Callbacks callbacks, P2PTransportOptions options = {},
               QObject* parent = nullptr);
  ~P2PTransport() override;

  // Opens the TCP server, the beacon socket and the VoIP socket, starts one STUN query, then
  // starts the timers and one subnet probe. The STUN query's name look-ups go on after start()
  // finishes. A socket that cannot be bound is logged and stays absent; the rest keeps working.
  // Called once per object.
  QCoro::Task<void> start();
  // Stops the timers, closes the UDP sockets and the TCP server, and ends the subnet probes
  // under way (their connections are aborted); finishes once those have ended. Connections being
  // served, the endpoint cache and the callbacks stay.
  QCoro::Task<void> stop();
  // After stop(), before the object is dropped: closes the connections still reading their
  // request, and waits, at most as long as a sender waits for its reply, until the requests
  // already handed over have been answered. Dropping the object during a request's handling
  // would otherwise take the reply away from a packet the service accepted.
  QCoro::Task<void> finishServing();

  // True only when the device `deviceId` (Ed25519 key, hex) acknowledged the envelope with a
  // valid signature.
  QCoro::Task<bool> sendSecure(QString peerKey, QString envelope, QString deviceId);

  // Caches `endpoint` ("ip:port") for `peerKey`; ignored unless EndpointCache::put takes it (a
  // peer key, and a host that names one other device).
  void registerPeerEndpoint(const QString& peerKey, const QString& endpoint);
  // "ip:tcpPort" for each non-loopback IPv4 address of this machine, in interface order.
  QCoro::Task<QStringList> localEndpoints();

  // Pings every probe target over TCP, 25 at a time, and finishes when the last batch has, or
  // at once when the transport stops or goes. Does nothing after stop().
  QCoro::Task<void> probeSubnet();
  // Sends three punch datagrams from the VoIP socket to `endpoint` ("ip:port"; 42426 when the
  // port is not a number). Does nothing without exactly one ":", with a host name, or with a
  // host that EndpointCache::isUsableHost refuses.
  void punchHoleTo(const QString& endpoint, const QString& peerKey);

  // The text a device signs to acknowledge a direct delivery: the direct-acknowledgement label
  // followed by `text` (the service passes the envelope's SHA-256 in lowercase hex).
  static QString directAckMessage(const QString& text);
  // a.b.c.1 to a.b.c.254 for each address a.b.c.d, without d itself, in order.
  static QList<QHostAddress> subnetProbeTargets(const QList<QHostAddress>& ownAddresses);
  static constexpr int kProbeBatchSize = 25;
  // Where a beacon goes: the limited broadcast address, the /24 broadcast address of each of
  // `ownAddresses`, then at most kMaxBeaconUnicastTargets of `cachedHosts` (in their order) that
  // are private or on one of this machine's /24s. Strangers fill the cache, so nothing they
  // name beyond the local network is ever sent a beacon.
  static QList<QHostAddress> beaconDestinations(const QList<QHostAddress>& ownAddresses,
                                                const QList<QHostAddress>& cachedHosts);
  static constexpr int kMaxBeaconUnicastTargets = 64;
  // Every JSON object the transport reads (TCP packets, beacons, punches, UDP packets) is one
  // flat record, or one nesting a direct packet; anything deeper or wider is refused unread.
  static constexpr JsonLimits kPacketJsonLimits{
      .maxDepth = 4, .maxKeysPerObject = 32, .maxItemsPerArray = 32};
  // A valid acknowledgement is about 130 bytes; a longer reply is not one.
  static constexpr qsizetype kMaxReplyBytes = 1024;

  const QString& ownKey() const { return _ownKey; }
  // The port the TCP server listens on: 42424, or the system's choice when that was taken.
  quint16 tcpPort() const { return _tcpPort; }
  const std::optional<StunEndpoint>& publicEndpoint() const { return _publicEndpoint; }
  // Subnet probes begun and not yet ended.
  int probesUnderWay() const { return _probesUnderWay; }
  std::optional<QString> cachedEndpoint(const QString& peerKey) const {
    return _endpoints.peek(peerKey);
  }
  // Request bytes held by the connections being served.
  qint64 bufferedBytesForTesting() const { return _server ? _server->bufferedBytes() : 0; }

 signals:
  // The last subnet probe under way ended.
  void probesEnded();

 private:
  using AckCheck = std::function<bool(const QByteArray& reply)>;
  // What a send does when it knows no address for the peer.
  enum class WhenUnknown { searchLan, giveUp };

  QCoro::Task<QByteArray> _serveRequest(QByteArray request, QString remoteIp);
  // Without `ackIsValid`, written and closed; with it, true only for a reply that passes it.
  QCoro::Task<bool> _sendRawPacket(QString peerKey, Json packet, AckCheck ackIsValid = {},
                                   WhenUnknown whenUnknown = WhenUnknown::searchLan);
  void _sendUdpFallback(const Json& packet, const QStringList& candidates);
  QCoro::Task<std::optional<QByteArray>> _handleIncomingPacket(QString senderKey, QString address,
                                                               Json packet,
                                                               std::optional<int> tcpPort,
                                                               std::optional<int> udpPort = {});
  void _startTcpServer();

  // Local discovery.
  void _startUdpBeacon();
  void _broadcastBeacon();
  void _onBeaconReadable();
  QList<QHostAddress> _interfaceAddresses() const;

  // VoIP socket, punching and STUN.
  void _startVoipSocket();
  void _onVoipReadable();
  void _onVoipDatagram(const QByteArray& data, const QHostAddress& source, quint16 sourcePort);
  QCoro::Task<void> _refreshStun();

  QString _ownKey;
  Callbacks _callbacks;
  P2PTransportOptions _options;
  quint16 _tcpPort;
  std::unique_ptr<P2PTcpServer> _server;
  std::unique_ptr<QUdpSocket> _beaconSocket;
  std::unique_ptr<QUdpSocket> _voipSocket;
  std::unique_ptr<QTimer> _beaconTimer;
  std::unique_ptr<QTimer> _probeTimer;
  std::unique_ptr<QTimer> _stunTimer;
  // The subnet probes' connections are aborted when it goes (at stop() or with the transport).
  std::unique_ptr<QObject> _probeScope = std::make_unique<QObject>();
  int _probesUnderWay = 0;
  std::optional<StunEndpoint> _publicEndpoint;
  QByteArray _stunTransactionId;
  // Where the current round's requests went: only answers from there count.
  QList<std::pair<QHostAddress, quint16>> _stunServerAddresses;
  EndpointCache _endpoints;
};

}  // namespace brindamel
