// Waiting for a signal with a time limit. QCoro's own wait with a limit connects the signal to its
// awaiter through a queued call whose context is the sender: a signal that comes in the same turn
// as the limit leaves that call queued after the wait has ended and its awaiter is gone. Here every
// connection has a timer of the waiting frame as its context, so whatever is still queued for the
// wait is dropped with that timer.
#pragma once

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <utility>

namespace brindamel {

// Waits until `object` emits `signal`, `object` is destroyed, or `timeout` passes (no limit when
// negative); true when the signal came. `object` must exist when the wait starts.
template <typename T, typename Signal>
QCoro::Task<bool> waitForSignal(T* object, Signal signal, std::chrono::milliseconds timeout) {
  QTimer wake;
  wake.setSingleShot(true);
  bool signalled = false;
  QObject::connect(object, signal, &wake, [&signalled, &wake] {
    signalled = true;
    wake.start(0);
  });
  QObject::connect(object, &QObject::destroyed, &wake, [&wake] { wake.start(0); });
  if (timeout.count() >= 0) wake.start(timeout);
  auto woken = qCoro(&wake, &QTimer::timeout);
  co_await std::move(woken);
  co_return signalled;
}

}  // namespace brindamel
