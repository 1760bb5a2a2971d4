// Forwarding selected messages on a fake account: the targets sheet with its headings, and what
// each message becomes at the target: inline, uploaded first, passed on by reference, or skipped.
#include "attach_fakes.h"

#include "screens/Chat/chat_forwarding.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

Group groupNamed(const QString& id, const QString& name, bool kicked = false) {
  Group group;
  group.id = id;
  group.name = name;
  group.isKicked = kicked;
  return group;
}

// What counts is that a device list is stored, not what it holds: the list written here is empty,
// yet Bia and Duda appear as targets, while Caio, who has none, does not.
Contact contactWithDevices(const QString& key, const QString& name, bool devices = true) {
  Contact contact = Contact::withKey(key);
  contact.profileName = name;
  if (devices) contact.deviceListJson = QStringLiteral("{\"devices\":[]}");
  return contact;
}

Message incoming(const QString& id, const QString& text, MessageOptions options = {}) {
  return Message(id, AttachFixture::kPeer, QStringLiteral("me"), text, nowTime(), false, MessageStatus::read,
                 std::move(options));
}

struct ForwardFixture : AttachFixture {
  ChatForwarding forwarding;
  // Kept apart from the notices of the base fixture, so that a test sees only what the forwarding
  // itself reports.
  std::vector<QString> forwardNotices;

  ForwardFixture() {
    forwarding.setChat(chat.get());
    forwarding.setNoticeSinkForTesting([this](const QString& text, int) { forwardNotices.push_back(text); });
    account->groupList = {groupNamed("g1", "Antigo", /*kicked=*/true), groupNamed("g2", "Turma"),
                          groupNamed("g3", "Família")};
    account->contactList = {contactWithDevices("bia", "Bia"), contactWithDevices("caio", "Caio", false),
                            contactWithDevices(kPeer, "Ana"), contactWithDevices("duda", "Duda")};
  }
  // The message is added to the chat before its id is toggled, so that the selection names a
  // message the chat holds.
  void select(const Message& message) {
    source.add(kPeer, message);
    chat->selection()->toggle(message.id);
  }
  // Call it after prepare(), which the tests use to build the target list. An unknown id gives a
  // default target, not a failure.
  ForwardTarget target(const QString& id) const {
    for (const ForwardTarget& t : forwarding.targets()) {
      if (t.id == id) return t;
    }
    return {};
  }
};

TEST(ChatForwarding, TargetsListSavedThenGroupsThenContactsUnderHeadings) {
  ForwardFixture f;
  f.select(incoming("m1", "oi"));
  ASSERT_TRUE(f.forwarding.prepare());
  // A heading stands only on the first row of its section, and the saved messages at the top have
  // none, so the later rows of a section expect an empty string.
  const struct {
    QString id;
    QString name;
    QString heading;
  } expected[] = {{"saved_messages", "Mensagens Salvas", ""},
                  {"group_g2", "Turma", "GRUPOS"},
                  {"group_g3", "Família", ""},
                  {"bia", "Bia", "CONTATOS"},
                  {"duda", "Duda", ""}};
  // Left out: the group I was removed from, a contact without devices, the chat itself.
  ASSERT_EQ(f.forwarding.targets().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.forwarding.targets()[i].id, expected[i].id);
    EXPECT_EQ(f.forwarding.targets()[i].name, expected[i].name);
    EXPECT_EQ(f.forwarding.headingAt(i), expected[i].heading);
  }
  // Index 1 is the first group and index 3 the first contact, because the removed group g1 takes
  // up no row.
  EXPECT_TRUE(f.forwarding.targets()[1].isGroup);
  EXPECT_FALSE(f.forwarding.targets()[3].isGroup);
}

TEST(ChatForwarding, NothingForwardableKeepsTheSheetClosed) {
  ForwardFixture f;
  // The bytes are present on purpose: the picture is held back for being view-once, not for
  // lacking its media.
  f.select(incoming("once", "", {.attachmentType = "image", .mediaBytes = QByteArray(10, 'i'), .isViewOnce = true}));
  f.select(incoming("gone", "", {.isDeleted = true}));
  EXPECT_FALSE(f.forwarding.prepare());
  // Both messages stay selected, so a refused prepare() leaves the user's choice as it was.
  EXPECT_EQ(f.chat->selection()->count(), 2);
}

TEST(ChatForwarding, EachMessageArrivesInlineUploadedOrByReference) {
  BlobRef waiting;
  waiting.i = QString(64, QLatin1Char('a'));
  waiting.p = 2000000;
  const struct {
    const char* name;
    // A function, because each row prepares the fixture made for it inside the loop.
    std::function<void(ForwardFixture&)> setUp;
    bool sent;
    std::optional<qint64> inlineBytes;  // media bytes carried
    bool withReference;
    std::vector<qint64> uploads;
  } cases[] = {
      {"600,000-byte stored image goes inline",
       [](ForwardFixture& f) {
         // Stored bytes are found by message id, so this key must equal the id given to
         // incoming(). 600,000 is below the 614,400 inline limit and needs no upload.
         f.account->stored.insert("m", QByteArray(600000, 'i'));
         f.select(incoming("m", "", {.attachmentType = "image", .attachmentName = "a.jpg", .hasMedia = true}));
       },
       true, 600000, false, {}},
      {"700,000-byte stored image is uploaded first",
       [](ForwardFixture& f) {
         // Above the inline limit, so the copy carries both its bytes and the reference that the
         // upload gives.
         f.account->stored.insert("m", QByteArray(700000, 'i'));
         f.select(incoming("m", "", {.attachmentType = "image", .attachmentName = "a.jpg", .hasMedia = true}));
       },
       true, 700000, true, {700000}},
      {"2 MB video still waiting for download passes its reference on",
       [waiting](ForwardFixture& f) {
         // There is only a reference here and no bytes, so the copy has no media and the list of
         // uploads stays empty.
         f.account->pending.insert("m", waiting);
         f.select(incoming("m", "", {.attachmentType = "video", .attachmentName = "v.mp4", .hasMedia = true,
                                     .mediaDurationSeconds = 9}));
       },
       true, std::nullopt, true, {}},
      {"attachment with neither bytes nor reference is skipped",
       [](ForwardFixture& f) {
         // Nothing is put under this id in stored or pending, so there is nothing to pass on.
         f.select(incoming("m", "", {.attachmentType = "document", .attachmentName = "x.pdf", .hasMedia = true}));
       },
       false, std::nullopt, false, {}},
      {"refused upload is skipped",
       [](ForwardFixture& f) {
         // This reason does not reach the user: the notice expected below has its own wording and
         // only counts the files left out.
         f.account->refuseWith = QStringLiteral("Arquivo acima de 50 MB");
         f.account->stored.insert("m", QByteArray(700000, 'i'));
         f.select(incoming("m", "", {.attachmentType = "image", .attachmentName = "a.jpg", .hasMedia = true}));
       },
       false, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardFixture f;
    c.setUp(f);
    ASSERT_TRUE(f.forwarding.prepare());
    QCoro::waitFor(f.forwarding.forward(f.target(QStringLiteral("group_g2"))));
    // The selection is cleared in the skipped rows too, not only after a successful copy.
    EXPECT_EQ(f.chat->selection()->count(), 0);
    EXPECT_EQ(f.account->uploadedSizes, c.uploads);
    ASSERT_EQ(f.forwardNotices.size(), 1u);
    if (!c.sent) {
      EXPECT_TRUE(f.account->sent.empty());
      // Missing bytes and a refused upload give the same text, and its 1 is the number of messages
      // skipped.
      EXPECT_EQ(f.forwardNotices[0],
                QStringLiteral("Encaminhada para Turma; 1 arquivo(s) grande(s) não puderam ser enviados agora"));
      continue;
    }
    EXPECT_EQ(f.forwardNotices[0], QStringLiteral("Encaminhada para Turma"));
    ASSERT_EQ(f.account->sent.size(), 1u);
    EXPECT_EQ(f.account->sent[0].key, QStringLiteral("group_g2"));
    const ChatOutgoing& copy = f.account->sent[0].message;
    // Presence is compared first, so that the size is read only in rows that expect bytes.
    EXPECT_EQ(copy.mediaBytes.has_value(), c.inlineBytes.has_value());
    if (c.inlineBytes) {
      EXPECT_EQ(copy.mediaBytes->size(), *c.inlineBytes);
    }
    EXPECT_EQ(copy.blob.has_value(), c.withReference);
    // The row is recognised by the start of its name, so that name must keep beginning with "2 MB"
    // for these two checks to run.
    if (std::string(c.name).starts_with("2 MB")) {
      EXPECT_EQ(copy.blob, waiting);
      EXPECT_EQ(copy.mediaDurationSeconds, 9);
    }
  }
}

TEST(ChatForwarding, CopiesCarryNoExpiryViewOnceOrReplyAndGoOnAfterTheChatCloses) {
  ForwardFixture f;
  // Large enough to need an upload, which gives the test a moment to close the chat between the
  // start and the first copy.
  f.account->stored.insert("a", QByteArray(700000, 'i'));
  f.select(incoming("a", "primeira", {.expiresInSeconds = 300, .attachmentType = "image", .hasMedia = true,
                                      .replyToId = "x", .replyToSender = "Ana", .replyToText = "antes"}));
  f.select(incoming("b", "segunda"));
  ASSERT_TRUE(f.forwarding.prepare());
  // Set before forward() is called, so that the first file is still on its way when the chat
  // closes.
  f.account->holdUploads = true;
  QCoro::Task<void> forwarding = f.forwarding.forward(f.target(QStringLiteral("bia")));
  // The chat closes while the first file goes up.
  f.chat->closed();
  // The text-only second message could go at once, yet it waits behind the held upload: messages
  // are forwarded one after another, which keeps their order.
  EXPECT_TRUE(f.account->sent.empty());
  f.account->releaseUploads();
  QCoro::waitFor(std::move(forwarding));
  ASSERT_EQ(f.account->sent.size(), 2u);
  EXPECT_EQ(f.account->sent[0].message.text, QStringLiteral("primeira"));
  EXPECT_EQ(f.account->sent[1].message.text, QStringLiteral("segunda"));
  for (const auto& sent : f.account->sent) {
    EXPECT_EQ(sent.key, QStringLiteral("bia"));
    // The first original had an expiry of 300 seconds and a reply to x, and neither may follow the
    // copy into another conversation.
    EXPECT_FALSE(sent.message.expiresInSeconds.has_value());
    EXPECT_FALSE(sent.message.isViewOnce);
    EXPECT_FALSE(sent.message.replyToId.has_value());
  }
  // The chat closed before the end: no notice.
  EXPECT_TRUE(f.forwardNotices.empty());
}

}  // namespace
}  // namespace brindamel::testing
