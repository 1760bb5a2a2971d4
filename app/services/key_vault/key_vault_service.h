// KeyVaultService: the keys that protect everything kept on disk. One random master key (the
// data key of profile "p0") lives in the protected store or, failing that, in the owner-only
// key file, optionally wrapped under a PIN; it wraps every further profile's data key. The
// current profile's key encrypts that profile's identity, device seed and at-rest columns.
#pragma once

#include "core/brindamel_ffi.h"
#include "database/at_rest_cipher.h"
#include "services/key_vault/key_value_store.h"
#include "services/key_vault/profile_registry.h"
#include "utils/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

enum class VaultState { empty, unlocked, pinLocked, keystoreUnavailable };
enum class KeyBackend { keystore, file };
enum class PinCheck { normal, wrong, lockedOut };

QString toString(VaultState state);
QString toString(KeyBackend backend);

class KeyVaultService final : public AtRestCipher {
 public:
  // What the vault is built over; tests swap the stores and the clock.
  struct Dependencies {
    std::unique_ptr<KeyValueStore> keystoreStore;  // the protected store
    std::unique_ptr<KeyValueStore> fileStore;      // "brindamel_keystore.json"
    std::unique_ptr<KeyValueStore> registryStore;  // "brindamel_contas.json"
    std::function<std::int64_t()> nowMs;           // milliseconds since the epoch
  };

  static KeyVaultService& instance();
  static Dependencies defaultDependencies();

  // The newest vault made serves as the repository's at-rest cipher.
  explicit KeyVaultService(Dependencies dependencies);
  ~KeyVaultService() override;

  // --- Opening and unlocking ---
  QCoro::Task<VaultState> open();
  QCoro::Task<PinCheck> unlockWithPin(QString pin);

  // --- Data key, identity and at-rest values ---
  QString encryptData(const QString& plaintext) const override;
  QString decryptData(const QString& value) const override;
  std::shared_ptr<const AtRestKey> currentKey() const override;
  static bool isEncryptedAtRest(const QString& text) { return text.startsWith(QStringLiteral("enc1:")); }
  QCoro::Task<void> storeIdentity(BrindamelIdentityData identity);
  QCoro::Task<std::optional<BrindamelIdentityData>> loadIdentity();
  QCoro::Task<void> storeDeviceSeed(QString seedHex);
  QCoro::Task<std::optional<QString>> loadDeviceSeed();
  // Forgets the keys while a PIN is set; without a PIN it does nothing.
  void lock();

  // --- PIN ---
  static bool isValidPin(const QString& pin);
  // Every operation that tries a PIN (unlockWithPin, setPin, removePin and a rotation with a
  // PIN) runs one at a time in call order: one that arrives while another runs waits for it,
  // then meets the lock-out that the earlier one may have started. A wrong current PIN counts
  // on the lock-out ladder like a wrong unlock, and no current PIN is tried while a lock-out
  // runs.
  QCoro::Task<void> setPin(QString newPin, std::optional<QString> currentPin = std::nullopt);
  QCoro::Task<void> removePin(QString currentPin);
  std::chrono::milliseconds lockoutRemaining() const;

  // --- Profiles ---
  QCoro::Task<ProfileEntry> createProfile();
  QCoro::Task<void> switchProfile(QString id);
  QCoro::Task<void> forgetProfile(QString id);
  QCoro::Task<void> destroyProfileKey(QString id);
  QCoro::Task<void> rotateMasterKeyRemovingLegacy(std::optional<QString> pin = std::nullopt);
  // Erases every key and record it can; returns the entries it could not delete (empty when
  // all went) instead of stopping at the first failure.
  QCoro::Task<QStringList> wipe();
  // Stores the registry encrypted under the master key; the account manager calls it after
  // changing entries in place.
  QCoro::Task<void> saveProfiles();
  // Makes the data key of a vault that holds none (after a wipe), so that the registry can be
  // stored before the first account exists.
  QCoro::Task<void> ensureDataKey() { return _ensureDk(); }

  // --- State read by the other services and the screens ---
  VaultState state() const { return _state; }
  const std::optional<QString>& errorText() const { return _errorText; }
  bool pinEnabled() const { return _pinEnabled; }
  std::optional<int> pinLength() const { return _pinLength; }
  std::optional<KeyBackend> backend() const { return _backend; }
  bool hasMasterKey() const { return _masterKey.has_value(); }
  int failedAttempts() const { return _failedAttempts; }
  ProfileRegistry* registry() { return _registry ? &*_registry : nullptr; }

  // Where a master-key rotation stops, to check that a restart finishes or undoes it.
  enum class RotationStop { none, afterPrepare, afterCommit };
  void setRotationStopForTesting(RotationStop stop) { _rotationStop = stop; }

 private:
  static QString _profileKeyName(const QString& id);
  static QString _randomHex();
  std::int64_t _now() const { return _nowMs(); }

  QCoro::Task<void> _ensureDk();
  QCoro::Task<void> _activate(QString id);
  QCoro::Task<std::optional<QString>> _profileDk(QString id, QString underKey);
  QString _encryptUnder(const QString& key, const QString& plaintext, const QString& failure) const;
  std::optional<QString> _decryptUnder(const QString& key, const QString& envelope) const;
  QCoro::Task<bool> _hasStoredIdentity(bool registryHeldProfiles);

  // PIN internals
  QCoro::Task<Json> _readWrappedDk();
  QCoro::Task<std::optional<QString>> _unwrapWithPin(Json record, QString pin);
  // Needs the PIN turn; throws `wrongText` for a wrong PIN, after counting it.
  QCoro::Task<QString> _checkCurrentPin(QString pin, QString wrongText);
  QCoro::Task<void> _countFailedAttempt();
  QCoro::Task<void> _loadPinAttempts();
  QCoro::Task<void> _savePinAttempts();
  QCoro::Task<void> _resetPinAttempts();
  QCoro::Task<void> _rememberPinLength(int length);
  static bool _vaultIsWeak(const Json& vault);
  QCoro::Task<void> _rewrapDk(QString key, QString pin);
  // The "pin" data-key record of `key`; the wrap runs on a worker.
  static QCoro::Task<Json> _pinRecord(QString key, QString pin);

  // Holding a turn keeps every later PIN check waiting; dropping it lets the next one run.
  class PinTurn {
   public:
    PinTurn() = default;
    explicit PinTurn(std::shared_ptr<QPromise<void>> done) : _done(std::move(done)) {}
    PinTurn(PinTurn&&) = default;
    PinTurn& operator=(PinTurn&&) = default;
    ~PinTurn() {
      if (_done) _done->finish();
    }

   private:
    std::shared_ptr<QPromise<void>> _done;
  };
  QCoro::Task<PinTurn> _pinTurn();

  // Opening and profiles internals
  QCoro::Task<VaultState> _open();
  QCoro::Task<void> _rotateMasterKey(std::optional<QString> pin);
  QCoro::Task<void> _migrateRegistry();
  QCoro::Task<void> _selectBackend(std::optional<QString> stored);
  QCoro::Task<bool> _probe();
  QCoro::Task<void> _restoreProfiles();
  QCoro::Task<void> _resumeRemovals(std::optional<QString> pin);
  QCoro::Task<void> _finishRotation();

  std::unique_ptr<KeyValueStore> _keystoreStore;
  std::unique_ptr<KeyValueStore> _fileStore;
  std::unique_ptr<KeyValueStore> _databaseStore;
  std::unique_ptr<KeyValueStore> _registryStore;
  std::function<std::int64_t()> _nowMs;
  KeyValueStore* _activeStore = nullptr;
  std::optional<KeyBackend> _backend;
  std::optional<QString> _masterKey;
  std::optional<QString> _profileKey;
  std::optional<ProfileRegistry> _registry;
  bool _pinEnabled = false;
  std::optional<int> _pinLength;
  VaultState _state = VaultState::empty;
  std::optional<QString> _errorText;
  int _failedAttempts = 0;
  std::optional<std::int64_t> _lockedUntilMs;
  RotationStop _rotationStop = RotationStop::none;
  QFuture<void> _pinTail = QtFuture::makeReadyFuture();
  // Opening and wiping each read and change the whole vault over several store calls, any of
  // which may wait for the disk: they take turns, so that neither works from what the other
  // is halfway through replacing.
  SerialChain _openOrWipe;
};

}  // namespace brindamel
