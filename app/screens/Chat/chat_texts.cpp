#include "screens/Chat/chat_texts.h"

#include <array>

namespace brindamel {

QString formatDayLabel(const QDateTime& when, const QDateTime& now) {
  const QDate day = when.toLocalTime().date();
  const QDate today = now.toLocalTime().date();
  if (day == today) return QStringLiteral("Hoje");
  if (day == today.addDays(-1)) return QStringLiteral("Ontem");
  static const std::array<QString, 12> months = {
      QStringLiteral("jan."), QStringLiteral("fev."), QStringLiteral("mar."), QStringLiteral("abr."),
      QStringLiteral("mai."), QStringLiteral("jun."), QStringLiteral("jul."), QStringLiteral("ago."),
      QStringLiteral("set."), QStringLiteral("out."), QStringLiteral("nov."), QStringLiteral("dez.")};
  QString label = QStringLiteral("%1 de %2").arg(day.day()).arg(months.at(day.month() - 1));
  if (day.year() != today.year()) label += QStringLiteral(" de %1").arg(day.year());
  return label;
}

bool isSameDay(const QDateTime& a, const QDateTime& b) {
  return a.toLocalTime().date() == b.toLocalTime().date();
}

std::optional<QString> undeliveredLabel(const QDateTime& sentAt, const QDateTime& now) {
  const qint64 seconds = sentAt.secsTo(now);
  if (seconds < 120) return std::nullopt;
  QString age;
  if (seconds >= 86400) {
    age = QStringLiteral("%1 d").arg(seconds / 86400);
  } else if (seconds >= 3600) {
    age = QStringLiteral("%1 h").arg(seconds / 3600);
  } else {
    age = QStringLiteral("%1 min").arg(seconds / 60);
  }
  return QStringLiteral("Não entregue há %1 · tentando de novo").arg(age);
}

}  // namespace brindamel
