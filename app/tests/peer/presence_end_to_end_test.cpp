// Presence between two brindamel-peer programs, contacts of each other over a real relay, as
// they start and stop: a peer reads online while the other runs and offline once it has gone,
// also when what it left behind in the relay's mailbox arrives after it went.
#include "peer_accounts.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class PresenceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

  std::unique_ptr<PeerRunner> account(const QString& name, const QString& relayUrl) {
    return newAccount(_dir.filePath(name), name, relayUrl);
  }

  // Whether `peer` counts `account` online now; with `ask`, after asking the relays as an open
  // chat does (an answer younger than 50 s is not asked again).
  static bool online(PeerRunner& peer, const std::string& account, bool ask) {
    const Json reply = peer.command("online", Json{{"account", account}, {"ask", ask}}, 40s);
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("online", false);
  }

  // The status of the message with `text` in `conv`, "" when there is none.
  static std::string statusOf(PeerRunner& peer, const std::string& conv, const std::string& text) {
    for (const Json& m : peer.command("messages", Json{{"conv", conv}}).value("messages", Json::array())) {
      if (m.value("text", std::string()) == text) return m.value("status", std::string("?"));
    }
    return std::string();
  }

  QString logOf(const QString& name) const { return peerLogTail(_dir.filePath(name)); }

  QTemporaryDir _dir;
};

TEST_F(PresenceEndToEnd, APeerReadsOnlineWhileTheOtherRunsAndOfflineOnceItIsGone) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto ana = account(QStringLiteral("Ana"), relay.url());
  auto bruno = account(QStringLiteral("Bruno"), relay.url());
  const std::string anaKey = ana->command("whoami")["account"];
  const std::string brunoKey = bruno->command("whoami")["account"];
  ASSERT_TRUE(bruno->command("add_contact", Json{{"link", linkOf(*ana)}}).value("ok", false));
  ASSERT_TRUE(ana->command("add_contact", Json{{"link", linkOf(*bruno)}}).value("ok", false));
  ASSERT_TRUE(waitProfile(*ana, brunoKey));
  ASSERT_TRUE(waitProfile(*bruno, anaKey));

  // Both run: each reads the other online, through the relay (these peers have no direct path).
  EXPECT_TRUE(eventually([&] { return online(*ana, brunoKey, true); }, 150s)) << logOf(QStringLiteral("Ana")).toStdString();
  EXPECT_TRUE(eventually([&] { return online(*bruno, anaKey, true); }, 150s));

  // Bruno stops; Ana writes to him meanwhile, and her message waits in his mailbox. Then Ana
  // stops too.
  ASSERT_TRUE(bruno->stop());
  ASSERT_TRUE(ana->command("send", Json{{"conv", brunoKey}, {"text", "te espero amanhã"}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return statusOf(*ana, brunoKey, "te espero amanhã") == "sent"; }));
  EXPECT_TRUE(eventually([&] { return ana->command("whoami").value("outbox", 1) == 0; }));
  ASSERT_TRUE(ana->stop());

  // Bruno starts again and finds Ana's message: that says when she wrote, not that she is there.
  ASSERT_EQ(bruno->start(), QStringLiteral("ready")) << logOf(QStringLiteral("Bruno")).toStdString();
  ASSERT_TRUE(eventually([&] { return !statusOf(*bruno, anaKey, "te espero amanhã").empty(); }));
  EXPECT_FALSE(online(*bruno, anaKey, false)) << "a message from the mailbox shows its gone sender online";
  // Nor once Bruno is done with it: he has read it and his read receipt has left his outbox.
  ASSERT_TRUE(bruno->command("read", Json{{"conv", anaKey}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return bruno->command("whoami").value("outbox", 1) == 0; }));
  EXPECT_FALSE(online(*bruno, anaKey, false)) << "a message from the mailbox, once read, shows its gone sender online";
  // Asked now, the relay knows she has gone.
  EXPECT_FALSE(online(*bruno, anaKey, true));

  // Ana comes back: Bruno reads her online again.
  ASSERT_EQ(ana->start(), QStringLiteral("ready"));
  EXPECT_TRUE(eventually([&] { return online(*bruno, anaKey, true); }, 150s));
  EXPECT_TRUE(ana->stop());
  EXPECT_TRUE(bruno->stop());
  EXPECT_EQ(relay.finish(), std::string());
}

}  // namespace
}  // namespace brindamel::testing
