// The members of the packet road that other parts of the service fill in: the handlers of the
// dispatch tables, the own-device list merge, the direct transport and presence heartbeat, the
// deletion notices and pairing. Until a part exists, its handler logs the packet as not handled
// on this device and stores nothing.
#include "services/brindamel_service/brindamel_service_protocol.h"

#include "core/errors.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_messaging.h"

#include <QDebug>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

}  // namespace

void BrindamelServiceProtocol::_absorbMyDeviceList(const SignedDeviceList& incoming) {
  // The own-devices part merges lists carried by my other devices; none is merged here yet.
  (void)incoming;
}

QCoro::Task<void> BrindamelServiceProtocol::_onThisDeviceRevoked() {
  // The own-devices part removes the account once this device is revoked.
  log(QStringLiteral("[v2] Revogação deste dispositivo ainda não tratada neste aparelho"));
  co_return;
}

void BrindamelServiceProtocol::_startTransport() {
  // The own-devices part starts the direct transport; until then everything goes by relay.
}

void BrindamelServiceProtocol::_startPresenceHeartbeat() {
  // The own-devices part starts the heartbeat here.
  _service.messaging()._startExpirySweep();
}

void BrindamelServiceProtocol::_sendPresenceHeartbeat() {
  // The own-devices part sends presence over the direct path; relays never carry it.
}

bool BrindamelServiceProtocol::_verifyAccountDeletion(const QString& sender, const Json& packet) {
  // The deletion part checks the notice's signature; an unchecked notice is never applied.
  (void)sender;
  (void)packet;
  return false;
}

void BrindamelServiceProtocol::_applyAccountDeleted(const QString& sender, qint64 ts) {
  // The deletion part applies another account's deletion notice.
  (void)sender;
  (void)ts;
}

QCoro::Task<void> BrindamelServiceProtocol::_handlePairRequest(OpenedPacket opened) {
  // The pairing part answers join requests.
  co_await _handleNotYetHandled(QStringLiteral("pair_request"), opened.fa);
}

QCoro::Task<void> BrindamelServiceProtocol::_handlePairGrant(OpenedPacket opened) {
  // The pairing part takes pairing grants.
  co_await _handleNotYetHandled(QStringLiteral("pair_grant"), opened.fa);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupMessageReceived(QString sender, Json payload) {
  // The groups part stores group messages and repairs gaps.
  (void)payload;
  co_await _handleNotYetHandled(QStringLiteral("group_message"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupInviteReceived(QString sender, Json payload) {
  // The groups part takes or refuses invitations.
  (void)payload;
  co_await _handleNotYetHandled(QStringLiteral("group_invite"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupActionReceived(QString sender, Json payload,
                                                                      std::optional<QString> newGroupKey) {
  // The groups part checks and applies signed admin actions.
  (void)payload;
  (void)newGroupKey;
  co_await _handleNotYetHandled(QStringLiteral("group_action"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleCallHandledElsewhere(QString callId) {
  // The calls part stops ringing for a call another of my devices took.
  co_await _handleNotYetHandled(QStringLiteral("call_handled"), callId);
}

QCoro::Task<void> BrindamelServiceProtocol::_applyHistoryChunkSync(Json messages) {
  // The sync part merges history sent by my other devices.
  (void)messages;
  co_await _handleNotYetHandled(QStringLiteral("sync_history"), _service.accountKey());
}

QCoro::Task<void> BrindamelServiceProtocol::_handleSyncFromMyDevice(Json packet, QString deviceId, QString deviceKey) {
  // The sync part applies what my other devices changed.
  (void)packet;
  (void)deviceKey;
  co_await _handleNotYetHandled(QStringLiteral("sync"), deviceId);
}

void BrindamelServiceProtocol::_applyContactPresenceKey(const QString& sender, const std::optional<QString>& key) {
  // The requests part keeps a contact's presence key.
  (void)sender;
  (void)key;
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupSyncRequested(QString sender, QString groupId) {
  // The groups part answers a member's request for missed messages.
  (void)groupId;
  co_await _handleNotYetHandled(QStringLiteral("group_sync_request"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupRingReceived(QString sender, Json packet, qint64 ts) {
  // The group-ring part rings for a group call.
  (void)packet;
  (void)ts;
  co_await _handleNotYetHandled(QStringLiteral("group_ring"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupRingCancelled(QString sender, Json packet) {
  // The group-ring part stops a ring.
  (void)packet;
  co_await _handleNotYetHandled(QStringLiteral("group_ring_cancel"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupRingReply(QString sender, Json packet) {
  // The group-ring part takes a member's answer.
  (void)packet;
  co_await _handleNotYetHandled(QStringLiteral("group_ring_reply"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleCallOfferReceived(QString sender, Json packet) {
  // The calls part rings for an incoming call.
  (void)packet;
  co_await _handleNotYetHandled(QStringLiteral("call_offer"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleCallAnswerReceived(QString sender, QString callId) {
  // The calls part connects an answered call.
  (void)callId;
  co_await _handleNotYetHandled(QStringLiteral("call_answer"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleCallHangupReceived(QString sender, QString callId,
                                                                     std::optional<QString> reason) {
  // The calls part ends a call the peer hung up.
  (void)callId;
  (void)reason;
  co_await _handleNotYetHandled(QStringLiteral("call_hangup"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleNotYetHandled(QString type, QString sender) {
  if (_failHandlersForTesting) throw WrongStateError(QStringLiteral("falha ao tratar ") + type);
  log(QStringLiteral("[v2] Pacote ") + type + QStringLiteral(" de ") + sender +
      QStringLiteral(" ainda sem tratamento neste aparelho"));
  co_return;
}

}  // namespace brindamel
