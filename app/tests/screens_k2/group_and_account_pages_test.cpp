// The group page, the request inbox and blocked list, the safety code and the profile page,
// against a real service.
#include "screens_fixture.h"

#include "screens/Groups/group_detail_view_model.h"
#include "screens/Profile/profile_view_models.h"
#include "screens/Requests/request_models.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_group_directory.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "network/relay_outbox.h"
#include "widgets/snack_bars.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace brindamel::testing {
namespace {

QStringList names(const GroupMemberListModel& model) {
  QStringList out;
  for (const auto& row : model.rows()) out << row.name;
  return out;
}

class GroupPageTest : public ScreensTest {
 protected:
  std::unique_ptr<GroupDetailViewModel> page(const QString& id) {
    auto vm = std::make_unique<GroupDetailViewModel>();
    vm->setGroupId(id);
    vm->setService(service.get());
    return vm;
  }
};

TEST_F(GroupPageTest, MemberOrderRolesAndSearch) {
  startService();
  const QString me = service->accountKey();
  OtherAccount creator, bia, stranger, ana, erica, carlos, zeca, davi;
  addContact(creator, QStringLiteral("Zélia"));
  addContact(bia, QStringLiteral("bia"));
  addContact(ana, QStringLiteral("Ana"));
  addContact(erica, QStringLiteral("Érica"));
  addContact(carlos, QStringLiteral("carlos"));
  addContact(zeca, QStringLiteral("Zeca"));
  addGroup(QStringLiteral("g"), QStringLiteral("Turma"), creator.account(), {creator.account(), me, bia.account(), stranger.account()},
           {zeca.account(), erica.account(), stranger.account(), carlos.account(), creator.account(), ana.account(),
            bia.account()});
  const QString peer = QStringLiteral("Peer ") + stranger.account().left(6) + QStringLiteral("\u2026");
  auto vm = page(QStringLiteral("g"));
  EXPECT_FALSE(vm->showSearch()) << "8 members";

  struct Case {
    QString search;
    QStringList listed;
  };
  // Within a rank, lower-cased names in code-unit order: "É" comes after every ASCII letter.
  const Case cases[] = {
      {QString(), {QStringLiteral("Você"), QStringLiteral("Zélia"), QStringLiteral("bia"), peer, QStringLiteral("Ana"),
                   QStringLiteral("carlos"), QStringLiteral("Zeca"), QStringLiteral("Érica")}},
      {QStringLiteral("  VOCÊ "), {QStringLiteral("Você")}},
      {QStringLiteral("I"), {QStringLiteral("Zélia"), QStringLiteral("bia"), QStringLiteral("Érica")}},
      {QStringLiteral("peer"), {peer}},
  };
  for (const Case& c : cases) {
    vm->setSearchText(c.search);
    EXPECT_EQ(names(*vm->members()), c.listed) << c.search.toStdString();
    EXPECT_EQ(vm->membersTitle(), QStringLiteral("8 participantes"));
  }
  vm->setSearchText(QString());
  const auto& rows = vm->members()->rows();
  EXPECT_EQ(rows[1].role, QStringLiteral("Criador"));
  EXPECT_EQ(rows[2].role, QStringLiteral("Admin"));
  EXPECT_FALSE(rows[3].isContact);
  EXPECT_TRUE(vm->canAdminister());
  // The creator's row has no menu; another admin's offers only the removal.
  EXPECT_FALSE(rows[0].canManage);
  EXPECT_FALSE(rows[1].canManage);
  EXPECT_TRUE(rows[2].canManage);
  EXPECT_FALSE(rows[2].canPromote);
  EXPECT_TRUE(rows[2].canRemove);
  EXPECT_TRUE(rows[4].canManage);
  EXPECT_TRUE(rows[4].canPromote);
  EXPECT_TRUE(rows[4].canRemove);

  // An admin senior to me cannot be removed by me: its row offers nothing.
  service->groupsById[QStringLiteral("g")].adminPubkeys = {creator.account(), bia.account(), me, stranger.account()};
  service->_notify();
  EXPECT_FALSE(vm->members()->rows()[2].canRemove);
  EXPECT_FALSE(vm->members()->rows()[2].canManage);
  service->groupsById[QStringLiteral("g")].adminPubkeys = {creator.account(), me, bia.account(), stranger.account()};
  service->_notify();

  // A ninth member brings the search entry.
  service->groupsById[QStringLiteral("g")].memberPubkeys.append(davi.account());
  service->_notify();
  EXPECT_TRUE(vm->showSearch());
  EXPECT_EQ(vm->subtitle(), QStringLiteral("Grupo · 9 participantes"));

  // Left alone in it: one, in the singular.
  service->groupsById[QStringLiteral("g")].memberPubkeys = {me};
  service->_notify();
  EXPECT_EQ(vm->subtitle(), QStringLiteral("Grupo · 1 participante"));
  EXPECT_EQ(vm->membersTitle(), QStringLiteral("1 participante"));
}

// A member who is not my contact goes by the name its own group messages carried, else by the one
// the group handed on, marked with "~" and lettered without it; one known by neither keeps the
// key's beginning. My own row reads "Você" but is lettered with my own name.
TEST_F(GroupPageTest, MembersWhoAreNotContactsGoByTheirCarriedNames) {
  startService();
  service->username = QStringLiteral("Marta");
  const QString me = service->accountKey();
  OtherAccount bruno, silent, ana, carla;
  addContact(ana, QStringLiteral("Ana"));
  addGroup(QStringLiteral("g"), QStringLiteral("Turma"), me, {me},
           {me, bruno.account(), silent.account(), ana.account(), carla.account()});
  // Carla never wrote here; the group handed on the name she goes by (and one for Bruno, whose
  // own latest message says otherwise).
  service->protocol().groupDirectory().absorb(
      me, QStringLiteral("g"),
      Json{{"member_names", Json{{carla.account().toStdString(), "Carla"}, {bruno.account().toStdString(), "Beto"}}}});
  Conversation& chat = service->addressBook().getOrCreateConversation(QStringLiteral("group_g"), QStringLiteral("Turma"));
  const auto said = [&](const QString& id, const QString& from, std::optional<QString> name) {
    chat.messages.emplace_back(id, from, QStringLiteral("group_g"), QStringLiteral("oi"), nowTime(), false,
                               MessageStatus::delivered, MessageOptions{.senderDisplayName = name});
  };
  said(QStringLiteral("m1"), bruno.account(), QStringLiteral("Bruninho"));
  said(QStringLiteral("m2"), bruno.account(), QStringLiteral(" Bruno "));  // the latest wins
  said(QStringLiteral("m3"), silent.account(), QStringLiteral("  "));
  said(QStringLiteral("m4"), ana.account(), QStringLiteral("Aninha"));  // a contact keeps my name for her
  service->_notify();

  auto vm = page(QStringLiteral("g"));
  QHash<QString, std::pair<QString, QString>> shown;  // key -> (name, avatar name)
  for (const auto& row : vm->members()->rows()) shown.insert(row.key, {row.name, row.avatarName});
  EXPECT_EQ(shown.value(me), std::make_pair(QStringLiteral("Você"), QStringLiteral("Marta")));
  EXPECT_EQ(shown.value(bruno.account()), std::make_pair(QStringLiteral("~Bruno"), QStringLiteral("Bruno")));
  const QString peer = QStringLiteral("Peer ") + silent.account().left(6) + QStringLiteral("\u2026");
  EXPECT_EQ(shown.value(silent.account()).first, peer);
  EXPECT_EQ(shown.value(ana.account()), std::make_pair(QStringLiteral("Ana"), QStringLiteral("Ana")));
  EXPECT_EQ(shown.value(carla.account()), std::make_pair(QStringLiteral("~Carla"), QStringLiteral("Carla")));
  vm->setSearchText(QStringLiteral("brun"));
  EXPECT_EQ(names(*vm->members()), QStringList{QStringLiteral("~Bruno")});
}

TEST_F(GroupPageTest, AdminActionsAndTheirRefusals) {
  startService();
  const QString me = service->accountKey();
  OtherAccount owner, ana, beto, carla;
  addContact(ana, QStringLiteral("Ana"));
  addContact(beto, QStringLiteral("Beto"));
  addContact(carla, QStringLiteral("Carla"));
  addGroup(QStringLiteral("mine"), QStringLiteral("Meu"), me, {me}, {ana.account(), beto.account()});
  addGroup(QStringLiteral("theirs"), QStringLiteral("Deles"), owner.account(), {owner.account()},
           {owner.account(), ana.account()});
  addGroup(QStringLiteral("gone"), QStringLiteral("Antigo"), me, {me}, {ana.account()}, /*kicked=*/true);

  auto mine = page(QStringLiteral("mine"));
  QSignalSpy notices(mine.get(), &GroupDetailViewModel::notice);
  // Every change below moves, adds, changes or removes member rows, never resets them: an open
  // member menu stays open.
  QAbstractItemModelTester tester(mine->members(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(mine->members(), &QAbstractItemModel::modelAboutToBeReset);
  EXPECT_EQ(mine->candidates().size(), 1);
  EXPECT_EQ(mine->candidates().first().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Carla"));
  mine->promote(ana.account());
  ASSERT_TRUE(waitUntil([&] { return service->groupsById[QStringLiteral("mine")].isAdmin(ana.account()); }));
  mine->kick(beto.account(), QStringLiteral("Beto"));
  ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
  EXPECT_EQ(notices.takeFirst(), (QVariantList{QStringLiteral("Beto foi removido do grupo."), false}));
  EXPECT_FALSE(service->groupsById[QStringLiteral("mine")].isMember(beto.account()));
  mine->addMember(carla.account(), QStringLiteral("Carla"));
  ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
  EXPECT_EQ(notices.takeFirst(), (QVariantList{QStringLiteral("Carla entrou no grupo."), false}));
  ASSERT_EQ(mine->candidates().size(), 1) << "the removed member may come back";
  EXPECT_EQ(mine->candidates().first().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Beto"));
  mine->rename(QStringLiteral("  Meu  "));  // unchanged after trimming: nothing is sent
  mine->rename(QStringLiteral("  Nosso "));
  ASSERT_TRUE(waitUntil([&] { return mine->name() == QStringLiteral("Nosso"); }));
  EXPECT_TRUE(notices.isEmpty());
  EXPECT_EQ(resets.size(), 0);
  EXPECT_EQ(names(*mine->members()), (QStringList{QStringLiteral("Você"), QStringLiteral("Ana"), QStringLiteral("Carla")}));

  // Not an admin: every change is refused, and the page says so in red.
  auto theirs = page(QStringLiteral("theirs"));
  QSignalSpy refused(theirs.get(), &GroupDetailViewModel::notice);
  EXPECT_FALSE(theirs->canAdminister());
  theirs->kick(ana.account(), QStringLiteral("Ana"));
  ASSERT_TRUE(waitUntil([&] { return refused.size() == 1; }));
  EXPECT_EQ(refused.takeFirst(), (QVariantList{QStringLiteral("Não foi possível alterar o grupo."), true}));
  EXPECT_TRUE(service->groupsById[QStringLiteral("theirs")].isMember(ana.account()));

  // Removed from the group: an admin's key is no standing.
  auto gone = page(QStringLiteral("gone"));
  EXPECT_FALSE(gone->canAdminister());
  EXPECT_EQ(gone->statusText(), QStringLiteral("Você foi removido deste grupo"));
  for (const auto& row : gone->members()->rows()) EXPECT_FALSE(row.canManage);
  gone->deleteFromDevice();
  EXPECT_FALSE(gone->exists());
}

// A departure the members cannot be told of (the outbox is full of group changes) leaves me in
// the group, and says so in red, also once the page has closed, as it does right after "Sair".
TEST_F(GroupPageTest, ALeaveThatCannotBeToldIsRefusedAloud) {
  startService();
  const QString me = service->accountKey();
  OtherAccount owner, ana;
  addContact(owner, QStringLiteral("Olga"));
  addContact(ana, QStringLiteral("Ana"));
  addGroup(QStringLiteral("g"), QStringLiteral("Turma"), owner.account(), {owner.account()}, {owner.account(), ana.account()});
  service->relay().updateMailboxSettings(false);
  for (int i = 0; i < RelayOutbox::kMaxItems; ++i) {
    await(service->outbox->enqueue(QStringLiteral("alguém"), QStringLiteral("aparelho"), QStringLiteral("x"),
                                   QStringLiteral("e"), std::nullopt, 3600, /*dueNow=*/false, /*keep=*/true));
  }
  const QString refusal = QStringLiteral("Não foi possível sair do grupo.");
  SnackBars& bars = SnackBars::instance();

  auto open = page(QStringLiteral("g"));
  QSignalSpy notices(open.get(), &GroupDetailViewModel::notice);
  open->leave();
  ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
  EXPECT_EQ(notices.takeFirst(), (QVariantList{refusal, true}));

  while (bars.visible()) bars.hideCurrent();
  auto closed = page(QStringLiteral("g"));
  closed->leave();
  closed.reset();
  ASSERT_TRUE(waitUntil([&] { return bars.visible(); }));
  EXPECT_EQ(bars.text(), refusal);
  EXPECT_EQ(bars.kind(), SnackBars::Failure);
  ASSERT_TRUE(service->groupsById.contains(QStringLiteral("g")));
  EXPECT_TRUE(service->groupsById[QStringLiteral("g")].isMember(me));
  EXPECT_FALSE(service->groupsById[QStringLiteral("g")].isKicked);

  // With room again, the same tap takes me out, and nothing is told in red.
  await(service->outbox->clear());
  while (bars.visible()) bars.hideCurrent();
  auto again = page(QStringLiteral("g"));
  again->leave();
  again.reset();
  ASSERT_TRUE(waitUntil([&] {
    return !service->groupsById.contains(QStringLiteral("g")) || service->groupsById[QStringLiteral("g")].isKicked;
  }));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  EXPECT_FALSE(bars.visible() && bars.text() == refusal);
}

// A stranger's conversation with `theirs` messages from them and `mine` from the user.
void strangerWrites(BrindamelService& service, const QString& account, const QString& name, int theirs, int mine) {
  Conversation& chat = service.addressBook().getOrCreateConversation(account, name);
  for (int i = 0; i < theirs + mine; ++i) {
    const bool isMine = i >= theirs;
    chat.insertChronological(Message(QStringLiteral("m%1").arg(i), isMine ? service.accountKey() : account,
                                     isMine ? account : service.accountKey(), QStringLiteral("oi"),
                                     fromMillis(1700000000000 + i * 60000), isMine, MessageStatus::read));
  }
  service._notify();
}

TEST_F(ScreensTest, RequestsAndBlockedAccounts) {
  startService();
  MessageRequestsModel requests;
  requests.setService(service.get());
  BlockedAccountsModel blocked;
  blocked.setService(service.get());
  EXPECT_EQ(requests.count(), 0);
  EXPECT_EQ(blocked.count(), 0);

  OtherAccount one, two, three;
  strangerWrites(*service, one.account(), QStringLiteral("~Rui"), 1, 0);
  EXPECT_EQ(requests.entrySubtitle(), QStringLiteral("1 pessoa que não está nos seus contatos"));
  EXPECT_EQ(requests.rows().first().countText, QStringLiteral("1 mensagem"));
  strangerWrites(*service, two.account(), QStringLiteral("~Sol"), 3, 0);
  strangerWrites(*service, three.account(), QStringLiteral("~Tai"), 2, 0);
  EXPECT_EQ(requests.entrySubtitle(), QStringLiteral("3 pessoas que não estão nos seus contatos"));
  EXPECT_EQ(requests.rows()[0].name, QStringLiteral("~Sol")) << "newest last message first";
  EXPECT_EQ(requests.rows()[0].countText, QStringLiteral("3 mensagens"));
  EXPECT_EQ(requests.rows()[0].timeText,
            toQDateTime(fromMillis(1700000000000 + 2 * 60000)).toLocalTime().toString(QStringLiteral("dd/MM HH:mm")));

  service->requests().blockAccount(one.account());
  service->requests().blockAccount(two.account());
  EXPECT_EQ(requests.count(), 1);
  ASSERT_EQ(blocked.count(), 2);
  blocked.unblock(blocked.rows().first().account);
  EXPECT_EQ(blocked.count(), 1);
  blocked.unblock(blocked.rows().first().account);
  EXPECT_EQ(blocked.count(), 0) << "the page turns into \"Você não bloqueou ninguém.\"";

  // Blocking deleted those two requests; a stranger the user has written to is none.
  strangerWrites(*service, QString(64, QLatin1Char('b')), QStringLiteral("~Uma"), 1, 1);
  EXPECT_EQ(requests.count(), 1);
}

// The peer program, another account on its own device, writes through the user's link.
TEST_F(ScreensTest, AStrangerWritingThroughTheLinkBecomesARequest) {
  startService();
  MessageRequestsModel requests;
  requests.setService(service.get());
  PeerRunner stranger(dir.filePath(QStringLiteral("rui")), relay->url());
  ASSERT_EQ(stranger.start(), QStringLiteral("needs_setup"));
  ASSERT_TRUE(stranger.command("create_account", Json{{"name", "Rui"}}).value("ok", false));
  const QString link = *service->contactCard().getMyContactLink();
  ASSERT_TRUE(stranger.command("add_contact", Json{{"link", link.toStdString()}}).value("ok", false));
  const std::string me = service->accountKey().toStdString();
  for (const char* text : {"oi", "tudo bem?"}) {
    ASSERT_TRUE(stranger.command("send", Json{{"conv", me}, {"text", text}}).value("ok", false));
  }
  ASSERT_TRUE(waitUntil([&] { return requests.count() == 1 && requests.rows().first().countText == QStringLiteral("2 mensagens"); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(requests.entrySubtitle(), QStringLiteral("1 pessoa que não está nos seus contatos"));
  EXPECT_EQ(requests.rows().first().name, QStringLiteral("~Rui"));
  EXPECT_TRUE(stranger.stop());
}

TEST_F(ScreensTest, SafetyCodeInTwelveGroups) {
  startService();
  OtherAccount other;
  SafetyViewModel vm;
  vm.setAccountKey(other.account());
  vm.setConversationName(QStringLiteral("Ana, a vizinha"));
  vm.setService(service.get());
  ASSERT_EQ(vm.groups().size(), 12);
  const QString code = BrindamelFFI::instance().computeSafetyNumbers(other.account(), service->accountKey());
  EXPECT_EQ(vm.groups().join(QLatin1Char(' ')), code) << "the other device's code, in order";
  for (const QString& group : vm.groups()) EXPECT_EQ(group.size(), 5);
  EXPECT_TRUE(vm.intro().startsWith(QStringLiteral("Compare com Ana, a vizinha, pessoalmente")));

  // A failure says so instead of waiting for ever.
  vm.setAccountKey(QStringLiteral("zz"));
  EXPECT_TRUE(vm.groups().isEmpty());
  EXPECT_EQ(vm.errorText(), QStringLiteral("Falha ao calcular os números de segurança"));
}

TEST_F(ScreensTest, ProfileNameAvatarAndLink) {
  startService();
  IdentityViewModel vm;
  vm.setService(service.get());
  ASSERT_TRUE(vm.loaded());
  ASSERT_TRUE(vm.hasLink());
  EXPECT_FALSE(vm.hasAvatar());

  EXPECT_FALSE(vm.saveName(QStringLiteral("   ")));
  EXPECT_TRUE(vm.saveName(QStringLiteral("  Íris  ")));
  ASSERT_TRUE(waitUntil([&] { return vm.displayName() == QStringLiteral("Íris"); }));

  vm.setAvatar(QStringLiteral("aGVsbG8="));
  ASSERT_TRUE(waitUntil([&] { return vm.hasAvatar(); }));
  EXPECT_EQ(vm.displayName(), QStringLiteral("Íris"));
  vm.removeAvatar();
  ASSERT_TRUE(waitUntil([&] { return !vm.hasAvatar(); }));

  vm.copyLink();
  const QString before = QGuiApplication::clipboard()->text();
  EXPECT_EQ(before, vm.link());
  vm.resetLink();
  EXPECT_NE(vm.link(), before);
  vm.copyLink();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), vm.link());
  vm.copyId();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), service->accountKey());

  // Before the own device list exists there is no link: nothing is copied and nothing claimed.
  service->myDeviceList.reset();
  service->_notify();
  EXPECT_FALSE(vm.hasLink());
  QSignalSpy notices(&vm, &IdentityViewModel::notice);
  vm.copyLink();
  EXPECT_TRUE(notices.isEmpty());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), service->accountKey());
}

}  // namespace
}  // namespace brindamel::testing
