// One entry of the in-memory call log (newest first), and the call enumerations. None of these
// is stored, and no code depends on the enumerators' positions.
#pragma once

#include "models/time_point.h"

#include <QString>

#include <cstdint>

namespace brindamel {

enum class CallType { voice, video };
enum class CallDirection { incoming, outgoing };
// `failed`: answered, but the two sides never got a connection going.
enum class CallOutcome { answered, missed, rejected, cancelled, failed };

struct CallRecord {
  QString callId{};  // the call or ring id
  QString peerId{};
  QString peerName{};  // as shown when the entry was made
  CallDirection direction = CallDirection::outgoing;
  CallOutcome outcome = CallOutcome::answered;
  bool isVideo = false;
  TimePoint at = nowTime();  // when the call began: placed, or began to ring here
  int64_t durationSeconds = 0;
  QString reason{};  // for a failed call, the words its page ended with

  // "" below one second, "42 s", or "3 min 07 s"; minutes never roll over into hours.
  QString formattedDuration() const;
};

}  // namespace brindamel
