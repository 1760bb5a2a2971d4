// The relay outbox over an in-memory store and a hand-set clock.
#include "network/relay_outbox.h"

#include "network_test_support.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace brindamel {
namespace {

constexpr qint64 kStart = 1'700'000'000'000;

class RelayOutboxTest : public ::testing::Test {
protected:
  InMemoryRatchetStore store;
  qint64 now = kStart;
  RelayOutbox::Clock clock = [this] { return now; };

  OutboxItem enqueue(RelayOutbox& outbox, const QString& device,
                     std::optional<QString> ref = std::nullopt, qint64 ttl = 604800) {
    return QCoro::waitFor(outbox.enqueue(QStringLiteral("conta"), device, QStringLiteral("x25519"),
                                         QStringLiteral("envelope de ") + device, ref, ttl));
  }
  static RelayOutbox::Deposit answer(DepositStatus status, int* calls = nullptr) {
    return [status, calls](OutboxItem) -> QCoro::Task<DepositStatus> {
      if (calls) ++*calls;
      co_return status;
    };
  }
  static QString keyOf(const OutboxItem& item) { return QStringLiteral("outbox_") + item.id; }
};

TEST_F(RelayOutboxTest, NewItemsAreStoredAndSurviveARestart) {
  RelayOutbox outbox(store, clock);
  const OutboxItem plain = enqueue(outbox, QStringLiteral("d1"));
  now += 5;
  const OutboxItem chat = enqueue(outbox, QStringLiteral("d2"), QStringLiteral("msg1"), 60);

  EXPECT_EQ(plain.id.size(), 24);
  EXPECT_EQ(plain.n, 0);
  EXPECT_EQ(plain.next, plain.c + 15000);
  EXPECT_EQ(chat.exp, chat.c + 60000);
  const Json stored = *parseStrictJson(store.values().value(keyOf(plain)));
  EXPECT_FALSE(stored.contains("ref"));
  EXPECT_EQ(stored, plain.toJson());
  EXPECT_EQ(outbox.nextDueAtMs(), std::optional(plain.next));

  // Another outbox over the same store, as after a restart; an unreadable value and an expired
  // item are deleted on the way.
  QCoro::waitFor(store.write(QStringLiteral("outbox_lixo"), QStringLiteral("{não é json")));
  OutboxItem expired = chat;
  expired.id = QStringLiteral("0123456789abcdef01234567");
  expired.exp = now;
  QCoro::waitFor(store.write(keyOf(expired), toJsonText(expired.toJson())));

  RelayOutbox restarted(store, clock);
  QCoro::waitFor(restarted.load());
  EXPECT_EQ(restarted.items(), (QList<OutboxItem>{plain, chat}));
  EXPECT_FALSE(store.values().contains(QStringLiteral("outbox_lixo")));
  EXPECT_FALSE(store.values().contains(keyOf(expired)));
}

TEST_F(RelayOutboxTest, FailedDepositsBackOffOnTheSchedule) {
  RelayOutbox outbox(store, clock);
  const OutboxItem item = enqueue(outbox, QStringLiteral("d1"));
  const qint64 expectedWaits[] = {30, 60, 120, 300, 600, 1800, 1800, 1800};
  for (qint64 wait : expectedWaits) {
    const OutboxFlushResult result =
        QCoro::waitFor(outbox.flush(answer(DepositStatus::retry), /*force=*/true));
    EXPECT_TRUE(result.sent.isEmpty() && result.dropped.isEmpty());
    const OutboxItem after = outbox.items().value(0);
    EXPECT_EQ(after.next - now, wait * 1000) << "after " << after.n << " failures";
    // Written back as it is now.
    EXPECT_EQ(*parseStrictJson(store.values().value(keyOf(item))), after.toJson());
    now = after.next;
  }
}

TEST_F(RelayOutboxTest, FlushHonoursDueTimesLifetimesAndOutcomes) {
  RelayOutbox outbox(store, clock);
  const OutboxItem expired = enqueue(outbox, QStringLiteral("d1"), std::nullopt, 1);
  now += 1;
  const OutboxItem delivered = enqueue(outbox, QStringLiteral("d2"));
  now += 1;
  const OutboxItem refused = enqueue(outbox, QStringLiteral("d3"));
  now += 1;
  const OutboxItem failing = enqueue(outbox, QStringLiteral("d4"));
  now += 1000;

  // Nothing is due yet, except that the first item's life is over.
  int calls = 0;
  OutboxFlushResult result = QCoro::waitFor(outbox.flush(answer(DepositStatus::ok, &calls), false));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(result.dropped, QList<OutboxItem>{expired});
  EXPECT_EQ(outbox.length(), 3);

  const RelayOutbox::Deposit byDevice = [&](OutboxItem item) -> QCoro::Task<DepositStatus> {
    ++calls;
    if (item.d == QLatin1String("d2")) co_return DepositStatus::ok;
    if (item.d == QLatin1String("d3")) co_return DepositStatus::rejected;
    throw std::runtime_error("relay sumiu");
  };
  result = QCoro::waitFor(outbox.flush(byDevice, /*force=*/true));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result.sent, QList<OutboxItem>{delivered});
  EXPECT_EQ(result.dropped, QList<OutboxItem>{refused});
  // A deposit that throws counts as a retry.
  ASSERT_EQ(outbox.length(), 1);
  EXPECT_EQ(outbox.items()[0].id, failing.id);
  EXPECT_EQ(outbox.items()[0].n, 1);
  EXPECT_EQ(store.values().keys(), QStringList{keyOf(failing)});
}

TEST_F(RelayOutboxTest, ItemsRemovedDuringAFlushAreNeverWrittenBack) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(RelayOutbox&)> removal;
  };
  const Case cases[] = {
      {"dropForDevice", [](RelayOutbox& o) { return o.dropForDevice(QStringLiteral("d1")); }},
      {"clear", [](RelayOutbox& o) { return o.clear(); }},
  };
  for (const Case& c : cases) {
    InMemoryRatchetStore freshStore;
    RelayOutbox outbox(freshStore, clock);
    const OutboxItem first = QCoro::waitFor(outbox.enqueue(
        QStringLiteral("conta"), QStringLiteral("d1"), QStringLiteral("x"), QStringLiteral("e1"),
        std::nullopt, 600));
    // The deposit of the first item removes it while the flush waits, then asks to retry.
    bool secondFlushWasEmpty = false;
    const RelayOutbox::Deposit removeMeanwhile =
        [&](OutboxItem) -> QCoro::Task<DepositStatus> {
      // Tasks are named before they are awaited (GCC 12 and temporaries in co_await).
      const RelayOutbox::Deposit accept = answer(DepositStatus::ok);
      QCoro::Task<OutboxFlushResult> flushing = outbox.flush(accept, /*force=*/true);
      const OutboxFlushResult second = co_await flushing;
      secondFlushWasEmpty = second.sent.isEmpty() && second.dropped.isEmpty();
      QCoro::Task<void> removing = c.removal(outbox);
      co_await removing;
      co_return DepositStatus::retry;
    };
    const OutboxFlushResult result = QCoro::waitFor(outbox.flush(removeMeanwhile, true));
    EXPECT_TRUE(secondFlushWasEmpty) << c.name << ": flush is single-flight";
    EXPECT_TRUE(result.sent.isEmpty() && result.dropped.isEmpty()) << c.name;
    EXPECT_TRUE(outbox.isEmpty()) << c.name;
    EXPECT_FALSE(freshStore.values().contains(keyOf(first))) << c.name;
  }
}

TEST_F(RelayOutboxTest, DropForDeviceKeepsOtherDevices) {
  RelayOutbox outbox(store, clock);
  enqueue(outbox, QStringLiteral("d1"));
  const OutboxItem other = enqueue(outbox, QStringLiteral("d2"));
  enqueue(outbox, QStringLiteral("d1"));
  QCoro::waitFor(outbox.dropForDevice(QStringLiteral("d1")));
  EXPECT_EQ(outbox.items(), QList<OutboxItem>{other});
  EXPECT_EQ(store.values().keys(), QStringList{keyOf(other)});
}

// A send the outbox could not hold waits for room: told once, after the next item that leaves
// the queue, whichever way it leaves; an item that stays makes no room.
TEST_F(RelayOutboxTest, TheRoomMadeCallbackRunsOnceAfterAnItemLeaves) {
  const struct {
    const char* name;
    std::function<void(RelayOutbox&, const OutboxItem&)> act;
    bool roomMade;
  } cases[] = {
      {"removed", [](RelayOutbox& o, const OutboxItem& i) { QCoro::waitFor(o.remove(i.id)); }, true},
      {"deposited", [](RelayOutbox& o, const OutboxItem&) { QCoro::waitFor(o.flush(answer(DepositStatus::ok), true)); }, true},
      {"refused for good",
       [](RelayOutbox& o, const OutboxItem&) { QCoro::waitFor(o.flush(answer(DepositStatus::rejected), true)); }, true},
      {"dropped for its device", [](RelayOutbox& o, const OutboxItem& i) { QCoro::waitFor(o.dropForDevice(i.d)); }, true},
      {"cleared", [](RelayOutbox& o, const OutboxItem&) { QCoro::waitFor(o.clear()); }, true},
      {"to be tried again", [](RelayOutbox& o, const OutboxItem&) { QCoro::waitFor(o.flush(answer(DepositStatus::retry), true)); },
       false},
      {"removed while gone already", [](RelayOutbox& o, const OutboxItem&) { QCoro::waitFor(o.remove(QStringLiteral("nenhum"))); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayOutbox outbox(store, clock);
    const OutboxItem first = enqueue(outbox, QStringLiteral("d1"));
    enqueue(outbox, QStringLiteral("d1"));
    int calls = 0;
    // Told from the event loop: run it until told, within a generous bound.
    const auto settle = [&calls] {
      QDeadlineTimer deadline(10000);
      do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      } while (calls == 0 && !deadline.hasExpired());
    };
    outbox.whenRoomIsMade([&calls] { ++calls; });
    c.act(outbox, first);
    if (c.roomMade) settle();
    else QCoreApplication::processEvents();
    EXPECT_EQ(calls, c.roomMade ? 1 : 0);
    // Whatever leaves next tells it at most once in all.
    QCoro::waitFor(outbox.clear());
    settle();
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(RelayOutboxTest, LimitsEvictTheOldestItems) {
  RelayOutbox outbox(store, clock);
  const OutboxItem oldest = enqueue(outbox, QStringLiteral("d"));
  for (int i = 1; i < RelayOutbox::kMaxItems; ++i) {
    now += 1;
    enqueue(outbox, QStringLiteral("d"));
  }
  ASSERT_EQ(outbox.length(), RelayOutbox::kMaxItems);
  now += 1;
  enqueue(outbox, QStringLiteral("d"));
  EXPECT_EQ(outbox.length(), RelayOutbox::kMaxItems);
  EXPECT_NE(outbox.items()[0].id, oldest.id);
  EXPECT_FALSE(store.values().contains(keyOf(oldest)));

  // An envelope over the character limit by itself is evicted right after its own enqueue.
  RelayOutbox small(store, clock);
  const OutboxItem huge = QCoro::waitFor(small.enqueue(
      QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("x"),
      QString(RelayOutbox::kMaxEnvelopeChars + 1, QLatin1Char('e')), std::nullopt, 60));
  EXPECT_EQ(huge.e.size(), RelayOutbox::kMaxEnvelopeChars + 1);
  EXPECT_TRUE(small.isEmpty());
  EXPECT_FALSE(store.values().contains(keyOf(huge)));
}

// Making room never takes a group change or another copy of the same send: one large send to
// many devices keeps all its copies, and the oldest ordinary item goes instead. What cannot be
// held whole is known before anything is queued.
TEST_F(RelayOutboxTest, RoomIsNeverMadeFromGroupChangesOrTheSendItself) {
  RelayOutbox outbox(store, clock);
  const qint64 quarter = RelayOutbox::kMaxEnvelopeChars / 4;
  const auto add = [&](const char* device, std::optional<QString> ref, bool keep) {
    now += 1;
    return QCoro::waitFor(outbox.enqueue(QStringLiteral("a"), QString::fromLatin1(device), QStringLiteral("x"),
                                         QString(quarter - 10, QLatin1Char('e')), ref, 60, false, keep));
  };
  const OutboxItem change = add("d0", std::nullopt, true);
  const OutboxItem older = add("d1", QStringLiteral("antiga"), false);
  EXPECT_TRUE(outbox.canHold(2, 2 * quarter, QStringLiteral("nova")));
  EXPECT_FALSE(outbox.canHold(4, 4 * quarter, QStringLiteral("nova"))) << "beside the change, three fit at most";

  QList<OutboxItem> send;
  for (const char* device : {"d2", "d3", "d4"}) send.append(add(device, QStringLiteral("nova"), false));
  QStringList left;
  for (const OutboxItem& item : outbox.items()) left.append(item.id);
  EXPECT_EQ(left, (QStringList{change.id, send[0].id, send[1].id, send[2].id}));
  EXPECT_FALSE(store.values().contains(keyOf(older)));

  // A further change is another send: the oldest ordinary item makes room for it.
  const OutboxItem another = add("d5", std::nullopt, true);
  left.clear();
  for (const OutboxItem& item : outbox.items()) left.append(item.id);
  EXPECT_EQ(left, (QStringList{change.id, send[1].id, send[2].id, another.id}));
  EXPECT_TRUE(*parseStrictJson(store.values().value(keyOf(another))) == another.toJson());
  EXPECT_TRUE(another.toJson().value("keep", false));
  EXPECT_FALSE(send[0].toJson().contains("keep"));

  // And it outlives a restart as a change.
  RelayOutbox reloaded(store, clock);
  QCoro::waitFor(reloaded.load());
  // One list: items() makes a new one on each call.
  const QList<OutboxItem> loaded = reloaded.items();
  EXPECT_TRUE(std::any_of(loaded.cbegin(), loaded.cend(),
                          [&](const OutboxItem& item) { return item.id == another.id && item.keep; }));
}

// A store whose every operation takes a while, as a busy database thread does.
class SlowStore : public RatchetStore {
public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    QCoro::Task<void> waiting = pause();
    co_await waiting;
    QCoro::Task<std::optional<QString>> reading = inner.read(key);
    co_return co_await reading;
  }
  QCoro::Task<void> write(QString key, QString value) override {
    QCoro::Task<void> waiting = pause();
    co_await waiting;
    QCoro::Task<void> writing = inner.write(key, value);
    co_await writing;
  }
  QCoro::Task<void> remove(QString key) override {
    QCoro::Task<void> waiting = pause();
    co_await waiting;
    QCoro::Task<void> removing = inner.remove(key);
    co_await removing;
  }
  QCoro::Task<QMap<QString, QString>> readAllWithPrefix(QString prefix) override {
    QCoro::Task<void> waiting = pause();
    co_await waiting;
    QCoro::Task<QMap<QString, QString>> reading = inner.readAllWithPrefix(prefix);
    co_return co_await reading;
  }

  // The devices of the stored items, sorted; "?" for a value that is not an item.
  QStringList devices() const {
    QStringList found;
    for (const QString& value : inner.values()) {
      const std::optional<Json> json = parseStrictJson(value);
      const auto item = json ? OutboxItem::fromJson(*json) : std::nullopt;
      found.append(item ? item->d : QStringLiteral("?"));
    }
    found.sort();
    return found;
  }

  InMemoryRatchetStore inner;

private:
  static QCoro::Task<void> pause() { co_await QCoro::sleepFor(std::chrono::milliseconds(20)); }
};

TEST_F(RelayOutboxTest, PromisedWritesReachTheStoreWhenTheOutboxGoesMeanwhile) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(RelayOutbox&)> step;
    QStringList stored;  // the devices of the stored items afterwards
  };
  const Case cases[] = {
      {"enqueue",
       [](RelayOutbox& o) -> QCoro::Task<void> {
         QCoro::Task<OutboxItem> enqueuing = o.enqueue(
             QStringLiteral("a"), QStringLiteral("d3"), QStringLiteral("x"), QStringLiteral("e"),
             std::nullopt, 60);
         co_await enqueuing;
       },
       {"d1", "d1", "d2", "d3"}},
      {"dropForDevice", [](RelayOutbox& o) { return o.dropForDevice(QStringLiteral("d1")); },
       {"d2"}},
      {"clear", [](RelayOutbox& o) { return o.clear(); }, {}},
      // A load reads the store, then deletes the value that is not an item.
      {"load", [](RelayOutbox& o) { return o.load(); }, {"d1", "d1", "d2"}},
  };
  for (const Case& c : cases) {
    SlowStore slow;
    auto outbox = std::make_unique<RelayOutbox>(slow, clock);
    for (const char* device : {"d1", "d1", "d2"}) {
      QCoro::waitFor(outbox->enqueue(QStringLiteral("a"), QString::fromLatin1(device),
                                     QStringLiteral("x"), QStringLiteral("e"), std::nullopt, 60));
    }
    QCoro::waitFor(slow.inner.write(QStringLiteral("outbox_lixo"), QStringLiteral("{")));

    const auto step = testing::track(c.step(*outbox));
    outbox.reset();  // replaced while the step waits on the store
    ASSERT_TRUE(testing::waitUntil([&] { return step->done; })) << c.name;
    QStringList expected = c.stored;
    if (std::string_view(c.name) != "load") expected.prepend(QStringLiteral("?"));
    EXPECT_EQ(slow.devices(), expected) << c.name;
  }
}

// The store's owner may go with the outbox while a promised write still waits for its turn: the
// write holds the store until it is done.
TEST_F(RelayOutboxTest, APromisedWriteHoldsAStoreWhoseOwnerWent) {
  auto slow = std::make_shared<SlowStore>();
  const std::weak_ptr<SlowStore> watch = slow;
  auto outbox = std::make_unique<RelayOutbox>(std::shared_ptr<RatchetStore>(slow), clock);
  for (const char* device : {"d1", "d2"}) {
    QCoro::waitFor(outbox->enqueue(QStringLiteral("a"), QString::fromLatin1(device), QStringLiteral("x"),
                                   QStringLiteral("e"), std::nullopt, 60));
  }
  const auto step = testing::track(outbox->clear());
  outbox.reset();
  slow.reset();
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(testing::waitUntil([&] { return step->done; }));
  EXPECT_TRUE(testing::waitUntil([&] { return watch.expired(); }));
}

TEST_F(RelayOutboxTest, AnItemRemovedWhileARelayTakesItCountsAsSent) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(RelayOutbox&)> removal;
  };
  const Case cases[] = {
      {"evicted by the limits",
       [this](RelayOutbox& o) -> QCoro::Task<void> {
         now += 1;  // the first item stays the oldest
         for (int i = 0; i < RelayOutbox::kMaxItems; ++i) {
           QCoro::Task<OutboxItem> enqueuing =
               o.enqueue(QStringLiteral("a"), QStringLiteral("d2"), QStringLiteral("x"),
                         QStringLiteral("e"), std::nullopt, 600);
           co_await enqueuing;
         }
       }},
      {"dropped for its device",
       [](RelayOutbox& o) { return o.dropForDevice(QStringLiteral("d1")); }},
  };
  for (const Case& c : cases) {
    InMemoryRatchetStore freshStore;
    RelayOutbox outbox(freshStore, clock);
    const OutboxItem first = QCoro::waitFor(outbox.enqueue(
        QStringLiteral("a"), QStringLiteral("d1"), QStringLiteral("x"), QStringLiteral("e1"),
        QStringLiteral("msg1"), 600));
    const RelayOutbox::Deposit removeThenTake = [&](OutboxItem) -> QCoro::Task<DepositStatus> {
      QCoro::Task<void> removing = c.removal(outbox);
      co_await removing;
      co_return DepositStatus::ok;
    };
    const OutboxFlushResult result = QCoro::waitFor(outbox.flush(removeThenTake, true));
    EXPECT_EQ(result.sent, QList<OutboxItem>{first}) << c.name;
    EXPECT_TRUE(result.dropped.isEmpty()) << c.name;
    EXPECT_FALSE(freshStore.values().contains(keyOf(first))) << c.name;
  }
}

// A send taken up again at start asks which of its copies were told: those that left the queue
// delivered count, by a relay or by other means; those refused or still waiting do not.
TEST_F(RelayOutboxTest, ItTellsWhichCopiesOfASendLeftDelivered) {
  RelayOutbox outbox(store, clock);
  const QString send = QStringLiteral("mudança");
  enqueue(outbox, QStringLiteral("pela-relay"), send);
  const OutboxItem direct = enqueue(outbox, QStringLiteral("direto"), send);
  enqueue(outbox, QStringLiteral("recusado"), send);
  enqueue(outbox, QStringLiteral("esperando"), send);
  QCoro::waitFor(outbox.remove(direct.id));
  QCoro::waitFor(outbox.flush(
      [](OutboxItem item) -> QCoro::Task<DepositStatus> {
        co_return item.d == QStringLiteral("pela-relay")  ? DepositStatus::ok
                  : item.d == QStringLiteral("recusado") ? DepositStatus::rejected
                                                          : DepositStatus::retry;
      },
      /*force=*/true));
  EXPECT_TRUE(outbox.delivered(send, QStringLiteral("pela-relay")));
  EXPECT_TRUE(outbox.delivered(send, QStringLiteral("direto")));
  EXPECT_FALSE(outbox.delivered(send, QStringLiteral("recusado")));
  EXPECT_FALSE(outbox.delivered(send, QStringLiteral("esperando")));
  EXPECT_FALSE(outbox.delivered(QStringLiteral("outra"), QStringLiteral("pela-relay")));
}

TEST_F(RelayOutboxTest, OneDevicesEnvelopesLeaveInTheOrderTheyWereQueued) {
  RelayOutbox outbox(store, clock);
  auto queue = [&](const char* device, const char* envelope) {
    return QCoro::waitFor(outbox.enqueue(QStringLiteral("conta"), QString::fromLatin1(device),
                                         QStringLiteral("x"), QString::fromLatin1(envelope),
                                         std::nullopt, 600));
  };
  // All in one millisecond: the order still is the order of queueing.
  const OutboxItem invite = queue("A", "convite");
  const OutboxItem message = queue("A", "mensagem");
  const OutboxItem other = queue("B", "outro");
  EXPECT_TRUE(outbox.holds(QStringLiteral("A")));

  // The first deposit to A fails once; every other one is taken at once.
  QStringList relay;
  int inviteTries = 0;
  const RelayOutbox::Deposit deposit = [&](OutboxItem item) -> QCoro::Task<DepositStatus> {
    if (item.id == invite.id && inviteTries++ == 0) co_return DepositStatus::retry;
    relay.append(item.d + QLatin1Char(':') + item.e);
    co_return DepositStatus::ok;
  };
  OutboxFlushResult result = QCoro::waitFor(outbox.flush(deposit, /*force=*/true));
  // B is not held up; A's message waits behind its invitation, untried.
  EXPECT_EQ(relay, QStringList{QStringLiteral("B:outro")});
  EXPECT_EQ(result.sent, QList<OutboxItem>{other});
  ASSERT_EQ(outbox.length(), 2);
  EXPECT_EQ(outbox.items()[1], message);
  // The next flush is due when the invitation may go again, not when the message alone would.
  const qint64 retryAt = outbox.items()[0].next;
  EXPECT_EQ(outbox.nextDueAtMs(), std::optional(retryAt));

  // The queue order survives a restart.
  RelayOutbox restarted(store, clock);
  QCoro::waitFor(restarted.load());
  ASSERT_EQ(restarted.length(), 2);
  EXPECT_EQ(restarted.items()[0].id, invite.id);
  EXPECT_EQ(restarted.items()[1].id, message.id);

  now = message.next;  // the message's own time is no reason to go first
  result = QCoro::waitFor(outbox.flush(deposit, false));
  EXPECT_TRUE(result.sent.isEmpty());
  now = retryAt;
  result = QCoro::waitFor(outbox.flush(deposit, false));
  EXPECT_EQ(relay, (QStringList{QStringLiteral("B:outro"), QStringLiteral("A:convite"), QStringLiteral("A:mensagem")}));
  EXPECT_TRUE(outbox.isEmpty());
  EXPECT_FALSE(outbox.holds(QStringLiteral("A")));
}

// Items queued in one millisecond, or after the clock stepped back, get made-up creation times
// ahead of the clock that keep their order; their due times and lifetimes still follow the
// clock, or every later item would wait until the clock caught up with them.
TEST_F(RelayOutboxTest, ItemsQueuedAheadOfTheClockAreStillDueAtOnce) {
  for (const qint64 step : {qint64(0), qint64(-3600000)}) {
    SCOPED_TRACE(step);
    InMemoryRatchetStore fresh;
    RelayOutbox outbox(fresh, clock);
    QStringList first, second;
    auto queue = [&](QStringList& into, const char* device) {
      for (int i = 0; i < 4; ++i) {
        into << QString::fromLatin1(device) + QString::number(i);
        QCoro::waitFor(outbox.enqueue(QStringLiteral("conta"), QString::fromLatin1(device), QStringLiteral("x"),
                                      into.last(), std::nullopt, 600, /*dueNow=*/true));
      }
    };
    queue(first, "A");
    now += step;
    queue(second, "B");
    for (const OutboxItem& item : outbox.items()) EXPECT_EQ(item.exp, item.next + 600000) << item.e.toStdString();
    EXPECT_EQ(outbox.nextDueAtMs(), std::optional(now));

    QStringList relay;
    const RelayOutbox::Deposit deposit = [&](OutboxItem item) -> QCoro::Task<DepositStatus> {
      relay.append(item.e);
      co_return DepositStatus::ok;
    };
    QCoro::waitFor(outbox.flush(deposit, /*force=*/false));
    // A's items were due at the time the clock then showed; B's are due now.
    EXPECT_EQ(relay, step == 0 ? first + second : second);
    EXPECT_EQ(outbox.length(), step == 0 ? 0 : 4);
    now -= step;
  }
}

TEST(OutboxItemTest, ReadsOnlyWellFormedItems) {
  const char* good = R"({"id":"i","a":"a","d":"d","x":"x","e":"e","c":1,"exp":2})";
  const auto item = OutboxItem::fromJson(*parseStrictJson(std::string_view(good)));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->n, 0);
  EXPECT_EQ(item->next, 0);
  for (const char* bad : {
           R"({"id":"i","a":"a","d":"d","x":"x","e":"e","c":1})",
           R"({"id":"i","a":"a","d":"d","x":"x","e":"e","c":"1","exp":2})",
           R"({"id":"i","a":"a","d":"d","x":"x","e":"e","c":1,"exp":2,"ref":5})",
           R"({"id":"i","a":"a","d":"d","x":"x","e":"e","c":1,"exp":2,"n":1.5})",
           R"({"id":"i","a":"a","d":"d","x":7,"e":"e","c":1,"exp":2})",
           R"({"id":"i","a":"a","d":"d","x":"x","e":"e","c":1,"exp":2,"keep":1})",
       }) {
    EXPECT_FALSE(OutboxItem::fromJson(*parseStrictJson(std::string_view(bad))).has_value()) << bad;
  }
}

}  // namespace
}  // namespace brindamel
