// The members of the packet road that other parts of the service fill in: the handlers of the
// dispatch tables, the own-device list merge, the direct transport and presence heartbeat, the
// deletion notices and pairing. Until a part exists, its handler logs the packet as not handled
// on this device and stores nothing.
#include "services/brindamel_service/brindamel_service_protocol.h"

#include "core/errors.h"
#include "services/brindamel_service.h"

#include <QDebug>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

}  // namespace

QCoro::Task<void> BrindamelServiceProtocol::_handleCallHandledElsewhere(QString callId) {
  // The calls part stops ringing for a call another of my devices took.
  co_await _handleNotYetHandled(QStringLiteral("call_handled"), callId);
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
