#include "calls/voice_room_client.h"

#include "calls/voice_room_secret.h"
#include "core/strict_json.h"

#include <QDebug>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>

namespace brindamel {

namespace {

void logCall(const QString& text) {
  qDebug().noquote() << QStringLiteral("[Chamada] ") + text;
}

std::optional<QString> textMember(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr) return std::nullopt;
  return jsonText(*value);
}

}  // namespace

// One connection. Its callbacks compare `channel` with the client's current one, so a late error
// of an old socket cannot schedule a second reconnection once a newer one is current.
struct VoiceRoomClient::Attempt {
  QPointer<QWebSocket> channel;
  bool ready = false;
  bool dropped = false;  // the drop handling runs once, whether an error, the end or both came
};

VoiceRoomClient::VoiceRoomClient(QString relayUrl, QString roomId, Callbacks callbacks, Mode mode,
                                 PushTimerSource& timers, QObject* parent)
    : QObject(parent),
      _relayUrl(std::move(relayUrl)),
      _roomId(std::move(roomId)),
      _callbacks(std::move(callbacks)),
      _mode(mode),
      _timers(timers) {
  _connect();
}

VoiceRoomClient::~VoiceRoomClient() {
  // No callback runs from here on: the owner is going away.
  _callbacks = {};
  close();
}

std::optional<QString> VoiceRoomClient::roomAddress(const QString& relayUrl, const QString& roomId,
                                                    Mode mode) {
  if (!isRoomHex(roomId)) return std::nullopt;
  QString base = relayUrl;
  if (base.endsWith(u'/')) base.chop(1);
  const bool web = base.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
                   base.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
  if (!web) return std::nullopt;
  base.replace(0, 4, QStringLiteral("ws"));
  QString address = base + QStringLiteral("/v2/voice/") + roomId + QStringLiteral("/ws");
  if (mode == Mode::watchOnly) address += QStringLiteral("?watch=1");
  if (!QUrl(address, QUrl::StrictMode).isValid()) return std::nullopt;
  return address;
}

void VoiceRoomClient::_connect() {
  if (_closed) return;
  const std::optional<QString> address = roomAddress(_relayUrl, _roomId, _mode);
  if (!address) {
    _scheduleReconnect();
    return;
  }

  auto* channel = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  channel->setMaxAllowedIncomingMessageSize(quint64(kMaxFrameBytes));
  channel->setMaxAllowedIncomingFrameSize(quint64(kMaxFrameBytes));
  _channel = channel;
  auto attempt = std::make_shared<Attempt>();
  attempt->channel = channel;

  connect(channel, &QWebSocket::connected, this, [this, attempt] { _onReady(attempt); });
  connect(channel, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
          [this, attempt] {
            if (!attempt->ready && !attempt->dropped && !_closed && attempt->channel) {
              logCall(QStringLiteral("Sala ") + _roomId.left(8) + QStringLiteral(": não conectou em ") +
                      _relayUrl + QStringLiteral(": ") + attempt->channel->errorString());
            }
            _onDrop(attempt);
          });
  connect(channel, &QWebSocket::disconnected, this, [this, attempt] { _onDrop(attempt); });
  connect(channel, &QWebSocket::textMessageReceived, this, [this, attempt](const QString& text) {
    if (attempt->dropped || _closed || _channel != attempt->channel) return;
    _pongTimer.reset();  // any frame shows the room is there
    if (text == QLatin1String("pong")) return;
    _onFrame(text);
  });
  // Binary frames carry nothing of the room's: no handler.
  channel->open(QUrl(*address));
}

void VoiceRoomClient::_onReady(const std::shared_ptr<Attempt>& attempt) {
  if (attempt->dropped || _closed || _channel != attempt->channel) return;
  attempt->ready = true;
  _backoff = 1;
  _pingTimer = _timers.start(kPingInterval, PushTimerSource::Repeat::periodic, [this, attempt] {
    if (_channel != attempt->channel || !attempt->channel) return;
    attempt->channel->sendTextMessage(QStringLiteral("ping"));
    if (_pongTimer) return;  // still waiting for an answer to an earlier ping
    // A half-open socket stays "connected" until TCP gives up, many minutes later, while the
    // call hears nobody.
    _pongTimer = _timers.start(kPongTimeout, PushTimerSource::Repeat::once, [this, attempt] {
      if (attempt->dropped || _closed || _channel != attempt->channel) return;
      logCall(QStringLiteral("Sala ") + _roomId.left(8) + QStringLiteral(": sem resposta ao ping; reconectando"));
      _onDrop(attempt);
    });
  });
}

void VoiceRoomClient::_onDrop(const std::shared_ptr<Attempt>& attempt) {
  if (attempt->dropped) return;
  attempt->dropped = true;
  if (_closed || _channel != attempt->channel) return;  // replaced or closed on purpose

  _sid.reset();
  _pingTimer.reset();
  _pongTimer.reset();
  const QPointer<VoiceRoomClient> self(this);
  _setConnected(false);
  // The callback may have closed the client.
  if (!self || _closed || _channel != attempt->channel) return;
  _releaseChannel();
  _scheduleReconnect();
}

void VoiceRoomClient::_scheduleReconnect() {
  if (_closed) return;
  _reconnectTimer = _timers.start(std::chrono::seconds(_backoff), PushTimerSource::Repeat::once,
                                  [this] {
                                    _reconnectTimer.reset();
                                    _connect();
                                  });
  _backoff = std::min(std::max(2 * _backoff, 1), kMaxBackoffSeconds);
}

void VoiceRoomClient::_setConnected(bool connected) {
  if (_connected == connected) return;
  _connected = connected;
  if (_callbacks.onConnection) _callbacks.onConnection(connected);
}

void VoiceRoomClient::_releaseChannel() {
  QWebSocket* channel = _channel;
  _channel = nullptr;
  if (channel == nullptr) return;
  // Cut our connections first: closing on purpose is not a drop to recover from.
  QObject::disconnect(channel, nullptr, this, nullptr);
  channel->close();
  channel->deleteLater();
}

void VoiceRoomClient::_onFrame(const QString& text) {
  const std::optional<Json> frame = parseJsonObject(text);
  if (!frame) return;
  const std::optional<QString> type = textMember(*frame, "t");
  if (!type) return;

  if (*type == QLatin1String("welcome")) {
    const std::optional<QString> sid = textMember(*frame, "sid");
    if (!sid) return;
    QList<VoiceRoomPeer> peers;
    const Json* present = jsonMember(*frame, "peers");
    if (present != nullptr && present->is_array()) {
      for (const Json& entry : *present) {
        const std::optional<QString> peerSid = textMember(entry, "sid");
        const std::optional<QString> badge = textMember(entry, "b");
        if (peerSid && badge) peers.append(VoiceRoomPeer{*peerSid, *badge});
      }
    }
    _sid = *sid;
    const QPointer<VoiceRoomClient> self(this);
    _setConnected(true);
    if (!self || _closed || !_connected) return;
    if (_callbacks.onWelcome) _callbacks.onWelcome(*sid, peers);
  } else if (*type == QLatin1String("join")) {
    const std::optional<QString> sid = textMember(*frame, "sid");
    const std::optional<QString> badge = textMember(*frame, "b");
    if (sid && badge && _callbacks.onJoin) _callbacks.onJoin(VoiceRoomPeer{*sid, *badge});
  } else if (*type == QLatin1String("leave")) {
    const std::optional<QString> sid = textMember(*frame, "sid");
    if (sid && _callbacks.onLeave) _callbacks.onLeave(*sid);
  } else if (*type == QLatin1String("sig")) {
    const std::optional<QString> from = textMember(*frame, "from");
    const std::optional<QString> data = textMember(*frame, "d");
    if (from && data && _callbacks.onSignal) _callbacks.onSignal(*from, *data);
  } else if (*type == QLatin1String("error")) {
    const std::optional<QString> error = textMember(*frame, "error");
    // A full room is not retried.
    if (error && error->contains(QLatin1String("cheia"))) {
      const QPointer<VoiceRoomClient> self(this);
      close();
      if (self && _callbacks.onFull) _callbacks.onFull();
    }
  }
}

bool VoiceRoomClient::_send(const QString& text) {
  if (!_connected || _mode == Mode::watchOnly || !_channel) return false;
  _channel->sendTextMessage(text);
  return true;
}

bool VoiceRoomClient::hello(const QString& sealedBadge) {
  return _send(toJsonText(Json{{"t", "hello"}, {"b", sealedBadge.toStdString()}}));
}

bool VoiceRoomClient::signal(const QString& sid, const QString& data) {
  return _send(
      toJsonText(Json{{"t", "sig"}, {"to", sid.toStdString()}, {"d", data.toStdString()}}));
}

void VoiceRoomClient::close() {
  _closed = true;
  _reconnectTimer.reset();
  _pingTimer.reset();
  _pongTimer.reset();
  _releaseChannel();
  _sid.reset();
  _setConnected(false);
}

}  // namespace brindamel
