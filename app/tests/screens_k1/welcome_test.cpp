// The welcome steps against a profile that waits for its identity.
#include "screens_fixture.h"

#include "core/brindamel_ffi.h"
#include "screens/Welcome/welcome_view_model.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"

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

}  // namespace
}  // namespace brindamel::testing
