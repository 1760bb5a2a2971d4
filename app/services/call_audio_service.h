// CallAudioService: the process-wide audio service through which the chat records and plays voice
// notes (PCM16 or "QZA1" notes) and the call tones ask for their tone.
#pragma once

#include "platform/audio_io.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace brindamel {

// The service's sense of time: a monotonic clock and periodic ticks. Tests drive a virtual one.
class AudioClock {
 public:
  // Ticks until destroyed (destroying it from inside its own tick is allowed).
  class Ticker {
   public:
    virtual ~Ticker() = default;
  };

  virtual ~AudioClock() = default;
  virtual std::chrono::milliseconds now() const = 0;
  virtual std::unique_ptr<Ticker> every(std::chrono::milliseconds interval,
                                        std::function<void()> onTick) = 0;
};

// The steady clock and QTimer ticks on the calling thread's event loop.
std::unique_ptr<AudioClock> makeSteadyAudioClock();

// UI thread only. One playback at a time: a newer playback, or a stop, silences the older one and
// suppresses its callbacks.
class CallAudioService final : public QObject {
  Q_OBJECT

 public:
  using ProgressHandler = std::function<void(double progress)>;  // 0…1
  using CompletionHandler = std::function<void()>;

  static constexpr std::chrono::milliseconds kProgressInterval{100};

  // Made on first use with the default sound devices, never destroyed.
  static CallAudioService& instance();

  CallAudioService(std::unique_ptr<AudioIo> audio, std::unique_ptr<AudioClock> clock,
                   QObject* parent = nullptr);
  ~CallAudioService() override;

  // Subscribes `handler` to the microphone's PCM16 chunks (always whole samples) while `context`
  // lives; disconnect the returned connection to cancel.
  QMetaObject::Connection onMicData(QObject* context, std::function<void(QByteArray chunk)> handler);

  // Stops note playback, then opens the microphone. True when capture started; false when there
  // is no microphone, or when `stopVoiceRecording` came before the microphone opened (it is then
  // closed at once, so it never stays open unseen).
  QCoro::Task<bool> startVoiceRecording();
  // Closes the microphone; no chunk arrives afterwards.
  QCoro::Task<void> stopVoiceRecording();

  // Stops any playback, decodes a "QZA1" note on a worker (other bytes are PCM16) and plays it.
  // Completes once playback has begun or was refused. `onProgress` follows the time the speaker
  // has played (the clock when there is no speaker); `onComplete` comes once, at the end of the
  // data, or at once for audio too short to last a millisecond. A playback stopped or replaced
  // before its end calls neither again.
  QCoro::Task<void> playAudioMessage(QByteArray bytes, ProgressHandler onProgress = {},
                                     CompletionHandler onComplete = {});
  QCoro::Task<void> stopAudioMessagePlayback();

  // The call tones stay silent on the desktop; completes at once.
  QCoro::Task<void> playDialTone();

  bool isPlaying() const { return _isPlaying; }

 Q_SIGNALS:
  void micChunk(QByteArray chunk, QPrivateSignal);

 private:
  void _onChunk(QByteArray chunk);
  void _tick();
  void _finish();
  void _stopPlayback();

  std::unique_ptr<AudioIo> _audio;
  std::unique_ptr<AudioClock> _clock;

  std::uint64_t _captureGeneration = 0;
  bool _captureWanted = false;
  QByteArray _oddByte;  // half a sample held back until its other half arrives

  std::unique_ptr<AudioClock::Ticker> _progressTimer;
  bool _isPlaying = false;
  std::uint64_t _generation = 0;
  ProgressHandler _onProgress;
  CompletionHandler _onComplete;
  std::chrono::milliseconds _startedAt{0};
  std::int64_t _lengthMs = 0;
  bool _onSpeaker = false;
  bool _speakerEnded = false;
};

}  // namespace brindamel
