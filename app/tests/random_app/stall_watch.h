// Measures how long the UI thread goes without running its event loop: a timer checks how late
// it fires. Only time the thread could have run counts: the part of a gap that it spent waiting
// for a processor (the machine busy with other work, as the kernel's scheduler statistics tell)
// and the time the test itself spent on its own bookkeeping are taken off.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

namespace brindamel::testing {

class StallWatch final : public QObject {
 public:
  // `onStall` gets each stall longer than `thresholdMs`, with its length and where the thread
  // was while it stalled (a few frames of its stack, sampled by another thread).
  StallWatch(int thresholdMs, std::function<void(qint64 blockedMs, qint64 wallMs, QString where)> onStall);
  ~StallWatch() override;

  void start();
  void stop();
  // Time the test spent on its own work on this thread, left out of the next gap.
  void discount(qint64 ns) { _ownNs += ns; }
  qint64 longestMs() const { return _longestMs; }

 private:
  void _tick();
  static qint64 _runQueueWaitNs();
  // "function (file:line)" of each sampled frame of the project's own code, innermost first.
  static QStringList _name(void* const* addresses, int count);

  int _thresholdMs;
  std::function<void(qint64, qint64, QString)> _onStall;
  std::atomic<qint64> _lastTickNs{0};
  std::atomic<bool> _running{false};
  std::atomic<bool> _quit{false};
  std::thread _sampler;
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _lastNs = 0;
  qint64 _lastWaitNs = 0;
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
