// Two devices on a network of their own, without any relay: two network namespaces joined by a
// veth pair (10.201.0.1/24 and 10.201.0.2/24), each running brindamel-peer with its direct
// transport. Needs root to make namespaces: skipped with a message without it, failed when a
// step of the set-up fails as root.
#include "peer_harness.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

namespace brindamel::testing {
namespace {

bool ip(const QStringList& args) {
  QProcess process;
  process.start(QStringLiteral("ip"), args);
  return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class DirectNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    const QString suffix = QString::number(getpid());
    _a = QStringLiteral("bpa") + suffix;
    _b = QStringLiteral("bpb") + suffix;
    const QString vethA = QStringLiteral("bva") + suffix;
    const QString vethB = QStringLiteral("bvb") + suffix;
    // Only root may make namespaces: without it the test cannot run here. As root, a step that
    // fails is a broken set-up and fails the test.
    if (geteuid() != 0) GTEST_SKIP() << "namespaces de rede exigem root";
    ASSERT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("add"), _a})) << "ip netns add falhou como root";
    _made = true;
    ASSERT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("add"), _b}));
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("add"), vethA, QStringLiteral("type"), QStringLiteral("veth"),
                    QStringLiteral("peer"), QStringLiteral("name"), vethB}));
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), vethA, QStringLiteral("netns"), _a}));
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), vethB, QStringLiteral("netns"), _b}));
    for (const auto& [ns, veth, address] : {std::tuple{_a, vethA, QStringLiteral("10.201.0.1/24")},
                                            std::tuple{_b, vethB, QStringLiteral("10.201.0.2/24")}}) {
      ASSERT_TRUE(ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), veth}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), veth, QStringLiteral("up")}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}));
    }
  }

  void TearDown() override {
    if (!_made) return;
    ip({QStringLiteral("netns"), QStringLiteral("del"), _a});
    ip({QStringLiteral("netns"), QStringLiteral("del"), _b});
  }

  std::unique_ptr<PeerRunner> peerIn(const QString& ns, const QString& name, bool forLinking = false) {
    // No relay answers inside the namespaces: everything goes over the direct path.
    auto peer = std::make_unique<PeerRunner>(_dir.filePath(name), QStringLiteral("http://127.0.0.1:9"));
    peer->launcher = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns};
    peer->extraArgs = {QStringLiteral("--direct")};
    EXPECT_EQ(peer->start(), QStringLiteral("needs_setup"));
    Json args = forLinking ? Json{{"for_linking", true}} : Json{{"name", name.toStdString()}};
    EXPECT_TRUE(peer->command("create_account", args).value("ok", false));
    return peer;
  }

  static Json wait(PeerRunner& peer, const std::string& event, Json where) {
    return peer.command("wait", Json{{"event", event}, {"where", std::move(where)}, {"timeout_ms", 60000}},
                        std::chrono::seconds(70));
  }

  static std::vector<std::string> deviceIds(PeerRunner& peer) {
    std::vector<std::string> ids;
    for (const Json& device : peer.command("devices").value("devices", Json::array())) {
      ids.push_back(device.value("id", std::string()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  QTemporaryDir _dir;
  QString _a;
  QString _b;
  bool _made = false;
};

TEST_F(DirectNetns, AStrangersGroupSyncRequestSettlesWithItsAddressAsSource) {
  auto a = peerIn(_a, QStringLiteral("a"));
  auto b = peerIn(_b, QStringLiteral("b"));
  const Json bWho = b->command("whoami");
  ASSERT_TRUE(a->command("trust_list", Json{{"list", bWho["device_list"]}}).value("ok", false));
  // The first tries may come before a probe or beacon found the other host.
  EXPECT_TRUE(eventually([&] {
    return a->command("send_packet", Json{{"to", bWho["account"]},
                                          {"packet", Json{{"type", "group_sync_request"}, {"group_id", "g"}}},
                                          {"mailbox", false}})
        .value("delivered", false);
  }));
  const Json settled = b->command("wait", Json{{"event", "envelope"}, {"where", Json{{"type", "group_sync_request"}}},
                                               {"timeout_ms", 60000}},
                                  std::chrono::seconds(70));
  ASSERT_TRUE(settled.value("ok", false)) << settled.dump();
  EXPECT_EQ(settled.value("source", std::string()), "10.201.0.1");
  EXPECT_TRUE(settled.value("result", false));
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(b->stop());
}

// A message to a device that still has an earlier one waiting in the outbox does not overtake it
// over the direct path: it queues behind, and the queue leaves directly, oldest first.
TEST_F(DirectNetns, AMessageSentDirectlyWaitsBehindTheOnesQueuedForItsDevice) {
  auto a = peerIn(_a, QStringLiteral("a"));
  auto b = peerIn(_b, QStringLiteral("b"));
  const Json aWho = a->command("whoami");
  const Json bWho = b->command("whoami");
  ASSERT_TRUE(a->command("trust_contact", Json{{"list", bWho["device_list"]}}).value("ok", false));
  ASSERT_TRUE(b->command("trust_contact", Json{{"list", aWho["device_list"]}}).value("ok", false));
  ASSERT_TRUE(eventually([&] {
    return a->command("send_packet", Json{{"to", bWho["account"]}, {"packet", Json{{"type", "presence"}}}, {"mailbox", false}})
        .value("delivered", false);
  }));

  // B is away and no relay answers: the first message waits in A's outbox.
  b->kill();
  const Json first = a->command("send", Json{{"conv", bWho["account"]}, {"text", "primeira"}});
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  ASSERT_TRUE(eventually([&] { return a->command("whoami").value("outbox", 0) == 1; }));

  // B is back and reachable: the second one must not arrive first.
  ASSERT_EQ(b->start(), QStringLiteral("ready"));
  const Json second = a->command("send", Json{{"conv", bWho["account"]}, {"text", "segunda"}});
  ASSERT_TRUE(second.value("ok", false)) << second.dump();
  EXPECT_TRUE(b->pumpUntil([&] { return b->eventsNamed("message").size() >= 2; }, kPatience))
      << a->command("whoami").dump();
  std::vector<std::string> arrived;
  for (const Json& event : b->eventsNamed("message")) arrived.push_back(event.value("id", std::string()));
  EXPECT_EQ(arrived, (std::vector<std::string>{first["message_id"], second["message_id"]}));
  EXPECT_TRUE(eventually([&] { return a->command("whoami").value("outbox", -1) == 0; }));
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(b->stop());
}

// The grant reaches the new device over the direct path, and adopting it replaces the very
// transport that is still answering it.
TEST_F(DirectNetns, ASecondDeviceLinkedOverTheDirectPathRunsTheAccount) {
  auto a1 = peerIn(_a, QStringLiteral("a1"));
  auto a2 = peerIn(_b, QStringLiteral("a2"), /*forLinking=*/true);
  const std::string account = a1->command("whoami").value("account", std::string());
  const Json offer = a1->command("pair_offer");
  ASSERT_TRUE(offer.value("ok", false)) << offer.dump();
  // The request goes out directly once a beacon or probe found the offering host; a repeated
  // request from the same device is ignored there.
  std::string code;
  ASSERT_TRUE(eventually([&] {
    const Json join = a2->command("pair_join", Json{{"offer", offer["offer"]}});
    code = join.value("code", std::string());
    return a1->command("wait", Json{{"event", "pairing"}, {"where", Json{{"name", "pair_request"}}}, {"timeout_ms", 2000}},
                       std::chrono::seconds(30))
        .value("ok", false);
  }));
  EXPECT_EQ(code.size(), 6u);
  const Json approved = a1->command("pair_approve");
  ASSERT_TRUE(approved.value("ok", false)) << approved.dump();
  ASSERT_TRUE(wait(*a2, "pairing", Json{{"name", "join_ok"}}).value("ok", false));

  const Json who = a2->command("whoami");
  ASSERT_TRUE(who.value("ok", false)) << who.dump();
  EXPECT_EQ(who.value("account", std::string()), account);
  EXPECT_EQ(deviceIds(*a1).size(), 2u);
  EXPECT_TRUE(eventually([&] { return deviceIds(*a2) == deviceIds(*a1); })) << a2->command("devices").dump();
  // The account stays after a restart, and the transport that replaced the old one still works.
  EXPECT_TRUE(a2->stop());
  ASSERT_EQ(a2->start(), QStringLiteral("ready"));
  EXPECT_EQ(a2->command("whoami").value("account", std::string()), account);
  EXPECT_TRUE(eventually([&] {
    return a1->command("send_packet", Json{{"to", account}, {"packet", Json{{"type", "presence"}}}, {"mailbox", false}})
        .value("delivered", false);
  }));
  EXPECT_TRUE(a1->stop());
  EXPECT_TRUE(a2->stop());
}

}  // namespace
}  // namespace brindamel::testing
