// Presence as the lists show it: two brindamel-peer programs, contacts of each other over a real
// relay, that never write to each other and never open each other's chat. Each reads the other
// online while both run, offline once the other quits or dies, and online again when it comes
// back, without asking the relays itself.
#include "peer_accounts.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class PresenceSymmetric : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

  // Whether `peer` counts `account` online now, as a list reads it: nothing asks the relays.
  static bool online(PeerRunner& peer, const std::string& account) {
    const Json reply = peer.command("online", Json{{"account", account}, {"ask", false}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("online", false);
  }

  // Waits until `peer` reads `account` as `expected`; prints how long that took.
  static bool waitPresence(PeerRunner& peer, const std::string& account, bool expected, const char* what) {
    QElapsedTimer clock;
    clock.start();
    const bool reached = eventually([&] { return online(peer, account) == expected; }, 90s);
    std::printf("%s: %lld ms\n", what, static_cast<long long>(clock.elapsed()));
    return reached;
  }

  QString logOf(const QString& name) const { return peerLogTail(_dir.filePath(name)).left(3000); }

  QTemporaryDir _dir;
};

TEST_F(PresenceSymmetric, ContactsThatNeverWriteSeeEachOtherComeAndGo) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto ana = newAccount(_dir.filePath(QStringLiteral("Ana")), QStringLiteral("Ana"), relay.url());
  auto bruno = newAccount(_dir.filePath(QStringLiteral("Bruno")), QStringLiteral("Bruno"), relay.url());
  const std::string anaKey = ana->command("whoami")["account"];
  const std::string brunoKey = bruno->command("whoami")["account"];
  ASSERT_TRUE(bruno->command("add_contact", Json{{"link", linkOf(*ana)}}).value("ok", false));
  ASSERT_TRUE(ana->command("add_contact", Json{{"link", linkOf(*bruno)}}).value("ok", false));
  ASSERT_TRUE(waitProfile(*ana, brunoKey));
  ASSERT_TRUE(waitProfile(*bruno, anaKey));

  // Both run: each reads the other online, Bruno as much as Ana.
  EXPECT_TRUE(waitPresence(*ana, brunoKey, true, "Ana reads Bruno online")) << logOf(QStringLiteral("Ana")).toStdString();
  EXPECT_TRUE(waitPresence(*bruno, anaKey, true, "Bruno reads Ana online")) << logOf(QStringLiteral("Bruno")).toStdString();

  // Bruno quits: Ana reads him offline; he comes back and she reads him online again, and he
  // reads her online too.
  ASSERT_TRUE(bruno->stop());
  EXPECT_TRUE(waitPresence(*ana, brunoKey, false, "Ana reads Bruno offline after he quit"));
  ASSERT_EQ(bruno->start(), QStringLiteral("ready")) << logOf(QStringLiteral("Bruno")).toStdString();
  EXPECT_TRUE(waitPresence(*ana, brunoKey, true, "Ana reads Bruno online after he came back"));
  EXPECT_TRUE(waitPresence(*bruno, anaKey, true, "Bruno, back, reads Ana online"));

  // Ana's program dies without a word: Bruno reads her offline all the same.
  ana->kill();
  EXPECT_TRUE(waitPresence(*bruno, anaKey, false, "Bruno reads Ana offline after her program died"));
  EXPECT_TRUE(bruno->stop());
}

}  // namespace
}  // namespace brindamel::testing
