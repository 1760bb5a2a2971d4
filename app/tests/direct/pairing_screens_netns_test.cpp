// Linking a second device through the pairing screens, with the direct transport on and no relay
// reachable: this process (first namespace, 10.200.0.1) runs an account manager behind the
// welcome and devices view-models; a brindamel-peer in the second namespace (10.200.0.2) is the
// other device. Everything between them goes over the direct path.
#include "direct_test_support.h"

#include "../peer/peer_harness.h"
#include "../storage/fake_stores.h"
#include "await_task.h"

#include "core/brindamel_ffi.h"
#include "database/app_database.h"
#include "models/time_point.h"
#include "screens/Devices/account_sync_view_model.h"
#include "screens/Welcome/welcome_view_model.h"
#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "utils/storage_dir.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace brindamel::testing {
namespace {

// No relay answers anywhere: the offer, the request and the grant can only go directly.
const QString kNoRelay = QStringLiteral("http://127.0.0.1:9");

class PairingScreensNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    const QStringList names = QString::fromLocal8Bit(std::getenv(kNetnsEnvironment)).split(QLatin1Char(' '));
    ASSERT_EQ(names.size(), 2);
    _peerNamespace = names[1];
    setAppStorageDirectoryForTesting(_dir.filePath(QStringLiteral("app")));
    ProfileScope::setCurrent(QStringLiteral("p0"));
    BrindamelService::setDefaultRelayForTesting(kNoRelay);
    P2PTransportOptions direct;
    direct.stunServers = {};
    BrindamelServiceProtocol::setDirectTransportForTesting(direct);
    AccountSyncViewModel::setNoticesForTesting([this](const QString& text, int) { _notices.append(text); });
    _vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()), createLocalFileStore(),
        createAppRegistryStore(), [] { return nowMillis(); }});
    await(_vault->open());
  }

  void TearDown() override {
    AccountSyncViewModel::setNoticesForTesting({});
    if (_manager) await(_manager->closeSession());
    _manager.reset();
    await(AppDatabase::closeCurrent());
    _vault.reset();
    BrindamelService::setDefaultRelayForTesting(std::nullopt);
    BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
    setAppStorageDirectoryForTesting(QString());
  }

  // This process's device; with `identity` it has an account of its own.
  void startHere(bool identity) {
    if (identity) await(_vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
    AccountManagerDependencies deps;
    deps.vault = _vault.get();
    deps.disposeDelayMs = 10;
    _manager = std::make_unique<AccountManager>(deps);
    _manager->startSession();
    ASSERT_TRUE(eventually([&] {
      BrindamelService* s = _manager->running();
      return s && (s->isReady || s->needsSetup || s->loadError);
    }));
  }

  BrindamelService* here() { return _manager ? _manager->running() : nullptr; }

  std::unique_ptr<PeerRunner> peer(const QString& name, bool forLinking) {
    auto peer = std::make_unique<PeerRunner>(_dir.filePath(name), kNoRelay);
    peer->launcher = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), _peerNamespace};
    peer->extraArgs = {QStringLiteral("--direct")};
    EXPECT_EQ(peer->start(), QStringLiteral("needs_setup"));
    Json args = forLinking ? Json{{"for_linking", true}} : Json{{"name", name.toStdString()}};
    EXPECT_TRUE(peer->command("create_account", args).value("ok", false));
    return peer;
  }

  static std::vector<std::string> deviceIds(PeerRunner& peer) {
    std::vector<std::string> ids;
    for (const Json& device : peer.command("devices").value("devices", Json::array())) {
      ids.push_back(device.value("id", std::string()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::vector<std::string> deviceIdsHere() {
    std::vector<std::string> ids;
    if (BrindamelService* s = here()) {
      for (const DeviceInfo& device : s->myDevices()) ids.push_back(device.id.toStdString());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool shows(const QString& text) {
    return eventually([&] { return _notices.contains(text); });
  }

  QTemporaryDir _dir;
  QString _peerNamespace;
  std::unique_ptr<KeyVaultService> _vault;
  std::unique_ptr<AccountManager> _manager;
  QStringList _notices;
};

// The new device: "Usar a conta de outro aparelho", the offer pasted, its code matched on the
// other device, which approves. The adoption replaces the transport that carried the grant.
TEST_F(PairingScreensNetns, TheNewDeviceJoinsThroughTheScreensAndRunsTheAccount) {
  startHere(/*identity=*/false);
  ASSERT_TRUE(here()->needsSetup);
  auto first = peer(QStringLiteral("primeiro"), /*forLinking=*/false);
  const std::string account = first->command("whoami").value("account", std::string());
  const Json offer = first->command("pair_offer");
  ASSERT_TRUE(offer.value("ok", false)) << offer.dump();

  WelcomeViewModel welcome;
  welcome.setAccountManagerForTesting(_manager.get());
  int opened = 0;
  welcome.setOpenDevicesForTesting([&] { ++opened; });
  welcome.link(nullptr);
  ASSERT_TRUE(eventually([&] { return opened == 1 && here() && here()->isReady; }));

  AccountSyncViewModel devices;
  devices.setAccountManagerForTesting(_manager.get());
  // The request goes out directly only once a beacon or probe found the other host; until
  // then the user cancels and pastes the offer again.
  std::string code;
  ASSERT_TRUE(eventually([&] {
    if (devices.joining()) devices.cancelJoin();
    devices.join(QString::fromStdString(offer.value("offer", std::string())));
    if (!eventually([&] { return devices.joining(); }, std::chrono::seconds(20))) return false;
    const Json request = first->command("wait", Json{{"event", "pairing"}, {"where", Json{{"name", "pair_request"}}},
                                                     {"timeout_ms", 3000}},
                                        std::chrono::seconds(30));
    code = request.value("code", std::string());
    return request.value("ok", false);
  }, std::chrono::seconds(90)));
  ASSERT_TRUE(devices.joining());
  EXPECT_EQ(devices.joinCode().toStdString(), code) << "the codes the two screens show";

  const Json approved = first->command("pair_approve");
  ASSERT_TRUE(approved.value("ok", false)) << approved.dump();
  ASSERT_TRUE(shows(QStringLiteral("Aparelho vinculado! Esta é agora a mesma conta do outro dispositivo.")));
  EXPECT_FALSE(devices.joining());
  ASSERT_TRUE(eventually([&] { return here() && here()->isReady && here()->accountKey().toStdString() == account; }));
  EXPECT_TRUE(eventually([&] { return deviceIdsHere() == deviceIds(*first) && deviceIdsHere().size() == 2; }));
  EXPECT_EQ(devices.deviceCount(), 2);
  // The adopted account answers over the transport that replaced the old one.
  EXPECT_TRUE(eventually([&] {
    return first->command("send_packet", Json{{"to", account}, {"packet", Json{{"type", "presence"}}}, {"mailbox", false}})
        .value("delivered", false);
  }));
  EXPECT_TRUE(first->stop());
}

// The device that has the account: its page generates the offer, shows the request's code and
// approves; the peer that pasted the offer runs the account afterwards.
TEST_F(PairingScreensNetns, TheFirstDeviceApprovesOnItsScreen) {
  startHere(/*identity=*/true);
  ASSERT_TRUE(here()->isReady);
  const std::string account = here()->accountKey().toStdString();
  AccountSyncViewModel devices;
  devices.setAccountManagerForTesting(_manager.get());
  devices.generate();
  ASSERT_TRUE(devices.offerText().startsWith(QStringLiteral("qzpair1:")));

  auto fresh = peer(QStringLiteral("novo"), /*forLinking=*/true);
  std::string code;
  ASSERT_TRUE(eventually([&] {
    const Json join = fresh->command("pair_join", Json{{"offer", devices.offerText().toStdString()}});
    code = join.value("code", std::string());
    return eventually([&] { return devices.hasRequest(); }, std::chrono::seconds(2));
  }));
  EXPECT_EQ(devices.requestCode().toStdString(), code) << "the codes the two screens show";

  devices.approve();
  ASSERT_TRUE(shows(QStringLiteral("Novo aparelho adicionado à conta.")));
  const Json joined = fresh->command("wait", Json{{"event", "pairing"}, {"where", Json{{"name", "join_ok"}}},
                                                  {"timeout_ms", 60000}},
                                     std::chrono::seconds(70));
  ASSERT_TRUE(joined.value("ok", false)) << joined.dump();
  EXPECT_TRUE(eventually([&] { return fresh->command("whoami").value("account", std::string()) == account; }));
  EXPECT_EQ(devices.deviceCount(), 2);
  EXPECT_TRUE(eventually([&] { return deviceIds(*fresh) == deviceIdsHere(); }));
  EXPECT_TRUE(fresh->stop());
}

}  // namespace
}  // namespace brindamel::testing
