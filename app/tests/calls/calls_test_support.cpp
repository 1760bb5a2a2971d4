/*
 * Builds signed test accounts, keeps timers that run only on demand, and serves voice rooms on the
 * loopback address. A timer's entry lives in `ManualTimers` until the handle returned by `start`
 * is destroyed. In the room server a TCP connection is refused or handed to the WebSocket server,
 * its path is checked, and it becomes a session under a random id; text frames then go through
 * `_onText` and a disconnect through `_onGone`. Sends and callbacks can change the shared maps, so
 * loops that trigger them run over copies.
 */
#include "calls_test_support.h"

#include "core/strict_json.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <utility>

namespace brindamel::testing {

// Both devices are listed first and `device` is removed afterwards if asked. Signing comes last,
// so the signature covers the final list. The keys of a revoked `device` are still returned, which
// lets a test act as that device.
TestAccount makeTestAccount(BrindamelFFI& ffi, bool revokeFirst) {
  const auto identity = ffi.generateIdentity();
  const auto device = DeviceKeys::fromSeed(ffi, DeviceKeys::newSeed());
  const auto other = DeviceKeys::fromSeed(ffi, DeviceKeys::newSeed());
  DeviceList list{identity.publicId, 1, {}, {}, 0};
  for (const DeviceKeys* keys : {&device, &other}) {
    DeviceInfo info;
    info.id = keys->deviceId;
    info.x = keys->x25519PublicHex;
    list = list.withDevice(info);
  }
  if (revokeFirst) list = list.withoutDevice(device.deviceId);
  return {identity, device, other, SignedDeviceList::sign(ffi, identity.secretSeedHex, list)};
}

// The handle a timer's user holds. Destroying it cancels the timer by erasing its entry, so the
// `ManualTimers` it refers to must outlive it.
class ManualTimer final : public PushTimer {
public:
  ManualTimer(ManualTimers& owner, int id) : _owner(owner), _id(id) {}
  ~ManualTimer() override { _owner._live.erase(_id); }

private:
  ManualTimers& _owner;
  int _id;
};

std::unique_ptr<PushTimer> ManualTimers::start(std::chrono::milliseconds interval, Repeat repeat,
                                               std::function<void()> onFire) {
  // Ids only go up and are not reused, so an id kept from before cannot come to mean a newer
  // timer.
  const int id = _next++;
  _live[id] = Entry{interval, repeat, std::move(onFire)};
  // Recorded at the start and not removed when the timer is dropped, so a test can check a whole
  // series of delays afterwards.
  if (repeat == Repeat::once) _onceHistory.append(interval);
  return std::make_unique<ManualTimer>(*this, id);
}

// The map is ordered by id, so the ids come out in the order the timers were started.
QList<int> ManualTimers::live(Repeat repeat) const {
  QList<int> ids;
  for (const auto& [id, entry] : _live) {
    if (entry.repeat == repeat) ids.append(id);
  }
  return ids;
}

// With none or several live timers nothing fires. Firing does not remove the entry, not even a
// one-shot's; it stays live until its handle is destroyed.
bool ManualTimers::fireOnly(Repeat repeat) {
  const QList<int> ids = live(repeat);
  if (ids.size() != 1) return false;
  // Copied: the callback may drop the timer.
  const std::function<void()> onFire = _live.at(ids.first()).onFire;
  onFire();
  return true;
}

int ManualTimers::fireEvery(std::chrono::milliseconds interval) {
  // The ids are collected before anything fires, so a timer of the same interval started by a
  // callback waits for the next call.
  QList<int> ids;
  for (const auto& [id, entry] : _live) {
    if (entry.interval == interval) ids.append(id);
  }
  int fired = 0;
  for (const int id : ids) {
    const auto it = _live.find(id);
    if (it == _live.end()) continue;  // dropped by an earlier callback
    const std::function<void()> onFire = it->second.onFire;
    onFire();
    ++fired;
  }
  return fired;
}

TestRoomServer::TestRoomServer(int capacity)
    : _tcp(new QTcpServer(this)),
      _ws(new QWebSocketServer(QStringLiteral("sala"), QWebSocketServer::NonSecureMode, this)),
      _capacity(capacity) {
  // Port 0 lets the system pick a free port, which `baseUrl` reports. Only this TCP server
  // listens; the WebSocket server gets its sockets by hand, which makes it possible to refuse one
  // before the handshake.
  _tcp->listen(QHostAddress::LocalHost, 0);
  connect(_tcp, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = _tcp->nextPendingConnection()) {
      if (_refusing) {
        socket->abort();
        socket->deleteLater();
      } else {
        _ws->handleConnection(socket);
      }
    }
  });
  connect(_ws, &QWebSocketServer::newConnection, this, &TestRoomServer::_onConnection);
}

TestRoomServer::~TestRoomServer() {
  // Taken out first: an abort reports the socket gone at once, which would edit the map mid-loop.
  const QMap<QString, Session> sessions = std::exchange(_sessions, {});
  _order.clear();
  for (const Session& session : sessions) {
    if (!session.socket) continue;
    // Disconnected from this object first, so the abort cannot call `_onGone` during destruction.
    // The sockets are children of the server and are freed with it.
    session.socket->disconnect(this);
    session.socket->abort();
  }
}

QString TestRoomServer::baseUrl() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(_tcp->serverPort());
}

int TestRoomServer::openSessions() const { return int(_sessions.size()); }

// QPointers turn null when their socket is deleted, so callers can test each one even if an
// earlier step of their loop destroyed it.
QList<QPointer<QWebSocket>> TestRoomServer::_sockets() const {
  QList<QPointer<QWebSocket>> sockets;
  for (const Session& session : _sessions) sockets.append(session.socket);
  return sockets;
}

void TestRoomServer::sendToAll(const QString& frame) {
  // Over a copy: a failing send may report its socket gone, which edits the sessions.
  for (const QPointer<QWebSocket>& socket : _sockets()) {
    if (socket) socket->sendTextMessage(frame);
  }
}

void TestRoomServer::dropAll() {
  for (const QPointer<QWebSocket>& socket : _sockets()) {
    // Sessions are not removed here but in `_onGone`, when each socket reports that it
    // disconnected.
    if (socket) socket->close();
  }
}

void TestRoomServer::_onConnection() {
  while (QWebSocket* socket = _ws->nextPendingConnection()) {
    socket->setParent(this);
    const QUrl url = socket->requestUrl();
    // Exactly 64 lower-case hex digits; upper case or another length is closed as a policy
    // violation and does not enter `_paths`.
    static const QRegularExpression path(QStringLiteral("^/v2/voice/([0-9a-f]{64})/ws$"));
    const QRegularExpressionMatch match = path.match(url.path());
    const QString query = url.query();
    if (!match.hasMatch() || (!query.isEmpty() && query != QLatin1String("watch=1"))) {
      socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
      continue;
    }
    _paths.append(url.path() + (query.isEmpty() ? QString() : QStringLiteral("?") + query));
    const bool watch = !query.isEmpty();
    const QString room = match.captured(1);
    if (!watch) {
      int members = 0;
      // Counts only this room's sessions that are not watching, whether or not they have said
      // hello. With a capacity of 8 the ninth gets the error, and its path has already been
      // recorded.
      for (const Session& s : _sessions) members += (s.room == room && !s.watch) ? 1 : 0;
      if (members >= _capacity) {
        socket->sendTextMessage(toJsonText(
            Json{{"t", "error"}, {"error", "A sala está cheia (máximo de 8 pessoas)."}}));
        socket->close();
        continue;
      }
    }
    const QString sid = QString::number(QRandomGenerator::global()->generate64(), 16);
    _sessions.insert(sid, Session{socket, room, watch, QString()});
    _order.append(sid);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, sid](const QString& text) { _onText(sid, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, sid] { _onGone(sid); });

    Json peers = Json::array();
    // Listed in arrival order. Sessions without a badge are left out, which also excludes
    // watchers, because their hello is ignored.
    for (const QString& other : _order) {
      const Session& s = _sessions[other];
      if (other != sid && s.room == room && !s.badge.isEmpty()) {
        peers.push_back(Json{{"sid", other.toStdString()}, {"b", s.badge.toStdString()}});
      }
    }
    _send(sid, toJsonText(Json{{"t", "welcome"}, {"sid", sid.toStdString()}, {"peers", peers}}));
  }
}

void TestRoomServer::_onText(const QString& sid, const QString& text) {
  if (!_sessions.contains(sid)) return;
  // Handled before the watcher check, so watchers get their pong too.
  if (text == QLatin1String("ping")) {
    ++_pings;
    if (!_silent) _send(sid, QStringLiteral("pong"));
    return;
  }
  Session& session = _sessions[sid];
  if (session.watch) return;
  const std::optional<Json> frame = parseJsonObject(text);
  if (!frame) return;
  const std::optional<QString> type = jsonText(frame->value("t", Json()));
  if (type == QLatin1String("hello")) {
    const std::optional<QString> badge = jsonText(frame->value("b", Json()));
    if (!badge) return;
    // A repeated hello replaces the badge and is announced again as a join.
    session.badge = *badge;
    const QString join = toJsonText(
        Json{{"t", "join"}, {"sid", sid.toStdString()}, {"b", badge->toStdString()}});
    const QString room = session.room;
    // Over a copy: a send may report a socket gone, which edits the sessions.
    const QStringList order = _order;
    for (const QString& other : order) {
      // An id that has gone meanwhile yields a default session with an empty room, which matches
      // no real one. Watchers of the room receive the join as well.
      if (other != sid && _sessions.value(other).room == room) _send(other, join);
    }
  } else if (type == QLatin1String("sig")) {
    const std::optional<QString> to = jsonText(frame->value("to", Json()));
    const std::optional<QString> data = jsonText(frame->value("d", Json()));
    // A signal passes only between two announced sessions of the same room; otherwise it is
    // dropped without a reply. The "from" sent on is the id the server gave the sender, not
    // something read from the frame.
    if (!to || !data || !_sessions.contains(*to) || _sessions[*to].room != session.room) return;
    if (session.badge.isEmpty() || _sessions[*to].badge.isEmpty()) return;
    _send(*to, toJsonText(Json{{"t", "sig"}, {"from", sid.toStdString()}, {"d", data->toStdString()}}));
  }
}

void TestRoomServer::_onGone(const QString& sid) {
  if (!_sessions.contains(sid)) return;
  // Taken out before the leave is sent, so the ended session is not among the receivers and a
  // second report for the same id does nothing.
  const Session session = _sessions.take(sid);
  _order.removeAll(sid);
  // Deleted later because this runs inside the socket's own disconnected signal.
  if (session.socket) session.socket->deleteLater();
  // Sessions that never announced themselves were not shown to the others, so they end without a
  // leave.
  if (session.watch || session.badge.isEmpty()) return;
  const QString leave = toJsonText(Json{{"t", "leave"}, {"sid", sid.toStdString()}});
  const QStringList order = _order;
  for (const QString& other : order) {
    if (_sessions.value(other).room == session.room) _send(other, leave);
  }
}

void TestRoomServer::_send(const QString& sid, const QString& text) {
  // Looked up afresh on every send, so an id whose session has ended in the meantime is skipped.
  const auto it = _sessions.constFind(sid);
  if (it != _sessions.constEnd() && it->socket) it->socket->sendTextMessage(text);
}

}  // namespace brindamel::testing
