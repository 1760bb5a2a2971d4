// Devices talking through real relays: brindamel-peer programs and brindamel-relay processes on
// 127.0.0.1, driven the way outside checks drive them.
#include "peer_accounts.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class PeerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_dir.isValid()); }
  // Each relay is asked to end and its log read once the test is over.
  void TearDown() override {
    for (const auto& relay : _relays) {
      EXPECT_EQ(relay->finish(), "");
    }
  }

  QString path(const QString& name) const { return _dir.filePath(name); }

  QString logOf(const QString& name) const { return peerLogTail(path(name)); }

  std::shared_ptr<RelayRunner> relay(const QString& name, QStringList args = {}) {
    auto runner = std::make_shared<RelayRunner>(path(name), std::move(args));
    EXPECT_TRUE(runner->start());
    _relays.push_back(runner);
    return runner;
  }

  // A peer with a new account on `relayUrl`.
  std::unique_ptr<PeerRunner> account(const QString& name, const QString& relayUrl) {
    return newAccount(path(name), name, relayUrl);
  }

  static Json whoami(PeerRunner& peer) {
    Json me = peer.command("whoami");
    EXPECT_TRUE(me.value("ok", false)) << me.dump();
    return me;
  }

  // `from` learns the current device list of `to`.
  static void introduce(PeerRunner& from, PeerRunner& to) {
    const Json me = whoami(to);
    ASSERT_TRUE(from.command("trust_list", Json{{"list", me["device_list"]}}).value("ok", false));
  }

  static Json send(PeerRunner& from, const Json& to, const std::string& type) {
    return from.command("send_packet", Json{{"to", to["account"]}, {"packet", Json{{"type", type}}}});
  }

  static bool waitEnvelope(PeerRunner& peer, const std::string& type, bool replay = false,
                           int timeoutMs = 60000) {
    return peer.command("wait", Json{{"event", "envelope"},
                                     {"where", Json{{"type", type}, {"replay", replay}}},
                                     {"timeout_ms", timeoutMs}},
                        std::chrono::milliseconds(timeoutMs + 10000))
        .value("ok", false);
  }

  // The relay's database beside it; a test that reads it cannot go on without it.
  static RelayRunner::Stored storedAt(const RelayRunner& relay, const QString& mailbox) {
    const std::optional<RelayRunner::Stored> stored = relay.stored(mailbox);
    EXPECT_TRUE(stored) << "the relay's database could not be read (is the sqlite3 program installed?)";
    return stored.value_or(RelayRunner::Stored{});
  }

  // Waits, reading what `peer` prints meanwhile, until `relay` has taken in what was deposited
  // after it stood at `indexedBefore` and keeps none of it in `mailbox`: the peer's
  // acknowledgement is in. Only the packets a test sends go through its relay, so an index past
  // `indexedBefore` covers the one just sent; without it, an envelope still in the relay's
  // memory would look acknowledged.
  static bool acknowledgedAtRelay(PeerRunner& peer, const RelayRunner& relay, const QString& mailbox,
                                  qint64 indexedBefore) {
    QDeadlineTimer nextRead(0);  // each read starts a program: a few a second are enough
    return peer.pumpUntil([&] {
      if (!nextRead.hasExpired()) return false;
      nextRead.setRemainingTime(100);
      const std::optional<RelayRunner::Stored> stored = relay.stored(mailbox);
      return stored && stored->indexedThrough > indexedBefore && stored->held == 0;
    }, kPatience);
  }

  QTemporaryDir _dir;
  std::vector<std::shared_ptr<RelayRunner>> _relays;
};

TEST_F(PeerEndToEnd, APacketSettlesOnceAndARestartBringsNoRedelivery) {
  auto r = relay("r");
  auto a = account("a", r->url());
  auto b = account("b", r->url());
  introduce(*a, *b);
  const Json bWho = whoami(*b);
  const QString bMailbox = QString::fromStdString(bWho.value("mailbox", std::string()));

  qint64 indexed = storedAt(*r, bMailbox).indexedThrough;
  EXPECT_TRUE(send(*a, bWho, "chat").value("delivered", false));
  EXPECT_TRUE(waitEnvelope(*b, "chat"));
  // B acknowledges a little after it handles an envelope, and one not yet acknowledged when it
  // stops is left for its next start, which gets that envelope again: the stop waits for it.
  EXPECT_TRUE(acknowledgedAtRelay(*b, *r, bMailbox, indexed)) << "the relay still keeps the chat for B";
  EXPECT_TRUE(b->stop());

  ASSERT_EQ(b->start(), QStringLiteral("ready"));
  EXPECT_FALSE(b->pumpUntil([&] { return !b->eventsNamed("envelope").empty(); }, 2500ms))
      << "a settled envelope came back: " << b->eventsNamed("envelope").front().dump();

  // B stopped: the relay keeps A's packet, and B gets it once when it starts. Once B's
  // acknowledgement is in, the relay has no copy left to deliver again.
  EXPECT_TRUE(b->stop());
  indexed = storedAt(*r, bMailbox).indexedThrough;
  EXPECT_TRUE(send(*a, bWho, "chat_edit").value("delivered", false));
  ASSERT_EQ(b->start(), QStringLiteral("ready"));
  EXPECT_TRUE(waitEnvelope(*b, "chat_edit"));
  EXPECT_TRUE(acknowledgedAtRelay(*b, *r, bMailbox, indexed)) << "the relay still keeps the edit for B";
  EXPECT_EQ(b->eventsNamed("envelope").size(), 1u);
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(b->stop());
}

TEST_F(PeerEndToEnd, ABacklogDrainedAcrossAKillArrivesOnceEach) {
  auto r = relay("r");
  auto a = account("a", r->url());
  auto b = account("b", r->url());
  introduce(*a, *b);
  const Json bWho = whoami(*b);
  EXPECT_TRUE(b->stop());

  constexpr int kPackets = 60;
  for (int i = 0; i < kPackets; ++i) {
    std::string text = "p";
    text += std::to_string(i);
    ASSERT_TRUE(send(*a, bWho, text).value("delivered", false));
  }
  auto handled = [](const PeerRunner& peer) {
    std::map<std::string, int> seen;
    for (const Json& e : peer.eventsNamed("envelope")) {
      if (e.value("result", false) && !e.value("replay", true)) ++seen[e.value("type", std::string())];
    }
    return seen;
  };

  ASSERT_EQ(b->start(), QStringLiteral("ready"));
  b->pumpUntil([&] { return handled(*b).size() >= 10; }, 30s);
  b->kill();
  const auto firstRun = handled(*b);

  ASSERT_EQ(b->start(), QStringLiteral("ready")) << logOf(QStringLiteral("b")).toStdString();
  std::map<std::string, int> all = firstRun;
  ASSERT_TRUE(b->pumpUntil([&] {
    all = firstRun;
    for (const auto& [type, count] : handled(*b)) all[type] += count;
    return int(all.size()) == kPackets;
  }, 60s)) << "handled " << all.size() << " of " << kPackets;
  b->pumpUntil([] { return false; }, 1000ms);
  for (const auto& [type, count] : handled(*b)) EXPECT_EQ(count, 1) << type << " twice after the restart";
  EXPECT_TRUE(b->stop());

  ASSERT_EQ(b->start(), QStringLiteral("ready"));
  EXPECT_FALSE(b->pumpUntil([&] { return !b->eventsNamed("envelope").empty(); }, 2500ms));
  EXPECT_TRUE(b->stop());
  EXPECT_TRUE(a->stop());
}

TEST_F(PeerEndToEnd, AnEnvelopeQueuedWhileTheRelayIsDownSurvivesARestartAndArrives) {
  auto r = relay("r");
  auto a = account("a", r->url());
  auto b = account("b", r->url());
  introduce(*a, *b);
  const Json bWho = whoami(*b);

  r->kill();
  const Json sent = send(*a, bWho, "chat");
  EXPECT_TRUE(sent.value("ok", false)) << sent.dump();
  EXPECT_FALSE(sent.value("delivered", true));
  EXPECT_EQ(whoami(*a).value("outbox", 0), 1);
  EXPECT_TRUE(a->stop());

  ASSERT_TRUE(r->start());
  ASSERT_EQ(a->start(), QStringLiteral("ready"));
  EXPECT_TRUE(waitEnvelope(*b, "chat"));
  EXPECT_TRUE(eventually([&] { return whoami(*a).value("outbox", 1) == 0; }));
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(b->stop());
}

TEST_F(PeerEndToEnd, ATokenRelayQueuesWhileATooSmallRelayRefusesForGood) {
  auto home = relay("home");
  auto tokenRelay = relay("token", {QStringLiteral("--deposit-token"), QStringLiteral("segredo")});
  auto tinyRelay = relay("tiny", {QStringLiteral("--max-envelope-bytes"), QStringLiteral("64")});
  auto a = account("a", home->url());

  struct Case {
    const char* name;
    RelayRunner* relay;
    int queued;
  };
  // One recipient per case: an envelope still queued for a device holds back the later ones to it.
  for (const Case& c : {Case{"403", tokenRelay.get(), 1}, Case{"413", tinyRelay.get(), 0}}) {
    SCOPED_TRACE(c.name);
    auto b = account(QStringLiteral("b%1").arg(QString::fromLatin1(c.name)), home->url());
    ASSERT_TRUE(b->command("set_relays", Json{{"relays", Json::array({Json{{"u", c.relay->url().toStdString()}}})}})
                    .value("ok", false));
    introduce(*a, *b);
    const int before = whoami(*a).value("outbox", -1);
    EXPECT_FALSE(send(*a, whoami(*b), "chat").value("delivered", true));
    EXPECT_EQ(whoami(*a).value("outbox", -1) - before, c.queued);
    EXPECT_TRUE(b->stop());
  }
  EXPECT_TRUE(a->stop());
}

TEST_F(PeerEndToEnd, AfterARelayChangeSendersDepositAtTheNewRelay) {
  auto r1 = relay("r1");
  auto r2 = relay("r2");
  auto a = account("a", r1->url());
  auto b = account("b", r1->url());
  introduce(*a, *b);
  introduce(*b, *a);
  const Json aWho = whoami(*a);

  ASSERT_TRUE(b->command("set_relays", Json{{"relays", Json::array({Json{{"u", r2->url().toStdString()}}})}})
                  .value("ok", false));
  ASSERT_TRUE(b->pumpUntil([&] {
    for (const Json& e : b->eventsNamed("relay")) {
      if (e.value("url", std::string()) == r2->url().toStdString() && e.value("connected", false)) return true;
    }
    return false;
  }, 15s));
  // B's next packet carries its new list to A.
  EXPECT_TRUE(send(*b, aWho, "chat").value("delivered", false));
  EXPECT_TRUE(waitEnvelope(*a, "chat"));

  r1->kill();
  const Json bWho = whoami(*b);
  EXPECT_TRUE(send(*a, bWho, "chat_delete").value("delivered", false));
  EXPECT_TRUE(waitEnvelope(*b, "chat_delete"));
  EXPECT_TRUE(b->stop());
  EXPECT_TRUE(a->stop());
}

}  // namespace
}  // namespace brindamel::testing
