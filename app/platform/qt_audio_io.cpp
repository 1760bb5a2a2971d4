#include "platform/qt_audio_io.h"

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

QAudioFormat formatFor(const QAudioDevice& device) {
  const QAudioFormat wanted = voiceAudioFormat();
  return device.isFormatSupported(wanted) ? wanted : device.preferredFormat();
}

// Objects are released on a later turn of the loop: the capture and the playback may be stopped
// from inside their own signal handlers.
template <typename T>
void releaseLater(std::unique_ptr<T>& object) {
  if (object) object.release()->deleteLater();
}

}  // namespace

// The microphone's side on the capture thread: every call of it runs there, in the order asked.
class CaptureWorker final : public QObject {
 public:
  using Deliver = std::function<void(QByteArray)>;

  bool start(const QAudioDevice& device, const QAudioFormat& format, Deliver deliver) {
    stop();
    _source = std::make_unique<QAudioSource>(device, format);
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
    _source.reset();
    _converter.reset();
  }

 private:
  std::unique_ptr<QAudioSource> _source;
  QIODevice* _device = nullptr;  // owned by _source
  std::unique_ptr<CaptureConverter> _converter;
  Deliver _deliver;
};

QtAudioIo::QtAudioIo(QObject* parent) : QObject(parent), _capture(new CaptureWorker) {
  _captureThread.setObjectName(QStringLiteral("brindamel-microfone"));
  _capture->moveToThread(&_captureThread);
  _captureThread.start();
}

QtAudioIo::~QtAudioIo() {
  stopCapture();
  stopPlayback();
  // The stream closes before the worker goes; this waits for the server once, at the end.
  CaptureWorker* capture = _capture;
  QMetaObject::invokeMethod(capture, [capture] { capture->stop(); }, Qt::BlockingQueuedConnection);
  _captureThread.quit();
  _captureThread.wait();
  delete capture;
}

QCoro::Task<bool> QtAudioIo::startCapture(ChunkHandler onChunk) {
  stopCapture();
  const std::uint64_t run = _captureRun;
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
  _playing = std::make_unique<QBuffer>();
  _playing->setData(pcmToDeviceFormat(pcm, format));
  _playing->open(QIODevice::ReadOnly);
  _sink = std::make_unique<QAudioSink>(device, format);
  _onEnd = std::move(onEnd);
  _ended = false;
  connect(_sink.get(), &QAudioSink::stateChanged, this, &QtAudioIo::_onPlaybackState);
  _sink->start(_playing.get());
  if (_sink->error() == QAudio::OpenError || _sink->error() == QAudio::FatalError) {
    stopPlayback();
    return false;
  }
  return true;
}

void QtAudioIo::_onPlaybackState() {
  if (!_sink || !_playing || _ended) return;
  // Idle with the buffer read to its end is the end of the data; idle before that is an underrun
  // the device recovers from.
  if (_sink->state() != QAudio::IdleState || !_playing->atEnd()) return;
  _ended = true;
  // The server still holds the last moments of the note: the stream closes only once they
  // have had time to play, unless another playback replaces it first.
  QTimer::singleShot(kDrainTime, this, [this, sink = QPointer<QAudioSink>(_sink.get())] {
    if (sink && _sink.get() == sink.data() && _ended) stopPlayback();
  });
  const EndHandler handler = std::exchange(_onEnd, nullptr);
  if (handler) handler();
}

std::optional<std::chrono::microseconds> QtAudioIo::playedTime() const {
  if (!_sink) return std::nullopt;
  return std::chrono::microseconds(_sink->processedUSecs());
}

void QtAudioIo::stopPlayback() {
  _onEnd = nullptr;
  if (_sink) {
    disconnect(_sink.get(), nullptr, this, nullptr);
    _sink->stop();
  }
  releaseLater(_sink);
  releaseLater(_playing);
}

}  // namespace brindamel
