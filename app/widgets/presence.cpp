#include "widgets/presence.h"

#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_protocol.h"

namespace brindamel {

namespace {
// How often the kept answers are read again: an account that stopped answering reads
// "Offline" on every screen at the same moment, at most this late.
constexpr int kTickMs = 2000;
}  // namespace

Presence& Presence::of(BrindamelService& service) {
  if (auto* existing = service.findChild<Presence*>(QString(), Qt::FindDirectChildrenOnly)) return *existing;
  return *new Presence(service);
}

Presence::Presence(BrindamelService& service) : QObject(&service), _service(service) {
  connect(&service, &BrindamelService::changed, this, &Presence::refresh);
  _tick.setInterval(kTickMs);
  connect(&_tick, &QTimer::timeout, this, &Presence::refresh);
}

bool Presence::isOnline(const QString& accountKey) {
  if (accountKey.isEmpty()) return false;
  const auto known = _answers.constFind(accountKey);
  if (known != _answers.cend()) return *known;
  const bool online = _service.protocol().isPeerOnline(accountKey);
  _answers.insert(accountKey, online);
  if (!_tick.isActive()) _tick.start();
  return online;
}

void Presence::refresh() {
  if (_service.isDisposed) {
    _tick.stop();
    return;
  }
  bool differs = false;
  for (auto it = _answers.begin(); it != _answers.end(); ++it) {
    const bool online = _service.protocol().isPeerOnline(it.key());
    differs = differs || online != it.value();
    it.value() = online;
  }
  if (differs) emit changed();
}

}  // namespace brindamel
