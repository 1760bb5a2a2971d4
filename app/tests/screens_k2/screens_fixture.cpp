#include "screens_fixture.h"

#include "../storage/fake_stores.h"

#include "app_shell.h"
#include "database/app_database.h"
#include "models/time_point.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/local_file_store.h"
#include "utils/storage_dir.h"
#include "../support/pool_threads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QThread>

#include <dlfcn.h>

namespace brindamel::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

OtherAccount::OtherAccount(int devices) : identity(BrindamelFFI::instance().generateIdentity()) {
  DeviceList list{identity.publicId, 0, {}, {}, 0};
  for (int i = 0; i < devices; ++i) {
    const DeviceKeys keys = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
    DeviceInfo info;
    info.id = keys.deviceId;
    info.x = keys.x25519PublicHex;
    info.n = QStringLiteral("Aparelho %1").arg(i + 1);
    info.t = nowMillis();
    list = list.withDevice(info);
  }
  signedList = SignedDeviceList::sign(BrindamelFFI::instance(), identity.secretSeedHex, list);
}

void ScreensTest::SetUp() {
  ASSERT_TRUE(dir.isValid());
  setAppStorageDirectoryForTesting(dir.filePath(QStringLiteral("app")));
  ProfileScope::setCurrent(QStringLiteral("p0"));
  relay = std::make_unique<RelayRunner>(dir.filePath(QStringLiteral("relay")));
  ASSERT_TRUE(relay->start());
  BrindamelService::setDefaultRelayForTesting(relay->url());
  vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
      std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()), createLocalFileStore(),
      createAppRegistryStore(), [] { return nowMillis(); }});
  await(vault->open());
}

void ScreensTest::startService() {
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  BrindamelService::Dependencies deps;
  deps.vault = vault.get();
  service = std::make_unique<BrindamelService>(deps);
  ASSERT_TRUE(waitUntil([&] { return service->isReady || service->loadError; }));
  ASSERT_TRUE(service->isReady);
}

void ScreensTest::addContact(const OtherAccount& other, const std::optional<QString>& name) {
  ContactAddOptions options;
  options.deviceListJson = other.signedList->encode();
  options.profileTs = nowMillis();
  service->addressBook().addContact(other.account(), name, other.account(), options);
}

Group ScreensTest::addGroup(const QString& id, const QString& name, const QString& creator, QStringList admins,
                            QStringList others, bool kicked) {
  Group group;
  group.id = id;
  group.name = name;
  group.creatorPubkey = creator;
  group.adminPubkeys = admins;
  group.memberPubkeys = others;
  if (!group.memberPubkeys.contains(service->accountKey())) group.memberPubkeys.append(service->accountKey());
  group.epoch = 1;
  group.groupKeyHex = QString(64, QLatin1Char('a'));
  group.isKicked = kicked;
  service->groupsById.insert(id, group);
  Conversation& chat = service->addressBook().getOrCreateConversation(QStringLiteral("group_") + id, name);
  chat.isGroup = true;
  chat.groupId = id;
  service->_notify();
  return group;
}

void ScreensTest::TearDown() {
  if (service) {
    await(service->shutdown());
    service->dispose();
    service.reset();
  }
  await(AppDatabase::closeCurrent());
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
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("screens"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Nothing of these tests may leave 127.0.0.1: no beacons, probes or STUN queries.
  brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
