// Two devices on a network of their own, without any relay: two network namespaces joined by a
// veth pair (10.201.0.1/24 and 10.201.0.2/24), each running brindamel-peer with its direct
// transport. Needs the right to make namespaces; skipped with a message where `ip netns` fails.
#include "peer_harness.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), _a})) {
      GTEST_SKIP() << "ip netns indisponível (é preciso permissão para criar namespaces de rede)";
    }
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

  std::unique_ptr<PeerRunner> peerIn(const QString& ns, const QString& name) {
    // No relay answers inside the namespaces: everything goes over the direct path.
    auto peer = std::make_unique<PeerRunner>(_dir.filePath(name), QStringLiteral("http://127.0.0.1:9"));
    peer->launcher = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns};
    peer->extraArgs = {QStringLiteral("--direct")};
    EXPECT_EQ(peer->start(), QStringLiteral("needs_setup"));
    EXPECT_TRUE(peer->command("create_account", Json{{"name", name.toStdString()}}).value("ok", false));
    return peer;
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

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
