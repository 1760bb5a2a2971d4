/*
 * Seals an account's records into a backup file and opens them again, covering the round trip, the
 * JSON form of a message and the error text shown for each kind of bad file. The file is a
 * readable JSON wrapper whose "data" holds the encrypted inner document. sample gives the records
 * and sealedFile the good file; withOuter then damages the wrapper, while fileWithInner encrypts
 * an inner document of the test's choosing. openError turns the outcome into a text that can be
 * compared.
 */
#include "protocol/backup.h"

#include "core/brindamel_ffi.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

class BackupTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so an unavailable library is reported
  // by its load error and not by later failures.
  void SetUp() override {
    ASSERT_TRUE(ffi.isAvailable()) << ffi.loadError().value_or(QString()).toStdString();
    account = ffi.generateIdentity();
  }

  // Built from fixed ids and times plus the test's account, so repeated calls within a test give
  // equal records. The tests rely on this when they call it again for the expected values.
  AccountBackup sample() const {
    AccountBackup backup;
    backup.profile = Json{{"username", "Ana"}, {"avatar", "QUJD"}};
    Contact contact = Contact::withKey(QString(64, u'b'));
    contact.addedAt = fromMillis(1700000000000);
    contact.profileName = QStringLiteral("Bia");
    backup.contacts.push_back(contact);
    backup.groups.push_back(Group{.id = QStringLiteral("g1"), .name = QStringLiteral("G"),
                                  .creatorPubkey = account.publicId, .adminPubkeys = {account.publicId},
                                  .memberPubkeys = {account.publicId}, .groupKeyHex = QString(64, u'c'),
                                  .createdAt = fromMillis(1700000000001)});
    const QString peer(64, u'b');
    // The three messages cover different ground: a received one with a sender avatar, an own
    // edited reply, and a view-once image with media bytes.
    backup.messages[peer].push_back(Message(QStringLiteral("msg_1"), peer, account.publicId, QStringLiteral("oi"),
                                            fromMillis(1700000000100), false, MessageStatus::read,
                                            {.senderDisplayName = QStringLiteral("Bia"),
                                             .senderAvatar = QStringLiteral("AVA")}));
    backup.messages[peer].push_back(Message(QStringLiteral("msg_2"), account.publicId, peer, QStringLiteral("olá!"),
                                            fromMillis(1700000000200), true, MessageStatus::delivered,
                                            {.isEdited = true,
                                             .replyToId = QStringLiteral("msg_1"),
                                             .replyToSender = QStringLiteral("Bia"),
                                             .replyToText = QStringLiteral("oi")}));
    backup.messages[peer].push_back(Message(QStringLiteral("msg_3"), peer, account.publicId, {},
                                            fromMillis(1700000000300), false, MessageStatus::read,
                                            {.attachmentType = QStringLiteral("image"),
                                             .mediaBytes = QByteArray("jpeg"),
                                             .isViewOnce = true}));
    backup.messages[QStringLiteral("group_g1")];  // no messages: left out of the file
    backup.settings = Json{{"mailbox_enabled", true}};
    backup.created = fromMillis(1700000001000);
    return backup;
  }

  QByteArray sealedFile() const { return sample().seal(ffi, account.publicId, account.secretSeedHex); }

  // An empty text means the file opened. Just BackupException is caught, so an exception of
  // another kind escaping from open fails the test.
  QString openError(const QByteArray& file) const {
    try {
      AccountBackup::open(ffi, file, account.publicId, account.secretSeedHex);
    } catch (const BackupException& error) {
      return error.message();
    }
    return {};
  }

  // Changes the unencrypted wrapper of a freshly sealed file and leaves the encrypted data as it
  // was, unless the change touches "data" itself.
  QByteArray withOuter(const std::function<void(Json&)>& change) const {
    Json outer = Json::parse(sealedFile().toStdString());
    change(outer);
    return QByteArray::fromStdString(outer.dump());
  }

  BrindamelFFI& ffi = BrindamelFFI::instance();
  BrindamelIdentityData account;
};

TEST_F(BackupTest, RoundTripsRecordsAndTheEditedReply) {
  const QByteArray file = sealedFile();
  const Json outer = Json::parse(file.toStdString());
  std::vector<std::string> keys;
  for (const auto& [key, value] : outer.items()) keys.push_back(key);
  // Fixes the order of the wrapper's keys too, as the names are collected in the order they were
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "v", "account", "created", "data"}));
  EXPECT_EQ(outer["created"], 1700000001000);

  const AccountBackup original = sample();
  const AccountBackup opened = AccountBackup::open(ffi, file, account.publicId, account.secretSeedHex);
  EXPECT_EQ(opened.profile, original.profile);
  EXPECT_EQ(opened.settings, original.settings);
  EXPECT_EQ(opened.created, original.created);
  ASSERT_EQ(opened.contacts.size(), 1u);
  EXPECT_EQ(opened.contacts[0].toJson(), original.contacts[0].toJson());
  ASSERT_EQ(opened.groups.size(), 1u);
  EXPECT_EQ(opened.groups[0].toJson(), original.groups[0].toJson());

  ASSERT_EQ(opened.messages.size(), 1u);  // the empty conversation was never written
  const auto& messages = opened.messages.at(QString(64, u'b'));
  ASSERT_EQ(messages.size(), 3u);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    // Messages are compared through their JSON form, so anything that form leaves out, such as
    // media bytes, cannot show up as a difference here and is checked separately below.
    EXPECT_EQ(AccountBackup::messageToJson(messages[i]),
              AccountBackup::messageToJson(original.messages.at(QString(64, u'b'))[i]));
  }
  const Message& reply = messages[1];
  EXPECT_TRUE(reply.isEdited);
  EXPECT_FALSE(reply.isDeleted);
  EXPECT_EQ(reply.replyToId, QStringLiteral("msg_1"));
  EXPECT_EQ(reply.content, QStringLiteral("olá!"));
  // The edit mark and the quoted reply must survive well enough that the stored form comes out
  // identical, not merely the visible text.
  EXPECT_EQ(reply.encodeStoredContent(), original.messages.at(QString(64, u'b'))[1].encodeStoredContent());
  EXPECT_EQ(messages[0].senderAvatar, QStringLiteral("AVA"));
  // Media bytes never travel, and a view-once message does not claim its media.
  EXPECT_EQ(messages[2].mediaBytes, std::nullopt);
  EXPECT_FALSE(messages[2].hasMedia);
  EXPECT_TRUE(messages[2].isViewOnce);
  EXPECT_FALSE(messages[2].isOpened);
}

TEST_F(BackupTest, MessageJsonForm) {
  const Message reply = sample().messages.at(QString(64, u'b'))[1];
  // Compares the exact text, which pins the key order and shows that flags left at false, such as
  // isDeleted, are not written.
  EXPECT_EQ(AccountBackup::messageToJson(reply).dump(),
            R"({"id":"msg_2","senderId":")" + account.publicId.toStdString() + R"(","recipientId":")" +
                std::string(64, 'b') +
                R"(","content":"olá!","timestamp":1700000000200,"isMine":true,"status":"delivered",)"
                R"("isEdited":true,"replyToId":"msg_1","replyToSender":"Bia","replyToText":"oi"})");
  const Message first = sample().messages.at(QString(64, u'b'))[0];
  EXPECT_FALSE(AccountBackup::messageToJson(first, /*includeAvatar=*/false).contains("senderAvatar"));

  // Has just the four fields a message needs. Missing status reads as delivered and missing
  // content as empty, and a null flag counts as absent.
  const Message minimal = AccountBackup::messageFromJson(
      Json{{"id", "m"}, {"senderId", "s"}, {"recipientId", "r"}, {"timestamp", 5}, {"isOpened", nullptr}});
  EXPECT_EQ(minimal.status, MessageStatus::delivered);
  EXPECT_EQ(minimal.content, QString());
  EXPECT_FALSE(minimal.isMine || minimal.isOpened || minimal.hasMedia);
  // The timestamp has no default: without it the record is refused.
  EXPECT_THROW(AccountBackup::messageFromJson(Json{{"id", "m"}, {"senderId", "s"}, {"recipientId", "r"}}),
               RecordFormatError);
  // A flag must be a real boolean; the number 1 is refused, not converted.
  EXPECT_THROW(AccountBackup::messageFromJson(
                   Json{{"id", "m"}, {"senderId", "s"}, {"recipientId", "r"}, {"timestamp", 5}, {"isMine", 1}}),
               RecordFormatError);
}

TEST_F(BackupTest, RefusesEachBadFileWithItsMessage) {
  // The user sees these texts, so they are compared word for word. Files that are not recognisable
  // as a backup share one message, and a missing version gets the same answer as a newer one.
  const QString notBackup = QStringLiteral("Este arquivo não é um backup do Brindamel.");
  const QString newer = QStringLiteral("Backup de uma versão mais nova do app. Atualize o Brindamel e tente de novo.");
  const QString otherAccount =
      QStringLiteral("Este backup é de outra conta. Restaure a conta dele pela frase de recuperação.");
  const QString corrupted = QStringLiteral("Backup corrompido.");
  const QString tampered = QStringLiteral("Backup corrompido ou alterado (a verificação falhou).");
  // These sit on either side of the shortest data that is tried: 27 bytes are called corrupted
  // outright, while 28 get as far as authentication and fail there with the other message.
  const QByteArray bytes27(27, 'x'), bytes28(28, 'x');

  const struct {
    const char* name;
    QByteArray file;
    QString error;
  } cases[] = {
      {"not UTF-8", QByteArray("{\"format\":\"\xff\"}"), notBackup},
      {"not JSON", QByteArray("backup"), notBackup},
      {"an array", QByteArray("[1]"), notBackup},
      {"another format", withOuter([](Json& o) { o["format"] = "outro"; }), notBackup},
      {"newer version", withOuter([](Json& o) { o["v"] = 2; }), newer},
      {"no version", withOuter([](Json& o) { o.erase("v"); }), newer},
      {"another account", withOuter([](Json& o) { o["account"] = std::string(64, 'd'); }), otherAccount},
      {"27 bytes", withOuter([&](Json& o) { o["data"] = bytes27.toBase64().toStdString(); }), corrupted},
      {"data not base64", withOuter([](Json& o) { o["data"] = "não base64!"; }), corrupted},
      {"data missing", withOuter([](Json& o) { o.erase("data"); }), corrupted},
      {"28 bytes that do not authenticate", withOuter([&](Json& o) { o["data"] = bytes28.toBase64().toStdString(); }),
       tampered},
      {"one byte flipped", withOuter([](Json& o) {
         // Decodes the data, flips the lowest bit of one byte and encodes it again. The base64 and
         // the length stay valid, so it is authentication that has to notice.
         QByteArray data = QByteArray::fromBase64(QByteArray::fromStdString(o["data"].get<std::string>()));
         data[20] = static_cast<char>(data[20] ^ 1);
         o["data"] = data.toBase64().toStdString();
       }),
       tampered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openError(c.file), c.error);
  }
  // The empty text means no error was raised.
  EXPECT_EQ(openError(withOuter([](Json& o) { o["v"] = 0; })), QString());  // an older version opens
}

TEST_F(BackupTest, UnreadableInnerDocumentIsCorruptedAndEmptyConversationsStay) {
  // The account's own backup key, so the files made below authenticate and a refusal must come
  // from the inner document.
  const auto key = ffi.backupKey(account.secretSeedHex);
  ASSERT_TRUE(key);
  const auto fileWithInner = [&](const std::string& inner) {
    const QString envelope = *ffi.encryptSymmetric(*key, QString::fromStdString(inner));
    // encryptSymmetric returns text with a three-character prefix before the base64. The prefix is
    // cut off and the bytes are encoded again, as the file's "data" carries base64 without it.
    const QByteArray bytes = QByteArray::fromBase64(envelope.mid(3).toLatin1());
    return QByteArray::fromStdString(Json{{"format", "brindamel-backup"}, {"v", 1},
                                          {"account", account.publicId.toStdString()},
                                          {"data", bytes.toBase64().toStdString()}}
                                         .dump());
  };
  // Null groups and a missing profile or settings are accepted. An empty conversation that is
  // present in the file is kept on reading, although seal would not have written it.
  const AccountBackup empty = AccountBackup::open(
      ffi, fileWithInner(R"({"v":1,"contacts":[],"groups":null,"messages":{"group_g1":[]}})"), account.publicId,
      account.secretSeedHex);
  ASSERT_EQ(empty.messages.count(QStringLiteral("group_g1")), 1u);
  EXPECT_TRUE(empty.messages.at(QStringLiteral("group_g1")).empty());
  // fileWithInner writes no "created", and its absence reads as time zero.
  EXPECT_EQ(empty.created, fromMillis(0));

  // Each text decrypts properly but has the wrong shape. The message without a timestamp would
  // make messageFromJson throw RecordFormatError; from open it has to arrive as a BackupException
  // with the common text.
  for (const char* inner : {R"([1])", R"({"contacts":[{"peerId":1}]})", R"({"groups":[5]})",
                            R"({"messages":{"k":[{"id":"m"}]}})", R"({"profile":"Ana"})", "não json"}) {
    SCOPED_TRACE(inner);
    EXPECT_EQ(openError(fileWithInner(inner)), QStringLiteral("Backup corrompido."));
  }
}

}  // namespace
}  // namespace brindamel
