// The relay pool over three real relays: one that takes deposits, one that refuses them for good
// (its envelope limit) and one that asks to retry (it wants a token nobody has).
#include "network/relay_pool.h"
#include "network_test_support.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::RelayProcess;
using testing::TestDevice;
using testing::waitUntil;

// gtest builds a new fixture for every test, so each test starts its own three relay processes and
// its own device, and no envelope or socket carries over from one test to the next.
class RelayPoolTest : public ::testing::Test {
protected:
  // The pools are locals of the test bodies, so they are already gone here, while the relays and
  // the device still exist.
  void TearDown() override { testing::drainDeletions(); }

  RelayProcess accepting;
  // The deposit test's envelope is 15 bytes long, well over this limit of 4, so this relay turns
  // it down.
  RelayProcess refusing{{QStringLiteral("--max-envelope-bytes"), QStringLiteral("4")}};
  RelayProcess retrying{{QStringLiteral("--deposit-token"), QStringLiteral("ninguem-tem")}};
  TestDevice device;

  RelayRef ref(const RelayProcess& relay) { return RelayRef(relay.url()); }
  // Counts through a client of its own, not through the pool under test. Fetching leaves the
  // envelopes where they are: the count of 1 is read again after later cases.
  int waitingAt(const RelayProcess& relay) {
    MailboxClient client(relay.url());
    return int(QCoro::waitFor(client.fetchPending(device.mailboxId, device.pubHex, device.signer()))
                   .size());
  }
};

TEST_F(RelayPoolTest, DepositFallsOverOnlyWhileRelaysAskToRetry) {
  ASSERT_TRUE(accepting.started() && refusing.started() && retrying.started());
  RelayPool pool;
  const QString envelope = QStringLiteral("envelope selado");

  struct Case {
    const char* name;
    QList<RelayRef> relays;
    DepositStatus expected;
    // The cases share one mailbox, so this is a running total: 0 after the first, 1 after the
    // second, and still 1 when the later ones add nothing.
    int landedAtAccepting;  // how many envelopes the accepting relay holds afterwards
  };
  // The order matters because of that total. The third case shows that a deposit tries at most
  // three relays: the accepting one stands fourth and its count stays at 1.
  const Case cases[] = {
      {"retry, then refused: the third is never asked",
       {ref(retrying), ref(refusing), ref(accepting)}, DepositStatus::rejected, 0},
      {"retry, then accepted", {ref(retrying), ref(accepting), ref(refusing)}, DepositStatus::ok, 1},
      {"only a fourth relay would take it",
       {ref(retrying), ref(retrying), ref(retrying), ref(accepting)}, DepositStatus::retry, 1},
      {"no relay at all", {}, DepositStatus::retry, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QCoro::waitFor(pool.deposit(c.relays, device.mailboxId, envelope, 600)), c.expected)
        << c.name;
    EXPECT_EQ(waitingAt(accepting), c.landedAtAccepting) << c.name;
  }
}

TEST_F(RelayPoolTest, TracksWhichListenedRelaysAreDown) {
  ASSERT_TRUE(accepting.started() && retrying.started() && refusing.started());
  QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
  RelayPool pool;
  // The lambda reads now by reference, so assigning to now later in the test moves the pool's
  // clock.
  pool.setClockForTesting([&] { return now; });

  // A relay that is gone stays down; its socket keeps retrying in the background.
  QString deadUrl;
  {
    // Starting a real relay and letting the scope end it gives a well-formed URL at which nothing
    // answers.
    RelayProcess gone;
    ASSERT_TRUE(gone.started());
    deadUrl = gone.url();
  }
  // No signature until the test allows it, so the accepting relay's socket opens on cue.
  bool canSign = false;
  // Without a signature the accepting relay's socket cannot open, so the state just after listen
  // can be checked without a race. canSign is read at each call, so setting it later takes effect
  // in the same signer.
  const MailboxSigner signer = [&, inner = device.signer()](const QString& text) {
    return canSign ? inner(text) : std::nullopt;
  };
  QList<QPair<QString, bool>> reported;
  const auto onStatus = [&](const QString& url, bool up) { reported.append({url, up}); };

  const QList<RelayRef> four = {ref(accepting), RelayRef(deadUrl), ref(retrying), ref(refusing)};
  // The pool listens to the first three relays at most, so the fourth, refusing, gets no row.
  pool.listen(four, false, device.mailboxId, {}, onStatus, std::nullopt, device.pubHex, signer);
  ASSERT_EQ(pool.statuses().size(), 3);
  EXPECT_EQ(pool.listening().size(), 3);
  EXPECT_FALSE(pool.anyConnected());
  // Nothing has connected yet, so the time counts from the call to listen.
  EXPECT_EQ(pool.allDownSince(), std::optional(now));

  canSign = true;
  const QDateTime firstListen = now;
  // Moving the clock by 60 seconds tells a kept time from a restarted one: the dead relay must
  // still report firstListen, not now.
  now = now.addSecs(60);
  // Listening again without the third relay: the others are resubscribed and keep the time
  // since which they have been down; the dropped one is forgotten.
  pool.listen({ref(accepting), RelayRef(deadUrl)}, false, device.mailboxId, {}, onStatus,
              std::nullopt, device.pubHex, signer);
  ASSERT_TRUE(waitUntil([&] { return pool.anyConnected(); }));
  EXPECT_TRUE(reported.contains(QPair<QString, bool>(accepting.url(), true)));
  const QList<RelayConnectionStatus> rows = pool.statuses();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_TRUE(rows[0].connected);
  EXPECT_EQ(rows[0].downSince, std::nullopt);
  EXPECT_FALSE(rows[1].connected);
  EXPECT_EQ(rows[1].downSince, std::optional(firstListen));
  // One open socket is enough to end the time in which all were down.
  EXPECT_EQ(pool.allDownSince(), std::nullopt);

  // Only the relay without an open socket is fetched from.
  MailboxClient sender(accepting.url());
  // This envelope waits at the connected relay, so it would show up in the fetch below if that
  // relay were asked too.
  ASSERT_EQ(QCoro::waitFor(sender.depositDetailed(device.mailboxId, QStringLiteral("x"),
                                                  std::nullopt, 600)),
            DepositStatus::ok);
  const auto fetched =
      QCoro::waitFor(pool.fetchPendingFromDisconnected(device.mailboxId, device.pubHex, signer));
  // A relay that cannot be reached still gets its key, with an empty list.
  EXPECT_EQ(fetched.keys(), QStringList{deadUrl});
  EXPECT_TRUE(fetched.value(deadUrl).isEmpty());

  pool.stopListening();
  EXPECT_TRUE(pool.statuses().isEmpty());
  // With no rows left there is nothing to be down, so the empty value here does not mean that a
  // relay is connected.
  EXPECT_EQ(pool.allDownSince(), std::nullopt);
  // The callbacks refer to locals declared after pool, which are destroyed before it, so the pool
  // is closed while they still exist.
  pool.close();
}

TEST_F(RelayPoolTest, PresenceTakesTheFirstAnswer) {
  ASSERT_TRUE(accepting.started());
  QString deadUrl;
  {
    RelayProcess gone;
    ASSERT_TRUE(gone.started());
    deadUrl = gone.url();
  }
  RelayPool pool;
  const QString token = QString(64, QLatin1Char('a'));
  // The dead relay gives no answer, so the result comes from the second one. An optional holding
  // false is an answer; an empty one means that no relay gave any.
  EXPECT_EQ(QCoro::waitFor(pool.presence({RelayRef(deadUrl), ref(accepting)}, device.mailboxId,
                                         token)),
            std::optional(false));
  EXPECT_EQ(QCoro::waitFor(pool.presence({RelayRef(deadUrl)}, device.mailboxId, token)),
            std::nullopt);
}

// An empty optional leaves the request unanswered, so whatever is sent to this server stays
// pending.
std::optional<testing::CannedHttpServer::Answer> neverAnswer(const QByteArray&, const QByteArray&) {
  return std::nullopt;
}

class RelayPoolCloseTest : public ::testing::Test {
protected:
  void TearDown() override { testing::drainDeletions(); }
  testing::CannedHttpServer silent{neverAnswer};
  TestDevice device;
};

TEST_F(RelayPoolCloseTest, RequestsWaitingAtCloseEndAtOnce) {
  RelayPool pool;
  const RelayRef relay(silent.url());
  pool.listen({relay}, false, device.mailboxId, {}, {}, std::nullopt, device.pubHex,
              device.signer());
  // track starts the task without waiting for it, so the deposit, the presence query and the fetch
  // are all under way together when the pool closes.
  const auto deposited =
      testing::track(pool.deposit({relay}, device.mailboxId, QStringLiteral("x"), 60));
  const auto online =
      testing::track(pool.presence({relay}, device.mailboxId, QString(64, QLatin1Char('a'))));
  // The silent server never completes the socket's upgrade, so the relay counts as disconnected
  // and is fetched from.
  const auto fetched = testing::track(
      pool.fetchPendingFromDisconnected(device.mailboxId, device.pubHex, device.signer()));
  // The push socket's upgrade and the three requests.
  ASSERT_TRUE(waitUntil([&] { return silent.requests() == 4; }));

  pool.close();
  // A single pass of the event loop has to be enough for all three to finish; there is no waiting
  // for a timeout.
  QCoreApplication::processEvents();
  EXPECT_TRUE(deposited->done);
  EXPECT_EQ(deposited->value, DepositStatus::retry);
  EXPECT_TRUE(online->done && !online->value);
  EXPECT_TRUE(fetched->done);
  EXPECT_TRUE(fetched->value.value(relay.u()).isEmpty());
}

TEST_F(RelayPoolCloseTest, ManyRelaysShareOneHttpThread) {
  // Taken before the pool exists, so that the pool's own threads count in the difference.
  const int before = testing::threadCount();
  RelayPool pool;
  QList<std::shared_ptr<testing::Outcome<DepositStatus>>> deposits;
  for (int i = 0; i < 40; ++i) {
    // Each path makes a different relay URL, so the pool sees 40 relays although one server stands
    // behind them.
    const RelayRef relay(silent.url() + QStringLiteral("/r") + QString::number(i));
    deposits.append(
        testing::track(pool.deposit({relay}, device.mailboxId, QStringLiteral("x"), 60)));
  }
  ASSERT_TRUE(waitUntil([&] { return silent.requests() >= 1; }));
  // The condition is never true, so this simply lets 200 milliseconds pass for further threads to
  // appear.
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  // At most 4 new threads are allowed, where one thread for each relay would add 40.
  EXPECT_LT(testing::threadCount() - before, 5);

  pool.close();
  QCoreApplication::processEvents();
  for (const auto& deposit : deposits) {
    EXPECT_TRUE(deposit->done);
    EXPECT_EQ(deposit->value, DepositStatus::retry);
  }
}

}  // namespace
}  // namespace brindamel
