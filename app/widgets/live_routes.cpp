#include "widgets/live_routes.h"

#include <QCoro/QCoroSignal>
#include <QJSEngine>
#include <QQmlEngine>

#include <stdexcept>

namespace brindamel {
namespace {

// StackView's push and pop take JavaScript arguments, so they are called through the engine.
QJSValue callOn(QQuickItem* view, const char* method, const QJSValueList& arguments) {
  QJSEngine* engine = qjsEngine(view);
  if (!engine) return QJSValue(QJSValue::UndefinedValue);
  QJSValue self = engine->toScriptValue(view);
  return self.property(QString::fromLatin1(method)).callWithInstance(self, arguments);
}

int depthOf(QQuickItem* view) { return view->property("depth").toInt(); }

QQuickItem* pageAt(QQuickItem* view, int index) {
  QJSValue item = callOn(view, "get", {QJSValue(index)});
  return qobject_cast<QQuickItem*>(item.toQObject());
}

}  // namespace

LiveRoutes& LiveRoutes::instance() {
  static auto* routes = [] {
    auto* created = new LiveRoutes;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *routes;
}

bool LiveRoutes::_isActive(const Route& route) const {
  if (!route.navigator || !route.page) return false;
  const int depth = depthOf(route.navigator);
  for (int i = 0; i < depth; ++i) {
    if (pageAt(route.navigator, i) == route.page) return true;
  }
  return false;
}

bool LiveRoutes::isOpenUnder(const QString& key) const {
  auto it = _routes.constFind(key);
  return it != _routes.constEnd() && _isActive(*it);
}

bool LiveRoutes::isOpen() const { return isOpenUnder(QStringLiteral("sala")); }

void LiveRoutes::open(QQuickItem* navigator, const QString& key, QQmlComponent* page) {
  auto task = openOrFocus(navigator, key, page);
  QCoro::connect(std::move(task), this, [] {});
}

QQuickItem* LiveRoutes::pageUnder(const QString& key) const {
  auto it = _routes.constFind(key);
  return it != _routes.constEnd() && _isActive(*it) ? it->page.data() : nullptr;
}

QCoro::Task<void> LiveRoutes::openOrFocus(QQuickItem* navigator, QString key, QQmlComponent* page, bool replaceOpen) {
  QPointer<LiveRoutes> self(this);
  auto existing = _routes.constFind(key);
  QQuickItem* replaced = nullptr;
  if (existing != _routes.constEnd() && existing->navigator == navigator && _isActive(*existing)) {
    QQuickItem* target = existing->page;
    if (replaceOpen && page) {
      replaced = target;
    } else {
      if (pageAt(navigator, depthOf(navigator) - 1) != target) {
        QJSEngine* engine = qjsEngine(navigator);
        callOn(navigator, "pop", {engine->toScriptValue(target)});
      }
      co_return;
    }
  }
  QQuickItem* pushed = nullptr;
  if (navigator && page && qjsEngine(navigator)) {
    QJSEngine* engine = qjsEngine(navigator);
    // Replacing takes the old page and any page above it off the navigator.
    pushed = qobject_cast<QQuickItem*>(
        (replaced ? callOn(navigator, "replace", {engine->toScriptValue(replaced), engine->toScriptValue(page)})
                  : callOn(navigator, "push", {engine->toScriptValue(page)}))
            .toQObject());
  }
  if (!pushed) throw std::runtime_error("a página não pôde ser aberta");
  QPointer<QQuickItem> guard(pushed);
  _routes.insert(key, Route{navigator, pushed});
  emit changed();

  // The page is closed once it has left its navigator: popped, replaced, destroyed, or gone
  // with the navigator itself (an account switch).
  PageWatch watch;
  auto check = [this, &watch, navigatorGuard = QPointer<QQuickItem>(navigator), guard] {
    if (!_isActive(Route{navigatorGuard, guard})) emit watch.closed();
  };
  const int depthSignal = navigator->metaObject()->indexOfSignal("depthChanged()");
  if (depthSignal >= 0) {
    QObject::connect(navigator, navigator->metaObject()->method(depthSignal), &watch,
                     watch.metaObject()->method(watch.metaObject()->indexOfSlot("recheck()")));
  }
  connect(&watch, &PageWatch::rechecked, &watch, check, Qt::QueuedConnection);
  connect(navigator, &QObject::destroyed, &watch, &PageWatch::closed);
  connect(pushed, &QObject::destroyed, &watch, &PageWatch::closed);
  auto closed = qCoro(&watch, &PageWatch::closed);
  co_await std::move(closed);
  if (!self) co_return;
  auto it = self->_routes.find(key);
  if (it != self->_routes.end() && it->page == guard) {
    self->_routes.erase(it);
    emit self->changed();
  }
}

AppNavigatorKey& AppNavigatorKey::instance() {
  static auto* key = [] {
    auto* created = new AppNavigatorKey;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *key;
}

void AppNavigatorKey::setNavigator(QQuickItem* navigator) {
  if (_navigator == navigator) return;
  _navigator = navigator;
  emit navigatorChanged();
}

}  // namespace brindamel
