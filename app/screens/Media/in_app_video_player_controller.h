// InAppVideoPlayerController: the in-app video player's model. It creates a native player for a
// video held in memory, polls its status every 250 ms and forwards play, pause and seek; the
// native media service does the decoding and draws into the surface `textureId` names.
#pragma once

#include "platform/native_media_channel.h"
#include "services/call_audio_service.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace brindamel {

// The process's native media service (the camera and the players share it).
NativeMediaChannel& nativeMediaChannel();

// UI thread only. Made from QML with the process's service and real time; tests give their own.
// Every change of the fields below emits `changed` (the Part's listeners).
class InAppVideoPlayerController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY bytesChanged)
  Q_PROPERTY(bool autoPlay READ autoPlay WRITE setAutoPlay NOTIFY changed)
  Q_PROPERTY(QString playerId READ playerId NOTIFY changed)
  Q_PROPERTY(bool hasTexture READ hasTexture NOTIFY changed)
  Q_PROPERTY(qint64 textureId READ textureIdOrZero NOTIFY changed)
  Q_PROPERTY(double width READ width NOTIFY changed)
  Q_PROPERTY(double height READ height NOTIFY changed)
  Q_PROPERTY(qint64 durationMs READ durationMs NOTIFY changed)
  Q_PROPERTY(qint64 positionMs READ positionMs NOTIFY changed)
  Q_PROPERTY(bool playing READ playing NOTIFY changed)
  Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kStatusInterval{250};

  explicit InAppVideoPlayerController(QObject* parent = nullptr);
  // `channel` and `clock` must outlive the controller.
  InAppVideoPlayerController(NativeMediaChannel& channel, AudioClock& clock,
                             QObject* parent = nullptr);
  ~InAppVideoPlayerController() override;

  QByteArray bytes() const { return _bytes; }
  // Once initialised, another array (even with equal contents) replaces the native player.
  void setBytes(const QByteArray& bytes);
  bool autoPlay() const { return _autoPlay; }
  void setAutoPlay(bool value);
  bool loop() const { return false; }
  QString playerId() const { return _id.value_or(QString()); }
  const std::optional<QString>& id() const { return _id; }
  const std::optional<qint64>& textureId() const { return _textureId; }
  bool hasTexture() const { return _textureId.has_value(); }
  qint64 textureIdOrZero() const { return _textureId.value_or(0); }
  double width() const { return _width; }
  double height() const { return _height; }
  qint64 durationMs() const { return _durationMs; }
  qint64 positionMs() const { return _positionMs; }
  bool playing() const { return _playing; }
  bool initialized() const { return _initialized; }
  bool failed() const { return _failed; }

  // Creates the native player ("videoCreate"); failures set `failed`.
  Q_INVOKABLE void initialize();
  // Each forwards to a present player and ignores its errors; the state follows success only.
  Q_INVOKABLE void play();
  Q_INVOKABLE void pause();
  Q_INVOKABLE void togglePlay();
  Q_INVOKABLE void seekTo(qint64 ms);
  // Stops the poll and lets the native player go (without waiting); nothing is reported after.
  Q_INVOKABLE void dispose();

  // The same operations, completing when their reply has been applied.
  QCoro::Task<void> initializeTask();
  QCoro::Task<void> playTask();
  QCoro::Task<void> pauseTask();
  QCoro::Task<void> seekToTask(qint64 ms);
  // One status poll, as each tick runs it.
  QCoro::Task<void> pollStatusTask();

 Q_SIGNALS:
  void changed();
  void bytesChanged();
  // The command a QML caller waits for has completed (successfully or not).
  void commandFinished();

 private:
  void _startStatusTimer();
  void _notify();

  NativeMediaChannel& _channel;
  AudioClock& _clock;

  QByteArray _bytes;
  bool _autoPlay = false;
  std::optional<QString> _id;
  std::optional<qint64> _textureId;
  double _width = 0;
  double _height = 0;
  qint64 _durationMs = 0;
  qint64 _positionMs = 0;
  bool _playing = false;
  bool _initialized = false;
  bool _failed = false;
  bool _disposed = false;
  // Raised when another video replaces this one: replies of the older player are dropped.
  std::uint64_t _generation = 0;
  bool _started = false;
  std::unique_ptr<AudioClock::Ticker> _statusTimer;
};

}  // namespace brindamel
