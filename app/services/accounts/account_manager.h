// AccountManager: the process-wide owner of the one running BrindamelService, the service of the
// active account profile. It starts it, switches to another profile, adds and removes profiles,
// wipes the device, keeps each profile's registry entry in step with its service, and once the
// next service is ready delivers the deposits a departing account left and deletes the files of
// profiles whose removal was left pending.
#pragma once

#include "models/json.h"
#include "services/brindamel_service.h"
#include "services/key_vault/profile_registry.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel {

class BackgroundService;
class KeyVaultService;

// Raised by restore, import and join when the account is already on another profile here.
class AccountAlreadyHereError : public BrindamelError {
 public:
  AccountAlreadyHereError()
      : BrindamelError(QStringLiteral(
            "Essa conta já está neste aparelho. Troque para ela pelo seletor de contas.")) {}
};

struct RemoveAccountOptions {
  bool accountDeleted = false;
  std::optional<QString> pin;
  std::optional<std::vector<Json>> preparedDeposits;
  bool revokedRemotely = false;
};

struct AccountManagerDependencies {
  KeyVaultService* vault = nullptr;  // KeyVaultService::instance() when null
  BackgroundService* background = nullptr;  // BackgroundService::instance() when null
  std::function<qint64()> nowMs;     // the system clock when empty
  int disposeDelayMs = 2000;
  int persistDelayMs = 2000;
  int depositTimeoutMs = 10000;
};

class AccountManager final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int generation READ generation NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  static constexpr int kMaxProfiles = 5;

  using Dependencies = AccountManagerDependencies;

  static AccountManager& instance();
  explicit AccountManager(Dependencies dependencies = {}, QObject* parent = nullptr);
  ~AccountManager() override;

  int generation() const { return _generation; }
  bool busy() const { return _busy; }

  BrindamelService& startSession();
  BrindamelService& session();
  BrindamelService* running() const { return _service.get(); }
  void attach(std::unique_ptr<BrindamelService> service);
  // Stops following the service and hands it back when it was the running one.
  std::unique_ptr<BrindamelService> detach(BrindamelService* service);

  std::vector<ProfileEntry> profiles() const;
  // The profiles of `vault`'s registry: what a service reads of its own vault without making
  // the process-wide manager (and with it the process-wide vault).
  static std::vector<ProfileEntry> profilesOf(KeyVaultService& vault);
  bool hasMultiple() const { return profiles().size() > 1; }
  bool canAddMore() const { return profiles().size() < kMaxProfiles; }
  bool isOnOtherProfile(const QString& accountKey) const;
  std::optional<QString> takeNotice() { return std::exchange(_pendingNotice, std::nullopt); }

  // Marks the running service's set-up of its identity (a new profile's, a restore, an import)
  // as one step that no switch, addition or removal cuts into. Such work stores the identity and
  // opens the profile's database between its awaits; shut down half-way, it would go on storing
  // into the profile switched to and hold its own database open under the next account. A
  // switch, an addition or a removal asked meanwhile waits for endSetUp. False, and nothing
  // marked, when no service runs, the manager is busy or another set-up runs.
  bool beginSetUp();
  void endSetUp();
  bool settingUp() const { return _settingUp; }

  QCoro::Task<void> addAccount();
  QCoro::Task<void> switchTo(QString id);
  QCoro::Task<void> removeActiveAccount(RemoveAccountOptions options = {});
  QCoro::Task<void> deleteActiveAccountEverywhere(std::optional<QString> pin);
  QCoro::Task<void> destroyEverything(bool leaveAccount = false);
  QCoro::Task<void> cancelNewAccount();
  // Shuts the running service down as a switch does, saves the registry and closes the
  // database; the manager holds no service afterwards.
  QCoro::Task<void> closeSession();

  // The maintenance run that the first ready service of a generation started.
  QCoro::Task<void> _maintenance();
  QCoro::Task<void> _persist();
  static int _unreadOf(const BrindamelService& service);
  // The notice a removal leaves; `last` when it removed the device's last profile.
  static QString _noticeFor(const QString& name, bool accountDeleted, bool revokedRemotely, bool last);
  // The lifetime of a prepared deposit made at `nowMs`, clamped to 60 .. 604800 s.
  static qint64 _depositTtlSeconds(qint64 expMs, qint64 nowMs);
  bool maintenanceRunningForTesting() const { return _maintenanceRunning; }
  std::vector<Json>& pendingDepositsForTesting() { return _pendingDeposits; }

 signals:
  void changed();
  void maintenanceFinished();

 private:
  void _onServiceChanged();
  // Gives the views a moment to let go of a session that was handed over before it is disposed of.
  void _disposeLater(std::unique_ptr<BrindamelService> service);
  void _disposeNow(BrindamelService* service, bool deferred);
  // Shuts down and destroys a service replaced by another start, whatever its load waits for.
  static void _retire(std::unique_ptr<BrindamelService> service);
  // Destroys a disposed service once none of its tasks runs any more.
  static void _release(std::unique_ptr<BrindamelService> service, bool deferred);
  void _schedulePersist();
  QCoro::Task<QStringList> _cleanTempFiles();
  void _setBusy(bool busy);
  // Until the running service's set-up (setUpRunning) ended; false when the manager went.
  QCoro::Task<bool> _afterSetUp();
  // The removal of the active profile `current`, run while busy is set by the caller.
  QCoro::Task<void> _removeActive(QString current, QPointer<BrindamelService> leaving, RemoveAccountOptions options);
  // Raises when the current profile, or the running service when one ran, is no longer the
  // one a removal started on: nothing of another account may be wiped.
  void _ensureStillActive(const QString& profile, const QPointer<BrindamelService>& service, bool hadService) const;
  // The pairing part announces that this device leaves the account and returns the deposits
  // left for later; until it exists nothing is announced.
  QCoro::Task<std::vector<Json>> _leaveAccountOnThisDevice(BrindamelService& service);
  // The notifications part clears the desktop notifications and the tapped payload.
  void _clearNotifications();
  // The background hooks learn whether the vault is locked (the lock reminder).
  void _setBackgroundLocked(bool locked);

  KeyVaultService* _vault;
  BrindamelService::Clock _nowMs;
  Dependencies _options;
  int _generation = 0;
  bool _busy = false;
  bool _settingUp = false;
  std::unique_ptr<BrindamelService> _service;
  // Sessions handed over and not yet disposed of: the manager that goes first still disposes of them.
  std::vector<std::unique_ptr<BrindamelService>> _handedOver;
  QTimer _persistTimer;
  std::optional<QString> _pendingNotice;
  int _lastMaintainedGeneration = -1;
  std::vector<Json> _pendingDeposits;
  bool _maintenanceRunning = false;
  QMetaObject::Connection _serviceConnection;
};

}  // namespace brindamel
