// Media in process: view-once files that are still on the relay, downloads that end after their
// message changed, pending messages resent with their stored bytes, and the backup file's worker
// and size limit.
#include "service_fixture.h"

#include "core/strict_json.h"
#include "protocol/backup.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"

#include <QFile>

#include <algorithm>

namespace brindamel::testing {
namespace {

// Builds a device list entry for a key set that has no running service behind it. Of the X25519
// pair, just the public half goes into the entry.
DeviceInfo deviceOf(const DeviceKeys& keys) {
  DeviceInfo info;
  info.id = keys.deviceId;
  info.x = keys.x25519PublicHex;
  info.n = QStringLiteral("Irmão");
  info.t = nowMillis();
  return info;
}

class MediaTest : public ServiceTest {
 protected:
  // The base set-up has to come first, since startService and the contact need what it prepares. A
  // fatal failure here keeps the test body from running, so tests can rely on a ready service that
  // knows the contact.
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    ASSERT_TRUE(service->isReady);
    addKnownContact(other, QStringLiteral("Bia"));
  }

  QString peer() const { return other.account(); }
  BrindamelServiceBlobs& blobs() { return service->blobs(); }
  BrindamelServiceMessaging& m() { return service->messaging(); }

  // Searches by id in the one conversation with the contact and gives null when no message
  // matches. The pointer goes into the live message list, so an insert or removal can leave it
  // dangling; call this again after such a step instead of keeping the result.
  Message* find(const QString& id) {
    for (Message& message : service->conversationsByKey[peer()].messages) {
      if (message.id == id) return &message;
    }
    return nullptr;
  }
  // A message from the contact whose file is on the relay, stored as on arrival; the download
  // does not start by itself.
  void receiveBlob(const QString& id, const BlobRef& ref, MessageOptions options) {
    // The options are a by-value copy, so these settings do not leak back into the caller's case
    // table. Claiming media while leaving mediaBytes empty is what makes the message one whose
    // file has yet to be fetched.
    options.senderDisplayName = QStringLiteral("Bia");
    options.attachmentType = QStringLiteral("image");
    options.hasMedia = true;
    service->conversationsByKey[peer()].insertChronological(Message(
        id, peer(), service->accountKey(), QString(), fromMillis(now()), false, MessageStatus::delivered, options));
    await(service->persistence()._saveMessages());
    // With the automatic start turned off, each test decides when the download begins and can
    // count the starts.
    await(blobs()._rememberBlob(peer(), id, ref, /*mayStartDownload=*/false));
  }
  void waitForDownload(const QString& id) {
    // No progress entry means no running download, which is also true when none was started. The
    // fatal assert returns from this helper alone, not from the calling test.
    ASSERT_TRUE(waitUntil([&] { return !blobs().blobProgress(peer(), id); }, std::chrono::seconds(60)));
    // The error text is dereferenced only when the check fails, and then it has a value.
    EXPECT_FALSE(blobs().blobError(peer(), id).has_value()) << blobs().blobError(peer(), id)->toStdString();
  }
  // Counts the packets that report this id as opened. A packet lacking either field falls back to
  // an empty string and simply does not match.
  static long openingsOf(const std::vector<OpenedPacket>& packets, const QString& id) {
    return std::count_if(packets.begin(), packets.end(), [&](const OpenedPacket& packet) {
      return packet.p.value("what", std::string()) == "view_once_opened" &&
             packet.p.value("id", std::string()) == toUtf8(id);
    });
  }
  // Asks the repository directly, so it shows what is on disk whatever the message in memory
  // holds.
  std::optional<QByteArray> storedMedia(const QString& id) {
    return await(service->repository->loadMedia(peer(), id));
  }

  OtherAccount other;
};

TEST_F(MediaTest, AViewOnceFileOnTheRelayOpensOnlyOnceItIsHere) {
  const DeviceKeys sibling = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
  // The second device must be in the signed list before the message is opened, otherwise there
  // would be no other device of mine to tell and the packet counts below would prove nothing.
  await(service->protocol()._setMyDeviceList(SignedDeviceList::sign(
      service->bridge, service->identity->secretSeedHex, service->myDeviceList->list().withDevice(deviceOf(sibling)))));
  const QByteArray picture(700000, 'p');
  // The test's own service uploads the file; the reference is then handed to a message that claims
  // to come from the contact.
  const BlobRef ref = await(blobs().uploadLargeAttachment(picture));
  const QString id = QStringLiteral("uma-vez");
  receiveBlob(id, ref, {.isViewOnce = true});

  // The tap before the file is here opens nothing and uses nothing up: it fetches the file.
  EXPECT_FALSE(await(m().openViewOnce(peer(), id)).has_value());
  ASSERT_NE(find(id), nullptr);
  EXPECT_FALSE(find(id)->isOpened);
  // Exactly one download, started by the tap itself, as receiveBlob started none.
  EXPECT_EQ(blobs().downloadsStartedForTesting(), 1);
  waitForDownload(id);
  EXPECT_EQ(find(id)->mediaBytes, picture);
  EXPECT_FALSE(find(id)->isOpened);
  EXPECT_EQ(openingsOf(inbox(sibling), id), 0) << "nothing was opened yet";

  // The tap that finds it here shows it once and uses it up here, on disk and on my devices.
  const std::optional<Message> opened = await(m().openViewOnce(peer(), id));
  ASSERT_TRUE(opened.has_value());
  // The caller gets its own Message with the bytes, which is why they can still be shown after the
  // stored message has lost them.
  EXPECT_EQ(opened->mediaBytes, picture);
  EXPECT_TRUE(find(id)->isOpened);
  EXPECT_FALSE(find(id)->mediaBytes.has_value());
  EXPECT_FALSE(await(m().openViewOnce(peer(), id)).has_value());
  EXPECT_FALSE(storedMedia(id).has_value());
  const MessagesByConversation stored = await(service->repository->readAllMessages());
  // Using the message up removes its bytes but keeps its row, now marked as opened, so a reload
  // cannot offer it again.
  ASSERT_EQ(stored.value(peer()).size(), 1u);
  EXPECT_TRUE(stored.value(peer()).front().isOpened);
  EXPECT_EQ(openingsOf(inbox(sibling), id), 1);
}

TEST_F(MediaTest, ADownloadEndingAfterItsMessageChangedIsNotKept) {
  // 12 MiB, so that the transfer is still running when the message is changed under it.
  const QByteArray file(12 * 1024 * 1024, 'f');
  const BlobRef ref = await(blobs().uploadLargeAttachment(file));
  // One change made during a download: meanwhile runs between the start and the end, and kept says
  // whether the bytes may remain afterwards. The name doubles as the message id, so names must
  // differ.
  struct Case {
    const char* name;
    MessageOptions options;
    std::function<void(const QString& id)> meanwhile;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"kept", {}, [](const QString&) {}, true},
      {"deleted for me", {}, [this](const QString& id) { await(m().deleteMessagesForMe(peer(), {id})); }, false},
      {"deleted by its sender", {}, [this](const QString& id) { m()._handleChatDeleteReceived(peer(), peer(), {id}); },
       false},
      {"opened on another device", {.isViewOnce = true},
       [this](const QString& id) { await(m().openViewOnce(peer(), id, /*syncToMyDevices=*/false)); }, false},
      {"expired", {.expiresInSeconds = 30},
       [this](const QString&) {
         *fixedNowMs += 31000;
         // The clock has moved 31000 ms against a lifetime of 30 s, so the purge finds the message
         // expired. Nothing sets the clock back, which is why this case comes last.
         m()._purgeExpiredMessages();
       },
       false},
  };
  // The expiry case adds to this value through a dereference, so it must be set before the loop.
  fixedNowMs = nowMillis();
  for (const Case& c : cases) {
    const QString id = QString::fromUtf8(c.name);
    receiveBlob(id, ref, c.options);
    auto download = blobs().downloadBlob(peer(), id);
    // Proves the download is under way; had it already ended, the change would come too late and
    // the case would test nothing.
    ASSERT_TRUE(blobs().blobProgress(peer(), id).has_value()) << c.name;
    c.meanwhile(id);
    await(std::move(download));
    // Storing may go on after the download's own result, so wait for the background work;
    // otherwise an absent file could just mean one not written yet.
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }, std::chrono::seconds(30)));
    // Dropping the bytes of a changed message is a normal end and must not appear as a failed
    // download.
    EXPECT_FALSE(blobs().blobError(peer(), id).has_value()) << c.name;
    const std::optional<QByteArray> stored = storedMedia(id);
    EXPECT_EQ(stored.has_value(), c.kept) << c.name;
    if (c.kept && stored) {
      EXPECT_EQ(stored->size(), file.size());
    }
    // Covers both outcomes of a change: the message may be gone, where find gives null, or remain
    // without bytes.
    EXPECT_EQ(find(id) && find(id)->mediaBytes.has_value(), c.kept) << c.name;
  }
}

TEST_F(MediaTest, APendingMessageReadFromDiskIsResentWithItsBytes) {
  const QByteArray picture(3000, 'i');
  const QString id = QStringLiteral("pendente");
  service->conversationsByKey[peer()].insertChronological(
      Message(id, service->accountKey(), peer(), QStringLiteral("foto"), fromMillis(now()), true,
              MessageStatus::pending,
              {.attachmentType = QStringLiteral("image"), .mediaBytes = picture, .hasMedia = true}));
  await(service->persistence()._saveMessages());
  // As a restart finds it: the row without its bytes.
  const MessagesByConversation stored = await(service->repository->loadRecentMessages());
  ASSERT_EQ(stored.value(peer()).size(), 1u);
  // Confirms the premise: the loaded row has no bytes, so the resend has to fetch them from
  // storage.
  ASSERT_FALSE(stored.value(peer()).front().mediaBytes.has_value());
  *find(id) = stored.value(peer()).front();

  service->protocol()._resendPendingMessages(peer());
  std::vector<OpenedPacket> sent = inbox(other.device);
  // Other packet types may reach the same inbox; only chat packets count here.
  std::erase_if(sent, [](const OpenedPacket& packet) { return packet.p.value("type", std::string()) != "chat"; });
  ASSERT_EQ(sent.size(), 1u);
  // The payload is itself JSON text inside the packet, so it needs a second parse.
  const std::optional<Json> payload = parseJsonObject(fromUtf8(sent[0].p.value("payload", std::string())));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->value("message_id", std::string()), toUtf8(id));
  ASSERT_TRUE((*payload)["media_b64"].is_string());
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString((*payload)["media_b64"].get<std::string>())), picture);
  // The status may change after the packet is out, hence the wait. The message is looked up afresh
  // on each try.
  ASSERT_TRUE(waitUntil([&] { return find(id)->status == MessageStatus::sent; }));
}

// A session that stored a message as pending and ended before it left (killed) leaves it
// stranded: the next start sends it; what had left stays as it is.
TEST_F(MediaTest, AMessageLeftPendingByAnEndedSessionGoesOutAtTheNextStart) {
  // The next start works from what is on disk, so the contact is written as well as the messages.
  await(service->persistence()._saveContacts());
  const auto add = [&](const char* id, MessageStatus status) {
    service->conversationsByKey[peer()].insertChronological(Message(QString::fromLatin1(id), service->accountKey(), peer(),
                                                                    QStringLiteral("oi"), fromMillis(now()), true, status, {}));
  };
  add("preso", MessageStatus::pending);
  // The counterpart that must not go out again; a resend of both would make the count below two.
  add("saiu", MessageStatus::sent);
  await(service->persistence()._saveMessages());
  stopService();

  // From here on service is the restarted one, and its conversations come from storage.
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  std::vector<OpenedPacket> sent = inbox(other.device);
  std::erase_if(sent, [](const OpenedPacket& packet) { return packet.p.value("type", std::string()) != "chat"; });
  ASSERT_EQ(sent.size(), 1u);
  const std::optional<Json> payload = parseJsonObject(fromUtf8(sent[0].p.value("payload", std::string())));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->value("message_id", std::string()), "preso");
  ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("preso"))->status == MessageStatus::sent; }));
}

TEST_F(MediaTest, BackupFilesGoThroughTheWorkerAndAreRefusedAboveTheirLimit) {
  BrindamelServicePersistence& p = service->persistence();
  // Compared word for word with the reported error, so a change to that text has to be made here
  // too.
  const QString tooLarge = QStringLiteral("Este arquivo é grande demais para ser um backup (limite de 1 GB).");
  // A file larger than any backup is refused before it is read (the file holds no data).
  QFile huge(dir.filePath(QStringLiteral("grande.qzbackup")));
  ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
  // One byte over the limit is the smallest size that must be refused. Resizing sets the length
  // without writing any content.
  ASSERT_TRUE(huge.resize(BrindamelServicePersistence::kMaxBackupBytes + 1));
  huge.close();
  EXPECT_EQ(errorOf(p.importAccountBackupFile(huge.fileName())), tooLarge);

  service->conversationsByKey[peer()].insertChronological(Message(QStringLiteral("h"), peer(), service->accountKey(),
                                                                  QStringLiteral("olá"), fromMillis(now()), false,
                                                                  MessageStatus::read, {}));
  const QByteArray file = await(p.exportAccountBackup(true));
  const AccountBackup opened = AccountBackup::open(service->bridge, file, service->accountKey(),
                                                   service->identity->secretSeedHex);
  // Counts the conversation's entry in the backup, not the messages in it.
  ASSERT_EQ(opened.messages.count(peer()), 1u);
  QFile saved(dir.filePath(QStringLiteral("conta.qzbackup")));
  ASSERT_TRUE(saved.open(QIODevice::WriteOnly));
  saved.write(file);
  // Closing flushes the data, so the import reads a complete file.
  saved.close();

  // The contact and its message come back from the file.
  service->contactsByKey.clear();
  // With the contact and conversation gone from memory, the import has one of each to add; left in
  // place, they would already be known.
  service->conversationsByKey.remove(peer());
  const BackupImportSummary summary = await(p.importAccountBackupFile(saved.fileName()));
  EXPECT_EQ(summary.contactsAdded, 1);
  EXPECT_EQ(summary.messagesAdded, 1);
}

}  // namespace
}  // namespace brindamel::testing
