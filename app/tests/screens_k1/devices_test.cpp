// The devices page against the real service, with the peer program as a second device.
#include "screens_fixture.h"

#include "core/brindamel_ffi.h"
#include "protocol/device_list.h"
#include "screens/Devices/account_sync_view_model.h"
#include "widgets/snack_bars.h"

namespace brindamel::testing {
namespace {

class DevicesTest : public ScreensTest {
 protected:
  void TearDown() override {
    AccountSyncViewModel::setNoticesForTesting({});
    ScreensTest::TearDown();
  }
  void startWithAccount() {
    AccountSyncViewModel::setNoticesForTesting([this](const QString& text, int kind) { notices.insert(text, kind); });
    startAccounts(true);
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    vm.setAccountManagerForTesting(manager.get());
  }
  // A second device waiting to join: a temporary identity of its own.
  std::unique_ptr<PeerRunner> newDevice(const QString& name) {
    auto peer = std::make_unique<PeerRunner>(dir.filePath(name), relay->url());
    EXPECT_EQ(peer->start(), QStringLiteral("needs_setup"));
    EXPECT_TRUE(peer->command("create_account", Json{{"for_linking", true}}).value("ok", false));
    return peer;
  }
  bool shows(const QString& text) {
    return waitFor([&] { return notices.contains(text); });
  }
  void addListedDevices(int count) {
    BrindamelService& s = service();
    DeviceList list = s.myDeviceList->list();
    for (int i = 0; i < count; ++i) {
      DeviceInfo device;
      device.id = QString(64, QLatin1Char(char('a' + i)));
      device.x = QString(64, QLatin1Char(char('0' + i)));
      device.n = i == 0 ? QStringLiteral("Android") : QStringLiteral("Windows");
      device.t = now();
      list = list.withDevice(device);
    }
    s.myDeviceList = SignedDeviceList::sign(BrindamelFFI::instance(), s.identity->secretSeedHex, list);
    s._notify();
  }

  AccountSyncViewModel vm;
  QHash<QString, int> notices;  // text -> SnackBars kind
};

TEST_F(DevicesTest, ThePeerJoinsTheOfferAndApprovalEndsWithTwoDevices) {
  startWithAccount();
  EXPECT_EQ(vm.deviceCount(), 1);
  ASSERT_TRUE(vm.canGenerate());
  vm.generate();
  ASSERT_TRUE(vm.offerText().startsWith(QStringLiteral("qzpair1:")));

  auto peer = newDevice(QStringLiteral("novo"));
  const Json join = peer->command("pair_join", Json{{"offer", vm.offerText().toStdString()}});
  ASSERT_TRUE(join.value("ok", false)) << join.dump();
  ASSERT_TRUE(waitFor([&] { return vm.hasRequest(); }));
  EXPECT_EQ(vm.requestCode().toStdString(), join.value("code", std::string()));

  vm.approve();
  vm.approve();  // a second tap while the first runs sends nothing more
  EXPECT_TRUE(vm.busy());
  ASSERT_TRUE(shows(QStringLiteral("Novo aparelho adicionado à conta.")));
  EXPECT_TRUE(vm.offerText().isEmpty());
  EXPECT_EQ(vm.deviceCount(), 2);
  ASSERT_TRUE(waitFor([&] { return !vm.busy(); }));
  const Json done = peer->command("wait", Json{{"event", "pairing"}, {"where", Json{{"name", "join_ok"}}},
                                               {"timeout_ms", 20000}}, std::chrono::seconds(30));
  EXPECT_TRUE(done.value("ok", false)) << done.dump();
  const QVariantList tiles = vm.devices();
  ASSERT_EQ(tiles.size(), 2);
  EXPECT_TRUE(tiles[0].toMap().value(QStringLiteral("title")).toString().endsWith(QStringLiteral(" (este aparelho)")));
  EXPECT_TRUE(tiles[1].toMap().value(QStringLiteral("since")).toString().startsWith(QStringLiteral("Desde ")));
  peer->stop();
}

TEST_F(DevicesTest, ASecondRequesterCancelsTheOffer) {
  startWithAccount();
  vm.generate();
  auto first = newDevice(QStringLiteral("primeiro"));
  auto second = newDevice(QStringLiteral("segundo"));
  ASSERT_TRUE(first->command("pair_join", Json{{"offer", vm.offerText().toStdString()}}).value("ok", false));
  ASSERT_TRUE(waitFor([&] { return vm.hasRequest(); }));
  ASSERT_TRUE(second->command("pair_join", Json{{"offer", vm.offerText().toStdString()}}).value("ok", false));
  ASSERT_TRUE(shows(QStringLiteral("Vínculo cancelado: dois aparelhos usaram o mesmo código. Alguém pode ter visto o "
                                   "código; gere outro e mostre só para o seu aparelho.")));
  EXPECT_TRUE(vm.offerText().isEmpty());
  EXPECT_FALSE(vm.hasRequest());
  first->stop();
  second->stop();
}

TEST_F(DevicesTest, JoiningAndItsEvents) {
  startWithAccount();
  vm.join(QStringLiteral("não é um código"));
  ASSERT_TRUE(shows(QStringLiteral("Código de vínculo inválido. Ele começa com \"qzpair1:\".")));
  EXPECT_FALSE(vm.joining());

  const struct { const char* event; const char* text; } events[] = {
      {"join_failed:conta inválida", "Falha ao vincular: conta inválida"},
      {"join_ok", "Aparelho vinculado! Esta é agora a mesma conta do outro dispositivo."},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.event);
    vm.handlePairingEventForTesting(QString::fromUtf8(e.event));
    EXPECT_TRUE(shows(QString::fromUtf8(e.text)));
    EXPECT_FALSE(vm.joining());
    EXPECT_EQ(notices.value(QString::fromUtf8(e.text)),
              e.event[5] == 'o' ? SnackBars::Success : SnackBars::Failure);
  }
}

TEST_F(DevicesTest, GeneratingStopsAtFiveDevices) {
  startWithAccount();
  addListedDevices(3);
  EXPECT_EQ(vm.deviceCount(), 4);
  EXPECT_TRUE(vm.canGenerate());
  EXPECT_TRUE(vm.devices()[1].toMap().value(QStringLiteral("isPhone")).toBool());   // "Android"
  EXPECT_FALSE(vm.devices()[2].toMap().value(QStringLiteral("isPhone")).toBool());  // "Windows"
  addListedDevices(4);
  EXPECT_EQ(vm.deviceCount(), 5);
  EXPECT_FALSE(vm.canGenerate());
  vm.generate();
  EXPECT_TRUE(vm.offerText().isEmpty());
}

TEST_F(DevicesTest, TheRestoreRunsOnceOnADoubleTap) {
  startWithAccount();
  int closes = 0;
  QObject::connect(&vm, &AccountSyncViewModel::closeRequested, [&] { ++closes; });
  vm.restore(QStringLiteral("   "));
  EXPECT_FALSE(vm.busy());  // a blank field does nothing
  const BrindamelIdentityData other = BrindamelFFI::instance().generateIdentity();
  const QString phrase = BrindamelFFI::instance().seedToMnemonic(other.secretSeedHex);
  vm.restore(phrase);
  vm.restore(phrase);
  ASSERT_TRUE(shows(QStringLiteral("Conta restaurada pela frase de recuperação.")));
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(service().accountKey(), other.publicId);
}

}  // namespace
}  // namespace brindamel::testing
