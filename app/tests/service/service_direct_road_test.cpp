// The incoming road on the direct path: the service's own transport, on this machine, takes
// envelopes from a test sender; its acknowledgement must come only once what the envelope changed
// is saved, since the sender drops its copy on it.
#include "service_fixture.h"

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTimer>
#include <QUdpSocket>

#include "database/app_database.h"
#include "database/brindamel_repository.h"
#include "network/p2p_tcp_stream.h"
#include "network/p2p_transport.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"

namespace brindamel::testing {
namespace {

class DirectRoadTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The process-wide vault installs itself when first used; made now, it cannot take over from
    // this test's vault half-way through a test, where every save would then fail.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
    // The beacon port is held here, so the transport opens no beacon socket and sends no beacon:
    // nothing leaves 127.0.0.1.
    ASSERT_TRUE(beaconHolder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    P2PTransportOptions options;
    options.beaconPort = beaconHolder.localPort();
    options.voipPort = 0;
    options.stunServers = {};
    options.interfaceAddresses = [] { return QList<QHostAddress>{}; };
    options.probeTargets = [](const QList<QHostAddress>&) { return QList<QHostAddress>{}; };
    BrindamelServiceProtocol::setDirectTransportForTesting(options);
  }
  void TearDown() override {
    ServiceTest::TearDown();
    BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  }

  // Starts the service with `other` as its contact Ana.
  void startWithContact() {
    startService();
    ASSERT_TRUE(service->transport) << "the direct transport did not start";
    addKnownContact(other, QStringLiteral("Ana"));
  }

  QString chat(const QString& id, const QString& text) const {
    const Json payload = Json{{"message_id", toUtf8(id)}, {"text", toUtf8(text)}};
    return other.seal(Json{{"type", "chat"}, {"payload", toUtf8(toJsonText(payload))}},
                      service->deviceKeys->x25519PublicHex);
  }

  // Hands `envelope` to the service's TCP server as `other`'s device does, and stores the reply
  // (nullopt when none came) in `reply`.
  QCoro::Task<void> deliver(QString envelope, std::optional<std::optional<QByteArray>>& reply) {
    Json frame = Json::object();
    frame["type"] = "v2";
    frame["sender_pubkey"] = toUtf8(other.device.x25519PublicHex);
    frame["envelope"] = toUtf8(envelope);
    TcpExchange exchange;
    exchange.host = QHostAddress::LocalHost;
    exchange.port = service->transport->tcpPort();
    exchange.request = toJsonText(frame).toUtf8();
    exchange.reply = TcpExchange::Reply::untilClosed;
    // Far longer than a sender waits: the point is when the reply comes, not whether in time.
    exchange.replyTimeout = std::chrono::seconds(60);
    auto running = runTcpExchange(std::move(exchange));
    reply = co_await std::move(running);
  }
  QByteArray deliverNow(const QString& envelope) {
    std::optional<std::optional<QByteArray>> reply;
    await(deliver(envelope, reply));
    return reply && *reply ? **reply : QByteArray("<sem resposta>");
  }

  // Whether `reply` is the service's signed acknowledgement of `envelope`.
  bool isAcknowledgement(const QByteArray& reply, const QString& envelope) const {
    if (!reply.startsWith('1')) return false;
    const QByteArray digest = QCryptographicHash::hash(envelope.toUtf8(), QCryptographicHash::Sha256).toHex();
    return BrindamelFFI::instance().verifySignature(service->deviceKeys->deviceId,
                                                    P2PTransport::directAckMessage(QString::fromLatin1(digest)),
                                                    QString::fromLatin1(reply.mid(1)));
  }

  // Whether the message is in the database, not only in memory.
  bool stored(const QString& messageId) {
    const std::vector<MessageRecord> records =
        await(service->repository->database()->getPaginatedMessages(other.account()));
    const QString row = BrindamelRepository::messageRowId(other.account(), messageId);
    return std::any_of(records.begin(), records.end(), [&](const MessageRecord& r) { return r.id == row; });
  }

  QUdpSocket beaconHolder;
  OtherAccount other;
};

// The transport takes packets only once the account is read: one judged against contacts, groups
// and their membership not loaded yet would meet an account that knows nobody.
TEST_F(DirectRoadTest, TheTransportStartsOnlyOnceContactsAndGroupsAreLoaded) {
  startWithContact();
  if (HasFatalFailure()) return;
  await(service->persistence()._saveContacts());
  ASSERT_TRUE(await(service->groupsPart().createGroup(QStringLiteral("Turma"), {other.account()}, std::nullopt)));
  stopService();

  std::optional<std::pair<qsizetype, qsizetype>> loadedAtStart;  // (contacts, groups)
  startService(/*withIdentity=*/false, [&](BrindamelService& started) {
    BrindamelService* watched = &started;
    auto* poll = new QTimer(watched);
    poll->setInterval(0);
    QObject::connect(poll, &QTimer::timeout, watched, [&loadedAtStart, watched, poll] {
      if (!watched->transport) return;
      loadedAtStart = std::make_pair(watched->contactsByKey.size(), watched->groupsById.size());
      poll->stop();
    });
    poll->start();
  });
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(loadedAtStart) << "the direct transport did not start";
  EXPECT_EQ(loadedAtStart->first, 1);
  EXPECT_EQ(loadedAtStart->second, 1);
}

TEST_F(DirectRoadTest, AnEnvelopeWhoseHandlingOrSaveFailedIsNotAcknowledgedAndIsTakenWhenSentAgain) {
  startWithContact();
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::function<void(bool)> fail;
  };
  const std::vector<Case> cases = {
      {"the message save fails", [&](bool on) { service->persistence().setMessageSaveFailureForTesting(on); }},
      {"the handler fails", [&](bool on) { service->protocol().setHandlerFailureForTesting(on); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("m%1").arg(++index);
    const QString envelope = chat(id, QStringLiteral("oi"));
    c.fail(true);
    EXPECT_EQ(deliverNow(envelope), QByteArray("0")) << "refused, so that the sender keeps it";
    c.fail(false);
    EXPECT_TRUE(isAcknowledgement(deliverNow(envelope), envelope)) << "handled anew, not taken for a replay";
    EXPECT_TRUE(stored(id));
    EXPECT_EQ(service->protocol().pendingNoncesForTesting(), 0);
  }
}

TEST_F(DirectRoadTest, AnEnvelopeOfARevokedDeviceIsRefusedForGood) {
  startWithContact();
  if (HasFatalFailure()) return;
  DeviceList newer = other.list.withoutDevice(other.device.deviceId);
  newer.v = other.list.v + 5;
  service->deviceListCache.insert(
      other.account(), SignedDeviceList::sign(BrindamelFFI::instance(), other.identity.secretSeedHex, newer));
  const QString envelope = chat(QStringLiteral("m1"), QStringLiteral("oi"));
  EXPECT_EQ(deliverNow(envelope), QByteArray("0"));
  // Its nonce waits for nothing: the copy the sender hands to its relays is settled there as a
  // replay, not left at the relay for a first delivery that will never be acknowledged.
  EXPECT_EQ(service->protocol().pendingNoncesForTesting(), 0);
  EXPECT_TRUE(service->seenNonces.contains(SecureEnvelope::open(service->bridge, *service->deviceKeys, envelope)->n));
}

TEST_F(DirectRoadTest, TheAcknowledgementWaitsUntilWhatTheEnvelopeChangedIsSaved) {
  startWithContact();
  if (HasFatalFailure()) return;
  int handled = 0;
  QObject::connect(service.get(), &BrindamelService::envelopeSettled,
                   [&](const EnvelopeOutcome& o) { handled += o.result && !o.replay ? 1 : 0; });
  const QString envelope = chat(QStringLiteral("m1"), QStringLiteral("oi"));

  // The database thread is held: nothing the envelope changes can be saved until it is let go.
  QSemaphore entered;
  QSemaphore letGo;
  QFuture<void> holding = service->repository->database()->submit([&](DatabaseQueries&) {
    entered.release();
    letGo.acquire();
  });
  std::optional<std::optional<QByteArray>> first;
  std::optional<QCoro::Task<void>> sending;
  // Also on an early return: the database thread and the exchange end before what they use goes.
  const auto release = qScopeGuard([&] {
    letGo.release();
    holding.waitForFinished();
    if (sending) await(std::move(*sending));
  });
  entered.acquire();

  sending.emplace(deliver(envelope, first));
  ASSERT_TRUE(waitUntil([&] {
    return first.has_value() || (handled == 1 && service->protocol().pendingNoncesForTesting() == 1);
  }));
  EXPECT_FALSE(first.has_value()) << "acknowledged before what the envelope changed was saved";
  // The sender, tired of waiting, sends it again: not acknowledged while the first copy may
  // still fail.
  EXPECT_EQ(deliverNow(envelope), QByteArray("0"));

  letGo.release();
  await(std::move(*sending));
  sending.reset();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(isAcknowledgement(**first, envelope));
  EXPECT_TRUE(stored(QStringLiteral("m1")));
  // Saved and acknowledged, it is a replay now, acknowledged again for a sender that missed it.
  EXPECT_TRUE(isAcknowledgement(deliverNow(envelope), envelope));
}

}  // namespace
}  // namespace brindamel::testing
