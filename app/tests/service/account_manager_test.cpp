// The account manager's notices and the deposits a departing account left behind.
#include "service_fixture.h"

#include "platform/notification_facility.h"
#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "services/background_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/opened_packet_store.h"
#include "services/notification_service.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace brindamel::testing {
namespace {

TEST(AccountManagerNotice, EveryCaseOfRemoval) {
  struct Case {
    bool deleted;
    bool revoked;
    bool last;
    QString name;
    QString expected;
  };
  const QString ana = QStringLiteral("Ana");
  const std::vector<Case> cases = {
      {true, true, false, ana, QStringLiteral("A conta \"Ana\" foi excluída em outro aparelho.")},
      {true, false, false, ana, QStringLiteral("Conta \"Ana\" excluída de todos os aparelhos.")},
      {false, true, false, ana, QStringLiteral("Este aparelho foi removido da conta \"Ana\" por outro aparelho.")},
      {false, false, false, ana, QStringLiteral("Conta \"Ana\" removida deste aparelho.")},
      {false, false, false, QString(), QStringLiteral("Conta removida deste aparelho.")},
      {true, true, true, ana, QStringLiteral("A conta foi excluída em outro aparelho. Uma conta nova foi criada.")},
      {true, false, true, ana, QStringLiteral("Conta excluída de todos os aparelhos. Uma conta nova foi criada.")},
      {false, true, true, ana, QStringLiteral("Este aparelho foi removido da conta por outro aparelho. Uma conta nova foi criada.")},
      {false, false, true, ana, QStringLiteral("Conta removida deste aparelho. Uma conta nova foi criada.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountManager::_noticeFor(c.name, c.deleted, c.revoked, c.last), c.expected);
  }
}

TEST(AccountManagerDeposits, LifetimesAreClamped) {
  const qint64 now = 1'000'000'000;
  EXPECT_EQ(AccountManager::_depositTtlSeconds(now + 30'000, now), 60);
  EXPECT_EQ(AccountManager::_depositTtlSeconds(now + 30ll * 86400000, now), 604800);
  EXPECT_EQ(AccountManager::_depositTtlSeconds(now + 3'600'000, now), 3600);
}

TEST_F(ServiceTest, MaintenanceDeliversDropsAndKeepsPreparedDeposits) {
  // A relay that takes the connection and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QString silentUrl = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());

  AccountManagerDependencies deps;
  deps.vault = vault.get();
  deps.depositTimeoutMs = 600;
  AccountManager manager(deps);
  BrindamelService& running = manager.startSession();
  Q_UNUSED(running);
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));

  const QString mailbox = MailboxClient::mailboxIdFor(QString(64, QLatin1Char('d')));
  const qint64 later = nowMillis() + 3'600'000;
  auto deposit = [&](const QString& relayUrl, const QString& text, std::optional<qint64> exp) {
    Json d = Json{{"r", Json::array({Json{{"u", toUtf8(relayUrl)}}})}, {"m", toUtf8(mailbox)}, {"p", toUtf8(text)}};
    if (exp) d["exp"] = *exp;
    return d;
  };
  ProfileRegistry* registry = vault->registry();
  ASSERT_NE(registry, nullptr);
  registry->pendingDeposits = {deposit(relay->url(), QStringLiteral("sem-validade"), std::nullopt),
                               deposit(relay->url(), QStringLiteral("entregue"), later),
                               deposit(silentUrl, QStringLiteral("sem-resposta"), later)};
  await(manager._maintenance());
  // The deposit still waiting at the silent relay ends when its connection drops.
  while (QTcpSocket* socket = silent.nextPendingConnection()) socket->abort();
  waitUntil([] { return false; }, std::chrono::milliseconds(300));

  ASSERT_EQ(vault->registry()->pendingDeposits.size(), 1u);
  EXPECT_EQ(vault->registry()->pendingDeposits[0]["p"], "sem-resposta");
  MailboxClient client(relay->url());
  // Only the deposit with a future expiry reached the relay (read with a signer of that box).
  EXPECT_EQ(await(client.depositDetailed(mailbox, QStringLiteral("x"), std::nullopt, 60)), DepositStatus::ok);
  await(manager.closeSession());
}

TEST_F(ServiceTest, AddingSwitchingAndRemovingProfiles) {
  AccountManagerDependencies deps;
  deps.vault = vault.get();
  deps.disposeDelayMs = 10;
  AccountManager manager(deps);
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  auto ready = [&] { return manager.running() && manager.running()->isReady; };
  auto needsSetup = [&] { return manager.running() && manager.running()->needsSetup; };
  manager.startSession();
  ASSERT_TRUE(waitUntil(ready));
  const QString first = manager.running()->accountKey();
  ASSERT_TRUE(waitUntil([&] { return !manager.profiles().empty() && manager.profiles()[0].accountId == first; }));

  await(manager.addAccount());
  EXPECT_EQ(manager.generation(), 1);
  EXPECT_EQ(manager.profiles().size(), 2u);
  ASSERT_TRUE(waitUntil(needsSetup));
  EXPECT_NE(ProfileScope::current(), QStringLiteral("p0"));

  // Leaving the new, empty profile returns to the first account and announces nothing.
  await(manager.cancelNewAccount());
  EXPECT_FALSE(manager.takeNotice().has_value());
  EXPECT_EQ(manager.profiles().size(), 1u);
  EXPECT_EQ(ProfileScope::current(), QStringLiteral("p0"));
  ASSERT_TRUE(waitUntil(ready));
  EXPECT_EQ(manager.running()->accountKey(), first);

  // Removing the last profile wipes the device and starts afresh.
  await(manager.removeActiveAccount());
  EXPECT_EQ(manager.takeNotice(), QStringLiteral("Conta removida deste aparelho. Uma conta nova foi criada."));
  ASSERT_TRUE(waitUntil(needsSetup));
  EXPECT_EQ(manager.generation(), 3);
  EXPECT_FALSE(await(vault->loadIdentity()).has_value());
  await(manager.closeSession());
}

TEST_F(ServiceTest, ASessionHandedOverJustBeforeTheManagerGoesIsStillDestroyed) {
  AccountManagerDependencies deps;
  deps.vault = vault.get();
  deps.disposeDelayMs = 600000;
  auto manager = std::make_unique<AccountManager>(deps);
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  manager->startSession();
  ASSERT_TRUE(waitUntil([&] { return manager->running() && manager->running()->isReady; }));
  const QPointer<BrindamelService> first = manager->running();

  await(manager->addAccount());
  ASSERT_NE(manager->running(), first.data());
  ASSERT_FALSE(first.isNull()) << "the handed-over session waits out its delay";
  await(manager->closeSession());
  manager.reset();
  EXPECT_TRUE(waitUntil([&] { return first.isNull(); }, std::chrono::seconds(30)));
}

// A contact of the running service, whose one device lists `relayUrl` (or none).
OtherAccount addContact(BrindamelService& running, std::optional<QString> relayUrl = std::nullopt) {
  OtherAccount other;
  if (relayUrl) {
    other.list.d[0].r = {RelayRef(*relayUrl)};
    other.resign();
  }
  Contact contact = Contact::withKey(other.account());
  contact.deviceListJson = other.signedList->encode();
  running.contactsByKey.insert(contact.peerId, contact);
  running.persistence()._ensureContactConversation(contact);
  return other;
}

// An account manager over the test vault, and a relay that takes connections and never answers.
class ManagerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    silentUrl = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
    AccountManagerDependencies deps;
    deps.vault = vault.get();
    deps.disposeDelayMs = 10;
    deps.depositTimeoutMs = 1000;
    manager = std::make_unique<AccountManager>(deps);
  }
  void TearDown() override {
    while (QTcpSocket* socket = silent.nextPendingConnection()) socket->abort();
    manager.reset();
    ServiceTest::TearDown();
  }
  // Starts the first account's service and waits until it is ready.
  void startReady() {
    await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
    manager->startSession();
    ASSERT_TRUE(waitUntil([&] { return ready(); }));
  }
  bool ready() const { return manager->running() && manager->running()->isReady; }
  bool needsSetup() const { return manager->running() && manager->running()->needsSetup; }

  QTcpServer silent;
  QString silentUrl;
  std::unique_ptr<AccountManager> manager;
};

TEST_F(ManagerTest, ARemovalRefusesSwitchesUntilItEndsAndWipesOnlyItsOwnAccount) {
  startReady();
  const QString first = ProfileScope::current();

  // The second account, with a contact and a message on disk.
  await(manager->addAccount());
  ASSERT_TRUE(waitUntil([&] { return needsSetup(); }));
  const QString second = ProfileScope::current();
  await(manager->running()->contactCard().setupNewAccount(std::nullopt, QStringLiteral("Bia")));
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  const OtherAccount friendOfB = addContact(*manager->running());
  manager->running()->conversationsByKey[friendOfB.account()].insertChronological(
      Message(QStringLiteral("m1"), friendOfB.account(), manager->running()->accountKey(), QStringLiteral("oi"),
              fromMillis(nowMillis()), false, MessageStatus::delivered));
  await(manager->running()->persistence()._saveContacts());
  ASSERT_TRUE(await(manager->running()->persistence()._saveMessages()));

  // Back on the first account, whose contact's device lists only the silent relay: the
  // announcement of the departure waits there.
  await(manager->switchTo(first));
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  addContact(*manager->running(), silentUrl);

  bool removed = false;
  auto remove = [](AccountManager& m, bool& done) -> QCoro::Task<void> {
    try {
      co_await m.removeActiveAccount();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    done = true;
  };
  QCoro::connect(remove(*manager, removed), manager.get(), [] {});
  EXPECT_TRUE(manager->busy()) << "busy from the start, so that the switcher shows the work";
  // Tapping the other account, or adding one, while the departure is announced does nothing.
  await(manager->switchTo(second));
  await(manager->addAccount());
  EXPECT_EQ(ProfileScope::current(), first);
  EXPECT_EQ(manager->profiles().size(), 2u);

  ASSERT_TRUE(waitUntil([&] { return removed; }, std::chrono::seconds(60)));
  EXPECT_FALSE(manager->busy());
  EXPECT_EQ(ProfileScope::current(), second);
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  BrindamelService& b = *manager->running();
  EXPECT_TRUE(b.contactsByKey.contains(friendOfB.account()));
  ASSERT_TRUE(b.conversationsByKey.contains(friendOfB.account()));
  EXPECT_EQ(b.conversationsByKey[friendOfB.account()].messages.size(), 1);
  await(manager->closeSession());
}

TEST_F(ManagerTest, WipingEverythingTellsTheContactsAndStartsAfresh) {
  startReady();
  const OtherAccount contact = addContact(*manager->running());

  await(manager->destroyEverything(/*leaveAccount=*/true));
  EXPECT_EQ(manager->generation(), 1);
  EXPECT_EQ(ProfileScope::current(), QStringLiteral("p0"));
  EXPECT_FALSE(await(vault->loadIdentity()).has_value());
  ASSERT_TRUE(waitUntil([&] { return needsSetup(); }));
  EXPECT_TRUE(manager->running()->contactsByKey.isEmpty());
  // The contact learned that this device left the account.
  const std::vector<OpenedPacket> told = inbox(contact.device);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].p.value("type", std::string()), "devlist");
  EXPECT_TRUE(told[0].p.contains("next"));
  await(manager->closeSession());
}

TEST_F(ManagerTest, ASessionStartedOverOneStillLoadingOutlivesNoneOfItsLoad) {
  // Two starts that overlap (the start-up's own session coming after a wipe made one): the second
  // replaces the first wherever the first one's load then waits.
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  // A packet seen before and one kept opened: the load reads the first, then waits for the second.
  await(BrindamelRepository::instance()->syncGroups({}, {{QStringLiteral("visto"), nowMillis() + 3'600'000}}));
  {
    OrderedRatchetStore kept(BrindamelRepository::instance()->ratchetStore());
    kept.keepOpened({{QStringLiteral("aberto"), Json{{"type", "msg"}}}}, nowMillis());
    await(kept.settle());
  }
  struct Point {
    const char* name;
    std::function<bool(const BrindamelService&)> reached;
  };
  const std::vector<Point> points = {
      {"before its first read", [](const BrindamelService&) { return true; }},
      {"with its identity read", [](const BrindamelService& s) { return s.identity.has_value(); }},
      {"with its device keys", [](const BrindamelService& s) { return s.deviceKeys.has_value(); }},
      {"with its ratchet sessions", [](const BrindamelService& s) { return s.ratchetManager != nullptr; }},
      {"reading the packets kept opened", [](const BrindamelService& s) { return !s.seenNonces.isEmpty(); }},
      {"once ready", [](const BrindamelService& s) { return s.isReady; }},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    manager->startSession();
    const QPointer<BrindamelService> first = manager->running();
    ASSERT_TRUE(waitUntil([&] { return first && point.reached(*first); }));
    const QString account = first->identity ? first->accountKey() : QString();
    manager->startSession();
    ASSERT_NE(manager->running(), first.data());
    ASSERT_TRUE(waitUntil([&] { return ready(); }));
    if (!account.isEmpty()) {
      EXPECT_EQ(manager->running()->accountKey(), account);
    }
    // The replaced one ends with its load, whatever it was waiting for.
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); }));
  }
  await(manager->closeSession());
}

TEST_F(ManagerTest, TheLastProfilesLeaveDepositsAreKeptOnDisk) {
  startReady();
  addContact(*manager->running(), silentUrl);

  await(manager->removeActiveAccount());
  ASSERT_TRUE(waitUntil([&] { return needsSetup(); }));
  EXPECT_TRUE(manager->pendingDepositsForTesting().empty());
  await(manager->closeSession());

  // What a restart reads before any account exists again.
  await(vault->open());
  ASSERT_NE(vault->registry(), nullptr);
  ASSERT_EQ(vault->registry()->pendingDeposits.size(), 1u);
  const std::optional<RelayRef> kept = RelayRef::fromJson(vault->registry()->pendingDeposits[0]["r"][0]);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->u(), RelayRef(silentUrl).u());
  EXPECT_FALSE(await(vault->loadIdentity()).has_value());
}

TEST_F(ManagerTest, DepositsAddedWhileMaintenanceRunsStay) {
  const QString mailbox = MailboxClient::mailboxIdFor(QString(64, QLatin1Char('d')));
  auto deposit = [&](const QString& relayUrl, const char* text) {
    return Json{{"r", Json::array({Json{{"u", toUtf8(relayUrl)}}})}, {"m", toUtf8(mailbox)}, {"p", text},
                {"exp", nowMillis() + 3'600'000}};
  };
  ProfileRegistry* registry = vault->registry();
  ASSERT_NE(registry, nullptr);
  registry->pendingDeposits = {deposit(silentUrl, "sem-resposta"), deposit(relay->url(), "entregue")};
  bool done = false;
  QObject::connect(manager.get(), &AccountManager::maintenanceFinished, manager.get(), [&] { done = true; });
  QCoro::connect(manager->_maintenance(), manager.get(), [] {});
  // A departing account leaves one more while the first waits for its relay.
  registry->pendingDeposits.push_back(deposit(relay->url(), "nova"));
  ASSERT_TRUE(waitUntil([&] { return done; }, std::chrono::seconds(60)));

  std::vector<std::string> left;
  for (const Json& d : vault->registry()->pendingDeposits) left.push_back(d.value("p", std::string()));
  EXPECT_EQ(left, (std::vector<std::string>{"sem-resposta", "nova"}));
}

// Records the notices the background hooks show and take away.
class NoticeRecorder final : public NotificationFacility {
 public:
  QCoro::Task<bool> initialize(NotificationFacilitySettings, TapHandler) override { co_return true; }
  QCoro::Task<void> show(DesktopNotification notification) override {
    shown.append(notification);
    co_return;
  }
  QCoro::Task<void> cancel(std::uint32_t id) override {
    cancelled.append(id);
    co_return;
  }
  QList<DesktopNotification> shown;
  QList<std::uint32_t> cancelled;
};

// Holds the background hooks' one-shot timers until the test fires them.
class HeldTimers final : public TimerClock {
 public:
  void after(int ms, QObject* context, std::function<void()> action) override {
    delays.push_back(ms);
    actions.emplace_back(context, std::move(action));
  }
  void every(int, QObject*, std::function<void()>) override {}
  void fireAll() {
    auto due = std::exchange(actions, {});
    for (auto& [context, action] : due) {
      if (context) action();
    }
  }
  std::vector<int> delays;
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> actions;
};

TEST_F(ServiceTest, TheLockReminderFollowsTheRunningServicesLock) {
  auto owned = std::make_unique<NoticeRecorder>();
  NoticeRecorder* facility = owned.get();
  NotificationService notices(std::move(owned));
  ASSERT_TRUE(await(notices.init()));
  notices.setLifecycleState(AppLifecycleState::paused);
  HeldTimers timers;
  BackgroundService::Dependencies hooks;
  hooks.notifications = &notices;
  hooks.clock = &timers;
  BackgroundService background(hooks);

  AccountManagerDependencies deps;
  deps.vault = vault.get();
  deps.background = &background;
  AccountManager manager(deps);
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  manager.startSession();
  ASSERT_TRUE(waitUntil([&] { return manager.running() && manager.running()->isReady; }));
  // The first report, unlocked, takes away a reminder a previous run may have left.
  ASSERT_TRUE(waitUntil([&] { return facility->cancelled.contains(9101); }));
  EXPECT_TRUE(timers.actions.empty());

  await(vault->setPin(QStringLiteral("2468")));
  manager.running()->onLock();
  ASSERT_EQ(timers.delays, std::vector<int>{8000});
  timers.fireAll();
  ASSERT_TRUE(waitUntil([&] { return !facility->shown.isEmpty(); }));
  EXPECT_EQ(facility->shown.last().id, 9101u);
  EXPECT_EQ(facility->shown.last().title, QStringLiteral("Brindamel bloqueado"));

  facility->cancelled.clear();
  ASSERT_EQ(await(vault->unlockWithPin(QStringLiteral("2468"))), PinCheck::normal);
  await(manager.running()->onVaultUnlocked());
  ASSERT_TRUE(waitUntil([&] { return facility->cancelled.contains(9101); }));
  await(manager.closeSession());
}

}  // namespace
}  // namespace brindamel::testing
