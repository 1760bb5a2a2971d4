// AudioIo: the sound devices as the voice notes need them. Audio crosses this interface as PCM16
// (signed 16-bit little-endian, mono, 16,000 samples per second) whatever the devices speak; an
// implementation converts where a device refuses that format.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace brindamel {

class AudioIo {
 public:
  // Receives a chunk of recorded PCM16, always a whole number of samples, on the UI event loop.
  using ChunkHandler = std::function<void(QByteArray chunk)>;
  // Called once when the device has taken the last of a playback's data.
  using EndHandler = std::function<void()>;

  virtual ~AudioIo() = default;

  // Opens the default microphone and hands its audio to `onChunk` until `stopCapture`. False when
  // there is no microphone or it cannot be opened; a capture already running is closed first.
  virtual QCoro::Task<bool> startCapture(ChunkHandler onChunk) = 0;
  // Closes the microphone; no chunk arrives afterwards. Nothing when none is open.
  virtual void stopCapture() = 0;

  // Plays `pcm` on the default output, replacing (and silencing) any playback still running, whose
  // end handler is then never called. False, and nothing played, when there is no output device.
  virtual bool startPlayback(QByteArray pcm, EndHandler onEnd) = 0;
  // How much of the current playback the device has played; none while nothing plays (a while
  // after the end, the device may be let go).
  virtual std::optional<std::chrono::microseconds> playedTime() const = 0;
  // Silences the current playback; its end handler is not called. Nothing when none runs.
  virtual void stopPlayback() = 0;
};

// For a process without sound devices: nothing records, nothing plays.
class NullAudioIo final : public AudioIo {
 public:
  QCoro::Task<bool> startCapture(ChunkHandler) override { co_return false; }
  void stopCapture() override {}
  bool startPlayback(QByteArray, EndHandler) override { return false; }
  std::optional<std::chrono::microseconds> playedTime() const override { return std::nullopt; }
  void stopPlayback() override {}
};

}  // namespace brindamel
