// Helpers of the kit's tests: a shown window with an engine like the host's, waiting on the
// event loop, finding objects by name, tapping items, and screenshots under xvfb-run.
#pragma once

#include "await_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QPointer>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace brindamel::testing {

// Runs the event loop (and deferred deletes) until `done` or the time-out.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

inline void pump(int ms) {
  waitFor([] { return false; }, ms);
}

inline bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

struct Window {
  explicit Window(QSize size = QSize(800, 720)) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(size);
    window.show();
    // Keys (escape) reach only the active window.
    window.requestActivate();
    waitFor([&] { return window.isExposed() && window.isActive(); }, 3000);
  }
  ~Window() {
    for (const QPointer<QObject>& object : _loaded) delete object.data();
    pump(20);
  }
  // The first object of that name anywhere under the window: dialogs, and the delegates that
  // repeaters made (they hang in the item tree only).
  template <typename T = QObject>
  T* find(const QString& name) const {
    QSet<QObject*> seen;
    return qobject_cast<T*>(_find(window.contentItem(), name, seen, [](QObject* o) { return qobject_cast<T*>(o) != nullptr; }));
  }
  template <typename T = QObject>
  T* waitForObject(const QString& name, int timeoutMs = 60000) const {
    T* found = nullptr;
    waitFor([&] { return (found = find<T>(name)) != nullptr; }, timeoutMs);
    return found;
  }
  // A QML item made from `source` under the content item.
  QQuickItem* load(const QByteArray& source) {
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/widgets_test.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("parent"), QVariant::fromValue(window.contentItem())}});
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    if (object) object->setParent(window.contentItem());
    _loaded.append(object);
    return qobject_cast<QQuickItem*>(object);
  }
  // A real click at the centre of the item named `name`.
  bool tap(const QString& name) {
    auto* item = waitForObject<QQuickItem>(name);
    if (!item || !item->isVisible()) return false;
    waitFor([] { return false; }, 30);  // let an opening popup finish its layout
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
  }
  QImage grab(const QString& name) {
    pump(300);
    QImage image = window.grabWindow();
    if (onScreen()) {
      const QString folder = QStringLiteral(UI_SHOTS_DIR);
      QDir().mkpath(folder);
      image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }
    return image;
  }

  QQmlEngine engine;
  QQuickWindow window;

 private:
  QList<QPointer<QObject>> _loaded;
  static QObject* _find(QObject* at, const QString& name, QSet<QObject*>& seen,
                        const std::function<bool(QObject*)>& fits) {
    if (!at || seen.contains(at)) return nullptr;
    seen.insert(at);
    if (at->objectName() == name && fits(at)) return at;
    for (QObject* child : at->children()) {
      if (QObject* found = _find(child, name, seen, fits)) return found;
    }
    if (auto* item = qobject_cast<QQuickItem*>(at)) {
      for (QQuickItem* child : item->childItems()) {
        if (QObject* found = _find(child, name, seen, fits)) return found;
      }
    }
    return nullptr;
  }
};

}  // namespace brindamel::testing
