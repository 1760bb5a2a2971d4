/*
 * Holds the lock flag, the last-activity time and the inactivity period, and passes PIN work on to
 * the vault. The constructor starts from defaults and a lock flag taken from the vault, then loads
 * the stored JSON in the background. Recording activity or choosing a period starts a background
 * save of both values. Storage failures are swallowed, so the values in memory stay in force.
 */
#include "services/security_service.h"

#include "models/json.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QPointer>

namespace brindamel {

// Zero for never is a stored marker that inactivityPeriodFromDays turns back, not a limit of zero
// days.
int days(InactivityPeriod period) {
  switch (period) {
    case InactivityPeriod::oneMonth: return 30;
    case InactivityPeriod::threeMonths: return 90;
    case InactivityPeriod::sixMonths: return 180;
    case InactivityPeriod::oneYear: return 365;
    case InactivityPeriod::never: return 0;
  }
  return 180;
}

QString label(InactivityPeriod period) {
  switch (period) {
    case InactivityPeriod::oneMonth: return QStringLiteral("1 mês");
    case InactivityPeriod::threeMonths: return QStringLiteral("3 meses");
    case InactivityPeriod::sixMonths: return QStringLiteral("6 meses");
    case InactivityPeriod::oneYear: return QStringLiteral("1 ano");
    case InactivityPeriod::never: return QStringLiteral("Nunca");
  }
  return {};
}

// Inverts days() by trying each period: 90 gives threeMonths, 0 gives never, and 45 matches none
// and gives sixMonths.
InactivityPeriod inactivityPeriodFromDays(std::int64_t dayCount) {
  for (InactivityPeriod period : {InactivityPeriod::oneMonth, InactivityPeriod::threeMonths, InactivityPeriod::sixMonths,
                                  InactivityPeriod::oneYear, InactivityPeriod::never}) {
    if (days(period) == dayCount) return period;
  }
  return InactivityPeriod::sixMonths;
}

SecurityService::SecurityService(KeyVaultService& vault, StorageService& storage, std::function<std::int64_t()> nowMs,
                                 QObject* parent)
    : QObject(parent),
      _vault(vault),
      _storage(storage),
      _nowMs(nowMs ? std::move(nowMs) : [] { return QDateTime::currentMSecsSinceEpoch(); }),
      _isLocked(vault.pinEnabled()),
      _lastActiveMs(_nowMs()) {
  // The flag is set before the signal, so waitUntilLoadedForTesting finds one or the other
  // whenever it is called.
  QCoro::connect(_loadPersistedState(), this, [this] {
    _loaded = true;
    emit loadedForTesting();
  });
}

int SecurityService::lockoutSecondsRemaining() const {
  const std::int64_t ms = _vault.lockoutRemaining().count();
  // Rounds up so that a running lock-out never shows 0: 1 ms gives 1, 1001 ms gives 2.
  return ms <= 0 ? 0 : static_cast<int>((ms + 999) / 1000);
}

QString SecurityService::vaultErrorText() const {
  return _vault.state() == VaultState::keystoreUnavailable ? _vault.errorText().value_or(QString()) : QString();
}

bool SecurityService::lock() {
  if (!_vault.pinEnabled()) return false;
  _isLocked = true;
  emit changed();
  return true;
}

// Checks nothing itself. checkPin leaves the flag set even when it passes, so its caller finishes
// the unlock here.
void SecurityService::completeUnlock() {
  _isLocked = false;
  emit changed();
}

QCoro::Task<bool> SecurityService::checkPin(QString pin) {
  // Restarts the inactivity count before the PIN is tried, so checkInactivityExpired has to be
  // asked earlier.
  updateLastActive();
  const PinCheck result = co_await _vault.unlockWithPin(pin);
  // A correct PIN over an account list that cannot be opened must not pass the lock screen:
  // the vault then holds no usable profile key.
  const bool passed = result == PinCheck::normal && _vault.state() != VaultState::keystoreUnavailable;
  // A failed try may have changed the lock-out or the vault's error text; a pass is announced by
  // completeUnlock.
  if (!passed) emit changed();
  co_return passed;
}

bool SecurityService::checkInactivityExpired() const {
  // Without this, days() would give 0 and every elapsed time would count as expired.
  if (_inactivityPeriod == InactivityPeriod::never) return false;
  // A clock set back would make the difference negative; it then counts as no time passed.
  const std::int64_t elapsed = std::max<std::int64_t>(0, _nowMs() - _lastActiveMs);
  // Counts whole days: 29 days and 23 hours divide to 29, so a 30-day period is not yet over.
  return elapsed / (24LL * 3600 * 1000) >= days(_inactivityPeriod);
}

QCoro::Task<void> SecurityService::resetSecurity() {
  _isLocked = false;
  _disappearingTimer = DisappearingTimer::off;
  _inactivityPeriod = InactivityPeriod::sixMonths;
  _lastActiveMs = _nowMs();
  try {
    co_await _storage.remove();
  } catch (const std::exception&) {
  }
  emit changed();
}

void SecurityService::setInactivityPeriod(InactivityPeriod period) {
  _inactivityPeriod = period;
  QCoro::connect(_savePersistedState(), this, [] {});
  emit changed();
}

void SecurityService::setDisappearingTimer(DisappearingTimer timer) {
  _disappearingTimer = timer;
  emit changed();
}

QCoro::Task<void> SecurityService::setPin(QString newPin, std::optional<QString> currentPin) {
  co_await _vault.setPin(newPin, currentPin);
  emit changed();
}

QCoro::Task<void> SecurityService::removePin(QString currentPin) {
  co_await _vault.removePin(currentPin);
  emit changed();
}

void SecurityService::updateLastActive() {
  _lastActiveMs = _nowMs();
  QCoro::connect(_savePersistedState(), this, [] {});
}

QCoro::Task<void> SecurityService::_loadPersistedState() {
  QPointer<SecurityService> alive(this);
  std::optional<QString> text;
  try {
    text = co_await _storage.read();
  } catch (const std::exception&) {
  }
  // The service may have been destroyed during the read, so no member is touched before this
  // check.
  if (!alive) co_return;
  if (text && !text->isEmpty()) {
    // Malformed text yields a discarded value instead of an exception, and is_object() then leaves
    // the defaults in place.
    const Json state = Json::parse(text->toStdString(), nullptr, /*allow_exceptions=*/false);
    if (state.is_object()) {
      const auto period = state.find("inactivity_days");
      _inactivityPeriod = period != state.end() && period->is_number_integer()
                              ? inactivityPeriodFromDays(period->get<std::int64_t>())
                              : InactivityPeriod::sixMonths;
      const auto last = state.find("last_active");
      // With a PIN, the lock screen measures inactivity from the last real use, so start-up
      // must not count as activity; without a PIN there is no lock screen to measure it.
      if (last != state.end() && last->is_number_integer() && _vault.pinEnabled()) {
        _lastActiveMs = last->get<std::int64_t>();
      }
    }
  }
  // Comes after the stored period is applied, because it also saves the state and would otherwise
  // write the default period over it.
  if (!_vault.pinEnabled()) updateLastActive();
}

QCoro::Task<void> SecurityService::_savePersistedState() {
  Json state = Json::object();
  state["last_active"] = _lastActiveMs;
  state["inactivity_days"] = days(_inactivityPeriod);
  // The text is complete before the first await, so later changes cannot alter a write in
  // progress.
  const QString text = QString::fromStdString(state.dump());
  try {
    co_await _storage.write(text);
  } catch (const std::exception&) {
  }
}

QCoro::Task<void> SecurityService::waitUntilLoadedForTesting() {
  if (!_loaded) co_await qCoro(this, &SecurityService::loadedForTesting);
}

}  // namespace brindamel
