// The home screen's fixed date patterns, on local time, against an injectable "now".
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

namespace brindamel {

// Milliseconds since the epoch; the system clock when empty.
using HomeNow = std::function<qint64()>;

namespace home_dates {

qint64 nowMs(const HomeNow& now);
// "HH:mm" of the local time, whatever the date.
QString timeOfDay(qint64 atMs);
// "Hoje, HH:mm" on today's local date, else "dd/MM HH:mm".
QString callRowTime(qint64 atMs, qint64 nowMs);
// "Hoje, às HH:mm" on today's local date, else "dd/MM/yyyy às HH:mm".
QString callDetailTime(qint64 atMs, qint64 nowMs);

}  // namespace home_dates
}  // namespace brindamel
