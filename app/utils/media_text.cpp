/*
 * Formats sizes and times for display and cleans file names for the save dialog. The three time
 * formatters share minutesAndSeconds and differ in the minutes' padding and in the input unit.
 * Integer arithmetic is used throughout, so no floating-point rounding enters the texts.
 */
#include "utils/media_text.h"

namespace brindamel {
namespace {

// a / b to the nearest integer, halves away from zero; b > 0.
qint64 roundedQuotient(qint64 a, qint64 b) {
  // Division truncates toward zero, so negatives are rounded as positives and negated: -1500 /
  // 1000 gives -(2000 / 1000) = -2.
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

QString minutesAndSeconds(qint64 seconds, int minuteWidth) {
  // The sign is taken off first because % keeps it: -65 becomes "-1:05".
  const QString sign = seconds < 0 ? QStringLiteral("-") : QString();
  const qint64 total = seconds < 0 ? -seconds : seconds;
  return sign + QStringLiteral("%1:%2")
                    .arg(total / 60, minuteWidth, 10, QLatin1Char('0'))
                    .arg(total % 60, 2, 10, QLatin1Char('0'));
}

// Characters that can hide or reorder what the dialog shows: C0 and C1 controls and the
// bidirectional embeddings, overrides, isolates and marks.
bool isHiddenControl(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString formatBytes(qint64 bytes) {
  constexpr qint64 kKilo = 1024;
  constexpr qint64 kMega = 1024 * 1024;
  if (bytes < kKilo) return QStringLiteral("%1 B").arg(bytes);
  if (bytes >= kMega) {
    // Rounding in tenths lets a carry reach the whole part: 1,572,864 bytes give 15, shown as "1.5
    // MB".
    const qint64 tenths = roundedQuotient(bytes * 10, kMega);
    return QStringLiteral("%1.%2 MB").arg(tenths / 10).arg(tenths % 10);
  }
  return QStringLiteral("%1 KB").arg(roundedQuotient(bytes, kKilo));
}

QString formatDuration(qint64 seconds) { return minutesAndSeconds(seconds, 1); }

QString formatTime(qint64 milliseconds) {
  return minutesAndSeconds(roundedQuotient(milliseconds, 1000), 1);
}

QString formatTimer(qint64 seconds) { return minutesAndSeconds(seconds, 2); }

QString suggestedSaveName(const QString& name, const QString& fallback) {
  // Without a separator both searches give -1, so copying starts at 0.
  const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
  QString result;
  result.reserve(name.size() - cut - 1);
  for (qsizetype i = cut + 1; i < name.size(); ++i) {
    const QChar c = name.at(i);
    if (isHiddenControl(c.unicode())) continue;
    // Compared with the output, so dots parted only by a dropped control character fold as well.
    if (c == u'.' && result.endsWith(u'.')) continue;
    result.append(c);
  }
  result = result.trimmed();
  while (result.endsWith(u'.') || result.endsWith(u' ')) result.chop(1);
  return result.isEmpty() ? fallback : result;
}

}  // namespace brindamel
