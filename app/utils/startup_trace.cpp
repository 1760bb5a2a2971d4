/*
 * Logs each start-up step with the time since the previous step and since the first, all from one
 * process-wide state.
 */
#include "utils/startup_trace.h"

#include <QDebug>
#include <QElapsedTimer>

namespace brindamel {
namespace {

struct TraceState {
  QElapsedTimer stopwatch;
  qint64 lastMark = 0;
  bool done = false;
};

TraceState& traceState() {
  static TraceState state;
  return state;
}

}  // namespace

void StartupTrace::mark(const QString& label) {
  TraceState& state = traceState();
  if (state.done) return;
  // The first mark starts the clock; marks at 120 and 200 ms then print +120 and +80.
  if (!state.stopwatch.isValid()) state.stopwatch.start();
  const qint64 now = state.stopwatch.elapsed();
  qDebug().noquote() << QStringLiteral("[Início] +%1 ms (%2 ms) %3").arg(now - state.lastMark).arg(now).arg(label);
  state.lastMark = now;
}

void StartupTrace::done() {
  // Comes before the flag is set, or mark() would drop it.
  mark(QStringLiteral("chamadas; app pronto"));
  traceState().done = true;
}

void StartupTrace::resetForTesting() { traceState() = TraceState{}; }

}  // namespace brindamel
