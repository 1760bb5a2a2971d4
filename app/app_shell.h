// The two things the entry routine can put in the host's window: the root view of a started
// application, or a fatal screen in its place.
#pragma once

#include "services/key_vault/key_vault_service.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;
struct BrindamelAppContext;

namespace brindamel {

struct FatalStartupInfo {
  QString title;
  QString message;
  std::optional<QString> detail;  // absent: no detail line
};

// Replaces whatever the window shows by the fatal screen; the user can only close the window.
QQuickItem* showFatalScreen(QQmlEngine& engine, QQuickWindow& window, const FatalStartupInfo& info);
// Puts BrindamelApp in the window; null (and one line on stderr) when it could not be built.
QQuickItem* showRootView(QQmlEngine& engine, QQuickWindow& window);

// The steps of the start that a test replaces; empty members are the real ones.
struct StartupSteps {
  std::function<bool()> bridgeAvailable;
  std::function<std::optional<QString>()> bridgeError;
  std::function<QCoro::Task<VaultState>()> openVault;
  std::function<QCoro::Task<void>()> initStorage;
  std::function<std::optional<QString>()> vaultErrorText;
  // After a successful start: the account's service and the root view; with it the calls that
  // follow (notifications, background hooks). Tests that stop at the vault leave it.
  std::function<void()> startSession;
  // Called once when the notification set-up is asked for (by the timer or the first frame).
  std::function<void()> initNotifications;
};

// The entry routine's work in `window`: a fatal screen or the started application.
void startApplication(QQmlEngine& engine, QQuickWindow& window, StartupSteps steps);

// The controls' dark Material look with the theme's colours, for every window and popup; before
// the first control is loaded.
void applyControlsTheme();

// Lets only "[Início]" lines (to stdout) and fatal messages through.
void installStartupFilter();
int runEntry(const BrindamelAppContext& context);

}  // namespace brindamel
