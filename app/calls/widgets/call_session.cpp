#include "calls/widgets/call_session.h"

#include "calls/brindamel_calls_host.h"
#include "calls/brindamel_service_calls.h"
#include "calls/brindamel_service_group_ring.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "platform/webrtc/video_renderer.h"
#include "utils/local_id.h"

#include <QCoro/QCoroTask>
#include <QDebug>
#include <QTextBoundaryFinder>

namespace brindamel {

CallSession& CallSession::instance() {
  static auto* session = [] {
    auto* created = new CallSession();
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *session;
}

CallSession::CallSession() {
  connect(&AccountManager::instance(), &AccountManager::changed, this, &CallSession::_follow);
  _follow();
}

void CallSession::_follow() {
  BrindamelService* running = AccountManager::instance().running();
  auto* calls = running ? dynamic_cast<BrindamelServiceCalls*>(running->callsPart()) : nullptr;
  if (running == _service.data() && calls == _calls.data()) return;
  disconnect(_serviceConnection);
  disconnect(_callsConnection);
  disconnect(_hangupConnection);
  _service = running;
  _calls = calls;
  if (running) _serviceConnection = connect(running, &BrindamelService::changed, this, &CallSession::changed);
  if (calls) {
    _callsConnection = connect(&calls->calls(), &CallsService::changed, this, &CallSession::changed);
    _hangupConnection = connect(calls, &AccountCalls::callHungUp, this, &CallSession::callHungUp);
  }
  emit changed();
}

CallsService* CallSession::callsService() const { return _calls ? &_calls->calls() : nullptr; }

bool CallSession::hasLiveCall() const { return _calls && _calls->calls().hasLiveCall(); }

bool CallSession::liveIsGroup() const {
  return hasLiveCall() && _calls->calls().active()->kind() == MeshCallKind::group;
}

QString CallSession::activeKey() const {
  return _calls ? _calls->calls().activeKey().value_or(QString()) : QString();
}

QString CallSession::callId() const { return _calls ? _calls->calls().callId().value_or(QString()) : QString(); }

int CallSession::uiAttachCount() const { return _calls ? _calls->calls().uiAttachCount() : 0; }

QObject* CallSession::activeCall() const { return _calls ? _calls->calls().active() : nullptr; }

QString CallSession::pendingCaller() const {
  const auto event = _calls ? _calls->incomingCall() : std::nullopt;
  return event ? event->caller : QString();
}

QString CallSession::pendingCallId() const {
  const auto event = _calls ? _calls->incomingCall() : std::nullopt;
  return event ? event->callId : QString();
}

bool CallSession::pendingIsVideo() const {
  const auto event = _calls ? _calls->incomingCall() : std::nullopt;
  return event && event->isVideo;
}

bool CallSession::pendingAutoAccept() const {
  const auto event = _calls ? _calls->incomingCall() : std::nullopt;
  return event && event->autoAccept;
}

QString CallSession::pendingGroupId() const {
  const auto event = _calls ? _calls->incomingCall() : std::nullopt;
  return event && event->groupId ? *event->groupId : QString();
}

void CallSession::attachUi() {
  if (_calls) _calls->calls().attachUi();
}

void CallSession::detachUi() {
  if (_calls) _calls->calls().detachUi();
}

void CallSession::hangupActiveCall() {
  if (_calls) _calls->hangupActiveCall();
}

void CallSession::releaseTalk(QObject* call) {
  if (auto* mesh = qobject_cast<MeshCall*>(call)) mesh->pushToTalk(false);
}

bool CallSession::isActiveGroup(const QString& groupId) const {
  return _calls && _calls->calls().isActiveGroup(groupId);
}

QString CallSession::conversationName(const QString& key) const {
  if (!_service) return key;
  if (auto conversation = _service->addressBook().getConversation(key)) return conversation->name;
  return peerName(key);
}

QString CallSession::peerName(const QString& account) const {
  return _service ? _service->messaging()._getPeerName(account) : account;
}

QString CallSession::groupName(const QString& groupId) const {
  if (!_service) return QStringLiteral("Grupo");
  if (auto conversation = _service->addressBook().getConversation(QStringLiteral("group_") + groupId)) {
    return conversation->name;
  }
  return QStringLiteral("Grupo");
}

void CallSession::joinGroup(const QString& groupId, QJSValue done) {
  QPointer<CallsService> calls = callsService();
  if (!calls) {
    if (done.isCallable()) done.call({QJSValue(QStringLiteral("Conta não carregada."))});
    return;
  }
  [](QPointer<CallsService> calls, QString groupId, QJSValue done) -> QCoro::Task<void> {
    QJSValue result(QJSValue::UndefinedValue);
    try {
      const std::optional<QString> error = co_await calls->joinGroup(groupId, /*camera=*/false);
      result = QJSValue(error.value_or(QString()));
    } catch (const std::exception& e) {
      qWarning().noquote() << "[Chamada] Falha ao entrar na sala:" << e.what();
    }
    if (done.isCallable()) done.call({result});
  }(calls, groupId, std::move(done));
}

void CallSession::endActive(QJSValue done) {
  QPointer<CallsService> calls = callsService();
  [](QPointer<CallsService> calls, QJSValue done) -> QCoro::Task<void> {
    if (calls) co_await calls->endActive();
    if (done.isCallable()) done.call();
  }(calls, std::move(done));
}

QStringList CallSession::groupRingCandidates(const QString& groupId) const {
  return _calls ? _calls->groupRing().groupRingCandidates(groupId) : QStringList();
}

QString CallSession::ringGroupMembers(const QString& groupId, const QStringList& accounts) {
  if (!_calls) return QStringLiteral("Conta não carregada.");
  return _calls->groupRing().ringGroupMembers(groupId, accounts).value_or(QString());
}

double CallSession::lastRungAt(const QString& account) const {
  if (!_calls) return -1;
  const auto& rung = _calls->groupRing().lastRungAt();
  auto it = rung.constFind(account);
  return it == rung.constEnd() ? -1 : double(*it);
}

QString CallSession::answerGroupRing(bool accept) {
  return _calls ? _calls->groupRing().answerGroupRing(accept).value_or(QString()) : QString();
}

void CallSession::watchGroup(const QString& groupId) {
  if (_calls) _calls->calls().watchGroup(groupId);
}

void CallSession::unwatchGroup(const QString& groupId) {
  if (_calls) _calls->calls().unwatchGroup(groupId);
}

QStringList CallSession::roomPeopleNames(const QString& groupId) const {
  QStringList names;
  if (!_calls) return names;
  CallsService& calls = _calls->calls();
  for (const VoiceBadgeInfo& badge : calls.roomPeople(groupId)) {
    names.append(calls.host().displayName(badge.account, badge.name));
  }
  return names;
}

void CallSession::bindSurface(QObject* renderer, QObject* surface) {
  if (auto* r = qobject_cast<webrtc::VideoRenderer*>(renderer)) r->setSurface(surface);
}

QString CallSession::newCallId() const { return newLocalId(u"call"); }

QString CallSession::initialOf(const QString& name, bool dropTildes) {
  QString text = name;
  if (dropTildes) text.remove(QLatin1Char('~'));
  text = text.trimmed();
  if (text.isEmpty()) return QStringLiteral("?");
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  return text.left(end > 0 ? end : 1).toUpper();
}

}  // namespace brindamel
