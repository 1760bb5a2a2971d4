// Devices that refuse 16 kHz mono 16-bit: voice audio converted to their format and back keeps
// its length, pitch and level, whatever pieces the device hands over.
#include "media_platform_support.h"

#include "platform/audio_conversion.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

QAudioFormat formatOf(int rate, int channels, QAudioFormat::SampleFormat sampleFormat) {
  QAudioFormat format;
  format.setSampleRate(rate);
  format.setChannelCount(channels);
  format.setSampleFormat(sampleFormat);
  return format;
}

TEST(AudioConversion, ToneSurvivesTheDeviceFormatAndBack) {
  const struct {
    const char* name;
    QAudioFormat format;
  } rows[] = {
      {"voice format itself", voiceAudioFormat()},
      {"48 kHz stereo float", formatOf(48000, 2, QAudioFormat::Float)},
      {"44.1 kHz stereo 16-bit", formatOf(44100, 2, QAudioFormat::Int16)},
      {"8 kHz mono 8-bit", formatOf(8000, 1, QAudioFormat::UInt8)},
      {"22.05 kHz 6 channels 32-bit", formatOf(22050, 6, QAudioFormat::Int32)},
  };
  // 400 Hz stays below the 4 kHz that an 8 kHz device can carry.
  const QByteArray tone = testing::tonePcm(1.0, 400, 0.5);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray device = pcmToDeviceFormat(tone, row.format);
    // Within one voice sample: interpolation ends on the last sample, not after it.
    EXPECT_NEAR(double(device.size()) / row.format.bytesPerFrame(), row.format.sampleRate(),
                row.format.sampleRate() / 16000.0 + 1);

    // Handed over in pieces that split frames and samples.
    CaptureConverter converter(row.format);
    QByteArray back;
    for (qsizetype at = 0; at < device.size(); at += 1001) {
      const QByteArray chunk = converter.convert(device.mid(at, 1001));
      EXPECT_EQ(chunk.size() % 2, 0);
      back.append(chunk);
    }
    EXPECT_NEAR(back.size(), tone.size(), 8);
    EXPECT_NEAR(testing::zeroCrossingsPerSecond(back), 800, 8);
    EXPECT_NEAR(testing::peakLevel(back), 0.5, 0.02);
  }
}

TEST(AudioConversion, ResamplingInPiecesEqualsResamplingAtOnce) {
  QList<float> input;
  for (int i = 0; i < 4801; ++i) input.append(float((i * 37) % 200 - 100) / 100.0f);
  for (const auto& [from, to] : {std::pair{48000, 16000}, {44100, 16000}, {16000, 44100}}) {
    SCOPED_TRACE(from);
    LinearResampler whole(from, to);
    const QList<float> expected = whole.process(input);
    LinearResampler pieces(from, to);
    QList<float> actual;
    for (qsizetype at = 0; at < input.size(); at += 333) actual.append(pieces.process(input.mid(at, 333)));
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-4) << i;
  }
}

}  // namespace
}  // namespace brindamel
