// The mailbox push socket against a real relay: delivery, acknowledgement over the socket,
// presence, and the reconnection back-off run on hand-fired timers.
#include "network/mailbox_client.h"
#include "network_test_support.h"

#include <QCryptographicHash>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::ManualTimers;
using testing::RelayProcess;
using testing::TestDevice;
using testing::waitUntil;
using Repeat = PushTimerSource::Repeat;

// Hashes the decoded bytes, not the hex text: a token of 64 digits is 32 bytes, and the digest is
// again 64 digits. The subscriber publishes this hash, while the asker presents the token itself.
QString presenceHashOf(const QString& tokenHex) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromHex(tokenHex.toLatin1()), QCryptographicHash::Sha256)
          .toHex());
}

class PushSocketTest : public ::testing::Test {
protected:
  // Runs after the test body has returned, so its clients are already destroyed and the deletions
  // they posted can be carried out.
  void TearDown() override { testing::drainDeletions(); }
};

TEST_F(PushSocketTest, PushesDepositsAndAcknowledgesOverTheSocket) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  TestDevice device;
  ManualTimers timers;
  // Only the owner runs on hand-fired timers; the sender never subscribes and just deposits and
  // fetches.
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
  // A ping is answered with "pong", which ends the wait for it and changes nothing else.
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));
  // Checked before the event loop turns again, so the pong cannot have been read yet and the wait
  // must still be pending.
  EXPECT_EQ(timers.pending(Repeat::once), QList<int>{int(MailboxClient::kPongTimeout.count())});
  EXPECT_TRUE(waitUntil([&] { return timers.pending(Repeat::once).isEmpty(); }));

  // Acknowledged over the open socket: the relay forgets it.
  QCoro::waitFor(owner.ack({pushed[0].id}, device.mailboxId, device.pubHex, device.signer()));
  // The relay may not have handled the acknowledgement when ack returns, so the fetch is repeated
  // until the mailbox is empty.
  ASSERT_TRUE(waitUntil([&] {
    return QCoro::waitFor(sender.fetchPending(device.mailboxId, device.pubHex, device.signer()))
        .isEmpty();
  }));
  EXPECT_TRUE(owner.connected());

  owner.unsubscribe();
  EXPECT_FALSE(owner.connected());
  // Covers the periodic ping as well as one-shot timers: unsubscribing must leave nothing that
  // could fire later.
  EXPECT_EQ(timers.liveCount(), 0);
  EXPECT_EQ(statuses, QList<bool>{true});  // unsubscribing reports nothing
}

TEST_F(PushSocketTest, PresenceFollowsWhatTheSocketPublishes) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  const QString token = QString(64, QLatin1Char('7'));

  // In each case the socket is connected, so the expected answer depends on what was published and
  // not on the connection alone.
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
    // A new device per case gives a new mailbox, so presence from an earlier case cannot affect
    // this one.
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
    // An optional holding false means "offline" and differs from nullopt, which means the relay
    // gave no usable answer.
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

  // The signer reads this by reference on each call, so flipping it changes the next attempt
  // without a new subscribe.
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

  // Waits for the refused attempt's reconnection timer (its handshake deadline gone) and
  // returns its delay.
  const int handshake = int(MailboxClient::kHandshakeTimeout.count());
  // The handshake deadline is a one-shot timer too, so it has to be told apart by its length. That
  // works because no back-off delay here (2, 4, 8, 16 or 30) equals its 15 seconds. A timeout, or
  // anything but exactly one timer, gives -1, which fails the comparison in the caller.
  auto nextWait = [&]() -> int {
    if (!waitUntil([&] {
          const QList<int> once = timers.pending(Repeat::once);
          return !once.isEmpty() && !once.contains(handshake);
        })) {
      return -1;
    }
    const QList<int> waits = timers.pending(Repeat::once);
    return waits.size() == 1 ? waits[0] : -1;
  };

  client.subscribe(subscription);
  QList<int> waits;
  // A round reads the delay of the attempt that just failed, then fires the timer to start the
  // next one. With the attempt made by subscribe that is seven attempts for six rounds, hence
  // seven down reports below.
  for (int failure = 0; failure < 6; ++failure) {
    waits.append(nextWait());
    ASSERT_TRUE(timers.fireOnly(Repeat::once));
  }
  // The delay doubles from 2 up to 16; the next step would be 32 and is capped at 30.
  EXPECT_EQ(waits, (QList<int>{2, 4, 8, 16, 30, 30}));
  // Each refused attempt reports the socket down exactly once.
  EXPECT_TRUE(waitUntil([&] { return downReports == 7; })) << downReports;

  // A new subscribe connects at once, but keeps the back-off a failing relay earned.
  client.subscribe(subscription);
  // Had subscribing reset the back-off, this would be 2.
  EXPECT_EQ(nextWait(), 30);

  signCorrectly = true;
  ASSERT_TRUE(timers.fireOnly(Repeat::once));
  ASSERT_TRUE(waitUntil([&] { return client.connected(); }));
  // Open: the handshake deadline is gone with the reconnection.
  EXPECT_TRUE(timers.pending(Repeat::once).isEmpty());

  // The relay goes away: the socket that had opened starts the sequence over.
  relay.kill();
  // Back to 2 from 30, because the connection in between did open.
  EXPECT_EQ(nextWait(), 2);
  EXPECT_FALSE(client.connected());

  client.unsubscribe();
  // The reconnection just scheduled must be cancelled as well.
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
  // Without a signature there is neither an attempt nor a retry: no handshake deadline and no
  // back-off timer were started.
  EXPECT_EQ(timers.liveCount(), 0);
}

// A push socket server that sends what the test says and never answers a "ping".
class QuietPushServer {
public:
  QuietPushServer() : _server(QStringLiteral("quieto"), QWebSocketServer::NonSecureMode) {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QWebSocketServer::newConnection, &_server, [this] {
      while (QWebSocket* socket = _server.nextPendingConnection()) {
        // Makes the server the owner, so accepted sockets are deleted with it at the latest.
        socket->setParent(&_server);
        _sockets.append(socket);
      }
    });
  }
  QString url() const {
    return QStringLiteral("http://127.0.0.1:") + QString::number(_server.serverPort());
  }
  // The most recently accepted socket; null before the first connection, or once that socket has
  // been deleted, which the QPointer notices.
  QWebSocket* socket() const { return _sockets.isEmpty() ? nullptr : _sockets.back().data(); }

private:
  QWebSocketServer _server;
  QList<QPointer<QWebSocket>> _sockets;
};

// The callbacks keep the raw pointers, so both lists must be alive whenever the client reports.
// With null batches, envelopes are ignored.
PushSubscription subscriptionFor(const TestDevice& device, QList<bool>* statuses,
                                 QList<QList<RelayEnvelope>>* batches = nullptr) {
  PushSubscription subscription;
  subscription.mailboxId = device.mailboxId;
  subscription.pubHex = device.pubHex;
  subscription.signer = device.signer();
  subscription.onStatus = [statuses](bool up) { statuses->append(up); };
  subscription.onEnvelopes = [batches](const QList<RelayEnvelope>& batch) {
    if (batches) batches->append(batch);
  };
  return subscription;
}

// Builds a frame with a single envelope by joining text. Nothing is escaped, so id and payload
// must not contain quotes, backslashes or control characters.
QString framesOf(const QString& id, const QString& payload) {
  return QStringLiteral(R"({"type":"envelopes","envelopes":[{"id":")") + id +
         QStringLiteral(R"(","payload":")") + payload + QStringLiteral(R"(","created_at":1}]})");
}

TEST_F(PushSocketTest, ASocketThatNeverOpensTimesOut) {
  // Accepts the connection, never answers the upgrade.
  testing::CannedHttpServer silent([](const QByteArray&, const QByteArray&) {
    return std::optional<testing::CannedHttpServer::Answer>();
  });
  TestDevice device;
  ManualTimers timers;
  MailboxClient client(silent.url(), timers);
  QList<bool> statuses;
  // Installed before subscribing, so that the time-out message checked at the end is captured.
  testing::LogCapture log;
  client.subscribe(subscriptionFor(device, &statuses));
  // The server counts a request once its head has arrived in full, so from here the client is
  // waiting for an upgrade answer that never comes.
  ASSERT_TRUE(waitUntil([&] { return silent.requests() == 1; }));
  EXPECT_EQ(timers.pending(Repeat::once), QList<int>{15});

  ASSERT_TRUE(timers.fireOnly(Repeat::once, 15));
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(statuses, QList<bool>{false});
  // The list holds only this timer, so the 15-second deadline is gone and a time-out enters the
  // back-off like any other first failure.
  EXPECT_EQ(timers.pending(Repeat::once), QList<int>{2});  // the next attempt
  EXPECT_TRUE(
      log.lines().contains(QStringLiteral("[Relay] WebSocket não conectou: tempo esgotado")));
}

TEST_F(PushSocketTest, ASocketThatAnswersNoPingCountsAsClosed) {
  QuietPushServer server;
  TestDevice device;
  ManualTimers timers;
  MailboxClient client(server.url(), timers);
  QList<bool> statuses;
  client.subscribe(subscriptionFor(device, &statuses));
  ASSERT_TRUE(waitUntil([&] { return client.connected(); }));

  // A frame after the ping is an answer; the next ping waits again.
  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));
  EXPECT_EQ(timers.pending(Repeat::once), QList<int>{20});
  // Deliberately not a "pong": a frame of another type ends the wait as well.
  server.socket()->sendTextMessage(QStringLiteral(R"({"type":"hello"})"));
  ASSERT_TRUE(waitUntil([&] { return timers.pending(Repeat::once).isEmpty(); }));

  ASSERT_TRUE(timers.fireOnly(Repeat::periodic));
  // This time nothing was sent after the ping, so firing the 20-second wait stands for a silent
  // peer and must drop the socket.
  ASSERT_TRUE(timers.fireOnly(Repeat::once, 20));
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(statuses, (QList<bool>{true, false}));
  EXPECT_EQ(timers.pending(Repeat::once), QList<int>{2});
  EXPECT_TRUE(timers.pending(Repeat::periodic).isEmpty());  // no more pings on it
}

TEST_F(PushSocketTest, AFrameLargerThanAFetchAnswerIsNotRead) {
  QuietPushServer server;
  TestDevice device;
  ManualTimers timers;
  MailboxClient client(server.url(), timers);
  QList<bool> statuses;
  QList<QList<RelayEnvelope>> batches;
  client.subscribe(subscriptionFor(device, &statuses, &batches));
  ASSERT_TRUE(waitUntil([&] { return client.connected(); }));

  // The payload alone already has the maximum size, so the JSON around it pushes the frame over
  // the limit.
  const QString payload(MailboxClient::kMaxEnvelopeAnswerBytes, QLatin1Char('p'));
  server.socket()->sendTextMessage(framesOf(QStringLiteral("1"), payload));
  // A frame this large takes a while to cross a loaded machine before the client refuses it.
  ASSERT_TRUE(waitUntil([&] { return !client.connected(); }, std::chrono::seconds(60)));
  EXPECT_EQ(statuses, (QList<bool>{true, false}));
  // The frame must be refused before its envelope reaches the callback.
  EXPECT_TRUE(batches.isEmpty());
}

TEST_F(PushSocketTest, LargeFramesAreReadOnAWorkerInOrder) {
  QuietPushServer server;
  TestDevice device;
  ManualTimers timers;
  MailboxClient client(server.url(), timers);
  QList<bool> statuses;
  QList<QList<RelayEnvelope>> batches;
  client.subscribe(subscriptionFor(device, &statuses, &batches));
  ASSERT_TRUE(waitUntil([&] { return client.connected(); }));

  // Twice the inline limit sends this frame to a worker, while the short "pequeno" frame stays
  // well under it.
  const QString large(2 * kInlineEnvelopeBytes, QLatin1Char('g'));
  {
    // Must exist before the frames are sent, or a free worker could read the large one at once.
    // The end of this block releases the workers.
    testing::BusyWorkers busy;
    server.socket()->sendTextMessage(framesOf(QStringLiteral("1"), large));
    server.socket()->sendTextMessage(framesOf(QStringLiteral("2"), QStringLiteral("pequeno")));
    // The small frame waits behind the large one, which waits for a worker.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    // The wait above can only time out; its purpose is to turn the event loop for 300 ms, so that
    // the frames have time to arrive before this check.
    EXPECT_TRUE(batches.isEmpty());
    EXPECT_TRUE(client.connected());
  }
  ASSERT_TRUE(waitUntil([&] { return batches.size() == 2; }));
  // The order of sending is kept, although the small frame needed no worker and could have been
  // read first.
  EXPECT_EQ(batches[0], (QList<RelayEnvelope>{{QStringLiteral("1"), large}}));
  EXPECT_EQ(batches[1], (QList<RelayEnvelope>{{QStringLiteral("2"), QStringLiteral("pequeno")}}));
}

}  // namespace
}  // namespace brindamel
