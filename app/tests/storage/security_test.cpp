// The security state file and its preferences copy, the update-reminder preferences, and the
// security service's PIN facade and inactivity rules.
#include "fake_stores.h"
#include "test_support.h"

#include "services/accounts/profile_scope.h"
#include "services/app_preferences.h"
#include "services/key_vault/local_file_store.h"
#include "services/security_service.h"
#include "services/storage_service.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

namespace brindamel {
namespace {

using testing::await;
using testing::errorOf;

// A day is 86,400,000 ms. The 64-bit type matters for the larger products below, such as 1000
// days, which would overflow a 32-bit int.
constexpr std::int64_t kDay = 24LL * 3600 * 1000;

// Fixture whose clock is the plain field `now`. Services get a lambda that reads it at call time,
// so a test moves time for objects that already exist by changing the field, without sleeping.
class ServicesTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // QSettings is kept per application name and not in the temporary folder, so values stored by
    // an earlier test or run would otherwise be read back here.
    QSettings().clear();
    ProfileScope::setCurrent(QStringLiteral("p0"));
  }
  // The keystore state is passed in and shared, so two vaults made from the same state see the
  // same keychain contents, as before and after a restart. The clock lambda captures the fixture,
  // which the vault must not outlive.
  std::unique_ptr<KeyVaultService> makeVault(std::shared_ptr<testing::MemoryStoreState> keystore) {
    return std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<testing::MemoryStore>(keystore), createLocalFileStore(), createAppRegistryStore(),
        [this] { return now; }});
  }
  QString stateFile() const { return QDir(dir()).filePath(StorageService::kName); }
  std::int64_t now = 1'800'000'000'000;
};

// Deletes one copy at a time and reads back through the service, so each read can be answered by
// the surviving copy alone.
TEST_F(ServicesTest, SecurityStateSurvivesLosingEitherCopy) {
  StorageService& storage = StorageService::instance();
  await(storage.write(QStringLiteral("{\"a\":1}")));
  QFile::remove(stateFile());
  EXPECT_EQ(await(storage.read()), QStringLiteral("{\"a\":1}"));
  // Writing a new value restores both copies. Since it differs from the first, the next read
  // cannot pass on an old value left in either place.
  await(storage.write(QStringLiteral("{\"a\":2}")));
  QSettings().remove(StorageService::kName);
  EXPECT_EQ(await(storage.read()), QStringLiteral("{\"a\":2}"));
  await(storage.remove());
  EXPECT_FALSE(QFile::exists(stateFile()));
  // An empty result here shows that the preferences copy went too, because a surviving copy would
  // have been returned as in the first half of the test.
  EXPECT_FALSE(await(storage.read()).has_value());
}

TEST_F(ServicesTest, UpdateRemindersFollowVersionAndInterval) {
  AppPreferences preferences([this] { return now; });
  preferences.load();
  // With a "|" inside the version itself, cutting the stored value at the first separator would
  // yield "2.0" and a time that is not a number.
  const QString version = QStringLiteral("2.0|beta");  // the time follows the last "|"
  EXPECT_TRUE(preferences.updateDialogDue(version));
  preferences.markUpdateDialogShown(version);
  EXPECT_FALSE(preferences.updateDialogDue(version));
  // Showing the dialog for one version silences that version only.
  EXPECT_TRUE(preferences.updateDialogDue(QStringLiteral("2.1")));
  // One millisecond short of 24 hours is still too early. The step after it lands on exactly
  // 86,400,000 ms, which counts as due.
  now += 86400 * 1000 - 1;
  EXPECT_FALSE(preferences.updateDialogDue(version));
  now += 1;
  EXPECT_TRUE(preferences.updateDialogDue(version));

  // A time that is not a number and a missing time both lead to the notice being shown, not
  // suppressed.
  for (const char* stored : {"2.0|abc", "2.0"}) {
    SCOPED_TRACE(stored);
    QSettings().setValue(QStringLiteral("qz_atualizacao_notificacao"), QString::fromLatin1(stored));
    EXPECT_TRUE(preferences.updateNoticeDue(QStringLiteral("2.0")));
  }

  // With no usable store, a change is not kept: the value stays true and nothing is written. The
  // signal is still emitted once, so listeners can read the unchanged value again.
  AppPreferences unavailable;
  unavailable.setUnavailableForTesting();
  unavailable.load();
  QSignalSpy spy(&unavailable, &AppPreferences::changed);
  unavailable.setNotifyUpdates(false);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_TRUE(unavailable.notifyUpdates());
  EXPECT_FALSE(QSettings().contains(QStringLiteral("qz_avisar_atualizacoes")));
}

TEST_F(ServicesTest, InactivityCountsWholeDaysAndReadsStoredPeriods) {
  auto keystore = std::make_shared<testing::MemoryStoreState>();
  auto vault = makeVault(keystore);
  await(vault->open());
  // 90 and 0 map to their own periods, while 45 matches no period and falls back to six months.
  for (const auto& [storedDays, expected] : std::vector<std::pair<int, InactivityPeriod>>{
           {45, InactivityPeriod::sixMonths}, {90, InactivityPeriod::threeMonths}, {0, InactivityPeriod::never}}) {
    await(StorageService::instance().write(QStringLiteral("{\"last_active\":1,\"inactivity_days\":%1}").arg(storedDays)));
    // A new service is made for each stored value because the state is read when the service
    // starts. The wait is needed, as loading finishes later than the constructor.
    SecurityService security(*vault, StorageService::instance(), [this] { return now; });
    await(security.waitUntilLoadedForTesting());
    EXPECT_EQ(security.inactivityPeriod(), expected) << storedDays;
  }

  SecurityService security(*vault, StorageService::instance(), [this] { return now; });
  await(security.waitUntilLoadedForTesting());
  EXPECT_EQ(security.lastActiveMs(), now);  // without a PIN, start-up counts as activity
  EXPECT_FALSE(security.lock());
  EXPECT_FALSE(security.isLocked());
  security.setInactivityPeriod(InactivityPeriod::oneMonth);
  // Last activity was at start-up, so this is 29 days and 23 hours, which counts as 29 whole days.
  // The extra hour below makes it 30 and the period expires.
  now += 30 * kDay - 3600 * 1000;
  EXPECT_FALSE(security.checkInactivityExpired());
  now += 3600 * 1000;
  EXPECT_TRUE(security.checkInactivityExpired());
  security.setInactivityPeriod(InactivityPeriod::never);
  now += 1000 * kDay;
  EXPECT_FALSE(security.checkInactivityExpired());

  await(security.resetSecurity());
  EXPECT_FALSE(QFile::exists(stateFile()));
  EXPECT_FALSE(QSettings().contains(StorageService::kName));
}

// Start-up must not count as activity when a PIN exists, or opening the app would hide a long
// absence from the lock screen.
TEST_F(ServicesTest, WithAPinTheLockScreenMeasuresFromTheLastRealUse) {
  auto keystore = std::make_shared<testing::MemoryStoreState>();
  auto vault = makeVault(keystore);
  await(vault->open());
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  await(vault->setPin(QStringLiteral("4321")));
  EXPECT_FALSE(SecurityService(*vault, StorageService::instance()).keysProtectedOnlyByFile());
  // 40 days of absence against a 30-day period, written straight to storage so that the next
  // service finds it when it loads.
  const std::int64_t lastUse = now - 40 * kDay;
  await(StorageService::instance().write(QStringLiteral("{\"last_active\":%1,\"inactivity_days\":30}").arg(lastUse)));

  // A second vault over the same keystore plays the part of a restart. It comes up locked because
  // the PIN was set through the first one.
  vault = makeVault(keystore);
  await(vault->open());
  SecurityService security(*vault, StorageService::instance(), [this] { return now; });
  await(security.waitUntilLoadedForTesting());
  EXPECT_TRUE(security.isLocked());
  EXPECT_EQ(security.pinLength(), 4);
  EXPECT_TRUE(security.checkInactivityExpired());

  QSignalSpy spy(&security, &SecurityService::changed);
  EXPECT_FALSE(await(security.checkPin(QStringLiteral("0000"))));
  EXPECT_EQ(spy.count(), 1);
  // Even a wrong PIN counts as use: it moves the last activity to the present, which ends the
  // expired state seen above.
  EXPECT_EQ(security.lastActiveMs(), now);
  EXPECT_FALSE(security.checkInactivityExpired());
  EXPECT_FALSE(await(security.checkPin(QStringLiteral("1111"))));
  // This third wrong PIN in a row starts a lockout of 5 seconds, measured on the test clock.
  EXPECT_FALSE(await(security.checkPin(QStringLiteral("2222"))));
  now += 800;
  EXPECT_EQ(security.lockoutSecondsRemaining(), 5);  // 4.2 s left rounds up
  now += 4200;
  EXPECT_EQ(security.lockoutSecondsRemaining(), 0);
  EXPECT_TRUE(await(security.checkPin(QStringLiteral("4321"))));
  // A correct PIN is followed by this separate step, after which the service reports itself
  // unlocked.
  security.completeUnlock();
  EXPECT_FALSE(security.isLocked());
  EXPECT_TRUE(security.lock());
}

TEST_F(ServicesTest, ACorrectPinOverAnUnreadableAccountListDoesNotUnlock) {
  auto keystore = std::make_shared<testing::MemoryStoreState>();
  auto vault = makeVault(keystore);
  await(vault->open());
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  await(vault->createProfile());
  await(vault->setPin(QStringLiteral("4321")));
  LocalFileStore registry(QStringLiteral("brindamel_contas.json"));
  // Replaces the stored account list with a value the vault cannot open, while the PIN and the
  // identity stay intact.
  await(registry.write(QStringLiteral("perfis"), QStringLiteral("c1.danificado")));

  vault = makeVault(keystore);
  // Opening still reports an ordinary PIN lock. The damage shows only once the right PIN has been
  // given.
  EXPECT_EQ(await(vault->open()), VaultState::pinLocked);
  SecurityService security(*vault, StorageService::instance(), [this] { return now; });
  EXPECT_FALSE(await(security.checkPin(QStringLiteral("4321"))));
  EXPECT_EQ(vault->state(), VaultState::keystoreUnavailable);
  // Only the start of the message is compared, because the cause is appended to it.
  EXPECT_TRUE(security.vaultErrorText().startsWith(QStringLiteral("Não foi possível abrir a lista de contas deste aparelho: ")));
}

TEST_F(ServicesTest, KeysProtectedOnlyByFileWhenNeitherKeychainNorPin) {
  auto keystore = std::make_shared<testing::MemoryStoreState>();
  // A failing keychain leaves the local file as the only protection until a PIN is set, which
  // turns the answer to false below.
  keystore->failing = true;
  auto vault = makeVault(keystore);
  await(vault->open());
  SecurityService security(*vault, StorageService::instance());
  EXPECT_TRUE(security.keysProtectedOnlyByFile());
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  await(security.setPin(QStringLiteral("123456")));
  EXPECT_FALSE(security.keysProtectedOnlyByFile());
  // Removing the PIN needs the current one, and a mismatch arrives as an exception from the task,
  // not as a false result.
  EXPECT_EQ(errorOf(security.removePin(QStringLiteral("000000"))), QStringLiteral("PIN atual incorreto"));
}

}  // namespace
}  // namespace brindamel
