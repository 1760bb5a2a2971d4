#include "widgets/snack_bars.h"

#include "services/update_service.h"

namespace brindamel {

SnackBars& SnackBars::instance() {
  static auto* bars = [] {
    auto* created = new SnackBars;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *bars;
}

SnackBars::SnackBars() {
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, [this] {
    _visible = false;
    emit currentChanged();
    _next();
  });
  // The update service's texts (the downloads page opened or not) are snack bars.
  connect(&UpdateService::instance(), &UpdateService::message, this,
          [this](const QString& text, int durationMs) { show(text, Neutral, durationMs); });
}

void SnackBars::show(const QString& text, int kind, int durationMs) {
  _queue.enqueue({text, kind, durationMs > 0 ? durationMs : kDefaultMs});
  _next();
}

void SnackBars::hideCurrent() {
  if (!_visible) return;
  _timer.stop();
  _visible = false;
  emit currentChanged();
  _next();
}

void SnackBars::_next() {
  if (_visible || _queue.isEmpty()) return;
  _current = _queue.dequeue();
  _visible = true;
  emit currentChanged();
  _timer.start(_current.durationMs);
}

}  // namespace brindamel
