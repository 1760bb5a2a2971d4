// UpdateDialogs: opens the update dialog, at most one at a time, and at most once a day per
// version when the app offers it on its own.
#pragma once

#include <QJSEngine>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class UpdateDialogs final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)

 public:
  static UpdateDialogs& instance();
  static UpdateDialogs* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  bool showing() const { return _showing; }
  // Opens the dialog over the window of `context` for the available update; false when one
  // is open already, no update is available or it could not be made.
  Q_INVOKABLE bool show(QQuickItem* context);
  // Opens it only when an update is available, no dialog is open and this version's dialog was
  // not shown in the last day.
  Q_INVOKABLE void showIfDue(QQuickItem* context);
  QObject* dialogForTesting() const { return _dialog; }

 signals:
  void showingChanged();

 private:
  // Only through instance(): QML must reach the one that knows a dialog is showing.
  UpdateDialogs() = default;
  void _setShowing(bool showing);

  bool _showing = false;
  QPointer<QObject> _dialog;
};

}  // namespace brindamel
