#include "widgets/confirm_dialog.h"

#include "widgets/dialog_runner.h"

#include <QCoro/QCoroQml>

namespace brindamel {

QCoro::Task<bool> confirmDialog(QQuickItem* context, QString title, QString message, QString confirmLabel,
                                bool destructive) {
  QVariantMap properties;
  properties.insert(QStringLiteral("titleText"), title);
  properties.insert(QStringLiteral("message"), message);
  properties.insert(QStringLiteral("confirmLabel"), confirmLabel);
  properties.insert(QStringLiteral("destructive"), destructive);
  const QVariant answer = co_await DialogRunner::run(context, QStringLiteral("ConfirmDialog.qml"), properties);
  co_return answer.typeId() == QMetaType::Bool && answer.toBool();
}

Dialogs& Dialogs::instance() {
  static auto* dialogs = [] {
    auto* created = new Dialogs;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *dialogs;
}

Dialogs::Dialogs() {
  // then() on the tasks these methods return needs QCoro's QML types.
  QCoro::Qml::registerTypes();
}

QCoro::QmlTask Dialogs::confirmDialog(QQuickItem* context, const QString& title, const QString& message,
                                      const QString& confirmLabel, bool destructive) {
  return brindamel::confirmDialog(context, title, message, confirmLabel, destructive);
}

}  // namespace brindamel
