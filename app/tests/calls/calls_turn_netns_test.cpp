// A call that can only go through the TURN server: the relay and coturn run in a middle network
// namespace (10.202.0.1, no forwarding); A and B each sit in a namespace of their own that reaches
// only that address. Neither can reach the other's host address, so the media must be relayed.
// Needs root to make namespaces, and coturn's turnserver: skipped with a message without root; as
// root, a missing turnserver or a step of the set-up that fails fails the test.
#include "peer_harness.h"

#include <QDeadlineTimer>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

const QString kMiddle = QStringLiteral("10.202.0.1");
constexpr int kTurnPort = 3478;
const char* const kSecret = "segredo-de-teste-turn";

bool run(const QStringList& command) {
  QProcess process;
  process.start(command.first(), command.mid(1));
  return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool ip(const QStringList& args) { return run(QStringList{QStringLiteral("ip")} + args); }

// Asks the TURN server to end (SIGTERM); true when it was still running and ended in time. It
// has no handler for the signal: it ends by the signal itself, or with status 0.
bool stopTurnServer(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return false;
  ::kill(pid_t(process.processId()), SIGTERM);
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(5000);
    return false;
  }
  return process.exitStatus() == QProcess::CrashExit || process.exitCode() == 0;
}

class CallsTurnNetns : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    // Only root may make namespaces. As root, whatever the set-up lacks or cannot do fails.
    if (geteuid() != 0) GTEST_SKIP() << "namespaces de rede exigem root";
    _turnserver = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    ASSERT_FALSE(_turnserver.isEmpty()) << "turnserver (coturn) não instalado: rode scripts/setup";
    const QString suffix = QString::number(getpid());
    _m = QStringLiteral("bcm") + suffix;
    _a = QStringLiteral("bca") + suffix;
    _b = QStringLiteral("bcb") + suffix;
    ASSERT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("add"), _m})) << "ip netns add falhou como root";
    _made = {_m};
    for (const QString& ns : {_a, _b}) {
      ASSERT_TRUE(ip({QStringLiteral("netns"), QStringLiteral("add"), ns}));
      _made.append(ns);
    }
    ASSERT_TRUE(ip({QStringLiteral("-n"), _m, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}));
    ASSERT_TRUE(ip({QStringLiteral("-n"), _m, QStringLiteral("addr"), QStringLiteral("add"), kMiddle + QStringLiteral("/32"),
                    QStringLiteral("dev"), QStringLiteral("lo")}));
    ASSERT_TRUE(run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), _m, QStringLiteral("sysctl"),
                     QStringLiteral("-qw"), QStringLiteral("net.ipv4.ip_forward=0")}));
    int subnet = 1;
    for (const QString& ns : {_a, _b}) {
      const QString side = QStringLiteral("bcv%1").arg(subnet) + suffix;
      const QString middle = QStringLiteral("bcw%1").arg(subnet) + suffix;
      const QString net = QStringLiteral("10.202.%1.").arg(subnet);
      ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("add"), side, QStringLiteral("type"), QStringLiteral("veth"),
                      QStringLiteral("peer"), QStringLiteral("name"), middle}));
      ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), side, QStringLiteral("netns"), ns}));
      ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), middle, QStringLiteral("netns"), _m}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), _m, QStringLiteral("addr"), QStringLiteral("add"), net + QStringLiteral("1/24"),
                      QStringLiteral("dev"), middle}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), _m, QStringLiteral("link"), QStringLiteral("set"), middle, QStringLiteral("up")}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"), net + QStringLiteral("2/24"),
                      QStringLiteral("dev"), side}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), side, QStringLiteral("up")}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}));
      ASSERT_TRUE(ip({QStringLiteral("-n"), ns, QStringLiteral("route"), QStringLiteral("add"), kMiddle,
                      QStringLiteral("via"), net + QStringLiteral("1")}));
      _hostOf[ns] = net + QStringLiteral("2");
      ++subnet;
    }
    startTurn();
    startRelay();
  }

  void TearDown() override {
    for (auto& peer : _peers) {
      EXPECT_TRUE(peer->stop()) << "o programa não terminou limpo: " << peer->logPath().toStdString();
    }
    _peers.clear();
    if (_relay) {
      EXPECT_EQ(_relay->finish(), "");
    }
    _relay.reset();
    // A test that took the TURN server away checked that end itself; any other end is a crash.
    if (_turn.state() != QProcess::NotRunning) {
      EXPECT_TRUE(stopTurn()) << turnLog();
    } else if (_turnStarted && !_turnStopped) {
      ADD_FAILURE() << "o turnserver terminou sozinho: " << turnLog();
    }
    for (const QString& ns : _made) ip({QStringLiteral("netns"), QStringLiteral("del"), ns});
  }

  bool stopTurn() {
    _turnStopped = true;
    return stopTurnServer(_turn);
  }

  std::string turnLog() const {
    QFile log(_dir.filePath(QStringLiteral("turn/turn.log")));
    return log.open(QIODevice::ReadOnly) ? log.readAll().right(3000).toStdString() : std::string();
  }

  QStringList inMiddle(const QString& program) const {
    return {QStringLiteral("netns"), QStringLiteral("exec"), _m, program};
  }

  void startTurn() {
    const QString folder = _dir.filePath(QStringLiteral("turn"));
    QDir().mkpath(folder);
    const QString conf = folder + QStringLiteral("/turnserver.conf");
    QFile file(conf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QStringList lines = {
        QStringLiteral("listening-ip=") + kMiddle, QStringLiteral("relay-ip=") + kMiddle,
        QStringLiteral("listening-port=%1").arg(kTurnPort), QStringLiteral("min-port=41000"), QStringLiteral("max-port=41999"),
        QStringLiteral("use-auth-secret"), QStringLiteral("static-auth-secret=") + QString::fromLatin1(kSecret),
        QStringLiteral("realm=brindamel.test"), QStringLiteral("no-cli"), QStringLiteral("no-tls"), QStringLiteral("no-dtls"),
        QStringLiteral("no-tcp"), QStringLiteral("no-tcp-relay"), QStringLiteral("fingerprint"),
        // The relayed addresses are the only peers allowed: the example's private ranges stay denied.
        QStringLiteral("allowed-peer-ip=") + kMiddle, QStringLiteral("denied-peer-ip=10.0.0.0-10.255.255.255"),
        QStringLiteral("user-quota=8"), QStringLiteral("total-quota=64"),
        QStringLiteral("userdb=") + folder + QStringLiteral("/turndb"), QStringLiteral("pidfile=") + folder + QStringLiteral("/turn.pid"),
        QStringLiteral("log-file=") + folder + QStringLiteral("/turn.log"), QStringLiteral("simple-log"),
        QStringLiteral("no-stdout-log"), QString()};
    file.write(lines.join(u'\n').toUtf8());
    file.close();
    _turn.setProgram(QStringLiteral("ip"));
    _turn.setArguments(inMiddle(_turnserver) + QStringList{QStringLiteral("-c"), conf});
    _turn.start();
    ASSERT_TRUE(_turn.waitForStarted(10000));
    _turnStarted = true;
    _turnStopped = false;
  }

  void startRelay() {
    const QString secretFile = _dir.filePath(QStringLiteral("turn-secret"));
    QFile secret(secretFile);
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write(kSecret);
    secret.close();
    _relay = std::make_unique<RelayRunner>(
        _dir.filePath(QStringLiteral("relay")),
        QStringList{QStringLiteral("--turn-secret-file"), secretFile, QStringLiteral("--turn-url"),
                    QStringLiteral("turn:%1:%2?transport=udp").arg(kMiddle).arg(kTurnPort)} +
            _relayExtra);
    _relay->launcher = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), _m};
    _relay->listenHost = kMiddle;
    ASSERT_TRUE(_relay->start()) << "o relay não iniciou: " << _relay->logPath().toStdString();
    _relayUrl = _relay->url();
  }

  PeerRunner& peerIn(const QString& ns, const std::string& name, int toneHz) {
    auto peer = std::make_unique<PeerRunner>(_dir.filePath(QString::fromStdString(name)), _relayUrl);
    peer->launcher = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns};
    peer->extraArgs = {QStringLiteral("--tone"), QString::number(toneHz), QStringLiteral("--stun"),
                       QStringLiteral("stun:%1:%2").arg(kMiddle).arg(kTurnPort), QStringLiteral("--ice-address"), _hostOf[ns]};
    EXPECT_EQ(peer->start(), QStringLiteral("needs_setup"));
    EXPECT_TRUE(peer->command("create_account", Json{{"name", name}}).value("ok", false));
    _peers.push_back(std::move(peer));
    return *_peers.back();
  }

  static std::string trust(PeerRunner& from, PeerRunner& to) {
    const Json me = to.command("whoami");
    EXPECT_TRUE(from.command("trust_contact", Json{{"list", me["device_list"]}}).value("ok", false));
    return me.value("account", std::string());
  }

  static Json wait(PeerRunner& peer, const std::string& event, Json where) {
    return peer.command("wait", Json{{"event", event}, {"where", std::move(where)}, {"timeout_ms", 30000}}, 40s);
  }

  // The one participant, once it is connected, relayed and heard at `toneHz` (within 5 %).
  static Json relayedAndHeard(PeerRunner& peer, double toneHz, int polls = 200) {
    Json row;
    for (int i = 0; i < polls; ++i) {
      const Json participants = peer.command("call_state").value("participants", Json::array());
      if (participants.size() == 1) {
        row = participants[0];
        const bool heard = row["dominant_hz"].is_number() && row["level"].is_number() && row["level"].get<double>() > 0.01 &&
                           std::abs(row["dominant_hz"].get<double>() - toneHz) < toneHz * 0.05;
        if (row.value("connection", std::string()) == "connected" && row["via_relay"] == true && heard) return row;
      }
      peer.pumpUntil([] { return false; }, 200ms);
    }
    ADD_FAILURE() << "sem chamada pelo TURN: " << row.dump();
    return row;
  }

  QStringList _relayExtra;  // more relay options
  QTemporaryDir _dir;
  QString _turnserver;
  QString _m, _a, _b;
  QStringList _made;
  QMap<QString, QString> _hostOf;
  QProcess _turn;
  bool _turnStarted = false;
  bool _turnStopped = false;
  std::unique_ptr<RelayRunner> _relay;
  QString _relayUrl;
  std::vector<std::unique_ptr<PeerRunner>> _peers;
};

TEST_F(CallsTurnNetns, PeersThatCannotReachEachOtherTalkThroughTheTurnServer) {
  PeerRunner& a = peerIn(_a, "a", 440);
  PeerRunner& b = peerIn(_b, "b", 880);
  trust(b, a);
  const std::string bKey = trust(a, b);

  const Json placed = a.command("call", Json{{"to", bKey}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  ASSERT_TRUE(wait(b, "incoming_call", Json{{"call_id", placed["call_id"]}}).value("ok", false));
  ASSERT_TRUE(b.command("accept").value("ok", false));
  relayedAndHeard(a, 880);
  relayedAndHeard(b, 440);
  ASSERT_TRUE(a.command("hangup").value("ok", false));
  EXPECT_TRUE(wait(b, "call_status", Json{{"status", "ended"}}).value("ok", false));
}

// The one participant's connection as the call shows it, polled until `done` holds.
bool participantUntil(PeerRunner& peer, const std::function<bool(const Json&)>& done, int polls = 300) {
  for (int i = 0; i < polls; ++i) {
    const Json participants = peer.command("call_state").value("participants", Json::array());
    if (participants.size() == 1 && done(participants[0])) return true;
    peer.pumpUntil([] { return false; }, 200ms);
  }
  return false;
}

bool callEnded(const PeerRunner& peer) {
  for (const Json& event : peer.eventsNamed("call_status")) {
    if (event.value("status", std::string()) == "ended") return true;
  }
  return false;
}

// The connection states the one participant showed, each change in order, from now until the call
// ended on that side (or a bound well past the call's own limit for an unconnected link).
std::vector<std::string> connectionsUntilEnd(PeerRunner& peer) {
  std::vector<std::string> shown;
  const QDeadlineTimer deadline(std::chrono::minutes(3));
  while (!callEnded(peer) && !deadline.hasExpired()) {
    const Json participants = peer.command("call_state").value("participants", Json::array());
    if (participants.size() == 1) {
      const std::string connection = participants[0].value("connection", std::string());
      if (shown.empty() || shown.back() != connection) shown.push_back(connection);
    }
    peer.pumpUntil([] { return false; }, 200ms);
  }
  return shown;
}

// The call's end on one side, with its reason; null when it did not end in time.
Json endOf(PeerRunner& peer) {
  for (int i = 0; i < 60; ++i) {
    for (const Json& event : peer.eventsNamed("call_status")) {
      if (event.value("status", std::string()) == "ended") return event["reason"];
    }
    peer.pumpUntil([] { return false; }, 1s);
  }
  return Json();
}

TEST_F(CallsTurnNetns, ACallWithoutAnyPathEndsOnBothSidesWithTheSameReason) {
  PeerRunner& a = peerIn(_a, "a", 440);
  PeerRunner& b = peerIn(_b, "b", 880);
  trust(b, a);
  const std::string bKey = trust(a, b);
  // The TURN server is gone: the rooms still meet through the relay, but no media path is left.
  EXPECT_TRUE(stopTurn()) << turnLog();

  const Json placed = a.command("call", Json{{"to", bKey}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  ASSERT_TRUE(wait(b, "incoming_call", Json{{"call_id", placed["call_id"]}}).value("ok", false));
  ASSERT_TRUE(b.command("accept").value("ok", false));
  // The link was made and shown, and never as connected, for as long as the call lasted.
  const std::vector<std::string> shown = connectionsUntilEnd(a);
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& c) { return !c.empty(); }))
      << "the participant never showed a link";
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "connected"), 0) << "a call without any path showed as connected";
  EXPECT_TRUE(callEnded(a));
  EXPECT_EQ(endOf(a), Json("falha"));
  EXPECT_EQ(endOf(b), Json("falha"));
}

TEST_F(CallsTurnNetns, ACallWhosePathGoesAwayShowsItAndEndsOnBothSides) {
  PeerRunner& a = peerIn(_a, "a", 440);
  PeerRunner& b = peerIn(_b, "b", 880);
  trust(b, a);
  const std::string bKey = trust(a, b);
  const Json placed = a.command("call", Json{{"to", bKey}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  ASSERT_TRUE(wait(b, "incoming_call", Json{{"call_id", placed["call_id"]}}).value("ok", false));
  ASSERT_TRUE(b.command("accept").value("ok", false));
  relayedAndHeard(a, 880);
  relayedAndHeard(b, 440);

  // The only path goes away for good: both sides show the link down while the room still holds
  // them, then end with the reason.
  EXPECT_TRUE(stopTurn()) << turnLog();
  const auto down = [](const Json& row) { return row.value("connection", std::string()) != "connected"; };
  EXPECT_TRUE(participantUntil(a, down, 100)) << "a link without media still shows as connected";
  EXPECT_TRUE(participantUntil(b, down, 100));
  EXPECT_EQ(endOf(a), Json("queda"));
  EXPECT_EQ(endOf(b), Json("queda"));
}

// TURN credentials that live one minute.
class CallsTurnNetnsShortCredentials : public CallsTurnNetns {
protected:
  static constexpr int kTtlSeconds = 60;
  void SetUp() override {
    _relayExtra = {QStringLiteral("--turn-ttl"), QString::number(kTtlSeconds)};
    CallsTurnNetns::SetUp();
  }
};

TEST_F(CallsTurnNetnsShortCredentials, ALinkRebuiltAfterTheCredentialsExpiredGoesThroughTheTurnServerAgain) {
  PeerRunner& a = peerIn(_a, "a", 440);
  PeerRunner& b = peerIn(_b, "b", 880);
  trust(b, a);
  const std::string bKey = trust(a, b);
  const QDateTime expired = QDateTime::currentDateTimeUtc().addSecs(kTtlSeconds + 5);
  const Json placed = a.command("call", Json{{"to", bKey}});
  ASSERT_TRUE(placed.value("ok", false)) << placed.dump();
  ASSERT_TRUE(wait(b, "incoming_call", Json{{"call_id", placed["call_id"]}}).value("ok", false));
  ASSERT_TRUE(b.command("accept").value("ok", false));
  relayedAndHeard(a, 880);
  relayedAndHeard(b, 440);

  // The credentials the call started with run out while it goes on.
  a.pumpUntil([&] { return QDateTime::currentDateTimeUtc() > expired; }, std::chrono::seconds(kTtlSeconds + 30));
  ASSERT_GT(QDateTime::currentDateTimeUtc(), expired);

  // The TURN server restarts: every allocation is gone and the link must be built anew, which
  // only works with credentials asked for again.
  EXPECT_TRUE(stopTurn()) << turnLog();
  startTurn();
  const auto down = [](PeerRunner& peer) {
    for (int i = 0; i < 600; ++i) {
      const Json participants = peer.command("call_state").value("participants", Json::array());
      if (participants.size() == 1 && participants[0].value("connection", std::string()) != "connected") return true;
      peer.pumpUntil([] { return false; }, 200ms);
    }
    return false;
  };
  ASSERT_TRUE(down(a));
  relayedAndHeard(a, 880, /*polls=*/600);
  relayedAndHeard(b, 440, /*polls=*/600);
  EXPECT_EQ(a.command("call_state").value("status", std::string()), "active");
  ASSERT_TRUE(a.command("hangup").value("ok", false));
}

}  // namespace
}  // namespace brindamel::testing
