#include "app_shell.h"

#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>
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
  // The toolkit's own file dialog paints parts of itself (the path bar, the file list, the
  // name field) from the application palette, not from the style: give it the dark colours too.
  QPalette dark;
  const QColor background(0x1C, 0x1C, 0x1C), field(0x26, 0x26, 0x26), text(0xF5, 0xF5, 0xF5);
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    dark.setColor(group, QPalette::Window, background);
    dark.setColor(group, QPalette::Base, field);
    dark.setColor(group, QPalette::AlternateBase, background);
    dark.setColor(group, QPalette::Button, field);
    dark.setColor(group, QPalette::WindowText, text);
    dark.setColor(group, QPalette::Text, text);
    dark.setColor(group, QPalette::ButtonText, text);
    dark.setColor(group, QPalette::BrightText, Qt::white);
    dark.setColor(group, QPalette::PlaceholderText, QColor(0x9E, 0x9E, 0x9E));
    dark.setColor(group, QPalette::Highlight, QColor(0x3D, 0x8B, 0xFF));
    dark.setColor(group, QPalette::HighlightedText, Qt::white);
    dark.setColor(group, QPalette::ToolTipBase, field);
    dark.setColor(group, QPalette::ToolTipText, text);
    dark.setColor(group, QPalette::Light, QColor(0x33, 0x33, 0x33));
    dark.setColor(group, QPalette::Midlight, QColor(0x2C, 0x2C, 0x2C));
    dark.setColor(group, QPalette::Mid, QColor(0x22, 0x22, 0x22));
    dark.setColor(group, QPalette::Dark, QColor(0x15, 0x15, 0x15));
    dark.setColor(group, QPalette::Shadow, Qt::black);
  }
  dark.setColor(QPalette::Disabled, QPalette::Window, background);
  dark.setColor(QPalette::Disabled, QPalette::Base, background);
  dark.setColor(QPalette::Disabled, QPalette::Button, background);
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x75, 0x75, 0x75));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x75, 0x75, 0x75));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x75, 0x75, 0x75));
  QGuiApplication::setPalette(dark);
  // Emoji come from the colour emoji font before any other installed font that happens to
  // cover them (some draw them as grey outlines); every text item inherits this list.
  // The default family by the name the font found has (not an alias such as "Sans Serif", which
  // the list would skip), so that letters, digits and spaces still come from it.
  QFont font = QGuiApplication::font();
  font.setFamilies({QFontInfo(font).family(), QStringLiteral("Noto Color Emoji")});
  QGuiApplication::setFont(font);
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
