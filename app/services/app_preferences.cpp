/*
 * Keeps the update-reminder switch and the time of the last reminder of each kind in QSettings.
 * Both writers call load() first, which opens the store on demand, while the readers fall back to
 * defaults as long as it isn't open: reminders on, and due. _mark joins version and time into one
 * string that _due takes apart again.
 */
#include "services/app_preferences.h"

#include <QDateTime>
#include <QDebug>

namespace brindamel {

AppPreferences& AppPreferences::instance() {
  static AppPreferences preferences;
  return preferences;
}

AppPreferences::AppPreferences(std::function<std::int64_t()> nowMs)
    : _nowMs(nowMs ? std::move(nowMs) : [] { return QDateTime::currentMSecsSinceEpoch(); }) {}

void AppPreferences::load() {
  if (_preferences) return;
  if (_failing) {
    qDebug().noquote() << "[Preferências] Indisponíveis: armazenamento de preferências inacessível";
    return;
  }
  // The member is set only once the status is good, so after a failed opening it stays null and
  // the next load() tries again.
  auto preferences = std::make_unique<QSettings>();
  if (preferences->status() != QSettings::NoError) {
    qDebug().noquote() << "[Preferências] Indisponíveis: erro" << preferences->status();
    return;
  }
  _preferences = std::move(preferences);
}

bool AppPreferences::notifyUpdates() const {
  if (!_preferences) return true;
  return _preferences->value(kNotifyKey, true).toBool();
}

void AppPreferences::setNotifyUpdates(bool value) {
  load();
  if (_preferences) _preferences->setValue(kNotifyKey, value);
  emit changed();
}

void AppPreferences::_mark(const QString& key, const QString& version) {
  load();
  if (_preferences) _preferences->setValue(key, version + QLatin1Char('|') + QString::number(_nowMs()));
}

// A version marked at 1000 ms with an interval of 86400 s is due again from 86401000 ms on.
// Another version, a missing mark or an unreadable time is due at once.
bool AppPreferences::_due(const QString& key, const QString& version, std::int64_t intervalSeconds) const {
  if (!_preferences || !_preferences->contains(key)) return true;
  const QString value = _preferences->value(key).toString();
  const qsizetype bar = value.lastIndexOf(QLatin1Char('|'));
  if (bar < 0) return true;
  bool ok = false;
  const std::int64_t marked = value.mid(bar + 1).toLongLong(&ok);
  if (!ok || value.left(bar) != version) return true;
  return _nowMs() - marked >= intervalSeconds * 1000;
}

}  // namespace brindamel
