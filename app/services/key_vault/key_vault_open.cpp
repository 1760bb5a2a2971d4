// Opening the vault at start-up: where the data key lives, and what state the application
// finds it in.
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/key_vault_entries.h"

#include "core/errors.h"
#include "services/accounts/profile_scope.h"
#include "utils/startup_trace.h"

#include <QCoro/QCoroFuture>
#include <QDebug>

namespace brindamel {
namespace {

const QString kMigratedKey = QStringLiteral("registro_migrado_v1");
const QString kDuressKey = QStringLiteral("duress_verifier_v2");
const QString kProbeKey = QStringLiteral("brindamel.probe");

}  // namespace

// Moves two entries from the database to the registry store, once. Each is written to its new
// place before the old one is removed, and the marker comes last, so a run cut short loses nothing
// and is simply repeated at the next start.
QCoro::Task<void> KeyVaultService::_migrateRegistry() {
  if (co_await _registryStore->read(kMigratedKey)) co_return;
  for (const QString& key : {vault_entries::kBackend, QStringLiteral("pin_attempts_v1")}) {
    const std::optional<QString> value = co_await _databaseStore->read(key);
    if (!value) continue;
    co_await _registryStore->write(key, *value);
    co_await _databaseStore->remove(key);
  }
  co_await _databaseStore->remove(kDuressKey);
  const QString one = QStringLiteral("1");
  co_await _registryStore->write(kMigratedKey, one);
}

// Tests the protected store with a full round trip. A store that accepts the write but gives back
// nothing, or another text, fails just like one that throws.
QCoro::Task<bool> KeyVaultService::_probe() {
  try {
    const QString one = QStringLiteral("1");
    co_await _keystoreStore->write(kProbeKey, one);
    const std::optional<QString> back = co_await _keystoreStore->read(kProbeKey);
    co_await _keystoreStore->remove(kProbeKey);
    co_return back == one;
  } catch (const std::exception& error) {
    qDebug().noquote() << "[KeyVault] Keystore falhou no teste:" << error.what();
    co_return false;
  }
}

// Only the two known names settle the choice; no stored name, or an unknown one, leads to the
// probe.
QCoro::Task<void> KeyVaultService::_selectBackend(std::optional<QString> stored) {
  KeyBackend chosen;
  if (stored == QStringLiteral("file")) {
    chosen = KeyBackend::file;
  } else if (stored == QStringLiteral("keystore")) {
    // A key already in the protected store is never replaced by the file: if the store fails
    // now, start-up stops at the read below instead of making a new key.
    chosen = KeyBackend::keystore;
  } else if (co_await _probe()) {
    chosen = KeyBackend::keystore;
  } else {
    qDebug().noquote() << "[KeyVault] Keystore do SO indisponível; usando arquivo local protegido (0600).";
    chosen = KeyBackend::file;
  }
  _backend = chosen;
  _activeStore = chosen == KeyBackend::keystore ? _keystoreStore.get() : _fileStore.get();
}

QCoro::Task<VaultState> KeyVaultService::open() {
  // Taken before the first suspension, so calls run in the order they were made; the turn is held
  // until this coroutine ends.
  const SerialChain::Turn turn = _openOrWipe.take();
  if (QFuture<void> previous = turn.previous(); !previous.isFinished()) co_await previous;
  try {
    co_return co_await _open();
  } catch (const std::exception& error) {
    // A store or database that fails here (a newer database, an SQL error) must end in a state
    // the entry routine stops on, never in an error that leaves the previous state in place.
    _errorText = QString::fromUtf8(error.what());
    _state = VaultState::keystoreUnavailable;
    co_return _state;
  }
}

QCoro::Task<VaultState> KeyVaultService::_open() {
  // A repeated open starts from nothing: the early returns below would otherwise leave keys or a
  // registry of the previous run beside the new state.
  _masterKey.reset();
  _profileKey.reset();
  _registry.reset();
  _pinEnabled = false;
  _errorText.reset();

  co_await _migrateRegistry();
  // Read only after the migration, which may just have brought this entry over from the database.
  const std::optional<QString> storedBackend = co_await _registryStore->read(vault_entries::kBackend);
  const bool registryHeldProfiles = (co_await _registryStore->read(QStringLiteral("perfis"))).has_value();
  StartupTrace::mark(QStringLiteral("cofre: banco aberto"));
  co_await _selectBackend(storedBackend);
  StartupTrace::mark(QStringLiteral("cofre: keystore escolhido (") + toString(*_backend) + QLatin1Char(')'));
  co_await _registryStore->remove(kDuressKey);

  const std::optional<QString> length = co_await _registryStore->read(QStringLiteral("pin_len_v1"));
  bool lengthOk = false;
  const int parsedLength = length ? length->toInt(&lengthOk) : 0;
  // Text that is not a number counts as no known length: "6" gives 6, "abc" gives none.
  _pinLength = lengthOk ? std::optional<int>(parsedLength) : std::nullopt;
  // Loaded before any PIN can be asked for, so a lock-out begun before a restart still holds after
  // it.
  co_await _loadPinAttempts();

  std::optional<QString> stored;
  try {
    stored = co_await _activeStore->read(vault_entries::kDataKey);
  } catch (const std::exception& error) {
    qDebug().noquote() << "[KeyVault] Falha ao ler a chave de dados no keystore:" << error.what();
    _errorText = QStringLiteral("O keystore do sistema (chaveiro) está inacessível. Desbloqueie-o e reabra o app.");
    // Without an active store unlockWithPin turns every PIN away before it queues or counts
    // anything.
    _activeStore = nullptr;
    _state = VaultState::keystoreUnavailable;
    co_return _state;
  }

  // A missing key is normal on a device with no identity. With one, the state must not be empty,
  // which would pass for a fresh installation while the stored identity can no longer be opened.
  if (!stored) {
    const bool hasIdentity = co_await _hasStoredIdentity(registryHeldProfiles);
    if (hasIdentity) {
      _errorText = QStringLiteral("A chave que protege sua identidade não foi encontrada no keystore.");
      _state = VaultState::keystoreUnavailable;
    } else {
      _registry = ProfileRegistry::legacy();
      _state = VaultState::empty;
    }
    co_return _state;
  }

  // Text that does not parse yields a discarded value instead of an exception. It is no object, so
  // the mode stays empty and the check for a damaged record below catches it.
  const Json record = Json::parse(stored->toStdString(), nullptr, /*allow_exceptions=*/false);
  const std::string mode = record.is_object() ? record.value("mode", std::string()) : std::string();
  if (mode == "pin") {
    // The master key stays unset on this path; it first becomes known when unlockWithPin unwraps
    // the record.
    _pinEnabled = true;
    const bool hasIdentity = co_await _hasStoredIdentity(registryHeldProfiles);
    _state = hasIdentity ? VaultState::pinLocked : VaultState::empty;
    co_return _state;
  }
  // The order of the tests matters: a const Json may not be indexed with an absent key, so
  // contains has to come before the look at the type.
  if (mode != "plain" || !record.contains("dk") || !record["dk"].is_string()) {
    // An unreadable record must stop start-up safely rather than be replaced by a new key.
    _errorText = QStringLiteral("A chave de dados guardada está corrompida.");
    _state = VaultState::keystoreUnavailable;
    co_return _state;
  }

  _masterKey = QString::fromStdString(record["dk"].get<std::string>());
  try {
    co_await _restoreProfiles();
    // No PIN was entered on this path; unlockWithPin makes the same call with the one it has just
    // checked.
    const std::optional<QString> noPin;
    co_await _resumeRemovals(noPin);
  } catch (const std::exception& error) {
    _errorText = QStringLiteral("Não foi possível abrir a lista de contas deste aparelho: ") + QString::fromUtf8(error.what());
    _state = VaultState::keystoreUnavailable;
    co_return _state;
  }
  // The presence of the entry decides, not its content. The PIN path cannot ask this way, since no
  // profiles have been restored there yet.
  const bool hasIdentity = (co_await _databaseStore->read(QStringLiteral("identity_secrets_v2"))).has_value();
  _state = hasIdentity ? VaultState::unlocked : VaultState::empty;
  co_return _state;
}

}  // namespace brindamel
