// Measures how long the UI thread goes without running its event loop: a timer checks how late
// it fires. Only time the thread could have run counts: the part of a gap that it spent waiting
// for a processor (the machine busy with other work, as the kernel's scheduler statistics tell)
// and the time the test itself spent on its own bookkeeping are taken off.
//
// What is left is split into the time the thread ran on a processor and the time it slept
// (on a lock, a disk, another thread or process). A processor shared with other work also runs
// each instruction slower (shared caches and memory, a host that lends the same cores to other
// machines), so the time on a processor is scaled to the machine's quiet speed: the sampler
// thread times a fixed piece of work now and then, and the fastest it ever ran is the quiet
// speed. Time asleep is not scaled: a thread that waits on a disk or a lock is the fault
// itself, whatever the machine does, with one exception: the scene graph's render thread (and
// the software rasteriser's threads of the test's X display, which stand in for a graphics card)
// hold the UI thread while they finish a frame. When the UI thread's sampled stack shows it
// waiting on them, the part of a sleep those threads can account for counts as their time on a
// processor, at quiet speed, and their own wait for a processor is the machine's; otherwise the
// whole sleep is the UI thread's.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brindamel::testing {

struct StallReport {
  qint64 blockedMs = 0;  // as counted against the limit: asleep + on a processor at quiet speed
  qint64 wallMs = 0;     // how late the timer fired
  qint64 onCpuMs = 0;    // on a processor, as measured
  qint64 asleepMs = 0;   // neither running nor waiting for a processor
  qint64 renderMs = 0;   // of the sleep, what the rendering threads account for
  double slowdown = 1;   // how much slower the processors ran than at their quiet speed
  QString states;        // the thread's scheduler states seen while it stalled ("R 5, S 2")
  std::vector<void*> frames;  // its stack, sampled by another thread (named by `name()`)
  QString where;         // after `name()`: a few frames of the project's own code
  QString innermost;     // after `name()`: the innermost frames, up to the project's own code
  // The scene graph's render thread, sampled at the same moment: what a UI thread asleep on it
  // waits for in turn (a frame, the display server).
  std::vector<void*> renderFrames;
  QString renderInnermost;  // after `name()`

  // Names the sampled frames from the modules' debug information: slow (seconds on a busy
  // machine), so only for the stalls that are reported.
  void name();
  QString describe() const;
};

class StallWatch final : public QObject {
  friend struct StallReport;

 public:
  // `onStall` gets each stall longer than `thresholdMs`.
  StallWatch(int thresholdMs, std::function<void(const StallReport&)> onStall);
  ~StallWatch() override;

  void start();
  void stop();
  // Time the test spent on its own work on this thread, left out of the next gap.
  void discount(qint64 ns) { _ownNs += ns; }
  qint64 longestMs() const { return _longestMs; }

 private:
  void _tick();
  void _sample();
  void _calibrate();
  void _findRenderThreads();
  // Time on a processor and time waiting for one, summed over the rendering threads.
  std::pair<qint64, qint64> _renderTimes();
  // "function (file:line)" of each sampled frame of the project's own code, innermost first.
  // `innermost` gets the innermost frames that are not the project's.
  static QStringList _name(void* const* addresses, int count, QStringList* innermost = nullptr);

  int _thresholdMs;
  std::function<void(const StallReport&)> _onStall;
  std::atomic<qint64> _lastTickNs{0};
  std::atomic<bool> _running{false};
  std::atomic<bool> _quit{false};
  std::thread _sampler;
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _lastNs = 0;
  qint64 _lastWaitNs = 0;
  qint64 _lastRunNs = 0;
  qint64 _lastRenderRunNs = 0;
  qint64 _lastRenderWaitNs = 0;
  std::mutex _renderMutex;
  std::vector<int> _renderThreads;  // found by the sampler thread
  std::atomic<int> _sceneGraphThread{0};  // of those, the scene graph's own render thread
  // Written by the sampler thread, read and reset by the UI thread.
  std::atomic<qint64> _quietCostNs{0};       // the fastest the fixed work ever ran
  std::atomic<qint64> _costSumNs{0};         // of the timings since the last tick
  std::atomic<int> _costCount{0};
  std::atomic<qint64> _lastCostNs{0};
  std::atomic<int> _statesSeen[3]{};         // running, sleeping, in uninterruptible (disk) sleep
  qint64 _ownNs = 0;
  qint64 _longestMs = 0;
};

// Adds the time until it goes out of scope to the watch's discount.
class OwnWork {
 public:
  explicit OwnWork(StallWatch* watch) : _watch(watch) { _clock.start(); }
  ~OwnWork() {
    if (_watch) _watch->discount(_clock.nsecsElapsed());
  }

 private:
  StallWatch* _watch;
  QElapsedTimer _clock;
};

}  // namespace brindamel::testing
