#include "stall_watch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace brindamel::testing {
namespace {

constexpr int kIntervalMs = 20;
constexpr int kMaxFrames = 128;
// A busy machine slows the processors down by a factor of two or three at most; anything beyond
// that is not the machine's speed, and scaling by it would hide real work.
constexpr double kMaxSlowdown = 4;

// The last stacks sampled from the UI thread and from the render thread; each written by its
// own thread's signal handler only.
void* sampledFrames[kMaxFrames];
std::atomic<int> sampledCount{0};
void* renderFrames[kMaxFrames];
std::atomic<int> renderCount{0};
pthread_t uiThread;
pid_t uiThreadId = 0;

void sample(int) {
  const int saved = errno;
  if (pid_t(syscall(SYS_gettid)) == uiThreadId) sampledCount.store(backtrace(sampledFrames, kMaxFrames));
  else renderCount.store(backtrace(renderFrames, kMaxFrames));
  errno = saved;
}

// "module(symbol+offset) [address]" -> the demangled symbol, or the line as it came: the name
// when the module's debug information cannot be read.
QString exportedName(const char* line) {
  QString text = QString::fromLocal8Bit(line);
  const qsizetype open = text.indexOf(QLatin1Char('(')), plus = text.indexOf(QLatin1Char('+'), open);
  if (open < 0 || plus <= open + 1) return text;
  const QByteArray mangled = text.mid(open + 1, plus - open - 1).toLatin1();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
  const QString name = status == 0 && demangled ? QString::fromLocal8Bit(demangled) : QString::fromLatin1(mangled);
  std::free(demangled);
  return name.left(160);
}

// The source file as it reads from the project's root ("app/calls/x.cpp"), or empty when the
// frame is not the project's own code. The debug information may name the folder of another
// checkout of the same sources (the compiler cache shares objects between checkouts).
QString projectPath(QString file) {
  file = QDir::cleanPath(file);
  static const QStringList roots = {QStringLiteral("app/"), QStringLiteral("brindamel_core/"),
                                    QStringLiteral("host/"), QStringLiteral("relay/")};
  const QString source = QStringLiteral(BRINDAMEL_SOURCE_DIR "/");
  if (file.startsWith(source)) file = file.mid(source.size());
  while (file.startsWith(QLatin1String("../"))) file = file.mid(3);
  qsizetype from = -1;
  for (const QString& root : roots) {
    if (file.startsWith(root)) return file;
    const qsizetype at = file.indexOf(QLatin1Char('/') + root);
    if (at >= 0 && (from < 0 || at < from)) from = at;
  }
  return from >= 0 ? file.mid(from + 1) : QString();
}

struct Frame {
  QString function;
  QString file;  // relative to the project's root; empty outside it
  int line = 0;
};

// Names each frame from the debug information of its module: a lambda or a function that is
// not exported has no name of its own in the dynamic symbol table, and the nearest exported
// symbol would stand in for it. One addr2line run per module.
std::vector<std::optional<Frame>> fromDebugInfo(void* const* addresses, int count) {
  std::vector<std::optional<Frame>> frames(std::size_t(std::max(count, 0)));
  std::map<QString, std::vector<std::pair<int, quintptr>>> byModule;
  const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  for (int i = 0; i < count; ++i) {
    // A return address: the call is the byte before it.
    const auto address = reinterpret_cast<quintptr>(addresses[i]) - 1;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_fname || !info.dli_fbase) continue;
    QString module = QString::fromLocal8Bit(info.dli_fname);
    if (module.isEmpty() || !module.startsWith(QLatin1Char('/'))) module = self;
    byModule[module].emplace_back(i, address - reinterpret_cast<quintptr>(info.dli_fbase));
  }
  for (const auto& [module, wanted] : byModule) {
    QStringList arguments = {QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-e"), module};
    for (const auto& [index, offset] : wanted) arguments << QStringLiteral("0x") + QString::number(offset, 16);
    QProcess addr2line;
    addr2line.start(QStringLiteral("addr2line"), arguments);
    if (!addr2line.waitForFinished(60000) || addr2line.exitCode() != 0) continue;
    // Two lines an address: the function, then "file:line" ("??" and "??:0" when unknown).
    const QStringList lines = QString::fromLocal8Bit(addr2line.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (std::size_t k = 0; k < wanted.size() && qsizetype(2 * k + 1) < lines.size(); ++k) {
      const QString function = lines[qsizetype(2 * k)].trimmed();
      const QString place = lines[qsizetype(2 * k + 1)].trimmed().section(QLatin1Char(' '), 0, 0);
      const qsizetype colon = place.lastIndexOf(QLatin1Char(':'));
      if (function == QLatin1String("??") || colon < 0) continue;
      Frame frame{function.left(200), projectPath(place.left(colon)), place.mid(colon + 1).toInt()};
      frames[std::size_t(wanted[k].first)] = frame;
    }
  }
  return frames;
}

// Whether a sampled UI thread stack waits on the rendering: asleep in the C library (a lock, a
// condition, a poll; the sanitizer's wrappers of them), called through Qt Core's waits from the
// scene graph's render loop or a GL driver's frame. Module names only: dladdr is cheap enough
// for every gap measured.
bool waitsOnRendering(void* const* addresses, int count) {
  static const char* const rendering[] = {"libQt6Quick.so", "swrast_dri", "libgallium", "libGLX", "libGL.so",
                                          "libEGL", "glx-integration"};
  bool asleep = false;
  // The first two are the signal handler and the signal trampoline.
  for (int i = 2; i < count; ++i) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(reinterpret_cast<quintptr>(addresses[i]) - 1), &info) || !info.dli_fname) {
      return false;
    }
    const char* module = info.dli_fname;
    if (std::strstr(module, "/libc.so") || std::strstr(module, "/libpthread") || std::strstr(module, "/libasan")) {
      asleep = true;
      continue;
    }
    if (std::strstr(module, "libQt6Core.so")) continue;
    if (!asleep) return false;
    return std::any_of(std::begin(rendering), std::end(rendering),
                       [module](const char* name) { return std::strstr(module, name) != nullptr; });
  }
  return false;
}

qint64 steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

qint64 threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "time on a processor, time waiting on a run queue" of a thread (the calling one by default).
std::pair<qint64, qint64> schedulerTimes(const char* path = "/proc/thread-self/schedstat") {
  std::FILE* file = std::fopen(path, "r");
  if (!file) return {0, 0};
  unsigned long long run = 0, wait = 0, slices = 0;
  const int read = std::fscanf(file, "%llu %llu %llu", &run, &wait, &slices);
  std::fclose(file);
  return read == 3 ? std::pair{qint64(run), qint64(wait)} : std::pair<qint64, qint64>{0, 0};
}

// The UI thread's scheduler state: 'R' running or runnable, 'S' asleep, 'D' in uninterruptible
// sleep (a disk, a page fault), or 0 when it cannot be read.
char uiThreadState() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(uiThreadId));
  std::FILE* file = std::fopen(path, "r");
  if (!file) return 0;
  char line[512];
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' ? close[2] : 0;
}

}  // namespace

void StallReport::name() {
  if (frames.empty() || !where.isEmpty() || !innermost.isEmpty()) return;
  QStringList inner;
  where = StallWatch::_name(frames.data(), int(frames.size()), &inner).join(QLatin1String(" < "));
  innermost = inner.join(QLatin1String(" < "));
  if (!renderFrames.empty()) {
    QStringList render;
    StallWatch::_name(renderFrames.data(), int(renderFrames.size()), &render);
    renderInnermost = render.join(QLatin1String(" < "));
  }
}

QString StallReport::describe() const {
  QString text = QStringLiteral("%1 ms (%2 ms late; %3 ms on a processor, %4 ms asleep")
                     .arg(blockedMs)
                     .arg(wallMs)
                     .arg(onCpuMs)
                     .arg(asleepMs);
  if (renderMs > 0) text += QStringLiteral(" of which %1 ms on the rendering threads").arg(renderMs);
  if (slowdown > 1.05) text += QStringLiteral(", processors %1x slower than quiet").arg(slowdown, 0, 'f', 1);
  if (!states.isEmpty()) text += QStringLiteral("; states ") + states;
  if (!innermost.isEmpty()) text += QStringLiteral("; inside ") + innermost;
  if (!renderInnermost.isEmpty()) text += QStringLiteral("; render thread inside ") + renderInnermost;
  return text + QLatin1Char(')');
}

StallWatch::StallWatch(int thresholdMs, std::function<void(const StallReport&)> onStall)
    : _thresholdMs(thresholdMs), _onStall(std::move(onStall)) {
  _timer.setTimerType(Qt::PreciseTimer);
  _timer.setInterval(kIntervalMs);
  connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
  // The unwinder loads itself on first use: not inside a signal handler.
  void* warm[2];
  backtrace(warm, 2);
  uiThread = pthread_self();
  uiThreadId = pid_t(syscall(SYS_gettid));
  struct sigaction action {};
  action.sa_handler = sample;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, nullptr);
  // Samples the UI thread's state while a gap lasts and its stack once the gap has lasted most
  // of the limit, and now and then times the fixed work that tells the processors' speed.
  _sampler = std::thread([this] {
    qint64 sampledTick = -1;
    qint64 nextCalibration = 0;
    qint64 nextSearch = 0;
    while (!_quit.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!_running.load()) continue;
      _sample();
      const qint64 now = steadyNs();
      const qint64 last = _lastTickNs.load();
      if (last != sampledTick && now - last > qint64(_thresholdMs) * 800000) {
        sampledTick = last;
        pthread_kill(uiThread, SIGUSR2);
        if (const int render = _sceneGraphThread.load(); render > 0) syscall(SYS_tgkill, getpid(), render, SIGUSR2);
      }
      if (now >= nextCalibration) {
        _calibrate();
        nextCalibration = now + 250000000;
      }
      if (now >= nextSearch) {
        _findRenderThreads();
        nextSearch = now + 1000000000;
      }
    }
  });
}

void StallWatch::_sample() {
  if (steadyNs() - _lastTickNs.load() < 100000000) return;
  switch (uiThreadState()) {
    case 'R': ++_statesSeen[0]; break;
    case 'S': ++_statesSeen[1]; break;
    case 'D': ++_statesSeen[2]; break;
    default: break;
  }
}

void StallWatch::_findRenderThreads() {
  std::vector<int> found;
  int sceneGraph = 0;
  const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& task : tasks) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    if (!comm.open(QIODevice::ReadOnly)) continue;
    const QByteArray name = comm.readAll().trimmed();
    if (name.startsWith("QSGRenderThread") || name.startsWith("llvmpipe")) found.push_back(task.toInt());
    if (name.startsWith("QSGRenderThread") && sceneGraph == 0) sceneGraph = task.toInt();
  }
  _sceneGraphThread.store(sceneGraph);
  std::lock_guard lock(_renderMutex);
  _renderThreads = std::move(found);
}

std::pair<qint64, qint64> StallWatch::_renderTimes() {
  std::vector<int> threads;
  {
    std::lock_guard lock(_renderMutex);
    threads = _renderThreads;
  }
  qint64 run = 0, wait = 0;
  for (int thread : threads) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", thread);
    const auto [r, w] = schedulerTimes(path);
    run += r;
    wait += w;
  }
  return {run, wait};
}

void StallWatch::_calibrate() {
  // Work of the same kind as the application's: arithmetic and scattered memory accesses, all
  // checked by the sanitizers like the application's own code. About a millisecond when quiet.
  static std::vector<quint32> table(16384);
  const qint64 started = threadCpuNs();
  quint32 x = 2463534242u;
  for (int i = 0; i < 40000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    table[x % table.size()] += x;
  }
  const qint64 cost = threadCpuNs() - started + (table[x % table.size()] == 1 ? 1 : 0);
  qint64 quiet = _quietCostNs.load();
  while ((quiet == 0 || cost < quiet) && !_quietCostNs.compare_exchange_weak(quiet, cost)) {
  }
  _costSumNs += cost;
  ++_costCount;
  _lastCostNs.store(cost);
}

StallWatch::~StallWatch() {
  _quit.store(true);
  if (_sampler.joinable()) _sampler.join();
}

void StallWatch::start() {
  _clock.start();
  _lastNs = 0;
  std::tie(_lastRunNs, _lastWaitNs) = schedulerTimes();
  _findRenderThreads();
  std::tie(_lastRenderRunNs, _lastRenderWaitNs) = _renderTimes();
  _ownNs = 0;
  for (auto& seen : _statesSeen) seen.store(0);
  sampledCount.store(0);
  renderCount.store(0);
  _lastTickNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count());
  _running.store(true);
  _timer.start();
}

void StallWatch::stop() {
  _running.store(false);
  _timer.stop();
}

void StallWatch::_tick() {
  _lastTickNs.store(steadyNs());
  const qint64 now = _clock.nsecsElapsed();
  const auto [run, wait] = schedulerTimes();
  const qint64 wallNs = now - _lastNs - qint64(kIntervalMs) * 1000000;
  const qint64 couldRunNs = wallNs - (wait - _lastWaitNs) - _ownNs;
  const qint64 onCpuNs = std::clamp(run - _lastRunNs - _ownNs, qint64(0), std::max(couldRunNs, qint64(0)));
  const qint64 asleepNs = std::max(couldRunNs - onCpuNs, qint64(0));
  QElapsedTimer reading;
  reading.start();
  const auto [renderRun, renderWait] = _renderTimes();
  // A thread that disappeared (a window closed, a render loop restarted) takes its counts along.
  const qint64 renderRunNs = std::max(renderRun - _lastRenderRunNs, qint64(0));
  const qint64 renderWaitNs = std::max(renderWait - _lastRenderWaitNs, qint64(0));
  _lastNs = now;
  _lastWaitNs = wait;
  _lastRunNs = run;
  _lastRenderRunNs = renderRun;
  _lastRenderWaitNs = renderWait;
  _ownNs = reading.nsecsElapsed();
  // The processors' speed over the gap against their quiet speed.
  const int costs = _costCount.exchange(0);
  const qint64 costSum = _costSumNs.exchange(0);
  const qint64 cost = costs > 0 ? costSum / costs : _lastCostNs.load();
  const qint64 quiet = _quietCostNs.load();
  const double slowdown = quiet > 0 && cost > 0 ? std::clamp(double(cost) / double(quiet), 1.0, kMaxSlowdown) : 1.0;
  // The rasteriser's threads run side by side: their sum may exceed the sleep, which bounds it.
  const qint64 renderNs = std::min(asleepNs, renderRunNs + renderWaitNs);
  const double renderRunShare = renderNs > 0 ? double(renderRunNs) / double(renderRunNs + renderWaitNs) : 0;
  const qint64 blockedNs = (asleepNs - renderNs) + qint64((double(onCpuNs) + double(renderNs) * renderRunShare) / slowdown);
  const int seen[3] = {_statesSeen[0].exchange(0), _statesSeen[1].exchange(0), _statesSeen[2].exchange(0)};
  const int frames = sampledCount.exchange(0);
  const int rendered = renderCount.exchange(0);
  // The rendering threads' share stands in for the UI thread's sleep only when the UI thread was
  // seen waiting on them; otherwise all of the sleep is the UI thread's own.
  const bool waitedOnRendering = frames > 0 && waitsOnRendering(sampledFrames, frames);
  const qint64 blockedMs = (waitedOnRendering ? blockedNs : asleepNs + qint64(double(onCpuNs) / slowdown)) / 1000000;
  if (blockedMs > _longestMs) _longestMs = blockedMs;
  if (blockedMs <= _thresholdMs) return;
  StallReport report;
  report.blockedMs = blockedMs;
  report.wallMs = wallNs / 1000000;
  report.onCpuMs = onCpuNs / 1000000;
  report.asleepMs = asleepNs / 1000000;
  report.renderMs = waitedOnRendering ? renderNs / 1000000 : 0;
  report.slowdown = slowdown;
  QStringList states;
  const char names[3] = {'R', 'S', 'D'};
  for (int i = 0; i < 3; ++i) {
    if (seen[i] > 0) states << QStringLiteral("%1 %2").arg(QLatin1Char(names[i])).arg(seen[i]);
  }
  report.states = states.join(QLatin1String(", "));
  if (frames > 0) report.frames.assign(sampledFrames, sampledFrames + frames);
  // Only worth naming when the UI thread slept: then the render thread may be what it waited on.
  if (rendered > 0 && report.asleepMs > report.onCpuMs) report.renderFrames.assign(renderFrames, renderFrames + rendered);
  // What the callback does (naming the frames reads debug information) is not the application's.
  QElapsedTimer reporting;
  reporting.start();
  _onStall(report);
  _ownNs += reporting.nsecsElapsed();
}

QStringList StallWatch::_name(void* const* addresses, int count, QStringList* innermost) {
  constexpr int kShown = 8;
  constexpr int kInnermost = 8;
  QStringList where;
  // The first two are the signal handler and the signal trampoline.
  const std::vector<std::optional<Frame>> frames = fromDebugInfo(addresses, count);
  char** lines = backtrace_symbols(addresses, count);
  // What the thread was inside of when it was sampled, whoever's code it is: a thread asleep
  // shows here what it waited on (a lock, a condition, a file).
  for (int i = 2; innermost && i < count && innermost->size() < kInnermost; ++i) {
    const std::optional<Frame>& frame = frames[std::size_t(i)];
    if (frame && !frame->file.isEmpty()) break;
    const QString name = frame ? frame->function : lines ? exportedName(lines[i]) : QString();
    if (!name.isEmpty()) *innermost << name.left(100);
  }
  for (int i = 2; i < count && where.size() < kShown; ++i) {
    const std::optional<Frame>& frame = frames[std::size_t(i)];
    if (frame) {
      if (frame->file.isEmpty() || frame->file.endsWith(QLatin1String("/stall_watch.cpp"))) continue;
      where << frame->function + QStringLiteral(" (") + frame->file + QLatin1Char(':') + QString::number(frame->line) +
                   QLatin1Char(')');
      continue;
    }
    // No debug information for it: the exported name, when it is the project's.
    const QString name = lines ? exportedName(lines[i]) : QString();
    if (name.contains(QLatin1String("brindamel")) && !name.contains(QLatin1String("StallWatch"))) where << name;
  }
  std::free(lines);
  return where;
}

}  // namespace brindamel::testing
