#include "screens/Home/home_dates.h"

namespace brindamel::home_dates {
namespace {

QDateTime local(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(); }

bool sameLocalDate(qint64 a, qint64 b) { return local(a).date() == local(b).date(); }

}  // namespace

qint64 nowMs(const HomeNow& now) { return now ? now() : QDateTime::currentMSecsSinceEpoch(); }

QString timeOfDay(qint64 atMs) { return local(atMs).toString(QStringLiteral("HH:mm")); }

QString callRowTime(qint64 atMs, qint64 nowMs) {
  if (sameLocalDate(atMs, nowMs)) return QStringLiteral("Hoje, ") + timeOfDay(atMs);
  return local(atMs).toString(QStringLiteral("dd/MM HH:mm"));
}

QString callDetailTime(qint64 atMs, qint64 nowMs) {
  if (sameLocalDate(atMs, nowMs)) return QStringLiteral("Hoje, às ") + timeOfDay(atMs);
  return local(atMs).toString(QStringLiteral("dd/MM/yyyy")) + QStringLiteral(" às ") + timeOfDay(atMs);
}

}  // namespace brindamel::home_dates
