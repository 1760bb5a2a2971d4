// The contact page and the contact preview against a real service.
#include "screens_fixture.h"

#include "screens/Contacts/contact_detail_view_model.h"
#include "screens/Contacts/contact_preview_view_model.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_requests.h"

#include <QClipboard>
#include <QGuiApplication>

namespace brindamel::testing {
namespace {

TEST(ContactIdTest, ShortensOnlyBeyondTwentyCharacters) {
  const QString twenty = QStringLiteral("0123456789abcdefghij");
  EXPECT_EQ(ContactDetailViewModel::shortId(twenty), twenty);
  EXPECT_EQ(ContactDetailViewModel::shortId(twenty + QStringLiteral("k")), QStringLiteral("01234567 \u2026 defghijk"));
  EXPECT_EQ(ContactDetailViewModel::shortId(QString(64, QLatin1Char('f'))).size(), 19);
}

class ContactPageTest : public ScreensTest {
 protected:
  std::unique_ptr<ContactDetailViewModel> page(const QString& key, const QString& fallback = {}) {
    auto vm = std::make_unique<ContactDetailViewModel>();
    vm->setAccountKey(key);
    vm->setFallbackName(fallback);
    vm->setService(service.get());
    return vm;
  }
};

TEST_F(ContactPageTest, ShownNameChainAndSavingAsContact) {
  startService();
  OtherAccount named, talked, fallback, unknown;
  addContact(named, QStringLiteral("Ana Souza"));
  service->addressBook().getOrCreateConversation(talked.account(), QStringLiteral("~Beto"));
  struct Case {
    const OtherAccount& who;
    QString fallback;
    QString shown;
    bool contact;
  };
  const Case cases[] = {
      {named, QStringLiteral("ignorado"), QStringLiteral("Ana Souza"), true},
      {talked, QStringLiteral("ignorado"), QStringLiteral("~Beto"), false},
      {fallback, QStringLiteral("Dispositivo em 10.0.0.7"), QStringLiteral("Dispositivo em 10.0.0.7"), false},
      {unknown, QString(), QStringLiteral("Peer ") + unknown.account().left(6) + QStringLiteral("..."), false},
  };
  for (const Case& c : cases) {
    auto vm = page(c.who.account(), c.fallback);
    EXPECT_EQ(vm->shownName(), c.shown);
    EXPECT_EQ(vm->isContact(), c.contact);
    EXPECT_EQ(vm->subtitle(), c.contact ? QString() : QStringLiteral("Não está nos seus contatos"));
  }

  // The placeholder is no name; typing exactly the shown name is no nickname.
  EXPECT_EQ(page(unknown.account())->saveAsContact(QStringLiteral("  ")), QStringLiteral("Contato salvo."));
  const std::optional<Contact> saved = service->addressBook().getContact(unknown.account());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->profileName);
  EXPECT_FALSE(saved->nickname);
  auto device = page(fallback.account(), QStringLiteral("Dispositivo em 10.0.0.7"));
  device->saveAsContact(QStringLiteral(" Dispositivo em 10.0.0.7 "));
  EXPECT_EQ(service->addressBook().getContact(fallback.account())->profileName, QStringLiteral("Dispositivo em 10.0.0.7"));
  EXPECT_FALSE(service->addressBook().getContact(fallback.account())->nickname);
  EXPECT_TRUE(device->isContact()) << "the page follows the service";

  // A nickname over a profile name; blanks remove it again.
  auto ana = page(named.account());
  EXPECT_EQ(ana->nicknameHelp(), QStringLiteral("Só você vê. Em branco, aparece \"Ana Souza\"."));
  EXPECT_EQ(ana->saveNickname(QStringLiteral(" Aninha ")), QStringLiteral("Apelido salvo."));
  EXPECT_EQ(ana->shownName(), QStringLiteral("Aninha"));
  EXPECT_EQ(ana->subtitle(), QStringLiteral("No perfil: Ana Souza"));
  EXPECT_EQ(ana->saveNickname(QStringLiteral("   ")), QStringLiteral("Apelido removido."));
  EXPECT_EQ(ana->shownName(), QStringLiteral("Ana Souza"));
}

TEST_F(ContactPageTest, GroupsInCommonAndDevices) {
  startService();
  const QString me = service->accountKey();
  struct Case {
    int groups;
    int devices;
    QString title;
    int rows;
    QString more;
    QString idTail;
  };
  const Case cases[] = {
      {0, 0, QStringLiteral("Grupos em comum"), 0, QString(), QString()},
      {5, 1, QStringLiteral("Grupos em comum · 5"), 5, QString(), QStringLiteral("\n1 aparelho")},
      {7, 3, QStringLiteral("Grupos em comum · 7"), 5, QStringLiteral("e mais 2"), QStringLiteral("\n3 aparelhos")},
  };
  for (const Case& c : cases) {
    OtherAccount other(std::max(c.devices, 1));
    if (c.devices > 0) addContact(other, QStringLiteral("Caio"));
    for (int i = 0; i < c.groups; ++i) {
      addGroup(QStringLiteral("g%1_%2").arg(c.groups).arg(i), QStringLiteral("Grupo %1").arg(i), me, {me},
               {other.account()});
    }
    // A group that removed the user is not in common.
    addGroup(QStringLiteral("kicked_%1").arg(c.groups), QStringLiteral("Antigo"), me, {me}, {other.account()}, true);
    auto vm = page(other.account());
    EXPECT_EQ(vm->groupsTitle(), c.title);
    EXPECT_EQ(vm->groupRows().size(), c.rows);
    EXPECT_EQ(vm->moreGroupsText(), c.more);
    EXPECT_EQ(vm->idText(), ContactDetailViewModel::shortId(other.account()) + c.idTail);
    if (c.rows > 0) {
      EXPECT_EQ(vm->groupRows().first().toMap().value(QStringLiteral("subtitle")).toString(),
                QStringLiteral("2 participantes"));
    }
  }
}

TEST_F(ContactPageTest, BlockingMutingAndDeleting) {
  startService();
  OtherAccount other;
  addContact(other, QStringLiteral("Dani"));
  auto vm = page(other.account());
  EXPECT_EQ(vm->blockTitle(), QStringLiteral("Bloquear Dani?"));
  vm->block();
  EXPECT_TRUE(vm->blocked()) << "rebuilt from the service's notice";
  vm->unblock();
  EXPECT_FALSE(vm->blocked());
  EXPECT_FALSE(service->requests().isBlocked(other.account()));

  vm->setMuted(true);
  EXPECT_TRUE(waitUntil([&] { return vm->muted(); }));

  vm->copyId();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), other.account());
  EXPECT_EQ(vm->deleteContactMessage(),
            QStringLiteral("\"Dani\" sai da sua lista de contatos. A conversa continua, a menos que você a apague."));
  EXPECT_EQ(vm->deleteContact(), QStringLiteral("\"Dani\" removido dos contatos."));
  EXPECT_FALSE(vm->isContact());
  EXPECT_TRUE(service->addressBook().getConversation(other.account())) << "the conversation stays";
  EXPECT_EQ(vm->deleteConversation(), QStringLiteral("Conversa apagada."));
  EXPECT_FALSE(service->addressBook().getConversation(other.account()));
}

TEST_F(ContactPageTest, AGroupKeyNamesTheGroup) {
  startService();
  auto vm = page(QStringLiteral("group_abc"));
  EXPECT_TRUE(vm->isGroupKey());
  EXPECT_EQ(vm->groupId(), QStringLiteral("abc"));
}

TEST_F(ScreensTest, ContactPreviewOffersOneNextStep) {
  startService();
  OtherAccount known, stranger;
  addContact(known, QStringLiteral("Eva"));
  const std::optional<QString> myLink = service->contactCard().getMyContactLink();
  ASSERT_TRUE(myLink);

  ContactPreviewViewModel vm;
  vm.setService(service.get());
  EXPECT_FALSE(vm.load(QStringLiteral("isso não é um cartão")));
  EXPECT_FALSE(vm.valid());

  ASSERT_TRUE(vm.load(*myLink));
  EXPECT_TRUE(vm.isSelf());

  ASSERT_TRUE(vm.load(known.account()));
  EXPECT_TRUE(vm.known());
  EXPECT_EQ(vm.knownText(), QStringLiteral("Já está nos seus contatos como \"Eva\"."));

  // A bare key: no name, no signed list.
  ASSERT_TRUE(vm.load(stranger.account().toUpper()));
  EXPECT_EQ(vm.accountId(), stranger.account());
  EXPECT_EQ(vm.name(), QStringLiteral("Sem nome"));
  EXPECT_FALSE(vm.verified());
  EXPECT_EQ(vm.devicesText(), QStringLiteral("não informados"));
  EXPECT_EQ(vm.shortKey(), stranger.account().left(8) + QStringLiteral("\u2026") + stranger.account().right(8));
  EXPECT_FALSE(vm.known());
  EXPECT_EQ(vm.add(QStringLiteral("Fê")), QStringLiteral("Fê adicionado aos contatos."));
  EXPECT_TRUE(vm.known());
  EXPECT_EQ(vm.knownText(), QStringLiteral("Adicionado aos seus contatos."));
  const QVariantMap chat = vm.openChat();
  EXPECT_EQ(chat.value(QStringLiteral("key")).toString(), stranger.account());
  EXPECT_TRUE(service->addressBook().getConversation(stranger.account()));
}

}  // namespace
}  // namespace brindamel::testing
