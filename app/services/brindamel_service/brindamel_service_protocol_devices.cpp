// The packet road's side of the account's own devices: merging the lists my other devices carry,
// noticing that this device was revoked, the direct transport and its callbacks, and presence on
// the local network.
#include "services/brindamel_service/brindamel_service_protocol.h"

#include "core/errors.h"
#include "network/p2p_transport.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_sync.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QPointer>
#include <QSysInfo>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

std::optional<P2PTransportOptions>& transportOptionsSetting() {
  static std::optional<P2PTransportOptions> options = P2PTransportOptions{};
  return options;
}

}  // namespace

void BrindamelServiceProtocol::setDirectTransportForTesting(std::optional<P2PTransportOptions> options) {
  transportOptionsSetting() = std::move(options);
}

std::optional<P2PTransportOptions> BrindamelServiceProtocol::directTransportOptions() {
  return transportOptionsSetting();
}

// =============================================================================================
// The own list

void BrindamelServiceProtocol::_absorbMyDeviceList(const SignedDeviceList& incoming) {
  BrindamelService& s = _service;
  if (!s.identity || !s.deviceKeys || !s.myDeviceList) return;
  const SignedDeviceList mine = *s.myDeviceList;
  if (incoming.s() == mine.s()) return;
  if (incoming.list().r.contains(s.deviceKeys->deviceId)) {
    // A handler: the packet that tells it is settled only once the removal is at rest.
    _startHandler(_onThisDeviceRevoked());
    return;
  }
  if (incoming.list().v > mine.list().v && incoming.list().includes(mine.list()) &&
      incoming.list().byId(s.deviceKeys->deviceId)) {
    s.runInBackground(_setMyDeviceList(incoming), QStringLiteral("[v2] Falha ao guardar a lista de dispositivos: "));
    return;
  }
  if (mine.list().includes(incoming.list())) return;
  DeviceList merged;
  try {
    merged = mine.list().mergedWith(incoming.list());
  } catch (const std::exception& error) {
    log(QStringLiteral("[v2] Lista de dispositivos não mesclada: ") + QString::fromUtf8(error.what()));
    return;
  }
  // A list of more devices than an account may hold would be refused by every receiver.
  if (merged.d.size() > kMaxDevices) {
    log(QStringLiteral("[v2] Lista de dispositivos não mesclada: mais de 5 aparelhos"));
    return;
  }
  const SignedDeviceList signedList = SignedDeviceList::sign(s.bridge, s.identity->secretSeedHex, merged);
  s.runInBackground(_setMyDeviceList(signedList), QStringLiteral("[v2] Falha ao guardar a lista de dispositivos: "));
  _broadcastDeviceList();
}

QCoro::Task<void> BrindamelServiceProtocol::_onThisDeviceRevoked() {
  BrindamelService& s = _service;
  if (s.removedRemotely) co_return;
  log(QStringLiteral("[v2] Este dispositivo foi revogado pela conta. Apagando os dados da conta daqui."));
  s.removedRemotely = true;
  s.removedAccountDeleted = false;
  s._change().settings = true;
  s._notify();
  QPointer<BrindamelService> alive(&s);
  co_await s.persistence()._saveSettings();
  if (!alive) co_return;
  // The account manager removes the account; it shuts this service down, so it must not run
  // inside one of this service's own tasks.
  emit s.removedFromDeviceRemotely(/*accountDeleted=*/false);
}

void BrindamelServiceProtocol::_noticeSplitList(const QString& account, const SignedDeviceList& known,
                                                const SignedDeviceList& other) {
  BrindamelService& s = _service;
  if (!s.identity || !s.deviceKeys || account == s.identity->publicId || known.s() == other.s()) return;
  // Only for contacts: anyone else could make this device send packets at will with lists of
  // an account of their own.
  if (!s.contactsByKey.contains(account) || s.blocked.contains(account)) return;
  // Every way a device leaves a list revokes it there; one that is merely absent was never known.
  const auto unknownTo = [](const DeviceList& from, const DeviceList& list) {
    QList<DeviceInfo> devices;
    for (const DeviceInfo& device : from.d) {
      if (!list.byId(device.id) && !list.r.contains(device.id)) devices.append(device);
    }
    return devices;
  };
  const QList<DeviceInfo> onlyInKnown = unknownTo(known.list(), other.list());
  const QList<DeviceInfo> onlyInOther = unknownTo(other.list(), known.list());
  // One list merely older than the other is no split.
  if (onlyInKnown.isEmpty() || onlyInOther.isEmpty()) return;
  const QString pair = std::min(known.s(), other.s()) + QLatin1Char('|') + std::max(known.s(), other.s());
  if (_noticedSplits.contains(pair)) return;
  if (_noticedSplits.size() >= 256) _noticedSplits.clear();
  _noticedSplits.insert(pair);
  log(QStringLiteral("[v2] Listas de dispositivos divergentes de ") + account.left(8) +
      QStringLiteral("; mostrando cada uma ao outro lado"));
  const auto show = [&](const QList<DeviceInfo>& devices, const SignedDeviceList& list) {
    const Json packet = Json{{"type", "devlist"}, {"seen", toUtf8(list.encode())}};
    for (const DeviceInfo& device : devices) {
      s.runInBackground([](BrindamelServiceProtocol& road, DeviceInfo to, QString owner, Json p) -> QCoro::Task<void> {
        co_await road._sendSecureToDevice(to.x, to.id, p, owner, /*mailboxFallback=*/true,
                                          BrindamelService::effectiveRelays(to));
      }(*this, device, account, packet), QString());
    }
  };
  show(onlyInOther, known);
  show(onlyInKnown, other);
}

void BrindamelServiceProtocol::_absorbListSeenByContact(const Json& packet) {
  BrindamelService& s = _service;
  const Json* seen = json::find(packet, "seen");
  if (!s.identity || !seen || !seen->is_string()) return;
  // Only a list my own account signed counts; the contact merely carried it.
  const std::optional<SignedDeviceList> list =
      SignedDeviceList::verifyString(s.bridge, fromUtf8(seen->get_ref<const std::string&>()), s.identity->publicId);
  if (list) _absorbMyDeviceList(*list);
}

std::optional<QString> BrindamelServiceProtocol::_accountOfDevice(const QString& deviceKey) {
  BrindamelService& s = _service;
  for (auto it = s.deviceListCache.cbegin(); it != s.deviceListCache.cend(); ++it) {
    if (it->list().byX25519(deviceKey)) return it.key();
  }
  for (const Contact& contact : s.contactsByKey) {
    const std::optional<SignedDeviceList> list = _deviceListOf(contact.peerId);
    if (list && list->list().byX25519(deviceKey)) return contact.peerId;
  }
  return std::nullopt;
}

// =============================================================================================
// Direct transport

void BrindamelServiceProtocol::_retireTransport() {
  BrindamelService& s = _service;
  if (!s.transport) return;
  // This often runs inside the handling of a packet the transport itself handed over (a grant
  // adopted, a restore): dropping it here would take that packet's connection, and its
  // acknowledgement, from under the exchange.
  s.runInBackground([](std::unique_ptr<P2PTransport> old) -> QCoro::Task<void> {
    co_await old->stop();
    co_await old->finishServing();
  }(std::move(s.transport)), QStringLiteral("[P2P] "));
}

void BrindamelServiceProtocol::_startTransport() {
  BrindamelService& s = _service;
  _retireTransport();
  if (!s.identity || !s.deviceKeys) return;
  const std::optional<P2PTransportOptions> options = directTransportOptions();
  if (!options) return;

  P2PTransport::Callbacks callbacks;
  callbacks.getPeerAddress = [this](const QString& key) { return _getPeerAddress(key); };
  callbacks.onPeerDiscovered = [this](const QString& key, const QString& ip) { _handlePeerDiscovered(key, ip); };
  callbacks.onPublicEndpointResolved = [this](const StunEndpoint& endpoint) {
    _handlePublicEndpointResolved(endpoint);
  };
  // Not a coroutine itself: the transport may drop this closure while the packet is handled, and
  // the task keeps its own copies of the arguments. The outcome names a device only for a known
  // sender whose packet was new; a replay or a stranger names no one.
  callbacks.onSecurePacket = [this](QString, QString ip, QString envelope) -> QCoro::Task<SecurePacketOutcome> {
    return _onDirectPacket(std::move(ip), std::move(envelope));
  };
  callbacks.signDirectAck = [this](const QString& envelope) { return _signDirectAck(envelope); };
  callbacks.verifyDirectAck = [this](const QString& id, const QString& envelope, const QString& signature) {
    return _verifyDirectAck(id, envelope, signature);
  };
  s.transport = std::make_unique<P2PTransport>(s.deviceKeys->x25519PublicHex, std::move(callbacks), *options);
  s.runInBackground(s.transport->start(), QStringLiteral("[P2P] Falha ao iniciar o transporte direto: "));
}

std::optional<QString> BrindamelServiceProtocol::_getPeerAddress(const QString& deviceKey) const {
  const auto found = _service.peerEndpoints.constFind(deviceKey);
  if (found == _service.peerEndpoints.cend()) return std::nullopt;
  return *found;
}

void BrindamelServiceProtocol::_handlePeerDiscovered(const QString& deviceKey, const QString& ip) {
  BrindamelService& s = _service;
  if (s.deviceKeys && deviceKey == s.deviceKeys->x25519PublicHex) return;
  const quint16 port = directTransportOptions().value_or(P2PTransportOptions{}).tcpPort;
  s.peerEndpoints.insert(deviceKey, ip + QLatin1Char(':') + QString::number(port));
  const std::optional<QString> account = _accountOfDevice(deviceKey);
  if (!account) return;
  // A beacon proves nothing about its sender: it gives the contacts tab an address, but only an
  // accepted packet makes the account count as online.
  s.discoveredByKey.insert(*account, DiscoveredPeer{*account, ip, s.nowMs()});
  s._change().touchPresence(*account);
  s._notify();
}

void BrindamelServiceProtocol::_handlePublicEndpointResolved(const StunEndpoint& endpoint) {
  BrindamelService& s = _service;
  s.publicEndpoint = endpoint.ip + QLatin1Char(':') + QString::number(endpoint.port);
  log(QStringLiteral("[Brindamel] STUN Endpoint público resolvido: ") + *s.publicEndpoint);
  s._change().settings = true;
  s._notify();
}

QString BrindamelServiceProtocol::thisDeviceName() {
  const QString kernel = QSysInfo::kernelType();
  if (kernel == QLatin1String("winnt")) return QStringLiteral("Windows");
  if (kernel == QLatin1String("darwin")) return QStringLiteral("macOS");
  if (kernel == QLatin1String("linux")) return QStringLiteral("Linux");
  const QString product = QSysInfo::prettyProductName().trimmed();
  return product.isEmpty() ? kernel : product;
}

QString BrindamelServiceProtocol::_directAckMessage(const QString& envelope) {
  const QByteArray digest = QCryptographicHash::hash(envelope.toUtf8(), QCryptographicHash::Sha256).toHex();
  return P2PTransport::directAckMessage(QString::fromLatin1(digest));
}

std::optional<QString> BrindamelServiceProtocol::_signDirectAck(const QString& envelope) {
  BrindamelService& s = _service;
  if (!s.deviceKeys) return std::nullopt;
  return s.bridge.signMessage(s.deviceKeys->seedHex, _directAckMessage(envelope));
}

bool BrindamelServiceProtocol::_verifyDirectAck(const QString& deviceId, const QString& envelope,
                                                const QString& signature) {
  return _service.bridge.verifySignature(deviceId, _directAckMessage(envelope), signature);
}

void BrindamelServiceProtocol::scanLocalNetwork() {
  BrindamelService& s = _service;
  if (s.transport) s.runInBackground(s.transport->probeSubnet(), QStringLiteral("[P2P] "));
}

// =============================================================================================
// Presence

void BrindamelServiceProtocol::_startPresenceHeartbeat() {
  BrindamelService& s = _service;
  s.messaging()._startExpirySweep();
  s.heartbeatTimer.stop();
  if (_heartbeatConnection) QObject::disconnect(_heartbeatConnection);
  _heartbeatConnection = QObject::connect(&s.heartbeatTimer, &QTimer::timeout, &s,
                                          [this] { _sendPresenceHeartbeat(); });
  s.heartbeatTimer.setSingleShot(false);
  s.heartbeatTimer.start(int(BrindamelServiceRelay::kPresenceRoundMs));
  // Contacts out of direct reach are known only from the relays: ask now rather than a round
  // late, so a device that starts sees at once who is there.
  s.relay().refreshContactsPresence();
}

void BrindamelServiceProtocol::_sendPresenceHeartbeat() {
  BrindamelService& s = _service;
  if (!s.identity || !s.deviceKeys) return;
  scanLocalNetwork();
  if (s.contactsByKey.isEmpty()) return;
  // The direct packets below reach only contacts on this network; the rest see each other
  // through the relays, whichever screen is open.
  s.relay().refreshContactsPresence();
  const Json packet = Json{{"type", "presence"}};
  for (const Contact& contact : s.contactsByKey) {
    if (!contact.deviceListJson || contact.peerId == s.identity->publicId || s.blocked.contains(contact.peerId)) {
      continue;
    }
    // Presence never goes through a relay: a contact out of direct reach gets nothing.
    s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
      co_await road._sendSecure(to, p, /*mailboxFallback=*/false);
    }(*this, contact.peerId, packet), QString());
  }
}

// =============================================================================================
// Pairing packets

QCoro::Task<void> BrindamelServiceProtocol::_handlePairRequest(OpenedPacket opened) {
  _service.pairing()._handlePairRequest(std::move(opened));
  co_return;
}

QCoro::Task<void> BrindamelServiceProtocol::_handlePairGrant(OpenedPacket opened) {
  co_await _service.pairing()._handlePairGrant(std::move(opened));
}

// =============================================================================================
// Packets of my other devices

QCoro::Task<void> BrindamelServiceProtocol::_applyHistoryChunkSync(Json messages) {
  _service.sync()._applyHistoryChunkSync(messages);
  co_return;
}

QCoro::Task<void> BrindamelServiceProtocol::_handleSyncFromMyDevice(Json packet, QString deviceId, QString deviceKey,
                                                                    qint64 sentAtMs) {
  auto handled =
      _service.sync()._handleSyncFromMyDevice(std::move(packet), std::move(deviceId), std::move(deviceKey), sentAtMs);
  co_await std::move(handled);
}

}  // namespace brindamel
