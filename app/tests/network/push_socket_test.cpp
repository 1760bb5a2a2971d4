// The mailbox push socket against a real relay: delivery, acknowledgement over the socket,
// presence, and the reconnection back-off run on hand-fired timers.
#include "network/mailbox_client.h"
#include "network_test_support.h"

#include <QCryptographicHash>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::ManualTimers;
using testing::RelayProcess;
using testing::TestDevice;
using testing::waitUntil;
using Repeat = PushTimerSource::Repeat;

QString presenceHashOf(const QString& tokenHex) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromHex(tokenHex.toLatin1()), QCryptographicHash::Sha256)
          .toHex());
}

class PushSocketTest : public ::testing::Test {
protected:
  void TearDown() override { testing::drainDeletions(); }
};

TEST_F(PushSocketTest, PushesDepositsAndAcknowledgesOverTheSocket) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  TestDevice device;
  ManualTimers timers;
  MailboxClient owner(relay.url(), timers);
  MailboxClient sender(relay.url());

  QList<RelayEnvelope> pushed;
  QList<bool> statuses;
  PushSubscription subscription;
  subscription.mailboxId = device.mailboxId;
  subscription.pubHex = device.pubHex;
  subscription.signer = device.signer();
  subscription.onEnvelopes = [&](const QList<RelayEnvelope>& batch) { pushed += batch; };
  subscription.onStatus = [&](bool up) { statuses.append(up); };
  owner.subscribe(subscription);
  ASSERT_TRUE(waitUntil([&] { return owner.connected(); }));
  EXPECT_EQ(statuses, QList<bool>{true});
  EXPECT_EQ(timers.pending(Repeat::periodic), QList<int>{45});  // the ping

  ASSERT_EQ(QCoro::waitFor(sender.depositDetailed(device.mailboxId, QStringLiteral("olá"),
                                                  std::nullopt, 600)),
            DepositStatus::ok);
  ASSERT_TRUE(waitUntil([&] { return !pushed.isEmpty(); }));
  EXPECT_EQ(pushed[0].payload, QStringLiteral("olá"));
  // A ping is answered with "pong", which changes nothing.
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));

  // Acknowledged over the open socket: the relay forgets it.
  QCoro::waitFor(owner.ack({pushed[0].id}, device.mailboxId, device.pubHex, device.signer()));
  ASSERT_TRUE(waitUntil([&] {
    return QCoro::waitFor(sender.fetchPending(device.mailboxId, device.pubHex, device.signer()))
        .isEmpty();
  }));
  EXPECT_TRUE(owner.connected());

  owner.unsubscribe();
  EXPECT_FALSE(owner.connected());
  EXPECT_EQ(timers.liveCount(), 0);
  EXPECT_EQ(statuses, QList<bool>{true});  // unsubscribing reports nothing
}

TEST_F(PushSocketTest, PresenceFollowsWhatTheSocketPublishes) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  const QString token = QString(64, QLatin1Char('7'));

  struct Case {
    const char* name;
    bool hidePresence;
    bool withHash;
    bool online;
  };
  const Case cases[] = {
      {"shown", false, true, true},
      {"hidden although a hash exists", true, true, false},
      {"no hash", false, false, false},
  };
  for (const Case& c : cases) {
    TestDevice device;
    MailboxClient owner(relay.url());
    MailboxClient asker(relay.url());
    PushSubscription subscription;
    subscription.hidePresence = c.hidePresence;
    subscription.mailboxId = device.mailboxId;
    subscription.pubHex = device.pubHex;
    subscription.signer = device.signer();
    if (c.withHash) subscription.presenceHash = presenceHashOf(token);
    owner.subscribe(subscription);
    ASSERT_TRUE(waitUntil([&] { return owner.connected(); })) << c.name;
    EXPECT_EQ(QCoro::waitFor(asker.presence(device.mailboxId, token)), std::optional(c.online))
        << c.name;
  }

  // A token the relay refuses (400) gives no answer.
  MailboxClient asker(relay.url());
  EXPECT_EQ(QCoro::waitFor(asker.presence(TestDevice().mailboxId, QStringLiteral("nao-hex"))),
            std::nullopt);
}

TEST_F(PushSocketTest, ReconnectsWithDoublingBackoffResetByAnOpenSocket) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  TestDevice device;
  ManualTimers timers;
  MailboxClient client(relay.url(), timers);

  bool signCorrectly = false;
  int downReports = 0;
  PushSubscription subscription;
  subscription.mailboxId = device.mailboxId;
  subscription.pubHex = device.pubHex;
  // While signing wrongly, the relay refuses every socket.
  subscription.signer = [&, good = device.signer(), bad = device.wrongSigner()](const QString& t) {
    return signCorrectly ? good(t) : bad(t);
  };
  subscription.onStatus = [&](bool up) {
    if (!up) ++downReports;
  };

  // Waits for the refused attempt's reconnection timer and returns its delay.
  auto nextWait = [&]() -> int {
    if (!waitUntil([&] { return !timers.pending(Repeat::once).isEmpty(); })) return -1;
    const QList<int> waits = timers.pending(Repeat::once);
    return waits.size() == 1 ? waits[0] : -1;
  };

  client.subscribe(subscription);
  QList<int> waits;
  for (int failure = 0; failure < 6; ++failure) {
    waits.append(nextWait());
    ASSERT_TRUE(timers.fireOnly(Repeat::once));
  }
  EXPECT_EQ(waits, (QList<int>{2, 4, 8, 16, 30, 30}));
  // Each refused attempt reports the socket down exactly once.
  EXPECT_TRUE(waitUntil([&] { return downReports == 7; })) << downReports;

  // A new subscribe connects at once, but keeps the back-off a failing relay earned.
  client.subscribe(subscription);
  EXPECT_EQ(nextWait(), 30);

  signCorrectly = true;
  ASSERT_TRUE(timers.fireOnly(Repeat::once));
  ASSERT_TRUE(waitUntil([&] { return client.connected(); }));
  EXPECT_TRUE(timers.pending(Repeat::once).isEmpty());

  // The relay goes away: the socket that had opened starts the sequence over.
  relay.kill();
  EXPECT_EQ(nextWait(), 2);
  EXPECT_FALSE(client.connected());

  client.unsubscribe();
  EXPECT_EQ(timers.liveCount(), 0);
}

TEST_F(PushSocketTest, ASignerThatCannotSignLeavesTheSocketClosed) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  ManualTimers timers;
  MailboxClient client(relay.url(), timers);
  PushSubscription subscription;
  subscription.mailboxId = TestDevice().mailboxId;
  subscription.signer = [](const QString&) { return std::optional<QString>(); };
  client.subscribe(subscription);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(timers.liveCount(), 0);
}

}  // namespace
}  // namespace brindamel
