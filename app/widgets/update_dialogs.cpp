#include "widgets/update_dialogs.h"

#include "services/app_preferences.h"
#include "services/update_service.h"

#include <QQmlComponent>
#include <QQuickWindow>

namespace brindamel {

UpdateDialogs& UpdateDialogs::instance() {
  static auto* dialogs = [] {
    auto* created = new UpdateDialogs;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *dialogs;
}

void UpdateDialogs::_setShowing(bool showing) {
  if (_showing == showing) return;
  _showing = showing;
  emit showingChanged();
}

bool UpdateDialogs::show(QQuickItem* context) {
  if (_showing) return false;
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  if (!engine || !context->window() || !UpdateService::instance().hasUpdate()) return false;
  _setShowing(true);
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Brindamel/Widgets/UpdateDialog.qml")));
  QObject* dialog = component.createWithInitialProperties(
      {{QStringLiteral("parent"), QVariant::fromValue(context->window()->contentItem())}});
  if (!dialog) {
    _setShowing(false);
    return false;
  }
  _dialog = dialog;
  // The dialog goes once closed; that ends the showing.
  QObject::connect(dialog, SIGNAL(closed()), dialog, SLOT(deleteLater()));
  QObject::connect(dialog, &QObject::destroyed, this, [this] { _setShowing(false); });
  QMetaObject::invokeMethod(dialog, "open");
  return true;
}

void UpdateDialogs::showIfDue(QQuickItem* context) {
  UpdateService& updates = UpdateService::instance();
  if (!updates.hasUpdate() || _showing) return;
  AppPreferences& preferences = AppPreferences::instance();
  if (!preferences.updateDialogDue(updates.version())) return;
  preferences.markUpdateDialogShown(updates.version());
  show(context);
}

}  // namespace brindamel
