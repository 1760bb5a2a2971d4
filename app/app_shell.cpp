#include "app_shell.h"

#include <QQmlComponent>
#include <QQuickStyle>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>

namespace brindamel {
namespace {

QQuickItem* showPage(QQmlEngine& engine, QQuickWindow& window, const char* file, const QVariantMap& properties) {
  for (QQuickItem* child : window.contentItem()->childItems()) {
    child->setVisible(false);
    child->deleteLater();
  }
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Brindamel/App/") + QString::fromLatin1(file)));
  QVariantMap initial = properties;
  initial.insert(QStringLiteral("parent"), QVariant::fromValue(window.contentItem()));
  QObject* object = component.createWithInitialProperties(initial, engine.rootContext());
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) {
    // The module itself is broken: nothing else can show it.
    std::fprintf(stderr, "brindamel: %s: %s\n", file, component.errorString().toUtf8().constData());
    delete object;
    return nullptr;
  }
  item->setParent(window.contentItem());
  return item;
}

}  // namespace

void applyControlsTheme() {
  // Set for the process, so that dialogs and menus opened outside the root view match it.
  qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
  qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", "#3D8BFF");
  qputenv("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", "#3D8BFF");
  qputenv("QT_QUICK_CONTROLS_MATERIAL_BACKGROUND", "#1C1C1C");
  qputenv("QT_QUICK_CONTROLS_MATERIAL_FOREGROUND", "#F5F5F5");
  QQuickStyle::setStyle(QStringLiteral("Material"));
}

QQuickItem* showFatalScreen(QQmlEngine& engine, QQuickWindow& window, const FatalStartupInfo& info) {
  return showPage(engine, window, "FatalStartupPage.qml",
                  {{QStringLiteral("title"), info.title},
                   {QStringLiteral("message"), info.message},
                   {QStringLiteral("detail"), info.detail.value_or(QString())}});
}

QQuickItem* showRootView(QQmlEngine& engine, QQuickWindow& window) {
  return showPage(engine, window, "BrindamelApp.qml", {});
}

}  // namespace brindamel
