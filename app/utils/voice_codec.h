// Voice-note audio: raw PCM16 (signed 16-bit little-endian, mono, 16 kHz) and the compact "QZA1"
// form that travels in chat messages: "QZA1", a 32-bit little-endian sample count N, then
// ceil(N / 2) bytes of 4-bit IMA ADPCM (sample 2k in the low nibble of byte 8 + k). The coder
// starts at predictor 0 and step index 0 and is never reset. Every device must read and write
// this form byte for byte.
#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>

namespace brindamel {

// Static, pure operations; safe on any thread. A trailing odd byte of PCM16 is always ignored.
class VoiceCodec final {
 public:
  VoiceCodec() = delete;

  static constexpr int kSampleRate = 16000;
  static constexpr int kBytesPerSecond = kSampleRate * 2;
  // The number of waveform bars the chat computes for each note.
  static constexpr int kWaveformBars = 160;

  // True when `bytes` holds at least 8 bytes and begins with "QZA1".
  static bool isCompressed(const QByteArray& bytes);

  // The compressed form of PCM16 `pcm` (8 + ceil(N / 2) bytes).
  static QByteArray encode(const QByteArray& pcm);

  // PCM16 of a compressed note: min(N, 2 × payload bytes) samples, so a header that claims more
  // than the payload holds stops at the payload's end. Any other array comes back as it is
  // (shared, not copied).
  static QByteArray toPcm(const QByteArray& bytes);

  // Playing time in whole microseconds: the header's N for a compressed note (even when the
  // payload is shorter), byte length / 2 samples otherwise.
  static std::chrono::microseconds durationOf(const QByteArray& bytes);

  // `bars` heights of PCM16 `pcm`, each in 0.08…1 (the square root of the bar's peak over the
  // loudest bar's), reading every fourth sample; all 0.1 for no samples. `bars` below 1 gives an
  // empty list.
  static QList<double> waveform(const QByteArray& pcm, int bars);

  // PCM16 about 1 / `factor` as long at the same pitch (overlap-add of 480-sample Hann frames,
  // output hop 240, each frame's start searched within ±128 samples for the best match). A factor
  // not above 1.01, or fewer than 960 samples, gives `pcm` back as it is. The output is built in a
  // ring of one frame, so memory beyond input and output stays a few kilobytes.
  static QByteArray speedUp(const QByteArray& pcm, double factor);
};

// Drawing helpers of the voice-note waveform control.
class VoiceWaveform final {
 public:
  VoiceWaveform() = delete;

  // Bar height shown while a note's waveform is not known.
  static constexpr double kPlaceholderBar = 0.15;

  // `source` stretched or squeezed to `count` bars: bar i is the largest source value in
  // [floor(i·L / count), max(ceil((i + 1)·L / count), start + 1)), clamped to the source, or 0 when
  // every value there is 0 or below. An empty source gives `count` placeholder bars; a count below
  // 1 gives an empty list.
  static QList<double> resample(const QList<double>& source, int count);
};

}  // namespace brindamel
