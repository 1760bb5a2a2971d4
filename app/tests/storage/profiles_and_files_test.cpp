// Profile ids and the registry's text form, the JSON file stores, and the start-up trace.
#include "test_support.h"

#include "database/app_database.h"
#include "services/accounts/profile_scope.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "services/key_vault/profile_registry.h"
#include "services/key_vault/secure_storage_store.h"
#include "utils/startup_trace.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindamel {
namespace {

using testing::await;
using testing::errorOf;

// The rejected ids sit next to accepted ones: "p" with 15 or 17 digits misses the length by one,
// and the last case fails on a single uppercase F.
TEST(ProfileScopeTest, IdsAreP0OrSixteenLowercaseHexDigits) {
  const struct {
    const char* id;
    bool valid;
  } cases[] = {{"p0", true},           {"p0123456789abcdef", true}, {"P0", false},
               {"p1", false},          {"p0123456789abcde", false}, {"p0123456789abcdef0", false},
               {"p0123456789abcdeF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ProfileScope::isValidId(QString::fromLatin1(c.id)), c.valid);
  }
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ProfileScope::isValidId(ProfileScope::newId()));
  // Sets a known id first, so the check after the refused call shows that a bad id leaves the
  // current profile as it was.
  ProfileScope::setCurrent(QStringLiteral("p0"));
  EXPECT_EQ(errorOf([]() -> QCoro::Task<void> { ProfileScope::setCurrent(QStringLiteral("P0")); co_return; }()),
            QStringLiteral("id de perfil inválido"));
  EXPECT_EQ(ProfileScope::current(), QStringLiteral("p0"));
  // The file name for p0 carries no profile id.
  EXPECT_EQ(ProfileScope::nativeDbPath(QStringLiteral("p0")), QStringLiteral("brindamel_vault.sqlite"));
}

TEST(ProfileRegistryTest, TextFormReadsLeniently) {
  EXPECT_EQ(ProfileRegistry::legacy().encode(), QStringLiteral("{\"v\":1,\"ativo\":\"p0\",\"perfis\":[{\"id\":\"p0\",\"c\":0}]}"));
  // Neither "P0" nor "p1" is a valid id, so no profile is left and decode gives nothing instead of
  // an empty registry.
  EXPECT_FALSE(ProfileRegistry::decode(QStringLiteral("{\"perfis\":[{\"id\":\"P0\"},{\"id\":\"p1\"}]}")).has_value());
  const auto registry = ProfileRegistry::decode(QStringLiteral(
      "{\"v\":1,\"ativo\":\"p00000000000000aa\",\"perfis\":[{\"id\":\"p0\",\"n\":\"Ana\",\"rm\":true,\"c\":5}],"
      "\"limpar\":[\"p0\",\"p1\",\"P0\",3,\"p00000000000000bb\"],\"depositos\":[{\"x\":1},2]}"));
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->activeId, QStringLiteral("p0"));  // "ativo" names no profile: the first one
  EXPECT_TRUE(registry->profiles[0].removing);
  // Of the five entries in "limpar" two survive: "p1" and "P0" are not valid ids and 3 is not a
  // text.
  EXPECT_EQ(registry->pendingWipe, (QStringList{QStringLiteral("p0"), QStringLiteral("p00000000000000bb")}));
  // The object is kept and the bare number 2 is dropped.
  EXPECT_EQ(registry->pendingDeposits.size(), 1u);
  // The id is valid, yet "u" holding "x" costs the whole registry, not just that field or entry.
  EXPECT_FALSE(ProfileRegistry::decode(QStringLiteral("{\"perfis\":[{\"id\":\"p0\",\"u\":\"x\"}]}")).has_value());
}

class FileStoreTest : public testing::StorageTest {
 protected:
  QString path() const { return QDir(dir()).filePath(QStringLiteral("sub/store.json")); }
  // A missing file and an empty one both give an empty array, so tests that care about the
  // difference ask QFile::exists.
  QByteArray bytes() const {
    QFile file(path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
};

TEST_F(FileStoreTest, KeepsInsertionOrderAndReplacesTheWholeFile) {
  LocalFileStore store(QStringLiteral("sub/store.json"));
  EXPECT_FALSE(await(store.read(QStringLiteral("a"))).has_value());
  EXPECT_FALSE(QFile::exists(path()));
  await(store.remove(QStringLiteral("a")));
  EXPECT_FALSE(QFile::exists(path()));  // deleting an absent key touches no file

  // Two writes started together: both land, neither overwrites the other.
  auto first = store.write(QStringLiteral("b"), QStringLiteral("1"));
  auto second = store.write(QStringLiteral("a"), QStringLiteral("2"));
  await(std::move(first));
  await(std::move(second));
  // Rewriting b changes its value but not its place: b was inserted before a, so it still comes
  // first in the file.
  await(store.write(QStringLiteral("b"), QStringLiteral("3")));
  EXPECT_EQ(bytes(), QByteArray("{\"b\":\"3\",\"a\":\"2\"}"));
  EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".tmp")));

  // A second store has nothing in memory, so this value can only come from the file.
  LocalFileStore reread(QStringLiteral("sub/store.json"));
  EXPECT_EQ(await(reread.read(QStringLiteral("a"))), QStringLiteral("2"));
}

// Everything a reader gets from the pipe at `path` until its writer closes it; blocks until a
// writer opens it. Empty when there is no pipe there any more.
QByteArray drainPipe(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDONLY);
  if (fd < 0) return {};
  QByteArray out;
  char chunk[4096];
  // read gives 0 once the writer has closed its end and -1 on an error; both end the loop with the
  // bytes gathered so far.
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, n);
  ::close(fd);
  return out;
}

TEST_F(FileStoreTest, WritesWaitForTheDiskOffTheCallingThreadAndLandInOrder) {
  LocalFileStore store(QStringLiteral("sub/store.json"), FileAccess::ownerOnly);
  // mkfifo does not create parent directories, so "sub" must exist before the pipe is made.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
  // The first write's temporary file is a pipe: its opening waits, as a write to a slow disk
  // would, until a reader comes.
  const QByteArray pipe = QFile::encodeName(path() + QStringLiteral(".tmp"));
  ASSERT_EQ(::mkfifo(pipe.constData(), 0600), 0);
  // Should the write hold the calling thread, this frees it after a generous bound: the test then
  // fails instead of hanging.
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  std::atomic<bool> rescued = false;
  std::thread rescuer([&] {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value: true means the test released the thread, false means
    // 60 seconds passed without that.
    if (wake.wait_for(lock, std::chrono::seconds(60), [&] { return released; })) return;
    // Set before the drain, because the drain is what lets a stuck caller go on and read this
    // flag.
    rescued = true;
    // drainPipe can block, and the test thread needs this mutex to set released.
    lock.unlock();
    drainPipe(pipe);
  });

  auto first = store.write(QStringLiteral("a"), QStringLiteral("1"));
  auto second = store.write(QStringLiteral("b"), QStringLiteral("2"));
  // Queued between the write of a and the later calls, so it must answer "1" although it was asked
  // before anything reached the disk.
  auto readBack = store.read(QStringLiteral("a"));
  auto third = store.remove(QStringLiteral("b"));
  auto fourth = store.write(QStringLiteral("c"), QStringLiteral("3"));
  // The calls came back while the first write still waits to open its file.
  EXPECT_FALSE(rescued) << "the write held the calling thread";
  EXPECT_FALSE(QFile::exists(path()));

  {
    // Changing the flag under the mutex keeps the rescuer from missing the wake-up between testing
    // the predicate and going to sleep.
    const std::lock_guard lock(mutex);
    released = true;
  }
  wake.notify_one();
  // Opening the pipe for reading is what lets the first write proceed.
  const QByteArray piped = drainPipe(pipe);
  // Only EXPECT checks stand between the thread's start and this join: an ASSERT would return
  // early and destroy a joinable thread, which ends the whole program.
  rescuer.join();
  await(std::move(first));
  await(std::move(second));
  EXPECT_EQ(await(std::move(readBack)), QStringLiteral("1"));
  await(std::move(third));
  await(std::move(fourth));
  if (!rescued) {
    // Only a is here although the write of c was already queued: each write carries the state of
    // its own turn. After a rescue the other thread has taken these bytes, hence the condition.
    EXPECT_EQ(piped, QByteArray("{\"a\":\"1\"}"));
  }

  // Each later call saw the one before it, and the last one's file is in place: a plain file
  // only its owner may read or write.
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Traced through the queue: a=1, then b=2, then b removed, then c=3.
  EXPECT_EQ(bytes(), QByteArray("{\"a\":\"1\",\"c\":\"3\"}"));
  EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".tmp")));
}

TEST_F(FileStoreTest, AFileThatIsNotAnObjectOfTextsFailsUntilMended) {
  QDir().mkpath(QFileInfo(path()).absolutePath());
  // Both are valid JSON: the first is not an object, the second is one whose value is a number
  // instead of a text.
  for (const QByteArray& content : {QByteArray("[1]"), QByteArray("{\"a\":1}")}) {
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    LocalFileStore store(QStringLiteral("sub/store.json"));
    EXPECT_NE(errorOf(store.read(QStringLiteral("a"))), QStringLiteral("<sem erro>"));
    EXPECT_NE(errorOf(store.write(QStringLiteral("a"), QStringLiteral("x"))), QStringLiteral("<sem erro>"));
    // The refused write must leave the damaged content byte for byte, so that it can still be
    // mended.
    EXPECT_EQ(bytes(), content);
  }
  QFile file(path());
  // Opening with Truncate and closing leaves a file of zero bytes, which counts as a store without
  // keys and not as a damaged one.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.close();
  LocalFileStore empty(QStringLiteral("sub/store.json"));
  EXPECT_FALSE(await(empty.read(QStringLiteral("a"))).has_value());
}

TEST_F(FileStoreTest, VaultOverTheRealSecretServiceKeepsTheKeyOutOfFiles) {
  // A random service name keeps the entries of one run apart from those of another and from real
  // ones.
  const QString service = QStringLiteral("brindamel-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  // Each call builds new stores over the same service name, so a second vault knows only what the
  // first one persisted.
  const auto makeVault = [&] {
    return std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<SecureStorageStore>(service), createLocalFileStore(), createAppRegistryStore(),
        [] { return QDateTime::currentMSecsSinceEpoch(); }});
  };
  ProfileScope::setCurrent(QStringLiteral("p0"));
  auto vault = makeVault();
  EXPECT_EQ(await(vault->open()), VaultState::empty);
  // The checks below mean something only if the key went to the system's secret service, so any
  // other backend stops the test.
  ASSERT_EQ(vault->backend(), KeyBackend::keystore);
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  EXPECT_FALSE(QFile::exists(QDir(dir()).filePath(QStringLiteral("brindamel_keystore.json"))));
  SecureStorageStore keychain(service);
  EXPECT_TRUE(await(keychain.read(QStringLiteral("brindamel.dk.v2"))).has_value());

  // Drops the vault and closes the database, so the next open has to find the key and the identity
  // again, as after a restart.
  vault.reset();
  await(AppDatabase::closeCurrent());
  vault = makeVault();
  EXPECT_EQ(await(vault->open()), VaultState::unlocked);
  EXPECT_TRUE(await(vault->loadIdentity()).has_value());
}

// A Qt message handler is a plain function pointer and cannot capture, so the lines it collects
// live at namespace scope.
QStringList captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& text) { captured << text; }

TEST(StartupTraceTest, MarksStepsUntilDone) {
  StartupTrace::resetForTesting();
  const QtMessageHandler previous = qInstallMessageHandler(capture);
  StartupTrace::mark(QStringLiteral("main"));
  StartupTrace::mark(QStringLiteral("cofre: banco aberto"));
  StartupTrace::done();
  StartupTrace::mark(QStringLiteral("depois"));
  // Restored before the assertions, so that a failing one cannot leave the capturing handler
  // installed.
  qInstallMessageHandler(previous);
  // Two marks and the line from done() make three; the mark after done() adds nothing.
  ASSERT_EQ(captured.size(), 3);
  // The first mark starts the clock, so both of its figures are exactly 0 ms.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[Início\\] \\+0 ms \\(0 ms\\) main$")).match(captured[0]).hasMatch())
      << captured[0].toStdString();
  EXPECT_TRUE(captured[2].endsWith(QStringLiteral(" ms) chamadas; app pronto")));
}

}  // namespace
}  // namespace brindamel
