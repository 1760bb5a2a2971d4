#include "services/call_audio_service.h"

#include "platform/qt_audio_io.h"
#include "utils/voice_codec.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace brindamel {

namespace {

// A speaker that never reports the end of its data (a device pulled out mid-note) must not leave
// a note playing for ever: past its length and this margin the note counts as played.
constexpr std::chrono::milliseconds kSpeakerEndGrace{3000};

class SteadyAudioClock final : public AudioClock {
 public:
  SteadyAudioClock() { _elapsed.start(); }

  std::chrono::milliseconds now() const override {
    return std::chrono::milliseconds(_elapsed.elapsed());
  }

  std::unique_ptr<Ticker> every(std::chrono::milliseconds interval,
                                std::function<void()> onTick) override {
    return std::make_unique<TimerTicker>(interval, std::move(onTick));
  }

 private:
  class TimerTicker final : public Ticker {
   public:
    TimerTicker(std::chrono::milliseconds interval, std::function<void()> onTick)
        : _timer(new QTimer) {
      QObject::connect(_timer, &QTimer::timeout, _timer, std::move(onTick));
      _timer->start(interval);
    }
    ~TimerTicker() override {
      // Often dropped from inside its own tick: the timer goes on a later turn of the loop.
      _timer->stop();
      _timer->disconnect();
      _timer->deleteLater();
    }

   private:
    QTimer* _timer;
  };

  QElapsedTimer _elapsed;
};

}  // namespace

std::unique_ptr<AudioClock> makeSteadyAudioClock() { return std::make_unique<SteadyAudioClock>(); }

CallAudioService& CallAudioService::instance() {
  static CallAudioService* const service =
      new CallAudioService(std::make_unique<QtAudioIo>(), makeSteadyAudioClock());
  return *service;
}

CallAudioService::CallAudioService(std::unique_ptr<AudioIo> audio, std::unique_ptr<AudioClock> clock,
                                   QObject* parent)
    : QObject(parent), _audio(std::move(audio)), _clock(std::move(clock)) {}

CallAudioService::~CallAudioService() {
  _stopPlayback();
  _audio->stopCapture();
}

QMetaObject::Connection CallAudioService::onMicData(QObject* context,
                                                    std::function<void(QByteArray)> handler) {
  return connect(this, &CallAudioService::micChunk, context, std::move(handler));
}

QCoro::Task<bool> CallAudioService::startVoiceRecording() {
  const QPointer<CallAudioService> alive(this);
  co_await stopAudioMessagePlayback();
  if (!alive) co_return false;
  const std::uint64_t attempt = ++_captureGeneration;
  _captureWanted = true;
  _oddByte.clear();
  // Tasks are made before they are awaited: this compiler destroys a temporary argument inside
  // a co_await expression twice.
  QCoro::Task<bool> opening = _audio->startCapture([alive, attempt](QByteArray chunk) {
    if (alive && alive->_captureGeneration == attempt) alive->_onChunk(std::move(chunk));
  });
  const bool started = co_await opening;
  if (!alive) co_return false;
  if (attempt != _captureGeneration) {
    // Stopped (or started again) while the device was opening: a microphone nobody listens to
    // must not stay open.
    if (started && !_captureWanted) _audio->stopCapture();
    co_return false;
  }
  if (!started) _captureWanted = false;
  co_return started;
}

QCoro::Task<void> CallAudioService::stopVoiceRecording() {
  ++_captureGeneration;
  _captureWanted = false;
  _oddByte.clear();
  _audio->stopCapture();
  co_return;
}

void CallAudioService::_onChunk(QByteArray chunk) {
  if (!_oddByte.isEmpty()) {
    chunk.prepend(_oddByte);
    _oddByte.clear();
  }
  if (chunk.size() % 2 != 0) {
    _oddByte = chunk.right(1);
    chunk.chop(1);
  }
  if (!chunk.isEmpty()) Q_EMIT micChunk(std::move(chunk), QPrivateSignal());
}

QCoro::Task<void> CallAudioService::playAudioMessage(QByteArray bytes, ProgressHandler onProgress,
                                                     CompletionHandler onComplete) {
  const QPointer<CallAudioService> alive(this);
  co_await stopAudioMessagePlayback();
  if (!alive) co_return;
  const std::uint64_t generation = ++_generation;

  QByteArray pcm = bytes;
  if (VoiceCodec::isCompressed(bytes)) {
    // A named future, not a temporary inside the co_await (see startVoiceRecording).
    QFuture<QByteArray> decoded = QtConcurrent::run([bytes] { return VoiceCodec::toPcm(bytes); });
    pcm = co_await decoded;
    if (!alive) co_return;
  }
  // Stopped or replaced while decoding: this playback is over, silently.
  if (generation != _generation) co_return;
  pcm.truncate(pcm.size() / 2 * 2);
  if (pcm.isEmpty()) {
    if (onComplete) onComplete();
    co_return;
  }
  _lengthMs = std::llround(double(pcm.size()) / VoiceCodec::kBytesPerSecond * 1000.0);
  if (_lengthMs == 0) {
    // Under a millisecond of audio: nothing to follow, it has played.
    if (onProgress) onProgress(1.0);
    if (onComplete && alive && generation == _generation) onComplete();
    co_return;
  }

  _isPlaying = true;
  _onProgress = std::move(onProgress);
  _onComplete = std::move(onComplete);
  _speakerEnded = false;
  _startedAt = _clock->now();
  _onSpeaker = _audio->startPlayback(pcm, [alive, generation] {
    if (!alive || generation != alive->_generation || !alive->_isPlaying) return;
    alive->_speakerEnded = true;
    alive->_finish();
  });
  _progressTimer = _clock->every(kProgressInterval, [alive, generation] {
    if (alive && generation == alive->_generation) alive->_tick();
  });
}

void CallAudioService::_tick() {
  if (!_isPlaying) {
    _progressTimer.reset();
    return;
  }
  const std::int64_t elapsedMs = (_clock->now() - _startedAt).count();
  double progress = 0;
  bool done = false;
  if (_onSpeaker) {
    const auto played = _audio->playedTime();
    const double playedMs = played ? double(played->count()) / 1000.0 : 0.0;
    progress = std::clamp(playedMs / double(_lengthMs), 0.0, 1.0);
    done = elapsedMs >= _lengthMs + kSpeakerEndGrace.count();
    // The end of the speaker's data completes the note; its played time alone does not.
    if (progress >= 1.0) progress = 0.999;
  } else {
    progress = std::clamp(double(elapsedMs) / double(_lengthMs), 0.0, 1.0);
    done = progress >= 1.0;
  }
  if (done) {
    _finish();
    return;
  }
  if (_onProgress) {
    const ProgressHandler handler = _onProgress;
    handler(progress);
  }
}

void CallAudioService::_finish() {
  const std::uint64_t generation = _generation;
  const ProgressHandler onProgress = std::exchange(_onProgress, nullptr);
  const CompletionHandler onComplete = std::exchange(_onComplete, nullptr);
  _isPlaying = false;
  _progressTimer.reset();
  const QPointer<CallAudioService> alive(this);
  if (onProgress) onProgress(1.0);
  // The progress handler may have started or stopped another playback: then this one is over.
  if (!alive || generation != _generation) return;
  if (onComplete) onComplete();
}

QCoro::Task<void> CallAudioService::stopAudioMessagePlayback() {
  _stopPlayback();
  co_return;
}

void CallAudioService::_stopPlayback() {
  // A decode still under way for an older playback finds the generation moved and stays silent.
  ++_generation;
  _isPlaying = false;
  _progressTimer.reset();
  _onProgress = nullptr;
  _onComplete = nullptr;
  _audio->stopPlayback();
}

QCoro::Task<void> CallAudioService::playDialTone() { co_return; }

}  // namespace brindamel
