// Speed of the storage paths the UI waits on: the newest page of a large conversation, a diff
// save of one changed message, and the PIN unwrap and a large attachment's save, which must
// leave the UI loop responsive.
#include "fake_stores.h"
#include "database/brindamel_repository.h"
#include "services/accounts/profile_scope.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "utils/storage_dir.h"

#include "await_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <map>

namespace brindamel {
namespace {

using testing::await;

// A fresh storage directory with an unlocked vault and an identity.
struct Fixture {
  Fixture() {
    setAppStorageDirectoryForTesting(dir.path());
    ProfileScope::setCurrent(QStringLiteral("p0"));
    vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<testing::MemoryStore>(std::make_shared<testing::MemoryStoreState>()), createLocalFileStore(), createAppRegistryStore(),
        [] { return QDateTime::currentMSecsSinceEpoch(); }});
    await(vault->open());
    await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
    repository = BrindamelRepository::instance();
  }
  ~Fixture() {
    repository.reset();
    await(AppDatabase::closeCurrent());
    vault.reset();
  }
  QTemporaryDir dir;
  std::unique_ptr<KeyVaultService> vault;
  std::shared_ptr<BrindamelRepository> repository;
};

Message message(int index) {
  return Message(QStringLiteral("m%1").arg(index), QStringLiteral("a"), QStringLiteral("b"),
                 QStringLiteral("mensagem número %1 com algum texto").arg(index), fromMillis(1'700'000'000'000 + index * 1000LL),
                 index % 2 == 0, MessageStatus::delivered);
}

void BM_NewestPageOfAConversationAmong100k(benchmark::State& state) {
  Fixture fixture;
  // 100,000 rows in 20 conversations; the page comes from one of them.
  std::vector<MessageRecord> rows;
  for (int i = 0; i < 100'000; ++i) {
    MessageRecord r;
    r.conversationId = QStringLiteral("c%1").arg(i % 20);
    r.id = r.conversationId + QStringLiteral("|m") + QString::number(i);
    r.senderId = QStringLiteral("a");
    r.recipientId = QStringLiteral("b");
    r.content = fixture.vault->encryptData(QStringLiteral("mensagem número %1").arg(i));
    r.timestamp = QDateTime::fromSecsSinceEpoch(1'700'000'000 + i);
    r.status = QStringLiteral("delivered");
    rows.push_back(std::move(r));
  }
  await(fixture.repository->database()->transaction([rows = std::move(rows)](DatabaseQueries& q) {
    for (const MessageRecord& r : rows) q.upsertMessage(r);
  }));
  for (auto _ : state) {
    const std::vector<MessageRecord> page = await(fixture.repository->database()->getPaginatedMessages(QStringLiteral("c7")));
    int decrypted = 0;
    for (const MessageRecord& r : page) decrypted += fixture.vault->decryptData(r.content).isEmpty() ? 0 : 1;
    if (decrypted != 200) state.SkipWithError("page is not 200 readable messages");
    benchmark::DoNotOptimize(decrypted);
  }
}
BENCHMARK(BM_NewestPageOfAConversationAmong100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncOneChangedMessageAmong10k(benchmark::State& state) {
  Fixture fixture;
  MessagesByConversation conversations;
  for (int i = 0; i < 10'000; ++i) conversations[QStringLiteral("c%1").arg(i % 10)].push_back(message(i));
  if (await(fixture.repository->syncMessages(conversations)) != 10'000) state.SkipWithError("initial save");
  int flip = 0;
  for (auto _ : state) {
    Message& changed = conversations[QStringLiteral("c3")][500];
    changed.status = (flip++ % 2 == 0) ? MessageStatus::read : MessageStatus::delivered;
    const int written = await(fixture.repository->syncMessages(conversations));
    if (written != 1) state.SkipWithError("a diff of one message must write one row");
  }
}
BENCHMARK(BM_SyncOneChangedMessageAmong10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unlocks with the PIN while a 5 ms timer ticks on the UI loop; reports the longest gap between
// ticks, which stays near 5 ms only if the Argon2id work runs elsewhere.
void BM_PinUnwrapKeepsTheUiLoopResponsive(benchmark::State& state) {
  Fixture fixture;
  await(fixture.vault->setPin(QStringLiteral("246810")));
  double worstGapMs = 0;
  for (auto _ : state) {
    fixture.vault->lock();
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
    });
    tick.start(5);
    const PinCheck result = await(fixture.vault->unlockWithPin(QStringLiteral("246810")));
    tick.stop();
    if (result != PinCheck::normal) {
      state.SkipWithError(result == PinCheck::wrong ? "the PIN did not unlock: wrong" : "the PIN did not unlock: locked out");
    }
    worstGapMs = std::max(worstGapMs, static_cast<double>(worst));
  }
  state.counters["worst_ui_gap_ms"] = worstGapMs;
}
BENCHMARK(BM_PinUnwrapKeepsTheUiLoopResponsive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Saves a message with a 50 MB attachment and moves its status three times (sent, delivered,
// read) while a 5 ms timer ticks on the UI loop; reports the longest gap between ticks. The goal
// is no gap over 50 ms: the attachment is encrypted off the UI loop, and only once.
void BM_AttachmentSaveKeepsTheUiLoopResponsive(benchmark::State& state) {
  Fixture fixture;
  double worstGapMs = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QByteArray attachment(50 * 1024 * 1024, static_cast<char>('a' + round));
    state.ResumeTiming();
    Message photo(QStringLiteral("foto%1").arg(round++), QStringLiteral("a"), QStringLiteral("b"), QString(),
                  fromMillis(1'700'000'000'000), /*isMine=*/true, MessageStatus::pending);
    photo.attachmentType = QStringLiteral("image");
    photo.attachmentName = QStringLiteral("foto.jpg");
    photo.mediaBytes = attachment;
    photo.hasMedia = true;
    MessagesByConversation conversations{{QStringLiteral("c"), {photo}}};
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
    });
    tick.start(5);
    int written = await(fixture.repository->syncMessages(conversations));
    for (MessageStatus status : {MessageStatus::sent, MessageStatus::delivered, MessageStatus::read}) {
      conversations[QStringLiteral("c")][0].status = status;
      written += await(fixture.repository->syncMessages(conversations));
    }
    worst = std::max(worst, clock.elapsed() - last);
    tick.stop();
    // Each save writes the one changed message; the first also drops the previous round's.
    if (written != (round == 1 ? 4 : 5)) state.SkipWithError("each save must write the one changed message");
    worstGapMs = std::max(worstGapMs, static_cast<double>(worst));
  }
  state.counters["worst_ui_gap_ms"] = worstGapMs;
}
BENCHMARK(BM_AttachmentSaveKeepsTheUiLoopResponsive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
