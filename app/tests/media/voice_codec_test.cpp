/*
 * Checks the 4-bit voice codec, its waveform bars and its speed-up against fixed bytes, edge cases
 * and two yardsticks: Python's audioop for the codes and a plain overlap-add routine for the
 * speed-up. Audio here is 16-bit PCM at 16 kHz; a compressed note is an 8-byte header, QZA1 and a
 * little-endian sample count, followed by two codes a byte, low nibble first. Where input must
 * come back unchanged, data pointers are compared, so an equal copy fails too.
 */
#include "utils/voice_codec.h"

#include "media_test_support.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace brindamel {
namespace {

using testing::noisePcm;
using testing::pcmOf;
using testing::runTool;
using testing::samplesOf;
using testing::sinePcm;

QByteArray compressed(quint32 claimedSamples, QByteArray payload) {
  QByteArray note("QZA1....");
  qToLittleEndian<quint32>(claimedSamples, note.data() + 4);
  return note + payload;
}

TEST(VoiceCodec, KnownVectorBothWays) {
  const QByteArray pcm = pcmOf({0, 1000, -1000, 32767, -32768, 0, 500});
  const QByteArray note = VoiceCodec::encode(pcm);
  // Seven samples give the count 07000000 and four bytes of codes, the last high nibble being
  // padding. For the second sample, code 7 at the smallest step size, 7, decodes to 0 + 7 + 3 + 1
  // = 11 instead of 1000: the step has yet to grow.
  EXPECT_EQ(note.toHex(), "515a413107000000707f2f07");
  EXPECT_EQ(samplesOf(VoiceCodec::toPcm(note)), (QList<int>{0, 11, -19, 44, -92, 5, 271}));
}

TEST(VoiceCodec, FormatEdgeCases) {
  const QByteArray empty = VoiceCodec::encode({});
  EXPECT_EQ(empty, QByteArray("QZA1\0\0\0\0", 8));
  EXPECT_TRUE(VoiceCodec::toPcm(empty).isEmpty());
  EXPECT_EQ(VoiceCodec::durationOf(empty).count(), 0);

  const QByteArray three = VoiceCodec::encode(pcmOf({3000, -3000, 3000}));
  ASSERT_EQ(three.size(), 10);
  EXPECT_EQ(static_cast<unsigned char>(three[9]) >> 4, 0);
  // A seventh byte is half a sample and is ignored.
  EXPECT_EQ(VoiceCodec::encode(pcmOf({3000, -3000, 3000}) + "x"), three);

  const QByteArray silence = VoiceCodec::encode(QByteArray(2000, '\0'));
  EXPECT_TRUE(std::all_of(silence.begin() + 8, silence.end(), [](char c) { return c == 0; }));
  EXPECT_EQ(VoiceCodec::toPcm(silence), QByteArray(2000, '\0'));

  const QByteArray notANote("QZA1abc", 7);
  EXPECT_FALSE(VoiceCodec::isCompressed(notANote));
  EXPECT_EQ(VoiceCodec::toPcm(notANote).constData(), notANote.constData());  // shared, no copy
  // Without a full header the bytes count as raw PCM: 7 bytes hold 3 samples, and 187.5 µs is cut
  // to 187.
  EXPECT_EQ(VoiceCodec::durationOf(notANote).count(), 3 * 1'000'000 / 16'000);

  // The payload limits what is decoded, 100 bytes to 200 samples or 400 bytes, while the duration
  // follows the header alone: 1000 samples are 62,500 µs.
  const QByteArray truncated = compressed(1000, QByteArray(100, '\x11'));
  EXPECT_EQ(VoiceCodec::toPcm(truncated).size(), 400);
  EXPECT_EQ(VoiceCodec::durationOf(truncated).count(), 1000 * 1'000'000 / 16'000);

  EXPECT_EQ(VoiceCodec::durationOf(compressed(16000, {})).count(), 1'000'000);
  EXPECT_EQ(VoiceCodec::durationOf(QByteArray(48000, '\0')).count(), 1'500'000);
}

TEST(VoiceCodec, RoundTripKeepsCountAndStaysInRange) {
  QList<int> square;
  for (int i = 0; i < 4000; ++i) square.append((i / 8) % 2 ? 32767 : -32768);
  for (const QByteArray& pcm : {noisePcm(10001, 7), pcmOf(square), sinePcm(16000, 440, 20000)}) {
    const QByteArray decoded = VoiceCodec::toPcm(VoiceCodec::encode(pcm));
    EXPECT_EQ(decoded.size(), pcm.size() / 2 * 2);
  }
  // A smooth signal comes back close to itself once the step size has adapted.
  const QList<int> original = samplesOf(sinePcm(16000, 440, 12000));
  const QList<int> decoded = samplesOf(VoiceCodec::toPcm(VoiceCodec::encode(pcmOf(original))));
  int worst = 0;
  for (qsizetype i = 400; i < original.size(); ++i) worst = std::max(worst, std::abs(original[i] - decoded[i]));
  EXPECT_LT(worst, 600);
}

// Python's audioop is an independent IMA ADPCM coder with the same state rules; it packs the
// first sample of each byte in the high nibble.
QByteArray swapNibbles(QByteArray codes) {
  for (char& c : codes) {
    // As a signed char, 0xf2 >> 4 would drag the sign bits along and spoil the result; unsigned,
    // 0x2f turns into 0xf2 and back.
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>((b << 4) | (b >> 4));
  }
  return codes;
}

// Whether python3 runs here with its audioop module (gone from newer Pythons): without them there
// is nothing to compare with.
bool audioopAvailable() {
  const auto run = runTool(QStringLiteral("python3"),
                           {QStringLiteral("-c"), QStringLiteral("import sys, warnings\nwarnings.simplefilter('ignore')\n"
                                                                 "try:\n    import audioop\nexcept ImportError:\n"
                                                                 "    sys.exit(77)\n")});
  // Only 77, the script's own code for a missing module, means unavailable; another failure code
  // goes on to the comparison, where audioop() can report it.
  return run && run->exitCode != 77;
}

// What audioop's `call` makes of `input`; a failure of the test when it breaks.
std::optional<QByteArray> audioop(const char* call, const QByteArray& input) {
  // State None starts audioop from predictor 0 and step index 0, as a note does. Each call returns
  // the data and the new state, of which [0] keeps the data.
  const QString script = QStringLiteral(
                             "import sys, warnings\nwarnings.simplefilter('ignore')\nimport audioop\n"
                             "data = sys.stdin.buffer.read()\nsys.stdout.buffer.write(audioop.%1(data, "
                             "2, None)[0])\n")
                             .arg(QLatin1String(call));
  const auto run = runTool(QStringLiteral("python3"), {QStringLiteral("-c"), script}, input);
  if (!run) {
    ADD_FAILURE() << "audioop." << call << " did not end within 30 s";
    return std::nullopt;
  }
  if (run->exitCode != 0) {
    ADD_FAILURE() << "audioop." << call << " ended with " << run->exitCode << ": " << run->err.toStdString();
    return std::nullopt;
  }
  return run->out;
}

TEST(VoiceCodec, AgreesWithPythonAudioop) {
  QList<int> square;
  for (int i = 0; i < 6000; ++i) square.append((i / 20) % 2 ? 32767 : -32768);
  const struct {
    const char* name;
    QByteArray pcm;
  } cases[] = {{"sine", sinePcm(16000, 523.25, 15000)},
               {"noise", noisePcm(16000, 42)},
               {"full-scale square", pcmOf(square)}};
  if (!audioopAvailable()) GTEST_SKIP() << "python3 with audioop is not available";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray ours = VoiceCodec::encode(c.pcm);
    const auto theirs = audioop("lin2adpcm", c.pcm);
    ASSERT_TRUE(theirs);
    // audioop knows no header, so the first 8 bytes are cut off. The even sample counts matter: an
    // odd last code would have no partner in its byte.
    EXPECT_EQ(swapNibbles(ours.mid(8)), *theirs);
    const auto decoded = audioop("adpcm2lin", swapNibbles(ours.mid(8)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(VoiceCodec::toPcm(ours), *decoded);
  }
}

TEST(VoiceCodec, Waveform) {
  // No audio and silent audio differ: empty input gives 0.1 everywhere, silence the floor of 0.08.
  EXPECT_EQ(VoiceCodec::waveform({}, 160), QList<double>(160, 0.1));
  EXPECT_EQ(VoiceCodec::waveform(QByteArray(32000, '\0'), 160), QList<double>(160, 0.08));

  // Two bars of 8 samples: only every fourth sample is read, and |−32768| is 32768.
  const QList<double> bars =
      VoiceCodec::waveform(pcmOf({-32768, 0, 0, 0, 0, 0, 0, 0, 8192, 30000, 0, 0, 0, 0, 0, 0}), 2);
  // The 30000 stands at index 9, between the read indices 8 and 12. The second bar has a quarter
  // of the first one's level, and the square root of 0.25 is 0.5.
  EXPECT_EQ(bars, (QList<double>{1.0, 0.5}));

  // Fewer samples than bars: one sample a bar, the bars past the end at the floor.
  const QList<double> few = VoiceCodec::waveform(pcmOf({1000, 1000, 1000}), 5);
  EXPECT_EQ(few, (QList<double>{1.0, 1.0, 1.0, 0.08, 0.08}));
}

// The speed-up as plainly described: whole real copy, whole accumulators.
QByteArray referenceSpeedUp(const QByteArray& pcm, double factor) {
  const QList<int> samples = samplesOf(pcm);
  const std::vector<double> x(samples.begin(), samples.end());
  const qsizetype n = static_cast<qsizetype>(x.size());
  // Frames are read about every ha samples and written every 240: a factor of 1.5 gives 360, and
  // 1.27 gives 304.8, rounded to 305.
  const qsizetype ha = std::lround(240 * factor);
  const qsizetype capacity = static_cast<qsizetype>(std::ceil(n / factor)) + 480;
  std::vector<double> sums(capacity, 0.0), weights(capacity, 0.0), w(480);
  for (int k = 0; k < 480; ++k) w[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / 479);
  qsizetype prev = 0, frames = 0;
  // 608 is the window of 480 plus the search reach of 128, so a frame shifted furthest still ends
  // inside the input.
  for (qsizetype i = 0; i * ha + 608 < n; ++i, ++frames) {
    const qsizetype e = i * ha;
    qsizetype p = e;
    if (i >= 1) {
      double best = -1;
      bool any = false;
      for (int d = -128; d <= 128; d += 4) {
        const qsizetype q = e + d;
        if (q < 0 || q + 240 >= n || prev + 480 >= n) continue;
        double score = 0;
        // Compares the candidate's first half with the second half of the frame copied before,
        // which it will overlap in the output; the best match keeps the waves in phase.
        for (int k = 0; k < 240; k += 2) score += x[q + k] * x[prev + 240 + k];
        // The flag lets the first candidate win even with a score below -1; on a tie the earlier
        // offset stays.
        if (!any || score > best) {
          best = score;
          p = q;
          any = true;
        }
      }
    }
    for (qsizetype k = 0; k < 480 && i * 240 + k < capacity; ++k) {
      sums[i * 240 + k] += x[p + k] * w[k];
      weights[i * 240 + k] += w[k];
    }
    // The next search must continue from what was really copied, not from the nominal position e.
    prev = p;
  }
  const qsizetype m = std::min(frames * 240 + 240, capacity);
  QList<int> out(m);
  for (qsizetype i = 0; i < m; ++i) {
    // The window is 0 at its ends, so the first output sample has no weight at all and would be 0
    // / 0.
    const double v = weights[i] > 1e-6 ? sums[i] / weights[i] : 0.0;
    out[i] = static_cast<int>(std::clamp(std::round(v), -32768.0, 32767.0));
  }
  return pcmOf(out);
}

TEST(VoiceCodec, SpeedUpLengths) {
  const QByteArray second = noisePcm(16000, 3);
  const QByteArray short959 = noisePcm(959, 4);
  const struct {
    const char* name;
    QByteArray pcm;
    double factor;
    // At 2 the input step is 480, and i * 480 + 608 < 16000 holds for i = 0 to 32: 33 frames give
    // 33 * 240 + 240 = 8160.
    qsizetype samples;
  } cases[] = {{"16000 at 2", second, 2.0, 8160},
               {"16000 at 1.5", second, 1.5, 10560},
               {"960 at 2: one frame", noisePcm(960, 5), 2.0, 480}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray out = VoiceCodec::speedUp(c.pcm, c.factor);
    EXPECT_EQ(out.size(), 2 * c.samples);
    EXPECT_EQ(samplesOf(out).value(0, -1), 0);  // the window's first weight is 0
  }
  for (double factor : {1.0, 1.01}) {
    EXPECT_EQ(VoiceCodec::speedUp(second, factor).constData(), second.constData());
  }
  // One sample less than the 960 above is too short to speed up and comes back as it is.
  EXPECT_EQ(VoiceCodec::speedUp(short959, 2.0).constData(), short959.constData());
}

TEST(VoiceCodec, StreamedSpeedUpMatchesPlainReference) {
  for (double factor : {1.5, 2.0, 1.27}) {
    SCOPED_TRACE(factor);
    const QByteArray noise = noisePcm(20011, 11);
    EXPECT_EQ(VoiceCodec::speedUp(noise, factor), referenceSpeedUp(noise, factor));
    const QByteArray tone = sinePcm(16000, 300, 9000);
    EXPECT_EQ(VoiceCodec::speedUp(tone, factor), referenceSpeedUp(tone, factor));
  }
}

TEST(VoiceCodec, SpeedUpKeepsPitch) {
  auto crossingsPerSecond = [](const QByteArray& pcm) {
    const QList<int> s = samplesOf(pcm);
    int crossings = 0;
    for (qsizetype i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return crossings * 16000.0 / s.size();
  };
  const QByteArray tone = sinePcm(32000, 440, 12000);
  const QByteArray fast = VoiceCodec::speedUp(tone, 2.0);
  // A 440 Hz tone crosses zero 880 times a second, so the 5% allowed is 44; plainly skipping every
  // second sample would double the rate to 1760.
  EXPECT_NEAR(crossingsPerSecond(fast), crossingsPerSecond(tone), 0.05 * 880);
}

TEST(VoiceWaveform, Resample) {
  QList<double> source(160);
  for (int i = 0; i < 160; ++i) source[i] = (i % 7) / 10.0;

  const QList<double> squeezed = VoiceWaveform::resample(source, 40);
  ASSERT_EQ(squeezed.size(), 40);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(squeezed[i], *std::max_element(source.begin() + 4 * i, source.begin() + 4 * i + 4));
  }
  const QList<double> stretched = VoiceWaveform::resample(source, 320);
  ASSERT_EQ(stretched.size(), 320);
  for (int i = 0; i < 320; ++i) EXPECT_EQ(stretched[i], source[i / 2]);

  EXPECT_EQ(VoiceWaveform::resample({}, 3), QList<double>(3, 0.15));
  EXPECT_TRUE(VoiceWaveform::resample(source, 0).isEmpty());
  EXPECT_EQ(VoiceWaveform::resample({-0.5, -1.0}, 1), QList<double>{0.0});
  // Uneven ratios still cover every source bar.
  EXPECT_EQ(VoiceWaveform::resample({0.1, 0.9, 0.2}, 2), (QList<double>{0.9, 0.9}));
}

}  // namespace
}  // namespace brindamel
