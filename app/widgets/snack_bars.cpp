#include "widgets/snack_bars.h"

#include <QJSEngine>

namespace brindamel {

SnackBars& SnackBars::instance() {
  static auto* bars = [] {
    auto* created = new SnackBars;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *bars;
}

void SnackBars::show(const QString& text, Kind kind, int durationMs) {
  emit requested(text, kind, durationMs > 0 ? durationMs : kDefaultMs);
}

}  // namespace brindamel
