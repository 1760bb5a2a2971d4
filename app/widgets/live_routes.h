// LiveRoutes: the pages that must exist at most once (the call page "chamada", the voice room
// "sala"), each remembered under its key while it is open. Asking for an open one brings it
// forward instead of opening a second one.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class LiveRoutes final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static LiveRoutes& instance();
  static LiveRoutes* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  // Brings the page stored under `key` to the top of `navigator` (a StackView) when it is open
  // there; otherwise pushes a page made from `page` and completes when that page is closed.
  // Throws std::runtime_error when the page could not be pushed.
  // With `replaceOpen`, an open page under `key` on this navigator is replaced by a new one
  // instead (a page that is only finishing, whose place a new one takes at once).
  QCoro::Task<void> openOrFocus(QQuickItem* navigator, QString key, QQmlComponent* page, bool replaceOpen = false);
  // The page open under `key` and still on its navigator, or null.
  QQuickItem* pageUnder(const QString& key) const;
  // The same for QML: fire and forget.
  Q_INVOKABLE void open(QQuickItem* navigator, const QString& key, QQmlComponent* page);
  // True while the voice room is open and on its navigator.
  Q_INVOKABLE bool isOpen() const;
  Q_INVOKABLE bool isOpenUnder(const QString& key) const;

 signals:
  void changed();

 private:
  struct Route {
    QPointer<QQuickItem> navigator;
    QPointer<QQuickItem> page;
  };
  // Only through instance(): a constructor QML could reach would give each engine its own
  // routes, apart from the ones C++ opens pages through.
  LiveRoutes() = default;
  bool _isActive(const Route& route) const;
  QHash<QString, Route> _routes;
};

// Tells the waiting openOrFocus that its page has left the navigator.
class PageWatch final : public QObject {
  Q_OBJECT

 public slots:
  void recheck() { emit rechecked(); }

 signals:
  void rechecked();
  void closed();
};

// AppNavigatorKey: the root StackView of the running application, for code that opens pages
// outside any page (the live call bar, a tapped notification).
class AppNavigatorKey final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QQuickItem* navigator READ navigator WRITE setNavigator NOTIFY navigatorChanged)

 public:
  static AppNavigatorKey& instance();
  static AppNavigatorKey* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  QQuickItem* navigator() const { return _navigator; }
  void setNavigator(QQuickItem* navigator);

 signals:
  void navigatorChanged();

 private:
  // Only through instance(), for the same reason as LiveRoutes.
  AppNavigatorKey() = default;
  QPointer<QQuickItem> _navigator;
};

}  // namespace brindamel
