// ClockDelay: `co_await delay` (a named ClockDelay) resumes the coroutine once, `interval` later on
// the given clock, so that waits follow a test's virtual clock as the ticks do.
#pragma once

#include "services/call_audio_service.h"

#include <chrono>
#include <coroutine>
#include <memory>

namespace brindamel {

class ClockDelay final {
 public:
  ClockDelay(AudioClock& clock, std::chrono::milliseconds interval)
      : _clock(&clock), _interval(interval) {}

  bool await_ready() const noexcept { return _interval.count() <= 0; }
  void await_suspend(std::coroutine_handle<> waiting) {
    // Copies of the awaiter share the ticker, which the one tick lets go before resuming.
    *_ticker = _clock->every(_interval, [slot = _ticker, waiting] {
      const std::coroutine_handle<> handle = waiting;
      std::unique_ptr<AudioClock::Ticker> done = std::move(*slot);
      done.reset();
      handle.resume();
    });
  }
  void await_resume() const noexcept {}

 private:
  AudioClock* _clock;
  std::chrono::milliseconds _interval;
  std::shared_ptr<std::unique_ptr<AudioClock::Ticker>> _ticker =
      std::make_shared<std::unique_ptr<AudioClock::Ticker>>();
};

}  // namespace brindamel
