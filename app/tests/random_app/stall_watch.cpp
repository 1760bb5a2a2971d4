#include "stall_watch.h"

#include <QStringList>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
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

// "module(symbol+offset) [address]" -> the demangled symbol, or the line as it came.
QString frameName(const char* line) {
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
  // The frames of the application's own code, innermost first.
  QStringList where;
  if (frames > 0) {
    char** lines = backtrace_symbols(sampledFrames, frames);
    for (int i = 2; lines && i < frames && where.size() < 8; ++i) {
      const QString name = frameName(lines[i]);
      if (name.contains(QLatin1String("brindamel")) && !name.contains(QLatin1String("StallWatch"))) where << name;
    }
    std::free(lines);
  }
  _onStall(blockedMs, wallNs / 1000000, where.join(QLatin1String(" < ")));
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
