// The chat's date and age texts: day labels of the date headers, message times and the retry note
// of an own message that has not left yet.
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace brindamel {

// "Hoje", "Ontem" (the previous calendar day, also across a daylight-saving change), else
// "5 de mar." with " de 2025" when the year is not the current one. Both in local time.
QString formatDayLabel(const QDateTime& when, const QDateTime& now);

// Same year, month and day in local time.
bool isSameDay(const QDateTime& a, const QDateTime& b);

// "Não entregue há 5 min · tentando de novo" (min, h from an hour, d from a day); none below
// 120 s.
std::optional<QString> undeliveredLabel(const QDateTime& sentAt, const QDateTime& now);

}  // namespace brindamel
