// LockViewModel: what the lock screen decides — which of the three views the window shows (the
// account's load error, the locked pad, or the application), what the PIN pad accepts, and the
// unlock itself: the inactivity erase first, then the PIN against the vault.
#pragma once

#include "platform/timer_clock.h"
#include "services/security_service.h"

#include "services/accounts/account_manager.h"

#include <QCoro/QCoroTask>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace brindamel {

class AccountManager;
class BrindamelService;
class SecurityService;

class LockViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* security READ security WRITE setSecurity NOTIFY securityChanged)
  Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
  Q_PROPERTY(bool locked READ locked NOTIFY changed)
  Q_PROPERTY(int enteredCount READ enteredCount NOTIFY changed)
  Q_PROPERTY(int pinLength READ pinLength NOTIFY changed)
  Q_PROPERTY(int dotCount READ dotCount NOTIFY changed)
  Q_PROPERTY(bool error READ error NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(bool unlocked READ unlocked NOTIFY changed)
  Q_PROPERTY(bool lockedOut READ lockedOut NOTIFY changed)
  Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY changed)
  Q_PROPERTY(bool showUnlockKey READ showUnlockKey NOTIFY changed)
  Q_PROPERTY(bool unlockKeyReady READ unlockKeyReady NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool statusRed READ statusRed NOTIFY changed)

 public:
  static constexpr int kMinDigits = 4;
  static constexpr int kMaxDigits = 8;
  static constexpr int kAutoCheckMs = 120;
  static constexpr int kUnlockedPauseMs = 260;
  static constexpr int kCountdownMs = 1000;

  explicit LockViewModel(QObject* parent = nullptr);
  ~LockViewModel() override;

  QObject* security() const;
  void setSecurity(QObject* security);

  QString loadError() const;
  bool locked() const;
  int enteredCount() const { return static_cast<int>(_entered.size()); }
  // 0 while the length is unknown.
  int pinLength() const;
  int dotCount() const;
  bool error() const { return _error; }
  bool checking() const { return _checking; }
  bool unlocked() const { return _unlocked; }
  bool lockedOut() const;
  bool inputEnabled() const { return !lockedOut() && !_checking && !_unlocked; }
  bool showUnlockKey() const { return pinLength() == 0; }
  bool unlockKeyReady() const { return showUnlockKey() && inputEnabled() && enteredCount() >= kMinDigits; }
  QString statusText() const;
  bool statusRed() const { return _error || lockedOut(); }

  Q_INVOKABLE void pressDigit(int digit);
  Q_INVOKABLE void pressDelete();
  Q_INVOKABLE void clearAll();
  Q_INVOKABLE void verify();
  // A key-down or key-repeat of the physical keyboard; false when it is not the pad's.
  Q_INVOKABLE bool handleKey(int key, const QString& text);

  // Whole seconds as "45s", "4min 05s" or "1h 00min".
  static QString formatWait(int seconds);

  void setClockForTesting(TimerClock* clock) { _clock = clock; }
  void setAccountManagerForTesting(AccountManager* manager);

 signals:
  void securityChanged();
  void changed();
  // A refused PIN: the dots shake once.
  void refused();

 private:
  AccountManager& _manager() const;
  BrindamelService* _service() const;
  void _followService();
  void _refresh();
  void _checkCountdown();
  QCoro::Task<void> _verify();
  QCoro::Task<void> _eraseForInactivity();
  void _finishUnlock();

  QPointer<SecurityService> _security;
  QPointer<AccountManager> _managerOverride;
  QPointer<BrindamelService> _followed;
  QMetaObject::Connection _serviceConnection;
  TimerClock* _clock = &TimerClock::system();
  // Alive while the countdown runs; deleting it stops the ticks.
  std::unique_ptr<QObject> _countdown;
  QString _entered;
  QString _errorText;
  bool _error = false;
  bool _checking = false;
  bool _unlocked = false;
};

}  // namespace brindamel
