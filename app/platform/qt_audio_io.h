// QtAudioIo: the default microphone and speaker through Qt Multimedia (PulseAudio on Linux).
#pragma once

#include "platform/audio_conversion.h"
#include "platform/audio_io.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>

namespace brindamel {

class CaptureWorker;
class PlaybackWorker;

// Lives on the UI thread. Opens devices afresh for each capture and each playback, so a device
// plugged in or chosen as default meanwhile is the one used. The streams are opened, fed and
// closed on a thread of their own: opening one waits for the sound server's answer, which a
// busy machine or server gives only after hundreds of milliseconds.
class QtAudioIo final : public QObject, public AudioIo {
  Q_OBJECT

 public:
  explicit QtAudioIo(QObject* parent = nullptr);
  ~QtAudioIo() override;

  QCoro::Task<bool> startCapture(ChunkHandler onChunk) override;
  void stopCapture() override;
  bool startPlayback(QByteArray pcm, EndHandler onEnd) override;
  std::optional<std::chrono::microseconds> playedTime() const override;
  void stopPlayback() override;

 private:
  QThread _soundThread;
  CaptureWorker* _capture = nullptr;    // lives on _soundThread
  PlaybackWorker* _playback = nullptr;  // lives on _soundThread
  // Count captures and playbacks: what a stopped or replaced one still reports is dropped.
  std::uint64_t _captureRun = 0;
  std::uint64_t _playbackRun = 0;
  ChunkHandler _onChunk;
  EndHandler _onEnd;
  bool _playbackHeld = false;  // a playback's stream is open or opening
  // Written by the sound thread as the device plays.
  std::shared_ptr<std::atomic<qint64>> _playedUs;
};

}  // namespace brindamel
