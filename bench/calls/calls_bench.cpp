// Calls between brindamel-peer programs on loopback, through a local relay:
//   1. accept -> both sides active, over --runs calls (p50, p95, max);
//   2. CPU of each peer process over 10 s of a voice call, then 10 s with both cameras on;
//   3. talk-button bursts in radio mode: from the press to the other side's meter hearing it;
//   4. a room of --room peers: time until every pair is connected and hears every other tone,
//      and the CPU of each process over 10 s in it.
// Run from the build folder:
//   BRINDAMEL_PEER=bin/brindamel-peer BRINDAMEL_RELAY=bin/brindamel-relay
//     bin/calls_bench [--runs 20] [--room 8]
// Figures of a sanitizer build are not the product's: configure a Release build with
// BRINDAMEL_BENCH and BRINDAMEL_TESTS on (the peer program is a test program) for them.
#include "peer_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using brindamel::Json;
using brindamel::testing::PeerRunner;
using brindamel::testing::RelayRunner;
using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = std::size_t(std::min<double>(double(values.size() - 1), p * double(values.size() - 1) + 0.5));
  return values[index];
}

// User plus system CPU ticks of every direct child process, by pid.
std::map<int, long> childTicks() {
  std::map<int, long> ticks;
  const int me = int(getpid());
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const int pid = entry.toInt(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) continue;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (fields.size() < 13 || fields[1].toInt() != me) continue;
    const QByteArray name = line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1);
    if (name != "brindamel-peer") continue;
    ticks[pid] = fields[11].toLong() + fields[12].toLong();
  }
  return ticks;
}

// Percent of one core each peer process spent over `window`.
std::vector<double> cpuOver(std::chrono::milliseconds window, const std::vector<PeerRunner*>& pump) {
  const auto before = childTicks();
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < window.count()) {
    for (PeerRunner* peer : pump) peer->pumpUntil([] { return false; }, 50ms);
  }
  const double seconds = double(timer.elapsed()) / 1000.0;
  const auto after = childTicks();
  const double hz = double(sysconf(_SC_CLK_TCK));
  std::vector<double> percents;
  for (const auto& [pid, ticks] : after) {
    const auto it = before.find(pid);
    if (it == before.end()) continue;
    percents.push_back(100.0 * double(ticks - it->second) / hz / seconds);
  }
  return percents;
}

struct Bench {
  QTemporaryDir dir;
  std::unique_ptr<RelayRunner> relay;
  std::vector<std::unique_ptr<PeerRunner>> peers;
  std::vector<std::string> keys;

  PeerRunner& add(int toneHz) {
    const QString name = QStringLiteral("p%1").arg(peers.size());
    auto peer = std::make_unique<PeerRunner>(dir.filePath(name), relay->url());
    peer->extraArgs = {QStringLiteral("--tone"), QString::number(toneHz), QStringLiteral("--stun"),
                       QStringLiteral("stun:127.0.0.1:9"), QStringLiteral("--ice-address"), QStringLiteral("127.0.0.1")};
    peer->start();
    peer->command("create_account", Json{{"name", name.toStdString()}});
    keys.push_back(peer->command("whoami").value("account", std::string()));
    peers.push_back(std::move(peer));
    return *peers.back();
  }

  void trustAll() {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (std::size_t j = 0; j < peers.size(); ++j) {
        if (i == j) continue;
        const Json me = peers[j]->command("whoami");
        peers[i]->command("trust_contact", Json{{"list", me["device_list"]}});
      }
    }
  }

  ~Bench() {
    for (auto& peer : peers) peer->stop();
  }
};

bool waitEvent(PeerRunner& peer, const std::string& event, const Json& where, int timeoutMs = 20000) {
  return peer.command("wait", Json{{"event", event}, {"where", where}, {"timeout_ms", timeoutMs}},
                      std::chrono::milliseconds(timeoutMs + 5000))
      .value("ok", false);
}

// Every participant connected and heard above the noise.
bool hearsAll(PeerRunner& peer, std::size_t others) {
  const Json state = peer.command("call_state");
  std::size_t heard = 0;
  for (const Json& p : state.value("participants", Json::array())) {
    if (p.value("connection", std::string()) == "connected" && p["level"].is_number() && p["level"].get<double>() > 0.01) {
      ++heard;
    }
  }
  return heard == others;
}

void acceptToActive(int runs) {
  Bench bench;
  bench.relay = std::make_unique<RelayRunner>(bench.dir.filePath(QStringLiteral("r")));
  if (!bench.relay->start()) {
    std::fprintf(stderr, "relay did not start\n");
    return;
  }
  PeerRunner& a = bench.add(440);
  PeerRunner& b = bench.add(880);
  bench.trustAll();
  std::vector<double> millis;
  for (int run = 0; run < runs; ++run) {
    const Json placed = a.command("call", Json{{"to", bench.keys[1]}});
    const std::string callId = placed.value("call_id", std::string());
    if (!waitEvent(b, "incoming_call", Json{{"call_id", callId}})) continue;
    QElapsedTimer timer;
    timer.start();
    b.command("accept");
    const bool aActive = waitEvent(a, "call_status", Json{{"call_id", callId}, {"status", "active"}});
    const bool bActive = waitEvent(b, "call_status", Json{{"call_id", callId}, {"status", "active"}});
    if (aActive && bActive) millis.push_back(double(timer.elapsed()));
    if (run == 0) {
      const auto cpu = cpuOver(10s, {&a, &b});
      for (double percent : cpu) std::printf("voice call CPU per process: %.1f %% of a core\n", percent);
      // Both cameras on (720p30 test pattern at the default quality).
      a.command("camera", Json{{"on", true}});
      b.command("camera", Json{{"on", true}});
      const auto video = cpuOver(10s, {&a, &b});
      for (double percent : video) std::printf("camera call CPU per process: %.1f %% of a core\n", percent);
    }
    a.command("hangup");
    waitEvent(b, "call_status", Json{{"call_id", callId}, {"status", "ended"}});
    QThread::msleep(300);
  }
  std::printf("accept -> both active over %zu/%d calls: p50 %.0f ms, p95 %.0f ms, max %.0f ms\n", millis.size(), runs,
              percentile(millis, 0.5), percentile(millis, 0.95), percentile(millis, 1.0));
}

// What B receives from A, 0 to 1.
double levelFrom(PeerRunner& peer) {
  for (const Json& p : peer.command("call_state").value("participants", Json::array())) {
    if (p["level"].is_number()) return p["level"].get<double>();
  }
  return 0;
}

// A talks in bursts on the radio: from pressing the talk button to B's meter hearing it. The meter
// reads the decoded audio as it leaves the connection, before the playback sink, so the sink's
// own latency is not in the figure; the command round trips of the polling are.
void mouthToEar(int bursts) {
  Bench bench;
  bench.relay = std::make_unique<RelayRunner>(bench.dir.filePath(QStringLiteral("r")));
  if (!bench.relay->start()) return;
  PeerRunner& a = bench.add(440);
  PeerRunner& b = bench.add(880);
  bench.trustAll();
  const std::string callId = a.command("call", Json{{"to", bench.keys[1]}}).value("call_id", std::string());
  if (!waitEvent(b, "incoming_call", Json{{"call_id", callId}})) return;
  b.command("accept");
  waitEvent(b, "call_status", Json{{"call_id", callId}, {"status", "active"}});
  a.command("radio", Json{{"on", true}});
  std::vector<double> millis;
  for (int burst = 0; burst < bursts; ++burst) {
    QElapsedTimer quiet;
    quiet.start();
    while (levelFrom(b) > 0.005 && quiet.elapsed() < 5000) QThread::msleep(5);
    QThread::msleep(200);
    QElapsedTimer timer;
    timer.start();
    a.command("ptt", Json{{"pressed", true}});
    while (levelFrom(b) <= 0.01 && timer.elapsed() < 3000) {
    }
    if (timer.elapsed() < 3000) millis.push_back(double(timer.elapsed()));
    a.command("ptt", Json{{"pressed", false}});
  }
  std::printf("talk button -> received audio over %zu/%d bursts: p50 %.0f ms, p95 %.0f ms\n", millis.size(), bursts,
              percentile(millis, 0.5), percentile(millis, 0.95));
  a.command("hangup");
}

void room(int size) {
  Bench bench;
  bench.relay = std::make_unique<RelayRunner>(bench.dir.filePath(QStringLiteral("r")));
  if (!bench.relay->start()) return;
  for (int i = 0; i < size; ++i) bench.add(300 + 110 * i);
  bench.trustAll();
  std::vector<std::string> members(bench.keys.begin() + 1, bench.keys.end());
  const Json group = bench.peers[0]->command("group_create", Json{{"name", "Bench"}, {"members", members}});
  const std::string groupId = group.value("group_id", std::string());
  for (std::size_t i = 1; i < bench.peers.size(); ++i) {
    for (int tries = 0; tries < 200; ++tries) {
      bool known = false;
      for (const Json& g : bench.peers[i]->command("groups").value("groups", Json::array())) {
        known = known || g.value("id", std::string()) == groupId;
      }
      if (known) break;
      bench.peers[i]->pumpUntil([] { return false; }, 100ms);
    }
  }
  QElapsedTimer timer;
  timer.start();
  for (auto& peer : bench.peers) peer->command("room_join", Json{{"group_id", groupId}});
  std::vector<PeerRunner*> all;
  for (auto& peer : bench.peers) all.push_back(peer.get());
  bool everyone = false;
  while (!everyone && timer.elapsed() < 60000) {
    everyone = true;
    for (PeerRunner* peer : all) everyone = everyone && hearsAll(*peer, all.size() - 1);
    if (!everyone) all.front()->pumpUntil([] { return false; }, 200ms);
  }
  std::printf("room of %d: %s after %.1f s (%d links)\n", size, everyone ? "every pair connected and heard" : "NOT all heard",
              double(timer.elapsed()) / 1000.0, size * (size - 1) / 2);
  const auto cpu = cpuOver(10s, all);
  for (double percent : cpu) std::printf("room CPU per process: %.1f %% of a core\n", percent);
  for (auto& peer : bench.peers) peer->command("room_leave");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int runs = 20;
  int roomSize = 8;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--runs")) runs = args[i + 1].toInt();
    if (args[i] == QLatin1String("--room")) roomSize = args[i + 1].toInt();
  }
  if (runs > 0) acceptToActive(runs);
  if (runs > 0) mouthToEar(runs);
  if (roomSize > 1) room(roomSize);
  return 0;
}
