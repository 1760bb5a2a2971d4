#include "screens/Media/in_app_video_player_controller.h"

#include "platform/qt_native_media.h"

#include <QPointer>

#include <algorithm>

namespace brindamel {

namespace {

// A reply's number as the player takes it: integers drop any fraction; none when absent or not
// a number.
std::optional<double> numberIn(const QVariantMap& reply, const QString& key) {
  const QVariant value = reply.value(key);
  if (!value.isValid()) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    default:
      return std::nullopt;
  }
}

qint64 wholeNumber(double value) { return static_cast<qint64>(value); }

// Lets a native player go without waiting; its errors are of no interest any more.
QCoro::Task<void> releasePlayer(NativeMediaChannel* channel, QString id) {
  try {
    QCoro::Task<QVariant> call =
        channel->invoke(QStringLiteral("videoDispose"), {{QStringLiteral("id"), id}});
    co_await call;
  } catch (...) {
  }
}

AudioClock& playerClock() {
  static AudioClock* const clock = makeSteadyAudioClock().release();
  return *clock;
}

}  // namespace

NativeMediaChannel& nativeMediaChannel() {
  // Made on first use on the UI thread and kept for the life of the process.
  static QtNativeMedia* const channel = new QtNativeMedia;
  return *channel;
}

InAppVideoPlayerController::InAppVideoPlayerController(QObject* parent)
    : InAppVideoPlayerController(nativeMediaChannel(), playerClock(), parent) {}

InAppVideoPlayerController::InAppVideoPlayerController(NativeMediaChannel& channel,
                                                       AudioClock& clock, QObject* parent)
    : QObject(parent), _channel(channel), _clock(clock) {}

InAppVideoPlayerController::~InAppVideoPlayerController() { dispose(); }

void InAppVideoPlayerController::setBytes(const QByteArray& bytes) {
  // Another array replaces the video, even with the same contents; the same array keeps it.
  if (bytes.constData() == _bytes.constData() && bytes.size() == _bytes.size()) return;
  _bytes = bytes;
  Q_EMIT bytesChanged();
  if (!_started || _disposed) return;
  // A new video: the old native player goes and a new one is made.
  ++_generation;
  _statusTimer.reset();
  if (_id) QCoro::Task<void> releasing = releasePlayer(&_channel, *_id);
  _id.reset();
  _textureId.reset();
  _width = _height = 0;
  _durationMs = _positionMs = 0;
  _playing = _initialized = _failed = false;
  _notify();
  initialize();
}

void InAppVideoPlayerController::setAutoPlay(bool value) {
  if (_autoPlay == value) return;
  _autoPlay = value;
  _notify();
}

void InAppVideoPlayerController::initialize() { QCoro::Task<void> running = initializeTask(); }
void InAppVideoPlayerController::play() { QCoro::Task<void> running = playTask(); }
void InAppVideoPlayerController::pause() { QCoro::Task<void> running = pauseTask(); }
void InAppVideoPlayerController::togglePlay() {
  if (_playing) {
    pause();
  } else {
    play();
  }
}
void InAppVideoPlayerController::seekTo(qint64 ms) { QCoro::Task<void> running = seekToTask(ms); }

QCoro::Task<void> InAppVideoPlayerController::initializeTask() {
  const QPointer<InAppVideoPlayerController> alive(this);
  NativeMediaChannel* const channel = &_channel;  // outlives this controller
  const std::uint64_t generation = _generation;
  _started = true;
  QVariant reply;
  try {
    QCoro::Task<QVariant> creating = _channel.invoke(
        QStringLiteral("videoCreate"),
        {{QStringLiteral("bytes"), _bytes}, {QStringLiteral("loop"), loop()}});
    reply = co_await creating;
  } catch (...) {
    if (!alive || _disposed || generation != _generation) co_return;
    _failed = true;
    _notify();
    Q_EMIT commandFinished();
    co_return;
  }
  if (!alive || _disposed || generation != _generation) {
    // Disposed or replaced while the player was being made: the late player goes at once.
    const QVariantMap late = reply.toMap();
    if (const QString lateId = late.value(QStringLiteral("id")).toString(); !lateId.isEmpty()) {
      QCoro::Task<void> releasing = releasePlayer(channel, lateId);
    }
    co_return;
  }
  if (!reply.isValid() || reply.isNull()) {
    _failed = true;
    _notify();
    Q_EMIT commandFinished();
    co_return;
  }
  const QVariantMap created = reply.toMap();
  const QVariant id = created.value(QStringLiteral("id"));
  _id = id.isValid() && !id.toString().isEmpty() ? std::optional<QString>(id.toString())
                                                 : std::nullopt;
  const auto texture = numberIn(created, QStringLiteral("textureId"));
  _textureId = texture ? std::optional<qint64>(wholeNumber(*texture)) : std::nullopt;
  _width = numberIn(created, QStringLiteral("width")).value_or(0);
  _height = numberIn(created, QStringLiteral("height")).value_or(0);
  _durationMs = wholeNumber(numberIn(created, QStringLiteral("durationMs")).value_or(0));
  _initialized = true;
  _startStatusTimer();
  if (_autoPlay) {
    QCoro::Task<void> starting = playTask();
    co_await starting;
    if (!alive) co_return;
    // A refused play leaves the new fields unreported otherwise.
    if (!_playing) _notify();
  } else {
    _notify();
  }
  Q_EMIT commandFinished();
}

QCoro::Task<void> InAppVideoPlayerController::playTask() {
  if (!_id || _disposed) co_return;
  const QPointer<InAppVideoPlayerController> alive(this);
  const std::optional<QString> calledId = _id;
  try {
    QCoro::Task<QVariant> call =
        _channel.invoke(QStringLiteral("videoPlay"), {{QStringLiteral("id"), *_id}});
    co_await call;
  } catch (...) {
    if (alive) Q_EMIT commandFinished();
    co_return;
  }
  if (!alive || _disposed || _id != calledId) co_return;
  _playing = true;
  _notify();
  Q_EMIT commandFinished();
}

QCoro::Task<void> InAppVideoPlayerController::pauseTask() {
  if (!_id || _disposed) co_return;
  const QPointer<InAppVideoPlayerController> alive(this);
  const std::optional<QString> calledId = _id;
  try {
    QCoro::Task<QVariant> call =
        _channel.invoke(QStringLiteral("videoPause"), {{QStringLiteral("id"), *_id}});
    co_await call;
  } catch (...) {
    if (alive) Q_EMIT commandFinished();
    co_return;
  }
  if (!alive || _disposed || _id != calledId) co_return;
  _playing = false;
  _notify();
  Q_EMIT commandFinished();
}

QCoro::Task<void> InAppVideoPlayerController::seekToTask(qint64 ms) {
  if (!_id || _disposed) co_return;
  const QPointer<InAppVideoPlayerController> alive(this);
  const qint64 target = std::clamp<qint64>(ms, 0, std::max<qint64>(0, _durationMs));
  const std::optional<QString> calledId = _id;
  try {
    QCoro::Task<QVariant> call = _channel.invoke(
        QStringLiteral("videoSeek"),
        {{QStringLiteral("id"), *_id}, {QStringLiteral("positionMs"), target}});
    co_await call;
  } catch (...) {
    if (alive) Q_EMIT commandFinished();
    co_return;
  }
  if (!alive || _disposed || _id != calledId) co_return;
  _positionMs = target;
  _notify();
  Q_EMIT commandFinished();
}

QCoro::Task<void> InAppVideoPlayerController::pollStatusTask() {
  if (!_id || !_initialized || _disposed) co_return;
  const QPointer<InAppVideoPlayerController> alive(this);
  const std::optional<QString> calledId = _id;
  QVariant reply;
  try {
    QCoro::Task<QVariant> call =
        _channel.invoke(QStringLiteral("videoStatus"), {{QStringLiteral("id"), *_id}});
    reply = co_await call;
  } catch (...) {
    co_return;
  }
  if (!alive || _disposed || _id != calledId || !reply.isValid() || reply.isNull()) co_return;
  const QVariantMap status = reply.toMap();
  const bool playing = status.value(QStringLiteral("playing")).toBool();
  const qint64 position = wholeNumber(numberIn(status, QStringLiteral("positionMs")).value_or(0));
  const auto duration = numberIn(status, QStringLiteral("durationMs"));
  const qint64 durationMs = duration ? wholeNumber(*duration) : _durationMs;
  if (playing == _playing && position == _positionMs && durationMs == _durationMs) co_return;
  _playing = playing;
  _positionMs = position;
  _durationMs = durationMs;
  _notify();
}

void InAppVideoPlayerController::dispose() {
  if (_disposed) return;
  _disposed = true;
  _statusTimer.reset();
  // Listeners hear nothing more from a disposed controller.
  disconnect(this, &InAppVideoPlayerController::changed, nullptr, nullptr);
  if (_id) QCoro::Task<void> releasing = releasePlayer(&_channel, *_id);
}

void InAppVideoPlayerController::_startStatusTimer() {
  _statusTimer = _clock.every(kStatusInterval, [this] {
    // Ticks do not wait for one another.
    QCoro::Task<void> polling = pollStatusTask();
  });
}

void InAppVideoPlayerController::_notify() {
  if (!_disposed) Q_EMIT changed();
}

}  // namespace brindamel
