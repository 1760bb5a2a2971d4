// What the calls tests share: accounts with signed device lists, timers run by hand, and a small
// voice-room server on 127.0.0.1 that speaks the room protocol.
#pragma once

#include "network/push_timers.h"
#include "protocol/device_keys.h"
#include "protocol/device_list.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class QTcpServer;
class QWebSocket;
class QWebSocketServer;

namespace brindamel::testing {

struct TestAccount {
  BrindamelIdentityData identity;
  DeviceKeys device;
  DeviceKeys other;  // a second device of the account
  SignedDeviceList list;
};

// An account with two listed devices; `revokeFirst` revokes `device` in its own list.
TestAccount makeTestAccount(BrindamelFFI& ffi, bool revokeFirst = false);

// Timers that fire only when the test says so.
class ManualTimers final : public PushTimerSource {
public:
  struct Entry {
    std::chrono::milliseconds interval;
    Repeat repeat;
    std::function<void()> onFire;
  };

  std::unique_ptr<PushTimer> start(std::chrono::milliseconds interval, Repeat repeat,
                                   std::function<void()> onFire) override;

  // Intervals of every one-shot timer ever started, in order.
  const QList<std::chrono::milliseconds>& onceHistory() const { return _onceHistory; }
  // The live timers of one kind.
  QList<int> live(Repeat repeat) const;
  // Fires the one live timer of that kind; false when there is not exactly one.
  bool fireOnly(Repeat repeat);
  // Fires every live timer of that interval (one-shot ones once); the number fired.
  int fireEvery(std::chrono::milliseconds interval);

private:
  friend class ManualTimer;
  std::map<int, Entry> _live;
  QList<std::chrono::milliseconds> _onceHistory;
  int _next = 0;
};

// A voice-room server: sessions get random ids, a welcome lists the other announced sessions
// with their latest badges, a hello is announced to the others as a join, "sig" goes to the
// named session as {"t":"sig","from","d"}, a leave follows an announced session's end, "ping"
// gets "pong", and connections beyond `capacity` get the full-room error and are closed.
// Watchers are not counted and never announce. The upgrade path must be
// /v2/voice/<64 hex>/ws with no query or "watch=1".
class TestRoomServer final : public QObject {
  Q_OBJECT

public:
  explicit TestRoomServer(int capacity = 8);
  ~TestRoomServer() override;

  QString baseUrl() const;  // "http://127.0.0.1:<port>"

  // Refused connections are closed before the WebSocket handshake.
  void setRefusing(bool refusing) { _refusing = refusing; }
  // A silent server counts pings but answers none, as a half-open socket would.
  void setSilent(bool silent) { _silent = silent; }
  // Sends a raw frame to every open session.
  void sendToAll(const QString& frame);
  // Closes every open session from the server side.
  void dropAll();

  int pings() const { return _pings; }
  QStringList paths() const { return _paths; }  // path and query of every accepted upgrade
  int openSessions() const;

private:
  struct Session {
    QPointer<QWebSocket> socket;
    QString room;
    bool watch = false;
    QString badge;  // empty until hello
  };

  void _onConnection();
  void _onText(const QString& sid, const QString& text);
  void _onGone(const QString& sid);
  void _send(const QString& sid, const QString& text);
  QList<QPointer<QWebSocket>> _sockets() const;

  QTcpServer* _tcp;
  QWebSocketServer* _ws;
  int _capacity;
  bool _refusing = false;
  bool _silent = false;
  int _pings = 0;
  QStringList _paths;
  QMap<QString, Session> _sessions;
  QStringList _order;  // session ids in arrival order
};

}  // namespace brindamel::testing
