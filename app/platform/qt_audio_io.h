// QtAudioIo: the default microphone and speaker through Qt Multimedia (PulseAudio on Linux).
#pragma once

#include "platform/audio_conversion.h"
#include "platform/audio_io.h"

#include <QObject>

#include <memory>

class QAudioSink;
class QAudioSource;
class QBuffer;

namespace brindamel {

// Lives on the UI thread. Opens devices afresh for each capture and each playback, so a device
// plugged in or chosen as default meanwhile is the one used.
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
  void _readCapture();
  void _onPlaybackState();

  std::unique_ptr<QAudioSource> _source;
  QIODevice* _sourceDevice = nullptr;  // owned by _source
  std::unique_ptr<CaptureConverter> _converter;
  ChunkHandler _onChunk;

  std::unique_ptr<QAudioSink> _sink;
  std::unique_ptr<QBuffer> _playing;
  EndHandler _onEnd;
  bool _ended = false;
};

}  // namespace brindamel
