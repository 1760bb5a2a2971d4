// confirmDialog: the one confirmation dialog of the app (title, message, "Cancelar" and a
// filled confirm button, red when the action destroys something). Awaitable from C++; QML calls
// it through the Dialogs singleton and gets a task with then().
#pragma once

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

// True only for the confirm button; "Cancelar", escape, a tap outside, a context item that goes
// away or a dialog that could not be opened all give false.
QCoro::Task<bool> confirmDialog(QQuickItem* context, QString title, QString message, QString confirmLabel,
                                bool destructive = false);

class Dialogs final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static Dialogs& instance();
  static Dialogs* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  // From QML: Dialogs.confirmDialog(item, title, message, label, true).then(ok => ...).
  Q_INVOKABLE QCoro::QmlTask confirmDialog(QQuickItem* context, const QString& title, const QString& message,
                                           const QString& confirmLabel, bool destructive = false);

 private:
  Dialogs();
};

}  // namespace brindamel
