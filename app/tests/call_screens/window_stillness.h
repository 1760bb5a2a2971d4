// The longest the event loop went without getting to a timer since the last take: how long the
// window stood still. For the figures a run prints, never for a verdict (a busy machine stalls
// any loop).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace brindamel::testing {

class WindowStillness {
 public:
  WindowStillness() {
    _tick.setTimerType(Qt::PreciseTimer);
    _tick.setInterval(2);
    QObject::connect(&_tick, &QTimer::timeout, [this] { _longest = std::max(_longest, _since.restart()); });
    _since.start();
    _tick.start();
  }

  qint64 take() {
    const qint64 longest = std::max(_longest, _since.elapsed());
    _longest = 0;
    _since.restart();
    return longest;
  }

 private:
  QTimer _tick;
  QElapsedTimer _since;
  qint64 _longest = 0;
};

}  // namespace brindamel::testing
