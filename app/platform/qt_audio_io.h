// QtAudioIo: the default microphone and speaker through Qt Multimedia (PulseAudio on Linux).
#pragma once

#include "platform/audio_conversion.h"
#include "platform/audio_io.h"

#include <QObject>
#include <QThread>

#include <cstdint>
#include <memory>

class QAudioSink;
class QBuffer;

namespace brindamel {

class CaptureWorker;

// Lives on the UI thread. Opens devices afresh for each capture and each playback, so a device
// plugged in or chosen as default meanwhile is the one used. The microphone is opened, read and
// closed on a thread of its own: opening a stream waits for the sound server's answer, which a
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
  void _onPlaybackState();

  QThread _captureThread;
  CaptureWorker* _capture = nullptr;  // lives on _captureThread
  // Counts captures: chunks and answers of a capture stopped or replaced since are dropped.
  std::uint64_t _captureRun = 0;
  ChunkHandler _onChunk;

  std::unique_ptr<QAudioSink> _sink;
  std::unique_ptr<QBuffer> _playing;
  EndHandler _onEnd;
  bool _ended = false;
};

}  // namespace brindamel
