#include "models/message_status.h"

namespace brindamel {

std::string_view toString(MessageStatus status) {
  switch (status) {
    case MessageStatus::pending: return "pending";
    case MessageStatus::sent: return "sent";
    case MessageStatus::delivered: return "delivered";
    case MessageStatus::read: return "read";
  }
  return "delivered";
}

MessageStatus messageStatusFromString(std::string_view name) {
  if (name == "pending") return MessageStatus::pending;
  if (name == "sent") return MessageStatus::sent;
  if (name == "read") return MessageStatus::read;
  return MessageStatus::delivered;
}

int64_t seconds(DisappearingTimer timer) {
  switch (timer) {
    case DisappearingTimer::off: return 0;
    case DisappearingTimer::thirtySeconds: return 30;
    case DisappearingTimer::fiveMinutes: return 300;
    case DisappearingTimer::oneHour: return 3600;
    case DisappearingTimer::oneDay: return 86400;
  }
  return 0;
}

QString label(DisappearingTimer timer) {
  switch (timer) {
    case DisappearingTimer::off: return QStringLiteral("Desativado");
    case DisappearingTimer::thirtySeconds: return QStringLiteral("30 segundos");
    case DisappearingTimer::fiveMinutes: return QStringLiteral("5 minutos");
    case DisappearingTimer::oneHour: return QStringLiteral("1 hora");
    case DisappearingTimer::oneDay: return QStringLiteral("24 horas");
  }
  return {};
}

std::string_view toString(DisappearingTimer timer) {
  switch (timer) {
    case DisappearingTimer::off: return "off";
    case DisappearingTimer::thirtySeconds: return "thirtySeconds";
    case DisappearingTimer::fiveMinutes: return "fiveMinutes";
    case DisappearingTimer::oneHour: return "oneHour";
    case DisappearingTimer::oneDay: return "oneDay";
  }
  return "off";
}

}  // namespace brindamel
