// The profile database's queries, through the database thread.
#include "test_support.h"

#include "core/errors.h"
#include "database/app_database.h"
#include "database/connection/profile_files.h"
#include "database/profile_context.h"

#include <QDir>
#include <QFileInfo>

namespace brindamel {
namespace {

using testing::await;
using testing::errorOf;

// The index sets both the id and the time, one second apart, so a higher index is a newer message.
// The conversation is part of the id, which keeps equal indexes in two conversations from
// colliding.
MessageRecord message(const QString& conversation, int index) {
  MessageRecord r;
  r.id = conversation + QStringLiteral("|m") + QString::number(index);
  r.conversationId = conversation;
  r.senderId = QStringLiteral("s");
  r.recipientId = QStringLiteral("r");
  r.content = QStringLiteral("texto %1").arg(index);
  r.timestamp = QDateTime::fromSecsSinceEpoch(1'700'000'000 + index);
  r.status = QStringLiteral("sent");
  return r;
}

// The id can be changed while the object is installed, which is how a test switches account.
class FixedProfile : public ProfileContext {
 public:
  QString currentProfileId() const override { return id; }
  QString id = QStringLiteral("p0");
};

class QueriesTest : public testing::StorageTest {
 protected:
  std::shared_ptr<AppDatabase> db() { return AppDatabase::instance(); }
};

TEST_F(QueriesTest, PageHoldsTheNewestTwoHundredOldestFirst) {
  auto database = db();
  await(database->transaction([](DatabaseQueries& q) {
    for (int i = 0; i < 250; ++i) q.upsertMessage(message(QStringLiteral("c"), i));
  }));
  const auto page = await(database->getPaginatedMessages(QStringLiteral("c")));
  // Of 250 messages the oldest 50, m0 to m49, fall off the page. What remains runs from m50 to
  // m249, oldest first.
  ASSERT_EQ(page.size(), 200u);
  EXPECT_EQ(page.front().id, QStringLiteral("c|m50"));
  EXPECT_EQ(page.back().id, QStringLiteral("c|m249"));
  EXPECT_TRUE(await(database->getPaginatedMessages(QStringLiteral("other"))).empty());
}

TEST_F(QueriesTest, RecordsRoundTripWithWholeSecondsAndOptionalFieldsKept) {
  auto database = db();
  MessageRecord full = message(QStringLiteral("c"), 1);
  // The extra 900 ms are there to be lost: the database keeps whole seconds. The record read back
  // equals the original only after its time is cut to the full second, while the JSON form still
  // gives that time in milliseconds.
  full.timestamp = QDateTime::fromMSecsSinceEpoch(1'700'000'000'900);
  full.senderAvatar = QStringLiteral("avatar");
  full.mediaDurationSeconds = 12;
  full.isViewOnce = true;
  EXPECT_EQ(full.toColumns().size(), 13u);  // the four absent optional fields are left out
  await(database->upsertMessage(full));
  const MessageRecord read = await(database->getPaginatedMessages(QStringLiteral("c"))).at(0);
  EXPECT_NE(read, full);  // sub-second part is gone
  full.timestamp = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
  EXPECT_EQ(read, full);
  EXPECT_EQ(read.toJson().value(QStringLiteral("timestamp")).toInteger(), 1'700'000'000'000);

  // Upserting without an optional column keeps the stored value; giving it replaces it.
  ContactRecord contact;
  contact.peerId = contact.x25519PubkeyHex = QStringLiteral("k");
  contact.displayName = QString();
  contact.addedAt = QDateTime::fromSecsSinceEpoch(5);
  contact.avatarBase64 = QStringLiteral("foto");
  await(database->upsertContact(contact));
  // An unset avatar is left out of the columns, so the second upsert does not touch the stored
  // one. An absent field therefore cannot be used to clear a value.
  contact.avatarBase64.reset();
  EXPECT_EQ(contact.toColumns().size(), 4u);
  await(database->upsertContact(contact));
  EXPECT_EQ(await(database->getAllContacts()).at(0).avatarBase64, QStringLiteral("foto"));
  contact.avatarBase64 = QStringLiteral("nova");
  await(database->upsertContact(contact));
  EXPECT_EQ(await(database->getAllContacts()).at(0).avatarBase64, QStringLiteral("nova"));
  VaultEntry entry;
  entry.key = QStringLiteral("k");
  entry.value = QStringLiteral("v");
  EXPECT_EQ(entry.toString(), QStringLiteral("VaultEntry(key: k, value: v)"));
}

TEST_F(QueriesTest, DeletingByIdsRemovesMessagesAndMediaAcrossChunks) {
  auto database = db();
  QStringList ids;
  await(database->transaction([&ids](DatabaseQueries& q) {
    // SQLite builds with the classic default limit take at most 999 bound values in a statement,
    // so 1001 ids do not fit into one there. Each message also gets a media row, which has to go
    // with it.
    for (int i = 0; i < 1001; ++i) {
      const MessageRecord r = message(QStringLiteral("c"), i);
      q.upsertMessage(r);
      q.upsertMedia(r.id, QStringLiteral("bytes"));
      ids << r.id;
    }
    q.upsertMessage(message(QStringLiteral("keep"), 1));
  }));
  await(database->deleteMessagesByIds(ids));
  const int left = await(database->run([](DatabaseQueries& q) {
    // One sum covers both tables, so a message or a media row left behind would raise it above 1,
    // the message in the other conversation. The statement must be stepped before its value can be
    // read.
    SqlStatement count(q.connection().handle(),
                       "SELECT (SELECT COUNT(*) FROM messages_table) + (SELECT COUNT(*) FROM message_media_table)");
    count.step();
    return static_cast<int>(count.integer(0));
  }));
  EXPECT_EQ(left, 1);
}

TEST_F(QueriesTest, PrefixQueriesEscapeWildcardsAndDifferOnCase) {
  auto database = db();
  // The keys are chosen to collide under LIKE, where an underscore matches any single character
  // and a percent sign any run of them. Unescaped, the prefix ratchet_ would also match ratchetXb.
  // In the last two, C++ escaping leaves one and two backslashes.
  for (const char* key : {"ratchet_a", "ratchetXb", "RATCHET_c", "50%_off", "50%x", "a\\b", "a\\\\b"}) {
    await(database->setVaultValue(QString::fromUtf8(key), QStringLiteral("v")));
  }
  EXPECT_EQ(await(database->getVaultValuesWithPrefix(QStringLiteral("ratchet_"))).keys(),
            QStringList{QStringLiteral("ratchet_a")});
  EXPECT_EQ(await(database->getVaultValuesWithPrefix(QStringLiteral("50%_"))).keys(), QStringList{QStringLiteral("50%_off")});
  EXPECT_EQ(await(database->getVaultValuesWithPrefix(QStringLiteral("a\\b"))).keys(), QStringList{QStringLiteral("a\\b")});

  // Reading by prefix respects case, but deleting does not: RATCHET_c was not in the list read
  // above and is still removed here. A caller must not rely on case to protect a key from
  // deletion.
  await(database->deleteVaultKeysWithPrefix(QStringLiteral("ratchet_")));
  EXPECT_FALSE(await(database->getVaultValue(QStringLiteral("RATCHET_c"))).has_value());  // LIKE ignores case
  EXPECT_TRUE(await(database->getVaultValue(QStringLiteral("ratchetXb"))).has_value());
}

TEST_F(QueriesTest, SeenNoncesKeepTheFirstExpiryAndExpireAtNow) {
  auto database = db();
  await(database->insertSeenNonce(QStringLiteral("n1"), 1000));
  await(database->insertSeenNonce(QStringLiteral("n1"), 5000));
  await(database->insertSeenNonce(QStringLiteral("n2"), 2000));
  // The second insert of n1 must not move its expiry from 1000 to 5000, or n1 would survive. An
  // expiry equal to the current time already counts as expired, so pruning at 1000 leaves only n2.
  await(database->pruneSeenNonces(1000));
  const auto nonces = await(database->getSeenNonces(1000));
  EXPECT_EQ(nonces, (QMap<QString, std::int64_t>{{QStringLiteral("n2"), 2000}}));
}

TEST_F(QueriesTest, ClearUserDataKeepsTheAccountsOwnValues) {
  auto database = db();
  for (const char* key : {"app_settings_v1", "identity_secrets_v2", "message_requests_v1", "outbox_1", "ratchet_peer_v1:x", "ptt_k"}) {
    await(database->setVaultValue(QString::fromUtf8(key), QStringLiteral("v")));
  }
  await(database->upsertMessage(message(QStringLiteral("c"), 1)));
  await(database->clearUserData());
  const auto left = await(database->getVaultValuesWithPrefix(QString()));
  // Of the six values only the settings and the identity secrets stay. Message requests, the
  // outbox, the ratchet state and the ptt_ key go, and so do the stored messages.
  EXPECT_EQ(left.keys(), (QStringList{QStringLiteral("app_settings_v1"), QStringLiteral("identity_secrets_v2")}));
  EXPECT_TRUE(await(database->getPaginatedMessages(QStringLiteral("c"))).empty());
}

TEST_F(QueriesTest, OneDatabaseOpenAtATime) {
  FixedProfile profile;
  installProfileContext(&profile);
  auto first = db();
  EXPECT_EQ(db(), first);
  // The open database still belongs to p0, so asking for the instance under a new id fails instead
  // of switching. Closing is what allows the change; the pointer still held in first does not
  // prevent it.
  profile.id = QStringLiteral("p0123456789abcdef");
  EXPECT_EQ(errorOf([]() -> QCoro::Task<void> { AppDatabase::instance(); co_return; }()),
            QStringLiteral("Banco do perfil p0 ainda aberto: feche antes de trocar de conta"));
  await(AppDatabase::closeCurrent());
  auto second = db();
  EXPECT_EQ(second->profileId(), profile.id);
  await(second->setVaultValue(QStringLiteral("k"), QStringLiteral("v")));
  EXPECT_TRUE(QFileInfo::exists(QDir(dir()).filePath(QStringLiteral("perfis/p0123456789abcdef/vault.sqlite"))));
  await(AppDatabase::closeCurrent());
  await(AppDatabase::closeCurrent());  // nothing open: no effect
  // The context is a local object, so it has to be uninstalled before the test returns and leaves
  // a dangling pointer behind.
  installProfileContext(nullptr);
}

TEST_F(QueriesTest, DeletingProfileFilesLeavesOtherProfilesAlone) {
  const QString other = QStringLiteral("p0123456789abcdef");
  for (const QString& id : {QStringLiteral("p0"), other}) {
    // Built directly and not through the shared instance, which follows the current profile. Each
    // database is closed before the next one opens and before its files are deleted.
    AppDatabase database(id, connectProfileDatabase(id));
    await(database.setVaultValue(QStringLiteral("k"), QStringLiteral("v")));
    await(database.close());
  }
  EXPECT_TRUE(await(deleteDatabaseFiles(QStringLiteral("p0"))).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(databaseFile(QStringLiteral("p0"))));
  EXPECT_TRUE(QFileInfo::exists(databaseFile(other)));
  // Deleting a profile that never existed also gives an empty result, and it must not create the
  // profile's folder on the way.
  EXPECT_TRUE(await(deleteDatabaseFiles(QStringLiteral("p00000000000000ff"))).isEmpty());
  EXPECT_FALSE(QDir(QDir(dir()).filePath(QStringLiteral("perfis/p00000000000000ff"))).exists());
  EXPECT_TRUE(await(deleteAllDatabaseFiles()).isEmpty());
  EXPECT_FALSE(QDir(QDir(dir()).filePath(QStringLiteral("perfis"))).exists());
}

}  // namespace
}  // namespace brindamel
