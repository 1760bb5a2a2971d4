// The PIN that wraps the master key, and the lock-out ladder for wrong entries.
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/key_vault_entries.h"

#include "core/errors.h"
#include "services/accounts/profile_scope.h"

#include <QCoro/QCoroFuture>
#include <QDebug>

namespace brindamel {
namespace {

// _migrateRegistry spells this name out again, and _open does the same with the next one. Changed
// in one place alone, the stored failures or the PIN length would no longer be found.
const QString kAttemptsKey = QStringLiteral("pin_attempts_v1");
const QString kPinLengthKey = QStringLiteral("pin_len_v1");

// Lock-out after the given number of failed attempts, in seconds.
std::int64_t lockoutSecondsFor(int attempts) {
  // The count carries on across lock-outs: after waiting out the 5 seconds of the fourth failure,
  // a fifth one costs 30 seconds.
  if (attempts <= 2) return 0;
  if (attempts <= 4) return 5;
  if (attempts <= 7) return 30;
  if (attempts == 8) return 60;
  if (attempts == 9) return 300;
  if (attempts == 10) return 900;
  return 3600;
}

}  // namespace

bool KeyVaultService::isValidPin(const QString& pin) {
  if (pin.size() < 4 || pin.size() > 8) return false;
  // Compared with the ASCII digits on purpose, as QChar::isDigit also accepts the digits of other
  // scripts.
  return std::all_of(pin.begin(), pin.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

std::chrono::milliseconds KeyVaultService::lockoutRemaining() const {
  if (!_lockedUntilMs) return std::chrono::milliseconds{0};
  // A lock-out that has passed gives zero, not a negative time: locked until 10000, the answer is
  // 2500 at 7500 and 0 at 12000.
  return std::chrono::milliseconds{std::max<std::int64_t>(0, *_lockedUntilMs - _now())};
}

// Throws when the record is absent. One that cannot be parsed comes back as an empty object, for
// which _unwrapWithPin returns no key.
QCoro::Task<Json> KeyVaultService::_readWrappedDk() {
  const std::optional<QString> stored = co_await _activeStore->read(vault_entries::kDataKey);
  if (!stored) throw WrongStateError(QStringLiteral("Chave de dados ausente"));
  Json record = Json::parse(stored->toStdString(), nullptr, /*allow_exceptions=*/false);
  co_return record.is_object() ? record : Json::object();
}

// Gives no key both for a record that is not of the PIN kind and for a vault that does not open;
// callers cannot tell the two apart.
QCoro::Task<std::optional<QString>> KeyVaultService::_unwrapWithPin(Json record, QString pin) {
  if (record.value("mode", std::string()) != "pin" || !record.contains("vault")) co_return std::nullopt;
  const QString vault = QString::fromStdString(record["vault"].dump());
  co_return co_await BrindamelFFI::instance().unlockVaultAsync(vault, pin);
}

QCoro::Task<Json> KeyVaultService::_pinRecord(QString key, QString pin) {
  // Argon2id with 64 MiB: on a worker, so the UI loop, its sockets and timers keep running.
  const std::optional<QString> wrap = co_await BrindamelFFI::instance().lockVaultAsync(key, pin);
  // A failed wrap becomes a null value here, so the single test below covers both a missing and an
  // unreadable result.
  const Json vault = wrap ? Json::parse(wrap->toStdString(), nullptr, /*allow_exceptions=*/false) : Json();
  if (!vault.is_object()) throw WrongStateError(QStringLiteral("Falha ao proteger a chave com o PIN"));
  Json record = Json::object();
  record["mode"] = "pin";
  record["vault"] = vault;
  co_return record;
}

QCoro::Task<KeyVaultService::PinTurn> KeyVaultService::_pinTurn() {
  QFuture<void> previous = _pinTail;
  auto mine = std::make_shared<QPromise<void>>();
  mine->start();
  // The tail is replaced before the first suspension. With three callers, the third therefore
  // waits for the second, and not for the first as the second does.
  _pinTail = mine->future();
  PinTurn turn(std::move(mine));
  if (!previous.isFinished()) co_await previous;
  co_return turn;
}

// Callers hold a PinTurn, so no other try can come between the lock-out test and the count. A
// right PIN returns the key and leaves the failure count as it is.
QCoro::Task<QString> KeyVaultService::_checkCurrentPin(QString pin, QString wrongText) {
  // The unlocked session must not become a way round the ladder: no try during a lock-out,
  // and every wrong current PIN counts.
  if (lockoutRemaining().count() > 0) {
    throw WrongStateError(QStringLiteral("Muitas tentativas erradas. Aguarde para tentar de novo."));
  }
  const Json record = co_await _readWrappedDk();
  const std::optional<QString> key = co_await _unwrapWithPin(record, pin);
  if (!key) {
    // Counted and saved before the caller learns of the failure.
    co_await _countFailedAttempt();
    throw WrongStateError(wrongText);
  }
  co_return *key;
}

QCoro::Task<void> KeyVaultService::setPin(QString newPin, std::optional<QString> currentPin) {
  if (!isValidPin(newPin)) throw InvalidArgumentError(QStringLiteral("PIN deve ter de 4 a 8 dígitos"));
  if (!_masterKey) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  const PinTurn turn = co_await _pinTurn();
  // Asked only after the turn has come, because a call ahead in the queue may have set or removed
  // a PIN.
  if (_pinEnabled) {
    if (!currentPin) throw WrongStateError(QStringLiteral("PIN atual incorreto"));
    co_await _checkCurrentPin(*currentPin, QStringLiteral("PIN atual incorreto"));
  }
  if (!_masterKey) throw WrongStateError(QStringLiteral("Cofre bloqueado"));  // locked meanwhile
  // The master key itself stays the same; a new PIN only wraps it anew.
  const Json record = co_await _pinRecord(*_masterKey, newPin);
  const QString text = QString::fromStdString(record.dump());
  co_await _activeStore->write(vault_entries::kDataKey, text);
  // Changed after the write, so if that throws, the flag still agrees with the stored record.
  _pinEnabled = true;
  co_await _rememberPinLength(static_cast<int>(newPin.size()));
}

QCoro::Task<void> KeyVaultService::removePin(QString currentPin) {
  if (!_pinEnabled) co_return;
  const PinTurn turn = co_await _pinTurn();
  // Without this second look, a removal queued behind another would find a plain record, get no
  // key from it and be counted as a wrong PIN.
  if (!_pinEnabled) co_return;
  const QString key = co_await _checkCurrentPin(currentPin, QStringLiteral("PIN atual incorreto"));
  // These two fields are what _open requires of a plain record: the mode and the key as a string.
  Json record = Json::object();
  record["mode"] = "plain";
  record["dk"] = key.toStdString();
  const QString text = QString::fromStdString(record.dump());
  co_await _activeStore->write(vault_entries::kDataKey, text);
  _masterKey = key;
  // Under p0 the profile key is the master key itself; any other current profile keeps its own.
  if (ProfileScope::current() == QStringLiteral("p0")) _profileKey = key;
  _pinEnabled = false;
  _pinLength.reset();
  co_await _registryStore->remove(kPinLengthKey);
}

QCoro::Task<void> KeyVaultService::_countFailedAttempt() {
  ++_failedAttempts;
  const std::int64_t seconds = lockoutSecondsFor(_failedAttempts);
  if (seconds > 0) {
    // Stored as a point in time in milliseconds: the third failure gives 5 seconds, so the
    // lock-out ends at _now() + 5000.
    _lockedUntilMs = _now() + seconds * 1000;
  } else {
    _lockedUntilMs.reset();
  }
  co_await _savePinAttempts();
}

QCoro::Task<void> KeyVaultService::_savePinAttempts() {
  // No failures are stored as no entry at all, which _loadPinAttempts reads back as zero.
  if (_failedAttempts == 0) {
    co_await _registryStore->remove(kAttemptsKey);
    co_return;
  }
  Json record = Json::object();
  record["n"] = _failedAttempts;
  if (_lockedUntilMs) record["until"] = *_lockedUntilMs;
  const QString text = QString::fromStdString(record.dump());
  co_await _registryStore->write(kAttemptsKey, text);
}

QCoro::Task<void> KeyVaultService::_resetPinAttempts() {
  // Spares the registry store a removal on each unlock that had no failures before it.
  if (_failedAttempts == 0 && !_lockedUntilMs) co_return;
  _failedAttempts = 0;
  _lockedUntilMs.reset();
  co_await _savePinAttempts();
}

QCoro::Task<void> KeyVaultService::_loadPinAttempts() {
  _failedAttempts = 0;
  _lockedUntilMs.reset();
  const std::optional<QString> stored = co_await _registryStore->read(kAttemptsKey);
  if (!stored) co_return;
  const Json record = Json::parse(stored->toStdString(), nullptr, /*allow_exceptions=*/false);
  // An absent field is allowed, as the first two failures are saved without "until"; a field of
  // the wrong type makes the whole record unreadable.
  const bool readable = record.is_object() && (!record.contains("n") || record["n"].is_number_integer()) &&
                        (!record.contains("until") || record["until"].is_number_integer());
  if (!readable) {
    // A damaged record must never read as "no failures".
    _failedAttempts = 3;
    // The same position as after a third failure, so the next wrong PIN counts as the fourth.
    _lockedUntilMs = _now() + 5000;
    co_return;
  }
  _failedAttempts = record.value("n", 0);
  if (record.contains("until")) _lockedUntilMs = record["until"].get<std::int64_t>();
}

QCoro::Task<void> KeyVaultService::_rememberPinLength(int length) {
  if (_pinLength == length) co_return;
  _pinLength = length;
  const QString text = QString::number(length);
  co_await _registryStore->write(kPinLengthKey, text);
}

// Missing or non-integer parameters count as weak. 65536 KiB (64 MiB) with 3 passes is just
// enough; 65535 KiB, or 2 passes, leads to a new wrap.
bool KeyVaultService::_vaultIsWeak(const Json& vault) {
  if (!vault.is_object()) return true;
  const auto memory = vault.find("m_kib");
  const auto passes = vault.find("t");
  return memory == vault.end() || !memory->is_number_integer() || memory->get<std::int64_t>() < 65536 ||
         passes == vault.end() || !passes->is_number_integer() || passes->get<std::int64_t>() < 3;
}

QCoro::Task<void> KeyVaultService::_rewrapDk(QString key, QString pin) {
  Json record;
  try {
    record = co_await _pinRecord(key, pin);
  } catch (const WrongStateError&) {
    co_return;  // the old, cheaper wrap stays; the unlock still succeeded
  }
  const QString text = QString::fromStdString(record.dump());
  // The old record is overwritten only now, when the new wrap is complete.
  co_await _activeStore->write(vault_entries::kDataKey, text);
  qDebug().noquote() << "[KeyVault] Cofre do PIN atualizado para Argon2id 64 MiB / t=3";
}

QCoro::Task<PinCheck> KeyVaultService::unlockWithPin(QString pin) {
  if (_activeStore == nullptr || !_pinEnabled) co_return PinCheck::wrong;
  // Checks queued behind a running one must meet the lock-out it may start, never slip past it.
  const PinTurn turn = co_await _pinTurn();
  // Asked again because the wait may have let a removal of the PIN or a new open go first.
  if (_activeStore == nullptr || !_pinEnabled) co_return PinCheck::wrong;
  if (lockoutRemaining().count() > 0) co_return PinCheck::lockedOut;
  const Json record = co_await _readWrappedDk();
  const std::optional<QString> key = co_await _unwrapWithPin(record, pin);
  if (!key) {
    co_await _countFailedAttempt();
    co_return PinCheck::wrong;
  }
  // Worked out before _masterKey is overwritten. Entering the right PIN again while unlocked skips
  // the restoring of profiles, unless there is no registry yet.
  const bool reconfirmation = _masterKey == key && _registry.has_value();
  _masterKey = key;
  co_await _resetPinAttempts();
  co_await _rememberPinLength(static_cast<int>(pin.size()));
  // The vault field surely exists here, as _unwrapWithPin returns no key without it.
  if (_vaultIsWeak(record["vault"])) co_await _rewrapDk(*key, pin);
  try {
    if (!reconfirmation) co_await _restoreProfiles();
    co_await _resumeRemovals(pin);
    // Only the locked state moves on; a vault that _open found empty stays empty.
    if (_state == VaultState::pinLocked) _state = VaultState::unlocked;
  } catch (const std::exception& error) {
    _errorText = QStringLiteral("Não foi possível abrir a lista de contas deste aparelho: ") + QString::fromUtf8(error.what());
    _state = VaultState::keystoreUnavailable;
  }
  // Says only that the PIN was right: a failed restore shows in _state and _errorText, so callers
  // have to look there too.
  co_return PinCheck::normal;
}

}  // namespace brindamel
