// The members of the packet road that other parts of the service fill in: the handlers of the
// dispatch tables, the own-device list merge, the direct transport and presence heartbeat, the
// deletion notices and pairing. Until a part exists, its handler logs the packet as not handled
// on this device and stores nothing.
#include "services/brindamel_service/brindamel_service_protocol.h"

#include "core/errors.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_calls.h"

#include <QDebug>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

}  // namespace

QCoro::Task<void> BrindamelServiceProtocol::_handleCallHandledElsewhere(QString callId) {
  if (AccountCalls* calls = _service.callsPart()) {
    co_await calls->handleCallHandledElsewhere(callId);
    co_return;
  }
  co_await _handleNotYetHandled(QStringLiteral("call_handled"), callId);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupRingReceived(QString sender, Json packet, qint64 ts) {
  if (AccountCalls* calls = _service.callsPart()) {
    co_await calls->handleGroupRing(sender, packet, ts);
    co_return;
  }
  co_await _handleNotYetHandled(QStringLiteral("group_ring"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupRingCancelled(QString sender, Json packet) {
  if (AccountCalls* calls = _service.callsPart()) {
    co_await calls->handleGroupRingCancelled(sender, packet);
    co_return;
  }
  co_await _handleNotYetHandled(QStringLiteral("group_ring_cancel"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupRingReply(QString sender, Json packet) {
  if (AccountCalls* calls = _service.callsPart()) {
    co_await calls->handleGroupRingReply(sender, packet);
    co_return;
  }
  co_await _handleNotYetHandled(QStringLiteral("group_ring_reply"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleCallOfferReceived(QString sender, Json packet) {
  if (AccountCalls* calls = _service.callsPart()) {
    co_await calls->handleCallOffer(sender, packet);
    co_return;
  }
  co_await _handleNotYetHandled(QStringLiteral("call_offer"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleCallAnswerReceived(QString sender, QString callId) {
  if (AccountCalls* calls = _service.callsPart()) {
    co_await calls->handleCallAnswer(sender, callId);
    co_return;
  }
  co_await _handleNotYetHandled(QStringLiteral("call_answer"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleCallHangupReceived(QString sender, QString callId,
                                                                     std::optional<QString> reason) {
  if (AccountCalls* calls = _service.callsPart()) {
    co_await calls->handleCallHangup(sender, callId, reason);
    co_return;
  }
  co_await _handleNotYetHandled(QStringLiteral("call_hangup"), sender);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleNotYetHandled(QString type, QString sender) {
  if (_failHandlersForTesting) throw WrongStateError(QStringLiteral("falha ao tratar ") + type);
  log(QStringLiteral("[v2] Pacote ") + type + QStringLiteral(" de ") + sender +
      QStringLiteral(" ainda sem tratamento neste aparelho"));
  co_return;
}

}  // namespace brindamel
