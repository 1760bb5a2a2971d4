/*
 * Runs the one attached session of the app and carries it through start, profile switch, account
 * removal and full wipe. These changes share an order: the service is detached and shut down, the
 * database closed, and a new service started only after the vault and the profile are settled.
 * `_busy` keeps switches and removals apart, and `_settingUp` makes them wait until a new identity
 * is complete. What the service reports flows through `_onServiceChanged` into the vault's profile
 * registry and is saved after a delay. The first ready session of each `_generation` also starts
 * maintenance, which retries file deletions and relay deposits left by earlier removals.
 */
#include "services/accounts/account_manager.h"

#include "core/errors.h"
#include "database/app_database.h"
#include "database/connection/profile_files.h"
#include "network/relay_pool.h"
#include "services/accounts/profile_scope.h"
#include "services/background_service.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_deletion.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/key_vault/key_vault_service.h"
#include "services/notification_service.h"
#include "utils/temp_dir.h"

#include <algorithm>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// A deposit that takes longer than `ms` counts as a retry. The pool lives as long as the
// deposit runs, also when its answer is no longer awaited.
QCoro::Task<DepositStatus> depositWithTimeout(std::shared_ptr<RelayPool> pool, QList<RelayRef> relays,
                                              QString mailbox, QString payload, qint64 ttl, int ms) {
  // Held on the heap and shared with the runner, which may write its answer after this coroutine
  // has returned.
  auto state = std::make_shared<std::optional<DepositStatus>>();
  // The lambda captures nothing: a coroutine frame copies its parameters but not the captures of a
  // lambda that goes away, so all it needs across the await is passed by value.
  auto runner = [](std::shared_ptr<RelayPool> p, QList<RelayRef> r, QString m, QString e, qint64 t,
                   std::shared_ptr<std::optional<DepositStatus>> out) -> QCoro::Task<void> {
    *out = co_await p->deposit(r, m, e, t);
  };
  QCoro::connect(runner(pool, relays, mailbox, payload, ttl, state), pool.get(), [] {});
  QElapsedTimer waited;
  waited.start();
  // The answer is looked at before the clock, so a deposit that finishes without suspending is
  // returned even when `ms` is 0.
  while (!*state && waited.elapsed() < ms) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
  }
  // An answer that comes after the limit is ignored: `_maintenance` keeps the deposit on its list
  // and a later run makes it again.
  co_return state->value_or(DepositStatus::retry);
}

}  // namespace

AccountManager& AccountManager::instance() {
  // Built on the first call and not deleted here, so its destructor does not run among the static
  // objects at program exit.
  static AccountManager* manager = new AccountManager();
  return *manager;
}

// `_vault` and `_nowMs` read `dependencies` before `_options` moves from it. Members initialise in
// the order the class declares them, not the order written here, so `_options` has to stay
// declared after both.
AccountManager::AccountManager(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      _vault(dependencies.vault ? dependencies.vault : &KeyVaultService::instance()),
      _nowMs(dependencies.nowMs ? dependencies.nowMs
                                : BrindamelService::Clock([] { return QDateTime::currentMSecsSinceEpoch(); })),
      _options(std::move(dependencies)) {
  _persistTimer.setSingleShot(true);
  connect(&_persistTimer, &QTimer::timeout, this, [this] {
    QCoro::connect(_persist(), this, [] {});
  });
}

// The delayed disposals hang on timers that die with the manager, so services still waiting are
// disposed here. Each call takes the front entry out of the list, which ends the loop, and
// deletion does not rely on an event loop that may no longer turn.
AccountManager::~AccountManager() {
  while (!_handedOver.empty()) _disposeNow(_handedOver.front().get(), /*deferred=*/false);
}

// Attaches a new service that shares this manager's vault and clock. The reference it returns
// holds only until the session is next replaced or detached.
BrindamelService& AccountManager::startSession() {
  BrindamelService::Dependencies deps;
  deps.vault = _vault;
  deps.nowMs = _nowMs;
  attach(std::make_unique<BrindamelService>(deps));
  // The first look at the service waits for the event loop, so callers such as `switchTo` have
  // raised `_generation` by then; a look made right here would still see the old number.
  QTimer::singleShot(0, this, [this] { _onServiceChanged(); });
  return *_service;
}

BrindamelService& AccountManager::session() {
  if (!_service) return startSession();
  return *_service;
}

void AccountManager::attach(std::unique_ptr<BrindamelService> service) {
  if (_serviceConnection) disconnect(_serviceConnection);
  // Two starts that overlap (a wipe's new session, then the start-up's own): the session
  // replaced may still be loading, and its load resumes into it and into what it owns.
  if (_service) _retire(std::move(_service));
  // From here the manager owns the service. The link to the previous one was cut above, so a
  // retired session that is still finishing cannot write its values into the registry.
  _service = std::move(service);
  _serviceConnection = connect(_service.get(), &BrindamelService::changed, this, [this] { _onServiceChanged(); });
  // Queued, so that the removal, which detaches and disposes the session, starts after the service
  // has left the call that emitted the signal.
  connect(_service.get(), &BrindamelService::removedFromDeviceRemotely, this,
          [this, removed = QPointer<BrindamelService>(_service.get())](bool accountDeleted) {
            // The signal may arrive when the session has already been replaced; without this check
            // the account now active would be removed for a revocation that concerned another.
            if (!removed || removed != _service.get()) return;
            QCoro::connect([](QPointer<AccountManager> manager, QPointer<BrindamelService> service,
                              bool deleted) -> QCoro::Task<void> {
              // A removal that runs now would refuse this one: it goes once that one ended.
              while (manager && manager->_busy) co_await qCoro(manager.data(), &AccountManager::changed);
              // Checked again after the wait: the operation that held `_busy` may have changed the
              // session.
              if (!manager || !service || service != manager->_service.get()) co_return;
              try {
                RemoveAccountOptions options;
                options.accountDeleted = deleted;
                // Makes `_removeActive` skip the farewell to the other devices, which have already
                // dropped this one.
                options.revokedRemotely = true;
                co_await manager->removeActiveAccount(std::move(options));
              } catch (const std::exception& error) {
                log(QStringLiteral("[Contas] Falha ao remover a conta deste aparelho: ") + errorText(error));
              }
            }(this, removed, accountDeleted), this, [] {});
          }, Qt::QueuedConnection);
}

// Hands the active service to the caller, who must shut it down and dispose of it; null for any
// service that is not the active one. The signal is cut first, so changes during shutdown no
// longer reach `_onServiceChanged`. A caller that wants the last name and unread count must call
// that method before this one.
std::unique_ptr<BrindamelService> AccountManager::detach(BrindamelService* service) {
  if (!service || service != _service.get()) return nullptr;
  if (_serviceConnection) disconnect(_serviceConnection);
  return std::move(_service);
}

std::vector<ProfileEntry> AccountManager::profiles() const { return profilesOf(*_vault); }

std::vector<ProfileEntry> AccountManager::profilesOf(KeyVaultService& vault) {
  std::vector<ProfileEntry> list;
  const ProfileRegistry* registry = vault.registry();
  if (!registry) return list;
  for (const ProfileEntry& entry : registry->profiles) {
    // An entry marked `removing` belongs to a removal that began and may not have ended, so it is
    // neither listed nor counted towards the account limit.
    if (!entry.removing) list.push_back(entry);
  }
  return list;
}

bool AccountManager::isOnOtherProfile(const QString& accountKey) const {
  const QString current = ProfileScope::current();
  for (const ProfileEntry& entry : profiles()) {
    // A profile without an identity yet has an empty `accountId`; without that test an empty
    // `accountKey` would match it.
    if (entry.id != current && !entry.accountId.isEmpty() && entry.accountId == accountKey) return true;
  }
  return false;
}

// The signal sent here also wakes a remote removal that waits in `attach` for `_busy` to fall.
void AccountManager::_setBusy(bool busy) {
  _busy = busy;
  emit changed();
}

// False means the manager was destroyed during the wait, and the caller must then return without
// touching a member.
QCoro::Task<bool> AccountManager::_afterSetUp() {
  QPointer<AccountManager> alive(this);
  // Looked at on a short timer, not on `changed`: that signal comes in bursts, and a wait on it
  // resumed by the first of two queued emissions is gone when the second is delivered.
  while (alive && alive->_settingUp) co_await QCoro::sleepFor(std::chrono::milliseconds(25));
  co_return !alive.isNull();
}

// Refused while a switch, a removal or another set-up runs, or when there is no session. After a
// true answer the caller owes one `endSetUp`, on failure too: until then the operations held in
// `_afterSetUp` keep waiting.
bool AccountManager::beginSetUp() {
  if (_busy || _settingUp || !_service) return false;
  _settingUp = true;
  emit changed();
  return true;
}

void AccountManager::endSetUp() {
  if (!_settingUp) return;
  _settingUp = false;
  emit changed();
}

QCoro::Task<void> AccountManager::addAccount() {
  if (!co_await _afterSetUp()) co_return;
  // A profile made now could never be switched to: the switch is refused while busy.
  if (_busy) co_return;
  if (profiles().size() >= kMaxProfiles) {
    throw WrongStateError(QStringLiteral("Limite de 5 contas neste aparelho"));
  }
  const ProfileEntry entry = co_await _vault->createProfile();
  co_await switchTo(entry.id);
}

QCoro::Task<void> AccountManager::switchTo(QString id) {
  if (!co_await _afterSetUp()) co_return;
  // No await lies between this test and `_setBusy(true)`, so two switches asked together cannot
  // both pass. The loser returns silently; an unknown id throws.
  if (_busy || id == ProfileScope::current()) co_return;
  ProfileRegistry* registry = _vault->registry();
  if (!registry || !registry->byId(id)) throw WrongStateError(QStringLiteral("Conta desconhecida"));
  _setBusy(true);
  QElapsedTimer stopwatch;
  stopwatch.start();
  try {
    std::unique_ptr<BrindamelService> old;
    if (_service) {
      // Takes the last name, picture and unread count into the registry while the service is still
      // attached.
      _onServiceChanged();
      old = detach(_service.get());
      co_await old->shutdown();
    }
    // Saves now what the timer would have saved later and stops that timer, before the vault moves
    // to the other profile.
    co_await _persist();
    co_await AppDatabase::closeCurrent();
    co_await _vault->switchProfile(id);
    _clearNotifications();
    if (old) _disposeLater(std::move(old));
    startSession();
    // A new number lets `_onServiceChanged` run maintenance once for the new session.
    ++_generation;
    log(QStringLiteral("[Início] troca de conta: sessão anterior fechada em ") +
        QString::number(stopwatch.elapsed()) + QStringLiteral(" ms"));
  } catch (...) {
    _setBusy(false);
    throw;
  }
  _setBusy(false);
}

QCoro::Task<void> AccountManager::removeActiveAccount(RemoveAccountOptions options) {
  if (!co_await _afterSetUp()) co_return;
  if (!_vault->registry()) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  if (_busy) co_return;
  QPointer<AccountManager> alive(this);
  // Busy before the first await: a switch while the departure is announced would make this
  // removal shut down and wipe the account switched to.
  _setBusy(true);
  try {
    co_await _removeActive(ProfileScope::current(), _service.get(), std::move(options));
  } catch (...) {
    if (alive) _setBusy(false);
    throw;
  }
  if (alive) _setBusy(false);
}

// Throws when the profile, or the service the removal began with, is no longer the active one.
// `hadService` tells two null pointers apart: no service at the start, which is fine, and a
// service destroyed since, which stops the removal.
void AccountManager::_ensureStillActive(const QString& profile, const QPointer<BrindamelService>& service,
                                        bool hadService) const {
  if (ProfileScope::current() != profile || (hadService && (!service || service != _service.get()))) {
    throw WrongStateError(QStringLiteral("A conta ativa mudou durante a remoção; nada foi apagado"));
  }
}

// Expects `_busy` to be set by the caller. Every await may let the manager go or the session
// change, hence the repeated looks at `alive` and `_ensureStillActive` before the next destructive
// step. The last account goes through `destroyEverything`; otherwise only this profile is erased
// and another one takes over.
QCoro::Task<void> AccountManager::_removeActive(QString current, QPointer<BrindamelService> leaving,
                                                RemoveAccountOptions options) {
  QPointer<AccountManager> alive(this);
  const bool hadService = !leaving.isNull();
  std::vector<ProfileEntry> others;
  for (const ProfileEntry& entry : profiles()) {
    if (entry.id != current) others.push_back(entry);
  }
  std::vector<Json> deposits = options.preparedDeposits.value_or(std::vector<Json>{});
  // Deposits prepared by an account deletion are used as they are. Otherwise the other devices are
  // told here, and a failure is only logged: the local removal goes on without it.
  if (!options.preparedDeposits && leaving && !options.revokedRemotely) {
    try {
      deposits = co_await _leaveAccountOnThisDevice(*leaving);
    } catch (const std::exception& error) {
      log(QStringLiteral("[Contas] Falha ao avisar a saída: ") + errorText(error));
    }
    if (!alive) co_return;
  }
  _ensureStillActive(current, leaving, hadService);
  if (others.empty()) {
    // Kept in memory because the registry is about to be wiped; `destroyEverything` writes them
    // into the new one.
    _pendingDeposits.insert(_pendingDeposits.end(), deposits.begin(), deposits.end());
    co_await destroyEverything();
    if (!alive) co_return;
    _pendingNotice = _noticeFor(QString(), options.accountDeleted, options.revokedRemotely, /*last=*/true);
    // The new account's welcome steps are up already and tell the reason as it comes.
    emit changed();
    co_return;
  }

  ProfileRegistry* registry = _vault->registry();
  if (!registry) throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  ProfileEntry* entry = registry->byId(current);
  const QString name = entry ? entry->name : QString();
  // The mark, the deposits and the next active profile are saved together before any data is
  // destroyed. If the app stops half way, the account stays hidden and the registry already points
  // to another. With profiles A, B and C and B active, `others` is A and C, so A is next.
  if (entry) entry->removing = true;
  registry->pendingDeposits.insert(registry->pendingDeposits.end(), deposits.begin(), deposits.end());
  registry->activeId = others.front().id;
  co_await _vault->saveProfiles();
  if (!alive) co_return;
  _ensureStillActive(current, leaving, hadService);

  std::unique_ptr<BrindamelService> old;
  if (_service) {
    old = detach(_service.get());
    co_await old->shutdown();
    if (!alive) co_return;
  }
  // The service has been detached by now, so only the profile can still be compared.
  _ensureStillActive(current, nullptr, /*hadService=*/false);
  // The leaving service's own repository: it is bound to this profile's database whatever the
  // current one is.
  std::shared_ptr<BrindamelRepository> repository =
      old && old->repository ? old->repository : BrindamelRepository::instance();
  try {
    co_await repository->wipeAll();
  } catch (const std::exception& error) {
    log(QStringLiteral("[Contas] Falha ao limpar o banco da conta: ") + errorText(error));
  }
  if (!alive) co_return;
  _ensureStillActive(current, nullptr, /*hadService=*/false);
  // The database has to be closed before its files are deleted below.
  co_await AppDatabase::closeCurrent();
  if (!alive) co_return;
  // `p0` gets a new master key, where other profiles have their own key destroyed and their
  // registry entry forgotten. With a PIN on, the rotation runs only if the caller passed that PIN.
  if (current == QLatin1String("p0")) {
    if (!_vault->pinEnabled() || options.pin) co_await _vault->rotateMasterKeyRemovingLegacy(options.pin);
  } else {
    co_await _vault->destroyProfileKey(current);
    co_await _vault->forgetProfile(current);
  }
  if (!alive) co_return;
  // What is left of the files stays on the clean-up list for the next maintenance.
  const QStringList left = co_await deleteDatabaseFiles(current);
  if (!alive) co_return;
  // The registry is fetched again, as a pointer taken before the awaits may be stale, and the id
  // is added only if the list lacks it.
  if (!left.isEmpty() && (registry = _vault->registry()) && !registry->pendingWipe.contains(current)) {
    registry->pendingWipe << current;
    co_await _vault->saveProfiles();
    if (!alive) co_return;
  }
  co_await _cleanTempFiles();
  if (!alive) co_return;
  registry = _vault->registry();
  co_await _vault->switchProfile(registry ? registry->activeId : others.front().id);
  if (!alive) co_return;
  _clearNotifications();
  // Uses the name copied earlier, since the entry it came from may no longer exist.
  _pendingNotice = _noticeFor(name, options.accountDeleted, options.revokedRemotely, /*last=*/false);
  if (old) _disposeLater(std::move(old));
  startSession();
  ++_generation;
}

// Needs a loaded session to announce with. Unlike a removal from this device alone, a failed
// announcement ends the operation here, before local data is touched.
QCoro::Task<void> AccountManager::deleteActiveAccountEverywhere(std::optional<QString> pin) {
  if (!co_await _afterSetUp()) co_return;
  if (!_service || !_service->isReady) throw WrongStateError(QStringLiteral("Conta não carregada"));
  if (_busy) co_return;
  QPointer<AccountManager> alive(this);
  _setBusy(true);
  try {
    const QString current = ProfileScope::current();
    QPointer<BrindamelService> leaving(_service.get());
    auto announce = leaving->deletion().announceAccountDeletion();
    std::vector<Json> deposits = co_await std::move(announce);
    // Passing the deposits along keeps `_removeActive` from announcing a second departure.
    co_await _removeActive(current, leaving,
                           RemoveAccountOptions{.accountDeleted = true, .pin = pin, .preparedDeposits = deposits});
  } catch (...) {
    if (alive) _setBusy(false);
    throw;
  }
  if (alive) _setBusy(false);
}

// Does not test `_busy`, because `_removeActive` calls it with the flag already set. A failure to
// wipe the keys or the database is logged and the work goes on, so one failing step does not leave
// the files in place; what remains is gathered in `left` and reported at the end.
QCoro::Task<void> AccountManager::destroyEverything(bool leaveAccount) {
  if (!co_await _afterSetUp()) co_return;
  // A delayed save that fired during the wipe could write the old account list again.
  _persistTimer.stop();
  if (leaveAccount && _service && _service->isReady) {
    try {
      const std::vector<Json> deposits = co_await _leaveAccountOnThisDevice(*_service);
      _pendingDeposits.insert(_pendingDeposits.end(), deposits.begin(), deposits.end());
    } catch (const std::exception& error) {
      log(QStringLiteral("[Contas] Falha ao avisar a saída antes de apagar tudo: ") + errorText(error));
    }
  }
  std::unique_ptr<BrindamelService> old;
  if (_service) {
    old = detach(_service.get());
    co_await old->shutdown();
  }
  QStringList left;
  try {
    left += co_await _vault->wipe();
  } catch (const std::exception& error) {
    log(QStringLiteral("[Contas] Falha ao apagar as chaves: ") + errorText(error));
    left << QStringLiteral("chaves");
  }
  try {
    co_await BrindamelRepository::instance()->wipeAll();
  } catch (const std::exception& error) {
    log(QStringLiteral("[Contas] Falha ao limpar o banco da conta: ") + errorText(error));
  }
  co_await AppDatabase::closeCurrent();
  left += co_await deleteAllDatabaseFiles();
  left += co_await _cleanTempFiles();
  ProfileScope::setCurrent(QStringLiteral("p0"));
  // If no data key can be made, the deposits stay in memory and `_maintenance` moves them into the
  // registry later.
  if (!_pendingDeposits.empty()) {
    // On disk until a new account is ready to deliver them; the registry needs a data key.
    try {
      co_await _vault->ensureDataKey();
      if (ProfileRegistry* registry = _vault->registry()) {
        registry->pendingDeposits.insert(registry->pendingDeposits.end(), _pendingDeposits.begin(),
                                         _pendingDeposits.end());
        _pendingDeposits.clear();
        co_await _vault->saveProfiles();
      }
    } catch (const std::exception& error) {
      log(QStringLiteral("[Contas] Falha ao gravar a lista de contas: ") + errorText(error));
    }
  }
  _clearNotifications();
  if (old) _disposeLater(std::move(old));
  startSession();
  ++_generation;
  emit changed();
  // Thrown last, when a new session already runs, so the caller gets the error with the app still
  // usable.
  if (!left.isEmpty()) {
    log(QStringLiteral("[Contas] Restaram após apagar tudo: ") + left.join(QStringLiteral(", ")));
    throw WrongStateError(QStringLiteral("Não foi possível apagar todos os dados deste aparelho."));
  }
}

QCoro::Task<void> AccountManager::cancelNewAccount() {
  // Applies only to a profile still without identity, and only when another listed one exists to
  // return to; with a single profile the removal would wipe everything.
  if (!_service || !_service->needsSetup || profiles().size() < 2) co_return;
  co_await removeActiveAccount();
  // The removal left a notice about an account removed, which makes no sense for one that was
  // never set up.
  _pendingNotice.reset();
}

// Ends the session without starting another, and disposes of it at once where a switch waits for a
// delay.
QCoro::Task<void> AccountManager::closeSession() {
  _persistTimer.stop();
  if (_service) {
    _onServiceChanged();
    std::unique_ptr<BrindamelService> old = detach(_service.get());
    co_await old->shutdown();
    old->dispose();
    _release(std::move(old), /*deferred=*/false);
  }
  // Comes after `_onServiceChanged`, which may have started the save timer again; `_persist` stops
  // it and writes those last values before the database closes.
  co_await _persist();
  co_await AppDatabase::closeCurrent();
}

void AccountManager::_onServiceChanged() {
  if (!_service) return;
  BrindamelService& service = *_service;
  // Done before the registry is looked up, so the background hooks learn of the lock also when no
  // registry is available.
  _setBackgroundLocked(service.vaultLocked);
  ProfileRegistry* registry = _vault->registry();
  if (!registry) return;
  ProfileEntry* entry = registry->byId(ProfileScope::current());
  if (!entry || !service.isReady) return;
  // The service reports changes often; comparing generations lets maintenance start once per
  // session, and not before it is ready.
  if (_lastMaintainedGeneration != _generation) {
    _lastMaintainedGeneration = _generation;
    QCoro::connect(_maintenance(), this, [] {});
  }
  const QString account = service.accountKey();
  if (account.isEmpty()) return;
  const int unread = _unreadOf(service);
  // Without this comparison every change of the service would emit `changed` and put off the save
  // again, even with nothing new to store.
  if (entry->accountId == account && entry->name == service.username &&
      entry->avatarBase64 == service.avatarBase64 && entry->unread == unread) {
    return;
  }
  entry->accountId = account;
  entry->name = service.username;
  entry->avatarBase64 = service.avatarBase64;
  entry->unread = unread;
  emit changed();
  _schedulePersist();
}

// Counts incoming messages not marked read, in listed conversations only. A listed one with three
// incoming messages, one of them read, and two of the user's own adds 2; an unlisted one adds 0.
int AccountManager::_unreadOf(const BrindamelService& service) {
  int count = 0;
  for (const Conversation& conversation : service.conversationsByKey) {
    if (!service.isListed(conversation)) continue;
    for (const Message& message : conversation.messages) {
      if (!message.isMine && message.status != MessageStatus::read) ++count;
    }
  }
  return count;
}

// Each call starts the delay anew, so a burst of changes ends in a single save, `persistDelayMs`
// after the last of them.
void AccountManager::_schedulePersist() {
  _persistTimer.stop();
  _persistTimer.start(_options.persistDelayMs);
}

// Absorbs any save still waiting on the timer. Without a master key it does nothing, and a failed
// write is logged rather than thrown, so a switch or a closing session carries on.
QCoro::Task<void> AccountManager::_persist() {
  _persistTimer.stop();
  if (!_vault->hasMasterKey()) co_return;
  try {
    co_await _vault->saveProfiles();
  } catch (const std::exception& error) {
    log(QStringLiteral("[Contas] Falha ao gravar a lista de contas: ") + errorText(error));
  }
}

QCoro::Task<void> AccountManager::_maintenance() {
  QPointer<AccountManager> alive(this);
  ProfileRegistry* registry = _vault->registry();
  if (!registry) co_return;
  _maintenanceRunning = true;
  bool changed = false;
  // Deposits that could not be stored during a full wipe join the registry now that one exists.
  if (!_pendingDeposits.empty()) {
    registry->pendingDeposits.insert(registry->pendingDeposits.end(), _pendingDeposits.begin(),
                                     _pendingDeposits.end());
    _pendingDeposits.clear();
    changed = true;
  }
  const QString current = ProfileScope::current();
  // A copy, because the loop removes ids from the live list and that list may change during the
  // awaits.
  const QStringList toClean = registry->pendingWipe;
  for (const QString& id : toClean) {
    // The files of the profile in use must not be deleted under its open database.
    if (id == current) continue;
    const QStringList left = co_await deleteDatabaseFiles(id);
    if (!alive) co_return;
    registry = _vault->registry();
    if (!registry) co_return;
    // An id stays on the list while anything of it is left, so a later run tries again.
    if (left.isEmpty()) {
      registry->pendingWipe.removeOne(id);
      changed = true;
    } else {
      log(QStringLiteral("[Contas] Arquivos da conta removida ainda presentes: ") + left.join(QStringLiteral(", ")));
    }
  }
  if (!registry->pendingDeposits.empty()) {
    // Closed when the last deposit that uses it ended, also one no longer awaited.
    auto pool = std::shared_ptr<RelayPool>(new RelayPool(), [](RelayPool* p) {
      p->close();
      p->deleteLater();
    });
    const qint64 now = _nowMs();
    // Handled entries leave the live list one by one: a departing account may add deposits to
    // it while these are made.
    std::vector<Json> handled;
    const std::vector<Json> deposits = registry->pendingDeposits;
    for (const Json& deposit : deposits) {
      const Json* expValue = json::find(deposit, "exp");
      // A missing or unreadable `exp` becomes 0, so the deposit counts as expired and is dropped
      // without being sent.
      const qint64 exp = expValue ? json::integerValue(*expValue).value_or(0) : 0;
      if (now >= exp) {
        handled.push_back(deposit);
        continue;
      }
      QList<RelayRef> relays;
      if (const Json* list = json::find(deposit, "r"); list && list->is_array()) {
        for (const Json& item : *list) {
          try {
            if (auto relay = RelayRef::fromJson(item)) relays.append(*relay);
          } catch (const std::exception&) {
            // an unreadable relay reference is skipped
          }
        }
      }
      if (relays.isEmpty()) relays.append(BrindamelService::defaultRelay());
      const qint64 ttl = _depositTtlSeconds(exp, now);
      auto text = [&](const char* key) {
        const Json* v = json::find(deposit, key);
        return v && v->is_string() ? fromUtf8(v->get_ref<const std::string&>()) : QString();
      };
      const DepositStatus status =
          co_await depositWithTimeout(pool, relays, text("m"), text("p"), ttl, _options.depositTimeoutMs);
      if (!alive) co_return;
      // Any answer but `retry` is final and takes the deposit off the list; `retry` leaves it for
      // the next maintenance.
      if (status != DepositStatus::retry) handled.push_back(deposit);
    }
    pool.reset();
    if ((registry = _vault->registry())) {
      auto& live = registry->pendingDeposits;
      for (const Json& done : handled) {
        // Matched by value in the list as it is now, one erase per handled entry: two equal
        // deposits need two matches, and those added meanwhile stay.
        if (const auto it = std::find(live.begin(), live.end(), done); it != live.end()) {
          live.erase(it);
          changed = true;
        }
      }
    }
  }
  if (changed) co_await _persist();
  if (!alive) co_return;
  _maintenanceRunning = false;
  emit maintenanceFinished();
}

// The list owns the service until the timer fires, so the destructor can still find it. The raw
// pointer serves only as a key for the lookup.
void AccountManager::_disposeLater(std::unique_ptr<BrindamelService> service) {
  BrindamelService* raw = service.get();
  _handedOver.push_back(std::move(service));
  QTimer::singleShot(_options.disposeDelayMs, this, [this, raw] { _disposeNow(raw, /*deferred=*/true); });
}

void AccountManager::_disposeNow(BrindamelService* service, bool deferred) {
  const auto found = std::find_if(_handedOver.begin(), _handedOver.end(),
                                  [service](const auto& held) { return held.get() == service; });
  // Already disposed: `service` may dangle here, and it has only been compared, not read.
  if (found == _handedOver.end()) return;
  // Taken out of the list before `dispose` runs, so a nested call for the same service finds
  // nothing to dispose twice.
  std::unique_ptr<BrindamelService> taken = std::move(*found);
  _handedOver.erase(found);
  // An exception must neither skip the release below nor leave the destructor, which also comes
  // through here.
  try {
    taken->dispose();
  } catch (...) {
  }
  _release(std::move(taken), deferred);
}

// The coroutine starts at once and keeps running after its task object is dropped, so `attach`
// does not wait for the old session to close.
void AccountManager::_retire(std::unique_ptr<BrindamelService> service) {
  // Shut down as a switch does, so that its load stops at its next step and what it started
  // ends, then destroyed once none of its tasks runs. The frame owns the service, so it lives
  // across the wait; nothing here needs the manager, which may go first.
  [](std::unique_ptr<BrindamelService> old) -> QCoro::Task<void> {
    try {
      co_await old->shutdown();
    } catch (const std::exception& error) {
      log(QStringLiteral("[Contas] Falha ao encerrar a sessão substituída: ") + errorText(error));
    }
    old->dispose();
    _release(std::move(old), /*deferred=*/true);
  }(std::move(service));
}

// `deferred` deletes through the event loop, for callers that may still be inside a call from the
// service; otherwise an idle service is deleted on the spot.
void AccountManager::_release(std::unique_ptr<BrindamelService> service, bool deferred) {
  // A bounded shutdown may leave tasks running (a relay that does not answer): the service
  // they resume into lives until the last of them ended.
  BrindamelService* raw = service.release();
  if (!raw->hasBackgroundTasks()) {
    if (deferred) raw->deleteLater();
    else delete raw;
    return;
  }
  // The service is its own receiver, so it is deleted after its last task even if the manager has
  // gone.
  connect(raw, &BrindamelService::backgroundIdle, raw, &QObject::deleteLater, Qt::QueuedConnection);
}

QCoro::Task<QStringList> AccountManager::_cleanTempFiles() {
  co_return cleanAppTempDir();
}

// Whole seconds until expiry, held between one minute and seven days. With 90,500 ms left the
// result is 90; with 30,000 ms it is raised to 60; with ten days, 864,000 s, it is cut to 604,800.
qint64 AccountManager::_depositTtlSeconds(qint64 expMs, qint64 nowMs) {
  return std::clamp<qint64>((expMs - nowMs) / 1000, 60, 604800);
}

QString AccountManager::_noticeFor(const QString& name, bool accountDeleted, bool revokedRemotely,
                                   bool last) {
  // The name brings its own leading space and quotes, so the sentence reads right with or without
  // it: `Conta "Ana" removida` or `Conta removida`.
  const QString n = name.isEmpty() ? QString() : QStringLiteral(" \"") + name + QStringLiteral("\"");
  if (last) {
    // Both flags together are tested first, since either single test below would match that case
    // too.
    if (accountDeleted && revokedRemotely) return QStringLiteral("A conta foi excluída em outro aparelho. Uma conta nova foi criada.");
    if (accountDeleted) return QStringLiteral("Conta excluída de todos os aparelhos. Uma conta nova foi criada.");
    if (revokedRemotely) return QStringLiteral("Este aparelho foi removido da conta por outro aparelho. Uma conta nova foi criada.");
    return QStringLiteral("Conta removida deste aparelho. Uma conta nova foi criada.");
  }
  if (accountDeleted && revokedRemotely) return QStringLiteral("A conta") + n + QStringLiteral(" foi excluída em outro aparelho.");
  if (accountDeleted) return QStringLiteral("Conta") + n + QStringLiteral(" excluída de todos os aparelhos.");
  if (revokedRemotely) return QStringLiteral("Este aparelho foi removido da conta") + n + QStringLiteral(" por outro aparelho.");
  return QStringLiteral("Conta") + n + QStringLiteral(" removida deste aparelho.");
}

QCoro::Task<std::vector<Json>> AccountManager::_leaveAccountOnThisDevice(BrindamelService& service) {
  auto leave = service.pairing().leaveAccountOnThisDevice();
  co_return co_await std::move(leave);
}

void AccountManager::_clearNotifications() {
  // Nothing of the account that left may stay on the desktop or open once the next one runs.
  NotificationService& notifications = NotificationService::instance();
  notifications.pendingConversation().set(std::nullopt);
  // Not awaited, so a slow desktop does not hold up the switch or the removal that called it.
  QCoro::connect(notifications.clearAll(), &notifications, [] {});
}

void AccountManager::_setBackgroundLocked(bool locked) {
  // Made on first use: a manager that never runs a service needs no background hooks.
  BackgroundService& background = _options.background ? *_options.background : BackgroundService::instance();
  // Called on each change of the service, also with an unchanged value, and not awaited.
  QCoro::connect(background.setLocked(locked), &background, [] {});
}

}  // namespace brindamel
