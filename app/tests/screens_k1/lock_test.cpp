// The lock screen's decisions against a vault locked by a real PIN.
#include "screens_fixture.h"

#include "screens/Lock/lock_view_model.h"
#include "services/key_vault/local_file_store.h"
#include "widgets/snack_bars.h"

namespace brindamel::testing {
namespace {

const QString kPin = QStringLiteral("123456");

class LockTest : public ScreensTest {
 protected:
  // An account whose vault waits for `kPin` after a restart.
  void startLocked(const std::function<void()>& beforeOpen = {}) {
    startAccounts(true);
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    await(security->setPin(kPin));
    restart(beforeOpen);
    ASSERT_TRUE(security->isLocked());
    makeViewModel();
  }
  void makeViewModel() {
    vm = std::make_unique<LockViewModel>();
    vm->setClockForTesting(&clock);
    vm->setAccountManagerForTesting(manager.get());
    vm->setSecurity(security.get());
  }
  void type(const QString& digits) {
    for (QChar digit : digits) vm->pressDigit(digit.unicode() - u'0');
  }
  void refuse(const QString& pin) {
    type(pin);
    vm->verify();
    ASSERT_TRUE(waitFor([&] { return !vm->checking(); }));
  }

  ManualClock clock;
  std::unique_ptr<LockViewModel> vm;
};

TEST(LockFormatWait, SecondsMinutesAndHours) {
  const struct { int seconds; const char* text; } cases[] = {
      {1, "1s"}, {59, "59s"}, {60, "1min 00s"}, {245, "4min 05s"}, {3599, "59min 59s"}, {3600, "1h 00min"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(LockViewModel::formatWait(c.seconds), QString::fromUtf8(c.text));
  }
}

TEST_F(LockTest, AKnownLengthChecksByItselfAndTheRightPinUnlocks) {
  startLocked();
  EXPECT_EQ(vm->pinLength(), 6);
  EXPECT_EQ(vm->dotCount(), 6);
  EXPECT_FALSE(vm->showUnlockKey());
  EXPECT_EQ(vm->statusText(), QStringLiteral("Digite seu PIN"));
  type(kPin + QStringLiteral("7"));
  EXPECT_EQ(vm->enteredCount(), 6);  // the seventh is refused

  clock.advance(119);
  EXPECT_FALSE(vm->checking());
  clock.advance(1);
  EXPECT_TRUE(vm->checking());
  EXPECT_EQ(vm->statusText(), QStringLiteral("Conferindo…"));
  type(QStringLiteral("1"));
  vm->pressDelete();
  EXPECT_EQ(vm->enteredCount(), 6);  // input is refused while checking

  ASSERT_TRUE(waitFor([&] { return vm->unlocked(); }));
  EXPECT_EQ(vm->statusText(), QStringLiteral("Desbloqueado"));
  EXPECT_TRUE(security->isLocked());  // the open lock shows for a moment first
  clock.advance(260);
  EXPECT_FALSE(security->isLocked());
  EXPECT_TRUE(waitFor([&] { return ready() && !vm->unlocked(); }));
  EXPECT_EQ(vm->enteredCount(), 0);
}

TEST_F(LockTest, AnUnknownLengthGrowsTheDotsAndWaitsForTheUnlockKey) {
  startLocked([] { await(createAppRegistryStore()->remove(QStringLiteral("pin_len_v1"))); });
  EXPECT_EQ(vm->pinLength(), 0);
  EXPECT_TRUE(vm->showUnlockKey());

  const struct { int typed; int dots; bool keyReady; } steps[] = {
      {0, 4, false}, {3, 4, false}, {4, 4, true}, {5, 5, true}, {8, 8, true}, {9, 8, true}};
  int typed = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.typed);
    for (; typed < step.typed; ++typed) vm->pressDigit(1);
    EXPECT_EQ(vm->enteredCount(), std::min(step.typed, 8));
    EXPECT_EQ(vm->dotCount(), step.dots);
    EXPECT_EQ(vm->unlockKeyReady(), step.keyReady);
    if (step.typed == 3) {
      EXPECT_TRUE(vm->handleKey(Qt::Key_Return, QStringLiteral("\r")));
      EXPECT_FALSE(vm->checking());
    }
  }
  clock.advance(1000);
  EXPECT_FALSE(vm->checking());  // nothing checks by itself without a known length

  vm->clearAll();
  type(QStringLiteral("1234"));
  EXPECT_TRUE(vm->handleKey(Qt::Key_Enter, QString()));
  EXPECT_TRUE(vm->checking());
  ASSERT_TRUE(waitFor([&] { return !vm->checking(); }));
  EXPECT_TRUE(vm->error());
  EXPECT_EQ(vm->enteredCount(), 0);
  EXPECT_EQ(vm->statusText(), QStringLiteral("PIN incorreto. Tente de novo."));
  EXPECT_TRUE(vm->statusRed());
  EXPECT_FALSE(vm->handleKey(Qt::Key_A, QStringLiteral("a")));
  vm->pressDigit(2);
  EXPECT_FALSE(vm->error());
}

TEST_F(LockTest, TheLockOutSurvivesARestartAndCountsDown) {
  startLocked();
  int refusals = 0;
  QObject::connect(vm.get(), &LockViewModel::refused, [&] { ++refusals; });
  for (int i = 0; i < 3; ++i) refuse(QStringLiteral("000000"));
  EXPECT_EQ(refusals, 3);
  EXPECT_TRUE(vm->lockedOut());
  EXPECT_EQ(vm->statusText(), QStringLiteral("Muitas tentativas. Aguarde 5s."));
  EXPECT_FALSE(vm->inputEnabled());
  type(QStringLiteral("1"));
  EXPECT_EQ(vm->enteredCount(), 0);

  restart();
  makeViewModel();
  EXPECT_TRUE(vm->lockedOut());
  EXPECT_TRUE(vm->statusText().startsWith(QStringLiteral("Muitas tentativas. Aguarde ")));
  clockOffsetMs += 5000;
  clock.advance(1000);
  EXPECT_FALSE(vm->lockedOut());
  EXPECT_EQ(vm->statusText(), QStringLiteral("Digite seu PIN"));
  type(kPin);
  clock.advance(120);
  EXPECT_TRUE(waitFor([&] { return vm->unlocked(); }));
}

TEST_F(LockTest, AnExpiredInactivityPeriodErasesEvenWithTheRightPin) {
  startAccounts(true);
  ASSERT_TRUE(waitFor([&] { return ready(); }));
  await(security->setPin(kPin));
  security->setInactivityPeriod(InactivityPeriod::oneMonth);
  waitFor([] { return false; }, std::chrono::milliseconds(200));  // the period is saved meanwhile
  const QString account = service().accountKey();
  clockOffsetMs += 30LL * 24 * 3600 * 1000;
  restart();
  makeViewModel();
  const int generation = manager->generation();

  type(kPin);
  clock.advance(120);
  ASSERT_TRUE(waitFor([&] { return manager->generation() > generation && waitingForSetUp(); }));
  EXPECT_FALSE(security->isLocked());
  EXPECT_EQ(security->inactivityPeriod(), InactivityPeriod::sixMonths);
  EXPECT_FALSE(vault->pinEnabled());
  EXPECT_EQ(SnackBars::instance().text(), QStringLiteral("As contas foram apagadas por inatividade, como você configurou."));
  EXPECT_EQ(SnackBars::instance().kind(), SnackBars::Failure);
  EXPECT_TRUE(waitFor([&] { return !vm->checking(); }));
  EXPECT_NE(manager->running()->accountKey(), account);
}

TEST_F(LockTest, TheRightPinOverAnUnreadableAccountListShowsTheVaultsReason) {
  startLocked([] { await(createAppRegistryStore()->write(QStringLiteral("perfis"), QStringLiteral("enc1:estragado"))); });
  int refusals = 0;
  QObject::connect(vm.get(), &LockViewModel::refused, [&] { ++refusals; });
  type(kPin);
  clock.advance(120);
  ASSERT_TRUE(waitFor([&] { return !vm->checking(); }));
  EXPECT_FALSE(vm->unlocked());
  ASSERT_FALSE(security->vaultErrorText().isEmpty());
  EXPECT_EQ(vm->statusText(), security->vaultErrorText());
  EXPECT_TRUE(vm->statusRed());
  EXPECT_EQ(refusals, 0);  // no shake: the PIN was right
  EXPECT_TRUE(security->isLocked());
}

}  // namespace
}  // namespace brindamel::testing
