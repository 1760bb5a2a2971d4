// The encrypted repository: diff sync round trips, at-rest values, unreadable rows, the serial
// chain and the ratchet store, over a real vault and database.
#include "fake_stores.h"
#include "test_support.h"

#include "core/errors.h"
#include "database/brindamel_repository.h"
#include "services/accounts/profile_scope.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"

#include <functional>
#include <map>

namespace brindamel {
namespace {

using testing::await;
using testing::errorOf;

// Whole seconds on purpose: the database keeps no finer time, and a fraction would not survive a
// round trip.
TimePoint at(std::int64_t seconds) { return fromMillis(seconds * 1000); }

Message textMessage(const QString& id, std::int64_t seconds, const QString& text) {
  return Message(id, QStringLiteral("a"), QStringLiteral("b"), text, at(seconds), /*isMine=*/true, MessageStatus::sent);
}

// Runs the repository over a real vault and database; only the store that would hold the key in
// the system's secret service is replaced by one in memory. The vault is opened and given an
// identity before the repository is taken, since the stored values are encrypted with the vault's
// key.
class RepositoryTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ProfileScope::setCurrent(QStringLiteral("p0"));
    vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<testing::MemoryStore>(std::make_shared<testing::MemoryStoreState>()), createLocalFileStore(),
        createAppRegistryStore(), [] { return nowMillis(); }});
    await(vault->open());
    await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
    repo = BrindamelRepository::instance();
  }
  // The repository goes before the vault whose key it uses, and both go before the base class
  // cleans up.
  void TearDown() override {
    repo.reset();
    vault.reset();
    StorageTest::TearDown();
  }
  // A repository as after a restart: same database, no prints.
  void freshRepository() { repo = std::make_shared<BrindamelRepository>(repo->database()); }

  // Reads the first column of the first row as stored, past the repository's decryption. Without a
  // row it gives an empty string, and counts come back as text, which is why callers compare them
  // with "2" or "0". The query is captured by value, so the closure does not depend on the
  // caller's string.
  QString rawColumn(const std::string& sql) {
    return await(repo->database()->run([sql](DatabaseQueries& q) {
      SqlStatement statement(q.connection().handle(), sql);
      return statement.step() ? statement.text(0) : QString();
    }));
  }

  std::unique_ptr<KeyVaultService> vault;
  std::shared_ptr<BrindamelRepository> repo;
};

// The sorted list behind a conversation's prints against a map, through single and bulk
// changes in every order: ids arrive newest first, oldest first, repeated and interleaved.
TEST(MessagePrintList, FollowsAMapThroughSingleAndBulkChanges) {
  MessagePrintList list;
  // A std::map has the two properties the list must show: ids in sorted order, and the last print
  // set for an id wins.
  std::map<QString, std::uint64_t> model;
  // Padding to four digits makes text order equal number order: msg_0003 sorts before msg_0020,
  // which "3" and "20" would not.
  const auto id = [](int n) { return QStringLiteral("msg_%1").arg(n, 4, 10, QLatin1Char('0')); };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    // The ASSERT leaves only this lambda, but that is enough to keep the loop below from running
    // past the end of the model.
    ASSERT_EQ(list.size(), static_cast<qsizetype>(model.size()));
    auto expected = model.cbegin();
    for (const MessagePrintList::Entry& entry : list.entries()) {
      EXPECT_EQ(entry.id, expected->first);
      EXPECT_EQ(entry.print, expected->second);
      ++expected;
    }
    // The range covers each id the test uses and many it does not, so lookups of absent ids are
    // checked too and must give nullopt.
    for (int n = 0; n < 60; ++n) {
      const auto found = model.find(id(n));
      EXPECT_EQ(list.find(id(n)), found == model.end() ? std::nullopt : std::optional(found->second));
    }
  };
  // Twenty ids, 40 down to 21, so each one lands in front of those already present.
  for (int n = 40; n > 20; --n) {
    list.set(id(n), std::uint64_t(n));
    model[id(n)] = std::uint64_t(n);
  }
  check("one by one, newest first");
  // Copied before the bulk merge to show that changing the list does not reach its copies.
  const MessagePrintList shared = list;
  std::vector<MessagePrintList::Entry> page;
  // Ten ids, 0 to 27 in steps of three. 21, 24 and 27 are already in the list and get new prints,
  // the other seven are older, so the merge must both replace and insert: 20 entries become 27.
  for (int n = 0; n < 30; n += 3) page.push_back({id(n), std::uint64_t(100 + n)});
  page.push_back({id(3), 7});  // the last print of a repeated id wins
  // Applied in page order, so for id 3 the model also ends with 7 and not with 103.
  for (const MessagePrintList::Entry& entry : page) model[entry.id] = entry.print;
  list.setMany(page);
  check("a page merged over older and present rows");
  EXPECT_EQ(shared.size(), 20);  // a copy keeps what it had
  // 30 is already present and only changes its print, while 59 is new and goes at the end.
  list.set(id(30), 1);
  model[id(30)] = 1;
  list.set(id(59), 2);
  model[id(59)] = 2;
  // Takes out the first entry, one from the middle and the last one, then 58, which was never
  // added and must change nothing, then 40, which is the last entry once 59 is gone.
  for (int n : {0, 25, 59, 58, 40}) {
    list.remove(id(n));
    model.erase(id(n));
  }
  check("changed and removed one by one");
  list.setMany({});
  check("nothing merged");
}

TEST_F(RepositoryTest, MessagesRoundTripAndSyncWritesOnlyWhatChanged) {
  Message edited = textMessage(QStringLiteral("m1"), 100, QStringLiteral("editada"));
  edited.isEdited = true;
  edited.replyToId = QStringLiteral("m0");
  edited.replyToSender = QStringLiteral("Ana");
  edited.replyToText = QStringLiteral("oi");
  Message deleted = textMessage(QStringLiteral("m2"), 101, QString());
  deleted.isDeleted = true;
  Message photo = textMessage(QStringLiteral("m3"), 102, QString());
  photo.attachmentType = QStringLiteral("image");
  photo.attachmentName = QStringLiteral("foto.jpg");
  // The length is given because the bytes are binary: two control bytes and the four letters make
  // 6.
  photo.mediaBytes = QByteArray("\x01\x02jpeg", 6);
  photo.hasMedia = true;
  photo.senderDisplayName = QStringLiteral("Eu");
  MessagesByConversation state{{QStringLiteral("c"), {edited, deleted, photo, edited}}};  // m1 twice: written once

  EXPECT_EQ(await(repo->syncMessages(state)), 3);
  // The first sync remembered a print of each message, and the same state gives the same prints,
  // so nothing is written.
  EXPECT_EQ(await(repo->syncMessages(state)), 0);

  // The new repository starts without prints, so the load has to build them again; otherwise the
  // sync of the loaded state further down would rewrite all three rows.
  freshRepository();
  MessagesByConversation loaded = await(repo->loadRecentMessages());
  ASSERT_EQ(loaded.value(QStringLiteral("c")).size(), 3u);
  const Message& m1 = loaded[QStringLiteral("c")][0];
  EXPECT_TRUE(m1.isEdited);
  EXPECT_EQ(m1.content, QStringLiteral("editada"));
  EXPECT_EQ(m1.replyToText, QStringLiteral("oi"));
  EXPECT_TRUE(loaded[QStringLiteral("c")][1].isDeleted);
  const Message& m3 = loaded[QStringLiteral("c")][2];
  EXPECT_EQ(m3.attachmentName, QStringLiteral("foto.jpg"));
  EXPECT_EQ(m3.senderDisplayName, QStringLiteral("Eu"));
  EXPECT_TRUE(m3.hasMedia);
  // A load tells that media exists but leaves the bytes in the database; loadMedia fetches them
  // for one message.
  EXPECT_FALSE(m3.mediaBytes.has_value());
  EXPECT_EQ(await(repo->loadMedia(QStringLiteral("c"), QStringLiteral("m3"))), QByteArray("\x01\x02jpeg", 6));

  // Unchanged after a load: nothing written. Media stays with hasMedia and no bytes in memory.
  EXPECT_EQ(await(repo->syncMessages(loaded)), 0);
  loaded[QStringLiteral("c")][0].status = MessageStatus::read;
  EXPECT_EQ(await(repo->syncMessages(loaded)), 1);
  // The photo's row is rewritten while its bytes are not in memory. Absent bytes must mean "not
  // loaded" and not "deleted", or changing a caption would lose the picture.
  loaded[QStringLiteral("c")][2].content = QStringLiteral("legenda");
  EXPECT_EQ(await(repo->syncMessages(loaded)), 1);
  EXPECT_TRUE(await(repo->loadMedia(QStringLiteral("c"), QStringLiteral("m3"))).has_value());

  // Leaving a message out of the state is how it gets deleted. The removed row counts as one
  // change, and its media row goes with it.
  loaded[QStringLiteral("c")].pop_back();
  EXPECT_EQ(await(repo->syncMessages(loaded)), 1);
  EXPECT_FALSE(await(repo->loadMedia(QStringLiteral("c"), QStringLiteral("m3"))).has_value());
  EXPECT_EQ(rawColumn("SELECT COUNT(*) FROM message_media_table"), QStringLiteral("0"));
}

TEST_F(RepositoryTest, AHistoryOfManyConversationsLoadsTheNewest200OfEachSharingItsKeys) {
  // More conversations than one load batch reads, one of them longer than a page, and an
  // unreadable row in the last batch.
  const QString me = QString(64, QLatin1Char('a'));
  MessagesByConversation state;
  for (int c = 0; c < 40; ++c) {
    // Zero-padded to 64 characters, so the sorted keys follow c and keys().at(7) below is the long
    // conversation.
    const QString key = QStringLiteral("%1").arg(c, 64, 10, QLatin1Char('0'));
    std::vector<Message>& messages = state[key];
    // 230 messages are 30 more than a load returns for one conversation; the other conversations
    // get three each.
    for (int i = 0; i < (c == 7 ? 230 : 3); ++i) {
      const bool mine = i % 2 == 0;
      messages.emplace_back(QStringLiteral("m%1").arg(i), mine ? me : key, mine ? key : me, QStringLiteral("texto %1").arg(i),
                            at(1000 + i), mine, MessageStatus::read);
      // As a group member's messages carry them: the same name and picture on each one.
      if (!mine) {
        messages.back().senderDisplayName = QStringLiteral("Membro");
        // Large enough that one copy for each message would cost real memory, which the pointer
        // checks below rule out.
        messages.back().senderAvatar = QString(4096, QLatin1Char('A'));
      }
    }
  }
  const QString longOne = state.keys().at(7);
  const QString lastOne = state.keys().at(39);
  // 39 conversations of 3 and one of 230 make 347 rows.
  EXPECT_EQ(await(repo->syncMessages(state)), 39 * 3 + 230);
  await(repo->database()->run([lastOne](DatabaseQueries& q) {
    // Keeps the "enc1:" prefix, so the value still passes for an encrypted one but cannot be
    // decrypted.
    q.connection().execute("UPDATE messages_table SET content = 'enc1:AAAA' WHERE id = ?",
                           {BrindamelRepository::messageRowId(lastOne, QStringLiteral("m1"))});
  }));

  freshRepository();
  MessagesByConversation loaded = await(repo->loadRecentMessages());
  ASSERT_EQ(loaded.size(), 40);
  const std::vector<Message>& page = loaded[longOne];
  ASSERT_EQ(page.size(), 200u);
  // The newest 200 of m0 to m229 start at m30. The page runs from oldest to newest, so page[i] is
  // message 30 + i and page[5] holds "texto 35".
  EXPECT_EQ(page.front().id, QStringLiteral("m30"));
  EXPECT_EQ(page.back().id, QStringLiteral("m229"));
  EXPECT_EQ(page[5].content, QStringLiteral("texto 35"));
  EXPECT_EQ(loaded[lastOne].at(1).content, BrindamelRepository::kUnreadableText);
  // The neighbour of the unreadable row still loads: one bad value costs only its own message.
  EXPECT_EQ(loaded[lastOne].at(2).content, QStringLiteral("texto 2"));
  // One copy of each key for all the conversation's messages.
  EXPECT_EQ(page[0].senderId, me);
  // Comparing constData compares addresses, so equal text in two separate buffers would fail. Even
  // positions are sent by me and odd ones by the peer, which is why the sender of page[0] must
  // share its buffer with the recipient of page[1].
  EXPECT_EQ(page[0].senderId.constData(), page[2].senderId.constData());
  EXPECT_EQ(page[0].senderId.constData(), page[1].recipientId.constData());
  EXPECT_EQ(page[0].recipientId.constData(), page[1].senderId.constData());
  // And of each sender's name and picture, however many messages repeat them.
  ASSERT_TRUE(page[1].senderAvatar && page[3].senderAvatar);
  EXPECT_EQ(*page[1].senderAvatar, QString(4096, QLatin1Char('A')));
  EXPECT_EQ(page[1].senderAvatar->constData(), page[3].senderAvatar->constData());
  EXPECT_EQ(page[1].senderDisplayName->constData(), page[3].senderDisplayName->constData());
  // The optional fields holding them are shared too, not one holder per message.
  EXPECT_EQ(&*page[1].senderAvatar, &*page[3].senderAvatar);
  EXPECT_EQ(&*page[1].senderDisplayName, &*page[3].senderDisplayName);

  EXPECT_EQ(await(repo->syncMessages(loaded)), 0);
  // A conversation left out loses the rows loaded from it; the 30 older rows were never loaded.
  loaded.remove(longOne);
  EXPECT_EQ(await(repo->syncMessages(loaded)), 200);
  // What remains is 39 * 3 + 30 = 147 rows. A sync deletes only rows this repository knows from a
  // load or a write, so messages older than the loaded page survive.
  EXPECT_EQ(rawColumn("SELECT COUNT(*) FROM messages_table"), QString::number(39 * 3 + 30));
  EXPECT_EQ(await(repo->syncMessages(loaded)), 0);
}

// A load read ahead (beside the UI loop, at start-up) returns what a plain load returns when it
// is taken, whatever changed the stored messages meanwhile, and leaves the prints and the
// unreadable rows a plain load leaves: the next sync of what it returned writes nothing.
TEST_F(RepositoryTest, ALoadReadAheadShowsTheStoredMessagesAsTheyAreWhenTaken) {
  // Flattens a load to "id:content" lists by conversation, so two loads can be compared with one
  // check that also covers the order of messages.
  const auto summary = [](const MessagesByConversation& loaded) {
    std::map<QString, QStringList> out;
    for (auto it = loaded.cbegin(); it != loaded.cend(); ++it) {
      for (const Message& m : it.value()) out[it.key()] << m.id + QLatin1Char(':') + m.content;
    }
    return out;
  };
  MessagesByConversation state;
  for (int c = 0; c < 20; ++c) {  // more conversations than one batch reads
    for (int i = 0; i < 3; ++i) {
      state[QStringLiteral("c%1").arg(c)].push_back(
          textMessage(QStringLiteral("m%1").arg(i), 100 + i, QStringLiteral("texto %1 %2").arg(c).arg(i)));
    }
  }
  ASSERT_EQ(await(repo->syncMessages(state)), 60);

  const auto nothing = [](BrindamelRepository&) {};
  const struct {
    const char* name;
    // Runs on the repository left by the previous case, before a new one is made; "meanwhile" runs
    // on the new one, between the read-ahead and the load that takes it.
    std::function<void(BrindamelRepository&)> before;
    std::function<void(BrindamelRepository&)> meanwhile;
  } cases[] = {
      {"nothing changes", nothing, nothing},
      {"a message is saved", nothing, [&state](BrindamelRepository& r) {
         // Works on a copy, so the shared state stays as first written. The repository has not
         // loaded yet and holds no prints, so this sync writes the other conversations again as
         // well as the new message.
         MessagesByConversation more = state;
         more[QStringLiteral("c3")].push_back(textMessage(QStringLiteral("m9"), 200, QStringLiteral("nova")));
         await(r.syncMessages(more));
       }},
      {"a history is deleted", nothing, [](BrindamelRepository& r) {
         await(r.deleteConversationHistory(QStringLiteral("c5")));
       }},
      {"an older page is read", nothing, [](BrindamelRepository& r) {
         (void)await(r.loadOlderMessages(QStringLiteral("c1"), at(102)));
       }},
      // Last: a plain sync from a repository that never loaded would write over the row.
      {"a row does not open", [](BrindamelRepository& r) {
         await(r.database()->run([](DatabaseQueries& q) {
           // Damages the row before the read-ahead starts, so the prefetch itself meets a value it
           // cannot decrypt.
           q.connection().execute("UPDATE messages_table SET content = 'enc1:AAAA' WHERE id = ?",
                                  {BrindamelRepository::messageRowId(QStringLiteral("c7"), QStringLiteral("m1"))});
         }));
       }, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and their changes add up. That is why each result is compared
    // with a plain load made at the same moment and not with a fixed list.
    c.before(*repo);
    freshRepository();
    // Not awaited: the case's change is made after the read-ahead was started and before its
    // result is taken.
    repo->prefetchRecentMessages();
    c.meanwhile(*repo);
    MessagesByConversation loaded = await(repo->loadRecentMessages());

    // A separate repository over the same database gives the reference, so it cannot profit from
    // what was read ahead or disturb the prints of the one under test.
    auto plain = std::make_shared<BrindamelRepository>(repo->database());
    EXPECT_EQ(summary(loaded), summary(await(plain->loadRecentMessages())));
    // Zero writes show that the prints match what was returned. A stale print would cause a
    // rewrite here, and a leftover one a delete.
    EXPECT_EQ(await(repo->syncMessages(loaded)), 0);
  }
  // A row id joins conversation and message with "|". The damaged value is still there after the
  // sync, so the warning text shown in its place was not saved over it.
  EXPECT_EQ(rawColumn("SELECT content FROM messages_table WHERE id = 'c7|m1'"), QStringLiteral("enc1:AAAA"));
}

TEST_F(RepositoryTest, RowsDeletedOutsideASyncLeaveNothingForTheNextSyncToDelete) {
  Message expiring = textMessage(QStringLiteral("m1"), 100, QStringLiteral("some"));
  // Sent 100 seconds after the epoch with 30 seconds to live, so it has long expired. The other
  // messages set no lifetime and stay.
  expiring.expiresInSeconds = 30;
  const Message kept = textMessage(QStringLiteral("m2"), 101, QStringLiteral("fica"));
  // "m1" appears in both conversations and still makes two rows, because a message is identified
  // together with its conversation.
  EXPECT_EQ(await(repo->syncMessages({{QStringLiteral("c"), {expiring, kept}},
                                      {QStringLiteral("d"), {textMessage(QStringLiteral("m1"), 100, QStringLiteral("x"))}}})),
            3);
  EXPECT_EQ(await(repo->deleteExpiredMessages()), 1);
  await(repo->deleteConversationHistory(QStringLiteral("d")));
  // The state now lacks both deleted rows. Had their prints stayed behind, the sync would try to
  // delete them again and count more than 0.
  EXPECT_EQ(await(repo->syncMessages({{QStringLiteral("c"), {kept}}})), 0);
  EXPECT_EQ(rawColumn("SELECT COUNT(*) FROM messages_table"), QStringLiteral("1"));
}

TEST_F(RepositoryTest, SensitiveColumnsAreStoredEncryptedUnderTheDataKey) {
  Message message = textMessage(QStringLiteral("m1"), 100, QStringLiteral("segredo"));
  await(repo->syncMessages({{QStringLiteral("c"), {message}}}));
  Contact contact = Contact::withKey(QString(64, QLatin1Char('b')));
  contact.nickname = QStringLiteral("Bia");
  await(repo->syncContacts({contact}));
  await(repo->saveSettings(Json{{"tema", "escuro"}}));

  // One query for each kind of storage: the message table, the contact table and the key-value
  // table that holds the settings.
  for (const std::string& sql : {std::string("SELECT content FROM messages_table"),
                                 std::string("SELECT display_name FROM contacts_table"),
                                 std::string("SELECT value FROM vault_key_value_table WHERE key = 'app_settings_v1'")}) {
    SCOPED_TRACE(sql);
    const QString stored = rawColumn(sql);
    EXPECT_TRUE(stored.startsWith(QStringLiteral("enc1:")));
    // The prefix alone would not prove encryption; the value must also open with the key of this
    // vault.
    EXPECT_NO_THROW(vault->decryptData(stored));
  }
  EXPECT_EQ(vault->decryptData(rawColumn("SELECT content FROM messages_table")), QStringLiteral("segredo"));
}

TEST_F(RepositoryTest, AnUnreadableMessageLoadsWithAWarningAndIsNeverOverwritten) {
  await(repo->syncMessages({{QStringLiteral("c"), {textMessage(QStringLiteral("m1"), 100, QStringLiteral("oi"))}}}));
  // A row written under another device's key.
  const QString foreign = QStringLiteral("enc1:") + QString::fromLatin1(QByteArray(40, 'z').toBase64());
  await(repo->database()->run([foreign](DatabaseQueries& q) {
    // Also marks the row as an image with media, in columns that stay readable, to show that the
    // load drops the attachment when the content cannot be opened. No WHERE is needed with a
    // single row.
    q.connection().execute("UPDATE messages_table SET content = ?, attachment_type = 'image', has_media = 1", {foreign});
  }));
  freshRepository();
  MessagesByConversation loaded = await(repo->loadRecentMessages());
  const Message& message = loaded[QStringLiteral("c")].at(0);
  EXPECT_EQ(message.content, BrindamelRepository::kUnreadableText);
  EXPECT_FALSE(message.attachmentType.has_value());
  EXPECT_FALSE(message.hasMedia);

  // A changed status would normally rewrite the row, and the content in memory is now the warning
  // text. Writing it would destroy a value that the right key could still open.
  loaded[QStringLiteral("c")][0].status = MessageStatus::read;
  await(repo->syncMessages(loaded));
  EXPECT_EQ(rawColumn("SELECT content FROM messages_table"), foreign);
  loaded[QStringLiteral("c")].clear();
  EXPECT_EQ(await(repo->syncMessages(loaded)), 1);  // removing it still deletes the row
}

TEST_F(RepositoryTest, ContactsAndGroupsRoundTripWithTheGroupEpoch) {
  Contact full = Contact::withKey(QString(64, QLatin1Char('c')));
  full.addedAt = at(1'700'000'000);  // the database keeps whole seconds
  full.nickname = QStringLiteral("Caio");
  full.nicknameTs = 5;
  full.profileName = QStringLiteral("Caio Silva");
  full.profileTs = 7;
  full.avatarBase64 = QStringLiteral("QUJD");
  full.presenceKey = QStringLiteral("pk");
  Contact bare = Contact::withKey(QString(64, QLatin1Char('d')));
  // Only blanks: it is written without complaint but comes back as no nickname at all.
  bare.nickname = QStringLiteral("   ");
  EXPECT_EQ(await(repo->syncContacts({full, bare})), 2);

  Group group;
  group.id = QStringLiteral("g1");
  group.name = QStringLiteral("Família");
  group.creatorPubkey = full.peerId;
  group.memberPubkeys = {full.peerId, bare.peerId};
  group.adminPubkeys = {full.peerId};
  group.groupKeyHex = QString(64, QLatin1Char('e'));
  group.epoch = 4;
  group.createdAt = at(1'700'000'100);
  EXPECT_EQ(await(repo->syncGroups({group})), 1);

  freshRepository();
  const std::vector<Contact> contacts = await(repo->loadContacts());
  ASSERT_EQ(contacts.size(), 2u);
  // Finds a contact by the first character of its peer id and returns a copy, so it can be changed
  // freely below. It dereferences the result without checking for end(), so call it only with a
  // key that was loaded.
  const auto byKey = [&](QChar c) { return *std::find_if(contacts.begin(), contacts.end(), [&](const Contact& x) { return x.peerId.front() == c; }); };
  // Comparing the JSON forms checks all serialized fields in one go, the timestamps among them.
  EXPECT_EQ(byKey(QLatin1Char('c')).toJson(), full.toJson());
  EXPECT_FALSE(byKey(QLatin1Char('d')).nickname.has_value());
  EXPECT_EQ(byKey(QLatin1Char('d')).profileTs, 0);

  std::vector<Group> groups = await(repo->loadGroups());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].toJson(), group.toJson());  // epoch 4 survives the restart
  // Prints built by a load must equal those of the loaded objects, including the contact whose
  // blank nickname came back as none.
  EXPECT_EQ(await(repo->syncContacts(contacts)), 0);
  EXPECT_EQ(await(repo->syncGroups(groups)), 0);

  // A cleared avatar stays cleared.
  Contact cleared = byKey(QLatin1Char('c'));
  cleared.avatarBase64.reset();
  EXPECT_EQ(await(repo->syncContacts({cleared})), 2);  // one rewritten, one deleted
  freshRepository();
  EXPECT_FALSE(await(repo->loadContacts()).at(0).avatarBase64.has_value());

  await(repo->wipeUserData());
  // The group epochs are stored as a vault value of their own, outside the group rows, so the wipe
  // has to clear that as well.
  EXPECT_FALSE(await(repo->getVaultValue(QStringLiteral("group_epochs_v1"))).has_value());
  // Three writes, not one: the wipe must also forget the prints of the contacts loaded before.
  // Otherwise an unchanged contact would pass for already saved and stay missing from the emptied
  // table.
  EXPECT_EQ(await(repo->syncContacts({full, bare, Contact::withKey(QString(64, QLatin1Char('f')))})), 3);
}

TEST_F(RepositoryTest, TextsHoldingNulRoundTripThroughEveryEncryptedColumn) {
  // Any received text may carry U+0000; one such text must not stop the account's saving.
  const QString nul(QChar(u'\0'));
  // Puts a real NUL in front of the plain characters backslash, zero and tilde. A stored form that
  // cuts the text at the NUL, or that mixes up the NUL with its written escape, would not give the
  // same text back.
  const auto with = [&](const char* text) { return QString::fromUtf8(text) + nul + QStringLiteral("\\0~"); };
  Message message = textMessage(QStringLiteral("m1"), 100, with("texto"));
  message.senderDisplayName = with("nome");
  message.senderAvatar = with("avatar");
  message.attachmentType = QStringLiteral("document");
  message.attachmentName = with("arquivo");
  EXPECT_EQ(await(repo->syncMessages({{QStringLiteral("c"), {message}}})), 1);
  Contact contact = Contact::withKey(QString(64, QLatin1Char('c')));
  contact.addedAt = at(1'700'000'000);  // the database keeps whole seconds
  contact.nickname = with("apelido");
  contact.profileName = with("perfil");
  contact.avatarBase64 = with("foto");
  EXPECT_EQ(await(repo->syncContacts({contact})), 1);
  Group group;
  group.id = QStringLiteral("g1");
  group.name = with("grupo");
  group.creatorPubkey = contact.peerId;
  // The member list is stored as well, so a NUL inside one of its entries has to survive too.
  group.memberPubkeys = {contact.peerId, with("membro")};
  group.adminPubkeys = {contact.peerId};
  group.groupKeyHex = QString(64, QLatin1Char('e'));
  group.imageBase64 = with("imagem");
  group.createdAt = at(1'700'000'100);
  EXPECT_EQ(await(repo->syncGroups({group})), 1);
  // The avatar comes first and the user name second; both are texts, so swapping them would still
  // compile.
  await(repo->saveProfile(with("avatar"), with("eu")));

  freshRepository();
  // Taken as a copy, because the map and the vector it is read from are temporaries that end with
  // this statement.
  const Message loaded = await(repo->loadRecentMessages()).value(QStringLiteral("c")).at(0);
  EXPECT_EQ(loaded.content, message.content);
  EXPECT_EQ(loaded.senderDisplayName, message.senderDisplayName);
  EXPECT_EQ(loaded.senderAvatar, message.senderAvatar);
  EXPECT_EQ(loaded.attachmentName, message.attachmentName);
  EXPECT_EQ(await(repo->loadContacts()).at(0).toJson(), contact.toJson());
  EXPECT_EQ(await(repo->loadGroups()).at(0).toJson(), group.toJson());
  EXPECT_EQ(await(repo->loadUsername()), with("eu"));
  EXPECT_EQ(await(repo->loadAvatar()), with("avatar"));
}

// Refuses to encrypt any text holding a marker, as the library refuses what it cannot carry.
class RefusingCipher final : public AtRestCipher {
 public:
  explicit RefusingCipher(const KeyVaultService& vault) : _vault(vault) {}
  // Fails only for texts holding the marker and passes the rest to the real vault, so within one
  // sync some rows can be written and others cannot.
  QString encryptData(const QString& plaintext) const override {
    if (plaintext.contains(QStringLiteral("recusado"))) {
      throw AtRestEncryptionError(QStringLiteral("Falha ao cifrar dado em repouso"));
    }
    return _vault.encryptData(plaintext);
  }
  // Decryption and the key come straight from the vault, so rows written through this cipher stay
  // readable once the vault is installed again.
  QString decryptData(const QString& value) const override { return _vault.decryptData(value); }
  std::shared_ptr<const AtRestKey> currentKey() const override { return _vault.currentKey(); }

 private:
  // Held by reference, so the vault must outlive this object.
  const KeyVaultService& _vault;
};

TEST_F(RepositoryTest, ARowThatCannotBeEncryptedIsSkippedAndRetriedAtTheNextSave) {
  RefusingCipher refusing(*vault);
  // The installed cipher is a pointer to a local object, so the vault has to be put back before
  // the test returns. Only EXPECT checks stand in between, as an ASSERT could leave early with the
  // pointer still in place.
  installAtRestCipher(&refusing);
  const auto contact = [](char key, const char* nickname) {
    Contact c = Contact::withKey(QString(64, QLatin1Char(key)));
    c.nickname = QString::fromUtf8(nickname);
    return c;
  };
  const auto group = [](const char* id, const char* name) {
    Group g;
    g.id = QString::fromUtf8(id);
    g.name = QString::fromUtf8(name);
    g.groupKeyHex = QString(64, QLatin1Char('e'));
    return g;
  };
  // The refused text sits between two good ones. That m3 is still written shows that the sync
  // skips one row and goes on instead of stopping there or undoing m1.
  const MessagesByConversation messages{{QStringLiteral("c"),
                                         {textMessage(QStringLiteral("m1"), 1, QStringLiteral("um")),
                                          textMessage(QStringLiteral("m2"), 2, QStringLiteral("recusado")),
                                          textMessage(QStringLiteral("m3"), 3, QStringLiteral("três"))}}};
  const std::vector<Contact> contacts{contact('a', "Ana"), contact('b', "recusado"), contact('d', "Davi")};
  const std::vector<Group> groups{group("g1", "Um"), group("g2", "recusado"), group("g3", "Três")};
  // The count covers the rows really written: 2 of 3, for each of the three kinds.
  EXPECT_EQ(await(repo->syncMessages(messages)), 2);
  EXPECT_EQ(await(repo->syncContacts(contacts)), 2);
  EXPECT_EQ(await(repo->syncGroups(groups)), 2);
  EXPECT_EQ(rawColumn("SELECT COUNT(*) FROM messages_table"), QStringLiteral("2"));
  EXPECT_EQ(rawColumn("SELECT COUNT(*) FROM contacts_table"), QStringLiteral("2"));
  EXPECT_EQ(rawColumn("SELECT COUNT(*) FROM groups_table"), QStringLiteral("2"));

  // Once the value can be written, the same unchanged state writes exactly the skipped rows.
  installAtRestCipher(vault.get());
  // A skipped row must leave no print behind. If one were recorded, this unchanged state would
  // count as saved and m2 would never reach the database.
  EXPECT_EQ(await(repo->syncMessages(messages)), 1);
  EXPECT_EQ(await(repo->syncContacts(contacts)), 1);
  EXPECT_EQ(await(repo->syncGroups(groups)), 1);
  freshRepository();
  EXPECT_EQ(await(repo->loadRecentMessages()).value(QStringLiteral("c")).size(), 3u);
  EXPECT_EQ(await(repo->loadContacts()).size(), 3u);
  EXPECT_EQ(await(repo->loadGroups()).size(), 3u);
}

TEST_F(RepositoryTest, AnAttachmentIsWrittenOnlyWhenItsBytesChange) {
  Message message = textMessage(QStringLiteral("m1"), 100, QString());
  message.attachmentType = QStringLiteral("image");
  message.mediaBytes = QByteArray(300'000, 'x');
  message.hasMedia = true;
  MessagesByConversation state{{QStringLiteral("c"), {message}}};
  EXPECT_EQ(await(repo->syncMessages(state)), 1);
  const QString written = rawColumn("SELECT data FROM message_media_table");
  // Each encryption draws a new nonce, so an equal stored value means it was not written again.
  for (MessageStatus status : {MessageStatus::delivered, MessageStatus::read}) {
    // Each status change rewrites the message row, counted as 1, while the large attachment beside
    // it must stay untouched.
    state[QStringLiteral("c")][0].status = status;
    EXPECT_EQ(await(repo->syncMessages(state)), 1);
    EXPECT_EQ(rawColumn("SELECT data FROM message_media_table"), written);
  }

  // Bytes read back and handed in again are the stored ones; new bytes are written.
  freshRepository();
  MessagesByConversation loaded = await(repo->loadRecentMessages());
  const std::optional<QByteArray> bytes = await(repo->loadMedia(QStringLiteral("c"), QStringLiteral("m1")));
  ASSERT_EQ(bytes, message.mediaBytes);
  loaded[QStringLiteral("c")][0].mediaBytes = bytes;
  EXPECT_EQ(await(repo->syncMessages(loaded)), 0);
  EXPECT_EQ(rawColumn("SELECT data FROM message_media_table"), written);
  // Same length as before, so only comparing the content can tell that the attachment changed.
  loaded[QStringLiteral("c")][0].mediaBytes = QByteArray(300'000, 'y');
  EXPECT_EQ(await(repo->syncMessages(loaded)), 1);
  EXPECT_NE(rawColumn("SELECT data FROM message_media_table"), written);
  EXPECT_EQ(await(repo->loadMedia(QStringLiteral("c"), QStringLiteral("m1"))), QByteArray(300'000, 'y'));
}

TEST_F(RepositoryTest, AccountValuesAndMediaReferences) {
  EXPECT_TRUE(await(repo->loadMessageRequests()).empty());
  await(repo->saveMessageRequests({Json{{"id", "x"}}, Json{{"id", "y"}}}));
  EXPECT_EQ(await(repo->loadMessageRequests()).size(), 2u);
  await(repo->saveMessageRequests({}));
  // Saving an empty list removes the stored value instead of keeping an encrypted empty array.
  EXPECT_FALSE(await(repo->getVaultValue(QStringLiteral("message_requests_v1"))).has_value());

  await(repo->saveProfile(QStringLiteral("avatar"), QStringLiteral("Lia")));
  // No avatar means "clear it", not "leave it alone": the one saved a line earlier is gone, while
  // the name stays.
  await(repo->saveProfile(std::nullopt, QStringLiteral("Lia")));
  EXPECT_EQ(await(repo->loadUsername()), QStringLiteral("Lia"));
  EXPECT_FALSE(await(repo->loadAvatar()).has_value());
  // Text that is not a number reads as 0 instead of failing, so a damaged timestamp does not stop
  // the caller.
  await(repo->setVaultValue(QStringLiteral("my_profile_ts"), QStringLiteral("abc")));
  EXPECT_EQ(await(repo->loadProfileTs()), 0);

  await(repo->saveBlobRef(QStringLiteral("c"), QStringLiteral("m"), QStringLiteral("{\"u\":\"x\"}")));
  // A stored reference is not media: loadMedia finds nothing until the bytes themselves are saved.
  EXPECT_FALSE(await(repo->loadMedia(QStringLiteral("c"), QStringLiteral("m"))).has_value());
  EXPECT_EQ(await(repo->loadBlobRef(QStringLiteral("c"), QStringLiteral("m"))), QStringLiteral("{\"u\":\"x\"}"));
  await(repo->saveMediaBytes(QStringLiteral("c"), QStringLiteral("m"), QByteArray("abc")));
  // Saving the bytes replaces the reference, so a message has one or the other.
  EXPECT_FALSE(await(repo->loadBlobRef(QStringLiteral("c"), QStringLiteral("m"))).has_value());
}

TEST_F(RepositoryTest, SerialChainRunsInOrderAndSurvivesAFailure) {
  vault->lock();  // no effect without a PIN
  Message message = textMessage(QStringLiteral("m1"), 100, QStringLiteral("x"));
  await(repo->syncMessages({{QStringLiteral("c"), {message}}}));
  // A sync whose transaction fails (a record refused by SQLite) must not block the next one.
  auto failing = repo->syncMessages({{QStringLiteral("c"), {message}}, {QString(), {textMessage(QString(), 1, QString())}}});
  // Started before the failing sync is awaited, so it is already waiting in the chain when that
  // one ends.
  auto next = repo->deleteConversationHistory(QStringLiteral("c"));
  // Awaited first on purpose: if a failure broke the chain, this call would never finish or would
  // carry the other's error. The outcome of the failing sync is only collected afterwards and not
  // checked.
  await(std::move(next));
  (void)errorOf(std::move(failing));
  // Empty because the deletion ran last; had it run ahead of the sync, the message could be back.
  EXPECT_TRUE(await(repo->loadRecentMessages()).value(QStringLiteral("c")).empty());
}

TEST_F(RepositoryTest, RatchetStoreEncryptsAndSkipsUnreadableValues) {
  auto store = repo->ratchetStore();
  await(store->write(QStringLiteral("ratchet_peer_v1:a"), QStringLiteral("{\"s\":[]}")));
  // Has another prefix, so it must not turn up in the prefix scan below.
  await(store->write(QStringLiteral("ratchet_prekeys_v1"), QStringLiteral("[]")));
  // Read through the repository, the value is still encrypted: the ratchet store encrypts on its
  // own, and getVaultValue returns what is stored.
  EXPECT_TRUE(await(repo->getVaultValue(QStringLiteral("ratchet_peer_v1:a")))->startsWith(QStringLiteral("enc1:")));
  EXPECT_EQ(await(store->read(QStringLiteral("ratchet_peer_v1:a"))), QStringLiteral("{\"s\":[]}"));
  // setVaultValue stores the text as given, which lets the test plant a value that cannot be
  // decrypted.
  await(repo->setVaultValue(QStringLiteral("ratchet_peer_v1:b"), QStringLiteral("enc1:AAAA")));
  // The scan leaves out the unreadable entry and still returns the good one, so one damaged peer
  // does not cost the others.
  EXPECT_EQ(await(store->readAllWithPrefix(QStringLiteral("ratchet_peer_v1:"))).keys(),
            QStringList{QStringLiteral("ratchet_peer_v1:a")});
  // Asked for by name, the same entry throws instead of reading as absent. A caller can thus tell
  // a damaged value from a missing one, which gives nullopt as in the last check.
  EXPECT_THROW(await(store->read(QStringLiteral("ratchet_peer_v1:b"))), AtRestDecryptionError);
  await(store->remove(QStringLiteral("ratchet_peer_v1:a")));
  EXPECT_FALSE(await(store->read(QStringLiteral("ratchet_peer_v1:a"))).has_value());
}

}  // namespace
}  // namespace brindamel
