// SecurityService: what the lock and settings screens need about locking — the PIN (a facade
// over the key vault), the lock-out countdown, the inactivity period after which the accounts
// on the device are erased, and the default disappearing timer for new messages.
#pragma once

#include "models/message_status.h"
#include "services/key_vault/key_vault_service.h"
#include "services/storage_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace brindamel {

enum class InactivityPeriod { oneMonth, threeMonths, sixMonths, oneYear, never };
int days(InactivityPeriod period);
QString label(InactivityPeriod period);
// A day count that matches no period reads as sixMonths.
InactivityPeriod inactivityPeriodFromDays(std::int64_t dayCount);

class SecurityService final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLocked READ isLocked NOTIFY changed)
  Q_PROPERTY(bool pinConfigured READ pinConfigured NOTIFY changed)
  Q_PROPERTY(int lockoutSecondsRemaining READ lockoutSecondsRemaining NOTIFY changed)
  Q_PROPERTY(bool keysProtectedOnlyByFile READ keysProtectedOnlyByFile NOTIFY changed)
  Q_PROPERTY(QString vaultErrorText READ vaultErrorText NOTIFY changed)

 public:
  // Starts loading the stored state in the background; until it finishes the defaults hold.
  SecurityService(KeyVaultService& vault, StorageService& storage, std::function<std::int64_t()> nowMs = {},
                  QObject* parent = nullptr);

  bool isLocked() const { return _isLocked; }
  bool pinConfigured() const { return _vault.pinEnabled(); }
  std::optional<int> pinLength() const { return _vault.pinEnabled() ? _vault.pinLength() : std::nullopt; }
  int lockoutSecondsRemaining() const;
  bool keysProtectedOnlyByFile() const { return _vault.backend() == KeyBackend::file && !_vault.pinEnabled(); }
  // Why the vault cannot be used after an unlock, for the lock screen; empty otherwise.
  QString vaultErrorText() const;
  DisappearingTimer disappearingTimer() const { return _disappearingTimer; }
  InactivityPeriod inactivityPeriod() const { return _inactivityPeriod; }
  std::int64_t lastActiveMs() const { return _lastActiveMs; }

  bool lock();
  void completeUnlock();
  // True only when the PIN unlocked the vault and the vault can be used afterwards.
  QCoro::Task<bool> checkPin(QString pin);
  bool checkInactivityExpired() const;
  QCoro::Task<void> resetSecurity();
  void setInactivityPeriod(InactivityPeriod period);
  void setDisappearingTimer(DisappearingTimer timer);
  QCoro::Task<void> setPin(QString newPin, std::optional<QString> currentPin = std::nullopt);
  QCoro::Task<void> removePin(QString currentPin);
  void updateLastActive();

  // Completes when the loading started at creation has finished.
  QCoro::Task<void> waitUntilLoadedForTesting();

 signals:
  void changed();
  void loadedForTesting();

 private:
  QCoro::Task<void> _loadPersistedState();
  QCoro::Task<void> _savePersistedState();

  KeyVaultService& _vault;
  StorageService& _storage;
  std::function<std::int64_t()> _nowMs;
  bool _isLocked;
  DisappearingTimer _disappearingTimer = DisappearingTimer::off;
  InactivityPeriod _inactivityPeriod = InactivityPeriod::sixMonths;
  std::int64_t _lastActiveMs;
  bool _loaded = false;
};

}  // namespace brindamel
