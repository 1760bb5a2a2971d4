// Speed of the media helpers on the largest inputs the chat hands them: a 600 s voice note,
// camera photos, and a 50 MB video. The image runs also watch the UI loop while workers encode.
#include "utils/image_pipeline.h"
#include "utils/mp4_metadata.h"
#include "utils/voice_codec.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QTimer>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

namespace brindamel {
namespace {

constexpr int kNoteSamples = 600 * VoiceCodec::kSampleRate;

// Speech-like audio: a few drifting harmonics under noise, with pauses.
const QByteArray& notePcm() {
  static const QByteArray pcm = [] {
    QByteArray out(2 * kNoteSamples, Qt::Uninitialized);
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 800.0);
    for (int i = 0; i < kNoteSamples; ++i) {
      const double t = i / 16000.0;
      const double envelope = std::fmod(t, 1.7) < 1.3 ? 1.0 : 0.05;
      const double f = 140 + 40 * std::sin(t * 0.7);
      const double v = envelope * (6000 * std::sin(2 * std::numbers::pi * f * t) +
                                   3000 * std::sin(2 * std::numbers::pi * 3 * f * t)) +
                       noise(random);
      qToLittleEndian<qint16>(static_cast<qint16>(std::clamp(v, -32768.0, 32767.0)), out.data() + 2 * i);
    }
    return out;
  }();
  return pcm;
}

void BM_Encode600s(benchmark::State& state) {
  const QByteArray& pcm = notePcm();
  for (auto _ : state) benchmark::DoNotOptimize(VoiceCodec::encode(pcm));
}
BENCHMARK(BM_Encode600s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToPcm600s(benchmark::State& state) {
  const QByteArray note = VoiceCodec::encode(notePcm());
  for (auto _ : state) benchmark::DoNotOptimize(VoiceCodec::toPcm(note));
}
BENCHMARK(BM_ToPcm600s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Waveform600s(benchmark::State& state) {
  const QByteArray& pcm = notePcm();
  for (auto _ : state) benchmark::DoNotOptimize(VoiceCodec::waveform(pcm, VoiceCodec::kWaveformBars));
}
BENCHMARK(BM_Waveform600s)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory high-water mark, in bytes, after resetting it to the current size.
qint64 peakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Also reports how far the resident peak rose beyond the output the call returns.
void BM_SpeedUp600sAt1_5(benchmark::State& state) {
  const QByteArray& pcm = notePcm();
  double extraBytes = 0;
  for (auto _ : state) {
    resetPeakResident();
    const qint64 before = peakResident();
    const QByteArray fast = VoiceCodec::speedUp(pcm, 1.5);
    const qint64 after = peakResident();
    extraBytes = std::max(extraBytes, static_cast<double>(after - before - fast.size()));
    benchmark::DoNotOptimize(fast);
  }
  state.counters["extra_memory_kb"] = extraBytes / 1024;
}
BENCHMARK(BM_SpeedUp600sAt1_5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A camera-like picture: gradients and fine noise, so the JPEG is not trivially small.
QByteArray photoJpeg(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 random(5);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int grain = static_cast<int>(random() % 24);
      line[x] = qRgb((x * 255 / width + grain) & 0xFF, (y * 255 / height + grain) & 0xFF,
                     ((x + y) * 128 / (width + height) + grain) & 0xFF);
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(90);
  writer.write(image);
  return bytes;
}

void BM_NormalizeForEditing12MpJpeg(benchmark::State& state) {
  static const QByteArray photo = photoJpeg(4000, 3000);
  for (auto _ : state) benchmark::DoNotOptimize(image_pipeline::normalizeForEditingNow(photo));
}
BENCHMARK(BM_NormalizeForEditing12MpJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinalizeImage2048x1536ForChat(benchmark::State& state) {
  static const QByteArray photo = photoJpeg(2048, 1536);
  for (auto _ : state) {
    benchmark::DoNotOptimize(image_pipeline::finalizeImageNow(photo, maxSideOf(ImagePurpose::chat),
                                                              jpegQualityOf(ImagePurpose::chat)));
  }
}
BENCHMARK(BM_FinalizeImage2048x1536ForChat)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four chat images finalised at once on workers while a 1 ms timer ticks on the UI loop; reports
// the longest gap between ticks.
void BM_FourFinalizeImagesKeepTheUiLoopResponsive(benchmark::State& state) {
  static const QByteArray photo = photoJpeg(2048, 1536);
  double worstGapMs = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
    });
    tick.start(1);
    QList<QFuture<std::optional<QByteArray>>> running;
    for (int i = 0; i < 4; ++i) running.append(finalizeImage(photo, ImagePurpose::chat));
    QEventLoop loop;
    int pending = 4;
    QList<QFutureWatcher<std::optional<QByteArray>>*> watchers;
    for (auto& future : running) {
      auto* watcher = new QFutureWatcher<std::optional<QByteArray>>(&loop);
      QObject::connect(watcher, &QFutureWatcherBase::finished, [&] {
        if (--pending == 0) loop.quit();
      });
      watcher->setFuture(future);
    }
    loop.exec();
    tick.stop();
    worst = std::max(worst, clock.elapsed() - last);
    for (auto& future : running) {
      if (!future.result()) state.SkipWithError("an image did not decode");
    }
    worstGapMs = std::max(worstGapMs, static_cast<double>(worst));
  }
  state.counters["worst_ui_gap_ms"] = worstGapMs;
}
BENCHMARK(BM_FourFinalizeImagesKeepTheUiLoopResponsive)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 50 MB MP4 laid out as a camera writes it: ftyp, a moov with two tracks, user data and
// metadata, and the media data.
QByteArray video50Mb() {
  auto box = [](const char* type, const QByteArray& payload) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(8 + payload.size()), out.data());
    return out + QByteArray(type, 4) + payload;
  };
  const QByteArray tables = box("stsd", QByteArray(120, '\1')) + box("stts", QByteArray(4000, '\2')) +
                            box("stsz", QByteArray(60000, '\3')) + box("stco", QByteArray(8000, '\4'));
  auto track = [&] {
    return box("trak", box("tkhd", QByteArray(84, '\0')) +
                           box("mdia", box("mdhd", QByteArray(24, '\0')) +
                                           box("minf", box("dinf", box("dref", QByteArray(20, '\0'))) +
                                                           box("stbl", tables))) +
                           box("meta", QByteArray(300, 'm')));
  };
  const QByteArray moov = box("moov", box("mvhd", QByteArray(100, '\0')) + track() + track() +
                                          box("udta", box("meta", QByteArray(2000, 'u'))));
  const QByteArray head = box("ftyp", QByteArray("isom\0\0\2\0isomiso2avc1mp41", 24)) + moov;
  const qsizetype mediaSize = 50 * 1024 * 1024 - head.size() - 8;
  return head + box("mdat", QByteArray(mediaSize, '\x42'));
}

void BM_StripMp4Metadata50Mb(benchmark::State& state) {
  static const QByteArray video = video50Mb();
  for (auto _ : state) benchmark::DoNotOptimize(stripMp4Metadata(video));
}
BENCHMARK(BM_StripMp4Metadata50Mb)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under the walk: the one copy of the file it makes, into fresh memory.
void BM_Copy50Mb(benchmark::State& state) {
  static const QByteArray video = video50Mb();
  for (auto _ : state) {
    QByteArray copy(video.constData(), video.size());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Copy50Mb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
