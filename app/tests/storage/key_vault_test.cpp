// The key vault over real files and a real Secret Service: backends, PIN and lock-out,
// profiles and the master-key rotation, each across restarts.
#include "fake_stores.h"
#include "test_support.h"

#include "core/errors.h"
#include "database/app_database.h"
#include "services/accounts/profile_scope.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "services/key_vault/secure_storage_store.h"

#include "database/sql_connection.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUuid>

namespace brindamel {
namespace {

using testing::await;
using testing::errorOf;
using testing::MemoryStore;
using testing::MemoryStoreState;

// Drives KeyVaultService over real registry and database files, with an in-memory keystore and a
// clock that the tests move by hand. A test usually calls restart(), open() and storeIdentity(),
// the last of which creates the master key. Further restarts build a new vault over the same files
// and keystore map, so what a test then finds must have been persisted. PIN tests add to the clock
// to wait out lock-outs, while rotation and wipe tests look at the registry file and the keystore
// entries directly. The last test leaves the vault aside and exercises SecureStorageStore on its
// own.
BrindamelIdentityData identity() {
  return BrindamelFFI::instance().generateIdentity();
}

class VaultTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The streamed message is evaluated only if the assertion fails, so loadError() is
    // dereferenced only when the library did not load.
    ASSERT_TRUE(BrindamelFFI::instance().isAvailable()) << BrindamelFFI::instance().loadError()->toStdString();
    ProfileScope::setCurrent(QStringLiteral("p0"));
  }
  void TearDown() override {
    // The current profile is shared by the whole process, so a test that switched profiles would
    // otherwise pass its choice on to the next one.
    ProfileScope::setCurrent(QStringLiteral("p0"));
    StorageTest::TearDown();
  }

  // A vault as a new process would build it: fresh objects over the same files and keystore.
  std::unique_ptr<KeyVaultService> restart() {
    // The old vault goes first, then the database it worked with is closed, then the scope returns
    // to p0. After that, only open() can bring back another active profile.
    _vault.reset();
    await(AppDatabase::closeCurrent());
    ProfileScope::setCurrent(QStringLiteral("p0"));
    // The new store shares the keystore state, so earlier entries are still there. The clock
    // lambda reads now at each call, so a test can move time without rebuilding the vault.
    _vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<MemoryStore>(keystore), createLocalFileStore(), createAppRegistryStore(), [this] { return now; }});
    return nullptr;
  }
  // Usable only after the first restart(); a later restart() destroys the object, so do not keep
  // the reference across one.
  KeyVaultService& vault() { return *_vault; }

  std::shared_ptr<MemoryStoreState> keystore = std::make_shared<MemoryStoreState>();
  // In milliseconds: a lock-out of 5 seconds is waited out by adding 5000. restart() leaves it
  // alone, so time carries on across restarts.
  std::int64_t now = 1'800'000'000'000;

 private:
  std::unique_ptr<KeyVaultService> _vault;
};

TEST_F(VaultTest, FirstStartMakesAPlainKeyOnFirstNeedAndReopensUnlocked) {
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::empty);
  EXPECT_EQ(vault().backend(), KeyBackend::keystore);
  // Opening alone creates no key, and the entry used to try out the keystore is not left behind.
  EXPECT_FALSE(keystore->values.contains(QStringLiteral("brindamel.dk.v2")));
  EXPECT_FALSE(keystore->values.contains(QStringLiteral("brindamel.probe")));

  const BrindamelIdentityData id = identity();
  await(vault().storeIdentity(id));
  await(vault().storeDeviceSeed(QString(64, QLatin1Char('a'))));
  // Without a PIN the key record is in plain mode, which is why the open after the restart goes
  // straight to unlocked.
  EXPECT_TRUE(keystore->values.value(QStringLiteral("brindamel.dk.v2")).startsWith(QStringLiteral("{\"mode\":\"plain\",\"dk\":")));

  restart();
  EXPECT_EQ(await(vault().open()), VaultState::unlocked);
  const auto loaded = await(vault().loadIdentity());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->secretSeedHex, id.secretSeedHex);
  EXPECT_EQ(await(vault().loadDeviceSeed()), QString(64, QLatin1Char('a')));
}

TEST_F(VaultTest, AtRestValuesOpenOnlyUnderTheProfileKey) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  const QString empty = vault().encryptData(QString());
  EXPECT_TRUE(empty.startsWith(QStringLiteral("enc1:")));
  // Even an empty text yields an envelope of 28 bytes; mid(5) drops the "enc1:" prefix before
  // decoding.
  EXPECT_EQ(QByteArray::fromBase64(empty.mid(5).toLatin1()).size(), 28);
  EXPECT_EQ(vault().decryptData(empty), QString());
  EXPECT_EQ(vault().decryptData(vault().encryptData(QStringLiteral("olá ✓"))), QStringLiteral("olá ✓"));

  // Three shapes must be refused: an envelope one byte under the minimum of 28, a value without
  // the prefix, and a body that is not base64.
  const QString short27 = QStringLiteral("enc1:") + QString::fromLatin1(QByteArray(27, 'x').toBase64());
  for (const QString& bad : {short27, QStringLiteral("c1.abc"), QStringLiteral("enc1:***")}) {
    SCOPED_TRACE(bad.toStdString());
    EXPECT_THROW(vault().decryptData(bad), AtRestDecryptionError);
  }
}

TEST_F(VaultTest, AtRestValuesCarryAnyTextInTheFormerShapeUnlessTheyHoldNul) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  const QString nul(QChar(u'\0'));
  // The third text starts with a tilde and holds a backslash followed by a zero, so it looks like
  // escaped text but has no U+0000 and must stay unescaped. The last one mixes real U+0000 with
  // those same two characters, which must not be confused when read back.
  const struct {
    const char* name;
    QString text;
    bool escaped;
  } cases[] = {{"empty", QString(), false},
               {"plain", QStringLiteral("olá 🌍"), false},
               {"backslashes and tilde", QStringLiteral("~\\0\\\\"), false},
               {"only U+0000", nul, true},
               {"U+0000 amid escapes", QStringLiteral("a\\") + nul + QStringLiteral("\\0") + nul, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString value = vault().encryptData(c.text);
    EXPECT_EQ(vault().decryptData(value), c.text);
    // The tilde marks an escaped value. It is not a base64 character, so an unescaped value can
    // never start with it.
    EXPECT_EQ(value.startsWith(QStringLiteral("enc1:~")), c.escaped);
    if (!c.escaped) {
      // Exactly the form values had before U+0000 could be stored: padded base64 of the envelope.
      const auto decoded = QByteArray::fromBase64Encoding(value.mid(5).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      ASSERT_TRUE(decoded);
      // The size is counted in UTF-8 bytes: "olá 🌍" takes 1 + 1 + 2 + 1 + 4 = 9, so its envelope
      // holds 37.
      EXPECT_EQ(decoded.decoded.size(), 28 + c.text.toUtf8().size());
    }
  }
  // The minimum length holds behind the tilde as well: 27 bytes are refused.
  EXPECT_THROW(vault().decryptData(QStringLiteral("enc1:~") + QString::fromLatin1(QByteArray(27, 'a').toBase64())),
               AtRestDecryptionError);
}

TEST_F(VaultTest, KeystoreFailuresFallBackOnlyWhileNoBackendIsRecorded) {
  // The keystore fails before any backend has been recorded, so the first open may choose the
  // file.
  keystore->failing = true;
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::empty);
  EXPECT_EQ(vault().backend(), KeyBackend::file);
  await(vault().storeIdentity(identity()));
  const QString keyFile = QDir(dir()).filePath(QStringLiteral("brindamel_keystore.json"));
  // Qt keeps the group permissions in 0x0070 and those of others in 0x0007, so this mask must come
  // out empty.
  EXPECT_EQ(QFile::permissions(keyFile) & 0x0077, QFileDevice::Permissions());  // nobody but the owner
  EXPECT_FALSE(QFile::exists(keyFile + QStringLiteral(".tmp")));

  // A key that lives in the keychain is never replaced by the file when the keychain fails.
  QFile::remove(keyFile);
  QFile::remove(QDir(dir()).filePath(QStringLiteral("brindamel_contas.json")));
  // With the key file, registry and database gone, the next open is a first start again, this time
  // with a working keystore. The database is closed before its file is removed.
  await(AppDatabase::closeCurrent());
  QFile::remove(QDir(dir()).filePath(QStringLiteral("brindamel_vault.sqlite")));
  keystore->failing = false;
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  ASSERT_EQ(vault().backend(), KeyBackend::keystore);
  // The keystore is now the recorded backend, so the same failure must end in an error state
  // instead of a new key file.
  keystore->failing = true;
  const int writesBefore = keystore->writes;
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::keystoreUnavailable);
  EXPECT_EQ(vault().errorText(),
            QStringLiteral("O keystore do sistema (chaveiro) está inacessível. Desbloqueie-o e reabra o app."));
  EXPECT_EQ(keystore->writes, writesBefore);  // no probe
  EXPECT_FALSE(QFile::exists(keyFile));
}

TEST_F(VaultTest, MissingKeyWithAnIdentityStopsInsteadOfMakingANewKey) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  // Only the key goes; the identity stays in the database. A new key could not decrypt it, so
  // open() has to stop here.
  keystore->values.remove(QStringLiteral("brindamel.dk.v2"));
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::keystoreUnavailable);
  // The keystore answers but lacks the key, so the text differs from the one for an unreachable
  // keystore.
  EXPECT_EQ(vault().errorText(), QStringLiteral("A chave que protege sua identidade não foi encontrada no keystore."));
}

TEST_F(VaultTest, PinWrapsTheKeyAndWrongEntriesClimbTheLadderAcrossRestarts) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  // Four characters are long enough, so it is the letter that gets this PIN refused.
  EXPECT_EQ(errorOf(vault().setPin(QStringLiteral("12a4"))), QStringLiteral("PIN deve ter de 4 a 8 dígitos"));
  await(vault().setPin(QStringLiteral("2468")));
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::pinLocked);
  EXPECT_EQ(vault().pinLength(), 4);
  // Storing an identity creates a key on first need, but behind a PIN lock it must fail rather
  // than replace the wrapped one.
  EXPECT_EQ(errorOf(vault().storeIdentity(identity())), QStringLiteral("Cofre bloqueado: desbloqueie com o PIN antes"));

  // (attempt number, expected lock-out in seconds after it)
  const std::vector<std::pair<int, int>> ladder = {{1, 0}, {2, 0}, {3, 5}, {4, 5}, {5, 30}, {6, 30},
                                                   {7, 30}, {8, 60}, {9, 300}, {10, 900}, {11, 3600}, {12, 3600}};
  // Each round enters one wrong PIN, checks the wait it causes and then lets that wait pass, so
  // the next entry is counted rather than refused. From the eleventh on the wait stays at 3600
  // seconds.
  for (const auto& [attempt, seconds] : ladder) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(await(vault().unlockWithPin(QStringLiteral("0000"))), PinCheck::wrong);
    EXPECT_EQ(vault().lockoutRemaining().count(), seconds * 1000);
    // During a lock-out even the right PIN is refused, and the refusal does not add to the count.
    // Two of the five seconds then pass, so 3000 ms must remain after the restart.
    if (attempt == 3) {
      EXPECT_EQ(await(vault().unlockWithPin(QStringLiteral("2468"))), PinCheck::lockedOut);
      EXPECT_EQ(vault().failedAttempts(), 3);
      now += 2000;
      restart();  // a restart neither clears nor shortens the lock-out
      await(vault().open());
      EXPECT_EQ(vault().lockoutRemaining().count(), 3000);
    }
    // In round 3 this comes on top of the 2000 ms added above, 7000 in all, which is still past
    // the end of the lock-out.
    now += seconds * 1000;
  }
  EXPECT_EQ(await(vault().unlockWithPin(QStringLiteral("2468"))), PinCheck::normal);
  EXPECT_EQ(vault().state(), VaultState::unlocked);
  EXPECT_EQ(vault().failedAttempts(), 0);
  EXPECT_FALSE(QFile(QDir(dir()).filePath(QStringLiteral("brindamel_contas.json"))).readAll().contains("pin_attempts_v1"));
  const QString registryText = [&] {
    QFile file(QDir(dir()).filePath(QStringLiteral("brindamel_contas.json")));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
  }();
  // A correct PIN removes the record of failed attempts from the registry file; it is not kept
  // there with a zero.
  EXPECT_FALSE(registryText.contains(QStringLiteral("pin_attempts_v1")));
  EXPECT_TRUE(await(vault().loadIdentity()).has_value());
}

TEST_F(VaultTest, OverlappingWrongPinsClimbTheLadderAsIfEnteredInARow) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  await(vault().setPin(QStringLiteral("2468")));
  std::vector<QCoro::Task<PinCheck>> checks;
  // QCoro tasks start running when they are created, so ten checks are under way before the first
  // one is awaited.
  for (int i = 0; i < 10; ++i) checks.push_back(vault().unlockWithPin(QStringLiteral("0000")));
  std::vector<PinCheck> results;
  for (auto& check : checks) results.push_back(await(std::move(check)));
  // The clock stands still, so the third wrong entry starts a 5 second lock-out that the other
  // seven run into. Refused entries do not count: the total stays at 3 and the wait at 5000 ms.
  const std::vector<PinCheck> inARow = {PinCheck::wrong,     PinCheck::wrong,     PinCheck::wrong,     PinCheck::lockedOut,
                                        PinCheck::lockedOut, PinCheck::lockedOut, PinCheck::lockedOut, PinCheck::lockedOut,
                                        PinCheck::lockedOut, PinCheck::lockedOut};
  EXPECT_EQ(results, inARow);
  EXPECT_EQ(vault().failedAttempts(), 3);
  EXPECT_EQ(vault().lockoutRemaining().count(), 5000);
  // A change of PIN queued behind them meets the same lock-out.
  auto unlock = vault().unlockWithPin(QStringLiteral("0000"));
  // The new PIN comes first and the current one second. The current PIN given here is right, so
  // only the lock-out can refuse the change.
  auto change = vault().setPin(QStringLiteral("1357"), QStringLiteral("2468"));
  EXPECT_EQ(await(std::move(unlock)), PinCheck::lockedOut);
  EXPECT_EQ(errorOf(std::move(change)), QStringLiteral("Muitas tentativas erradas. Aguarde para tentar de novo."));
}

TEST_F(VaultTest, PinWrapsLeaveTheUiLoopRunning) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  await(vault().createProfile());
  // The rotation in the second case needs p0 marked as leaving and another profile that stays,
  // which is why one was created just before.
  vault().registry()->byId(QStringLiteral("p0"))->removing = true;
  await(vault().saveProfiles());
  const QString registryPath = QDir(dir()).filePath(QStringLiteral("brindamel_contas.json"));
  // Reads the file anew at each call, so it shows what has reached the disk at that moment.
  const auto registryHolds = [&](const char* key) {
    QFile file(registryPath);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(key);
  };
  // The rotation's predicate captures this by reference, and the loop refreshes it before each
  // operation, so the comparison is with the record that operation started from.
  QString recordBefore;
  const struct {
    const char* name;
    // True while the wrap of that operation is under way: its inputs written, its result not.
    std::function<bool()> wrapping;
    std::function<QCoro::Task<void>()> operation;
  } cases[] = {
      {"first PIN", [&] { return keystore->values.value(QStringLiteral("brindamel.dk.v2")).contains(QStringLiteral("\"plain\"")); },
       [&] { return vault().setPin(QStringLiteral("2468")); }},
      {"rotation under the PIN",
       [&] { return registryHolds("perfis.next") && keystore->values.value(QStringLiteral("brindamel.dk.v2")) == recordBefore; },
       [&] { return vault().rotateMasterKeyRemovingLegacy(QStringLiteral("2468")); }},
  };
  // The order of the cases matters: the first sets the PIN that the rotation then has to be given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordBefore = keystore->values.value(QStringLiteral("brindamel.dk.v2"));
    bool loopRanDuringWrap = false;
    QTimer tick;
    // A tick counts only if it falls while the wrap is under way. Ticks before or after it prove
    // nothing, since the loop also runs while files are being written.
    QObject::connect(&tick, &QTimer::timeout, [&] { loopRanDuringWrap = loopRanDuringWrap || c.wrapping(); });
    tick.start(1);
    await(c.operation());
    tick.stop();
    EXPECT_TRUE(loopRanDuringWrap);
    EXPECT_NE(keystore->values.value(QStringLiteral("brindamel.dk.v2")), recordBefore);
  }
  EXPECT_EQ(vault().registry()->byId(QStringLiteral("p0")), nullptr);
}

TEST_F(VaultTest, LockForgetsTheKeysUntilTheNextCorrectPin) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  await(vault().setPin(QStringLiteral("246810")));
  vault().lock();
  // encryptData is a plain call that throws, while errorOf takes a task, so a small coroutine
  // carries the exception to it.
  EXPECT_EQ(errorOf([this]() -> QCoro::Task<void> { vault().encryptData(QStringLiteral("x")); co_return; }()),
            QStringLiteral("Cofre bloqueado: dado não pode ser gravado sem cifra"));
  // lock() drops the keys but leaves the state as it was, so unlocked here does not mean that data
  // can be encrypted.
  EXPECT_EQ(vault().state(), VaultState::unlocked);
  EXPECT_EQ(await(vault().unlockWithPin(QStringLiteral("246810"))), PinCheck::normal);
  EXPECT_NO_THROW(vault().encryptData(QStringLiteral("x")));
}

TEST_F(VaultTest, WrongCurrentPinWhenChangingOrRemovingCountsAsAnAttempt) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  await(vault().setPin(QStringLiteral("13579")));
  EXPECT_EQ(errorOf(vault().setPin(QStringLiteral("1111"))), QStringLiteral("PIN atual incorreto"));
  EXPECT_EQ(vault().failedAttempts(), 0);  // no PIN given: nothing tried
  EXPECT_EQ(errorOf(vault().setPin(QStringLiteral("1111"), QStringLiteral("0000"))), QStringLiteral("PIN atual incorreto"));
  EXPECT_EQ(errorOf(vault().removePin(QStringLiteral("0000"))), QStringLiteral("PIN atual incorreto"));
  EXPECT_EQ(errorOf(vault().removePin(QStringLiteral("0000"))), QStringLiteral("PIN atual incorreto"));
  // Changing and removing the PIN share one counter: one wrong change and two wrong removals make
  // 3, enough for the 5 second lock-out that refuses the right PIN next.
  EXPECT_EQ(vault().failedAttempts(), 3);
  EXPECT_EQ(errorOf(vault().removePin(QStringLiteral("13579"))),
            QStringLiteral("Muitas tentativas erradas. Aguarde para tentar de novo."));
  // Exactly the length of the lock-out: the wait is over once 5000 ms have passed, not a moment
  // later.
  now += 5000;
  await(vault().setPin(QStringLiteral("97531"), QStringLiteral("13579")));
  await(vault().removePin(QStringLiteral("97531")));
  EXPECT_FALSE(vault().pinEnabled());
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::unlocked);
}

TEST_F(VaultTest, RotationUnderAPinMeetsTheLockOutLadder) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  await(vault().createProfile());
  vault().registry()->byId(QStringLiteral("p0"))->removing = true;
  await(vault().saveProfiles());
  await(vault().setPin(QStringLiteral("2468")));

  EXPECT_EQ(errorOf(vault().rotateMasterKeyRemovingLegacy(QStringLiteral("0000"))), QStringLiteral("PIN incorreto"));
  EXPECT_EQ(vault().failedAttempts(), 1);
  // Unlocking and rotating feed the same counter, so this entry is the second and the rotation
  // after it the third, which starts the lock-out.
  EXPECT_EQ(await(vault().unlockWithPin(QStringLiteral("0000"))), PinCheck::wrong);
  EXPECT_EQ(errorOf(vault().rotateMasterKeyRemovingLegacy(QStringLiteral("0000"))), QStringLiteral("PIN incorreto"));
  EXPECT_EQ(vault().failedAttempts(), 3);
  EXPECT_EQ(errorOf(vault().rotateMasterKeyRemovingLegacy(QStringLiteral("2468"))),
            QStringLiteral("Muitas tentativas erradas. Aguarde para tentar de novo."));
  // The refused rotations have left p0 in the registry; it goes only after the successful one
  // below.
  EXPECT_NE(vault().registry()->byId(QStringLiteral("p0")), nullptr);
  now += 5000;
  await(vault().rotateMasterKeyRemovingLegacy(QStringLiteral("2468")));
  EXPECT_EQ(vault().registry()->byId(QStringLiteral("p0")), nullptr);
}

// pathName uses these values as indexes into its list of names, so a new entry needs a name at the
// same position there.
enum class NewerDatabasePath { firstRun, plainOneProfile, plainSeveralProfiles, pinOneProfile, noKeyOneProfile };

class NewerDatabaseTest : public VaultTest, public ::testing::WithParamInterface<NewerDatabasePath> {};

TEST_P(NewerDatabaseTest, OpenEndsInAStateWithTheDatabasesOwnText) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  // Each case leaves files and keystore in a different condition, so that open() meets the newer
  // database by a different route.
  switch (GetParam()) {
    case NewerDatabasePath::firstRun:
      await(createAppRegistryStore()->remove(QStringLiteral("registro_migrado_v1")));
      break;
    case NewerDatabasePath::plainSeveralProfiles:
      await(vault().createProfile());
      break;
    case NewerDatabasePath::pinOneProfile:
      await(vault().setPin(QStringLiteral("2468")));
      break;
    case NewerDatabasePath::noKeyOneProfile:
      keystore->values.remove(QStringLiteral("brindamel.dk.v2"));
      break;
    case NewerDatabasePath::plainOneProfile:
      break;
  }
  restart();
  // restart() has closed the database, so its version can be changed from outside. 8 is one above
  // what the schema code knows, and the temporary connection closes at the end of the statement,
  // before open() runs.
  SqlConnection(QDir(dir()).filePath(QStringLiteral("brindamel_vault.sqlite"))).setUserVersion(8);
  // The database error wins over what each case would otherwise give: pinLocked with a PIN, or the
  // missing-key text when the key is gone.
  EXPECT_EQ(await(vault().open()), VaultState::keystoreUnavailable);
  EXPECT_EQ(vault().state(), VaultState::keystoreUnavailable);
  EXPECT_EQ(vault().errorText(), QStringLiteral("Este banco de dados foi criado por uma versão mais nova do aplicativo."));
}

std::string pathName(const ::testing::TestParamInfo<NewerDatabasePath>& info) {
  // Kept in the order of the enumerators. GoogleTest puts these into the test names, where spaces
  // and punctuation are not allowed.
  const char* names[] = {"firstRun", "plainOneProfile", "plainSeveralProfiles", "pinOneProfile", "noKeyOneProfile"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Paths, NewerDatabaseTest,
                         ::testing::Values(NewerDatabasePath::firstRun, NewerDatabasePath::plainOneProfile,
                                           NewerDatabasePath::plainSeveralProfiles, NewerDatabasePath::pinOneProfile,
                                           NewerDatabasePath::noKeyOneProfile),
                         pathName);

TEST_F(VaultTest, FiveProfilesEachWithItsOwnKeyAndDatabase) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  const QString p0Value = vault().encryptData(QStringLiteral("p0"));
  std::vector<ProfileEntry> created;
  for (int i = 0; i < 4; ++i) created.push_back(await(vault().createProfile()));
  EXPECT_EQ(errorOf(vault().createProfile()), QStringLiteral("Limite de 5 contas neste aparelho"));
  // p0 and the four new profiles reach the limit of 5. Marking one as removing brings the count to
  // 4, so one more fits.
  vault().registry()->byId(created[0].id)->removing = true;
  created.push_back(await(vault().createProfile()));  // a profile leaving does not count

  // Each profile has its own database file, so the one that is open must be closed before the
  // switch.
  await(AppDatabase::closeCurrent());
  await(vault().switchProfile(created[1].id));
  EXPECT_EQ(ProfileScope::current(), created[1].id);
  // The value was encrypted under p0's key, and the switch has put another key in its place.
  EXPECT_THROW(vault().decryptData(p0Value), AtRestDecryptionError);
  await(vault().storeIdentity(identity()));
  EXPECT_TRUE(QFile::exists(QDir(dir()).filePath(QStringLiteral("perfis/") + created[1].id + QStringLiteral("/vault.sqlite"))));

  restart();
  EXPECT_EQ(await(vault().open()), VaultState::unlocked);
  EXPECT_EQ(ProfileScope::current(), created[1].id);  // the active profile comes back
  // Six entries existed: p0, the four from the loop and the one added after the mark. Finishing
  // the removal of the first leaves five.
  EXPECT_EQ(vault().registry()->profiles.size(), 5u);  // the one marked removing was finished
  EXPECT_TRUE(vault().registry()->pendingWipe.contains(created[0].id));
  EXPECT_FALSE(keystore->values.contains(QStringLiteral("brindamel.dk.v2.") + created[0].id));

  await(vault().destroyProfileKey(created[2].id));
  await(vault().forgetProfile(created[2].id));
  EXPECT_EQ(vault().registry()->byId(created[2].id), nullptr);
  // Other profiles leave by having their key destroyed and then being forgotten; p0 can leave only
  // through the master-key rotation.
  EXPECT_EQ(errorOf(vault().destroyProfileKey(QStringLiteral("p0"))), QStringLiteral("O p0 sai trocando a chave mestra"));
}

class RotationTest : public VaultTest, public ::testing::WithParamInterface<KeyVaultService::RotationStop> {};

TEST_P(RotationTest, AnInterruptedRotationResolvesAtTheNextStart) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  const ProfileEntry other = await(vault().createProfile());
  await(AppDatabase::closeCurrent());
  await(vault().switchProfile(other.id));
  await(vault().storeIdentity(identity()));
  // Encrypted under the profile that stays; being able to read it after the restart proves that
  // the rotation did not lose that profile's key.
  const QString otherValue = vault().encryptData(QStringLiteral("fica"));
  vault().registry()->byId(QStringLiteral("p0"))->removing = true;
  // Saved to disk, because the next start must still see that p0 is leaving in order to finish an
  // interrupted rotation.
  await(vault().saveProfiles());

  // The stop belongs to this vault object. restart() builds a new one without it, so the next
  // open() can run to the end.
  vault().setRotationStopForTesting(GetParam());
  if (GetParam() == KeyVaultService::RotationStop::none) {
    await(vault().rotateMasterKeyRemovingLegacy());
  } else {
    EXPECT_EQ(errorOf(vault().rotateMasterKeyRemovingLegacy()), QStringLiteral("rotação interrompida"));
  }

  restart();
  EXPECT_EQ(await(vault().open()), VaultState::unlocked);  // before the commit, the retry runs here
  EXPECT_EQ(vault().registry()->byId(QStringLiteral("p0")), nullptr);
  EXPECT_TRUE(vault().registry()->pendingWipe.contains(QStringLiteral("p0")));
  EXPECT_EQ(ProfileScope::current(), other.id);
  EXPECT_EQ(vault().decryptData(otherValue), QStringLiteral("fica"));
  // Entries ending in ".next" belong to a rotation under way. Wherever it stopped, none may be
  // left once the next start has resolved it.
  for (const QString& key : keystore->values.keys()) EXPECT_FALSE(key.endsWith(QStringLiteral(".next"))) << key.toStdString();
  QFile registry(QDir(dir()).filePath(QStringLiteral("brindamel_contas.json")));
  ASSERT_TRUE(registry.open(QIODevice::ReadOnly));
  EXPECT_FALSE(registry.readAll().contains("perfis.next"));
}

INSTANTIATE_TEST_SUITE_P(Stops, RotationTest,
                         ::testing::Values(KeyVaultService::RotationStop::none,
                                           KeyVaultService::RotationStop::afterPrepare,
                                           KeyVaultService::RotationStop::afterCommit));

TEST_F(VaultTest, RotationRefusesWhenNoOtherAccountStays) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  const ProfileEntry other = await(vault().createProfile());
  // The only other profile is leaving as well, so it does not count as an account that stays and
  // the rotation must refuse.
  vault().registry()->byId(other.id)->removing = true;
  EXPECT_EQ(errorOf(vault().rotateMasterKeyRemovingLegacy()), QStringLiteral("Nenhuma outra conta neste aparelho"));
}

TEST_F(VaultTest, WipeForgetsEverythingAndReportsWhatRemains) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  await(vault().createProfile());
  // wipe() returns the names of the keys it could not remove, so an empty list means that none is
  // left.
  EXPECT_TRUE(await(vault().wipe()).isEmpty());
  EXPECT_EQ(vault().state(), VaultState::empty);
  EXPECT_EQ(errorOf(vault().createProfile()), QStringLiteral("Cofre bloqueado"));
  EXPECT_FALSE(await(vault().loadIdentity()).has_value());

  // The first wipe already removed this key, but a failing store can neither confirm nor repeat
  // that, so the name is reported again.
  keystore->failing = true;
  EXPECT_EQ(await(vault().wipe()), QStringList{QStringLiteral("brindamel.dk.v2")});
}

// The store's file calls wait for the disk off the caller's thread, so an open can still be
// reading when the removal of everything starts: the wipe comes after it, and nothing the open
// read survives it, on this run or the next.
TEST_F(VaultTest, AWipeStartedDuringAnOpenComesAfterIt) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  await(vault().createProfile());
  // One key for p0 and one for the new profile; both must be gone after the wipe.
  ASSERT_EQ(keystore->values.size(), 2);

  restart();
  // Both operations are started before either is awaited, so the wipe is asked for while the open
  // is still running.
  auto opening = vault().open();
  auto wiping = vault().wipe();
  EXPECT_EQ(await(std::move(opening)), VaultState::unlocked);
  EXPECT_TRUE(await(std::move(wiping)).isEmpty());
  EXPECT_EQ(vault().state(), VaultState::empty);
  EXPECT_FALSE(vault().hasMasterKey());
  EXPECT_TRUE(keystore->values.isEmpty()) << keystore->values.keys().join(u' ').toStdString();

  // A second start shows that the overtaken open did not write a key or identity back after the
  // wipe.
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::empty);
  EXPECT_FALSE(vault().hasMasterKey());
}

TEST_F(VaultTest, WipeWithoutAReachableKeyStoreReportsTheKeysItLeft) {
  restart();
  await(vault().open());
  await(vault().storeIdentity(identity()));
  // Set before the restart, so the new vault never gets to read its key and has to wipe without
  // having been unlocked.
  keystore->failing = true;
  restart();
  EXPECT_EQ(await(vault().open()), VaultState::keystoreUnavailable);
  EXPECT_EQ(await(vault().wipe()), QStringList{QStringLiteral("brindamel.dk.v2")});
  // The key could not be removed, but the identity it protected is gone all the same.
  EXPECT_FALSE(await(vault().loadIdentity()).has_value());
}

TEST_F(VaultTest, SecretServiceStoreReadsWritesAndDeletes) {
  // A random service name keeps this run's entries apart from real ones and from those of other
  // runs on the same keychain.
  SecureStorageStore store(QStringLiteral("brindamel-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
  const QString key = QStringLiteral("brindamel.dk.v2");
  EXPECT_FALSE(await(store.read(key)).has_value());
  await(store.write(key, QStringLiteral("{\"mode\":\"plain\"}")));
  EXPECT_EQ(await(store.read(key)), QStringLiteral("{\"mode\":\"plain\"}"));
  await(store.remove(key));
  await(store.remove(key));  // absent: no error
  EXPECT_FALSE(await(store.read(key)).has_value());
}

}  // namespace
}  // namespace brindamel
