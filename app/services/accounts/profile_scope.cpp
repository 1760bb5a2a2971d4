/*
 * Keeps the id of the current account profile in one process-wide object and installs that same
 * object as the database layer's profile context, so both sides read one value. setCurrent stores
 * an id only after isValidId has accepted it.
 */
#include "services/accounts/profile_scope.h"

#include "core/errors.h"
#include "database/connection/profile_files.h"
#include "database/profile_context.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace brindamel {
namespace {

class ScopeContext final : public ProfileContext {
 public:
  QString currentProfileId() const override { return id; }
  QString id = QStringLiteral("p0");
};

ScopeContext& scope() {
  static ScopeContext context;
  // The initialiser of a function static runs once, so the context is installed at the first use
  // of scope() and not before.
  static const bool installed = (installProfileContext(&context), true);
  (void)installed;
  return context;
}

}  // namespace

QString ProfileScope::current() { return scope().id; }

void ProfileScope::setCurrent(const QString& id) {
  if (!isValidId(id)) throw InvalidArgumentError(QStringLiteral("id de perfil inválido"));
  scope().id = id;
}

bool ProfileScope::isValidId(const QString& id) {
  if (id == QStringLiteral("p0")) return true;
  if (id.size() != 17 || id.front() != QLatin1Char('p')) return false;
  for (qsizetype i = 1; i < id.size(); ++i) {
    const QChar c = id.at(i);
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
      return false;
    }
  }
  return true;
}

QString ProfileScope::newId() {
  QByteArray bytes(8, Qt::Uninitialized);
  // Two 32-bit words fill the 8 bytes; their hex form has 16 digits, which with the prefix gives
  // the 17 characters isValidId asks for.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 2);
  return QStringLiteral("p") + QString::fromLatin1(bytes.toHex());
}

QString ProfileScope::nativeDbPath(const QString& id) { return brindamel::nativeDbPath(id); }

}  // namespace brindamel
