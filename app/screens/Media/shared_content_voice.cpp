#include "screens/Media/shared_content_voice.h"

#include "utils/voice_codec.h"

#include <QtEndian>

#include <cstdint>

namespace brindamel::shared_content {
namespace {

constexpr int kHeaderBytes = 44;
constexpr quint16 kPcmFormat = 1;
constexpr quint16 kChannels = 1;
constexpr quint16 kBitsPerSample = 16;

void put32(QByteArray& out, quint32 value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  out.append(bytes, 4);
}

void put16(QByteArray& out, quint16 value) {
  char bytes[2];
  qToLittleEndian(value, bytes);
  out.append(bytes, 2);
}

}  // namespace

QByteArray voiceNoteAsWav(const QByteArray& stored) {
  const QByteArray pcm = VoiceCodec::toPcm(stored);
  // Whole samples only; the sizes of the header are 32-bit, far above any note's.
  const auto dataBytes = static_cast<quint32>(pcm.size() & ~qsizetype(1));
  QByteArray wav;
  wav.reserve(kHeaderBytes + qsizetype(dataBytes));
  wav.append("RIFF", 4);
  put32(wav, 36 + dataBytes);
  wav.append("WAVE", 4);
  wav.append("fmt ", 4);
  put32(wav, 16);
  put16(wav, kPcmFormat);
  put16(wav, kChannels);
  put32(wav, VoiceCodec::kSampleRate);
  put32(wav, VoiceCodec::kBytesPerSecond);
  put16(wav, kChannels * kBitsPerSample / 8);
  put16(wav, kBitsPerSample);
  wav.append("data", 4);
  put32(wav, dataBytes);
  wav.append(pcm.constData(), qsizetype(dataBytes));
  return wav;
}

}  // namespace brindamel::shared_content
