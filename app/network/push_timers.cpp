#include "network/push_timers.h"

#include <QTimer>

namespace brindamel {

namespace {

class QtPushTimer final : public PushTimer {
public:
  QtPushTimer(std::chrono::milliseconds interval, PushTimerSource::Repeat repeat,
              std::function<void()> onFire)
      : _timer(new QTimer) {
    _timer->setSingleShot(repeat == PushTimerSource::Repeat::once);
    QObject::connect(_timer, &QTimer::timeout, _timer, std::move(onFire));
    _timer->start(interval);
  }

  // The owner often drops a timer from inside that timer's own callback; the QTimer must not be
  // deleted while it is still emitting.
  ~QtPushTimer() override {
    _timer->stop();
    _timer->deleteLater();
  }

private:
  QTimer* _timer;
};

class QtPushTimerSource final : public PushTimerSource {
public:
  std::unique_ptr<PushTimer> start(std::chrono::milliseconds interval, Repeat repeat,
                                   std::function<void()> onFire) override {
    return std::make_unique<QtPushTimer>(interval, repeat, std::move(onFire));
  }
};

}  // namespace

PushTimerSource& qtPushTimers() {
  static QtPushTimerSource source;
  return source;
}

}  // namespace brindamel
