// The records' time type. Instants keep microseconds: ordering and edit windows are decided to
// the microsecond, while the wire and JSON carry milliseconds since the epoch.
#pragma once

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace brindamel {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

inline TimePoint nowTime() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole milliseconds, rounded towards the past so that a time never moves forward on the wire.
inline int64_t toMillis(TimePoint time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Saturates at the ends of what microseconds can hold: a time read from a peer or a file may be
// any 64-bit number, and the conversion must not overflow.
inline TimePoint fromMillis(int64_t millis) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  return TimePoint{std::chrono::milliseconds{std::clamp(millis, -kLimit, kLimit)}};
}

inline QDateTime toQDateTime(TimePoint time) { return QDateTime::fromMSecsSinceEpoch(toMillis(time)); }

inline TimePoint fromQDateTime(const QDateTime& time) { return fromMillis(time.toMSecsSinceEpoch()); }

}  // namespace brindamel
