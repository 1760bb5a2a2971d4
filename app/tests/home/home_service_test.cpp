// The home screen's account source over a real service: what the lists read, and what the
// row actions change, in the service's own state; and the chat's list over the same service.
#include "service_fixture.h"

#include "screens/Home/contacts_model.h"
#include "screens/Home/conversation_list_model.h"
#include "screens/Home/home_source.h"
#include "platform/audio_io.h"
#include "screens/Chat/chat_message_list_model.h"
#include "screens/Chat/chat_source.h"
#include "screens/Chat/chat_view_model.h"
#include "services/call_audio_service.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_messaging.h"

#include <QAbstractItemModelTester>

namespace brindamel::testing {
namespace {

// Runs item models against a started service and compares them with the state that service holds.
// One test edits the address book directly, announces the change and then uses the row actions of
// the source. The other two push messages, reads, edits and deletions through the service, and
// after each step compare a long-lived model with a new one built over the same source. Their
// comparison helpers first wait for the service's background tasks, because a change still in
// progress could reach one side and not the other. Both also set fixedNowMs before starting the
// service and advance it with each received message.
class HomeSourceTest : public ServiceTest {};

TEST_F(HomeSourceTest, ListsFollowTheServiceAndActionsReachIt) {
  startService();
  ASSERT_TRUE(service->isReady);
  ServiceHomeSource source(*service);
  EXPECT_TRUE(source.isReady());
  EXPECT_EQ(source.ownKey(), service->accountKey());

  ConversationListModel conversations;
  // Attached before setSource, so the signals of the first fill are checked as well. In Fatal mode
  // a model that breaks the row insert or remove protocol ends the process at that point.
  QAbstractItemModelTester conversationTester(&conversations, QAbstractItemModelTester::FailureReportingMode::Fatal);
  conversations.setSource(&source);
  ContactsModel contacts;
  QAbstractItemModelTester contactTester(&contacts, QAbstractItemModelTester::FailureReportingMode::Fatal);
  contacts.setSource(&source);
  // A baseline instead of a fixed number, since the new account may already list rows such as
  // saved messages.
  const int before = conversations.count();

  OtherAccount ana;
  service->addressBook().addContact(ana.account(), QStringLiteral("Ana"), ana.account());
  // The returned reference is the stored conversation itself, so the message pushed through it
  // below lands in the service's own state.
  Conversation& chat = service->addressBook().getOrCreateConversation(ana.account(), QStringLiteral("Ana"));
  chat.messages.push_back(Message(QStringLiteral("m1"), ana.account(), service->accountKey(), QStringLiteral("Olá"),
                                  nowTime(), /*isMine=*/false, MessageStatus::delivered));
  // Pushing into the messages container announces nothing, so the models have to be told before
  // their rows are read.
  service->_notify();

  ASSERT_EQ(conversations.count(), before + 1);
  // Saved messages stay first; Ana's conversation comes next.
  ASSERT_GE(conversations.count(), 2);
  // Copied, so these checks keep describing the list as it stood before the actions below change
  // it.
  const ConversationRow row = conversations.rows().at(1);
  EXPECT_EQ(conversations.rows().first().key, QStringLiteral("saved_messages"));
  EXPECT_EQ(row.key, ana.account());
  EXPECT_EQ(row.preview, QStringLiteral("Olá"));
  EXPECT_EQ(row.unread, 1);
  EXPECT_EQ(contacts.savedCount(), 1);

  source.togglePin(ana.account());
  EXPECT_TRUE(service->addressBook().getConversation(ana.account())->isPinned);
  // Looked up by key because pinning may move the row. No _notify is called by hand from here on:
  // the actions themselves have to bring the models up to date.
  EXPECT_TRUE(std::any_of(conversations.rows().begin(), conversations.rows().end(),
                          [&](const ConversationRow& r) { return r.key == ana.account() && r.pinned; }));
  source.markRead(ana.account());
  EXPECT_EQ(service->addressBook().getConversation(ana.account())->messages.back().status, MessageStatus::read);
  source.deleteContacts({ana.account()});
  EXPECT_EQ(contacts.savedCount(), 0);
  EXPECT_FALSE(source.contact(ana.account()).has_value());
}

// Named changes update only their rows; after each the list equals what a full read makes, in
// rows, order and unread counts, with and without a search.
TEST_F(HomeSourceTest, NamedChangesLeaveTheListAsAFullReadWould) {
  fixedNowMs = nowMillis();
  startService();
  ASSERT_TRUE(service->isReady);
  OtherAccount ana;
  OtherAccount bia;
  addKnownContact(ana, QStringLiteral("Ana"));
  addKnownContact(bia, QStringLiteral("Bia"));
  service->appForeground = false;
  ServiceHomeSource source(*service);
  ConversationListModel followed;
  QAbstractItemModelTester tester(&followed, QAbstractItemModelTester::FailureReportingMode::Fatal);
  followed.setSource(&source);
  // This model keeps the query "bom" throughout. The text occurs in "bom dia" and "bom te ver" but
  // not in "oi" or "tudo bem?", so messages arrive both inside and outside the search.
  ConversationListModel searching;
  searching.setSource(&source);
  searching.setQuery(QStringLiteral("bom"));

  // Numbers the message ids in order of arrival over both senders: "oi" is m1, "bom dia" m2, "tudo
  // bem?" m3 and "bom te ver" m4.
  int n = 0;
  auto receive = [&](const OtherAccount& from, const QString& text) {
    *fixedNowMs += 1000;
    const Json payload = Json{{"timestamp", now()}, {"message_id", toUtf8(QStringLiteral("m%1").arg(++n))},
                              {"text", toUtf8(text)}};
    // Awaited, so the handler has finished with one message before the next is made.
    await(service->messaging()._handleIncomingMessage(from.account(), toJsonText(payload)));
  };
  // The ASSERT lines return from this lambda and not from the test, so after a failed step the
  // later steps still run, each marked with its own trace.
  auto expectAsAFullRead = [&](const char* step) {
    SCOPED_TRACE(step);
    // Fails when tasks are running and the wait for them times out; with no task running the wait
    // is skipped.
    ASSERT_FALSE(service->hasBackgroundTasks() && !waitUntil([&] { return !service->hasBackgroundTasks(); }));
    for (ConversationListModel* model : {&followed, &searching}) {
      ConversationListModel fresh;
      fresh.setSource(&source);
      // The new model takes over the query of the one it is compared with, which is empty for
      // followed and "bom" for searching.
      fresh.setQuery(model->query());
      // Rows are compared by index below, so both lists must first have the same length.
      ASSERT_EQ(model->count(), fresh.count());
      for (int i = 0; i < fresh.count(); ++i) {
        EXPECT_EQ(model->rows().at(i).key, fresh.rows().at(i).key) << i;
        EXPECT_TRUE(model->rows().at(i) == fresh.rows().at(i)) << i;
      }
    }
  };
  // Gives -1 for a conversation that is not listed, so a missing row cannot pass for one with 0
  // unread messages.
  auto unreadOf = [&](const QString& key) {
    for (const ConversationRow& row : followed.rows()) {
      if (row.key == key) return row.unread;
    }
    return -1;
  };

  receive(ana, QStringLiteral("oi"));
  expectAsAFullRead("first message");
  receive(bia, QStringLiteral("bom dia"));
  receive(bia, QStringLiteral("tudo bem?"));
  expectAsAFullRead("another conversation");
  EXPECT_EQ(unreadOf(bia.account()), 2);
  EXPECT_EQ(followed.rows().at(1).key, bia.account());  // the newest after saved messages
  receive(ana, QStringLiteral("bom te ver"));
  expectAsAFullRead("an older conversation moves up");
  EXPECT_EQ(followed.rows().at(1).key, ana.account());
  service->messaging().markMessagesAsRead(bia.account());
  expectAsAFullRead("read");
  EXPECT_EQ(unreadOf(bia.account()), 0);
  service->addressBook().togglePinConversation(bia.account());
  expectAsAFullRead("pinned");
  // The returned id is kept because the deletion below names this message by it.
  const QString sent = service->messaging().sendMessage(ana.account(), QStringLiteral("bom"), {}, {}, {}, {}, {});
  EXPECT_FALSE(sent.isEmpty());
  expectAsAFullRead("sent");
  // Removes two of Ana's messages in one call: the one just sent and m4, the received "bom te
  // ver".
  await(service->messaging().deleteMessagesForMe(ana.account(), {sent, QStringLiteral("m4")}));
  expectAsAFullRead("deleted for me");
  service->addressBook().deleteConversations({bia.account()});
  expectAsAFullRead("conversation deleted");
}

// The chat's list follows the named changes without walking the conversation when it can (an
// older page, new messages, changes in place): after each, its rows are what a new chat view of
// the same conversation shows.
TEST_F(HomeSourceTest, ChatRowsFollowNamedChangesAsAFullReadWould) {
  fixedNowMs = nowMillis();
  startService();
  ASSERT_TRUE(service->isReady);
  OtherAccount ana;
  addKnownContact(ana, QStringLiteral("Ana"));
  service->appForeground = false;
  int n = 0;
  auto receive = [&](int count) {
    for (int i = 0; i < count; ++i) {
      *fixedNowMs += 1000;
      // Braced initialisers run from left to right, so the timestamp uses n before the increment
      // and the id and text use it after: the first message gets offset 0, id m1 and text
      // "mensagem 1".
      const Json payload = Json{{"timestamp", nowMillis() - 3600000 + n},
                                {"message_id", toUtf8(QStringLiteral("m%1").arg(++n))},
                                {"text", toUtf8(QStringLiteral("mensagem %1").arg(n))}};
      await(service->messaging()._handleIncomingMessage(ana.account(), toJsonText(payload)));
    }
  };
  // More than a start-up holds in memory: the rest comes as older pages.
  receive(260);
  // Work still running has to end before the service is shut down and destroyed, or the restarted
  // one could find fewer than the 260 messages.
  ASSERT_FALSE(service->hasBackgroundTasks() && !waitUntil([&] { return !service->hasBackgroundTasks(); }));
  await(service->shutdown());
  service->dispose();
  service.reset();
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  // The earlier setting went away with the first service, so the new object needs it again.
  service->appForeground = false;

  ServiceChatSource source(*service);
  // The clock and the audio service are declared before the view-models that take them by
  // reference, so they are destroyed after them.
  std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  CallAudioService audio{std::make_unique<NullAudioIo>(), makeSteadyAudioClock()};
  // Both view-models read the same controlled time, so texts derived from the current time cannot
  // differ between them.
  const auto now = [&] { return QDateTime::fromMSecsSinceEpoch(*fixedNowMs); };
  ChatViewModel followed(&source, audio, *clock, now);
  followed.setWidth(800);
  followed.setConversationKey(ana.account());
  auto expectAsAFullRead = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_FALSE(service->hasBackgroundTasks() && !waitUntil([&] { return !service->hasBackgroundTasks(); }));
    ChatViewModel fresh(&source, audio, *clock, now);
    // The same width as the followed view, so a role that depends on layout is computed from equal
    // input.
    fresh.setWidth(800);
    fresh.setConversationKey(ana.account());
    const ChatMessageListModel& want = *fresh.messages();
    const ChatMessageListModel& got = *followed.messages();
    ASSERT_EQ(got.rowCount(), want.rowCount());
    // The roles come from the model itself, so a role added later is compared without a change
    // here.
    const QHash<int, QByteArray> roles = want.roleNames();
    for (int row = 0; row < want.rowCount(); ++row) {
      for (auto role = roles.cbegin(); role != roles.cend(); ++role) {
        // Only the list that saw a message arrive plays its entrance, and the unread divider
        // stays where it was when the chat was opened.
        if (role.key() == ChatMessageListModel::animateInRole ||
            role.key() == ChatMessageListModel::showUnreadDividerRole) {
          continue;
        }
        EXPECT_EQ(got.data(got.index(row), role.key()), want.data(want.index(row), role.key()))
            << "row " << row << " " << role.value().constData();
      }
    }
  };

  const int held = followed.messages()->rowCount();
  // Confirms that the restart left part of the 260 messages unloaded; otherwise the older-page
  // step would have nothing to load.
  ASSERT_TRUE(service->messaging().hasOlderMessages(ana.account()));
  await(service->messaging().loadOlderMessages(ana.account()));
  expectAsAFullRead("an older page");
  EXPECT_GT(followed.messages()->rowCount(), held);
  receive(1);
  expectAsAFullRead("a new message");
  // Many arrivals in a row make the message storage grow. A row still tied to an old address would
  // differ from the fresh view here.
  receive(40);
  expectAsAFullRead("new messages, the held ones moved in memory");
  service->messaging().markMessagesAsRead(ana.account());
  expectAsAFullRead("read");
  const QString sent = service->messaging().sendMessage(ana.account(), QStringLiteral("oi"), {}, {}, {}, {}, {});
  ASSERT_FALSE(sent.isEmpty());
  expectAsAFullRead("sent");
  await(service->messaging().editMessage(ana.account(), sent, QStringLiteral("olá")));
  expectAsAFullRead("edited");
  // One deletion takes rows from two places: the message just sent is near the end, while m250 has
  // the received m251 to m301 after it.
  await(service->messaging().deleteMessagesForMe(ana.account(), {sent, QStringLiteral("m250")}));
  expectAsAFullRead("deleted for me");
}

}  // namespace
}  // namespace brindamel::testing
