// The client side of a relay's voice room: a WebSocket per room on which each connection gets a
// session id, sees who else is present (by their sealed badges) and passes opaque data to one
// other session. Reconnects by itself until closed.
//
// Client to room: {"t":"hello","b":sealed badge}, {"t":"sig","to":sid,"d":data}, "ping".
// Room to client: {"t":"welcome","sid","peers":[{"sid","b"}]}, {"t":"join","sid","b"},
// {"t":"leave","sid"}, {"t":"sig","from","d"}, {"t":"error","error"}, "pong".
#pragma once

#include "network/push_timers.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace brindamel {

// A session present in a room and the sealed badge the room holds for it.
struct VoiceRoomPeer {
  QString sid;
  QString badge;

  friend bool operator==(const VoiceRoomPeer&, const VoiceRoomPeer&) = default;
};

class VoiceRoomClient final : public QObject {
  Q_OBJECT

public:
  // A watch-only client observes the room; it never announces itself nor sends signals, and the
  // room does not count it.
  enum class Mode { participant, watchOnly };

  // Called on the client's thread, one event at a time in arrival order. A callback may close
  // the client, but must not delete it (deleteLater is fine).
  struct Callbacks {
    std::function<void(bool)> onConnection;  // whenever `connected` changes
    std::function<void(const QString& sid, const QList<VoiceRoomPeer>& peers)> onWelcome;
    std::function<void(const VoiceRoomPeer&)> onJoin;
    std::function<void(const QString& sid)> onLeave;
    std::function<void(const QString& fromSid, const QString& data)> onSignal;  // may be empty
    // The room refused this client for being full; it has closed for good. May be empty.
    std::function<void()> onFull;
  };

  static constexpr std::chrono::seconds kPingInterval{30};
  // A socket that answers nothing this long after a ping has gone: it is dropped and reopened,
  // as the mailbox's push socket does.
  static constexpr std::chrono::seconds kPongTimeout{20};
  static constexpr int kMaxBackoffSeconds = 15;
  // The most a room frame may hold: a welcome lists up to seven other sessions with their badges,
  // which the relay keeps under 128 KiB each; anything larger drops the socket.
  static constexpr qint64 kMaxFrameBytes = 1024 * 1024;

  // Connects at once.
  VoiceRoomClient(QString relayUrl, QString roomId, Callbacks callbacks,
                  Mode mode = Mode::participant, PushTimerSource& timers = qtPushTimers(),
                  QObject* parent = nullptr);
  ~VoiceRoomClient() override;

  // The room's socket address: the relay's base address without one trailing "/", its "http"
  // turned into "ws" ("https" into "wss"), then "/v2/voice/", the room id and "/ws", and
  // "?watch=1" when watch-only. nullopt for an address that is not http(s) or a room id that is
  // not 64 lowercase hex digits.
  static std::optional<QString> roomAddress(const QString& relayUrl, const QString& roomId,
                                            Mode mode);

  // Sends the hello frame; false (nothing queued) unless welcomed and not watch-only.
  bool hello(const QString& sealedBadge);
  // Sends `data` to session `sid`; false (nothing queued) unless welcomed and not watch-only.
  bool signal(const QString& sid, const QString& data);
  // Closes for good: no reconnection follows.
  void close();

  const QString& relayUrl() const { return _relayUrl; }
  const QString& roomId() const { return _roomId; }
  bool isWatchOnly() const { return _mode == Mode::watchOnly; }
  // True from a welcome until the connection drops.
  bool connected() const { return _connected; }
  // My session id from the last welcome, while connected.
  const std::optional<QString>& sid() const { return _sid; }
  bool isClosed() const { return _closed; }
  // The wait before the next reconnection, in seconds.
  int backoffSeconds() const { return _backoff; }

private:
  struct Attempt;

  void _connect();
  void _onReady(const std::shared_ptr<Attempt>& attempt);
  void _onDrop(const std::shared_ptr<Attempt>& attempt);
  void _onFrame(const QString& text);
  void _scheduleReconnect();
  void _setConnected(bool connected);
  void _releaseChannel();
  bool _send(const QString& text);

  QString _relayUrl;
  QString _roomId;
  Callbacks _callbacks;
  Mode _mode;
  PushTimerSource& _timers;

  QPointer<QWebSocket> _channel;
  std::unique_ptr<PushTimer> _reconnectTimer;
  std::unique_ptr<PushTimer> _pingTimer;
  std::unique_ptr<PushTimer> _pongTimer;  // runs from a ping until the room answers anything
  int _backoff = 1;
  bool _closed = false;
  bool _connected = false;
  std::optional<QString> _sid;
};

}  // namespace brindamel
