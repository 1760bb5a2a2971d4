#include "platform/app_lifecycle.h"

#include <QGuiApplication>

#include <utility>

namespace brindamel {

std::string_view toString(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::detached: return "detached";
    case AppLifecycleState::resumed: return "resumed";
    case AppLifecycleState::inactive: return "inactive";
    case AppLifecycleState::hidden: return "hidden";
    case AppLifecycleState::paused: return "paused";
  }
  return "detached";
}

AppLifecycleState appLifecycleStateFrom(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return AppLifecycleState::resumed;
    case Qt::ApplicationInactive: return AppLifecycleState::inactive;
    case Qt::ApplicationHidden: return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended: return AppLifecycleState::paused;
  }
  return AppLifecycleState::inactive;
}

std::optional<AppLifecycleState> currentAppLifecycleState() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return std::nullopt;
  return appLifecycleStateFrom(QGuiApplication::applicationState());
}

bool watchAppLifecycle(QObject* context, std::function<void(AppLifecycleState)> onChange) {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (application == nullptr) return false;
  QObject::connect(application, &QGuiApplication::applicationStateChanged, context,
                   [onChange = std::move(onChange)](Qt::ApplicationState state) {
                     onChange(appLifecycleStateFrom(state));
                   });
  return true;
}

}  // namespace brindamel
