// Start-up of the messaging service: how long a device that starts takes to drain 1,000
// envelopes waiting at its relay (compared with the sum of the work each envelope needs), and
// how long the load of an account with 100,000 stored messages takes to reach "ready".
#include "fake_stores.h"
#include "database/app_database.h"
#include "database/brindamel_repository.h"
#include "network/mailbox_client.h"
#include "protocol/ratchet_manager.h"
#include "protocol/ratchet_store.h"
#include "protocol/sealed_envelope.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "utils/storage_dir.h"

#include "await_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <map>

namespace brindamel {
namespace {

using testing::await;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// A relay process on a free port of 127.0.0.1.
struct Relay {
  Relay() {
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/brindamel-relay");
    process.start(program, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                            QStringLiteral("--data-dir"), dir.path()});
    static const QRegularExpression line(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray seen;
    QDeadlineTimer deadline(10000);
    while (url.isEmpty() && !deadline.hasExpired() && process.waitForReadyRead(1000)) {
      seen += process.readAllStandardOutput();
      const auto match = line.match(QString::fromUtf8(seen));
      if (match.hasMatch()) url = QStringLiteral("http://127.0.0.1:") + match.captured(1);
    }
  }
  ~Relay() {
    process.kill();
    process.waitForFinished();
  }
  QTemporaryDir dir;
  QProcess process;
  QString url;
};

// An account profile in its own storage folder, with an unlocked vault and an identity.
struct Profile {
  Profile() {
    setAppStorageDirectoryForTesting(dir.path());
    ProfileScope::setCurrent(QStringLiteral("p0"));
    vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<testing::MemoryStore>(std::make_shared<testing::MemoryStoreState>()), createLocalFileStore(), createAppRegistryStore(),
        [] { return QDateTime::currentMSecsSinceEpoch(); }});
    await(vault->open());
    await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  }
  ~Profile() {
    stop();
    await(AppDatabase::closeCurrent());
    vault.reset();
    setAppStorageDirectoryForTesting(QString());
  }
  // Starts a service; true once it is ready.
  bool start(int timeoutMs = 60000) {
    BrindamelService::Dependencies deps;
    deps.vault = vault.get();
    service = std::make_unique<BrindamelService>(deps);
    return waitUntil([&] { return service->isReady || service->loadError || service->needsSetup; }, timeoutMs) &&
           service->isReady;
  }
  void stop() {
    if (!service) return;
    await(service->shutdown());
    service->dispose();
    service.reset();
  }
  QTemporaryDir dir;
  std::unique_ptr<KeyVaultService> vault;
  std::unique_ptr<BrindamelService> service;
};

// The sending side: an account with one device and a ratchet session manager in memory.
struct Sender {
  Sender()
      : identity(BrindamelFFI::instance().generateIdentity()),
        device(DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed())),
        ratchets(BrindamelFFI::instance(), store, device.seedHex, device.x25519PublicHex, device.x25519SecretHex) {
    DeviceInfo info;
    info.id = device.deviceId;
    info.x = device.x25519PublicHex;
    info.t = QDateTime::currentMSecsSinceEpoch();
    list = SignedDeviceList::sign(BrindamelFFI::instance(), identity.secretSeedHex,
                                  DeviceList{identity.publicId, 0, {}, {}, 0}.withDevice(info));
    await(ratchets.load());
  }
  // A chat packet in a ratchet wrapper, sealed for the device `x`.
  QString chatEnvelope(const QString& x, int index) {
    Json payload = Json::object();
    payload["message_id"] = toUtf8(QStringLiteral("m%1").arg(index));
    payload["text"] = toUtf8(QStringLiteral("mensagem %1").arg(index));
    Json packet = Json{{"type", "chat"}, {"payload", toUtf8(toJsonText(payload))}};
    const std::optional<Json> wrapped = await(ratchets.wrap(x, packet));
    return SecureEnvelope::seal(BrindamelFFI::instance(), identity.publicId, device, *list, wrapped.value_or(packet), x,
                                ratchets.myBundle())
        .value_or(QString());
  }
  BrindamelIdentityData identity;
  DeviceKeys device;
  InMemoryRatchetStore store;
  RatchetManager ratchets;
  std::optional<SignedDeviceList> list;
};

constexpr int kBacklog = 1000;

// From the service's construction to the moment the last of 1,000 waiting envelopes was
// handled, saved and acknowledged. Counter "parts_ms": the same work done piece by piece in
// this program (1,000 envelope openings and ratchet decryptions, and one save of 1,000 rows);
// "ratio" is the drain over that sum.
void BM_DrainOf1000WaitingEnvelopes(benchmark::State& state) {
  Relay relay;
  if (relay.url.isEmpty()) {
    state.SkipWithError("brindamel-relay did not start");
    return;
  }
  BrindamelService::setDefaultRelayForTesting(relay.url);
  for (auto _ : state) {
    Profile profile;
    if (!profile.start()) {
      state.SkipWithError("first start failed");
      return;
    }
    BrindamelService& first = *profile.service;
    const QString x = first.deviceKeys->x25519PublicHex;
    const QString deviceId = first.deviceKeys->deviceId;
    const QString mailbox = MailboxClient::mailboxIdFor(deviceId);
    const QString me = first.accountKey();
    Sender sender;
    sender.ratchets.observeBundle(x, deviceId, *first.ratchetManager->myBundle());
    profile.stop();

    // A second receiver with the same kind of keys, for timing the parts alone.
    InMemoryRatchetStore partsStore;
    const DeviceKeys partsKeys = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
    RatchetManager partsRatchets(BrindamelFFI::instance(), partsStore, partsKeys.seedHex, partsKeys.x25519PublicHex,
                                 partsKeys.x25519SecretHex);
    await(partsRatchets.load());
    sender.ratchets.observeBundle(partsKeys.x25519PublicHex, partsKeys.deviceId, *partsRatchets.myBundle());

    MailboxClient depositor(relay.url);
    std::vector<QString> partsEnvelopes;
    for (int i = 0; i < kBacklog; ++i) {
      const QString envelope = sender.chatEnvelope(x, i);
      Json payload = Json{{"type", "v2"}, {"sender_pubkey", toUtf8(sender.device.x25519PublicHex)},
                          {"envelope", toUtf8(envelope)}};
      const QString body = *BrindamelFFI::instance().encrypt(x, toJsonText(payload));
      if (await(depositor.depositDetailed(mailbox, body, std::nullopt, 3600)) != DepositStatus::ok) {
        state.SkipWithError("deposit refused");
        return;
      }
      partsEnvelopes.push_back(sender.chatEnvelope(partsKeys.x25519PublicHex, i));
    }

    // The drain.
    int settled = 0;
    QElapsedTimer drain;
    drain.start();
    BrindamelService::Dependencies deps;
    deps.vault = profile.vault.get();
    profile.service = std::make_unique<BrindamelService>(deps);
    QObject::connect(profile.service.get(), &BrindamelService::envelopeSettled,
                     [&](const EnvelopeOutcome& o) { settled += (o.result && !o.replay) ? 1 : 0; });
    const bool drained = waitUntil([&] {
      return settled >= kBacklog && profile.service->protocol().pendingNoncesForTesting() == 0;
    }, 120000);
    // Settled means written too: the database finishes what the drain queued.
    if (drained) {
      auto nothing = [](DatabaseQueries&) { return 0; };
      await(profile.service->repository->database()->run(nothing));
    }
    const double drainMs = double(drain.nsecsElapsed()) / 1e6;
    if (!drained) {
      state.SkipWithError("the backlog was not drained");
      return;
    }

    // The parts.
    QElapsedTimer parts;
    parts.start();
    for (const QString& envelope : partsEnvelopes) {
      const std::optional<OpenedPacket> opened = SecureEnvelope::open(BrindamelFFI::instance(), partsKeys, envelope);
      if (!opened) continue;
      const RatchetResult result = partsRatchets.unwrap(opened->device.x, opened->p);
      benchmark::DoNotOptimize(result);
    }
    const double openMs = double(parts.nsecsElapsed()) / 1e6;
    MessagesByConversation rows = profile.service->persistence()._messagesSnapshot();
    for (int i = 0; i < kBacklog; ++i) {
      rows[sender.identity.publicId].push_back(Message(QStringLiteral("m%1").arg(i), sender.identity.publicId,
                                                       me, QStringLiteral("mensagem %1").arg(i),
                                                       nowTime(), false, MessageStatus::delivered));
    }
    await(profile.service->repository->syncMessages(rows));
    const double partsMs = double(parts.nsecsElapsed()) / 1e6;

    state.SetIterationTime(drainMs / 1000.0);
    state.counters["parts_ms"] = partsMs;
    state.counters["open_unwrap_ms"] = openMs;
    state.counters["ratio"] = drainMs / partsMs;
  }
  BrindamelService::setDefaultRelayForTesting(std::nullopt);
}
BENCHMARK(BM_DrainOf1000WaitingEnvelopes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// From the service's construction to "ready" for an account holding 100,000 messages in 100
// conversations.
void BM_LoadWith100kStoredMessages(benchmark::State& state) {
  Relay relay;
  BrindamelService::setDefaultRelayForTesting(relay.url);
  for (auto _ : state) {
    Profile profile;
    if (!profile.start()) {
      state.SkipWithError("first start failed");
      return;
    }
    const QString me = profile.service->accountKey();
    // Stored behind a stopped service: a running one would save its own view over them.
    profile.stop();
    MessagesByConversation rows;
    for (int i = 0; i < 100'000; ++i) {
      const QString peer = QString::number(i % 100).rightJustified(64, QLatin1Char('a'));
      rows[peer].push_back(Message(QStringLiteral("m%1").arg(i), peer, me, QStringLiteral("mensagem número %1").arg(i),
                                   fromMillis(1'700'000'000'000 + i * 1000LL), i % 3 == 0, MessageStatus::delivered));
    }
    {
      std::shared_ptr<BrindamelRepository> repository = BrindamelRepository::instance();
      if (await(repository->syncMessages(rows)) < 100'000) {
        state.SkipWithError("the messages were not stored");
        return;
      }
    }
    await(AppDatabase::closeCurrent());

    QElapsedTimer load;
    load.start();
    const bool ready = profile.start();
    const double loadMs = double(load.nsecsElapsed()) / 1e6;
    if (!ready) {
      state.SkipWithError("the service did not become ready");
      return;
    }
    state.SetIterationTime(loadMs / 1000.0);
    state.counters["conversations"] = double(profile.service->conversationsByKey.size());
  }
  BrindamelService::setDefaultRelayForTesting(std::nullopt);
}
BENCHMARK(BM_LoadWith100kStoredMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("BrindamelBench"));
  QCoreApplication::setApplicationName(QStringLiteral("service"));
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
