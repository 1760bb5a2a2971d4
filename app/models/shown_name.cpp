#include "models/shown_name.h"

namespace brindamel {

namespace {
constexpr QChar kChosenMark = u'~';

QString withoutLeadingMarks(const QString& name) {
  const QString text = name.trimmed();
  qsizetype from = 0;
  while (from < text.size() && (text[from] == kChosenMark || text[from].isSpace())) ++from;
  return text.mid(from);
}

bool isMadeUpName(const QString& name, const QString& accountKey) {
  if (accountKey.isEmpty()) return false;
  const QString prefix = QStringLiteral("Peer ") + accountKey.left(6);
  return name == accountKey || name == prefix + QStringLiteral("...") || name == prefix + QChar(0x2026);
}
}  // namespace

QString markedChosenName(const QString& chosenName) {
  // A name that arrives marked already (a quote another member wrote) is marked once, not twice.
  const QString bare = withoutLeadingMarks(chosenName);
  return bare.isEmpty() ? QString() : kChosenMark + bare;
}

QString shownPersonName(const std::optional<Contact>& contact, const QString& chosenName, const QString& fallback,
                        const QString& accountKey) {
  if (contact) return contact->displayName();
  const QString trimmed = chosenName.trimmed();
  if (isMadeUpName(trimmed, accountKey)) return trimmed;
  const QString marked = markedChosenName(trimmed);
  return marked.isEmpty() ? fallback : marked;
}

QString unmarkedName(const QString& shownName) { return QString(shownName).remove(kChosenMark).trimmed(); }

}  // namespace brindamel
