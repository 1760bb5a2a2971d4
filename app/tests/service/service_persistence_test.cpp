// The service's load, settings record, message saves, own device list and relay list.
#include "service_fixture.h"

#include "database/brindamel_repository.h"
#include "models/group.h"
#include "models/time_point.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_relay.h"

namespace brindamel::testing {
namespace {

// Starts a real service through the fixture in each test, drives its persistence or relay object
// directly, then checks the service's fields or what the repository stored. Coroutine calls are
// run to their end with `await`, so a check after one sees its finished effect. Age and timeout
// rules are reached through record timestamps, `fixedNowMs` or `clockOffsetMs` instead of waiting.
// The two keys are 64 lower-case hex digits, the form the blocked list accepts.
const QString kKey = QString(64, QLatin1Char('a'));
const QString kOtherKey = QString(64, QLatin1Char('b'));

// The cases share one running service, so fields set by one are still there for the next. The
// first case expects an empty blocked set that later cases fill, so keep it first.
TEST_F(ServiceTest, SettingsRecordsLoadKeyByKey) {
  startService();
  BrindamelServicePersistence& p = service->persistence();
  const qint64 day = 86400000;
  // Taken once, while the age is judged slightly later inside `_applySettings`. The one-day margin
  // on either side of 180 days keeps that delay from changing the result.
  const qint64 t = now();
  struct Case {
    const char* name;
    Json record;
    std::function<void(const BrindamelService&)> check;
  };
  const std::vector<Case> cases = {
      {"only the mailbox switch", Json{{"mailbox_enabled", false}},
       [](const BrindamelService& s) {
         EXPECT_FALSE(s.mailboxEnabled);
         EXPECT_TRUE(s.notificationsEnabled);
         EXPECT_EQ(s.notificationPreview, NotificationPreview::senderOnly);
         EXPECT_TRUE(s.notifyContacts && s.notifyGroups && s.notifyCalls);
         EXPECT_TRUE(s.showOnline);
         EXPECT_FALSE(s.callsForceRelay);
         EXPECT_TRUE(s.mutedConversations.isEmpty() && s.blocked.isEmpty() && s.deletedAccounts.isEmpty());
       }},
      {"tombstones age out after 180 days",
       Json{{"deleted_conversations", Json{{"old", t - 181 * day}, {"young", t - 179 * day}}}},
       [](const BrindamelService& s) {
         EXPECT_EQ(s.deletedConversations.keys(), QStringList{QStringLiteral("young")});
       }},
      {"blocked keys must be lower-case account keys",
       Json{{"blocked_accounts", Json::array({toUtf8(kKey), toUtf8(kOtherKey.toUpper()), 7})}},
       [](const BrindamelService& s) { EXPECT_EQ(s.blocked, QSet<QString>{kKey}); }},
      {"an invalid invite token still sets the contacts-only flag",
       Json{{"invite", Json{{"k", "xyz"}, {"ts", 5}, {"co", true}, {"cots", 9}}}},
       [](const BrindamelService& s) {
         // The parts of the invite are applied separately: "xyz" is refused as a token, yet its
         // time 5 and the contacts-only pair are kept.
         EXPECT_FALSE(s.inviteToken.has_value());
         EXPECT_EQ(s.inviteTs, 5);
         EXPECT_TRUE(s.contactsOnly);
         EXPECT_EQ(s.contactsOnlyTs, 9);
       }},
      {"a mistyped value leaves only its own field",
       Json{{"mailbox_enabled", false},
            {"notifications_enabled", "sim"},
            {"notification_preview", "full"},
            {"show_online", false},
            {"blocked_accounts", Json::array({toUtf8(kKey)})},
            {"invite", Json{{"k", std::string(32, 'c')}, {"ts", 3}, {"co", false}, {"cots", 0}}}},
       [](const BrindamelService& s) {
         EXPECT_FALSE(s.mailboxEnabled);
         // "sim" is a string where a bool belongs, so the value the loop set before applying
         // survives, and the fields after it are still read.
         EXPECT_TRUE(s.notificationsEnabled);  // as it was
         EXPECT_EQ(s.notificationPreview, NotificationPreview::full);
         EXPECT_FALSE(s.showOnline);
         EXPECT_EQ(s.blocked, QSet<QString>{kKey});
         EXPECT_EQ(s.inviteToken, QString(32, QLatin1Char('c')));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the mistyped case a known value to keep, and removes any token left by start-up or an
    // earlier case, which would hide whether this record set one.
    service->notificationsEnabled = true;
    service->inviteToken.reset();
    p._applySettings(c.record);
    c.check(*service);
  }
}

TEST_F(ServiceTest, DefaultSettingsWriteOnlyTheKeysThatAlwaysGo) {
  startService();
  // These three may hold values after start-up, and a set value would add to the record. Cleared,
  // they show which keys remain when there is nothing to tell.
  service->inviteToken.reset();
  service->presenceKey.reset();
  service->inviteTs = 0;
  const Json record = service->persistence()._settingsRecord();
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // Compares order as well as content: the record keeps insertion order, not alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"mailbox_enabled", "notifications_enabled",
                                            "notification_preview", "notify", "invite"}));
  // Without a token the invite object still goes out, but has no "k" entry.
  EXPECT_EQ(record["invite"].dump(), R"({"ts":0,"co":false,"cots":0})");
}

TEST_F(ServiceTest, TheLegacyRadioKeyWipesItsValuesAndIsRewrittenAway) {
  startService();
  BrindamelRepository& repo = service->_repo();
  await(repo.setVaultValue(QStringLiteral("ptt_canal"), QStringLiteral("x")));
  await(repo.saveSettings(Json{{"notify", Json{{"contatos", false}, {"radio", true}}}}));
  await(service->persistence()._loadSettings());
  // Loading only marks the settings as needing a save; the stored record loses the old key at the
  // `_saveSettings` call below.
  EXPECT_TRUE(service->settingsDirty);
  EXPECT_FALSE(service->notifyContacts);
  EXPECT_FALSE(await(repo.getVaultValue(QStringLiteral("ptt_canal"))).has_value());
  await(service->persistence()._saveSettings());
  // Read back from the repository, since the fields in memory could not show whether the key is
  // gone from storage.
  EXPECT_FALSE((*await(repo.loadSettings()))["notify"].contains("radio"));
}

// Eleven calls are made: the first starts a run, and the ten that arrive during it share a single
// second run, giving a difference of 2.
TEST_F(ServiceTest, TenSavesDuringARunMakeOneMoreRun) {
  startService();
  BrindamelServicePersistence& p = service->persistence();
  const int before = p.messageSaveRunsForTesting();
  std::vector<QCoro::Task<bool>> saves;
  // A QCoro task starts when called, not when awaited, so the first save is already under way as
  // the other ten are made.
  for (int i = 0; i < 11; ++i) saves.push_back(p._saveMessages());
  for (auto& save : saves) EXPECT_TRUE(await(std::move(save)));
  EXPECT_EQ(p.messageSaveRunsForTesting() - before, 2);
}

TEST_F(ServiceTest, TheFirstStartMakesAndStoresTheOwnList) {
  startService();
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(service->myDeviceList.has_value());
  const DeviceList& list = service->myDeviceList->list();
  ASSERT_EQ(list.d.size(), 1);
  // Named after the system it runs on, not the one other copies run on.
#if defined(Q_OS_LINUX)
  EXPECT_EQ(list.d[0].n, QStringLiteral("Linux"));
#elif defined(Q_OS_WIN)
  EXPECT_EQ(list.d[0].n, QStringLiteral("Windows"));
#endif
  EXPECT_EQ(list.d[0].id, service->deviceKeys->deviceId);
  EXPECT_GT(list.v, 0);
  // The start-up gives the device the default relay right after.
  EXPECT_EQ(list.d[0].r, QList<RelayRef>{BrindamelService::defaultRelay()});
  // The stored text must equal the current list, so the default relay added after the list was
  // made has been saved too.
  EXPECT_EQ(await(service->_repo().getVaultValue(QStringLiteral("device_list_v2"))), service->myDeviceList->encode());
  EXPECT_TRUE(service->conversationsByKey.contains(QStringLiteral("saved_messages")));
}

// The saved-messages intro tells when the account began: never earlier, and the same at every start.
TEST_F(ServiceTest, TheSavedMessagesIntroKeepsTheAccountsStartAcrossStarts) {
  // Set before the start, because the intro takes its time during start-up.
  fixedNowMs = 1'800'000'000'000;
  startService();
  ASSERT_TRUE(service->isReady);
  const auto introTime = [&] {
    const Conversation saved = service->conversationsByKey.value(QStringLiteral("saved_messages"));
    for (const Message& message : saved.messages) {
      if (message.id == QStringLiteral("saved_intro")) return qint64(toMillis(message.timestamp));
    }
    // No real intro has this time, so a missing one fails the comparison.
    return qint64(-1);
  };
  EXPECT_EQ(introTime(), 1'800'000'000'000);
  *fixedNowMs += 3'600'000;
  stopService();
  // No new identity is made: the service must find the one stored by the first run. A freshly
  // stamped intro would read 1'800'003'600'000 here.
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  EXPECT_EQ(introTime(), 1'800'000'000'000);
}

TEST_F(ServiceTest, AFreshProfileStopsAtSetUp) {
  startService(/*withIdentity=*/false);
  EXPECT_TRUE(service->needsSetup);
  EXPECT_FALSE(service->isReady);
  EXPECT_FALSE(service->deviceKeys.has_value());
  // Without device keys no relay may be listened to yet.
  EXPECT_TRUE(service->relayPool->listening().isEmpty());
}

TEST_F(ServiceTest, TheHomeListFiltersAndOrders) {
  startService();
  BrindamelServicePersistence& p = service->persistence();
  Group group;
  group.id = QStringLiteral("g1");
  group.name = QStringLiteral("Grupo");
  service->groupsById.insert(group.id, group);
  p._ensureGroupConversation(group);
  auto message = [](const QString& id, qint64 ms) {
    return Message(id, kKey, kOtherKey, QStringLiteral("oi"), fromMillis(ms), false, MessageStatus::delivered);
  };
  // The same id twice in one batch must be stored once, which the last check confirms.
  p._addLoadedMessages(kKey, {message(QStringLiteral("a"), 2000), message(QStringLiteral("a"), 2000)});
  p._addLoadedMessages(kOtherKey, {message(QStringLiteral("b"), 3000)});
  p._addLoadedMessages(QString(64, QLatin1Char('c')), {});
  // Blocked after its message was loaded, so the list has to filter it out when read.
  service->blocked.insert(kOtherKey);
  QStringList keys;
  for (const Conversation& c : service->conversations()) keys << c.id;
  // The empty group is listed, but the contact conversation loaded with no messages is not.
  EXPECT_EQ(keys, (QStringList{QStringLiteral("saved_messages"), kKey, QStringLiteral("group_g1")}));
  EXPECT_EQ(service->conversationsByKey.value(kKey).messages.size(), 1u);
}

TEST_F(ServiceTest, RelayOfflineShowsFromEightSeconds) {
  startService();
  const qint64 down = now();
  fixedNowMs = down;
  service->relayConnected = false;
  service->relayDownSince = QDateTime::fromMSecsSinceEpoch(down);
  *fixedNowMs = down + 7900;
  EXPECT_FALSE(service->relayOffline());
  *fixedNowMs = down + 8000;
  EXPECT_TRUE(service->relayOffline());
  // The relay is still down for 8000 ms, but with the mailbox switched off that is not reported.
  service->mailboxEnabled = false;
  EXPECT_FALSE(service->relayOffline());
}

TEST_F(ServiceTest, SetMyRelaysKeepsThreeDistinctAndGracesOnlyListedOnes) {
  startService();
  BrindamelServiceRelay& r = service->relay();
  auto relayAt = [](int port) { return RelayRef(QStringLiteral("http://127.0.0.1:%1").arg(port)); };
  auto urls = [&] {
    QStringList out;
    for (const RelayRef& ref : r.myRelays()) out << ref.u();
    return out;
  };
  await(r.setMyRelays({relayAt(1), relayAt(2), relayAt(3), relayAt(4)}));
  EXPECT_EQ(urls(), (QStringList{relayAt(1).u(), relayAt(2).u(), relayAt(3).u()}));
  // Relays are the same when their URLs match, even if the second argument differs, so three
  // entries become one.
  await(r.setMyRelays({relayAt(5), RelayRef(relayAt(5).u(), QStringLiteral("t")), relayAt(5)}));
  EXPECT_EQ(urls(), QStringList{relayAt(5).u()});
  EXPECT_EQ(errorOf(r.setMyRelays({})), QStringLiteral("É preciso ao menos um relay"));

  const qint64 t = now();
  const QString defaultUrl = BrindamelService::defaultRelay().u();
  await(r.setMyRelays({relayAt(6), BrindamelService::defaultRelay()},
                      {relayAt(6).u(), relayAt(7).u(), defaultUrl}));
  // Of three URLs given for grace, port 7 is not in the new list and the default relay gets none
  // even though listed, leaving port 6.
  EXPECT_EQ(service->relayGrace.keys(), QStringList{relayAt(6).u()});
  EXPECT_GE(service->relayGrace.value(relayAt(6).u()), t + BrindamelServiceRelay::kGraceMs);
  // A later list without it drops its grace.
  await(r.setMyRelays({BrindamelService::defaultRelay()}));
  EXPECT_TRUE(service->relayGrace.isEmpty());
}

TEST_F(ServiceTest, GraceEndingForEveryListedRelayKeepsTheList) {
  startService();
  BrindamelServiceRelay& r = service->relay();
  const RelayRef only(QStringLiteral("http://127.0.0.1:9"));
  await(r.setMyRelays({only}, {only.u()}));
  // One second past the end of the grace, which was counted from the call above.
  clockOffsetMs = BrindamelServiceRelay::kGraceMs + 1000;
  await(r._expireGraceRelays());
  // Dropping the expired relay would leave an empty list, which `setMyRelays` refuses, so it stays
  // and only its grace entry goes.
  EXPECT_EQ(r.myRelays(), QList<RelayRef>{only});
  EXPECT_TRUE(service->relayGrace.isEmpty());
}

}  // namespace
}  // namespace brindamel::testing
