// The home screen's account source over a real service: what the lists read, and what the
// row actions change, in the service's own state.
#include "service_fixture.h"

#include "screens/Home/contacts_model.h"
#include "screens/Home/conversation_list_model.h"
#include "screens/Home/home_source.h"
#include "services/brindamel_service/brindamel_service_contacts.h"

#include <QAbstractItemModelTester>

namespace brindamel::testing {
namespace {

class HomeSourceTest : public ServiceTest {};

TEST_F(HomeSourceTest, ListsFollowTheServiceAndActionsReachIt) {
  startService();
  ASSERT_TRUE(service->isReady);
  ServiceHomeSource source(*service);
  EXPECT_TRUE(source.isReady());
  EXPECT_EQ(source.ownKey(), service->accountKey());

  ConversationListModel conversations;
  QAbstractItemModelTester conversationTester(&conversations, QAbstractItemModelTester::FailureReportingMode::Fatal);
  conversations.setSource(&source);
  ContactsModel contacts;
  QAbstractItemModelTester contactTester(&contacts, QAbstractItemModelTester::FailureReportingMode::Fatal);
  contacts.setSource(&source);
  const int before = conversations.count();

  OtherAccount ana;
  service->addressBook().addContact(ana.account(), QStringLiteral("Ana"), ana.account());
  Conversation& chat = service->addressBook().getOrCreateConversation(ana.account(), QStringLiteral("Ana"));
  chat.messages.push_back(Message(QStringLiteral("m1"), ana.account(), service->accountKey(), QStringLiteral("Olá"),
                                  nowTime(), /*isMine=*/false, MessageStatus::delivered));
  service->_notify();

  ASSERT_EQ(conversations.count(), before + 1);
  // Saved messages stay first; Ana's conversation comes next.
  ASSERT_GE(conversations.count(), 2);
  const ConversationRow row = conversations.rows().at(1);
  EXPECT_EQ(conversations.rows().first().key, QStringLiteral("saved_messages"));
  EXPECT_EQ(row.key, ana.account());
  EXPECT_EQ(row.preview, QStringLiteral("Olá"));
  EXPECT_EQ(row.unread, 1);
  EXPECT_EQ(contacts.savedCount(), 1);

  source.togglePin(ana.account());
  EXPECT_TRUE(service->addressBook().getConversation(ana.account())->isPinned);
  EXPECT_TRUE(std::any_of(conversations.rows().begin(), conversations.rows().end(),
                          [&](const ConversationRow& r) { return r.key == ana.account() && r.pinned; }));
  source.markRead(ana.account());
  EXPECT_EQ(service->addressBook().getConversation(ana.account())->messages.back().status, MessageStatus::read);
  source.deleteContacts({ana.account()});
  EXPECT_EQ(contacts.savedCount(), 0);
  EXPECT_FALSE(source.contact(ana.account()).has_value());
}

}  // namespace
}  // namespace brindamel::testing
