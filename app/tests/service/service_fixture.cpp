/*
 * Sets up and takes down the surroundings of each service test and plays the other side of its
 * conversations. SetUp redirects process-wide settings (storage directory, profile, default relay)
 * before startService builds a service over them, and TearDown undoes the directory and the relay
 * in reverse. The tests have no blocking wait on the service: waitUntil turns the event loop of
 * the calling thread until a condition holds. OtherAccount produces signed, sealed packets, and
 * inbox opens what the service sent back through the relay.
 */
#include "service_fixture.h"

#include "../storage/fake_stores.h"

#include "database/app_database.h"
#include "models/time_point.h"
#include "network/mailbox_client.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/local_file_store.h"
#include "utils/storage_dir.h"
#include "../support/pool_threads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace brindamel::testing {

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout, and one met during the last turn still counts. Running out of time only returns false;
// the caller has to assert on it.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Signing comes last, once the device is in the list: seal and addKnownContact dereference
// signedList without a check.
OtherAccount::OtherAccount()
    : identity(BrindamelFFI::instance().generateIdentity()),
      device(DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed())) {
  list = DeviceList{identity.publicId, 0, {}, {}, 0};
  DeviceInfo info;
  info.id = device.deviceId;
  info.x = device.x25519PublicHex;
  info.n = QStringLiteral("Outro");
  info.t = nowMillis();
  list = list.withDevice(info);
  resign();
}

void OtherAccount::resign() {
  signedList = SignedDeviceList::sign(BrindamelFFI::instance(), identity.secretSeedHex, list);
}

// The returned keys are the only copy of the new device's secret, as the list takes just its
// public half. `device` is unchanged, so seal still sends from the first device.
DeviceKeys OtherAccount::addDevice(const QString& name) {
  const DeviceKeys added = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
  DeviceInfo info;
  info.id = added.deviceId;
  info.x = added.x25519PublicHex;
  info.n = name;
  info.t = nowMillis();
  list = list.withDevice(info);
  resign();
  return added;
}

// A failed seal gives an empty string, not an error.
QString OtherAccount::seal(const Json& packet, const QString& recipientX25519) const {
  return SecureEnvelope::seal(BrindamelFFI::instance(), identity.publicId, device, *signedList, packet,
                              recipientX25519)
      .value_or(QString());
}

QString OtherAccount::relayPayload(const QString& envelope, const QString& recipientX25519) const {
  Json payload = Json{{"type", "v2"}, {"sender_pubkey", toUtf8(device.x25519PublicHex)},
                      {"envelope", toUtf8(envelope)}};
  return BrindamelFFI::instance().encrypt(recipientX25519, toJsonText(payload)).value_or(QString());
}

std::vector<OpenedPacket> ServiceTest::inbox(const DeviceKeys& device) {
  // If tasks still run after ten seconds, the fetch goes ahead with whatever has reached the
  // relay.
  if (service) waitUntil([&] { return service->backgroundTasksForTesting() == 0; }, std::chrono::seconds(10));
  MailboxClient client(relay->url());
  const QString seed = device.seedHex;
  const MailboxSigner signer = [seed](const QString& text) { return BrindamelFFI::instance().signMessage(seed, text); };
  const QString box = MailboxClient::mailboxIdFor(device.deviceId);
  const QList<RelayEnvelope> waiting = await(client.fetchPending(box, device.deviceId, signer));
  QStringList ids;
  for (const RelayEnvelope& envelope : waiting) ids << envelope.id;
  // Acknowledged before opening, so payloads that turn out unreadable are taken too and do not
  // come back in the next call.
  if (!ids.isEmpty()) await(client.ack(ids, box, device.deviceId, signer));
  std::vector<OpenedPacket> opened;
  for (const RelayEnvelope& envelope : waiting) {
    const std::optional<QString> payload = BrindamelFFI::instance().decrypt(device.x25519SecretHex, envelope.payload);
    const std::optional<Json> json = payload ? parseJsonObject(*payload) : std::nullopt;
    // What cannot be decrypted, parsed or opened is skipped, so the result may be shorter than
    // what was waiting.
    if (!json || !json->contains("envelope")) continue;
    if (auto packet = SecureEnvelope::open(BrindamelFFI::instance(), device, fromUtf8((*json)["envelope"].get<std::string>()))) {
      opened.push_back(*packet);
    }
  }
  return opened;
}

// A fixed time wins over the offset: with fixedNowMs 1000 and clockOffsetMs 60000 the answer is
// 1000; without it, one minute ahead of the real clock. The service calls this anew for each
// reading, so a test can move time while it runs. The vault keeps the real clock.
qint64 ServiceTest::now() const { return fixedNowMs ? *fixedNowMs : nowMillis() + clockOffsetMs; }

void ServiceTest::SetUp() {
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

// Each call with `withIdentity` stores a newly generated identity. To restart on the same account,
// pass false after stopService: the vault outlives the service and still holds the first one.
void ServiceTest::startService(bool withIdentity, const std::function<void(BrindamelService&)>& onCreated) {
  if (withIdentity) await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  BrindamelService::Dependencies deps;
  deps.vault = vault.get();
  deps.nowMs = [this] { return now(); };
  service = std::make_unique<BrindamelService>(deps);
  if (onCreated) onCreated(*service);
  // Needing setup or failing to load also ends the wait, so a test that depends on a loaded
  // account checks isReady itself.
  ASSERT_TRUE(waitUntil([&] { return service->isReady || service->needsSetup || service->loadError; }));
}

void ServiceTest::stopService() {
  await(service->shutdown());
  service->dispose();
  service.reset();
}

// Runs even when SetUp failed half-way, hence the null checks. The service goes first because it
// holds a bare pointer to the vault.
void ServiceTest::TearDown() {
  if (service) {
    stopService();
  }
  await(AppDatabase::closeCurrent());
  vault.reset();
  // Asked to end, not killed: its leak check runs and its log is read.
  if (relay) {
    // Not fatal on purpose of order: the resets below must still run when the relay reports
    // something.
    EXPECT_EQ(relay->finish(), "");
  }
  relay.reset();
  BrindamelService::setDefaultRelayForTesting(std::nullopt);
  setAppStorageDirectoryForTesting(QString());
}

// Fills the service's memory directly; a test that restarts the service saves the contacts first.
// The device list is a snapshot, so a later addDevice does not reach this contact.
Contact ServiceTest::addKnownContact(const OtherAccount& account, const QString& name) {
  Contact contact = Contact::withKey(account.account());
  contact.profileName = name;
  contact.deviceListJson = account.signedList->encode();
  service->contactsByKey.insert(account.account(), contact);
  service->persistence()._ensureContactConversation(contact);
  return contact;
}

}  // namespace brindamel::testing

// A program that needs a graphical application brings its own entry point.
#ifndef BRINDAMEL_TEST_OWN_MAIN
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("BrindamelTests"));
  QCoreApplication::setApplicationName(QStringLiteral("service"));
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Nothing of these tests may leave 127.0.0.1: no beacons, probes or STUN queries.
  brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // The pool's threads end before the program does, and OpenSSL frees what it keeps per thread
  // (the error state of a decryption that rightly failed) as each ends.
  ::brindamel::testing::endPoolThreads();
  return result;
}
#endif
