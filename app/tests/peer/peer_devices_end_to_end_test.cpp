// An account's own devices through a real relay: pairing a second device, a second requester,
// and revoking a device, driven through brindamel-peer programs.
#include "peer_harness.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class DevicesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _relay = std::make_unique<RelayRunner>(_dir.filePath(QStringLiteral("relay")));
    ASSERT_TRUE(_relay->start());
  }

  void TearDown() override {
    if (_relay) {
      EXPECT_EQ(_relay->finish(), "");
    }
  }

  std::unique_ptr<PeerRunner> device(const QString& name) {
    auto peer = std::make_unique<PeerRunner>(_dir.filePath(name), _relay->url());
    EXPECT_EQ(peer->start(), QStringLiteral("needs_setup"));
    EXPECT_TRUE(peer->command("create_account", Json{{"name", name.toStdString()}}).value("ok", false));
    return peer;
  }

  static Json wait(PeerRunner& peer, const std::string& event, Json where, int timeoutMs = 60000) {
    return peer.command("wait", Json{{"event", event}, {"where", std::move(where)}, {"timeout_ms", timeoutMs}},
                        std::chrono::milliseconds(timeoutMs + 10000));
  }

  static std::vector<std::string> deviceIds(PeerRunner& peer) {
    std::vector<std::string> ids;
    const Json reply = peer.command("devices");
    for (const Json& device : reply.value("devices", Json::array())) ids.push_back(device.value("id", std::string()));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  QTemporaryDir _dir;
  std::unique_ptr<RelayRunner> _relay;
};

TEST_F(DevicesEndToEnd, ANewDeviceJoinsWithTheSameCodeAndLeavesWhenRevoked) {
  auto a1 = device(QStringLiteral("a1"));
  auto a2 = device(QStringLiteral("a2"));
  const Json offer = a1->command("pair_offer");
  ASSERT_TRUE(offer.value("ok", false)) << offer.dump();
  const Json join = a2->command("pair_join", Json{{"offer", offer["offer"]}});
  ASSERT_TRUE(join.value("ok", false)) << join.dump();
  const std::string code = join.value("code", std::string());
  EXPECT_EQ(code.size(), 6u);

  const Json request = wait(*a1, "pairing", Json{{"name", "pair_request"}});
  ASSERT_TRUE(request.value("ok", false)) << request.dump();
  EXPECT_EQ(request.value("code", std::string()), code);
  const Json approved = a1->command("pair_approve");
  ASSERT_TRUE(approved.value("ok", false)) << approved.dump();
  EXPECT_TRUE(wait(*a1, "pairing", Json{{"name", "pair_done"}}).value("ok", false));
  ASSERT_TRUE(wait(*a2, "pairing", Json{{"name", "join_ok"}}).value("ok", false));

  const Json a1Who = a1->command("whoami");
  const Json a2Who = a2->command("whoami");
  EXPECT_EQ(a2Who.value("account", std::string()), a1Who.value("account", std::string()));
  EXPECT_TRUE(eventually([&] { return deviceIds(*a1).size() == 2u; }));
  EXPECT_TRUE(eventually([&] { return deviceIds(*a2) == deviceIds(*a1); })) << a2->command("devices").dump();

  ASSERT_TRUE(a1->command("revoke", Json{{"device_id", a2Who["device_id"]}}).value("ok", false));
  // Read from what the program printed: while the account is replaced no command runs there.
  ASSERT_TRUE(a2->pumpUntil([&] { return !a2->eventsNamed("notice").empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(a2->eventsNamed("notice").front().value("text", std::string()),
            "Este aparelho foi removido da conta por outro aparelho. Uma conta nova foi criada.");
  EXPECT_TRUE(eventually([&] { return deviceIds(*a1).size() == 1u; }));
  // Later packets carrying the same list remove nothing more.
  a2->pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(a2->eventsNamed("notice").size(), 1u);
  EXPECT_TRUE(a1->stop());
  EXPECT_TRUE(a2->stop());
}

TEST_F(DevicesEndToEnd, ADeviceThatLeavesTellsTheOthers) {
  auto a1 = device(QStringLiteral("a1"));
  auto a2 = device(QStringLiteral("a2"));
  const Json offer = a1->command("pair_offer");
  ASSERT_TRUE(a2->command("pair_join", Json{{"offer", offer["offer"]}}).value("ok", false));
  ASSERT_TRUE(wait(*a1, "pairing", Json{{"name", "pair_request"}}).value("ok", false));
  ASSERT_TRUE(a1->command("pair_approve").value("ok", false));
  ASSERT_TRUE(wait(*a2, "pairing", Json{{"name", "join_ok"}}).value("ok", false));
  ASSERT_EQ(deviceIds(*a1).size(), 2u);

  ASSERT_TRUE(a2->command("leave").value("ok", false));
  EXPECT_TRUE(wait(*a2, "notice", Json::object()).value("ok", false));
  ASSERT_TRUE(wait(*a1, "envelope", Json{{"type", "devlist"}}).value("ok", false));
  EXPECT_EQ(deviceIds(*a1).size(), 1u);
}

TEST_F(DevicesEndToEnd, ASecondRequesterEndsThePairing) {
  auto a1 = device(QStringLiteral("a1"));
  auto a2 = device(QStringLiteral("a2"));
  auto a3 = device(QStringLiteral("a3"));
  const Json offer = a1->command("pair_offer");
  ASSERT_TRUE(a2->command("pair_join", Json{{"offer", offer["offer"]}}).value("ok", false));
  ASSERT_TRUE(wait(*a1, "pairing", Json{{"name", "pair_request"}}).value("ok", false));
  ASSERT_TRUE(a3->command("pair_join", Json{{"offer", offer["offer"]}}).value("ok", false));
  EXPECT_TRUE(wait(*a1, "pairing", Json{{"name", "pair_conflict"}}).value("ok", false));
  // Nothing is left to approve.
  EXPECT_TRUE(a1->command("pair_approve").value("ok", false));
  EXPECT_EQ(deviceIds(*a1).size(), 1u);
}

TEST_F(DevicesEndToEnd, ANewDeviceGetsTheHistoryAndReadsFollow) {
  auto a1 = device(QStringLiteral("a1"));
  auto b = device(QStringLiteral("b"));
  const std::string bKey = b->command("whoami")["account"];
  const std::string aKey = a1->command("whoami")["account"];
  ASSERT_TRUE(a1->command("add_contact", Json{{"link", b->command("my_link")["link"]}}).value("ok", false));
  ASSERT_TRUE(b->command("add_contact", Json{{"link", a1->command("my_link")["link"]}}).value("ok", false));
  ASSERT_TRUE(b->command("send", Json{{"conv", aKey}, {"text", "antes"}}).value("ok", false));
  auto statusOf = [&](PeerRunner& peer, const std::string& text) -> std::string {
    std::string status;
    eventually([&] {
      const Json reply = peer.command("messages", Json{{"conv", bKey}});
      for (const Json& m : reply.value("messages", Json::array())) {
        if (m.value("text", std::string()) == text) status = m.value("status", std::string());
      }
      return !status.empty();
    });
    return status;
  };
  ASSERT_FALSE(statusOf(*a1, "antes").empty());

  auto a2 = device(QStringLiteral("a2"));
  const Json offer = a1->command("pair_offer");
  ASSERT_TRUE(a2->command("pair_join", Json{{"offer", offer["offer"]}}).value("ok", false));
  ASSERT_TRUE(wait(*a1, "pairing", Json{{"name", "pair_request"}}).value("ok", false));
  ASSERT_TRUE(a1->command("pair_approve").value("ok", false));
  ASSERT_TRUE(wait(*a2, "pairing", Json{{"name", "join_ok"}}).value("ok", false));

  EXPECT_EQ(statusOf(*a2, "antes"), "delivered") << "the history reaches the new device";
  ASSERT_TRUE(a1->command("read", Json{{"conv", bKey}}).value("ok", false));
  std::string status;
  eventually([&] { return (status = statusOf(*a2, "antes")) == "read"; });
  EXPECT_EQ(status, "read") << "a read on one device reaches the other";
  EXPECT_TRUE(a1->stop());
  EXPECT_TRUE(a2->stop());
  EXPECT_TRUE(b->stop());
}

// The account restored from its phrase on a new instance, while its first device and a contact
// hold the first list: the contact shows each side the other's list, and all end on one list.
TEST_F(DevicesEndToEnd, ARestoredDeviceAndTheFirstOneEndOnOneList) {
  auto a1 = device(QStringLiteral("a1"));
  auto b = device(QStringLiteral("b"));
  const std::string aKey = a1->command("whoami")["account"];
  ASSERT_TRUE(a1->command("add_contact", Json{{"link", b->command("my_link")["link"]}}).value("ok", false));
  ASSERT_TRUE(b->command("add_contact", Json{{"link", a1->command("my_link")["link"]}}).value("ok", false));
  const std::string phrase = a1->command("phrase").value("phrase", std::string());
  ASSERT_FALSE(phrase.empty());

  auto n = std::make_unique<PeerRunner>(_dir.filePath(QStringLiteral("n")), _relay->url());
  ASSERT_EQ(n->start(), QStringLiteral("needs_setup"));
  const Json restored = n->command("restore", Json{{"phrase", phrase}, {"name", "a"}});
  ASSERT_TRUE(restored.value("ok", false)) << restored.dump();
  ASSERT_EQ(restored.value("account", std::string()), aKey);
  // The restored device knows nobody: adding the contact is what tells it of its new list.
  ASSERT_TRUE(n->command("add_contact", Json{{"link", b->command("my_link")["link"]}}).value("ok", false));

  EXPECT_TRUE(eventually([&] { return deviceIds(*a1).size() == 2u && deviceIds(*n) == deviceIds(*a1); }))
      << a1->command("devices").dump() << n->command("devices").dump();
  // The contact writes to every listed device, and each of them gets it.
  const Json sent = b->command("send", Json{{"conv", aKey}, {"text", "para os dois"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const std::string id = sent.value("message_id", std::string());
  EXPECT_TRUE(wait(*a1, "message", Json{{"id", id}}).value("ok", false));
  EXPECT_TRUE(wait(*n, "message", Json{{"id", id}}).value("ok", false));
  EXPECT_TRUE(a1->stop());
  EXPECT_TRUE(n->stop());
  EXPECT_TRUE(b->stop());
}

TEST_F(DevicesEndToEnd, AnAccountDeletedOnAnotherDeviceIsRemovedHereToo) {
  auto a1 = device(QStringLiteral("a1"));
  auto a2 = device(QStringLiteral("a2"));
  auto b = device(QStringLiteral("b"));
  const Json offer = a1->command("pair_offer");
  ASSERT_TRUE(a2->command("pair_join", Json{{"offer", offer["offer"]}}).value("ok", false));
  ASSERT_TRUE(wait(*a1, "pairing", Json{{"name", "pair_request"}}).value("ok", false));
  ASSERT_TRUE(a1->command("pair_approve").value("ok", false));
  ASSERT_TRUE(wait(*a2, "pairing", Json{{"name", "join_ok"}}).value("ok", false));
  const std::string aKey = a1->command("whoami")["account"];
  const std::string bKey = b->command("whoami")["account"];
  ASSERT_TRUE(a1->command("add_contact", Json{{"link", b->command("my_link")["link"]}}).value("ok", false));
  ASSERT_TRUE(b->command("add_contact", Json{{"link", a1->command("my_link")["link"]}}).value("ok", false));
  ASSERT_TRUE(b->command("send", Json{{"conv", aKey}, {"text", "oi"}}).value("ok", false));
  auto holdsB = [&](PeerRunner& peer) {
    return !peer.command("messages", Json{{"conv", bKey}}).value("messages", Json::array()).empty();
  };
  ASSERT_TRUE(eventually([&] { return holdsB(*a2); }));

  ASSERT_TRUE(a1->command("delete_account").value("ok", false));
  // Read from what the program printed: the account is replaced meanwhile.
  ASSERT_TRUE(a2->pumpUntil([&] { return !a2->eventsNamed("notice").empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(a2->eventsNamed("notice").front().value("text", std::string()),
            "A conta foi excluída em outro aparelho. Uma conta nova foi criada.");
  // A new account runs there, without the deleted one's conversations.
  Json created;
  EXPECT_TRUE(eventually([&] {
    created = a2->command("create_account", Json{{"name", "nova"}});
    return created.value("ok", false);
  })) << created.dump();
  EXPECT_NE(created.value("account", std::string()), aKey);
  EXPECT_FALSE(holdsB(*a2));
  EXPECT_TRUE(a1->stop());
  EXPECT_TRUE(a2->stop());
  EXPECT_TRUE(b->stop());
}

}  // namespace
}  // namespace brindamel::testing
