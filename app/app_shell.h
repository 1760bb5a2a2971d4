// The two things the entry routine can put in the host's window: the root view of a started
// application, or a fatal screen in its place.
#pragma once

#include <QString>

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

// Lets only "[Início]" lines (to stdout) and fatal messages through.
void installStartupFilter();
int runEntry(const BrindamelAppContext& context);

}  // namespace brindamel
