#include "screens_fixture.h"

#include "app_shell.h"
#include "database/app_database.h"
#include "models/time_point.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/local_file_store.h"
#include "services/storage_service.h"
#include "utils/storage_dir.h"
#include "../support/pool_threads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QThread>

#include <dlfcn.h>

namespace brindamel::testing {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

QCoro::Task<std::optional<QString>> ScriptedFileDialogs::saveFile(QString title, QString suggestedName,
                                                                  QByteArray bytes) {
  lastTitle = title;
  lastSuggestedName = suggestedName;
  if (!savePath) co_return std::nullopt;
  QFile file(*savePath);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
    throw std::runtime_error("não gravou");
  }
  co_return savePath;
}

QCoro::Task<std::optional<QString>> ScriptedFileDialogs::openFile(QString title) {
  lastTitle = title;
  co_return openPath;
}

qint64 ScreensTest::now() const { return nowMillis() + clockOffsetMs; }

void ScreensTest::SetUp() {
  ASSERT_TRUE(dir.isValid());
  setAppStorageDirectoryForTesting(dir.filePath(QStringLiteral("app")));
  ProfileScope::setCurrent(QStringLiteral("p0"));
  // The preferences copy of the security state would outlive the test's folder.
  await(StorageService::instance().remove());
  relay = std::make_unique<RelayRunner>(dir.filePath(QStringLiteral("relay")));
  ASSERT_TRUE(relay->start());
  BrindamelService::setDefaultRelayForTesting(relay->url());
  openVault();
}

void ScreensTest::openVault() {
  vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
      std::make_unique<MemoryStore>(keystore), createLocalFileStore(), createAppRegistryStore(),
      [this] { return now(); }});
  await(vault->open());
}

void ScreensTest::startAccounts(bool identity) {
  if (identity) await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  AccountManagerDependencies deps;
  deps.vault = vault.get();
  deps.nowMs = [this] { return now(); };
  deps.disposeDelayMs = 10;
  manager = std::make_unique<AccountManager>(deps);
  manager->startSession();
  ASSERT_TRUE(waitFor([&] {
    BrindamelService* s = manager->running();
    return s && (s->isReady || s->needsSetup || s->loadError || s->vaultLocked);
  }));
  security = std::make_unique<SecurityService>(*vault, StorageService::instance(), [this] { return now(); });
  await(security->waitUntilLoadedForTesting());
}

void ScreensTest::restart(const std::function<void()>& beforeOpen) {
  security.reset();
  if (manager) await(manager->closeSession());
  manager.reset();
  vault.reset();
  if (beforeOpen) beforeOpen();
  openVault();
  startAccounts(false);
}

void ScreensTest::TearDown() {
  // A replaced service is disposed of shortly after a switch; let that happen first.
  waitFor([] { return false; }, std::chrono::milliseconds(250));
  security.reset();
  if (manager) await(manager->closeSession());
  manager.reset();
  await(AppDatabase::closeCurrent());
  waitFor([] { return false; }, std::chrono::milliseconds(20));
  vault.reset();
  // Asked to end, not killed: its leak check runs and its log is read.
  if (relay) {
    EXPECT_EQ(relay->finish(), "");
  }
  relay.reset();
  BrindamelService::setDefaultRelayForTesting(std::nullopt);
  setAppStorageDirectoryForTesting(QString());
}

}  // namespace brindamel::testing

int main(int argc, char** argv) {
  // The X display's GL driver keeps some allocations for the process; held loaded, the leak
  // checker can name it (see lsan.supp) instead of reporting an unknown module.
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("screens"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  // Made before any test's vault: the newest vault serves as the repository's cipher, and the
  // screens' view-models touch the process-wide manager (and its vault) when they are made.
  brindamel::AccountManager::instance();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
