#include "screens/Lock/lock_view_model.h"

#include "services/accounts/account_manager.h"
#include "services/security_service.h"
#include "widgets/snack_bars.h"

#include <Qt>

namespace brindamel {

LockViewModel::LockViewModel(QObject* parent) : QObject(parent) {
  connect(&_manager(), &AccountManager::changed, this, &LockViewModel::_followService);
  _followService();
}

LockViewModel::~LockViewModel() = default;

QObject* LockViewModel::security() const { return _security.data(); }

void LockViewModel::setSecurity(QObject* security) {
  auto* service = qobject_cast<SecurityService*>(security);
  if (service == _security) return;
  if (_security) disconnect(_security, nullptr, this, nullptr);
  _security = service;
  if (_security) connect(_security, &SecurityService::changed, this, &LockViewModel::_refresh);
  emit securityChanged();
  _refresh();
}

void LockViewModel::setAccountManagerForTesting(AccountManager* manager) {
  disconnect(&_manager(), &AccountManager::changed, this, &LockViewModel::_followService);
  _managerOverride = manager;
  connect(&_manager(), &AccountManager::changed, this, &LockViewModel::_followService);
  _followService();
}

AccountManager& LockViewModel::_manager() const {
  return _managerOverride ? *_managerOverride : AccountManager::instance();
}

BrindamelService* LockViewModel::_service() const { return _followed.data(); }

void LockViewModel::_followService() {
  BrindamelService* running = _manager().running();
  if (running == _followed) return;
  disconnect(_serviceConnection);
  _followed = running;
  // Only the load error matters here: other changes of the service do not touch the gate.
  if (running) {
    _serviceConnection = connect(running, &BrindamelService::changed, this, [this] { emit changed(); });
  }
  emit changed();
}

QString LockViewModel::loadError() const {
  const BrindamelService* service = _service();
  return service && service->loadError ? *service->loadError : QString();
}

bool LockViewModel::locked() const { return _security && _security->isLocked(); }

int LockViewModel::pinLength() const {
  if (!_security) return 0;
  const std::optional<int> length = _security->pinLength();
  return length && *length >= kMinDigits && *length <= kMaxDigits ? *length : 0;
}

int LockViewModel::dotCount() const {
  const int known = pinLength();
  return known > 0 ? known : std::max(kMinDigits, enteredCount());
}

bool LockViewModel::lockedOut() const { return _security && _security->lockoutSecondsRemaining() > 0; }

QString LockViewModel::statusText() const {
  if (_unlocked) return QStringLiteral("Desbloqueado");
  if (_checking) return QStringLiteral("Conferindo…");
  if (lockedOut()) {
    return QStringLiteral("Muitas tentativas. Aguarde ") + formatWait(_security->lockoutSecondsRemaining()) +
           QStringLiteral(".");
  }
  if (_error) return _errorText.isEmpty() ? QStringLiteral("PIN incorreto. Tente de novo.") : _errorText;
  return QStringLiteral("Digite seu PIN");
}

QString LockViewModel::formatWait(int seconds) {
  const int s = std::max(0, seconds);
  if (s < 60) return QString::number(s) + QStringLiteral("s");
  if (s < 3600) {
    return QString::number(s / 60) + QStringLiteral("min ") + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0')) +
           QStringLiteral("s");
  }
  return QString::number(s / 3600) + QStringLiteral("h ") +
         QStringLiteral("%1").arg((s % 3600) / 60, 2, 10, QLatin1Char('0')) + QStringLiteral("min");
}

void LockViewModel::_refresh() {
  _checkCountdown();
  emit changed();
}

void LockViewModel::_checkCountdown() {
  if (_countdown || !lockedOut()) return;
  _countdown = std::make_unique<QObject>();
  _clock->every(kCountdownMs, _countdown.get(), [this] {
    // The last tick shows the prompt again, then the countdown ends.
    const bool over = !lockedOut();
    if (over) _countdown.reset();
    emit changed();
  });
}

void LockViewModel::pressDigit(int digit) {
  if (digit < 0 || digit > 9) return;
  if (_checking || _unlocked || !_security || _security->lockoutSecondsRemaining() >= 1) return;
  const int known = pinLength();
  if (enteredCount() >= (known > 0 ? known : kMaxDigits)) return;
  _error = false;
  _errorText.clear();
  _entered += QChar(u'0' + digit);
  emit changed();
  if (known > 0 && enteredCount() == known) {
    _clock->after(kAutoCheckMs, this, [this] { verify(); });
  }
}

void LockViewModel::pressDelete() {
  if (_checking || _unlocked || _entered.isEmpty()) return;
  _entered.chop(1);
  _error = false;
  _errorText.clear();
  emit changed();
}

void LockViewModel::clearAll() {
  if (_checking || _unlocked || _entered.isEmpty()) return;
  _entered.clear();
  _error = false;
  _errorText.clear();
  emit changed();
}

bool LockViewModel::handleKey(int key, const QString& text) {
  if (key == Qt::Key_Backspace) {
    pressDelete();
    return true;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    verify();
    return true;
  }
  if (text.size() == 1 && text.at(0) >= u'0' && text.at(0) <= u'9') {
    pressDigit(text.at(0).unicode() - u'0');
    return true;
  }
  return false;
}

void LockViewModel::verify() {
  if (_checking || _unlocked || enteredCount() < kMinDigits || !_security) return;
  QCoro::connect(_verify(), this, [] {});
}

QCoro::Task<void> LockViewModel::_verify() {
  QPointer<LockViewModel> self(this);
  QPointer<SecurityService> security = _security;
  _checking = true;
  emit changed();

  // An expired inactivity period erases the device before any PIN is looked at.
  if (security->checkInactivityExpired()) {
    co_await _eraseForInactivity();
    co_return;
  }

  const bool accepted = co_await security->checkPin(_entered);
  if (!self) co_return;
  if (accepted) {
    _checking = false;
    _unlocked = true;
    emit changed();
    _clock->after(kUnlockedPauseMs, this, [this] { _finishUnlock(); });
    co_return;
  }
  _checking = false;
  _error = true;
  _entered.clear();
  // The right PIN over an account list that cannot be read: the vault's reason, not a retry.
  _errorText = security ? security->vaultErrorText() : QString();
  emit changed();
  if (_errorText.isEmpty()) emit refused();
  _checkCountdown();
}

QCoro::Task<void> LockViewModel::_eraseForInactivity() {
  QPointer<LockViewModel> self(this);
  QPointer<SecurityService> security = _security;
  AccountManager& manager = _manager();
  co_await security->resetSecurity();
  std::optional<QString> failure;
  try {
    co_await manager.destroyEverything(/*leaveAccount=*/false);
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  // The snack bars outlive the rebuild the erase causes, so the message stays in view.
  SnackBars::instance().show(
      failure.value_or(QStringLiteral("As contas foram apagadas por inatividade, como você configurou.")),
      SnackBars::Failure);
  if (!self) co_return;
  _checking = false;
  _entered.clear();
  emit changed();
}

void LockViewModel::_finishUnlock() {
  if (!_security) return;
  _security->completeUnlock();
  BrindamelService* service = _service();
  auto done = [self = QPointer<LockViewModel>(this)] {
    if (!self) return;
    self->_unlocked = false;
    self->_entered.clear();
    emit self->changed();
  };
  if (!service) {
    done();
    return;
  }
  QCoro::connect(service->onVaultUnlocked(), service, done);
}

}  // namespace brindamel
