#include "platform/qt_audio_io.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QBuffer>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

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

QtAudioIo::QtAudioIo(QObject* parent) : QObject(parent) {}

QtAudioIo::~QtAudioIo() {
  stopCapture();
  stopPlayback();
}

QCoro::Task<bool> QtAudioIo::startCapture(ChunkHandler onChunk) {
  stopCapture();
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  if (device.isNull()) co_return false;
  const QAudioFormat format = formatFor(device);
  if (!format.isValid()) co_return false;
  _source = std::make_unique<QAudioSource>(device, format);
  _converter = std::make_unique<CaptureConverter>(format);
  _sourceDevice = _source->start();
  if (_sourceDevice == nullptr || _source->error() != QAudio::NoError) {
    stopCapture();
    co_return false;
  }
  _onChunk = std::move(onChunk);
  connect(_sourceDevice, &QIODevice::readyRead, this, &QtAudioIo::_readCapture);
  co_return true;
}

void QtAudioIo::_readCapture() {
  if (_sourceDevice == nullptr || !_converter) return;
  const QByteArray chunk = _converter->convert(_sourceDevice->readAll());
  if (chunk.isEmpty() || !_onChunk) return;
  // The handler may stop the capture; it runs on a copy that outlives that.
  const ChunkHandler handler = _onChunk;
  handler(chunk);
}

void QtAudioIo::stopCapture() {
  _onChunk = nullptr;
  if (_sourceDevice != nullptr) disconnect(_sourceDevice, nullptr, this, nullptr);
  _sourceDevice = nullptr;
  if (_source) _source->stop();
  releaseLater(_source);
  _converter.reset();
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
