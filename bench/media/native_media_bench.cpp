// The native media service on a 20 MB video: from "videoCreate" (the bytes handed over from
// memory) to the first picture on the player's surface, "videoPlay" included.
#include "platform/qt_native_media.h"
#include "platform/texture_registry.h"

#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QVideoFrame>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <exception>
#include <optional>

namespace brindamel {
namespace {

// About 20 MB of 1280×720 H.264 in MP4 (noise compresses badly: 80 frames are enough).
QByteArray makeLargeClip() {
  // The directory and the file in it are deleted when this object goes out of scope, so the clip
  // must be read into memory before the return.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("large.mp4"));
  const QString description =
      QStringLiteral("videotestsrc num-buffers=80 pattern=snow ! video/x-raw,width=1280,height=720,"
                     "framerate=30/1 ! openh264enc ! h264parse ! mp4mux ! filesink location=\"%1\"")
          .arg(path);
  GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
  if (pipeline == nullptr) return {};
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Waiting for end of stream matters because mp4mux completes the file only then. An error or the
  // 120 s timeout falls through to the same cleanup, and the size check in the benchmark catches a
  // short clip.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // GStreamer requires an element to be in the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the call to its end on the event loop; none when it failed.
std::optional<QVariant> call(QtNativeMedia& channel, const QString& method, QVariantMap arguments) {
  std::optional<QVariant> reply;
  bool done = false;
  // Sets done on success and on a caught exception alike, so a failed call ends the wait below at
  // once with reply still empty.
  auto run = [&]() -> QCoro::Task<void> {
    try {
      reply = co_await channel.invoke(method, std::move(arguments));
    } catch (const std::exception&) {
    }
    done = true;
  };
  QCoro::Task<void> task = run();
  // The caller's thread keeps running Qt events while it waits, for at most 30 s; on expiry the
  // result is empty, as for a failure.
  QDeadlineTimer deadline(30'000);
  while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return reply;
}

void BM_VideoCreate20MbToFirstFrame(benchmark::State& state) {
  // Static, so the clip is encoded once even if the function is entered again, and outside the
  // timed loop.
  static const QByteArray clip = makeLargeClip();
  if (clip.size() < 15'000'000) {
    state.SkipWithError("could not make the clip");
    return;
  }
  QtNativeMedia channel;
  double createdMs = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    // QByteArray is implicitly shared, so putting the clip in the argument map does not copy its
    // bytes.
    const auto created = call(channel, QStringLiteral("videoCreate"), {{QStringLiteral("bytes"), clip}});
    if (!created) {
      state.SkipWithError("videoCreate failed");
      return;
    }
    createdMs += clock.nsecsElapsed() / 1e6;
    const QVariantMap reply = created->toMap();
    const QString id = reply.value(QStringLiteral("id")).toString();
    QVideoSink* surface =
        TextureRegistry::instance().sink(reply.value(QStringLiteral("textureId")).toLongLong());
    bool shown = false;
    // Connected before videoPlay so that the first frame cannot slip by. The flag latches: an
    // empty frame neither sets nor clears it.
    QObject::connect(surface, &QVideoSink::videoFrameChanged, surface,
                     [&shown](const QVideoFrame& frame) { shown = shown || frame.isValid(); });
    // The reply is ignored; a failed play shows up as no picture within 10 s.
    call(channel, QStringLiteral("videoPlay"), {{QStringLiteral("id"), id}});
    QDeadlineTimer deadline(10'000);
    while (!shown && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    // Read before videoDispose, so teardown is not counted. The value is in seconds: 250,000,000
    // ns gives 0.25.
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    if (!shown) {
      state.SkipWithError("no picture");
      return;
    }
    call(channel, QStringLiteral("videoDispose"), {{QStringLiteral("id"), id}});
  }
  state.counters["videoCreate_ms"] = createdMs / double(state.iterations());
  state.counters["clip_MB"] = clip.size() / 1e6;
}
BENCHMARK(BM_VideoCreate20MbToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  // Must precede the QGuiApplication constructor, which chooses the platform plugin; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
