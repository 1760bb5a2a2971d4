// TimerClock: the one-shot and repeating timers of the background hooks and the update watch,
// behind an interface so that tests move time by hand instead of waiting.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

namespace brindamel {

class TimerClock {
 public:
  virtual ~TimerClock() = default;
  // Calls `action` once after `ms`, unless `context` is gone by then.
  virtual void after(int ms, QObject* context, std::function<void()> action) = 0;
  // Calls `action` every `ms` while `context` lives.
  virtual void every(int ms, QObject* context, std::function<void()> action) = 0;

  // Qt's timers on the UI loop.
  static TimerClock& system();
};

class SystemTimerClock final : public TimerClock {
 public:
  void after(int ms, QObject* context, std::function<void()> action) override {
    QTimer::singleShot(ms, context, std::move(action));
  }
  void every(int ms, QObject* context, std::function<void()> action) override {
    auto* timer = new QTimer(context);
    timer->setInterval(ms);
    QObject::connect(timer, &QTimer::timeout, context, std::move(action));
    timer->start();
  }
};

inline TimerClock& TimerClock::system() {
  static SystemTimerClock clock;
  return clock;
}

}  // namespace brindamel
