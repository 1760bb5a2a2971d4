// A relay batch of many ratchet envelopes, some carrying inline attachments of a few hundred kB:
// the event loop keeps turning while it is handled, and each message is stored once, in order,
// also when the service stops or goes away half-way through the batch.
#include "service_fixture.h"

#include "network/mailbox_client.h"
#include "protocol/ratchet_manager.h"
#include "protocol/ratchet_store.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"

#include <QElapsedTimer>
#include <QTimer>

#include <random>

namespace brindamel::testing {
namespace {

constexpr int kEnvelopes = 50;
constexpr int kAttachmentEvery = 5;  // every fifth message carries an attachment
constexpr qsizetype kAttachmentBytes = 300 * 1024;
// The longest the event loop may stand still while the batch is handled, with room for a busy
// machine: the handling of one envelope is the unit that is not split (about 0.1 to 0.25 s for
// one with an attachment in the sanitizer build), while the whole batch in one go takes seconds.
constexpr qint64 kLongestGapMs = 1500;

QString messageId(int index) { return QStringLiteral("lote-%1").arg(index, 2, 10, QLatin1Char('0')); }

class RelayBatchTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The process-wide vault installs itself when first used; made now, it cannot take over from
    // this test's vault half-way through a test.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
  }

  // Relay payloads of the packets, in the order the contact sent them: the chats as ratchet
  // packets of one session, the rest sealed as they are.
  QStringList seal(const std::vector<Json>& packets) {
    const QString x = service->deviceKeys->x25519PublicHex;
    InMemoryRatchetStore senderStore;
    RatchetManager sender(BrindamelFFI::instance(), senderStore, other.device.seedHex,
                          other.device.x25519PublicHex, other.device.x25519SecretHex);
    await(sender.load());
    sender.observeBundle(x, service->deviceKeys->deviceId, *service->ratchetManager->myBundle());
    QStringList payloads;
    for (const Json& packet : packets) {
      const bool ratchet = isRatchetWrappedType(fromUtf8(packet.value("type", std::string())));
      const std::optional<Json> wrapped = ratchet ? await(sender.wrap(x, packet)) : packet;
      EXPECT_TRUE(wrapped.has_value());
      const QString envelope = SecureEnvelope::seal(BrindamelFFI::instance(), other.account(), other.device,
                                                    *other.signedList, wrapped.value_or(packet), x,
                                                    sender.myBundle())
                                   .value_or(QString());
      payloads << other.relayPayload(envelope, x);
    }
    return payloads;
  }

  static QByteArray randomBytes(qsizetype size, std::mt19937& random) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) byte = char(random());
    return bytes;
  }

  // The batch of the event loop's tests: chats, every fifth with an attachment.
  QStringList sealBatch() {
    std::mt19937 random(7);
    std::vector<Json> packets;
    const qint64 start = now() - 60000;
    for (int i = 0; i < kEnvelopes; ++i) {
      Json chat = Json{{"message_id", toUtf8(messageId(i))},
                       {"text", toUtf8(QStringLiteral("mensagem %1").arg(i))},
                       {"timestamp", start + i}};
      if (i % kAttachmentEvery == 0) {
        chat["attachment_type"] = "file";
        chat["attachment_name"] = "anexo.bin";
        chat["media_b64"] = randomBytes(kAttachmentBytes, random).toBase64().toStdString();
      }
      packets.push_back(Json{{"type", "chat"}, {"payload", toUtf8(toJsonText(chat))}});
    }
    return seal(packets);
  }

  static QList<RelayEnvelope> envelopesOf(const QStringList& payloads) {
    QList<RelayEnvelope> batch;
    for (qsizetype i = 0; i < payloads.size(); ++i) batch.append(RelayEnvelope{QStringLiteral("e%1").arg(i), payloads[i]});
    return batch;
  }

  void deposit(const QStringList& payloads) {
    MailboxClient client(relay->url());
    for (const QString& payload : payloads) {
      ASSERT_EQ(await(client.depositDetailed(MailboxClient::mailboxIdFor(deviceId), payload, std::nullopt, 600)),
                DepositStatus::ok);
    }
  }

  int waitingAtRelay() {
    MailboxClient client(relay->url());
    const QString seed = seedHex;
    return int(await(client.fetchPending(MailboxClient::mailboxIdFor(deviceId), deviceId,
                                         [seed](const QString& text) {
                                           return BrindamelFFI::instance().signMessage(seed, text);
                                         }))
                   .size());
  }

  // The ids of the contact's conversation, in the order it shows them.
  QStringList storedIds() const {
    QStringList ids;
    const auto conversation = service->conversationsByKey.constFind(other.account());
    if (conversation == service->conversationsByKey.cend()) return ids;
    for (const Message& message : conversation->messages) ids << message.id;
    return ids;
  }

  static QStringList allIds() {
    QStringList ids;
    for (int i = 0; i < kEnvelopes; ++i) ids << messageId(i);
    return ids;
  }

  void startKnowingTheContact() {
    startService(!restarting);
    ASSERT_TRUE(service->isReady);
    if (!restarting) addKnownContact(other, QStringLiteral("Contato"));
    deviceId = service->deviceKeys->deviceId;
    seedHex = service->deviceKeys->seedHex;
  }

  OtherAccount other;
  bool restarting = false;
  QString deviceId;
  QString seedHex;
};

TEST_F(RelayBatchTest, TheEventLoopKeepsTurningWhileALargeBatchIsHandled) {
  startKnowingTheContact();
  const QList<RelayEnvelope> batch = envelopesOf(sealBatch());

  QElapsedTimer clock;
  qint64 lastTick = 0;
  qint64 longestGap = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 at = clock.elapsed();
    longestGap = std::max(longestGap, at - lastTick);
    lastTick = at;
  });
  clock.start();
  ticker.start();
  await(service->protocol()._handleRelayEnvelopes(relay->url(), batch));
  ticker.stop();
  longestGap = std::max(longestGap, clock.elapsed() - lastTick);
  std::printf("batch of %d handled in %lld ms; longest stand-still of the event loop %lld ms\n", kEnvelopes,
              static_cast<long long>(clock.elapsed()), static_cast<long long>(longestGap));

  // Held for the whole batch, the loop would stand still about as long as the batch took; a
  // machine slowed down by other work stretches the slices too, so the bound grows with it.
  EXPECT_LE(longestGap, std::max(kLongestGapMs, clock.elapsed() / 5));
  EXPECT_EQ(storedIds(), allIds());
  const auto conversation = service->conversationsByKey.constFind(other.account());
  ASSERT_NE(conversation, service->conversationsByKey.cend());
  for (const Message& message : conversation->messages) {
    const bool withAttachment = message.id.mid(5).toInt() % kAttachmentEvery == 0;
    EXPECT_EQ(message.mediaBytes ? message.mediaBytes->size() : 0, withAttachment ? kAttachmentBytes : 0) << message.id.toStdString();
  }
}

// A large chat's payload is read on the batch's worker, ahead of its turn; what comes after it
// in the batch still finds it stored: its edit, and a deletion of the large chat before it.
TEST_F(RelayBatchTest, PacketsAfterALargeChatInItsBatchFindItStored) {
  startKnowingTheContact();
  std::mt19937 random(11);
  const qint64 start = now() - 60000;
  const QByteArray first = randomBytes(kAttachmentBytes, random);
  const QByteArray second = randomBytes(kAttachmentBytes, random);
  const auto largeChat = [&](const char* id, const QByteArray& bytes, qint64 at) {
    const Json chat = Json{{"message_id", id}, {"text", "com anexo"}, {"timestamp", at},
                           {"attachment_type", "file"}, {"attachment_name", "anexo.bin"},
                           {"media_b64", bytes.toBase64().toStdString()}};
    return Json{{"type", "chat"}, {"payload", toUtf8(toJsonText(chat))}};
  };
  await(service->protocol()._handleRelayEnvelopes(
      relay->url(),
      envelopesOf(seal({largeChat("grande-1", first, start), Json{{"type", "chat_edit"}, {"message_id", "grande-1"}, {"text", "editado"}},
                        largeChat("grande-2", second, start + 1), Json{{"type", "chat_delete"}, {"message_ids", Json::array({"grande-2"})}}}))));

  ASSERT_EQ(storedIds(), (QStringList{QStringLiteral("grande-1"), QStringLiteral("grande-2")}));
  const std::vector<Message> messages = service->conversationsByKey.value(other.account()).messages;
  EXPECT_EQ(messages[0].content, QStringLiteral("editado"));
  EXPECT_TRUE(messages[0].isEdited);
  ASSERT_TRUE(messages[0].mediaBytes);
  EXPECT_TRUE(*messages[0].mediaBytes == first);
  EXPECT_TRUE(messages[1].isDeleted);
  EXPECT_FALSE(messages[1].mediaBytes);
}

// The service goes away with part of the batch decided: what it took is kept, what it did not is
// left at the relay, and after a restart every message is there exactly once, in order.
TEST_F(RelayBatchTest, AServiceStoppedHalfWayThroughABatchLosesAndRepeatsNothing) {
  startKnowingTheContact();
  // Saved, so that the contact is still known after the restart.
  await(service->persistence()._saveContacts());
  const QStringList payloads = sealBatch();

  // Offline while the batch is deposited: the next start fetches it as one batch.
  stopService();
  deposit(payloads);
  ASSERT_GT(waitingAtRelay(), 0);

  restarting = true;
  int settled = 0;
  bool stopping = false;
  bool stopped = false;
  BrindamelService::Dependencies deps;
  deps.vault = vault.get();
  deps.nowMs = [this] { return now(); };
  service = std::make_unique<BrindamelService>(deps);
  QObject::connect(service.get(), &BrindamelService::envelopeSettled, [&](const EnvelopeOutcome&) {
    if (++settled != 3 || stopping) return;
    // Leaves at the next turn of the event loop, with the rest of the batch still undecided.
    stopping = true;
    QTimer::singleShot(0, [&] {
      stopService();
      stopped = true;
    });
  });
  ASSERT_TRUE(waitUntil([&] { return stopped; }));
  EXPECT_GT(waitingAtRelay(), 0);

  startKnowingTheContact();
  ASSERT_TRUE(waitUntil([&] { return storedIds().size() >= kEnvelopes && waitingAtRelay() == 0; }))
      << storedIds().size() << " stored, " << waitingAtRelay() << " at the relay";
  EXPECT_EQ(storedIds(), allIds());
}

}  // namespace
}  // namespace brindamel::testing
