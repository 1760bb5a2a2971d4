#include "utils/voice_codec.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace brindamel {
namespace {

constexpr char kMagic[4] = {'Q', 'Z', 'A', '1'};
constexpr qsizetype kHeaderSize = 8;

// The standard IMA ADPCM tables.
constexpr std::array<int, 89> kStepSizes = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> kIndexSteps = {-1, -1, -1, -1, 2, 4, 6, 8};

// Speed-up geometry: 30 ms frames, half-frame output hop, ±128 samples of search.
constexpr int kFrame = 480;
constexpr int kHop = 240;
constexpr int kSearch = 128;
constexpr int kSearchStride = 4;

inline qint16 sampleAt(const char* data, qsizetype index) {
  return qFromLittleEndian<qint16>(data + 2 * index);
}

// One coder step shared by both directions, so the encoder's predictor follows the decoder's
// output sample for sample.
struct AdpcmState {
  int predictor = 0;
  int index = 0;

  void apply(int code) {
    const int step = kStepSizes[index];
    int delta = step >> 3;
    if (code & 4) delta += step;
    if (code & 2) delta += step >> 1;
    if (code & 1) delta += step >> 2;
    predictor = (code & 8) ? std::max(predictor - delta, -32768) : std::min(predictor + delta, 32767);
    index = std::clamp(index + kIndexSteps[code & 7], 0, 88);
  }

  // The same steps as apply(), written without branches: the code bits of a voice waveform are
  // close to random, so branches would mostly be mispredicted.
  int encode(int sample) {
    const int step = kStepSizes[index];
    int diff = sample - predictor;
    const int sign = diff < 0 ? 8 : 0;
    diff = diff < 0 ? -diff : diff;
    int delta = step >> 3;
    const int whole = diff >= step ? 4 : 0;
    diff -= whole ? step : 0;
    delta += whole ? step : 0;
    const int half = diff >= (step >> 1) ? 2 : 0;
    diff -= half ? step >> 1 : 0;
    delta += half ? step >> 1 : 0;
    const int quarter = diff >= (step >> 2) ? 1 : 0;
    delta += quarter ? step >> 2 : 0;
    const int magnitude = whole | half | quarter;
    predictor = sign ? std::max(predictor - delta, -32768) : std::min(predictor + delta, 32767);
    // kIndexSteps[magnitude] without a second table load in the chain.
    index = std::clamp(index + ((magnitude & 4) ? 2 * (magnitude & 3) + 2 : -1), 0, 88);
    return sign | magnitude;
  }
};

const std::array<double, kFrame>& hannWindow() {
  static const std::array<double, kFrame> window = [] {
    std::array<double, kFrame> w{};
    for (int k = 0; k < kFrame; ++k) {
      w[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / (kFrame - 1));
    }
    return w;
  }();
  return window;
}

}  // namespace

bool VoiceCodec::isCompressed(const QByteArray& bytes) {
  return bytes.size() >= kHeaderSize && std::equal(kMagic, kMagic + 4, bytes.constData());
}

QByteArray VoiceCodec::encode(const QByteArray& pcm) {
  const qsizetype count = pcm.size() / 2;
  QByteArray out(kHeaderSize + (count + 1) / 2, '\0');
  char* data = out.data();
  std::copy(kMagic, kMagic + 4, data);
  qToLittleEndian<quint32>(static_cast<quint32>(count), data + 4);
  auto* codes = reinterpret_cast<unsigned char*>(data + kHeaderSize);
  const char* in = pcm.constData();
  AdpcmState state;
  for (qsizetype i = 0; i < count; ++i) {
    const int code = state.encode(sampleAt(in, i));
    codes[i / 2] |= static_cast<unsigned char>((i & 1) ? code << 4 : code);
  }
  return out;
}

QByteArray VoiceCodec::toPcm(const QByteArray& bytes) {
  if (!isCompressed(bytes)) return bytes;
  const quint32 claimed = qFromLittleEndian<quint32>(bytes.constData() + 4);
  const qsizetype count = std::min<qsizetype>(claimed, 2 * (bytes.size() - kHeaderSize));
  QByteArray out(2 * count, Qt::Uninitialized);
  char* data = out.data();
  const auto* codes = reinterpret_cast<const unsigned char*>(bytes.constData() + kHeaderSize);
  AdpcmState state;
  for (qsizetype i = 0; i < count; ++i) {
    const int code = (i & 1) ? codes[i / 2] >> 4 : codes[i / 2] & 0x0F;
    state.apply(code);
    qToLittleEndian<qint16>(static_cast<qint16>(state.predictor), data + 2 * i);
  }
  return out;
}

std::chrono::microseconds VoiceCodec::durationOf(const QByteArray& bytes) {
  const qint64 count = isCompressed(bytes) ? qFromLittleEndian<quint32>(bytes.constData() + 4)
                                           : bytes.size() / 2;
  return std::chrono::microseconds(count * 1'000'000 / kSampleRate);
}

QList<double> VoiceCodec::waveform(const QByteArray& pcm, int bars) {
  if (bars < 1) return {};
  const qsizetype count = pcm.size() / 2;
  if (count == 0) return QList<double>(bars, 0.1);
  const qsizetype per = std::max<qsizetype>(count / bars, 1);
  const char* data = pcm.constData();
  QList<int> peaks(bars, 0);
  int overall = 1;
  for (int b = 0; b < bars; ++b) {
    const qsizetype end = std::min(count, (b + 1) * per);
    int peak = 0;
    for (qsizetype i = b * per; i < end; i += 4) peak = std::max(peak, std::abs(int{sampleAt(data, i)}));
    peaks[b] = peak;
    overall = std::max(overall, peak);
  }
  QList<double> result(bars);
  for (int b = 0; b < bars; ++b) {
    result[b] = std::max(0.08, std::sqrt(static_cast<double>(peaks[b]) / overall));
  }
  return result;
}

QByteArray VoiceCodec::speedUp(const QByteArray& pcm, double factor) {
  if (!std::isfinite(factor) || !(factor > 1.01)) return pcm;
  const qsizetype n = pcm.size() / 2;
  if (n < 2 * kFrame) return pcm;

  // Hops beyond the input all mean "one frame"; capping keeps the arithmetic in range.
  const qsizetype inputHop =
      static_cast<qsizetype>(std::llround(std::min(kHop * factor, static_cast<double>(n))));
  const qsizetype capacity = static_cast<qsizetype>(std::ceil(n / factor)) + kFrame;
  // Frames i with i·Ha + 608 < n: the last one still has its whole search window inside.
  const qsizetype lastReach = kFrame + kSearch;
  const qsizetype frames = (n - lastReach + inputHop - 1) / inputHop;
  const qsizetype outCount = std::min(frames * kHop + kHop, capacity);

  const char* in = pcm.constData();
  // The search reads samples in place; on a big-endian host they are swapped into one copy.
  QList<qint16> swapped;
  const qint16* samples = nullptr;
  if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
    if (reinterpret_cast<quintptr>(in) % alignof(qint16) == 0) samples = reinterpret_cast<const qint16*>(in);
  }
  if (samples == nullptr) {
    swapped.resize(n);
    for (qsizetype i = 0; i < n; ++i) swapped[i] = sampleAt(in, i);
    samples = swapped.constData();
  }
  const auto& window = hannWindow();
  QByteArray out(2 * outCount, Qt::Uninitialized);
  char* outData = out.data();

  // Output sample m is final once the frame starting after it has been added, so a ring of one
  // frame of sums and weights is enough; additions happen in the same order as over whole
  // accumulators, so the result is the same to the bit.
  std::array<double, kFrame> sums{};
  std::array<double, kFrame> weights{};
  qsizetype emitted = 0;
  auto emitUpTo = [&](qsizetype end) {
    for (; emitted < end; ++emitted) {
      const qsizetype slot = emitted % kFrame;
      const double value = weights[slot] > 1e-6 ? sums[slot] / weights[slot] : 0.0;
      const double rounded = std::clamp(std::round(value), -32768.0, 32767.0);
      qToLittleEndian<qint16>(static_cast<qint16>(rounded), outData + 2 * emitted);
      sums[slot] = 0.0;
      weights[slot] = 0.0;
    }
  };

  qsizetype previous = 0;
  for (qsizetype i = 0; i < frames; ++i) {
    const qsizetype nominal = i * inputHop;
    qsizetype start = nominal;
    if (i >= 1 && previous + kFrame < n) {
      // The score is a sum of 120 products of 16-bit samples: every partial sum is an integer
      // below 2^37, exact in a double as in an int64, so integer arithmetic picks the same start
      // while letting the additions run in parallel.
      const qint16* reference = samples + previous + kHop;
      qint64 best = 0;
      bool found = false;
      for (int d = -kSearch; d <= kSearch; d += kSearchStride) {
        const qsizetype candidate = nominal + d;
        if (candidate < 0 || candidate + kHop >= n) continue;
        const qint16* probe = samples + candidate;
        qint64 score = 0;
        for (int k = 0; k < kHop; k += 2) score += qint32{probe[k]} * qint32{reference[k]};
        if (!found || score > best) {
          best = score;
          start = candidate;
          found = true;
        }
      }
    }
    const qsizetype position = i * kHop;
    for (int k = 0; k < kFrame && position + k < capacity; ++k) {
      const qsizetype slot = (position + k) % kFrame;
      sums[slot] += static_cast<double>(samples[start + k]) * window[k];
      weights[slot] += window[k];
    }
    previous = start;
    emitUpTo(std::min(position + kHop, outCount));
  }
  emitUpTo(outCount);
  return out;
}

QList<double> VoiceWaveform::resample(const QList<double>& source, int count) {
  if (count < 1) return {};
  if (source.isEmpty()) return QList<double>(count, kPlaceholderBar);
  const qint64 length = source.size();
  QList<double> result(count);
  for (qint64 i = 0; i < count; ++i) {
    const qint64 start = i * length / count;
    const qint64 end =
        std::clamp<qint64>(std::max(((i + 1) * length + count - 1) / count, start + 1), 1, length);
    double peak = 0.0;
    for (qint64 j = start; j < end; ++j) peak = std::max(peak, source[j]);
    result[i] = peak;
  }
  return result;
}

}  // namespace brindamel
