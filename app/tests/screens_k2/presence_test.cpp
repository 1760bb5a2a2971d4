// Presence as every screen reads it: the home list, the contacts tab, the create-group dialog's
// list, the chat header and the contact page give the same answer at every moment, also when the
// service's own answer goes stale between its change notices.
#include "screens_fixture.h"

#include "screens/Chat/chat_source.h"
#include "screens/Chat/chat_view_model.h"
#include "screens/Contacts/contact_detail_view_model.h"
#include "screens/Home/contacts_model.h"
#include "screens/Home/conversation_list_model.h"
#include "screens/Home/home_actions.h"
#include "screens/Home/home_source.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "models/time_point.h"

namespace brindamel::testing {
namespace {

class PresenceTest : public ScreensTest {
 protected:
  void TearDown() override {
    if (attached) {
      service = AccountManager::instance().detach(attached);
      emit AccountManager::instance().changed();
    }
    ScreensTest::TearDown();
  }
  BrindamelService* attached = nullptr;
};

TEST_F(PresenceTest, EveryScreenReadsTheSameAnswerUntilItChangesForAll) {
  startService();
  OtherAccount ana;
  addContact(ana, QStringLiteral("Ana"));
  Conversation& conversation = service->addressBook().getOrCreateConversation(ana.account(), QStringLiteral("Ana"));
  conversation.messages.push_back(Message(QStringLiteral("m1"), ana.account(), service->accountKey(), QStringLiteral("Oi"),
                                  nowTime(), /*isMine=*/false, MessageStatus::read));
  // A relay said Ana was online 89 s ago: the service counts that for 90 s, then reads offline
  // without any notice of its own.
  service->presenceCache.insert(ana.account(), PresenceAnswer{nowMillis() - 89000, true});
  // The chat follows the running account, as in the application.
  attached = service.get();
  AccountManager::instance().attach(std::move(service));
  emit AccountManager::instance().changed();

  // The home screen's lists, made while Ana is online.
  ServiceHomeSource home(*attached);
  ConversationListModel conversations;
  conversations.setSource(&home);
  ContactsModel contacts;
  contacts.setSource(&home);
  HomeActions actions;
  actions.setSource(&home);
  const auto listOnline = [&] {
    for (const ConversationRow& row : conversations.rows()) {
      if (row.key == ana.account()) return row.online;
    }
    ADD_FAILURE() << "no row for Ana";
    return false;
  };
  const auto contactsOnline = [&] {
    return contacts.row(ana.account()).value(QStringLiteral("online")).toBool();
  };
  const auto dialogOnline = [&] {
    const QVariantList list = actions.contactList();
    return !list.isEmpty() && list.first().toMap().value(QStringLiteral("online")).toBool();
  };
  EXPECT_TRUE(listOnline());
  EXPECT_TRUE(contactsOnline());
  EXPECT_TRUE(dialogOnline());

  // The service's own answer has gone stale; the chat and the contact page are opened now.
  ASSERT_TRUE(waitUntil([&] { return nowMillis() - attached->presenceCache.value(ana.account()).atMs >= 90000; }));
  ServiceChatSource chatSource;
  ChatViewModel chat;
  chat.setSource(&chatSource);
  chat.setConversationKey(ana.account());
  ContactDetailViewModel page;
  page.setAccountKey(ana.account());
  page.setService(attached);
  const auto chatOnline = [&] { return chat.subtitle() == QStringLiteral("Online"); };
  ASSERT_TRUE(chat.subtitle() == QStringLiteral("Online") || chat.subtitle() == QStringLiteral("Offline"))
      << chat.subtitle().toStdString();
  const bool now = listOnline();
  EXPECT_EQ(contactsOnline(), now);
  EXPECT_EQ(dialogOnline(), now);
  EXPECT_EQ(chatOnline(), now) << "the chat header and the home list disagree";
  EXPECT_EQ(page.online(), now) << "the contact page and the home list disagree";

  // Then every screen reads offline, told so without any change of the account.
  ASSERT_TRUE(waitUntil([&] { return !listOnline(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(contactsOnline());
  EXPECT_FALSE(dialogOnline());
  EXPECT_FALSE(chatOnline());
  EXPECT_EQ(chat.subtitle(), QStringLiteral("Offline"));
  EXPECT_FALSE(page.online());
  EXPECT_EQ(page.statusText(), QStringLiteral("Offline"));

  // A new answer of a relay reaches every screen with the service's notice.
  attached->presenceCache.insert(ana.account(), PresenceAnswer{nowMillis(), true});
  attached->_notify();
  EXPECT_TRUE(listOnline());
  EXPECT_TRUE(contactsOnline());
  EXPECT_TRUE(dialogOnline());
  EXPECT_TRUE(chatOnline());
  EXPECT_TRUE(page.online());
}

// A contact the relays say is online and whose packets came only from the mailbox: online on
// every screen, and not on this network, since nothing of it was heard directly.
TEST_F(PresenceTest, AMailboxPacketNeitherShowsAPeerOnlineNorOnThisNetwork) {
  startService();
  OtherAccount ana;
  addContact(ana, QStringLiteral("Ana"));
  service->protocol()._markAccountSeen(ana.account(), QStringLiteral("mailbox"));
  ContactDetailViewModel page;
  page.setAccountKey(ana.account());
  page.setService(service.get());
  EXPECT_FALSE(page.online());
  EXPECT_EQ(page.statusText(), QStringLiteral("Offline"));

  service->presenceCache.insert(ana.account(), PresenceAnswer{nowMillis(), true});
  service->_notify();
  EXPECT_TRUE(page.online());
  EXPECT_EQ(page.statusText(), QStringLiteral("Online"));

  // Heard directly, it is.
  service->protocol()._markAccountSeen(ana.account(), QStringLiteral("10.0.0.9"));
  service->_notify();
  EXPECT_EQ(page.statusText(), QStringLiteral("Online · mesma rede"));
}

}  // namespace
}  // namespace brindamel::testing
