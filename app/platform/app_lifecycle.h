// The application's lifecycle as the UI toolkit reports it: the window counts as in the
// foreground exactly while the state is `resumed`.
#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <string_view>

namespace brindamel {

enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };

std::string_view toString(AppLifecycleState state);

// Qt::ApplicationActive is `resumed`; every other state is one of the background states.
AppLifecycleState appLifecycleStateFrom(Qt::ApplicationState state);

// The state the toolkit reports now; none when no graphical application runs (a headless
// program, a test).
std::optional<AppLifecycleState> currentAppLifecycleState();

// Calls `onChange` with every later state while `context` lives. False, and nothing registered,
// when no graphical application runs.
bool watchAppLifecycle(QObject* context, std::function<void(AppLifecycleState)> onChange);

}  // namespace brindamel
