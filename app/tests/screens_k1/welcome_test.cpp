// The welcome steps against a profile that waits for its identity.
#include "screens_fixture.h"

#include "core/brindamel_ffi.h"
#include "screens/Welcome/welcome_view_model.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"

#include <algorithm>
#include <functional>

namespace brindamel::testing {
namespace {

class WelcomeTest : public ScreensTest {
 protected:
  void startEmpty() {
    startAccounts(false);
    ASSERT_TRUE(waitFor([&] { return waitingForSetUp(); }));
    vm.setAccountManagerForTesting(manager.get());
  }
  void settle() { ASSERT_TRUE(waitFor([&] { return !vm.busy(); })); }

  WelcomeViewModel vm;
};

TEST(WelcomeWords, BlanksOfAnyKindSeparateWords) {
  QStringList words;
  for (int i = 0; i < 33; ++i) words << QStringLiteral("w%1").arg(i);
  const QString seps[] = {QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral("\n"), QStringLiteral("  \r\n ")};
  auto joined = [&](int count) {
    QString text = QStringLiteral(" \t");
    for (int i = 0; i < count; ++i) text += words[i] + seps[i % 4];
    return text + QStringLiteral("\n");
  };
  EXPECT_EQ(WelcomeViewModel::wordCount(joined(32)), 32);
  EXPECT_EQ(WelcomeViewModel::wordCount(joined(31)), 31);
  EXPECT_EQ(WelcomeViewModel::wordCount(joined(33)), 33);
  EXPECT_EQ(WelcomeViewModel::wordCount(QStringLiteral(" \t\n")), 0);
}

TEST_F(WelcomeTest, RefusalsKeepTheStepAndCreatingLoadsTheAccount) {
  startEmpty();
  EXPECT_FALSE(vm.otherAccounts());
  vm.go(WelcomeViewModel::Restore);
  const QString words31 = QStringList(31, QStringLiteral("abacate")).join(QLatin1Char(' '));
  const QString words33 = QStringList(33, QStringLiteral("abacate")).join(QLatin1Char(' '));
  const QString words32 = QStringList(32, QStringLiteral("abacate")).join(QStringLiteral("\t\n"));
  const struct { QString phrase; QString error; } cases[] = {
      {words31, QStringLiteral("A frase tem 32 palavras (você digitou 31).")},
      {words33, QStringLiteral("A frase tem 32 palavras (você digitou 33).")},
      {words32, QStringLiteral("Frase inválida. Confira as palavras e a ordem.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.toStdString());
    vm.restore(c.phrase, QString());
    settle();
    EXPECT_EQ(vm.error(), c.error);
    EXPECT_EQ(vm.step(), WelcomeViewModel::Restore);
  }
  vm.go(WelcomeViewModel::Create);
  EXPECT_TRUE(vm.error().isEmpty());  // a change of step clears it
  vm.create(QStringLiteral("   "));
  settle();
  EXPECT_EQ(vm.error(), QStringLiteral("Escolha um nome. Ele aparece para quem você adicionar."));
  EXPECT_TRUE(waitingForSetUp());

  vm.create(QStringLiteral("  Ana Souza "));
  vm.create(QStringLiteral("Outra"));  // single-flight while the first runs
  settle();
  EXPECT_TRUE(vm.error().isEmpty());
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  EXPECT_EQ(service().username, QStringLiteral("Ana Souza"));
}

TEST_F(WelcomeTest, RestoringKeepsADefaultNameAndRefusesAnAccountAlreadyHere) {
  const BrindamelIdentityData existing = BrindamelFFI::instance().generateIdentity();
  const QString phrase = BrindamelFFI::instance().seedToMnemonic(existing.secretSeedHex);
  await(vault->storeIdentity(existing));
  startAccounts(false);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  vm.setAccountManagerForTesting(manager.get());
  EXPECT_FALSE(vm.otherAccounts());

  await(manager->addAccount());
  ASSERT_TRUE(waitFor([&] { return waitingForSetUp(); }));
  EXPECT_TRUE(vm.otherAccounts());  // the close button and the other title show
  AccountManager* accounts = manager.get();
  service().contactCard().setOtherProfileCheckForTesting(
      [accounts](const QString& key) { return accounts->isOnOtherProfile(key); });
  vm.go(WelcomeViewModel::Restore);
  vm.restore(QStringLiteral("  ") + phrase.toUpper() + QStringLiteral("\n"), QStringLiteral("  "));
  settle();
  EXPECT_EQ(vm.error(), QStringLiteral("Essa conta já está neste aparelho. Troque para ela pelo seletor de contas."));
  EXPECT_EQ(vm.step(), WelcomeViewModel::Restore);

  // Another account's phrase with a blank name keeps the default name.
  const BrindamelIdentityData other = BrindamelFFI::instance().generateIdentity();
  vm.restore(BrindamelFFI::instance().seedToMnemonic(other.secretSeedHex), QStringLiteral("   "));
  settle();
  EXPECT_TRUE(vm.error().isEmpty());
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  EXPECT_EQ(service().accountKey(), other.publicId);
  EXPECT_EQ(service().username, QStringLiteral("Usuário"));
  EXPECT_TRUE(service().phraseConfirmed);
}

TEST_F(WelcomeTest, CancellingTheNewAccountGoesBackToTheOther) {
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  const QString first = service().accountKey();
  vm.setAccountManagerForTesting(manager.get());
  await(manager->addAccount());
  ASSERT_TRUE(waitFor([&] { return waitingForSetUp(); }));
  vm.cancelNewAccount();
  settle();
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  EXPECT_EQ(service().accountKey(), first);
  EXPECT_FALSE(vm.otherAccounts());
}

TEST_F(WelcomeTest, LinkingGivesATemporaryIdentityThenOpensTheDevicesPage) {
  startEmpty();
  int opened = 0;
  vm.setOpenDevicesForTesting([&] { ++opened; });
  vm.link(nullptr);
  settle();
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  EXPECT_FALSE(service().accountKey().isEmpty());
}

// A switch back to the first account asked while a new profile's identity is being made (the
// user taps "Continuar" and the account changes before it ends): the first account runs again
// with its own identity, now and after a restart, and receives messages; what the set-up made
// stays with the new profile.
TEST_F(WelcomeTest, ASwitchWhileANewProfileSetsUpLeavesTheFirstAccountItsOwn) {
  const QString phrase = BrindamelFFI::instance().seedToMnemonic(BrindamelFFI::instance().generateIdentity().secretSeedHex);
  const struct {
    const char* name;
    std::function<void(WelcomeViewModel&)> start;
  } ways[] = {
      {"another device's account", [](WelcomeViewModel& v) { v.link(nullptr); }},
      {"a new account", [](WelcomeViewModel& v) { v.create(QStringLiteral("Bia")); }},
      {"the phrase", [&](WelcomeViewModel& v) { v.restore(phrase, QStringLiteral("Bia")); }},
  };
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  const QString first = service().accountKey();
  const QString firstProfile = ProfileScope::current();
  vm.setAccountManagerForTesting(manager.get());
  vm.setOpenDevicesForTesting([] {});
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    await(manager->addAccount());
    ASSERT_TRUE(waitFor([&] { return waitingForSetUp(); }));
    const QString added = ProfileScope::current();
    way.start(vm);
    await(manager->switchTo(firstProfile));
    settle();
    ASSERT_TRUE(waitFor([&] { return ready() && ProfileScope::current() == firstProfile; }));
    EXPECT_EQ(service().accountKey(), first);
    // The new profile has what its set-up made, or still waits for it.
    await(manager->switchTo(added));
    ASSERT_TRUE(waitFor([&] { return ready() || waitingForSetUp(); }));
    if (ready()) {
      EXPECT_NE(service().accountKey(), first);
    }
    await(manager->switchTo(firstProfile));
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    ASSERT_EQ(service().accountKey(), first);
  }
  restart();
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  ASSERT_EQ(ProfileScope::current(), firstProfile);
  EXPECT_EQ(service().accountKey(), first);

  // A contact writes to the first account and the message comes in.
  PeerRunner peer(dir.filePath(QStringLiteral("contato")), relay->url());
  ASSERT_EQ(peer.start(), QStringLiteral("needs_setup"));
  const Json created = peer.command("create_account", Json{{"name", "Caio"}});
  ASSERT_TRUE(created.value("ok", false)) << created.dump();
  const std::optional<QString> link = service().contactCard().getMyContactLink();
  ASSERT_TRUE(link.has_value());
  const Json peerLink = peer.command("my_link");
  const std::optional<ContactPreview> preview =
      service().contactCard().previewContact(QString::fromStdString(peerLink.value("link", std::string())));
  ASSERT_TRUE(preview.has_value()) << peerLink.dump();
  service().contactCard().addContactFromPreview(*preview, QString());
  ASSERT_TRUE(peer.command("add_contact", Json{{"link", link->toStdString()}}).value("ok", false));
  const Json sent = peer.command("send", Json{{"conv", first.toStdString()}, {"text", "oi de novo"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const QString id = QString::fromStdString(sent.value("message_id", std::string()));
  const QString from = QString::fromStdString(created.value("account", std::string()));
  EXPECT_TRUE(waitFor([&] {
    if (!ready()) return false;
    const auto conversation = service().conversationsByKey.constFind(from);
    if (conversation == service().conversationsByKey.cend()) return false;
    return std::any_of(conversation->messages.begin(), conversation->messages.end(),
                       [&](const Message& m) { return m.id == id; });
  }));
}

}  // namespace
}  // namespace brindamel::testing
