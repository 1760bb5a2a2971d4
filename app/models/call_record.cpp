/*
 * Turns a call's length in seconds into a short text.
 */
#include "models/call_record.h"

namespace brindamel {

QString CallRecord::formattedDuration() const {
  if (durationSeconds < 1) return {};
  if (durationSeconds < 60) return QString::number(durationSeconds) + QStringLiteral(" s");
  // Pads the seconds to two digits: 3605 gives 60 min 05 s.
  return QString::number(durationSeconds / 60) + QStringLiteral(" min ") +
         QStringLiteral("%1").arg(durationSeconds % 60, 2, 10, QChar(u'0')) + QStringLiteral(" s");
}

}  // namespace brindamel
