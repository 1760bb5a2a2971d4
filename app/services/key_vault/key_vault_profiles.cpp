// Account profiles: their keys under the master key, the encrypted registry, removals that
// survive a crash, and the two-phase master-key replacement that lets "p0" leave.
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/key_vault_entries.h"

#include "core/errors.h"
#include "models/time_point.h"
#include "services/accounts/profile_scope.h"

#include <QCoro/QCoroFuture>
#include <QDebug>

namespace brindamel {
namespace {

const QString kProfilesKey = QStringLiteral("perfis");
const QString kNextProfilesKey = QStringLiteral("perfis.next");
const QString kNext = QStringLiteral(".next");

QString masterRecord(const QString& envelope) {
  Json record = Json::object();
  record["mode"] = "master";
  record["dk"] = envelope.toStdString();
  return QString::fromStdString(record.dump());
}

}  // namespace

QCoro::Task<void> KeyVaultService::saveProfiles() {
  if (!_masterKey || !_registry) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  const QString sealed =
      _encryptUnder(*_masterKey, _registry->encode(), QStringLiteral("Falha ao cifrar a lista de contas"));
  co_await _registryStore->write(kProfilesKey, sealed);
}

QCoro::Task<ProfileEntry> KeyVaultService::createProfile() {
  if (!_masterKey || !_registry) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  if (_registry->liveCount() >= 5) throw WrongStateError(QStringLiteral("Limite de 5 contas neste aparelho"));
  co_await _ensureDk();
  ProfileEntry entry;
  entry.id = ProfileScope::newId();
  entry.createdAt = _now();
  const QString key = _randomHex();
  const QString envelope = _encryptUnder(*_masterKey, key, QStringLiteral("Falha ao criar a chave da conta"));
  const QString name = _profileKeyName(entry.id);
  const QString record = masterRecord(envelope);
  co_await _activeStore->write(name, record);
  _registry->profiles.push_back(entry);
  co_await saveProfiles();
  co_return entry;
}

QCoro::Task<void> KeyVaultService::switchProfile(QString id) {
  if (!_registry || _registry->byId(id) == nullptr) throw WrongStateError(QStringLiteral("Conta desconhecida"));
  co_await _activate(id);
  _registry->activeId = id;
  co_await saveProfiles();
}

QCoro::Task<void> KeyVaultService::forgetProfile(QString id) {
  if (!_registry) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  std::erase_if(_registry->profiles, [&](const ProfileEntry& e) { return e.id == id; });
  if (!_registry->pendingWipe.contains(id)) _registry->pendingWipe << id;
  co_await saveProfiles();
}

QCoro::Task<void> KeyVaultService::destroyProfileKey(QString id) {
  if (id == QStringLiteral("p0")) throw WrongStateError(QStringLiteral("O p0 sai trocando a chave mestra"));
  if (_activeStore == nullptr) throw WrongStateError(_errorText.value_or(QStringLiteral("Keystore indisponível")));
  const QString name = _profileKeyName(id);
  co_await _activeStore->remove(name);
  if (ProfileScope::current() == id) _profileKey.reset();
}

QCoro::Task<void> KeyVaultService::_resumeRemovals(std::optional<QString> pin) {
  if (!_registry) co_return;
  QStringList leaving;
  for (const ProfileEntry& entry : _registry->profiles) {
    if (entry.removing && entry.id != _registry->activeId) leaving << entry.id;
  }
  if (leaving.isEmpty()) co_return;
  for (const QString& id : leaving) {
    if (id == QStringLiteral("p0")) continue;
    const QString name = _profileKeyName(id);
    try {
      co_await _activeStore->remove(name);
    } catch (const std::exception& error) {
      // The entry stays marked removing, so the next start tries again.
      qDebug().noquote() << "[KeyVault] Falha ao apagar a chave da conta" << id << ":" << error.what();
      continue;
    }
    std::erase_if(_registry->profiles, [&](const ProfileEntry& e) { return e.id == id; });
    if (!_registry->pendingWipe.contains(id)) _registry->pendingWipe << id;
  }
  co_await saveProfiles();
  // With a PIN set, `pin` is the one that has just unlocked the vault.
  if (leaving.contains(QStringLiteral("p0")) && (!_pinEnabled || pin)) co_await _rotateMasterKey(pin);
}

QCoro::Task<void> KeyVaultService::_restoreProfiles() {
  co_await _finishRotation();
  const std::optional<QString> stored = co_await _registryStore->read(kProfilesKey);
  ProfileRegistry registry = ProfileRegistry::legacy();
  if (stored) {
    const std::optional<QString> text = _decryptUnder(*_masterKey, *stored);
    std::optional<ProfileRegistry> decoded = text ? ProfileRegistry::decode(*text) : std::nullopt;
    if (!decoded) throw WrongStateError(QStringLiteral("lista de contas ilegível"));
    registry = std::move(*decoded);
  }
  _registry = std::move(registry);
  const ProfileEntry* active = _registry->byId(_registry->activeId);
  if (active != nullptr && active->removing) {
    for (const ProfileEntry& entry : _registry->profiles) {
      if (!entry.removing) {
        _registry->activeId = entry.id;
        break;
      }
    }
  }
  const QString activeId = _registry->activeId;
  co_await _activate(activeId);
}

QCoro::Task<void> KeyVaultService::rotateMasterKeyRemovingLegacy(std::optional<QString> pin) {
  if (!_masterKey || !_registry) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  if (_pinEnabled && !pin) throw WrongStateError(QStringLiteral("PIN incorreto"));
  // The PIN is tried like any other: in turn, never during a lock-out, and counted when wrong.
  const PinTurn turn = co_await _pinTurn();
  if (_pinEnabled) {
    if (!pin) throw WrongStateError(QStringLiteral("PIN incorreto"));
    const QString key = co_await _checkCurrentPin(*pin, QStringLiteral("PIN incorreto"));
    if (key != _masterKey) throw WrongStateError(QStringLiteral("PIN incorreto"));
  }
  co_await _rotateMasterKey(pin);
}

// The rotation itself; a PIN, when one is set, was checked by the caller.
QCoro::Task<void> KeyVaultService::_rotateMasterKey(std::optional<QString> pin) {
  if (!_masterKey || !_registry) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  if (_pinEnabled && !pin) throw WrongStateError(QStringLiteral("PIN incorreto"));
  std::vector<ProfileEntry> remaining;
  for (const ProfileEntry& entry : _registry->profiles) {
    if (entry.id != QStringLiteral("p0")) remaining.push_back(entry);
  }
  if (std::none_of(remaining.begin(), remaining.end(), [](const ProfileEntry& e) { return !e.removing; })) {
    throw WrongStateError(QStringLiteral("Nenhuma outra conta neste aparelho"));
  }
  const QString current = *_masterKey;
  const QString next = _randomHex();

  // Preparation: every remaining key under the next master key, beside the live records.
  for (const ProfileEntry& entry : remaining) {
    const std::optional<QString> key = co_await _profileDk(entry.id, current);
    if (!key) continue;
    const QString envelope = _encryptUnder(next, *key, QStringLiteral("Falha ao recifrar a chave da conta"));
    const QString name = _profileKeyName(entry.id) + kNext;
    const QString record = masterRecord(envelope);
    co_await _activeStore->write(name, record);
  }
  ProfileRegistry nextRegistry;
  nextRegistry.profiles = remaining;
  nextRegistry.activeId = _registry->activeId;
  if (nextRegistry.activeId == QStringLiteral("p0")) {
    for (const ProfileEntry& entry : remaining) {
      if (!entry.removing) {
        nextRegistry.activeId = entry.id;
        break;
      }
    }
  }
  nextRegistry.pendingWipe = _registry->pendingWipe;
  if (!nextRegistry.pendingWipe.contains(QStringLiteral("p0"))) nextRegistry.pendingWipe << QStringLiteral("p0");
  nextRegistry.pendingDeposits = _registry->pendingDeposits;
  const QString sealedRegistry =
      _encryptUnder(next, nextRegistry.encode(), QStringLiteral("Falha ao cifrar a lista de contas"));
  co_await _registryStore->write(kNextProfilesKey, sealedRegistry);

  Json dkRecord;
  if (_pinEnabled) {
    dkRecord = co_await _pinRecord(next, *pin);
  } else {
    dkRecord = Json::object();
    dkRecord["mode"] = "plain";
    dkRecord["dk"] = next.toStdString();
  }
  if (_rotationStop == RotationStop::afterPrepare) throw WrongStateError(QStringLiteral("rotação interrompida"));

  // Commit: from this write on, the next key is the master key.
  const QString dkText = QString::fromStdString(dkRecord.dump());
  co_await _activeStore->write(vault_entries::kDataKey, dkText);
  _masterKey = next;
  if (ProfileScope::current() == QStringLiteral("p0")) _profileKey.reset();
  if (_rotationStop == RotationStop::afterCommit) throw WrongStateError(QStringLiteral("rotação interrompida"));

  co_await _finishRotation();
  _registry = std::move(nextRegistry);
}

QCoro::Task<void> KeyVaultService::_finishRotation() {
  if (!_masterKey) co_return;
  const std::optional<QString> pending = co_await _registryStore->read(kNextProfilesKey);
  if (!pending) co_return;
  const std::optional<QString> nextText = _decryptUnder(*_masterKey, *pending);
  if (nextText) {
    // The commit happened: move every ".next" key record over its live name.
    const std::optional<ProfileRegistry> next = ProfileRegistry::decode(*nextText);
    for (const ProfileEntry& entry : next ? next->profiles : std::vector<ProfileEntry>{}) {
      const QString name = _profileKeyName(entry.id);
      const QString nextName = name + kNext;
      const std::optional<QString> record = co_await _activeStore->read(nextName);
      if (!record) continue;
      co_await _activeStore->write(name, *record);
      co_await _activeStore->remove(nextName);
    }
    co_await _registryStore->write(kProfilesKey, *pending);
  } else {
    // No commit: the old master key still rules; drop the prepared records.
    const std::optional<QString> live = co_await _registryStore->read(kProfilesKey);
    const std::optional<QString> liveText = live ? _decryptUnder(*_masterKey, *live) : std::nullopt;
    const std::optional<ProfileRegistry> registry = liveText ? ProfileRegistry::decode(*liveText) : std::nullopt;
    for (const ProfileEntry& entry : registry ? registry->profiles : std::vector<ProfileEntry>{}) {
      const QString nextName = _profileKeyName(entry.id) + kNext;
      co_await _activeStore->remove(nextName);
    }
  }
  co_await _registryStore->remove(kNextProfilesKey);
}

QCoro::Task<QStringList> KeyVaultService::wipe() {
  // An open still reading the vault would otherwise restore, after this, the keys it read before.
  const SerialChain::Turn turn = _openOrWipe.take();
  if (QFuture<void> previous = turn.previous(); !previous.isFinished()) co_await previous;
  QStringList remaining;
  QStringList ids;
  if (_registry) {
    for (const ProfileEntry& entry : _registry->profiles) ids << entry.id;
  }
  auto attempt = [&remaining](KeyValueStore* store, QString key) -> QCoro::Task<void> {
    try {
      co_await store->remove(key);
    } catch (const std::exception& error) {
      qDebug().noquote() << "[KeyVault] Falha ao apagar" << key << ":" << error.what();
      remaining << key;
    }
  };
  QStringList keyNames{vault_entries::kDataKey};
  for (const QString& id : ids) {
    if (id != QStringLiteral("p0")) keyNames << _profileKeyName(id);
  }
  if (_activeStore != nullptr) {
    for (const QString& name : keyNames) co_await attempt(_activeStore, name);
  } else {
    // The store that holds the keys cannot be reached: they stay, and the caller must hear so.
    remaining << keyNames;
  }
  for (const char* key : {"identity_secrets_v2", "identity_public_v2", "device_secrets_v2"}) {
    co_await attempt(_databaseStore.get(), QString::fromLatin1(key));
  }
  for (const char* key : {"duress_verifier_v2", "pin_attempts_v1", "pin_len_v1", "perfis"}) {
    co_await attempt(_registryStore.get(), QString::fromLatin1(key));
  }
  _masterKey.reset();
  _profileKey.reset();
  _registry = ProfileRegistry::legacy();
  _pinEnabled = false;
  _pinLength.reset();
  _failedAttempts = 0;
  _lockedUntilMs.reset();
  _state = VaultState::empty;
  co_return remaining;
}

}  // namespace brindamel
