#include "stall_watch.h"

#include <QDir>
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
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

namespace brindamel::testing {
namespace {

constexpr int kIntervalMs = 20;
constexpr int kMaxFrames = 48;

// The last stack sampled from the UI thread; written by its signal handler only.
void* sampledFrames[kMaxFrames];
std::atomic<int> sampledCount{0};
pthread_t uiThread;

void sample(int) {
  const int saved = errno;
  sampledCount.store(backtrace(sampledFrames, kMaxFrames));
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

}  // namespace

StallWatch::StallWatch(int thresholdMs, std::function<void(qint64, qint64, QString)> onStall)
    : _thresholdMs(thresholdMs), _onStall(std::move(onStall)) {
  _timer.setTimerType(Qt::PreciseTimer);
  _timer.setInterval(kIntervalMs);
  connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
  // The unwinder loads itself on first use: not inside a signal handler.
  void* warm[2];
  backtrace(warm, 2);
  uiThread = pthread_self();
  struct sigaction action {};
  action.sa_handler = sample;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, nullptr);
  // Samples the UI thread's stack once a gap has lasted most of the limit.
  _sampler = std::thread([this] {
    qint64 sampledTick = -1;
    while (!_quit.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!_running.load()) continue;
      const qint64 last = _lastTickNs.load();
      const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count();
      if (last != sampledTick && now - last > qint64(_thresholdMs) * 800000) {
        sampledTick = last;
        pthread_kill(uiThread, SIGUSR2);
      }
    }
  });
}

StallWatch::~StallWatch() {
  _quit.store(true);
  if (_sampler.joinable()) _sampler.join();
}

void StallWatch::start() {
  _clock.start();
  _lastNs = 0;
  _lastWaitNs = _runQueueWaitNs();
  _ownNs = 0;
  sampledCount.store(0);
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
  _lastTickNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count());
  const qint64 now = _clock.nsecsElapsed();
  const qint64 wait = _runQueueWaitNs();
  const qint64 wallNs = now - _lastNs - qint64(kIntervalMs) * 1000000;
  const qint64 blockedNs = wallNs - (wait - _lastWaitNs) - _ownNs;
  _lastNs = now;
  _lastWaitNs = wait;
  _ownNs = 0;
  const qint64 blockedMs = blockedNs / 1000000;
  if (blockedMs > _longestMs) _longestMs = blockedMs;
  const int frames = sampledCount.exchange(0);
  if (blockedMs <= _thresholdMs) return;
  // The frames of the application's own code, innermost first. Naming them reads debug
  // information, which takes a while: that time is not the application's.
  QElapsedTimer naming;
  naming.start();
  QStringList where;
  if (frames > 0) where = _name(sampledFrames, frames);
  _ownNs += naming.nsecsElapsed();
  _onStall(blockedMs, wallNs / 1000000, where.join(QLatin1String(" < ")));
}

QStringList StallWatch::_name(void* const* addresses, int count) {
  constexpr int kShown = 8;
  QStringList where;
  // The first two are the signal handler and the signal trampoline.
  const std::vector<std::optional<Frame>> frames = fromDebugInfo(addresses, count);
  char** lines = backtrace_symbols(addresses, count);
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

qint64 StallWatch::_runQueueWaitNs() {
  // "time on the processor, time waiting on a run queue, time slices" of the calling thread.
  std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
  if (!file) return 0;
  unsigned long long run = 0, wait = 0, slices = 0;
  const int read = std::fscanf(file, "%llu %llu %llu", &run, &wait, &slices);
  std::fclose(file);
  return read == 3 ? qint64(wait) : 0;
}

}  // namespace brindamel::testing
