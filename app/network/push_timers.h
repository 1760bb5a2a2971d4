// The timers of the mailbox push socket (reconnect back-off and ping), behind a small interface so
// that tests can run the socket's time by hand instead of waiting it out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace brindamel {

// A started timer; destroying it cancels it.
class PushTimer {
public:
  virtual ~PushTimer() = default;
};

class PushTimerSource {
public:
  enum class Repeat { once, periodic };

  virtual ~PushTimerSource() = default;
  // Calls `onFire` on the caller's event loop after `interval`, once or every interval, until
  // the returned timer is destroyed.
  virtual std::unique_ptr<PushTimer> start(std::chrono::milliseconds interval, Repeat repeat,
                                           std::function<void()> onFire) = 0;
};

// Timers of the Qt event loop; the source every client uses unless told otherwise.
PushTimerSource& qtPushTimers();

}  // namespace brindamel
