#include "platform/audio_conversion.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brindamel {

namespace {

constexpr int kVoiceRate = 16000;

float readSample(const char* p, QAudioFormat::SampleFormat format) {
  switch (format) {
    case QAudioFormat::UInt8: return (static_cast<unsigned char>(*p) - 128) / 128.0f;
    case QAudioFormat::Int16: {
      qint16 v;
      std::memcpy(&v, p, sizeof v);
      return v / 32768.0f;
    }
    case QAudioFormat::Int32: {
      qint32 v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v / 2147483648.0);
    }
    case QAudioFormat::Float: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case QAudioFormat::Unknown:
    case QAudioFormat::NSampleFormats: break;
  }
  return 0;
}

void writeSample(char* p, float value, QAudioFormat::SampleFormat format) {
  const float v = std::clamp(value, -1.0f, 1.0f);
  switch (format) {
    case QAudioFormat::UInt8:
      *p = static_cast<char>(std::clamp(std::lround(v * 128.0f) + 128, 0L, 255L));
      return;
    case QAudioFormat::Int16: {
      const auto s = static_cast<qint16>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
      std::memcpy(p, &s, sizeof s);
      return;
    }
    case QAudioFormat::Int32: {
      const auto s = static_cast<qint32>(
          std::clamp(std::llround(double(v) * 2147483648.0), -2147483648LL, 2147483647LL));
      std::memcpy(p, &s, sizeof s);
      return;
    }
    case QAudioFormat::Float: std::memcpy(p, &v, sizeof v); return;
    case QAudioFormat::Unknown:
    case QAudioFormat::NSampleFormats: return;
  }
}

bool isVoiceFormat(const QAudioFormat& format) {
  return format.sampleRate() == kVoiceRate && format.channelCount() == 1 &&
         format.sampleFormat() == QAudioFormat::Int16;
}

}  // namespace

QAudioFormat voiceAudioFormat() {
  QAudioFormat format;
  format.setSampleRate(kVoiceRate);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  return format;
}

LinearResampler::LinearResampler(int inputRate, int outputRate)
    : _step(outputRate > 0 && inputRate > 0 ? double(inputRate) / outputRate : 1.0) {}

QList<float> LinearResampler::process(const QList<float>& input) {
  const qsizetype n = input.size();
  QList<float> output;
  if (n == 0) return output;
  output.reserve(qsizetype(n / _step) + 2);
  while (_position <= double(n - 1)) {
    const double floorPosition = std::floor(_position);
    const auto i = static_cast<qsizetype>(floorPosition);
    const double fraction = _position - floorPosition;
    const float a = i < 0 ? _previous : input[i];
    const float b = i + 1 < n ? input[i + 1] : a;
    output.append(static_cast<float>(a + (b - a) * fraction));
    _position += _step;
  }
  _position -= double(n);
  _previous = input[n - 1];
  return output;
}

CaptureConverter::CaptureConverter(const QAudioFormat& deviceFormat)
    : _format(deviceFormat), _resampler(deviceFormat.sampleRate(), kVoiceRate) {}

QByteArray CaptureConverter::convert(const QByteArray& deviceBytes) {
  const int frameBytes = _format.bytesPerFrame();
  if (frameBytes <= 0) return {};
  _partialFrame.append(deviceBytes);
  const qsizetype frames = _partialFrame.size() / frameBytes;
  const qsizetype usedBytes = frames * frameBytes;
  if (isVoiceFormat(_format)) {
    // The usual case: the device speaks PCM16 already; only whole samples leave.
    QByteArray whole = _partialFrame.left(usedBytes);
    _partialFrame.remove(0, usedBytes);
    return whole;
  }
  const int channels = std::max(1, _format.channelCount());
  const int sampleBytes = _format.bytesPerSample();
  QList<float> mono;
  mono.reserve(frames);
  const char* data = _partialFrame.constData();
  for (qsizetype f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      sum += readSample(data + f * frameBytes + c * sampleBytes, _format.sampleFormat());
    }
    mono.append(sum / channels);
  }
  _partialFrame.remove(0, usedBytes);
  const QList<float> resampled = _resampler.process(mono);
  QByteArray out(resampled.size() * 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < resampled.size(); ++i) {
    const float v = std::clamp(resampled[i], -1.0f, 1.0f);
    const auto s = static_cast<qint16>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
    qToLittleEndian(s, out.data() + 2 * i);
  }
  return out;
}

QByteArray pcmToDeviceFormat(const QByteArray& pcm, const QAudioFormat& deviceFormat) {
  const qsizetype samples = pcm.size() / 2;
  if (isVoiceFormat(deviceFormat)) return pcm.left(samples * 2);
  QList<float> mono;
  mono.reserve(samples);
  for (qsizetype i = 0; i < samples; ++i) {
    mono.append(qFromLittleEndian<qint16>(pcm.constData() + 2 * i) / 32768.0f);
  }
  LinearResampler resampler(kVoiceRate, deviceFormat.sampleRate());
  const QList<float> resampled = resampler.process(mono);
  const int channels = std::max(1, deviceFormat.channelCount());
  const int sampleBytes = deviceFormat.bytesPerSample();
  const int frameBytes = deviceFormat.bytesPerFrame();
  QByteArray out(resampled.size() * frameBytes, Qt::Uninitialized);
  for (qsizetype f = 0; f < resampled.size(); ++f) {
    for (int c = 0; c < channels; ++c) {
      writeSample(out.data() + f * frameBytes + c * sampleBytes, resampled[f],
                  deviceFormat.sampleFormat());
    }
  }
  return out;
}

}  // namespace brindamel
