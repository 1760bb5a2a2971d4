// The call views under load, on a real window (run under xvfb-run):
//   1. first remote frame: four people turn their cameras on one after the other; for each, the
//      time from its track's arrival (frames flowing at 30 per second from then on) to the first
//      swapped window frame that carries its picture, and the longest the UI thread was held
//      meanwhile (a 1 ms timer's longest gap: the tile's video item is made and its first
//      picture drawn in that time);
//   2. four remote 720p30 streams on the room's grid for --seconds (10): frames delivered, frames
//      turned into pictures (the tiles skip what comes faster than they convert), frames that
//      reached the screen, window frames, and the CPU time of the UI thread, of the render thread
//      and of the whole process (the frames' conversion and making included) against the wall
//      time;
//   3. the one-to-one page's clock: which part of the window one tick of the clock repaints, and
//      how often the stage's model announces a change while the clock ticks.
// Frames are made off the UI thread and handed over queued, as the media stack does.
//   xvfb-run -a -s "-screen 0 1400x900x24" bin/call_ui_bench [--seconds 10]
// Figures of a sanitizer build are not the product's: configure a Release build with
// BRINDAMEL_BENCH and BRINDAMEL_TESTS on for them.
#include "call_screens_fakes.h"
#include "fake_webrtc.h"
#include "stage_call_fixture.h"

#include "app_shell.h"
#include "calls/widgets/call_stage_model.h"
#include "calls/widgets/call_video.h"
#include "platform/webrtc/video_renderer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QSet>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

using namespace brindamel;
using namespace brindamel::testing;

namespace {

constexpr int kStreams = 4;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;

qint64 threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pump(int ms) { processEventsFor(ms); }

// One remote stream: what was made, and what became a picture and reached the screen.
struct Stream {
  std::shared_ptr<FakeMediaTrack> track;
  std::atomic<bool> running{false};
  std::atomic<qint64> startedNs{0};
  std::atomic<qint64> firstShownNs{0};
  std::atomic<int> made{0};
  std::atomic<int> delivered{0};  // handed to the renderer on the UI thread
  std::atomic<int> converted{0};  // turned into a picture by the tile
  std::atomic<int> shown{0};      // frames that went into a swapped window frame
  std::atomic<bool> dirty{false};  // the tile got a picture since the last sync
  bool pendingSwap = false;        // render thread only
  QSet<QObject*> watched;          // the tiles whose pictures count for this stream (UI thread)
};

// Counts the pictures `video` makes of `stream`'s frames, once per tile.
void watch(Stream* stream, CallVideo* video) {
  if (!video || stream->watched.contains(video)) return;
  stream->watched.insert(video);
  QObject::connect(video, &CallVideo::frameReady, video, [stream] {
    ++stream->converted;
    // The next synchronised window frame carries it.
    stream->dirty = true;
  });
}

// Makes 720p frames for every running stream at 30 per second on its own thread, one new buffer
// per frame (as a decoder does), and hands each to the track's renderers on the UI thread.
class Feeder {
 public:
  explicit Feeder(std::vector<std::unique_ptr<Stream>>& streams, QObject* uiContext)
      : _streams(streams), _ui(uiContext) {}
  ~Feeder() { stop(); }

  void start() {
    _stop = false;
    _thread = std::thread([this] { run(); });
  }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }

 private:
  void run() {
    const qint64 period = 1000000000 / kFps;
    qint64 next = monotonicNs();
    int frameNo = 0;
    while (!_stop) {
      for (auto& stream : _streams) {
        if (!stream->running) continue;
        QVideoFrame frame(QVideoFrameFormat(QSize(kWidth, kHeight), QVideoFrameFormat::Format_YUV420P));
        if (!frame.map(QVideoFrame::WriteOnly)) continue;
        // A moving picture, so that every frame differs: the luma plane shifts by one grey step.
        std::memset(frame.bits(0), 16 + (frameNo % 200), std::size_t(frame.mappedBytes(0)));
        std::memset(frame.bits(1), 128, std::size_t(frame.mappedBytes(1)));
        std::memset(frame.bits(2), 128, std::size_t(frame.mappedBytes(2)));
        frame.unmap();
        ++stream->made;
        Stream* s = stream.get();
        QMetaObject::invokeMethod(
            _ui,
            [s, frame] {
              if (!s->track) return;
              ++s->delivered;
              for (webrtc::VideoRenderer* renderer : s->track->renderers) {
                renderer->presentFrame(frame);
                watch(s, qobject_cast<CallVideo*>(renderer->surface()));
              }
            },
            Qt::QueuedConnection);
      }
      ++frameNo;
      next += period;
      const qint64 wait = next - monotonicNs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
  }

  std::vector<std::unique_ptr<Stream>>& _streams;
  QObject* _ui;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

QQuickItem* findNamed(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findNamed(child, name)) return found;
  }
  return nullptr;
}

// The longest the UI thread went without serving a 1 ms timer since this was made.
class UiHold {
 public:
  UiHold() {
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
    _timer.start(1);
    _lastNs = monotonicNs();
  }
  qint64 longestNs() {
    tick();
    return _longestNs;
  }

 private:
  void tick() {
    const qint64 now = monotonicNs();
    _longestNs = std::max(_longestNs, now - _lastNs);
    _lastNs = now;
  }
  QTimer _timer;
  qint64 _lastNs = 0;
  qint64 _longestNs = 0;
};

struct Window {
  Window() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(1280, 720);
    window.show();
    for (int i = 0; i < 200 && !window.isExposed(); ++i) pump(10);
  }
  QQuickItem* load(const QByteArray& source, const QVariantMap& properties = {}) {
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/call_ui_bench.qml")));
    QVariantMap initial = properties;
    initial.insert(QStringLiteral("parent"), QVariant::fromValue(window.contentItem()));
    auto* item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(initial));
    if (!item) std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return item;
  }
  QQmlEngine engine;
  QQuickWindow window;
};

// Parts 1 and 2: the room's grid with four remote cameras.
int roomStreams(int seconds) {
  Window w;
  StageCall stage(MeshCallKind::group, /*withCamera=*/false);
  std::unique_ptr<QQuickItem> root(w.load(R"(
    import QtQuick
    import Brindamel.Calls.Widgets
    CallStage { anchors.fill: parent })",
                                          {{QStringLiteral("call"), QVariant::fromValue<QObject*>(&stage.call())}}));
  if (!root) return 1;

  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<Stream>());

  // The render thread's CPU time and the frames that reached the screen.
  std::atomic<qint64> renderCpuNs{0};
  std::atomic<int> swaps{0};
  QObject::connect(&w.window, &QQuickWindow::beforeSynchronizing, &w.window, [&] {
    for (auto& s : streams) {
      if (s->dirty.exchange(false)) s->pendingSwap = true;
    }
  }, Qt::DirectConnection);
  // From the synchronisation (where the video frames become textures) to the swap.
  thread_local qint64 lastRenderCpu = 0;
  QObject::connect(&w.window, &QQuickWindow::beforeSynchronizing, &w.window, [&] { lastRenderCpu = threadCpuNs(); },
                   Qt::DirectConnection);
  QObject::connect(&w.window, &QQuickWindow::frameSwapped, &w.window, [&] {
    renderCpuNs += threadCpuNs() - lastRenderCpu;
    ++swaps;
    const qint64 now = monotonicNs();
    for (auto& s : streams) {
      if (!s->pendingSwap) continue;
      s->pendingSwap = false;
      ++s->shown;
      qint64 none = 0;
      s->firstShownNs.compare_exchange_strong(none, now);
    }
  }, Qt::DirectConnection);

  Feeder feeder(streams, &w.window);
  feeder.start();
  const QStringList names{QStringLiteral("Ana"), QStringLiteral("Bruno"), QStringLiteral("Carla"), QStringLiteral("Davi")};
  std::printf("1. first remote frame (track arrival -> on screen), 720p30\n");
  std::vector<double> firstMs;
  double heldWorst = 0;
  for (int i = 0; i < kStreams; ++i) {
    const QString device = QStringLiteral("dev-%1").arg(i);
    stage.join(device, names[i]);
    stage.connect(device);
    stage.state(device, true, false, /*cam=*/true);
    Stream& s = *streams[std::size_t(i)];
    UiHold hold;
    s.startedNs = monotonicNs();
    s.track = stage.cameraArrives(device);
    s.running = true;
    QElapsedTimer waited;
    waited.start();
    while (s.firstShownNs == 0 && waited.elapsed() < 3000) pump(1);
    const double ms = s.firstShownNs ? double(s.firstShownNs - s.startedNs) / 1e6 : -1;
    const double heldMs = double(hold.longestNs()) / 1e6;
    firstMs.push_back(ms);
    heldWorst = std::max(heldWorst, heldMs);
    std::printf("   %s: %.1f ms; UI thread held at most %.1f ms\n", qPrintable(names[i]), ms, heldMs);
    pump(300);
  }
  for (auto& s : streams) {
    // Counted afresh for the steady run.
    s->made = 0;
    s->delivered = 0;
    s->converted = 0;
    s->shown = 0;
  }

  std::printf("2. %d remote 720p%d streams for %d s on the room grid\n", kStreams, kFps, seconds);
  swaps = 0;
  renderCpuNs = 0;
  const qint64 uiCpuStart = threadCpuNs();
  const qint64 processCpuStart = processCpuNs();
  const qint64 wallStart = monotonicNs();
  {
    // The application's own event loop: it sleeps between events, so the UI thread's CPU time is
    // the work the frames cause (a loop that polls for events would count itself).
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  const double wallS = double(monotonicNs() - wallStart) / 1e9;
  const double uiCpuS = double(threadCpuNs() - uiCpuStart) / 1e9;
  const double processCpuS = double(processCpuNs() - processCpuStart) / 1e9;
  feeder.stop();
  pump(100);
  int madeAll = 0, shownAll = 0;
  for (int i = 0; i < kStreams; ++i) {
    const Stream& s = *streams[std::size_t(i)];
    std::printf("   %s: made %d, delivered %d, pictures %d, on screen %d (%.1f/s)\n", qPrintable(names[i]),
                s.made.load(), s.delivered.load(), s.converted.load(), s.shown.load(), s.shown / wallS);
    madeAll += s.made;
    shownAll += s.shown;
  }
  std::printf("   window frames: %d (%.1f/s)\n", swaps.load(), swaps / wallS);
  std::printf("   on screen / made: %.1f %%\n", madeAll ? 100.0 * shownAll / madeAll : 0.0);
  std::printf("   UI thread: %.1f %% of a core; render thread: %.1f %%\n", 100.0 * uiCpuS / wallS,
              100.0 * double(renderCpuNs) / 1e9 / wallS);
  // The whole process, the thread that makes the frames included.
  std::printf("   process: %.1f %% of a core\n", 100.0 * processCpuS / wallS);
  double worst = 0;
  for (double ms : firstMs) worst = std::max(worst, ms < 0 ? 1e9 : ms);
  std::printf("   first frame, worst: %.1f ms (goal 150 ms: %s)\n", worst, worst <= 150 ? "met" : "missed");
  std::printf("   UI thread held while a tile's first frame came, worst: %.1f ms (goal 500 ms: %s)\n", heldWorst,
              heldWorst <= 500 ? "met" : "missed");
  for (auto& s : streams) s->track.reset();
  root.reset();
  pump(50);
  return 0;
}

// Part 3: what one tick of the one-to-one page's clock repaints.
int clockTick() {
  StageCall stage(MeshCallKind::direct, /*withCamera=*/false);
  stage.join(QStringLiteral("dev-ana"), QStringLiteral("Ana Souza"));
  stage.connect(QStringLiteral("dev-ana"));
  stage.state(QStringLiteral("dev-ana"), true, false);
  CallScreenViewModel::setBackendFactoryForTesting([&] {
    auto backend = std::make_unique<FakeCallBackend>();
    backend->live = &stage.call();
    backend->now = QDateTime::currentMSecsSinceEpoch();
    return backend;
  });
  Window w;
  std::unique_ptr<QQuickItem> root(w.load(R"(
    import QtQuick
    import QtQuick.Controls
    import Brindamel.Screens.Calls
    StackView {
      anchors.fill: parent
      initialItem: CallScreen {
        conversationId: "ana"; conversationName: "Ana Souza"; peer: "ana"
        callId: "call_bench"; reattach: true
      }
    })"));
  if (!root) return 1;
  pump(1500);
  auto* page = findNamed(root.get(), QStringLiteral("callScreen"));
  auto* header = page ? findNamed(page, QStringLiteral("callStatus")) : nullptr;
  QObject* vm = page ? page->property("viewModel").value<QObject*>() : nullptr;
  if (!header || !vm) return 1;
  // The header is the page's top-level child that holds the clock's text.
  auto* content = page->property("contentItem").value<QQuickItem*>();
  QQuickItem* headerBox = header;
  while (headerBox->parentItem() && headerBox->parentItem() != page && headerBox->parentItem() != content) {
    headerBox = headerBox->parentItem();
  }

  int stageChanges = 0;
  for (auto* model : root->findChildren<CallStageModel*>()) {
    QObject::connect(model, &CallStageModel::dataChanged, model, [&] { ++stageChanges; });
    QObject::connect(model, &CallStageModel::layoutChanged, model, [&] { ++stageChanges; });
    QObject::connect(model, &CallStageModel::modelReset, model, [&] { ++stageChanges; });
  }

  std::printf("3. call clock (one tick a second)\n");
  QRect changedAll;
  int ticks = 0;
  for (int i = 0; i < 4; ++i) {
    const QString before = vm->property("statusText").toString();
    const QImage a = w.window.grabWindow();
    QElapsedTimer waited;
    waited.start();
    while (vm->property("statusText").toString() == before && waited.elapsed() < 2000) pump(5);
    pump(50);
    const QImage b = w.window.grabWindow();
    ++ticks;
    QRect changed;
    for (int y = 0; y < a.height() && y < b.height(); ++y) {
      const auto* la = reinterpret_cast<const QRgb*>(a.constScanLine(y));
      const auto* lb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
      for (int x = 0; x < a.width() && x < b.width(); ++x) {
        if (la[x] != lb[x]) changed = changed.united(QRect(x, y, 1, 1));
      }
    }
    changedAll = changedAll.united(changed);
  }
  const qreal dpr = w.window.effectiveDevicePixelRatio();
  const QRectF headerRect = headerBox->mapRectToScene(QRectF(0, 0, headerBox->width(), headerBox->height()));
  const QRect headerPx = QRectF(headerRect.topLeft() * dpr, headerRect.size() * dpr).toAlignedRect();
  std::printf("   %d ticks; repainted: %d,%d %dx%d; header: %d,%d %dx%d; outside the header: %s\n", ticks,
              changedAll.x(), changedAll.y(), changedAll.width(), changedAll.height(), headerPx.x(), headerPx.y(),
              headerPx.width(), headerPx.height(), headerPx.contains(changedAll) ? "nothing" : "YES");
  std::printf("   stage model changes during the ticks: %d\n", stageChanges);
  root.reset();
  CallScreenViewModel::setBackendFactoryForTesting({});
  pump(50);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  applyControlsTheme();
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (QByteArray(argv[i]) == "--seconds") seconds = std::max(1, QByteArray(argv[i + 1]).toInt());
  }
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    std::fprintf(stderr, "run under xvfb-run: the figures are those of a drawn window\n");
  }
  if (int failed = roomStreams(seconds)) return failed;
  return clockTick();
}
