// CallSession: the running account's calls as the call views read them: whether a call is live,
// of which kind, whether a page holds it, and the operations the bar, the strip and the routes
// start. It follows account switches and announces every change of the account's calls.
#pragma once

#include "calls/brindamel_service_calls.h"

#include <QJSEngine>
#include <QJSValue>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class CallSession final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool hasService READ hasService NOTIFY changed)
  Q_PROPERTY(bool hasLiveCall READ hasLiveCall NOTIFY changed)
  Q_PROPERTY(bool liveIsGroup READ liveIsGroup NOTIFY changed)
  Q_PROPERTY(QString activeKey READ activeKey NOTIFY changed)
  Q_PROPERTY(QString callId READ callId NOTIFY changed)
  Q_PROPERTY(int uiAttachCount READ uiAttachCount NOTIFY changed)
  Q_PROPERTY(QObject* activeCall READ activeCall NOTIFY changed)
  Q_PROPERTY(QString pendingCaller READ pendingCaller NOTIFY changed)
  Q_PROPERTY(QString pendingCallId READ pendingCallId NOTIFY changed)
  Q_PROPERTY(bool pendingIsVideo READ pendingIsVideo NOTIFY changed)
  Q_PROPERTY(bool pendingAutoAccept READ pendingAutoAccept NOTIFY changed)
  Q_PROPERTY(QString pendingGroupId READ pendingGroupId NOTIFY changed)

 public:
  static CallSession& instance();
  static CallSession* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  bool hasService() const { return _calls != nullptr; }
  bool hasLiveCall() const;
  bool liveIsGroup() const;
  QString activeKey() const;
  QString callId() const;
  int uiAttachCount() const;
  // The calls service's active call (a MeshCall), or null.
  QObject* activeCall() const;
  QString pendingCaller() const;
  QString pendingCallId() const;
  bool pendingIsVideo() const;
  bool pendingAutoAccept() const;
  QString pendingGroupId() const;

  Q_INVOKABLE void attachUi();
  Q_INVOKABLE void detachUi();
  Q_INVOKABLE void hangupActiveCall();
  // Stops a held talk of `call` (a MeshCall); nothing when it is gone.
  Q_INVOKABLE static void releaseTalk(QObject* call);
  Q_INVOKABLE bool isActiveGroup(const QString& groupId) const;
  // The title of a one-to-one conversation, or the peer's name when there is none.
  Q_INVOKABLE QString conversationName(const QString& key) const;
  Q_INVOKABLE QString peerName(const QString& account) const;
  Q_INVOKABLE QString groupName(const QString& groupId) const;
  // Joins the group's voice room without the camera; `done` gets the error text, "" once the
  // room is the live call, or undefined when the attempt failed outright.
  Q_INVOKABLE void joinGroup(const QString& groupId, QJSValue done);
  // Ends the live call or leaves the room; `done` runs after.
  Q_INVOKABLE void endActive(QJSValue done);
  // The members that may be rung into the group's room, in the group's order.
  Q_INVOKABLE QStringList groupRingCandidates(const QString& groupId) const;
  // Rings them; the error text, or "" when the rings went out.
  Q_INVOKABLE QString ringGroupMembers(const QString& groupId, const QStringList& accounts);
  // When this device last rang `account` (ms since the epoch), or -1.
  Q_INVOKABLE double lastRungAt(const QString& account) const;
  // Answers the pending group ring; the group id, or "" without one.
  Q_INVOKABLE QString answerGroupRing(bool accept);
  Q_INVOKABLE void watchGroup(const QString& groupId);
  Q_INVOKABLE void unwatchGroup(const QString& groupId);
  // The display names of the people now in the group's room, in the room's order.
  Q_INVOKABLE QStringList roomPeopleNames(const QString& groupId) const;
  // Hands a CallVideo to a call's renderer, which draws its frames there (null detaches it).
  Q_INVOKABLE static void bindSurface(QObject* renderer, QObject* surface);
  // A new local id for a call ("call_…").
  Q_INVOKABLE QString newCallId() const;
  // The first user-perceived character of `name` in upper case, with "~" removed when asked
  // and "?" for an empty name; an emoji or an accented letter stays whole.
  Q_INVOKABLE static QString initialOf(const QString& name, bool dropTildes = false);

  BrindamelServiceCalls* callsPart() const { return _calls; }
  CallsService* callsService() const;

 signals:
  void changed();
  // A call or ring ended (hang-up, time-out, handled elsewhere, cancelled).
  void callHungUp(const QString& callId);

 private:
  CallSession();
  void _follow();

  QPointer<BrindamelService> _service;
  QPointer<BrindamelServiceCalls> _calls;
  QMetaObject::Connection _serviceConnection;
  QMetaObject::Connection _callsConnection;
  QMetaObject::Connection _hangupConnection;
};

}  // namespace brindamel
