// Conversions between voice-note audio (PCM16: signed 16-bit little-endian, mono, 16 kHz) and
// whatever interleaved format a sound device insists on. Rates are changed by linear
// interpolation, which is plenty for speech.
#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QList>

namespace brindamel {

// The format voice notes are recorded and played in.
QAudioFormat voiceAudioFormat();

// A rate changer that can be fed in pieces: the output of several calls equals that of one call
// on the joined input (up to rounding).
class LinearResampler final {
 public:
  LinearResampler(int inputRate, int outputRate);

  QList<float> process(const QList<float>& input);

 private:
  double _step;
  double _position = 0;  // of the next output sample, in input samples from this piece's start
  float _previous = 0;   // the last sample of the previous piece (index −1)
};

// Turns a device's recorded bytes into PCM16, keeping a partial frame and the resampler's state
// across chunks, so every result is a whole number of samples.
class CaptureConverter final {
 public:
  explicit CaptureConverter(const QAudioFormat& deviceFormat);

  QByteArray convert(const QByteArray& deviceBytes);

 private:
  QAudioFormat _format;
  QByteArray _partialFrame;
  LinearResampler _resampler;
};

// PCM16 as `deviceFormat` (each channel gets the same signal); a trailing odd byte is dropped.
QByteArray pcmToDeviceFormat(const QByteArray& pcm, const QAudioFormat& deviceFormat);

}  // namespace brindamel
