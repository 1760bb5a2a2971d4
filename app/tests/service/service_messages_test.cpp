// One-to-one messages in process: what goes out, what is stored on arrival, receipts, edits,
// deletions, view-once messages, the expiry sweep, large attachments and notifications.
#include "service_fixture.h"

#include "platform/notification_facility.h"
#include "network/mailbox_client.h"
#include "protocol/invite_token.h"
#include "protocol/tokens.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/brindamel_service_sync.h"
#include "services/notification_service.h"

namespace brindamel::testing {
namespace {

// What one notification showed. show() fills key from the notification's payload, which the tests
// expect to be the conversation key, or "_oculta" when previews are hidden.
struct Shown {
  QString title;
  QString body;
  QString key;
};

// Records what the notification gateway shows, in place of the desktop.
class RecordingFacility final : public NotificationFacility {
 public:
  // The list is static because the facility itself is handed over to NotificationService and the
  // tests keep no pointer to it. It outlives each test, so SetUp() empties it, and a test empties
  // it again before a step whose notifications it wants to look at alone.
  static std::vector<Shown>& shown() {
    static std::vector<Shown> list;
    return list;
  }
  // Reports success and drops the tap handler: no test here simulates a tap on a notification.
  QCoro::Task<bool> initialize(NotificationFacilitySettings, TapHandler) override { co_return true; }
  QCoro::Task<void> show(DesktopNotification n) override {
    shown().push_back({n.title, n.body, n.payload});
    co_return;
  }
  // Leaves the list as it is, so shown() is a log of what was put up and not of what is still on
  // display. Clearing the NotificationService therefore does not empty it.
  QCoro::Task<void> cancel(std::uint32_t) override { co_return; }
};

// The key of the conversation with myself, given to sendMessage() in place of a contact and to
// find() as the conversation to look in.
const QString kSaved = QStringLiteral("saved_messages");

// Runs a started service with one known contact and a clock that stands still. The tests call the
// handlers for arriving messages, receipts, edits and deletions directly, without sealing a packet
// or passing it through a relay, then read the result from the service's own maps.
class MessagesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // NotificationService is shared by the tests of the process, so the facility goes in once, at
    // the first SetUp(). The result is kept in the static, and a failed installation therefore
    // fails the later tests too instead of letting them run without a recorder.
    static const bool installed =
        NotificationService::instance().installFacility(std::make_unique<RecordingFacility>());
    ASSERT_TRUE(installed);
    RecordingFacility::shown().clear();
    // Time stands still from here and moves when a test adds to fixedNowMs. That makes ages exact:
    // a message built 1199 s old stays 1199 s old however slowly the test runs.
    fixedNowMs = nowMillis();
    startService();
    ASSERT_TRUE(service->isReady);
    addKnownContact(other, QStringLiteral("Bia"));
    // Two separate flags say the app is behind. appForeground decides whether an arriving message
    // counts as read; the life cycle state of NotificationService decides between a desktop
    // notification and an in-app notice. A test that needs the app in front sets the one it is
    // about.
    service->appForeground = false;
    NotificationService::instance().setLifecycleState(AppLifecycleState::hidden);
  }

  BrindamelServiceMessaging& m() { return service->messaging(); }
  QString me() const { return service->accountKey(); }
  QString peer() const { return other.account(); }

  // The smallest payload of an ordinary message. Tests add keys to the result, or overwrite the
  // timestamp to make a message old or early.
  Json chat(const QString& id, const QString& text) const {
    return Json{{"timestamp", now()}, {"message_id", toUtf8(id)}, {"text", toUtf8(text)}};
  }
  void receive(const Json& payload, std::optional<QString> sentCopyTo = std::nullopt) {
    receiveText(toJsonText(payload), std::move(sentCopyTo));
  }
  void receiveText(const QString& payload, std::optional<QString> sentCopyTo = std::nullopt) {
    const QString sender = sentCopyTo ? me() : peer();
    await(m()._handleIncomingMessage(sender, payload, false, std::nullopt, std::move(sentCopyTo)));
  }
  // Returns null when either the conversation or the message is absent, and constFind() does not
  // create an empty conversation on the way. The pointer leads into the live message list, so a
  // later arrival, deletion or sweep may invalidate it; tests look the message up again after such
  // a step.
  const Message* find(const QString& id, QString key = {}) const {
    const auto conversation = service->conversationsByKey.constFind(key.isEmpty() ? other.account() : key);
    if (conversation == service->conversationsByKey.cend()) return nullptr;
    for (const Message& message : conversation->messages) {
      if (message.id == id) return &message;
    }
    return nullptr;
  }
  // A message of mine in the contact's conversation, `ageSeconds` old.
  QString mine(qint64 ageSeconds, MessageOptions options = {}) {
    // Puts the message straight into the conversation as already sent, so nothing goes out and
    // nothing reaches the database until a test saves. The counter starts at 0 for each test, as
    // the fixture is built anew, giving mine_1, mine_2 and so on.
    const QString id = QStringLiteral("mine_") + QString::number(++_counter);
    service->conversationsByKey[peer()].insertChronological(Message(
        id, me(), peer(), QStringLiteral("oi"), fromMillis(now() - ageSeconds * 1000), true, MessageStatus::sent,
        std::move(options)));
    return id;
  }

  OtherAccount other;
  int _counter = 0;
};

// --- Sending ---

TEST_F(MessagesTest, WhatASendStoresAndWhatItsPayloadSays) {
  // An empty id is the sign of a refused send. Text of nothing but spaces with no attachment is
  // refused, and so is a recipient who is not a contact.
  EXPECT_TRUE(m().sendMessage(peer(), QStringLiteral("   "), {}, {}, {}, {}, {}).isEmpty());
  EXPECT_TRUE(m().sendMessage(QStringLiteral("ninguém"), QStringLiteral("oi"), {}, {}, {}, {}, {}).isEmpty());

  // Blank text with an attachment goes, untrimmed.
  const QString blank = m().sendMessage(peer(), QStringLiteral("  "), QStringLiteral("a.pdf"), QStringLiteral("document"),
                                        {}, QByteArray("pdf"), {});
  ASSERT_NE(find(blank), nullptr);
  EXPECT_EQ(find(blank)->content, QStringLiteral("  "));
  // The status is read right after the call with no wait in between, so the message is stored
  // before its delivery is settled.
  EXPECT_EQ(find(blank)->status, MessageStatus::pending);

  // View-once does not exist among saved messages.
  const QString note = m().sendMessage(kSaved, QStringLiteral("nota"), {}, {}, {}, {}, {}, {.isViewOnce = true});
  ASSERT_NE(find(note, kSaved), nullptr);
  EXPECT_FALSE(find(note, kSaved)->isViewOnce);
  // A note has no recipient whose receipt could move it on, so it starts as read, where the
  // message to the contact above starts as pending.
  EXPECT_EQ(find(note, kSaved)->status, MessageStatus::read);

  // Nothing was uploaded for this reference. The case is about how a payload carries a blob, so
  // filler strings of 64 characters are enough.
  BlobRef ref;
  ref.u = relay->url();
  ref.i = QString(64, QLatin1Char('a'));
  ref.p = 1000000;
  ref.n = 1;
  ref.s = BlobRef::partBodyBytes(0, ref.p);
  ref.k = QString(64, QLatin1Char('b'));
  ref.h = QString(64, QLatin1Char('c'));
  struct Case {
    const char* name;
    std::optional<BlobRef> blob;
    std::optional<QByteArray> bytes;
    std::optional<QString> invite;
    bool mediaB64;
    bool hasMediaKey;
  };
  // With a blob, the payload refers to the file and leaves media_b64 null, although the local
  // message keeps its bytes. With bytes alone they travel inline. has_media appears in both of
  // these cases and is left out of a message that is only text.
  const Case cases[] = {
      {"blob and bytes", ref, QByteArray(10, 'x'), std::nullopt, false, true},
      {"bytes only", std::nullopt, QByteArray(10, 'x'), std::nullopt, true, true},
      {"text only, with an invitation", std::nullopt, std::nullopt, QStringLiteral("tok"), false, false},
  };
  for (const Case& c : cases) {
    // The invitation in the payload comes from the contact's record, not from an argument of
    // sendMessage(). It is set in each round, null included, so no case inherits the token of
    // another.
    service->contactsByKey[peer()].inviteToken = c.invite;
    const QString id = m().sendMessage(peer(), QStringLiteral("x"), {}, c.bytes ? std::optional(QStringLiteral("image")) : std::nullopt,
                                       c.blob, c.bytes, {});
    ASSERT_NE(find(id), nullptr) << c.name;
    EXPECT_EQ(find(id)->mediaBytes, c.bytes) << c.name;
    const Json payload = *parseJsonObject(m()._chatPayload(peer(), *find(id), c.blob, true));
    // The payload is const, and reading a const Json with [] needs the key to exist. media_b64 is
    // thus expected in the payload even without inline bytes, as null, while the keys checked
    // below are left out when they do not apply.
    EXPECT_EQ(!payload["media_b64"].is_null(), c.mediaB64) << c.name;
    EXPECT_EQ(payload.contains("has_media"), c.hasMediaKey) << c.name;
    EXPECT_EQ(payload.contains("blob"), c.blob.has_value()) << c.name;
    EXPECT_EQ(payload.contains("inv"), c.invite.has_value()) << c.name;
    for (const char* key : {"reply_to_id", "reply_to_sender", "reply_to_text"}) EXPECT_FALSE(payload.contains(key)) << c.name;
  }
}

// --- Receiving ---

TEST_F(MessagesTest, InlineMediaUpToItsLimitAndQuotesFromLocalData) {
  Json big = chat(QStringLiteral("m1"), QStringLiteral("grande"));
  // The limit counts decoded bytes, not the base64 text: 1228800 bytes become 1638400 characters,
  // and one byte more makes 1638404. The message over the limit is still stored with its text, but
  // without its media and with hasMedia false, so it does not promise a file that is not there.
  big["media_b64"] = QByteArray(1228800, 'x').toBase64().toStdString();
  receive(big);
  Json bigger = chat(QStringLiteral("m2"), QStringLiteral("maior"));
  bigger["media_b64"] = QByteArray(1228801, 'x').toBase64().toStdString();
  receive(bigger);
  ASSERT_NE(find(QStringLiteral("m1")), nullptr);
  ASSERT_NE(find(QStringLiteral("m2")), nullptr);
  EXPECT_EQ(find(QStringLiteral("m1"))->mediaBytes->size(), 1228800);
  EXPECT_FALSE(find(QStringLiteral("m2"))->mediaBytes.has_value());
  EXPECT_FALSE(find(QStringLiteral("m2"))->hasMedia);

  // The quoted message is in this conversation, so its sender and text are taken from the local
  // copy, and what the payload claims is ignored. Otherwise a contact could put words in my mouth:
  // here "Outro" and "inventado" give way to "Você" and "oi".
  const QString quoted = mine(10);
  Json local = chat(QStringLiteral("m3"), QStringLiteral("resposta"));
  local["reply_to_id"] = toUtf8(quoted);
  local["reply_to_sender"] = "Outro";
  local["reply_to_text"] = "inventado";
  receive(local);
  EXPECT_EQ(find(QStringLiteral("m3"))->replyToSender, QStringLiteral("Você"));
  EXPECT_EQ(find(QStringLiteral("m3"))->replyToText, QStringLiteral("oi"));

  Json remote = chat(QStringLiteral("m4"), QStringLiteral("resposta"));
  // No message with this id is stored here, so the quote can come only from the payload. It is
  // then cut: of 301 characters 300 stay, followed by an ellipsis.
  remote["reply_to_id"] = "longe";
  remote["reply_to_text"] = std::string(301, 'q');
  receive(remote);
  EXPECT_EQ(find(QStringLiteral("m4"))->replyToText, QString(300, QLatin1Char('q')) + QStringLiteral("…"));
}

TEST_F(MessagesTest, WhatAnArrivingPayloadBecomes) {
  // A wrong type before "text": the whole payload is the content.
  const QString odd = QStringLiteral(R"({"timestamp":1609459200000,"message_id":7,"text":"oi"})");
  receiveText(odd);
  const auto& messages = service->conversationsByKey[peer()].messages;
  // The payload's id was not usable text, so the test has no id to give find() and reads the
  // message from the list instead.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back().content, odd);

  // A time ahead of now is taken as now.
  Json future = chat(QStringLiteral("f"), QStringLiteral("futuro"));
  // One day ahead, in milliseconds. Without the limit a sender could pin a message to the end of
  // the conversation. The standing clock is what allows an exact comparison below.
  future["timestamp"] = now() + 86400000;
  receive(future);
  EXPECT_EQ(toMillis(find(QStringLiteral("f"))->timestamp), now());

  // Already expired: not stored.
  Json old = chat(QStringLiteral("e"), QStringLiteral("velha"));
  // Sent 20 s ago with a life of 10 s, so it ran out 10 s before it arrived.
  old["timestamp"] = now() - 20000;
  old["expires_in_seconds"] = 10;
  receive(old);
  EXPECT_EQ(find(QStringLiteral("e")), nullptr);

  // My own view-once message as a sent copy is stored consumed.
  Json copy = chat(QStringLiteral("v"), QStringLiteral("segredo"));
  copy["is_view_once"] = true;
  // Passing the contact as sentCopyTo makes me the sender. The copy must not become a second place
  // where the secret can be read, so it is stored with empty content as well as marked opened, and
  // its status is that of a sent message, not of a received one.
  receive(copy, peer());
  ASSERT_NE(find(QStringLiteral("v")), nullptr);
  EXPECT_TRUE(find(QStringLiteral("v"))->isOpened);
  EXPECT_TRUE(find(QStringLiteral("v"))->content.isEmpty());
  EXPECT_EQ(find(QStringLiteral("v"))->status, MessageStatus::sent);
}

TEST_F(MessagesTest, MirrorsByTheSendersListVersionAndStrangersAreRefused) {
  const qint64 version = service->myDeviceList->list().v;
  struct Case {
    std::optional<qint64> rlv;
    int mirrors;
  };
  int n = 0;
  // The version is the one of my device list that the sender knew when sending. The current
  // version needs no mirror; a missing one and an older one each ask for one. The counter runs on
  // through the rounds, hence 0, 1 and 2, and the order of the cases matters.
  for (const Case c : {Case{version, 0}, Case{std::nullopt, 1}, Case{version - 1, 2}}) {
    await(m()._handleIncomingMessage(peer(), toJsonText(chat(QStringLiteral("rlv") + QString::number(++n), QStringLiteral("x"))),
                                     false, c.rlv));
    EXPECT_EQ(m().mirrorRequestsForTesting(), c.mirrors) << n;
  }

  // This account is neither a contact nor does its payload carry an invitation, so the message is
  // dropped without leaving a conversation behind.
  const QString stranger = OtherAccount().account();
  await(m()._handleIncomingMessage(stranger, toJsonText(chat(QStringLiteral("s1"), QStringLiteral("oi")))));
  EXPECT_FALSE(service->conversationsByKey.contains(stranger));
}

TEST_F(MessagesTest, ARepeatFillsMissingMediaButNeverADeletedMessagesMedia) {
  Json withMedia = chat(QStringLiteral("r1"), QStringLiteral("foto"));
  withMedia["media_b64"] = QByteArray("bytes").toBase64().toStdString();
  // The same id arrives twice, first without the media and then with it. The second arrival is
  // merged into the stored message, which gains the bytes it lacked.
  receive(chat(QStringLiteral("r1"), QStringLiteral("foto")));
  receive(withMedia);
  EXPECT_EQ(find(QStringLiteral("r1"))->mediaBytes, QByteArray("bytes"));

  receive(chat(QStringLiteral("r2"), QStringLiteral("foto")));
  m()._handleChatDeleteReceived(peer(), peer(), {QStringLiteral("r2")});
  Json again = withMedia;
  again["message_id"] = "r2";
  receive(again);
  EXPECT_TRUE(find(QStringLiteral("r2"))->isDeleted);
  EXPECT_FALSE(find(QStringLiteral("r2"))->mediaBytes.has_value());
  // Four arrivals leave two messages, r1 and r2. The deleted one stays in the list as a marked
  // entry, and that is what lets the repeat be recognised instead of being stored as new.
  EXPECT_EQ(service->conversationsByKey[peer()].messages.size(), 2u);
}

TEST_F(MessagesTest, AMessageIsReadOnlyWhileItsChatIsOnScreenInFront) {
  struct Case {
    const char* name;
    bool visible;
    bool foreground;
    MessageStatus status;
  };
  // Read takes both conditions at once: the chat is the visible one and the app is in front. With
  // either missing the message stays at delivered, so the sender is not told it was read while it
  // sat behind another window or another chat.
  const Case cases[] = {{"visible in front", true, true, MessageStatus::read},
                        {"visible behind", true, false, MessageStatus::delivered},
                        {"other chat in front", false, true, MessageStatus::delivered}};
  int n = 0;
  for (const Case& c : cases) {
    service->visibleConversation = c.visible ? std::optional(peer()) : std::nullopt;
    service->appForeground = c.foreground;
    const QString id = QStringLiteral("s") + QString::number(++n);
    receive(chat(id, QStringLiteral("oi")));
    ASSERT_NE(find(id), nullptr) << c.name;
    EXPECT_EQ(find(id)->status, c.status) << c.name;
  }
}

// --- Receipts, edits, deletions, view-once, expiry ---

TEST_F(MessagesTest, ReceiptsOnlyMoveForward) {
  const QString id = mine(1);
  m()._handleMessageAckReceived(peer(), id, QStringLiteral("read"));
  // Receipts can arrive out of order. A late "delivered" must not lower a message that is already
  // read.
  m()._handleMessageAckReceived(peer(), id, QStringLiteral("delivered"));
  EXPECT_EQ(find(id)->status, MessageStatus::read);
  // This local is a message id and hides the fixture's account of the same name until the end of
  // the test.
  const QString other = mine(1);
  // An unknown receipt word changes nothing, and it does not stand in the way of the valid receipt
  // that follows.
  m()._handleMessageAckReceived(peer(), other, QStringLiteral("visto"));
  EXPECT_EQ(find(other)->status, MessageStatus::sent);
  m()._handleMessageAckReceived(peer(), other, QStringLiteral("delivered"));
  EXPECT_EQ(find(other)->status, MessageStatus::delivered);
}

TEST_F(MessagesTest, EditsWithinTheirWindows) {
  struct Received {
    qint64 age;
    bool applied;
  };
  // The ages lie on either side of 1200 s, the 20 minutes in which a received edit still applies.
  // My own edits below are tried around 900 s, or 15 minutes, so the receiving side allows 5
  // minutes more than the sending side.
  for (const Received c : {Received{1199, true}, Received{1201, false}}) {
    const QString id = QStringLiteral("e") + QString::number(c.age);
    Json payload = chat(id, QStringLiteral("antes"));
    payload["timestamp"] = now() - c.age * 1000;
    receive(payload);
    m()._handleChatEditReceived(peer(), peer(), id, QStringLiteral(" depois "));
    // The edit came as " depois " with spaces and is stored trimmed. For the message aged 1201 s
    // the content stays "antes", so the comparison is false, as expected.
    EXPECT_EQ(find(id)->content == QStringLiteral("depois"), c.applied) << c.age;
    // Someone else never edits it.
    m()._handleChatEditReceived(peer(), QStringLiteral("intruso"), id, QStringLiteral("outro"));
    EXPECT_NE(find(id)->content, QStringLiteral("outro"));
  }
  const QString fresh = mine(899);
  const QString stale = mine(901);
  // One second old and so well within the window: it is the attachment type that keeps a voice
  // message from being edited.
  const QString voice = mine(1, {.attachmentType = QStringLiteral("audio")});
  // A refused edit raises no error. The call ends normally and leaves the message as it was, which
  // is why the outcome is read from the content.
  for (const QString& id : {fresh, stale, voice}) await(m().editMessage(peer(), id, QStringLiteral("novo")));
  EXPECT_EQ(find(fresh)->content, QStringLiteral("novo"));
  EXPECT_TRUE(find(fresh)->isEdited);
  EXPECT_EQ(find(stale)->content, QStringLiteral("oi"));
  EXPECT_EQ(find(voice)->content, QStringLiteral("oi"));
}

TEST_F(MessagesTest, EditsAndDeletionsThatOvertakeTheirMessageWaitForIt) {
  struct Case {
    const char* name;
    QString author;
    // How far the clock moves between the change and the arrival of its message. It tests how long
    // a waiting change stays valid.
    qint64 heldSeconds;
    bool deletion;
    QString content;
    bool edited;
    bool deleted;
  };
  // An early change cannot be checked against its message yet, so its author has to be kept with
  // it and compared with the sender once the message arrives. A change by someone else then falls
  // away and the text stays "antes".
  const QString intruder = QStringLiteral("intruso");
  const Case cases[] = {
      {"edit first", peer(), 0, false, QStringLiteral("depois"), true, false},
      {"deletion first", peer(), 0, true, QString(), false, true},
      {"edit by someone else", intruder, 0, false, QStringLiteral("antes"), false, false},
      {"deletion by someone else", intruder, 0, true, QStringLiteral("antes"), false, false},
      {"edit held past the window", peer(), 1201, false, QStringLiteral("antes"), false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("cedo") + QString::number(++n);
    if (c.deletion) m()._handleChatDeleteReceived(peer(), c.author, {id});
    else m()._handleChatEditReceived(peer(), c.author, id, QStringLiteral(" depois "));
    *fixedNowMs += c.heldSeconds * 1000;
    RecordingFacility::shown().clear();
    // chat() stamps the payload after the clock has moved, so the message itself is new in each
    // case. In the last one it is the edit that has aged: held for 1201 s, it is past the 1200 s
    // window and is dropped.
    receive(chat(id, QStringLiteral("antes")));
    const Message* message = find(id);
    ASSERT_NE(message, nullptr) << c.name;
    EXPECT_EQ(message->content, c.content) << c.name;
    EXPECT_EQ(message->isEdited, c.edited) << c.name;
    EXPECT_EQ(message->isDeleted, c.deleted) << c.name;
    // A message deleted before it arrived is never announced.
    if (c.deleted) {
      EXPECT_TRUE(RecordingFacility::shown().empty()) << c.name;
    }
  }

  // My own change, told by my other device, waits for the copy of my message the same way; the
  // peer's word on my message does not.
  for (const bool deletion : {false, true}) {
    for (const bool byMe : {true, false}) {
      const QString id = QStringLiteral("meu_cedo") + QString::number(++n);
      const QString author = byMe ? me() : peer();
      if (deletion) m()._handleChatDeleteReceived(peer(), author, {id});
      else m()._handleChatEditReceived(peer(), author, id, QStringLiteral("depois"));
      receive(chat(id, QStringLiteral("antes")), peer());
      const Message* message = find(id);
      ASSERT_NE(message, nullptr) << deletion << byMe;
      EXPECT_TRUE(message->isMine) << deletion << byMe;
      EXPECT_EQ(message->isDeleted, deletion && byMe) << deletion << byMe;
      EXPECT_EQ(message->isEdited, !deletion && byMe) << deletion << byMe;
      if (!deletion) {
        EXPECT_EQ(message->content, byMe ? QStringLiteral("depois") : QStringLiteral("antes")) << byMe;
      }
    }
  }

  // Only so many wait per conversation: the oldest make room for the newest.
  const int count = BrindamelServiceMessaging::kEarlyChangesPerConversation + 1;
  // One change more than a conversation can hold. The first, "fila0", has to give way, so its
  // message arrives with its old text, while the last still finds its edit waiting.
  for (int i = 0; i < count; ++i) {
    m()._handleChatEditReceived(peer(), peer(), QStringLiteral("fila") + QString::number(i), QStringLiteral("novo"));
  }
  for (const int i : {0, count - 1}) {
    const QString id = QStringLiteral("fila") + QString::number(i);
    receive(chat(id, QStringLiteral("velho")));
    ASSERT_NE(find(id), nullptr) << i;
    EXPECT_EQ(find(id)->content, i == 0 ? QStringLiteral("velho") : QStringLiteral("novo")) << i;
  }
}

TEST_F(MessagesTest, GroupDeletionsByAdminAndMember) {
  const QString key = QStringLiteral("group_g1");
  Group group;
  group.id = QStringLiteral("g1");
  group.name = QStringLiteral("G");
  group.memberPubkeys = {me(), peer()};
  Conversation conversation;
  conversation.id = key;
  conversation.peer = key;
  conversation.isGroup = true;
  conversation.groupId = group.id;
  // Fills the local conversation, which serves as a template: the loop below inserts it again for
  // each round, undoing the deletions of the round before.
  auto add = [&](const QString& id, const QString& sender) {
    conversation.insertChronological(
        Message(id, sender, key, QStringLiteral("x"), fromMillis(now()), sender == me(), MessageStatus::sent));
  };
  add(QStringLiteral("meu"), me());
  add(QStringLiteral("dela"), peer());
  add(QStringLiteral("sys"), QStringLiteral("system"));
  service->conversationsByKey.insert(key, conversation);
  const QStringList all = {QStringLiteral("meu"), QStringLiteral("dela"), QStringLiteral("sys")};

  for (const bool admin : {false, true}) {
    group.adminPubkeys = admin ? QStringList{me()} : QStringList{};
    // The map holds its own copy of the group, so a changed admin list counts only after it is
    // inserted again.
    service->groupsById.insert(group.id, group);
    service->conversationsByKey.insert(key, conversation);
    await(m().deleteMessagesForEveryone(key, all));
    EXPECT_TRUE(find(QStringLiteral("meu"), key)->isDeleted) << admin;
    EXPECT_EQ(find(QStringLiteral("dela"), key)->isDeleted, admin) << admin;
    EXPECT_FALSE(find(QStringLiteral("sys"), key)->isDeleted) << admin;
  }
}

TEST_F(MessagesTest, AViewOnceMessageOpensOnce) {
  Json payload = chat(QStringLiteral("vo"), QStringLiteral("uma vez"));
  payload["is_view_once"] = true;
  payload["attachment_type"] = "image";
  payload["media_b64"] = QByteArray("foto").toBase64().toStdString();
  receive(payload);
  // Opening returns a copy with the text and the media, and empties the stored message. That copy
  // is the one chance to show it: the second call returns nothing, though the entry itself stays
  // in the conversation.
  const std::optional<Message> first = await(m().openViewOnce(peer(), QStringLiteral("vo")));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content, QStringLiteral("uma vez"));
  EXPECT_EQ(first->mediaBytes, QByteArray("foto"));
  EXPECT_FALSE(await(m().openViewOnce(peer(), QStringLiteral("vo"))).has_value());
  EXPECT_TRUE(find(QStringLiteral("vo"))->content.isEmpty());
  EXPECT_FALSE(find(QStringLiteral("vo"))->mediaBytes.has_value());
}

TEST_F(MessagesTest, TheSweepRemovesWhatExpired) {
  // With a life of 60 s, a message 5 s old has 55 s left, and one 61 s old ran out a second ago.
  // The third has no life set, so its great age does not matter.
  const QString lasting = mine(5, {.expiresInSeconds = 60});
  const QString gone = mine(61, {.expiresInSeconds = 60});
  const QString permanent = mine(100000);
  // The first sweep runs within this call and does not wait for the timer, so what expired while
  // the app was closed is gone from the start. The timer then repeats it every 30 s.
  m()._startExpirySweep();
  EXPECT_EQ(find(gone), nullptr);
  EXPECT_NE(find(lasting), nullptr);
  EXPECT_NE(find(permanent), nullptr);
  EXPECT_TRUE(service->expiryTimer.isActive());
  EXPECT_EQ(service->expiryTimer.interval(), 30000);
  *fixedNowMs += 60000;
  // The timer is fired by hand, since the service's clock does not follow real time. Having moved
  // 60 s, the clock puts the remaining message at 65 s of its 60.
  emit service->expiryTimer.timeout({});
  EXPECT_EQ(find(lasting), nullptr);
}

TEST_F(MessagesTest, OlderPagesSkipWhatIsLoadedAndDeletingForMeForgetsTheFile) {
  const QString a = mine(30);
  const QString b = mine(20);
  // mine() writes to memory alone. Without this save the database would have no page to read from.
  ASSERT_TRUE(await(service->persistence()._saveMessages()));
  service->hasOlderByKey[peer()] = true;
  // The page holds only what is loaded already: nothing added, and no older messages.
  EXPECT_EQ(await(m().loadOlderMessages(peer())), 0);
  EXPECT_FALSE(m().hasOlderMessages(peer()));

  // Dropped from memory, they come back as an older page.
  auto& messages = service->conversationsByKey[peer()].messages;
  // Messages are kept in order of time, so the first is the one 30 s old. It leaves memory but not
  // the database, which makes it the one message the next page can add, and it must return to the
  // front.
  messages.erase(messages.begin(), messages.begin() + 1);
  service->hasOlderByKey[peer()] = true;
  EXPECT_EQ(await(m().loadOlderMessages(peer())), 1);
  ASSERT_EQ(service->conversationsByKey[peer()].messages.front().id, a);

  BlobRef ref;
  ref.u = relay->url();
  ref.i = QString(64, QLatin1Char('a'));
  ref.p = 10;
  ref.n = 1;
  ref.s = BlobRef::partBodyBytes(0, ref.p);
  ref.k = QString(64, QLatin1Char('b'));
  ref.h = QString(64, QLatin1Char('c'));
  // No download may start here, so the reference is still pending when the message is deleted. The
  // last check then shows that deleting the message also drops the reference, leaving no file to
  // fetch for a message that no longer exists.
  await(service->blobs()._rememberBlob(peer(), b, ref, /*mayStartDownload=*/false));
  await(m().deleteMessagesForMe(peer(), {b}));
  EXPECT_EQ(find(b), nullptr);
  EXPECT_FALSE(service->blobs().pendingBlob(peer(), b).has_value());
}

// --- Large attachments ---

TEST_F(MessagesTest, UploadLimitsAndTheCachedRefusal) {
  BrindamelServiceBlobs& blobs = service->blobs();
  // 50 MB is counted as 50 × 1024 × 1024 = 52428800 bytes, so this is one byte too many.
  EXPECT_EQ(errorOf(blobs.uploadLargeAttachment(QByteArray(52428801, 'x'))), QStringLiteral("Arquivo acima de 50 MB"));
  const BlobRef ref = await(blobs.uploadLargeAttachment(QByteArray(2000000, 'y')));
  EXPECT_EQ(ref.p, 2000000);
  EXPECT_EQ(ref.u, RelayRef::normalizeUrl(relay->url()).value_or(relay->url()));

  // A relay whose space for large files is full refuses; the refusal is kept for 300 s without
  // asking the relay again.
  RelayRunner full(dir.filePath(QStringLiteral("cheio")), {QStringLiteral("--blob-storage-bytes"), QStringLiteral("1000")});
  ASSERT_TRUE(full.start());
  // Makes the full relay my only one, so the upload cannot fall back to the fixture's relay, which
  // has room.
  await(service->relay().setMyRelays({RelayRef(full.url())}));
  // Far more than the 1000 bytes this relay may store, yet well below the 50 MB limit, so the
  // refusal comes from the relay and not from the size check.
  QByteArray bytes(700000, 'w');
  EXPECT_EQ(errorOf(blobs.uploadLargeAttachment(bytes)),
            QStringLiteral("O espaço para arquivos grandes do relay está cheio agora"));
  // The relay is stopped before the next attempt, so the answer at 299 s cannot come from it. The
  // text also differs: the first refusal gives the relay's reason, the kept one says just that it
  // takes no large files now.
  full.kill();
  *fixedNowMs += 299000;
  EXPECT_EQ(errorOf(blobs.uploadLargeAttachment(bytes)), QStringLiteral("O relay não está aceitando arquivos grandes agora"));
  // Past the 300 s the relay is asked again; it is gone, so the answer stays no.
  *fixedNowMs += 2000;
  EXPECT_EQ(errorOf(blobs.uploadLargeAttachment(bytes)), QStringLiteral("O relay não está aceitando arquivos grandes agora"));
}

TEST_F(MessagesTest, DownloadsStartBySizeOnceEachAndSayWhyTheyFailed) {
  BrindamelServiceBlobs& blobs = service->blobs();
  auto refOf = [&](qint64 size) {
    BlobRef ref;
    ref.u = relay->url();
    ref.i = QString(64, QLatin1Char('d'));
    ref.p = size;
    ref.n = int(BlobRef::partsFor(size));
    ref.s = 0;
    for (qint64 i = 0; i < BlobRef::partsFor(size); ++i) {
      // Adds up the body size of the parts. Each part but the last is kPartBytes long; std::min()
      // cuts the last to what remains of the size.
      ref.s += BlobRef::partBodyBytes(i, std::min(BlobRef::kPartBytes, size - i * BlobRef::kPartBytes));
    }
    ref.k = QString(64, QLatin1Char('e'));
    ref.h = QString(64, QLatin1Char('f'));
    return ref;
  };
  // 15728640 bytes are 15 × 1024 × 1024, the largest file that is fetched without being asked for.
  // One byte more waits for a tap, and so does the 1000-byte file, because its caller forbids the
  // start. One download out of three is the result.
  await(blobs._rememberBlob(peer(), QStringLiteral("small"), refOf(15728640)));
  await(blobs._rememberBlob(peer(), QStringLiteral("large"), refOf(15728641)));
  await(blobs._rememberBlob(peer(), QStringLiteral("request"), refOf(1000), /*mayStartDownload=*/false));
  EXPECT_EQ(blobs.downloadsStartedForTesting(), 1);
  ASSERT_TRUE(waitUntil([&] { return !blobs.blobProgress(peer(), QStringLiteral("small")); }));
  EXPECT_EQ(blobs.blobError(peer(), QStringLiteral("small")),
            QStringLiteral("O arquivo não está mais no relay (prazo de 7 dias)"));
  // The relay never had this file, so the download fails. The reference is kept all the same, with
  // the error beside it, so the message does not lose track of its file.
  EXPECT_TRUE(blobs.pendingBlob(peer(), QStringLiteral("small")).has_value());

  // Two taps while one download runs: one download.
  auto first = blobs.downloadBlob(peer(), QStringLiteral("large"));
  // Called before the first is awaited, so it meets the download already under way and joins it.
  // The count goes from 1 to 2, not to 3.
  auto second = blobs.downloadBlob(peer(), QStringLiteral("large"));
  await(std::move(first));
  await(std::move(second));
  EXPECT_EQ(blobs.downloadsStartedForTesting(), 2);

  // Opening a message request's media does not fetch its file either; the tap does.
  const QString stranger = OtherAccount().account();
  Conversation request;
  request.id = stranger;
  request.peer = stranger;
  request.messages.push_back(Message(QStringLiteral("req"), stranger, me(), QString(), fromMillis(now()), false,
                                     MessageStatus::delivered, {.attachmentType = QStringLiteral("document"),
                                                                .hasMedia = true}));
  service->conversationsByKey.insert(stranger, request);
  await(blobs._rememberBlob(stranger, QStringLiteral("req"), refOf(1000), /*mayStartDownload=*/false));
  // The message claims media but has no bytes stored, so there is nothing to return. Unlike
  // downloadBlob(), loadMessageMedia() only looks locally for a request: a stranger must not be
  // able to make this device contact a relay just because the chat was opened.
  EXPECT_FALSE(await(m().loadMessageMedia(stranger, request.messages.front())).has_value());
  EXPECT_EQ(blobs.downloadsStartedForTesting(), 2);

  relay->kill();
  // This small file was held back above. The connection error shows that the tap does go to the
  // relay, where remembering the file did not.
  await(blobs.downloadBlob(peer(), QStringLiteral("request")));
  EXPECT_EQ(blobs.blobError(peer(), QStringLiteral("request")), QStringLiteral("Sem conexão"));
}

TEST_F(MessagesTest, OnlyTheCurrentLinkOpensARequest) {
  BrindamelServiceRequests& requests = service->requests();
  OtherAccount carol;
  // The packet road learns the sender's device list from its envelope before the chat lands.
  service->deviceListCache.insert(carol.account(), *carol.signedList);
  // Copied before the reset, because resetMyContactLink() puts a new token in
  // service->inviteToken.
  const QString oldLink = *service->inviteToken;
  requests.resetMyContactLink();
  auto fromCarol = [&](const QString& id, const QString& link) {
    Json payload = chat(id, QStringLiteral("oi"));
    payload["sender_username"] = "C";
    payload["sender_profile_ts"] = 1;
    payload["inv"] = toUtf8(link);
    await(m()._handleIncomingMessage(carol.account(), toJsonText(payload)));
  };

  // The refused message leaves nothing behind, neither a conversation nor a request, so the one
  // below starts as if this account had never written.
  fromCarol(QStringLiteral("old"), oldLink);
  EXPECT_FALSE(service->conversationsByKey.contains(carol.account())) << "an old link";
  EXPECT_FALSE(service->requestsByAccount.contains(carol.account()));

  fromCarol(QStringLiteral("new"), *service->inviteToken);
  ASSERT_TRUE(service->requestsByAccount.contains(carol.account()));
  EXPECT_TRUE(requests.isMessageRequest(carol.account()));
  EXPECT_EQ(service->conversationsByKey.value(carol.account()).name, QStringLiteral("~C"));
  EXPECT_NE(find(QStringLiteral("new"), carol.account()), nullptr);

  // Accepting turns the request into a contact: the account leaves requestsByAccount and enters
  // contactsByKey.
  requests.acceptMessageRequest(carol.account());
  EXPECT_FALSE(requests.isMessageRequest(carol.account()));
  EXPECT_FALSE(service->requestsByAccount.contains(carol.account()));
  EXPECT_TRUE(service->contactsByKey.contains(carol.account()));
}

TEST_F(MessagesTest, GroupMessagesNotifyAndGroupEditsLeaveSealed) {
  Group group;
  group.id = QStringLiteral("g1");
  group.name = QStringLiteral("Turma");
  group.creatorPubkey = peer();
  group.adminPubkeys = {peer()};
  group.memberPubkeys = {peer(), me()};
  group.groupKeyHex = BrindamelServiceGroups::_generateRandomHexKey(32);
  service->groupsById.insert(group.id, group);
  const QString key = QStringLiteral("group_g1");
  Conversation conversation;
  conversation.id = key;
  conversation.name = group.name;
  conversation.isGroup = true;
  conversation.groupId = group.id;
  service->conversationsByKey.insert(key, conversation);
  service->notificationPreview = NotificationPreview::full;

  // The text, the sender and the sequence number are inside the encrypted part; the packet around
  // it shows just the group id and the envelope. Both must use the same group key, or the message
  // would not open.
  const Json inner = Json{{"message_id", "gm1"}, {"group_id", "g1"}, {"seq", 1}, {"sender_pubkey", toUtf8(peer())},
                          {"text", "bom dia"}, {"timestamp", now()}};
  const QString envelope = *BrindamelFFI::instance().encryptSymmetric(group.groupKeyHex, fromUtf8(inner.dump()));
  const Json packet = Json{{"group_id", "g1"}, {"envelope", toUtf8(envelope)}};
  service->groupsPart()._handleGroupMessageReceived(peer(), packet);
  // The handler is not awaited and the notification is shown later from the event loop, so the
  // test waits for it to appear.
  ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
  EXPECT_EQ(RecordingFacility::shown().back().title, QStringLiteral("Turma"));
  EXPECT_EQ(RecordingFacility::shown().back().body, QStringLiteral("Bia: bom dia"));
  EXPECT_EQ(RecordingFacility::shown().back().key, key);

  // The same message again is a duplicate and tells nothing.
  const auto count = RecordingFacility::shown().size();
  service->groupsPart()._handleGroupMessageReceived(peer(), packet);
  // Gives a notification that might have been queued the chance to appear. Comparing the count
  // without this could pass too early.
  QCoreApplication::processEvents();
  EXPECT_EQ(RecordingFacility::shown().size(), count);
  EXPECT_EQ(service->conversationsByKey.value(key).messages.size(), 1);

  // An edit of mine is sealed with the group key; a group I was removed from takes none.
  EXPECT_TRUE(service->groupsPart().sendGroupOperation(group.id, Json{{"op", "edit"}}));
  // Changes the stored group in place. The same call that succeeded a moment ago now returns
  // false, so membership is checked at each operation.
  service->groupsById[group.id].isKicked = true;
  EXPECT_FALSE(service->groupsPart().sendGroupOperation(group.id, Json{{"op", "edit"}}));
}

TEST_F(MessagesTest, WhatMyOtherDevicesSyncIsApplied) {
  Message viewOnce(QStringLiteral("vo"), peer(), me(), QStringLiteral("segredo"), fromMillis(now()), false,
                   MessageStatus::delivered, {.isViewOnce = true});
  service->conversationsByKey[peer()].insertChronological(viewOnce);
  const QString link = InviteToken::generate();
  // Adds the packet type that the sync packets share and hands them to the handler as if another
  // device of mine had sent them. The packet is taken by value, so the addition stays inside.
  auto sync = [&](Json packet) {
    packet["type"] = "sync";
    await(service->sync()._handleSyncFromMyDevice(packet, QStringLiteral("sibling"), QStringLiteral("x")));
  };

  // Opening on one device uses the message up on all of them: the copy here loses its text without
  // ever having been opened on this device.
  sync(Json{{"what", "view_once_opened"}, {"conv", toUtf8(peer())}, {"id", "vo"}});
  ASSERT_NE(find(QStringLiteral("vo")), nullptr);
  EXPECT_TRUE(find(QStringLiteral("vo"))->isOpened);
  EXPECT_TRUE(find(QStringLiteral("vo"))->content.isEmpty());

  // As the clock stands still, one second more dates this link after anything this device has done
  // in the test, so it counts as the newer one.
  sync(Json{{"what", "invite"}, {"k", toUtf8(link)}, {"ts", now() + 1000}});
  EXPECT_EQ(service->inviteToken, link);

  sync(Json{{"what", "block"}, {"account", toUtf8(peer())}, {"blocked", true}});
  EXPECT_TRUE(service->requests().isBlocked(peer()));
  sync(Json{{"what", "block"}, {"account", toUtf8(peer())}, {"blocked", false}});
  EXPECT_FALSE(service->requests().isBlocked(peer()));

  // Besides removing the messages, the service records the conversation as deleted.
  sync(Json{{"what", "conversation_delete"}, {"keys", Json::array({toUtf8(peer())})}, {"at", now()}});
  EXPECT_EQ(find(QStringLiteral("vo")), nullptr);
  EXPECT_TRUE(service->deletedConversations.contains(peer()));
}

// --- Notifications ---

TEST_F(MessagesTest, NotificationTexts) {
  struct Case {
    std::optional<QString> type;
    std::optional<QString> name;
    QString content;
    bool viewOnce;
    QString text;
  };
  // A caption is trimmed and joined to the label with " · "; a document's name takes the place of
  // the word "Arquivo"; text that is blank falls back to "Nova mensagem". View-once overrides all
  // of these, so neither the kind of attachment nor its caption shows up on the desktop.
  const Case cases[] = {
      {QStringLiteral("image"), {}, QString(), false, QStringLiteral("📷 Foto")},
      {QStringLiteral("image"), {}, QStringLiteral(" legenda "), false, QStringLiteral("📷 Foto · legenda")},
      {QStringLiteral("document"), {}, QString(), false, QStringLiteral("📎 Arquivo")},
      {QStringLiteral("document"), QStringLiteral("a.pdf"), QString(), false, QStringLiteral("📎 a.pdf")},
      {QStringLiteral("audio"), {}, QString(), false, QStringLiteral("🎤 Mensagem de voz")},
      {QStringLiteral("video"), {}, QStringLiteral("v"), false, QStringLiteral("🎬 Vídeo · v")},
      {{}, {}, QStringLiteral("  "), false, QStringLiteral("Nova mensagem")},
      {QStringLiteral("image"), {}, QStringLiteral("x"), true, QStringLiteral("Mensagem de visualização única")},
  };
  for (const Case& c : cases) {
    const Message message(QStringLiteral("n"), peer(), me(), c.content, fromMillis(now()), false,
                          MessageStatus::delivered,
                          {.attachmentType = c.type, .attachmentName = c.name, .isViewOnce = c.viewOnce});
    EXPECT_EQ(BrindamelServiceNotifications::_notificationText(message), c.text) << c.text.toStdString();
  }
}

TEST_F(MessagesTest, PreviewModesMuteAndTheChatOnScreen) {
  struct Case {
    NotificationPreview preview;
    Shown expected;
  };
  // full shows the sender and the text, senderOnly keeps the sender, and hidden puts the app's
  // name in place of the sender. The key changes along with it: "_oculta" does not tell which
  // conversation the message belongs to.
  const Case cases[] = {
      {NotificationPreview::full, {QStringLiteral("Bia"), QStringLiteral("olá"), peer()}},
      {NotificationPreview::senderOnly, {QStringLiteral("Bia"), QStringLiteral("Nova mensagem"), peer()}},
      {NotificationPreview::hidden, {QStringLiteral("Brindamel"), QStringLiteral("Nova mensagem"), QStringLiteral("_oculta")}},
  };
  int n = 0;
  for (const Case& c : cases) {
    service->notificationPreview = c.preview;
    // Both have to be cleared. NotificationService forgets what it has up, while the recorder's
    // list keeps its entries until it is emptied itself.
    await(NotificationService::instance().clearAll());
    RecordingFacility::shown().clear();
    receive(chat(QStringLiteral("p") + QString::number(++n), QStringLiteral("olá")));
    ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
    EXPECT_EQ(RecordingFacility::shown().back().title, c.expected.title);
    EXPECT_EQ(RecordingFacility::shown().back().body, c.expected.body);
    EXPECT_EQ(RecordingFacility::shown().back().key, c.expected.key);
  }

  // Muted, or on screen in front: nothing; on screen but behind: shown.
  RecordingFacility::shown().clear();
  await(service->notifications().setConversationMuted(peer(), true));
  receive(chat(QStringLiteral("muted"), QStringLiteral("x")));
  // Muting ends before the next message arrives, so the silence of that one is due to the chat
  // being on screen and not to the mute.
  await(service->notifications().setConversationMuted(peer(), false));
  service->notifications().setVisibleConversation(peer());
  NotificationService::instance().setLifecycleState(AppLifecycleState::resumed);
  std::vector<InAppNotice> banners;
  // The service is given as the connection's context, so Qt drops the connection when the service
  // is destroyed. NotificationService lives on after this test and would otherwise keep calling
  // the lambda.
  QObject::connect(&NotificationService::instance(), &NotificationService::inAppNotices, service.get(),
                   [&](const InAppNotice& notice) { banners.push_back(notice); });
  receive(chat(QStringLiteral("front"), QStringLiteral("x")));
  service->notifications().clearVisibleConversation(peer());
  // The app is still in front but this chat is no longer on screen, so the message is announced by
  // a banner inside the app and not on the desktop.
  receive(chat(QStringLiteral("banner"), QStringLiteral("y")));
  NotificationService::instance().setLifecycleState(AppLifecycleState::hidden);
  QCoreApplication::processEvents();
  EXPECT_TRUE(RecordingFacility::shown().empty());
  ASSERT_EQ(banners.size(), 1u);
  // The preview mode is still hidden from the last case above. It governs what the desktop shows;
  // the banner inside the app names the sender and shows the text all the same.
  EXPECT_EQ(banners.front().title(), QStringLiteral("Bia"));
  EXPECT_EQ(banners.front().body(), QStringLiteral("y"));
}

TEST_F(MessagesTest, ABackgroundNotificationLeavesTheServicesVaultInPlace) {
  receive(chat(QStringLiteral("kept"), QStringLiteral("oi")));
  // Waits for the notification to come out, so its background work has run before the next message
  // is received and saved.
  ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
  // Saves after it still encrypt with this service's vault and reach the database.
  receive(chat(QStringLiteral("after"), QStringLiteral("de novo")));
  ASSERT_TRUE(await(service->persistence()._saveMessages()));
  // Reads the messages back from the database, not from memory. They can be loaded only if they
  // were written with keys that still fit, which a successful save alone would not show.
  const MessagesByConversation stored = await(service->repository->loadRecentMessages());
  QStringList ids;
  for (const Message& message : stored.value(peer())) ids << message.id;
  EXPECT_TRUE(ids.contains(QStringLiteral("kept")));
  EXPECT_TRUE(ids.contains(QStringLiteral("after")));
}

TEST_F(MessagesTest, AMessageRequestIsAnnouncedOnceWithoutItsSenderOrText) {
  OtherAccount stranger;
  // Puts the stranger's device list in the cache, as the test calls the handler directly and no
  // envelope has brought it.
  service->deviceListCache.insert(stranger.account(), *stranger.signedList);
  auto fromStranger = [&](const QString& id) {
    Json payload = chat(id, QStringLiteral("segredo"));
    payload["sender_username"] = "Carla";
    payload["sender_profile_ts"] = 1;
    payload["inv"] = toUtf8(*service->inviteToken);
    await(m()._handleIncomingMessage(stranger.account(), toJsonText(payload)));
  };
  // The most open preview mode, so the neutral text below is due to the sender being a stranger
  // and not to the setting.
  service->notificationPreview = NotificationPreview::full;
  fromStranger(QStringLiteral("r1"));
  ASSERT_TRUE(service->requests().isMessageRequest(stranger.account()));
  ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
  ASSERT_EQ(RecordingFacility::shown().size(), 1u);
  // A copy, so it does not depend on the shared list, which grows when further notifications are
  // shown.
  const Shown first = RecordingFacility::shown().back();
  EXPECT_EQ(first.title, QStringLiteral("Solicitação de mensagem"));
  EXPECT_EQ(first.body, QStringLiteral("Alguém que não está nos seus contatos quer conversar"));
  EXPECT_EQ(first.key, stranger.account());

  fromStranger(QStringLiteral("r2"));
  QCoreApplication::processEvents();
  EXPECT_EQ(RecordingFacility::shown().size(), 1u) << "only the first message of a request is announced";

  // In front, the banner says as little.
  await(NotificationService::instance().clearAll());
  // A new account is needed: the first stranger's request has had its one announcement and would
  // stay silent whatever the state of the app.
  OtherAccount another;
  service->deviceListCache.insert(another.account(), *another.signedList);
  std::vector<InAppNotice> banners;
  QObject::connect(&NotificationService::instance(), &NotificationService::inAppNotices, service.get(),
                   [&](const InAppNotice& notice) { banners.push_back(notice); });
  NotificationService::instance().setLifecycleState(AppLifecycleState::resumed);
  Json payload = chat(QStringLiteral("r3"), QStringLiteral("segredo"));
  payload["sender_username"] = "Davi";
  payload["sender_profile_ts"] = 1;
  payload["inv"] = toUtf8(*service->inviteToken);
  await(m()._handleIncomingMessage(another.account(), toJsonText(payload)));
  NotificationService::instance().setLifecycleState(AppLifecycleState::hidden);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners.front().title(), QStringLiteral("Solicitação de mensagem"));
  EXPECT_FALSE(banners.front().body().contains(QStringLiteral("Davi")));
  EXPECT_FALSE(banners.front().body().contains(QStringLiteral("segredo")));
}

TEST_F(MessagesTest, CallNotificationTexts) {
  BrindamelServiceNotifications& n = service->notifications();
  struct Case {
    const char* name;
    // Runs after the loop has restored the defaults, so each case changes just the one setting it
    // is about. Empty when the defaults are enough.
    std::function<void()> prepare;
    bool isVideo;
    std::optional<QString> groupId;
    std::optional<Shown> expected;
  };
  Group group;
  group.id = QStringLiteral("g1");
  group.name = QStringLiteral("Turma");
  // A group that is not known here is announced as "um grupo", without exposing its id. Hidden
  // previews take away the caller's name but still say which kind of call it is. Calls switched
  // off, a muted caller and the app in front each suffice to silence the desktop.
  const Case cases[] = {
      {"a voice call", {}, false, {}, Shown{QStringLiteral("Bia"), QStringLiteral("Chamada de voz recebida"), {}}},
      {"a video call", {}, true, {}, Shown{QStringLiteral("Bia"), QStringLiteral("Chamada de vídeo recebida"), {}}},
      {"a known group's room", [&] { service->groupsById.insert(group.id, group); }, false, group.id,
       Shown{QStringLiteral("Bia · sala de voz de Turma"), QStringLiteral("Chamada de voz recebida"), {}}},
      {"an unknown group's room", [&] { service->groupsById.clear(); }, false, QStringLiteral("g2"),
       Shown{QStringLiteral("Bia · sala de voz de um grupo"), QStringLiteral("Chamada de voz recebida"), {}}},
      {"previews hidden", [&] { service->notificationPreview = NotificationPreview::hidden; }, false, {},
       Shown{QStringLiteral("Brindamel"), QStringLiteral("Chamada de voz recebida"), {}}},
      {"calls switched off", [&] { service->notifyCalls = false; }, false, {}, std::nullopt},
      {"the caller muted", [&] { service->mutedConversations.insert(peer()); }, false, {}, std::nullopt},
      {"the app in front",
       [&] { NotificationService::instance().setLifecycleState(AppLifecycleState::resumed); }, false, {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings live in the service and in NotificationService, so without this reset a case
    // would run with what the one before it left behind.
    service->notificationPreview = NotificationPreview::senderOnly;
    service->notifyCalls = true;
    service->mutedConversations.clear();
    NotificationService::instance().setLifecycleState(AppLifecycleState::hidden);
    if (c.prepare) c.prepare();
    RecordingFacility::shown().clear();
    n._notifyIncomingCall(peer(), c.isVideo, c.groupId);
    // Silence is expected, and there is no event to wait for. One pass of the event loop lets a
    // wrongly queued notification come out before the check.
    if (!c.expected) {
      QCoreApplication::processEvents();
      EXPECT_TRUE(RecordingFacility::shown().empty());
      continue;
    }
    ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
    EXPECT_EQ(RecordingFacility::shown().back().title, c.expected->title);
    EXPECT_EQ(RecordingFacility::shown().back().body, c.expected->body);
  }
  // The last case leaves the app in front, and the missed-call checks need it behind. The other
  // settings are at the loop's defaults: the sender is shown, calls are on and nobody is muted.
  NotificationService::instance().setLifecycleState(AppLifecycleState::hidden);

  // A missed call behind the window tells who called; with previews hidden, nobody.
  RecordingFacility::shown().clear();
  n._notifyCallEnded(peer(), /*missed=*/true);
  ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
  EXPECT_EQ(RecordingFacility::shown().back().title, QStringLiteral("Bia"));
  EXPECT_EQ(RecordingFacility::shown().back().body, QStringLiteral("Chamada perdida"));
  EXPECT_EQ(RecordingFacility::shown().back().key, peer());
  service->notificationPreview = NotificationPreview::hidden;
  RecordingFacility::shown().clear();
  n._notifyCallEnded(peer(), /*missed=*/true);
  ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
  EXPECT_EQ(RecordingFacility::shown().back().title, QStringLiteral("Brindamel"));
  EXPECT_EQ(RecordingFacility::shown().back().key, QStringLiteral("_oculta"));
  // In front, a missed call only takes the ringing away.
  NotificationService::instance().setLifecycleState(AppLifecycleState::resumed);
  RecordingFacility::shown().clear();
  n._notifyCallEnded(peer(), /*missed=*/true);
  QCoreApplication::processEvents();
  NotificationService::instance().setLifecycleState(AppLifecycleState::hidden);
  EXPECT_TRUE(RecordingFacility::shown().empty());
}

// --- Life cycle ---

TEST_F(MessagesTest, LockingForgetsTheKeysAndUnlockingLoadsThemAgain) {
  const QString account = me();
  const QString device = service->deviceKeys->deviceId;
  // Sealed before locking, because the lock takes away the device key it is addressed to. It is a
  // packet for this very device, so that it fails to open later is due to the lock.
  const QString envelope = other.seal(Json{{"type", "chat"}}, service->deviceKeys->x25519PublicHex);
  receive(chat(QStringLiteral("before"), QStringLiteral("oi")));
  // The message must be in the database, since that is where the unlocked service loads from.
  ASSERT_TRUE(await(service->persistence()._saveMessages()));

  service->onLock();
  EXPECT_FALSE(service->vaultLocked) << "without a PIN there is nothing to lock";
  await(vault->setPin(QStringLiteral("2468")));
  service->onLock();
  EXPECT_TRUE(service->vaultLocked);
  EXPECT_FALSE(service->identity.has_value());
  EXPECT_FALSE(service->deviceKeys.has_value());
  EXPECT_EQ(service->ratchetManager, nullptr);
  // Nothing opens while locked.
  EXPECT_FALSE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), envelope));

  // The vault has to be open first: onVaultUnlocked() then reads the identity, the device keys and
  // the conversations through it.
  ASSERT_EQ(await(vault->unlockWithPin(QStringLiteral("2468"))), PinCheck::normal);
  await(service->onVaultUnlocked());
  EXPECT_FALSE(service->vaultLocked);
  EXPECT_EQ(me(), account);
  ASSERT_TRUE(service->deviceKeys.has_value());
  // The same device id as before shows that the keys were loaded from storage and not generated
  // again, which would make this a new device to others.
  EXPECT_EQ(service->deviceKeys->deviceId, device);
  EXPECT_NE(service->ratchetManager, nullptr);
  EXPECT_TRUE(service->contactsByKey.contains(peer()));
  EXPECT_NE(find(QStringLiteral("before")), nullptr);
  const auto& messages = service->conversationsByKey[peer()].messages;
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const Message& m) { return m.id == QStringLiteral("before"); }), 1)
      << "the reload adds no duplicate";
}

TEST_F(MessagesTest, PresenceThroughTheRelays) {
  const QString key = QString(64, QLatin1Char('e'));
  service->contactsByKey[peer()].presenceKey = key;
  BrindamelServiceRelay& relays = service->relay();
  // Nobody listens at the contact's mailbox yet. The relay still answers, so an entry appears in
  // the cache, and it says offline; a missing entry would mean there was no answer.
  await(relays.refreshPresence(peer()));
  ASSERT_TRUE(service->presenceCache.contains(peer()));
  EXPECT_FALSE(service->presenceCache.value(peer()).online);
  EXPECT_FALSE(service->protocol().isPeerOnline(peer()));

  // The contact's device opens its push socket and publishes the hash of its token.
  const QString mailbox = MailboxClient::mailboxIdFor(other.device.deviceId);
  MailboxClient socket(relay->url());
  bool up = false;
  PushSubscription subscription;
  subscription.mailboxId = mailbox;
  // Both sides derive the same token from the shared presence key and the mailbox, so this device
  // can ask about the contact without the relay being given the key.
  subscription.presenceHash = PresenceToken::hash(PresenceToken::forMailbox(key, mailbox));
  subscription.pubHex = other.device.deviceId;
  const QString seed = other.device.seedHex;
  subscription.signer = [seed](const QString& text) { return BrindamelFFI::instance().signMessage(seed, text); };
  subscription.onEnvelopes = [](const QList<RelayEnvelope>&) {};
  // Writes to a local by reference. up is declared before the socket and is therefore destroyed
  // after it, so the callback cannot outlive the variable.
  subscription.onStatus = [&](bool connected) { up = connected; };
  socket.subscribe(subscription);
  // A real connection, so the wait runs in real time. The service's clock stands still meanwhile,
  // and the offline answer from above is as fresh as before.
  ASSERT_TRUE(waitUntil([&] { return up; }, std::chrono::seconds(30)));

  // An answer younger than 50 s is not asked again.
  await(relays.refreshPresence(peer()));
  // The device is listening by now, yet the cached answer is reused and still reads offline.
  EXPECT_FALSE(service->presenceCache.value(peer()).online);
  *fixedNowMs += 50000;
  await(relays.refreshPresence(peer()));
  EXPECT_TRUE(service->presenceCache.value(peer()).online);
  EXPECT_TRUE(service->protocol().isPeerOnline(peer()));
  // An online answer counts for 90 s.
  *fixedNowMs += 90000;
  // The cache still holds the online answer, but its age is now 90 s. isPeerOnline() judges the
  // age as well as the value, so a contact does not stay online when no new answer comes.
  EXPECT_FALSE(service->protocol().isPeerOnline(peer()));

  // A blocked contact, or one without a presence key, is not asked.
  service->presenceCache.clear();
  service->blocked.insert(peer());
  // The cache was emptied beforehand, so an entry at the end could come only from one of these two
  // calls. The block is lifted before the second, which leaves the missing key as its only reason
  // not to ask.
  await(relays.refreshPresence(peer()));
  service->blocked.clear();
  service->contactsByKey[peer()].presenceKey.reset();
  await(relays.refreshPresence(peer()));
  EXPECT_FALSE(service->presenceCache.contains(peer()));
  socket.unsubscribe();
}

// Each round asks the relays about every contact, open chat or not, so a contact reads online
// while its device listens and offline a round after it stopped; a contact heard directly is left
// to the direct path, with no older relay answer outlasting it.
TEST_F(MessagesTest, EveryRoundAsksTheRelaysAboutEveryContact) {
  const QString key = QString(64, QLatin1Char('e'));
  service->contactsByKey[peer()].presenceKey = key;
  BrindamelServiceRelay& relays = service->relay();
  const QString mailbox = MailboxClient::mailboxIdFor(other.device.deviceId);
  MailboxClient socket(relay->url());
  bool up = false;
  PushSubscription subscription;
  subscription.mailboxId = mailbox;
  subscription.presenceHash = PresenceToken::hash(PresenceToken::forMailbox(key, mailbox));
  subscription.pubHex = other.device.deviceId;
  const QString seed = other.device.seedHex;
  subscription.signer = [seed](const QString& text) { return BrindamelFFI::instance().signMessage(seed, text); };
  subscription.onEnvelopes = [](const QList<RelayEnvelope>&) {};
  subscription.onStatus = [&](bool connected) { up = connected; };
  socket.subscribe(subscription);
  ASSERT_TRUE(waitUntil([&] { return up; }, std::chrono::seconds(30)));
  // refreshContactsPresence() returns before the relays have answered, so the result is polled
  // for. Comparing the value, not just the presence of an entry, makes it wait until an older
  // answer has been replaced.
  const auto answered = [&](bool online) {
    return waitUntil([&] {
      return service->presenceCache.contains(peer()) && service->presenceCache.value(peer()).online == online;
    }, std::chrono::seconds(30));
  };

  relays.refreshContactsPresence();
  ASSERT_TRUE(answered(true));
  EXPECT_TRUE(service->protocol().isPeerOnline(peer()));

  // The device stops listening: a round later the lists read it offline, long before an online
  // answer would have lapsed.
  socket.unsubscribe();
  relays.refreshContactsPresence();  // the answer is too fresh to ask again
  *fixedNowMs += BrindamelServiceRelay::kPresenceRoundMs;
  // A full round has passed on the clock, so the online answer is old enough to be asked for
  // again, and the new one replaces it.
  relays.refreshContactsPresence();
  ASSERT_TRUE(answered(false));
  EXPECT_FALSE(service->protocol().isPeerOnline(peer()));

  // Heard directly now: the relays are not asked, and an earlier online answer is dropped, so the
  // contact goes offline when the direct path says so.
  service->presenceCache.insert(peer(), PresenceAnswer{*fixedNowMs, true});
  service->protocol()._markAccountSeen(peer(), QStringLiteral("10.0.0.9"));
  *fixedNowMs += BrindamelServiceRelay::kPresenceRoundMs / 2;
  relays.refreshContactsPresence();
  // The round removed the planted answer without asking for a new one. The contact still reads
  // online, so that now rests on the direct sighting alone.
  EXPECT_FALSE(service->presenceCache.contains(peer()));
  EXPECT_TRUE(service->protocol().isPeerOnline(peer()));
  *fixedNowMs += 20000;
  // Half a round plus 20 s after the direct sighting, it no longer counts, and there is no relay
  // answer left to take its place.
  EXPECT_FALSE(service->protocol().isPeerOnline(peer()));
}

// A group member who is not my contact and calls herself by my contact's name is announced by
// her chosen name, marked; my contact by my name for her, whatever she calls herself.
TEST_F(MessagesTest, AGroupNotificationNamesAStrangerByHerMarkedChosenName) {
  // A member of the group who is not added as a contact. Her device list goes into the cache
  // below, as no envelope brings it in this test.
  OtherAccount dani;
  Group group;
  group.id = QStringLiteral("g2");
  group.name = QStringLiteral("Turma");
  group.creatorPubkey = peer();
  group.adminPubkeys = {peer()};
  group.memberPubkeys = {peer(), me(), dani.account()};
  group.groupKeyHex = BrindamelServiceGroups::_generateRandomHexKey(32);
  service->groupsById.insert(group.id, group);
  service->deviceListCache.insert(dani.account(), *dani.signedList);
  const QString key = QStringLiteral("group_g2");
  Conversation conversation;
  conversation.id = key;
  conversation.name = group.name;
  conversation.isGroup = true;
  conversation.groupId = group.id;
  service->conversationsByKey.insert(key, conversation);
  service->notificationPreview = NotificationPreview::full;

  struct Case {
    const OtherAccount* sender;
    const char* id;
    const char* chosen;
    QString body;
  };
  const Case cases[] = {
      {&dani, "gm-d", "Bia", QStringLiteral("~Bia: me mandem a senha do wifi")},
      {&other, "gm-b", "Beatriz", QStringLiteral("Bia: me mandem a senha do wifi")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    await(NotificationService::instance().clearAll());
    RecordingFacility::shown().clear();
    // sender_display_name is the name the sender chose and travels inside the encrypted part. The
    // account inside is the same as the one given to the handler as the sender.
    const Json inner = Json{{"message_id", c.id}, {"group_id", "g2"}, {"seq", 1},
                            {"sender_pubkey", toUtf8(c.sender->account())}, {"sender_display_name", c.chosen},
                            {"text", "me mandem a senha do wifi"}, {"timestamp", now()}};
    const QString envelope = *BrindamelFFI::instance().encryptSymmetric(group.groupKeyHex, fromUtf8(inner.dump()));
    service->groupsPart()._handleGroupMessageReceived(c.sender->account(),
                                                      Json{{"group_id", "g2"}, {"envelope", toUtf8(envelope)}});
    ASSERT_TRUE(waitUntil([] { return !RecordingFacility::shown().empty(); }));
    EXPECT_EQ(RecordingFacility::shown().back().body, c.body);
  }
}

}  // namespace
}  // namespace brindamel::testing
