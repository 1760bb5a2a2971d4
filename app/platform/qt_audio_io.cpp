#include "platform/qt_audio_io.h"

#include "platform/media_engine.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QMediaDevices>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <functional>
#include <utility>

namespace brindamel {

namespace {

constexpr std::chrono::milliseconds kDrainTime{2000};
// The microphone's audio is asked for in pieces this long: left to choose, a sound server may
// hand it over a second at a time, and the end of a held voice note would come long after the
// release.
constexpr std::chrono::microseconds kCapturePiece{40000};

QAudioFormat formatFor(const QAudioDevice& device) {
  const QAudioFormat wanted = voiceAudioFormat();
  return device.isFormatSupported(wanted) ? wanted : device.preferredFormat();
}

// Released on a later turn of the sound thread's loop: the device's own timers may still hold
// an event that reads them (the thread's end releases what is left).
template <typename T>
void releaseLater(std::unique_ptr<T>& object) {
  if (object) object.release()->deleteLater();
}

}  // namespace

// The microphone's side on the sound thread: every call of it runs there, in the order asked.
class CaptureWorker final : public QObject {
 public:
  using Deliver = std::function<void(QByteArray)>;

  bool start(const QAudioDevice& device, const QAudioFormat& format, Deliver deliver) {
    stop();
    _source = std::make_unique<QAudioSource>(device, format);
    _source->setBufferSize(format.bytesForDuration(kCapturePiece.count()));
    _converter = std::make_unique<CaptureConverter>(format);
    _device = _source->start();
    if (_device == nullptr || _source->error() != QAudio::NoError) {
      stop();
      return false;
    }
    _deliver = std::move(deliver);
    connect(_device, &QIODevice::readyRead, this, [this] {
      if (_device == nullptr || !_converter) return;
      const QByteArray chunk = _converter->convert(_device->readAll());
      if (!chunk.isEmpty() && _deliver) _deliver(chunk);
    });
    return true;
  }

  void stop() {
    _deliver = nullptr;
    if (_device != nullptr) disconnect(_device, nullptr, this, nullptr);
    _device = nullptr;
    if (_source) _source->stop();
    releaseLater(_source);
    _converter.reset();
  }

 private:
  std::unique_ptr<QAudioSource> _source;
  QIODevice* _device = nullptr;  // owned by _source
  std::unique_ptr<CaptureConverter> _converter;
  Deliver _deliver;
};

// The speaker's side on the sound thread, as the capture's. It reports through the callbacks it
// is given, from that thread.
class PlaybackWorker final : public QObject {
 public:
  struct Reports {
    std::function<void()> ended;     // the device took the last of the data
    std::function<void()> released;  // the stream closed on its own, after the end or failing to open
    std::shared_ptr<std::atomic<qint64>> playedUs;
  };

  void start(const QAudioDevice& device, const QAudioFormat& format, const QByteArray& pcm, Reports reports) {
    stop();
    _reports = std::move(reports);
    _buffer = std::make_unique<QBuffer>();
    _buffer->setData(pcmToDeviceFormat(pcm, format));
    _buffer->open(QIODevice::ReadOnly);
    _sink = std::make_unique<QAudioSink>(device, format);
    _ended = false;
    connect(_sink.get(), &QAudioSink::stateChanged, this, [this] { _onState(); });
    _sink->start(_buffer.get());
    if (_sink->error() == QAudio::OpenError || _sink->error() == QAudio::FatalError) {
      const std::function<void()> released = _reports.released;
      stop();
      if (released) released();
      return;
    }
    _progress.start(20);
  }

  void stop() {
    _progress.stop();
    _drain.stop();
    _reports = {};
    if (_sink) {
      disconnect(_sink.get(), nullptr, this, nullptr);
      _sink->stop();
    }
    releaseLater(_sink);
    releaseLater(_buffer);
  }

  PlaybackWorker() {
    connect(&_progress, &QTimer::timeout, this, [this] { _notePlayed(); });
    _drain.setSingleShot(true);
    // The server still holds the last moments of the note: the stream closes only once they
    // have had time to play, unless another playback replaces it first.
    connect(&_drain, &QTimer::timeout, this, [this] {
      const std::function<void()> released = _reports.released;
      stop();
      if (released) released();
    });
  }

 private:
  void _notePlayed() {
    if (_sink && _reports.playedUs) _reports.playedUs->store(_sink->processedUSecs());
  }

  void _onState() {
    if (!_sink || !_buffer || _ended) return;
    _notePlayed();
    // Idle with the buffer read to its end is the end of the data; idle before that is an
    // underrun the device recovers from.
    if (_sink->state() != QAudio::IdleState || !_buffer->atEnd()) return;
    _ended = true;
    _drain.start(kDrainTime);
    if (_reports.ended) _reports.ended();
  }

  std::unique_ptr<QAudioSink> _sink;
  std::unique_ptr<QBuffer> _buffer;
  QTimer _progress{this};
  QTimer _drain{this};
  Reports _reports;
  bool _ended = false;
};

QtAudioIo::QtAudioIo(QObject* parent)
    : QObject(parent), _capture(new CaptureWorker), _playback(new PlaybackWorker) {
  _soundThread.setObjectName(QStringLiteral("brindamel-som"));
  _capture->moveToThread(&_soundThread);
  _playback->moveToThread(&_soundThread);
  _soundThread.start();
}

QtAudioIo::~QtAudioIo() {
  stopCapture();
  stopPlayback();
  // The streams close before the workers go; this waits for the server once, at the end.
  CaptureWorker* capture = _capture;
  PlaybackWorker* playback = _playback;
  QMetaObject::invokeMethod(
      capture, [capture, playback] { capture->stop(); playback->stop(); }, Qt::BlockingQueuedConnection);
  _soundThread.quit();
  _soundThread.wait();
  delete capture;
  delete playback;
}

QCoro::Task<bool> QtAudioIo::startCapture(ChunkHandler onChunk) {
  stopCapture();
  const std::uint64_t run = _captureRun;
  // Listing the devices would start the media engine on this thread the first time.
  const QPointer<QtAudioIo> alive(this);
  QCoro::Task<bool> engine = MediaEngine::ready();
  (void)co_await engine;
  if (!alive || _captureRun != run) co_return false;  // gone, stopped or replaced meanwhile
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  if (device.isNull()) co_return false;
  const QAudioFormat format = formatFor(device);
  if (!format.isValid()) co_return false;
  _onChunk = std::move(onChunk);

  // Chunks cross back to this object's thread, and reach the handler only while this capture
  // is the current one (the handler may stop it: it runs on a copy that outlives that). None is
  // sent once this object is being destroyed (it stops the worker first), and one still queued
  // then is dropped with the object.
  QtAudioIo* target = this;
  auto deliver = [target, run](QByteArray chunk) {
    QMetaObject::invokeMethod(
        target,
        [target, run, chunk = std::move(chunk)] {
          if (target->_captureRun != run || !target->_onChunk) return;
          const ChunkHandler handler = target->_onChunk;
          handler(chunk);
        },
        Qt::QueuedConnection);
  };
  const QPointer<QtAudioIo> self(this);
  auto promise = std::make_shared<QPromise<bool>>();
  QFuture<bool> answer = promise->future();
  promise->start();
  CaptureWorker* capture = _capture;
  QMetaObject::invokeMethod(capture, [capture, device, format, deliver = std::move(deliver), promise]() mutable {
    promise->addResult(capture->start(device, format, std::move(deliver)));
    promise->finish();
  });
  const bool started = co_await answer;
  if (!self) co_return false;
  if (_captureRun != run) co_return false;  // stopped or replaced meanwhile
  if (!started) {
    _onChunk = nullptr;
    co_return false;
  }
  co_return true;
}

void QtAudioIo::stopCapture() {
  ++_captureRun;
  _onChunk = nullptr;
  CaptureWorker* capture = _capture;
  QMetaObject::invokeMethod(capture, [capture] { capture->stop(); });
}

bool QtAudioIo::startPlayback(QByteArray pcm, EndHandler onEnd) {
  stopPlayback();
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) return false;
  const QAudioFormat format = formatFor(device);
  if (!format.isValid()) return false;
  const std::uint64_t run = _playbackRun;
  _onEnd = std::move(onEnd);
  _playbackHeld = true;
  _playedUs = std::make_shared<std::atomic<qint64>>(0);

  // Reports cross back to this object's thread and count only for the current playback; none
  // is sent once this object is being destroyed (it stops the worker first).
  QtAudioIo* target = this;
  PlaybackWorker::Reports reports;
  reports.playedUs = _playedUs;
  reports.ended = [target, run] {
    QMetaObject::invokeMethod(
        target,
        [target, run] {
          if (target->_playbackRun != run) return;
          const EndHandler handler = std::exchange(target->_onEnd, nullptr);
          if (handler) handler();
        },
        Qt::QueuedConnection);
  };
  reports.released = [target, run] {
    QMetaObject::invokeMethod(
        target,
        [target, run] {
          if (target->_playbackRun == run) target->_playbackHeld = false;
        },
        Qt::QueuedConnection);
  };
  PlaybackWorker* playback = _playback;
  QMetaObject::invokeMethod(playback, [playback, device, format, pcm = std::move(pcm), reports = std::move(reports)] {
    playback->start(device, format, pcm, reports);
  });
  return true;
}

std::optional<std::chrono::microseconds> QtAudioIo::playedTime() const {
  if (!_playbackHeld || !_playedUs) return std::nullopt;
  return std::chrono::microseconds(_playedUs->load());
}

void QtAudioIo::stopPlayback() {
  ++_playbackRun;
  _onEnd = nullptr;
  _playbackHeld = false;
  PlaybackWorker* playback = _playback;
  QMetaObject::invokeMethod(playback, [playback] { playback->stop(); });
}

}  // namespace brindamel
