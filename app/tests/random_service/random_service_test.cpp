// The service driven at random: three accounts (a, b, c) and a spare device (d) that is linked to
// a's account and revoked again, each a brindamel-peer program, over one relay process; with the
// second action mix, also a fourth account (e) that only a has as a contact and that joins groups
// through a. A seeded driver sends, reads, edits and deletes messages, makes and changes groups
// (with second admins and members added back), blocks and unblocks, rings and hangs up, links and
// revokes the spare device, kills peers and the relay with SIGKILL and starts them again, and
// waits at random. Once everything is back up and quiet it checks what every device holds
// against what the run's own actions make of it (run_model.h):
//   - a message is at its recipient, once, and at the other device of its sender's or
//     recipient's account while d runs a's, unless a block, a revocation or a change of
//     membership stopped it when it was sent or while in flight (before the relay and the
//     devices it passes through had been up together for kFetchMs); its sender holds it or saw
//     it leave, unless it was killed, revoked or deleted it for itself before it left;
//   - each copy shows its sender's last edit or deletion for everyone, unless a block or a
//     revocation stopped the change in flight;
//   - no conversation holds a message twice;
//   - the statuses of my messages only move forward;
//   - every member of a group, and a's second device, hold the members and admins the run's
//     changes made, one out of a group does not hold it as a member, and the holders list
//     exactly the accounts that hold it, also those whose membership the run cannot tell;
//   - a member that changes a group after its device took every change sent to it (as the
//     devices' own reports of what they took tell the run) holds what the run's changes made,
//     unless a change from a lagging copy is still unsettled;
//   - a device that was revoked, or a member that was out of a group, reads nothing sent then;
//   - no program (peer or relay) ended unasked, ended a graceful stop with a failure, or logged a
//     sanitizer finding.
//
//   random_service_test [--seed S | --seeds S1,S2,...] [--steps N] [--minutes M] [--keep]
//                       [--mix 1|2|3|4] [--no-strangers] [--direct] [--crash NAME:STEP] [--plant KIND]
//
// --seed runs one seed (also BRINDAMEL_RANDOM_SEED=S), --seeds several, --minutes fresh seeds
// until the time is up. Each run prints "SEED <n> PASSED" or "SEED <n> FAILED" followed by what
// failed and the last 50 actions, then what its end checks let pass: "EXCUSED <reason> <count>"
// per reason, "UNSURE <count>" (members ever unsure) and "CHECKED <count>" (copies checked), with
// the fourth mix "DEVICES links|revocations|cut <count>" (links and revocations asked for, and
// those a kill cut in the middle); the exit code is 1 when any seed failed. --keep leaves the
// run's folders in place (peer and relay logs, every action in acoes.txt, and each program's
// events in <name>.eventos.txt).
// --mix 1 plays the actions the earlier seeds were found with (one admin per group, no fourth
// account), to replay them; 2, the default, adds promotions, second admins and e.
// --mix 3 adds a hostile member: an admin put out of a group goes on signing changes to it
// (hostile_member.h), and the end checks hold it out.
// --mix 4 adds pressure on a's devices: d is linked and revoked often, a or d is killed in the
// middle of a link or a revocation about half the time, a and d are killed and started again
// more often, and while d runs a's account each edits and deletes the messages it wrote.
// --no-strangers leaves e out of mix 2. --direct runs every program in a network namespace of
// its own, joined on one bridge, with the peers' direct transport on (root only).
// --crash NAME:STEP makes the program NAME (a, b, c, d, e or relay) crash with SIGSEGV at STEP,
// to show that the run fails then. --plant KIND alters what the end checks read from the devices
// (never the devices): "loss" drops the first owed copy of a one-to-one message, "spare-loss"
// the first owed at a's other device, "group-loss" the first owed copy of a group message, "change"
// alters the text of the first copy whose edit must show, "spare-change" the same at a copy on
// a's other device (or at a, for d's own messages), "hostile" (mix 3) lists the hostile member in
// the first honest copy of its group. Each of these losses sits just outside an excuse's bound:
// "late-kill-loss" makes the first message whose sender was killed only after it was at rest
// look lost by its sender (never left, not held); "late-block-loss" drops the first owed copy
// (one-to-one or group) whose receiver blocked its sender only once the copy had arrived or was
// due. The run must
// fail then, and fails with "nada a plantar" when the seed owed no such copy.
#include "../peer/peer_harness.h"
#include "../support/threads_at_exit.h"
#include "hostile_member.h"
#include "run_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace brindamel::testing {
namespace {

using Clock = QElapsedTimer;

const char* const kStatusOrder[] = {"pending", "sent", "delivered", "read"};

int statusRank(const std::string& status) {
  for (int i = 0; i < 4; ++i) {
    if (status == kStatusOrder[i]) return i;
  }
  return -1;
}

struct Node {
  std::string name;
  std::unique_ptr<PeerRunner> runner;
  bool up = false;
  std::string account;
  std::string deviceId;
  int lifetime = 0;
  size_t harvested = 0;                                // events of this lifetime already copied
  std::vector<std::pair<int, Json>> events;            // (lifetime, event), every lifetime
  std::vector<std::pair<qint64, Json>> messageEvents;  // (ms, "message" event)
  std::string eventLog;                                // with --keep: every event, with its time
};

struct SentMessage {
  std::string id;
  int sender;             // node index
  std::string from;       // account
  std::string to;         // account (one-to-one) or empty
  std::string group;      // group id (group messages)
  std::set<std::string> view;  // the sender's members at sending (group messages)
  qint64 at = 0;
  std::optional<qint64> leftAt;     // when a status past "pending" was first seen
  std::optional<qint64> changedAt;  // the last edit or deletion for everyone its sender made
  bool deletedForEveryone = false;
};

struct HeldGroup {
  std::set<std::string> members;
  std::set<std::string> admins;
  bool removed = false;
};

struct GroupModel {
  std::string id;
  int creator;
};

struct Options {
  int steps = 80;
  bool keep = false;
  int mix = 2;             // 1: the actions the earlier seeds were found with; 3: a hostile member; 4: device pressure
  bool strangers = true;   // mix 2: e, a member who is only a's contact
  bool direct = false;     // every program in a network namespace, the direct transport on
  std::string crashName;   // a program made to crash, to show the run fails then
  int crashStep = -1;
  std::string plant;       // a fault planted in what the end checks read, to show they catch it
};

// With --direct: a network namespace for the relay holding a bridge (10.202.0.254/24), and one
// for each peer joined to it by a veth pair (10.202.0.1, .2, ...): one LAN, where the peers find
// each other with their direct transport. The names carry the process id, so that runs side by
// side do not meet; each run has a LAN of its own, so they may share the addresses.
class Namespaces {
 public:
  static constexpr int kPeers = 5;

  static QString address(int index) {
    return QStringLiteral("10.202.0.%1").arg(index < 0 ? 254 : index + 1);
  }

  bool make() {
    const QString tag = QStringLiteral("brs%1").arg(getpid()) + QString::number(++_runs);
    _hub = tag + QStringLiteral("h");
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), _hub})) return false;
    _made.push_back(_hub);
    const QStringList inHub = {QStringLiteral("-n"), _hub};
    if (!ip(inHub + QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}) ||
        !ip(inHub + QStringList{QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("lan"), QStringLiteral("type"),
                                QStringLiteral("bridge")}) ||
        !ip(inHub + QStringList{QStringLiteral("addr"), QStringLiteral("add"), address(-1) + QStringLiteral("/24"),
                                QStringLiteral("dev"), QStringLiteral("lan")}) ||
        !ip(inHub + QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lan"), QStringLiteral("up")})) {
      return false;
    }
    for (int i = 0; i < kPeers; ++i) {
      const QString ns = tag + QString::number(i);
      if (!ip({QStringLiteral("netns"), QStringLiteral("add"), ns})) return false;
      _made.push_back(ns);
      _peers.push_back(ns);
      const QString port = QStringLiteral("p%1").arg(i);
      const QStringList inPeer = {QStringLiteral("-n"), ns};
      if (!ip(inHub + QStringList{QStringLiteral("link"), QStringLiteral("add"), port, QStringLiteral("type"), QStringLiteral("veth"),
                                  QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("eth0"), QStringLiteral("netns"), ns}) ||
          !ip(inHub + QStringList{QStringLiteral("link"), QStringLiteral("set"), port, QStringLiteral("master"), QStringLiteral("lan")}) ||
          !ip(inHub + QStringList{QStringLiteral("link"), QStringLiteral("set"), port, QStringLiteral("up")}) ||
          !ip(inPeer + QStringList{QStringLiteral("addr"), QStringLiteral("add"), address(i) + QStringLiteral("/24"),
                                   QStringLiteral("dev"), QStringLiteral("eth0")}) ||
          !ip(inPeer + QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("eth0"), QStringLiteral("up")}) ||
          !ip(inPeer + QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")})) {
        return false;
      }
    }
    return true;
  }

  // The command a program runs under: the hub's namespace for -1, a peer's for 0, 1, ...
  QStringList launcher(int index) const {
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
            index < 0 ? _hub : _peers.at(size_t(index))};
  }

  void remove() {
    for (const QString& ns : _made) ip({QStringLiteral("netns"), QStringLiteral("del"), ns});
    _made.clear();
    _peers.clear();
  }

  ~Namespaces() { remove(); }

  std::string error;

 private:
  bool ip(const QStringList& args) {
    QProcess process;
    process.start(QStringLiteral("ip"), args);
    const bool done = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!done && error.empty()) {
      error = ("ip " + args.join(QLatin1Char(' ')) + ": " + QString::fromUtf8(process.readAllStandardError()).trimmed()).toStdString();
    }
    return done;
  }

  static inline int _runs = 0;
  QString _hub;
  std::vector<QString> _peers;
  std::vector<QString> _made;
};

constexpr int kSpare = 3;     // d, a's second device
constexpr int kStranger = 4;  // e

class RandomRun {
 public:
  RandomRun(quint64 seed, Options options)
      : _seed(seed), _steps(options.steps), _random(seed), _extra(seed ^ 0x9e3779b97f4a7c15ULL),
        _devices(seed ^ 0xbb67ae8584caa73bULL), _keep(options.keep), _options(std::move(options)) {}

  bool run() {
    _clock.start();
    if (!_dir.isValid()) return fail("sem pasta temporária");
    _dir.setAutoRemove(!_keep);
    if (_options.direct && !_network.make()) return fail("não foi possível criar as redes (ip netns): " + _network.error);
    _relay = std::make_unique<RelayRunner>(_dir.filePath(QStringLiteral("relay")));
    _relay->logFile = _dir.filePath(QStringLiteral("relay.log"));
    if (_options.direct) {
      _relay->launcher = _network.launcher(-1);
      _relay->listenHost = Namespaces::address(-1);
    }
    if (!_relay->start()) return fail("o relay não iniciou" + tail(_relay->logFile));
    relayPresence(true);
    const std::vector<const char*> names = withStranger() ? std::vector<const char*>{"a", "b", "c", "d", "e"}
                                                          : std::vector<const char*>{"a", "b", "c", "d"};
    for (const char* name : names) {
      Node node;
      node.name = name;
      node.runner = std::make_unique<PeerRunner>(_dir.filePath(QString::fromLatin1(name)), _relay->url());
      if (_options.direct) {
        node.runner->launcher = _network.launcher(int(_nodes.size()));
        node.runner->extraArgs = {QStringLiteral("--direct")};
      }
      _nodes.push_back(std::move(node));
    }
    for (Node& node : _nodes) {
      if (node.runner->start() != QStringLiteral("needs_setup")) {
        return fail("o par " + node.name + " não iniciou" + tail(node.runner->logPath()));
      }
      nodePresence(node, true);
      node.lifetime = 1;
      const Json made = node.runner->command("create_account", Json{{"name", node.name}});
      if (!made.value("ok", false)) return fail("conta de " + node.name + ": " + made.dump());
      refreshWho(node);
    }
    // a, b and c know each other; d is nobody's contact until it runs a's account; e and a know
    // each other alone.
    std::vector<std::pair<int, int>> contacts;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i != j) contacts.emplace_back(i, j);
      }
    }
    if (withStranger()) contacts.insert(contacts.end(), {{0, kStranger}, {kStranger, 0}});
    for (const auto& [i, j] : contacts) {
      const Json list = _nodes[j].runner->command("whoami").value("device_list", Json());
      const Json trusted = _nodes[i].runner->command("trust_contact", Json{{"list", list}});
      if (!trusted.value("ok", false)) return fail("contato " + _nodes[i].name + "→" + _nodes[j].name);
    }
    for (int step = 0; step < _steps && _failures.empty(); ++step) {
      if (step >= _options.crashStep) crashIfAsked();
      checkAlive();
      if (!_failures.empty()) break;
      if (_options.mix >= 4 && chance(_devices, 0.2)) deviceAction();
      else if (_options.mix >= 3 && _hostile.due()) _hostile.play();
      else if (_options.mix >= 2 && chance(_extra, 0.3)) extraGroupAction();
      else randomAction();
      checkAlive();
    }
    if (_failures.empty()) quiesce();
    checkAlive();
    if (_failures.empty()) {
      checkInvariants();
      if (!_options.plant.empty()) failure("nada a plantar (" + _options.plant + ")");
    }
    for (Node& node : _nodes) {
      if (node.up) {
        harvest(node);
        if (!node.runner->stop()) {
          failure("o par " + node.name + " não terminou limpo (código " + std::to_string(node.runner->exitCode()) + ")" +
                  tail(node.runner->logPath()));
        }
        node.up = false;
      }
    }
    if (_relayUp && !_relay->stop()) {
      failure("o relay não terminou limpo (código " + std::to_string(_relay->exitCode()) + ")" + tail(_relay->logFile));
    }
    _relayUp = false;
    checkLogs();
    _network.remove();
    return _failures.empty();
  }

  void report() const {
    if (_failures.empty()) {
      std::printf("SEED %llu PASSED (%d ações, %.1f s)\n", static_cast<unsigned long long>(_seed), _steps,
                  double(_clock.elapsed()) / 1000.0);
      for (const std::string& text : _notes) std::printf("  nota (em aberto): %s\n", text.c_str());
      printCounts();
      return;
    }
    std::printf("SEED %llu FAILED\n", static_cast<unsigned long long>(_seed));
    std::printf("  repetir com: --seed %llu --steps %d --mix %d%s%s\n", static_cast<unsigned long long>(_seed), _steps,
                _options.mix, _options.strangers ? "" : " --no-strangers", _options.direct ? " --direct" : "");
    for (const std::string& text : _notes) std::printf("  nota (em aberto): %s\n", text.c_str());
    for (const std::string& failure : _failures) std::printf("  falha: %s\n", failure.c_str());
    std::printf("  últimas ações:\n");
    for (const std::string& action : _actions) std::printf("    %s\n", action.c_str());
    if (_keep) {
      QFile all(_dir.filePath(QStringLiteral("acoes.txt")));
      if (all.open(QIODevice::WriteOnly)) all.write(_allActions.data(), qint64(_allActions.size()));
      for (const Node& node : _nodes) {
        QFile events(_dir.filePath(QString::fromStdString(node.name) + QStringLiteral(".eventos.txt")));
        if (events.open(QIODevice::WriteOnly)) events.write(node.eventLog.data(), qint64(node.eventLog.size()));
      }
      std::printf("  pasta: %s (todas as ações em acoes.txt, os eventos em <nome>.eventos.txt)\n", qPrintable(_dir.path()));
    }
    printCounts();
  }

  // How much the end checks let pass, for the long runs to sum: copies excused by reason (one
  // word each), members ever unsure, and copies checked in all.
  void printCounts() const {
    for (const auto& [reason, count] : _excused) {
      std::string word = reason;
      std::replace(word.begin(), word.end(), ' ', '_');
      std::printf("EXCUSED %s %d\n", word.c_str(), count);
    }
    std::printf("UNSURE %d\nCHECKED %d\n", _model.everUnsure(), _checked);
    if (_options.mix >= 3) _hostile.printCounts();
    if (_options.mix >= 4) {
      std::printf("DEVICES links %d\nDEVICES revocations %d\nDEVICES cut %d\n", _deviceCounts.links, _deviceCounts.revocations,
                  _deviceCounts.cut);
    }
    std::fflush(stdout);
  }

 private:
  // ------------------------------------------------------------------------------------------
  // Bookkeeping

  bool fail(const std::string& text) {
    failure(text);
    return false;
  }
  void failure(const std::string& text) {
    if (_failures.size() < 40) _failures.push_back(text);
  }
  void act(const std::string& text) {
    _actions.push_back(std::to_string(_clock.elapsed()) + " ms: " + text);
    if (_actions.size() > 50) _actions.pop_front();
    if (_keep) _allActions += _actions.back() + "\n";
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(_random); }
  // The actions added after the first mix draw from a stream of their own, so that the first
  // mix's stream plays the same actions with or without them.
  static int pick(std::mt19937_64& random, int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  static bool chance(std::mt19937_64& random, double p) { return std::bernoulli_distribution(p)(random); }
  bool withStranger() const { return _options.mix >= 2 && _options.strangers; }

  // The end of a program's log, to tell with a failure.
  static std::string tail(const QString& path) {
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly)) return " (sem registro em " + path.toStdString() + ")";
    const qint64 size = log.size();
    log.seek(std::max<qint64>(0, size - 3000));
    return "; fim do registro " + path.toStdString() + ":\n" + log.readAll().toStdString();
  }
  std::string text() { return "t" + std::to_string(_random() % 1000000); }

  Json command(Node& node, const std::string& name, Json args = Json::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const Json reply = node.runner->command(name, std::move(args), timeout);
    if (reply.value("error", std::string()) == "sem resposta") {
      failure("o par " + node.name + " não respondeu a " + name);
    }
    harvest(node);
    return reply;
  }

  void refreshWho(Node& node) {
    const Json who = command(node, "whoami");
    if (who.value("ok", false)) {
      node.account = who.value("account", std::string());
      node.deviceId = who.value("device_id", std::string());
    }
  }

  // Copies what the program printed since the last call.
  void harvest(Node& node) {
    const std::vector<Json>& events = node.runner->events();
    for (; node.harvested < events.size(); ++node.harvested) {
      const Json& event = events[node.harvested];
      node.events.emplace_back(node.lifetime, event);
      if (_keep) node.eventLog += std::to_string(_clock.elapsed()) + " ms, vida " + std::to_string(node.lifetime) + ": " + event.dump() + "\n";
      if (event.value("event", std::string()) == "message") node.messageEvents.emplace_back(_clock.elapsed(), event);
      if (event.value("event", std::string()) == "envelope") tookChange(node, event);
      if (event.value("event", std::string()) == "status") {
        for (SentMessage& m : _sent) {
          if (m.id == event.value("id", std::string()) && statusRank(event.value("status", std::string())) > 0 &&
              !m.leftAt) {
            m.leftAt = _clock.elapsed();
          }
        }
      }
    }
  }

  // A group change an account's device took: what tells the run, with no look at its copy, that
  // the copy is current.
  void tookChange(const Node& node, const Json& event) {
    const int device = int(&node - _nodes.data());
    const std::string type = event.value("type", std::string());
    if ((type != "group_action" && type != "group_invite") || !event.value("result", false) ||
        event.value("replay", false) || indexOf(node.account) != device) {
      return;
    }
    const int from = indexOf(event.value("from", std::string()));
    if (from >= 0 && from != device) _model.tookChange(device, from, type == "group_invite", _clock.elapsed());
  }

  void pump(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
      for (Node& node : _nodes) {
        if (node.up) node.runner->pumpUntil([] { return false; }, std::chrono::milliseconds(5));
      }
      QCoreApplication::processEvents();
    }
    for (Node& node : _nodes) {
      if (node.up) harvest(node);
    }
  }

  // A program the run did not kill ended: whatever ended it is a fault, even one the next
  // random kill or restart would hide.
  void checkAlive() {
    for (Node& node : _nodes) {
      if (node.up && !node.runner->isRunning()) {
        harvest(node);
        failure("o par " + node.name + " terminou sozinho (código " + std::to_string(node.runner->exitCode()) + ")" +
                tail(node.runner->logPath()));
        nodePresence(node, false);
      }
    }
    if (_relayUp && !_relay->isRunning()) {
      failure("o relay terminou sozinho (código " + std::to_string(_relay->exitCode()) + ")" + tail(_relay->logFile));
      relayPresence(false);
    }
  }

  void kill(Node& node) {
    checkAlive();
    if (!node.up) return;
    harvest(node);
    node.runner->kill();
    nodePresence(node, false);
  }

  // Who was up when: a copy is late once the relay and the devices it passes through were up
  // together long enough.
  void nodePresence(Node& node, bool up) {
    node.up = up;
    _model.presence(int(&node - _nodes.data()), up, _clock.elapsed());
  }
  void relayPresence(bool up) {
    _relayUp = up;
    _model.presence(kRelay, up, _clock.elapsed());
  }

  // With --crash: the named program dies of a signal the run does not expect, at the first step
  // from the one given where it runs.
  void crashIfAsked() {
    if (_options.crashName.empty()) return;
    qint64 pid = 0;
    std::function<bool()> running;
    if (_options.crashName == "relay") {
      if (!_relayUp) return;
      pid = _relay->processId();
      running = [&] { return _relay->isRunning(); };
    } else {
      const auto node = std::find_if(_nodes.begin(), _nodes.end(), [&](const Node& n) { return n.name == _options.crashName; });
      if (node == _nodes.end() || !node->up) return;
      pid = node->runner->processId();
      running = [runner = node->runner.get()] { return runner->isRunning(); };
    }
    act(_options.crashName + " falha (SIGSEGV, não esperado)");
    _options.crashName.clear();
    ::kill(pid_t(pid), SIGSEGV);
    eventually([&] { return !running(); });
  }

  void restart(Node& node) {
    node.harvested = 0;
    ++node.lifetime;
    const QString state = node.runner->start();
    if (&node == &_nodes[3] && state == QStringLiteral("needs_setup") && dLeftA()) {
      // Revoked, d wiped a's account, its only one: it has none to come back with.
      nodePresence(node, true);
      node.account.clear();
      node.deviceId.clear();
      if (_awaitingNotice) {
        _awaitingNotice = false;
        _revokedAt = _clock.elapsed();
        _revocations.push_back(*_revokedAt);
        act("  d foi revogado antes de morrer");
      }
      harvest(node);
      return;
    }
    if (state != QStringLiteral("ready")) {
      failure("o par " + node.name + " voltou como \"" + state.toStdString() + "\"");
      return;
    }
    nodePresence(node, true);
    harvest(node);
    refreshWho(node);
    if (&node == &_nodes[3]) notePairing();
  }

  // A link cut short by a kill may end once d is back: from when the run sees d run a's account,
  // a's messages are owed to it as well.
  void notePairing() {
    if (_awaitingNotice || !dRunsA()) return;
    if (!_pairings.empty() && (_revocations.empty() || _pairings.back() > _revocations.back())) return;
    _pairings.push_back(_clock.elapsed());
    act("  d roda a conta de a");
  }

  std::vector<int> upAccounts() {  // a, b and c that are running
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) {
      if (_nodes[i].up) out.push_back(i);
    }
    return out;
  }

  // Whether d no longer runs a's account, or is about to learn so: revoked since it last joined.
  bool dLeftA() const {
    if (_awaitingNotice) return true;
    if (_revocations.empty()) return false;
    return _pairings.empty() || _revocations.back() > _pairings.back();
  }

  bool dRunsA() const { return !_nodes[0].account.empty() && _nodes[3].account == _nodes[0].account; }

  // The groups as `node` holds them, by id.
  std::map<std::string, HeldGroup> groupsOf(Node& node) {
    std::map<std::string, HeldGroup> out;
    const Json reply = command(node, "groups");
    for (const Json& g : reply.value("groups", Json::array())) {
      HeldGroup& held = out[g.value("id", std::string())];
      for (const Json& m : g.value("members", Json::array())) held.members.insert(m.get<std::string>());
      for (const Json& m : g.value("admins", Json::array())) held.admins.insert(m.get<std::string>());
      held.removed = g.value("removed", false);
    }
    return out;
  }

  // ------------------------------------------------------------------------------------------
  // Actions

  void randomAction() {
    const int roll = pick(100);
    if (roll < 26) return sendOne();
    if (roll < 32) return readOne();
    if (roll < 36) return editOne();
    if (roll < 41) return deleteOne();
    if (roll < 46) return groupCreate();
    if (roll < 58) return groupChange();
    if (roll < 68) return groupSend();
    if (roll < 72) return pairOrRevoke();
    if (roll < 76) return blockOrUnblock();
    if (roll < 79) return ring();
    if (roll < 87) return killOrRestart();
    if (roll < 91) return relayKillOrRestart();
    const int ms = pick(1500);
    act("espera " + std::to_string(ms) + " ms");
    pump(ms);
  }

  void sendOne() {
    std::vector<int> senders = upAccounts();
    if (dRunsA() && _nodes[3].up && !_awaitingNotice) senders.push_back(3);
    if (senders.empty()) return;
    const int s = senders[pick(int(senders.size()))];
    const int fromIndex = s == 3 ? 0 : s;
    int to = pick(3);
    if (to == fromIndex) to = (to + 1) % 3;
    const std::string body = text();
    act(_nodes[s].name + " envia \"" + body + "\" a " + _nodes[to].name);
    const Json reply = command(_nodes[s], "send", Json{{"conv", _nodes[to].account}, {"text", body}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    act("  " + reply.value("message_id", std::string()));
    SentMessage m;
    m.id = reply.value("message_id", std::string());
    m.sender = s;
    m.from = _nodes[fromIndex].account;
    m.to = _nodes[to].account;
    m.at = _clock.elapsed();
    _sent.push_back(m);
  }

  void readOne() {
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int r = up[pick(int(up.size()))];
    int other = (r + 1 + pick(2)) % 3;
    act(_nodes[r].name + " lê a conversa com " + _nodes[other].name);
    command(_nodes[r], "read", Json{{"conv", _nodes[other].account}});
  }

  SentMessage* ownOneToOne(int node) {
    std::vector<SentMessage*> mine;
    for (SentMessage& m : _sent) {
      if (m.sender == node && m.group.empty() && !m.deletedForEveryone) mine.push_back(&m);
    }
    return mine.empty() ? nullptr : mine[pick(int(mine.size()))];
  }

  void editOne() {
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int s = up[pick(int(up.size()))];
    SentMessage* m = ownOneToOne(s);
    if (!m) return;
    const std::string body = text();
    act(_nodes[s].name + " edita " + m->id + " para \"" + body + "\"");
    const qint64 at = now();
    const Json reply = command(_nodes[s], "edit", Json{{"conv", m->to}, {"message_id", m->id}, {"text", body}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    m->changedAt = at;
  }

  void deleteOne() {
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int s = up[pick(int(up.size()))];
    if (chance(0.5)) {
      SentMessage* m = ownOneToOne(s);
      if (!m) return;
      act(_nodes[s].name + " apaga " + m->id + " para todos");
      const qint64 at = now();
      const Json reply = command(_nodes[s], "delete", Json{{"conv", m->to}, {"ids", Json::array({m->id})}, {"everyone", true}});
      if (reply.value("ok", false)) {
        m->deletedForEveryone = true;
        m->changedAt = at;
      }
      return;
    }
    // For me: a message of any conversation of this device.
    std::vector<SentMessage*> here;
    for (SentMessage& m : _sent) {
      if (m.group.empty() && (m.from == _nodes[s].account || m.to == _nodes[s].account)) here.push_back(&m);
    }
    if (here.empty()) return;
    SentMessage* m = here[pick(int(here.size()))];
    const std::string conv = m->from == _nodes[s].account ? m->to : m->from;
    act(_nodes[s].name + " apaga " + m->id + " para si");
    const Json reply = command(_nodes[s], "delete", Json{{"conv", conv}, {"ids", Json::array({m->id})}});
    if (reply.value("ok", false)) _deletedForMe.insert({s, m->id});
  }

  void groupCreate() {
    std::vector<int> up = upAccounts();
    if (up.empty() || _groups.size() >= 4) return;
    const int creator = up[pick(int(up.size()))];
    Json members = Json::array();
    std::string names;
    for (int i = 0; i < 3; ++i) {
      if (i != creator && chance(0.7)) {
        members.push_back(_nodes[i].account);
        names += _nodes[i].name;
      }
    }
    act(_nodes[creator].name + " cria um grupo com [" + names + "]");
    const qint64 at = now();
    const Json reply = command(_nodes[creator], "group_create", Json{{"name", "g" + std::to_string(_groups.size())}, {"members", members}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    _groups.push_back(GroupModel{reply.value("group_id", std::string()), creator});
    std::set<int> invited;
    for (const Json& member : members) invited.insert(indexOf(member.get<std::string>()));
    _model.created(_groups.back().id, creator, invited, at);
    act("  grupo " + _groups.back().id.substr(0, 8));
  }

  void groupChange() {
    if (_groups.empty()) return;
    const GroupModel& g = _groups[size_t(pick(int(_groups.size())))];
    Node& admin = _nodes[g.creator];
    // Another admin may have removed the creator; what it does before it hears so is refused.
    if (!admin.up || !_model.isAdmin(g.id, g.creator, now())) return;
    const auto held = groupsOf(admin);
    const auto found = held.find(g.id);
    if (found == held.end() || found->second.removed) return;  // the creator left it
    const std::set<std::string>& members = found->second.members;
    const int target = pick(3);
    if (target == g.creator) return;
    Node& t = _nodes[target];
    const bool isMember = members.count(t.account) > 0;
    // Only a member who holds the group as its own can leave it (an addition may still travel).
    const auto own = t.up ? groupsOf(t) : decltype(groupsOf(t)){};
    const bool holdsIt = own.count(g.id) > 0 && !own.at(g.id).removed;
    if (isMember && chance(0.5) && t.up && holdsIt) {
      leave(g.id, target);
    } else if (isMember) {
      change("group_kick", g.id, g.creator, target);
    } else {
      change("group_add", g.id, g.creator, target);
    }
  }

  // Each group change is stamped before it is asked for, once what every program printed is in:
  // a message told before then arrived before the change.
  qint64 now() {
    for (Node& node : _nodes) {
      if (node.up) {
        node.runner->pumpUntil([] { return false; }, std::chrono::milliseconds(0));
        harvest(node);
      }
    }
    return _clock.elapsed();
  }

  void leave(const std::string& group, int member) {
    Node& t = _nodes[size_t(member)];
    act(t.name + " sai do grupo " + group.substr(0, 8));
    qint64 at = now();
    const bool current = currentCopy(member, group, at);
    const Json reply = command(t, "group_leave", Json{{"group_id", group}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    if (!current) act("  (de uma cópia atrasada)");
    if (!_model.left(group, member, at, current)) act("  (sem efeito: já estava fora)");
  }

  // An admin's change: "group_add", "group_kick" or "group_promote".
  void change(const std::string& what, const std::string& group, int admin, int target) {
    Node& a = _nodes[size_t(admin)];
    if (what == "group_add" && _hostile.barred(group, target)) return;
    const char* verb = what == "group_add" ? " adiciona " : what == "group_kick" ? " remove " : " promove ";
    act(a.name + verb + _nodes[size_t(target)].name + " no grupo " + group.substr(0, 8));
    // A copy cannot be current about a member whose membership is unsure: it may still count in
    // one who left, and then an addition changes nothing there.
    qint64 at = now();
    const bool current = currentCopy(admin, group, at) && !_model.unsure(group, target, at);
    // What the admin's copy shows otherwise than the run made it: the changes it has not seen.
    std::set<int> unseen;
    if (!current && what == "group_kick") {
      const auto held = groupsOf(a);
      const auto found = held.find(group);
      for (const int i : accounts()) {
        const bool shown = found != held.end() && found->second.members.count(_nodes[size_t(i)].account) > 0;
        if (shown != _model.isMember(group, i, at)) unseen.insert(i);
      }
    }
    const Json reply = command(a, what, Json{{"group_id", group}, {"account", _nodes[size_t(target)].account}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    if (!current) act("  (de uma cópia atrasada)");
    const bool stands = what == "group_add"    ? _model.added(group, admin, target, at, current)
                        : what == "group_kick" ? _model.removed(group, admin, target, at, current, unseen)
                                               : _model.promoted(group, admin, target, at, current);
    if (!stands) act("  (sem efeito no modelo)");
  }

  // Whether a change the account makes now is current: by the run's own record its device took
  // every change sent to it, and its copy shows what the run's changes made. A copy that differs
  // once it took them all, while no change from a lagging copy is unsettled, or while none of the
  // changes can still be on its way to it, went wrong: the difference is a fault, not a lag to
  // excuse. A change told as taken may still be on its way into the copy: it is given a while,
  // and the change is stamped anew after it.
  bool currentCopy(int account, const std::string& group, qint64& at) {
    const bool caughtUp = _model.caughtUp(group, account, at);
    if (holdsAsModelled(account, group)) return caughtUp;
    if (caughtUp ? _model.lagging(group, at) : _model.mayLag(group, account, at)) return false;
    if (eventually([&] { return holdsAsModelled(account, group); }, std::chrono::seconds(30))) {
      at = now();
      return _model.caughtUp(group, account, at);
    }
    const auto held = groupsOf(_nodes[size_t(account)]);
    const auto found = held.find(group);
    const std::string shown = found == held.end()    ? "-"
                              : found->second.removed ? "removido"
                                                      : names(accountsOf(found->second.members)) + "|adm " +
                                                            names(accountsOf(found->second.admins));
    failure("a cópia de " + _nodes[size_t(account)].name + " do grupo " + group.substr(0, 8) + " {" + shown +
            "} difere da execução {" + names(_model.members(group)) + "|adm " + names(_model.admins(group)) +
            (caughtUp ? "} depois de receber todas as mudanças" : "} sem mudança a caminho"));
    return false;
  }

  // The accounts a group can hold: a, b, c, and e when it plays.
  std::vector<int> accounts() const {
    std::vector<int> out = {0, 1, 2};
    if (withStranger()) out.push_back(kStranger);
    return out;
  }

  int indexOf(const std::string& account) const {
    for (const int i : accounts()) {
      if (_nodes[size_t(i)].account == account) return i;
    }
    return -1;
  }

  // Group actions of the second mix: a second admin, changes made by it (the creator among those
  // it may remove), members added back, and e, who is only a's contact, added by a, writing to
  // the others, leaving, killed and started again. An admin acts only when its copy is the one the run's changes made:
  // the run leaves two admins' unseen changes to each other alone, as it cannot tell which one
  // every device orders first.
  void extraGroupAction() {
    if (_groups.empty()) return;
    const GroupModel& g = _groups[size_t(pick(_extra, int(_groups.size())))];
    const int roll = pick(_extra, 100);
    if (roll >= 92 && withStranger()) {
      Node& e = _nodes[kStranger];
      if (!e.up) {
        act("e volta");
        return restart(e);
      }
      act("e morre (SIGKILL)");
      return kill(e);
    }
    if (roll < 25 && withStranger()) {
      Node& e = _nodes[kStranger];
      if (!e.up || !_model.isMember(g.id, kStranger, now())) return;
      const auto held = groupsOf(e);
      const auto found = held.find(g.id);
      if (found == held.end() || found->second.removed) return;
      if (chance(_extra, 0.2)) return leave(g.id, kStranger);
      return groupSendAs(kStranger, g.id, found->second.members);
    }
    std::vector<int> admins;
    for (const int i : _model.admins(g.id)) {
      if (_nodes[size_t(i)].up && holdsAsModelled(i, g.id)) admins.push_back(i);
    }
    if (admins.empty()) return;
    const int admin = admins[size_t(pick(_extra, int(admins.size())))];
    std::vector<int> targets;
    const qint64 at = now();
    for (const int i : accounts()) {
      // An invitation goes to a contact: e and a have each other alone.
      const bool contacts = (i == kStranger) == (admin == kStranger) || i == 0 || admin == 0;
      if (i != admin && (contacts || _model.isMember(g.id, i, at))) targets.push_back(i);
    }
    if (targets.empty()) return;
    const int target = targets[size_t(pick(_extra, int(targets.size())))];
    if (!_model.isMember(g.id, target, at)) return change("group_add", g.id, admin, target);
    if (!_model.isAdmin(g.id, target, at) && chance(_extra, 0.5)) return change("group_promote", g.id, admin, target);
    change("group_kick", g.id, admin, target);
  }

  // Whether the account's copy of the group holds the members and admins the run's changes made.
  bool holdsAsModelled(int account, const std::string& group) {
    const Json reply = command(_nodes[size_t(account)], "groups");
    for (const Json& held : reply.value("groups", Json::array())) {
      if (held.value("id", std::string()) != group) continue;
      return !held.value("removed", false) &&
             _model.asModelled(group, Holding{accountsOf(held.value("members", Json::array())),
                                              accountsOf(held.value("admins", Json::array()))});
    }
    return false;
  }

  std::set<int> accountsOf(const Json& keys) const {
    std::set<int> out;
    for (const Json& key : keys) out.insert(key.is_string() ? indexOf(key.get<std::string>()) : -1);
    return out;
  }

  void groupSend() {
    if (_groups.empty()) return;
    const GroupModel& g = _groups[size_t(pick(int(_groups.size())))];
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int s = up[pick(int(up.size()))];
    const auto held = groupsOf(_nodes[s]);
    const auto found = held.find(g.id);
    if (found == held.end() || found->second.removed) return;
    groupSendAs(s, g.id, found->second.members, text());
  }

  void groupSendAs(int s, const std::string& group, const std::set<std::string>& view, std::string body = {}) {
    if (body.empty()) body = "t" + std::to_string(_extra() % 1000000);
    act(_nodes[size_t(s)].name + " escreve \"" + body + "\" no grupo " + group.substr(0, 8));
    const Json reply = command(_nodes[size_t(s)], "group_send", Json{{"group_id", group}, {"text", body}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    act("  " + reply.value("message_id", std::string()));
    SentMessage m;
    m.id = reply.value("message_id", std::string());
    m.sender = s;
    m.from = _nodes[size_t(s)].account;
    m.group = group;
    m.view = view;
    m.at = _clock.elapsed();
    _sent.push_back(m);
  }

  void pairOrRevoke() {
    Node& a = _nodes[0];
    Node& d = _nodes[3];
    if (!a.up || !d.up || _awaitingNotice) return;
    if (dRunsA()) {
      act("a revoga o aparelho d");
      const qint64 at = now();
      const Json reply = command(a, "revoke", Json{{"device_id", d.deviceId}});
      if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
      _model.revoked(at);
      // Without the relay d learns it once the relay is back (the direct path is off here).
      _awaitingNotice = true;
      _noticeBase = {d.lifetime, d.runner->eventsNamed("notice").size()};
      if (_relayUp) awaitRevocation(std::chrono::seconds(60));
      return;
    }
    act("d pede para entrar na conta de a");
    const Json offer = command(a, "pair_offer");
    if (!offer.value("ok", false)) return act("  sem oferta: " + offer.dump());
    const Json join = command(d, "pair_join", Json{{"offer", offer["offer"]}});
    if (!join.value("ok", false)) return act("  pedido recusado: " + join.dump());
    const Json request = command(a, "wait", Json{{"event", "pairing"}, {"where", Json{{"name", "pair_request"}}}, {"timeout_ms", 30000}},
                                 std::chrono::seconds(40));
    if (!request.value("ok", false)) {
      command(a, "pair_cancel");
      command(d, "pair_cancel");
      return act("  o pedido não chegou");
    }
    const qint64 approving = now();
    const Json approved = command(a, "pair_approve");
    if (!approved.value("ok", false)) {
      command(d, "pair_cancel");
      return act("  aprovação falhou: " + approved.dump());
    }
    _approvals.push_back(approving);
    const Json joined = command(d, "wait", Json{{"event", "pairing"}, {"where", Json{{"name", "join_ok"}}}, {"timeout_ms", 60000}},
                                std::chrono::seconds(70));
    if (!joined.value("ok", false)) return failure("d não entrou na conta aprovada: " + joined.dump());
    eventually([&] {
      refreshWho(d);
      return d.account == a.account;
    });
    if (!dRunsA()) return failure("d não roda a conta de a depois de entrar");
    _pairings.push_back(_clock.elapsed());
    act("  d roda a conta de a");
  }

  // Until d reports the revocation it is still a's device to everyone who has not heard.
  void awaitRevocation(std::chrono::milliseconds patience) {
    Node& d = _nodes[3];
    if (!_awaitingNotice || !d.up) return;
    const size_t base = _noticeBase.first == d.lifetime ? _noticeBase.second : 0;
    if (!d.runner->pumpUntil([&] { return d.runner->eventsNamed("notice").size() > base; }, patience)) {
      return failure("d não soube que foi revogado");
    }
    harvest(d);
    _awaitingNotice = false;
    _revokedAt = _clock.elapsed();
    _revocations.push_back(*_revokedAt);
    act("  d foi revogado");
    // The next session starts after the notice: another account of d's, or none when a's was
    // its only one (it then waits to be set up, and has no account to tell).
    int accountless = 0;
    eventually([&] {
      const Json who = command(d, "whoami");
      if (!who.value("ok", false)) return ++accountless >= 20;
      accountless = 0;
      d.account = who.value("account", std::string());
      d.deviceId = who.value("device_id", std::string());
      return d.account != _nodes[0].account;
    });
    if (accountless >= 20) {
      d.account.clear();
      d.deviceId.clear();
    }
  }

  // The fourth mix: a's devices under pressure. a or d is killed or started again, or d is linked
  // or revoked; about half the links and revocations have a kill in their middle.
  void deviceAction() {
    Node& a = _nodes[0];
    Node& d = _nodes[3];
    const int roll = pick(_devices, 100);
    if (roll < 30) {
      Node& node = chance(_devices, 0.5) ? a : d;
      if (!node.up) {
        act(node.name + " volta");
        return restart(node);
      }
      act(node.name + " morre (SIGKILL)");
      return kill(node);
    }
    // While d runs a's account, most actions change what the two devices wrote, so that their
    // copies have edits and deletions to agree on before the next revocation.
    if (roll < 65 && dRunsA() && !_awaitingNotice) {
      const int node = chance(_devices, 0.5) ? 0 : kSpare;
      if (_nodes[size_t(node)].up) changeOwn(node);
      return;
    }
    const int cut = chance(_devices, 0.5) ? pick(_devices, 4) : -1;
    for (Node* node : {&a, &d}) {
      if (!node->up && _failures.empty()) {
        act(node->name + " volta");
        restart(*node);
      }
    }
    if (!_failures.empty() || !a.up || !d.up) return;
    if (_awaitingNotice) {
      if (_relayUp) awaitRevocation(std::chrono::seconds(60));
      return;
    }
    if (dRunsA()) return revokeCut(cut);
    linkCut(cut);
  }

  // One of a's devices edits, or deletes for everyone, a one-to-one message it wrote since d
  // joined (one both devices hold): the change must end shown at every device of both accounts.
  void changeOwn(int node) {
    std::vector<SentMessage*> mine;
    for (SentMessage& m : _sent) {
      if (m.sender == node && m.group.empty() && !m.deletedForEveryone && !_pairings.empty() && m.at > _pairings.back()) {
        mine.push_back(&m);
      }
    }
    if (mine.empty()) return;
    SentMessage* m = mine[size_t(pick(_devices, int(mine.size())))];
    Node& n = _nodes[size_t(node)];
    const bool erase = chance(_devices, 0.3);
    const std::string body = "t" + std::to_string(_devices() % 1000000);
    act(n.name + (erase ? " apaga " + m->id + " para todos" : " edita " + m->id + " para \"" + body + "\""));
    const qint64 at = now();
    const Json reply = erase ? command(n, "delete", Json{{"conv", m->to}, {"ids", Json::array({m->id})}, {"everyone", true}})
                             : command(n, "edit", Json{{"conv", m->to}, {"message_id", m->id}, {"text", body}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    m->deletedForEveryone = m->deletedForEveryone || erase;
    m->changedAt = at;
  }

  // A revocation; with `cut` 0 or 2 d, with 1 or 3 a, is killed once a asked for it and before d
  // heard of it.
  void revokeCut(int cut) {
    Node& a = _nodes[0];
    Node& d = _nodes[3];
    act("a revoga o aparelho d");
    const qint64 at = now();
    const Json reply = command(a, "revoke", Json{{"device_id", d.deviceId}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    _model.revoked(at);
    _awaitingNotice = true;
    _noticeBase = {d.lifetime, d.runner->eventsNamed("notice").size()};
    ++_deviceCounts.revocations;
    if (cut >= 0) {
      ++_deviceCounts.cut;
      Node& victim = cut % 2 == 0 ? d : a;
      act("  " + victim.name + " morre (SIGKILL) no meio da revogação");
      return kill(victim);
    }
    if (_relayUp) awaitRevocation(std::chrono::seconds(60));
  }

  // A link of d to a's account; `cut` kills d (0) or a (1) once d asked and before a approved, or
  // d (2) or a (3) once a approved and before d joined. What a cut link ends as is seen once d is
  // back (notePairing): joined or not, both are right.
  void linkCut(int cut) {
    Node& a = _nodes[0];
    Node& d = _nodes[3];
    if (d.account.empty()) {
      // Revoked, d wiped a's account, its only one: it is set up again as it was at the start, an
      // account of its own that no one knows, to be linked again.
      act("d cria uma conta sua");
      const Json made = command(d, "create_account", Json{{"name", d.name}});
      if (!made.value("ok", false)) return act("  recusado: " + made.dump());
      refreshWho(d);
    }
    act("d pede para entrar na conta de a");
    const Json offer = command(a, "pair_offer");
    if (!offer.value("ok", false)) return act("  sem oferta: " + offer.dump());
    const Json join = command(d, "pair_join", Json{{"offer", offer["offer"]}});
    if (!join.value("ok", false)) return act("  pedido recusado: " + join.dump());
    ++_deviceCounts.links;
    if (cut >= 0) ++_deviceCounts.cut;
    if (cut == 0 || cut == 1) {
      Node& victim = cut == 0 ? d : a;
      act("  " + victim.name + " morre (SIGKILL) antes da aprovação");
      kill(victim);
      command(cut == 0 ? a : d, "pair_cancel");
      return;
    }
    const Json request = command(a, "wait", Json{{"event", "pairing"}, {"where", Json{{"name", "pair_request"}}}, {"timeout_ms", 30000}},
                                 std::chrono::seconds(40));
    if (!request.value("ok", false)) {
      command(a, "pair_cancel");
      command(d, "pair_cancel");
      return act("  o pedido não chegou");
    }
    const qint64 approving = now();
    const Json approved = command(a, "pair_approve");
    if (!approved.value("ok", false)) {
      command(d, "pair_cancel");
      return act("  aprovação falhou: " + approved.dump());
    }
    _approvals.push_back(approving);
    if (cut == 2) {
      act("  d morre (SIGKILL) depois da aprovação");
      return kill(d);
    }
    if (cut == 3) {
      act("  a morre (SIGKILL) depois da aprovação");
      kill(a);
    }
    const Json joined = command(d, "wait", Json{{"event", "pairing"}, {"where", Json{{"name", "join_ok"}}}, {"timeout_ms", 60000}},
                                std::chrono::seconds(70));
    if (!joined.value("ok", false)) {
      if (cut < 0) return failure("d não entrou na conta aprovada: " + joined.dump());
      command(d, "pair_cancel");
      return act("  d não entrou");
    }
    eventually([&] {
      refreshWho(d);
      return d.account == a.account;
    });
    if (!dRunsA()) return failure("d não roda a conta de a depois de entrar");
    notePairing();
  }

  void blockOrUnblock() {
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int s = up[pick(int(up.size()))];
    const int other = (s + 1 + pick(2)) % 3;
    const bool blocked = _blocked.count({s, other}) > 0;
    act(_nodes[s].name + (blocked ? " desbloqueia " : " bloqueia ") + _nodes[other].name);
    // A block refuses an invitation still travelling, not one its copy has taken already.
    std::set<std::string> held;
    if (!blocked) {
      for (const auto& [id, group] : groupsOf(_nodes[s])) {
        if (!group.removed) held.insert(id);
      }
    }
    const qint64 at = now();
    const Json reply = command(_nodes[s], blocked ? "unblock" : "block", Json{{"account", _nodes[other].account}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    if (blocked) _blocked.erase({s, other});
    else _blocked.insert({s, other});
    if (!blocked) _blocks.emplace_back(s, other, at);
    _model.blockChanged(s, other, !blocked, at, held);
  }

  void ring() {
    std::vector<int> up = upAccounts();
    if (up.size() < 2) return;
    const int s = up[pick(int(up.size()))];
    int to = up[pick(int(up.size()))];
    if (to == s) return;
    act(_nodes[s].name + " liga para " + _nodes[to].name);
    const Json call = command(_nodes[s], "call", Json{{"to", _nodes[to].account}});
    if (!call.value("ok", false)) return act("  chamada não iniciada: " + call.value("error", std::string()));
    pump(pick(1500));
    if (chance(0.5) && _nodes[to].up) {
      act("  " + _nodes[to].name + " recusa");
      command(_nodes[to], "reject");
    }
    act("  " + _nodes[s].name + " desliga");
    command(_nodes[s], "hangup");
  }

  void killOrRestart() {
    std::vector<int> down;
    for (int i = 0; i < 4; ++i) {
      if (!_nodes[i].up) down.push_back(i);
    }
    if (!down.empty() && chance(0.6)) {
      Node& node = _nodes[size_t(down[pick(int(down.size()))])];
      act(node.name + " volta");
      return restart(node);
    }
    Node& node = _nodes[size_t(pick(4))];
    if (!node.up) return;
    act(node.name + " morre (SIGKILL)");
    kill(node);
  }

  void relayKillOrRestart() {
    checkAlive();
    if (!_failures.empty()) return;
    if (_relayUp) {
      act("o relay morre (SIGKILL)");
      _relay->kill();
      relayPresence(false);
      return;
    }
    act("o relay volta");
    if (!_relay->start()) return failure("o relay não voltou" + tail(_relay->logFile));
    relayPresence(true);
  }

  // ------------------------------------------------------------------------------------------
  // Quiet and checks

  void quiesce() {
    act("tudo volta e se acalma");
    if (!_relayUp) {
      if (!_relay->start()) return failure("o relay não voltou");
      relayPresence(true);
    }
    for (Node& node : _nodes) {
      if (!node.up) restart(node);
    }
    awaitRevocation(std::chrono::seconds(90));
    // Polls until every outbox is empty and three rounds in a row change nothing a device
    // holds (an outbox retries on its own back-off, which grows while the relay is away).
    std::string last;
    int quiet = 0;
    QDeadlineTimer deadline(std::chrono::seconds(240));
    while (quiet < 3 && !deadline.hasExpired()) {
      std::string now;
      bool queued = false;
      for (Node& node : _nodes) {
        command(node, "poll");
        queued = queued || command(node, "whoami").value("outbox", 0) > 0;
        now += snapshot(node);
      }
      quiet = now == last && !queued ? quiet + 1 : 0;
      last = now;
      pump(1000);
    }
    if (quiet < 3) failure("nada se acalmou em 240 s (filas ainda cheias ou mudanças sem fim)");
  }

  // What a device holds, as text: its messages with statuses, and its groups.
  std::string snapshot(Node& node) {
    std::string out;
    const Json conversations = command(node, "conversations");
    for (const Json& c : conversations.value("conversations", Json::array())) {
      const std::string key = c.value("key", std::string());
      const Json rows = command(node, "messages", Json{{"conv", key}});
      for (const Json& m : rows.value("messages", Json::array())) {
        out += key + m.value("id", std::string()) + m.value("status", std::string()) +
               m.value("text", std::string()) + (m.value("deleted", false) ? "x" : "") + ";";
      }
    }
    for (const auto& [id, held] : groupsOf(node)) {
      out += id + (held.removed ? "r" : "");
      for (const std::string& m : held.members) out += m.substr(0, 6);
      for (const std::string& m : held.admins) {
        // Appended in two steps: the optimiser misreads "*" + a temporary as an overlapping copy.
        out += '*';
        out += m.substr(0, 6);
      }
    }
    return out;
  }

  // conversation -> rows, as the device holds them now: the conversations it lists, and those it
  // keeps unlisted (with an account it blocked, or a group it is out of).
  std::map<std::string, std::vector<Json>> rowsOf(Node& node) {
    std::set<std::string> keys;
    const Json conversations = command(node, "conversations");
    for (const Json& c : conversations.value("conversations", Json::array())) keys.insert(c.value("key", std::string()));
    for (const int i : accounts()) {
      if (!_nodes[size_t(i)].account.empty()) keys.insert(_nodes[size_t(i)].account);
    }
    for (const GroupModel& g : _groups) keys.insert("group_" + g.id);
    std::map<std::string, std::vector<Json>> out;
    for (const std::string& key : keys) {
      const Json rows = command(node, "messages", Json{{"conv", key}});
      for (const Json& m : rows.value("messages", Json::array())) out[key].push_back(m);
    }
    return out;
  }

  // Each device's view of a group: "a{ab|adm a} b{removido} ...".
  std::string describe(const std::vector<std::map<std::string, HeldGroup>>& groups, const std::string& id) const {
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto found = groups[i].find(id);
      out += _nodes[i].name + "{";
      if (found == groups[i].end()) out += "-";
      else if (found->second.removed) out += "removido";
      else out += names(accountsOf(found->second.members)) + "|adm " + names(accountsOf(found->second.admins));
      out += "} ";
    }
    return out;
  }

  void note(const std::string& text) {
    if (_notes.size() < 20) _notes.push_back(text);
  }

  // Whether `node` had told of message `id` before `at` (ms of the run).
  bool receivedBefore(int node, const std::string& id, qint64 at) const {
    return std::any_of(_nodes[size_t(node)].messageEvents.begin(), _nodes[size_t(node)].messageEvents.end(),
                       [&](const auto& e) { return e.first < at && e.second.value("id", std::string()) == id; });
  }

  ArrivedBefore arrivedBefore(int node, const std::string& id) const {
    return [this, node, id](Moment at) { return receivedBefore(node, id, at); };
  }

  std::string names(const std::set<int>& accounts) const {
    std::string out;
    for (const int i : accounts) out += i >= 0 && size_t(i) < _nodes.size() ? _nodes[size_t(i)].name : "?";
    return out;
  }

  // With --plant: drops the copy from what the checks read, once.
  void plantLoss(std::vector<std::map<std::string, std::vector<Json>>>& rows, const std::string& kind, int device,
                 const std::string& conv, const std::string& id) {
    if (_options.plant != kind) return;
    auto& list = rows[size_t(device)][conv];
    const auto found = std::find_if(list.begin(), list.end(), [&](const Json& row) { return row.value("id", std::string()) == id; });
    if (found == list.end()) return;
    _options.plant.clear();
    act("(plantado) a cópia de " + id + " em " + _nodes[size_t(device)].name + " some");
    list.erase(found);
  }

  // Whether `who` blocked `whom` after a copy sent at `sentAt` could no longer be stopped: it had
  // arrived, or it was due (`due`).
  bool blockedTooLate(int who, int whom, qint64 sentAt, Moment due, const ArrivedBefore& arrived) const {
    return std::any_of(_blocks.begin(), _blocks.end(), [&](const auto& block) {
      const auto& [blocker, blocked, at] = block;
      return blocker == who && blocked == whom && at > sentAt && (at >= due || arrived(at));
    });
  }

  // Counts an excused copy by its reason; false when there is none.
  bool excused(const std::optional<std::string>& reason) {
    if (!reason) return false;
    ++_excused[*reason];
    return true;
  }

  // Whether the device deleted the message for itself (a's deletions reach d as well).
  bool deletedForMe(int device, const std::string& id) const {
    return _deletedForMe.count({device, id}) > 0 || (device == kSpare && _deletedForMe.count({0, id}) > 0);
  }

  // Whether the sender still holds its message or saw it leave. A message it lost is owed to
  // nobody only when something the run did took it: the sender was killed, or revoked, before
  // the message left, or deleted it for itself; else losing it is a fault.
  bool senderKept(const SentMessage& m, bool holds, qint64 end) {
    if (_options.plant == "late-kill-loss" && _model.wentDown(m.sender, m.at + kAtRestMs, end) &&
        !_model.wentDown(m.sender, m.at - 1, m.at + kAtRestMs)) {
      _options.plant.clear();
      act("(plantado) " + m.id + " some de " + _nodes[size_t(m.sender)].name + " sem ter saído, morto depois de guardá-la");
      holds = false;
      ++_checked;
      if (!excused(_model.excuseLostBySender(m.sender, m.sender == kSpare, m.at, end))) {
        failure(_nodes[size_t(m.sender)].name + " perdeu a sua mensagem " + m.id + " antes de enviá-la, sem ter morrido");
      }
      return false;
    }
    if (holds || m.leftAt) return true;
    ++_checked;
    if (excused(_model.excuseLostBySender(m.sender, m.sender == kSpare, m.at, end))) return false;
    if (_deletedForMe.count({m.sender, m.id})) excused("o remetente apagou para si antes de enviar");
    else failure(_nodes[size_t(m.sender)].name + " perdeu a sua mensagem " + m.id + " antes de enviá-la, sem ter morrido");
    return false;
  }

  // An edit or a deletion for everyone reaches every copy of a one-to-one message, unless a
  // block or a revocation stopped it in flight.
  void checkChange(std::vector<std::map<std::string, std::vector<Json>>>& rows, const SentMessage& m, int device,
                   const std::string& conv, bool own) {
    auto rowOf = [&](int node, const std::string& key) -> Json* {
      const auto found = rows[size_t(node)].find(key);
      if (found == rows[size_t(node)].end()) return nullptr;
      for (Json& row : found->second) {
        if (row.value("id", std::string()) == m.id) return &row;
      }
      return nullptr;
    };
    const Json* mine = rowOf(m.sender, m.to);
    Json* copy = rowOf(device, conv);
    if (!mine || !copy) return;
    const bool spare = own || device == kSpare;
    if ((_options.plant == "change" || (_options.plant == "spare-change" && spare)) && m.changedAt &&
        !mine->value("deleted", false)) {
      _options.plant.clear();
      act("(plantado) a cópia de " + m.id + " em " + _nodes[size_t(device)].name + " perde a edição");
      (*copy)["text"] = "texto plantado";
    }
    const bool deleted = mine->value("deleted", false);
    const bool same = deleted == copy->value("deleted", false) &&
                      (deleted || (mine->value("text", std::string()) == copy->value("text", std::string()) &&
                                   mine->value("edited", false) == copy->value("edited", false)));
    if (same) return;
    if (m.changedAt && !own) {
      const Route route{m.sender, device, std::nullopt};
      const std::optional<std::string> excuse = _model.excuseOneToOne(
          indexOf(m.from), m.sender == kSpare, indexOf(m.to), *m.changedAt, route, [](Moment) { return false; });
      if (excuse && excused("alteração: " + *excuse)) return;
    }
    auto show = [](const Json& row) {
      return row.value("deleted", false) ? std::string("apagada")
                                         : "\"" + row.value("text", std::string()) + "\"" + (row.value("edited", false) ? " (editada)" : "");
    };
    failure(_nodes[size_t(device)].name + " mostra " + m.id + " como " + show(*copy) + ", e " + _nodes[size_t(m.sender)].name +
            " como " + show(*mine));
  }

  void checkInvariants() {
    std::vector<std::map<std::string, std::vector<Json>>> rows;
    for (Node& node : _nodes) rows.push_back(rowsOf(node));
    auto count = [&](int node, const std::string& conv, const std::string& id) {
      int n = 0;
      const auto it = rows[size_t(node)].find(conv);
      if (it == rows[size_t(node)].end()) return 0;
      for (const Json& m : it->second) n += m.value("id", std::string()) == id ? 1 : 0;
      return n;
    };

    // Nothing twice, anywhere.
    for (size_t n = 0; n < _nodes.size(); ++n) {
      for (const auto& [conv, list] : rows[n]) {
        std::set<std::string> seen;
        for (const Json& m : list) {
          if (!seen.insert(m.value("id", std::string())).second) {
            failure(_nodes[n].name + " tem " + m.value("id", std::string()) + " duas vezes em " + conv.substr(0, 14));
          }
        }
      }
    }

    // Nothing lost: one-to-one messages, at the recipient account's first device and, once d runs
    // a's account, at d for a's messages (written by a or to it) and at a for d's.
    const qint64 end = _clock.elapsed();
    // When d last finished pairing as a's device; only while d runs a's account.
    const bool isPaired = dRunsA() && !_pairings.empty();
    const qint64 paired = isPaired ? _pairings.back() : 0;
    for (const SentMessage& m : _sent) {
      if (!m.group.empty()) continue;
      const int receiver = indexOf(m.to);
      const int senderAccount = indexOf(m.from);
      if (receiver < 0 || senderAccount < 0) continue;
      if (!senderKept(m, count(m.sender, m.to, m.id) > 0, end)) continue;
      std::vector<int> devices = {receiver};
      if (isPaired && m.at > paired) {
        if (receiver == 0) devices.push_back(kSpare);
        if (senderAccount == 0) devices.push_back(m.sender == kSpare ? 0 : kSpare);
      }
      for (const int device : devices) {
        // A copy at the sender's other device is its own: no block or revocation stops it.
        const bool own = senderAccount == 0 && device != receiver;
        const std::string conv = own ? m.to : m.from;
        ++_checked;
        if (deletedForMe(device, m.id)) {
          excused("apagada para si");
          continue;
        }
        const Route route{m.sender, device, m.leftAt};
        if (!own && excused(_model.excuseOneToOne(senderAccount, m.sender == kSpare, receiver, m.at, route,
                                                  arrivedBefore(device, m.id)))) {
          continue;
        }
        plantLoss(rows, own || device == kSpare ? "spare-loss" : "loss", device, conv, m.id);
        if (!own && blockedTooLate(receiver, senderAccount, m.at, _model.deadline(route, m.at), arrivedBefore(device, m.id))) {
          plantLoss(rows, "late-block-loss", device, conv, m.id);
        }
        const int n = count(device, conv, m.id);
        if (n != 1) {
          failure("mensagem " + m.id + " de " + _nodes[size_t(m.sender)].name + " para " + _nodes[size_t(receiver)].name +
                  " chegou " + std::to_string(n) + " vezes a " + _nodes[size_t(device)].name);
          continue;
        }
        checkChange(rows, m, device, conv, own);
      }
    }

    // Statuses move forward within a life of each device, and what it holds is no older than
    // what its last life told.
    for (size_t n = 0; n < _nodes.size(); ++n) {
      std::map<std::pair<int, std::string>, int> seen;  // (lifetime, id) -> rank
      std::map<std::string, int> lastLife;              // id -> rank in the last life
      for (const auto& [life, event] : _nodes[n].events) {
        if (event.value("event", std::string()) != "status") continue;
        const std::string id = event.value("id", std::string());
        const int rank = statusRank(event.value("status", std::string()));
        auto& before = seen[{life, id}];
        if (rank < before) {
          failure(_nodes[n].name + ": status de " + id + " voltou para " + event.value("status", std::string()));
        }
        before = std::max(before, rank);
        if (life == _nodes[n].lifetime) lastLife[id] = std::max(lastLife[id], rank);
      }
      for (const auto& [conv, list] : rows[n]) {
        for (const Json& m : list) {
          const auto told = lastLife.find(m.value("id", std::string()));
          if (m.value("mine", false) && told != lastLife.end() &&
              statusRank(m.value("status", std::string())) < told->second) {
            failure(_nodes[n].name + ": " + m.value("id", std::string()) + " guarda um status anterior ao informado");
          }
        }
      }
    }

    // Groups: every member, and a's second device while it runs a's account, holds the members
    // and admins the run's changes made; one that is out does not hold the group as a member.
    std::vector<std::map<std::string, HeldGroup>> groups(_nodes.size());
    for (const int i : accounts()) groups[size_t(i)] = groupsOf(_nodes[size_t(i)]);
    if (dRunsA()) groups[kSpare] = groupsOf(_nodes[kSpare]);
    const std::string aAccount = _nodes[0].account;
    for (const GroupModel& g : _groups) {
      if (!_model.knows(g.id)) failure("o grupo " + g.id.substr(0, 8) + " não está no registro da execução");
      const std::set<int> members = _model.members(g.id);
      const std::set<int> admins = _model.admins(g.id);
      const std::set<int> unsure = _model.unsure(g.id);
      const std::string expected = " (esperado {" + names(members) + "|adm " + names(admins) + "}" +
                                   (unsure.empty() ? "" : ", incerto " + names(unsure)) + ": " + describe(groups, g.id) + ")";
      auto copyOf = [&](size_t n) -> std::optional<Holding> {
        const auto found = groups[n].find(g.id);
        if (found == groups[n].end() || found->second.removed) return std::nullopt;
        return Holding{accountsOf(found->second.members), accountsOf(found->second.admins)};
      };
      std::map<int, std::optional<Holding>> held;
      for (const int i : accounts()) {
        if (indexOf(_nodes[size_t(i)].account) == i) held[i] = copyOf(size_t(i));
      }
      for (const GroupFault& fault : _model.groupFaults(g.id, held, end)) {
        failure(_nodes[size_t(fault.account)].name + " " + fault.what + " no grupo " + g.id.substr(0, 8) + expected);
      }
      // d's copy is a's: the same as every holder's. It is not required to hold a group it did not
      // hear of.
      const std::optional<Holding> spare = dRunsA() ? copyOf(kSpare) : std::nullopt;
      if (spare) {
        std::optional<Holding> agreed;
        for (const auto& [account, copy] : held) {
          if (copy && !agreed) agreed = copy;
        }
        if ((agreed && *agreed != *spare) || !_model.asModelled(g.id, *spare) ||
            (!members.count(0) && !unsure.count(0))) {
          failure("d tem outros membros no grupo " + g.id.substr(0, 8) + expected);
        }
      }
      // Group messages reach every member the sender listed, and d when it holds the group, unless
      // its membership or the sender's stopped them; one out of the group when a message was sent
      // never reads it.
      const std::string conv = "group_" + g.id;
      for (const SentMessage& m : _sent) {
        if (m.group != g.id) continue;
        if (!senderKept(m, count(m.sender, conv, m.id) > 0, end)) continue;
        for (const int i : accounts()) {
          if (i == m.sender) continue;
          if (!m.view.count(_nodes[size_t(i)].account)) {
            if (count(i, conv, m.id) > 0 && _model.mustNotRead(g.id, i, m.at)) {
              failure(_nodes[size_t(i)].name + " leu " + m.id + " do grupo " + g.id.substr(0, 8) + ", enviada quando estava fora dele");
            }
            continue;
          }
          ++_checked;
          if (excused(_model.excuseGroup(g.id, m.sender, i, m.at, Route{m.sender, i, m.leftAt}, arrivedBefore(i, m.id)))) {
            continue;
          }
          plantLoss(rows, "group-loss", i, conv, m.id);
          if (blockedTooLate(i, indexOf(m.from), m.at, _model.deadline(Route{m.sender, i, m.leftAt}, m.at), arrivedBefore(i, m.id))) {
            plantLoss(rows, "late-block-loss", i, conv, m.id);
          }
          const int n = count(i, conv, m.id);
          if (n != 1) {
            failure("mensagem de grupo " + m.id + " de " + _nodes[size_t(m.sender)].name + " chegou " +
                    std::to_string(n) + " vezes a " + _nodes[size_t(i)].name + expected);
          }
        }
        if (spare && isPaired && m.at > paired && (m.sender == 0 || m.view.count(aAccount))) {
          ++_checked;
          if (excused(_model.excuseGroup(g.id, m.sender, 0, m.at, Route{m.sender, kSpare, m.leftAt}, arrivedBefore(kSpare, m.id)))) {
            continue;
          }
          if (const int n = count(kSpare, conv, m.id); n != 1) {
            failure("mensagem de grupo " + m.id + " de " + _nodes[size_t(m.sender)].name + " chegou " + std::to_string(n) +
                    " vezes a d" + expected);
          }
        }
      }
    }
    if (_options.mix >= 3) {
      std::vector<GroupLetter> letters;
      for (const SentMessage& m : _sent) {
        if (!m.group.empty()) letters.push_back(GroupLetter{m.id, m.group, m.sender, m.view, m.at});
      }
      _hostile.check(letters, _options.plant);
    }
    for (const qint64 revoked : _revocations) {
      // Until d is linked again, if ever.
      qint64 until = std::numeric_limits<qint64>::max();
      for (const auto* linked : {&_pairings, &_approvals}) {
        for (const qint64 paired : *linked) {
          if (paired > revoked) until = std::min(until, paired);
        }
      }
      const std::string a = _nodes[0].account;
      std::set<std::string> after;
      for (const SentMessage& m : _sent) {
        const bool ofA = m.from == a || m.to == a || (!m.group.empty() && m.view.count(a));
        if (m.at > revoked && m.at < until && ofA && m.sender != kSpare) after.insert(m.id);
      }
      for (const auto& [at, event] : _nodes[kSpare].messageEvents) {
        if (at > revoked && at < until && after.count(event.value("id", std::string()))) {
          failure("d, revogado, leu " + event.value("id", std::string()));
        }
      }
    }
  }

  // Sanitizer findings in every program's log, each told once, with the log's end.
  void checkLogs() {
    std::vector<std::pair<std::string, QString>> logs;
    for (const Node& node : _nodes) logs.emplace_back("o par " + node.name, node.runner->logPath());
    if (_relay) logs.emplace_back("o relay", _relay->logFile);
    for (const auto& [who, path] : logs) {
      QFile log(path);
      if (!log.open(QIODevice::ReadOnly)) continue;
      const std::string text = log.readAll().toStdString();
      if (const std::optional<std::size_t> at = sanitizerSign(text)) {
        failure(who + " registrou: " + text.substr(*at, 4000));
      }
    }
  }

  quint64 _seed;
  int _steps;
  std::mt19937_64 _random;
  std::mt19937_64 _extra;
  std::mt19937_64 _devices;  // the fourth mix's actions on a's devices
  bool _keep;
  Options _options;
  Namespaces _network;
  RunModel _model;
  Clock _clock;
  QTemporaryDir _dir;
  std::unique_ptr<RelayRunner> _relay;
  bool _relayUp = false;
  std::vector<Node> _nodes;
  std::vector<SentMessage> _sent;
  std::vector<GroupModel> _groups;
  std::set<std::pair<int, std::string>> _deletedForMe;
  std::set<std::pair<int, int>> _blocked;
  std::optional<qint64> _revokedAt;
  bool _awaitingNotice = false;
  std::pair<int, size_t> _noticeBase;  // d's life and notices told when the revocation was asked
  std::vector<qint64> _revocations;
  std::vector<qint64> _pairings;
  // Links approved, whether or not d was seen to finish them: from then on d may hold a's account.
  std::vector<qint64> _approvals;
  std::vector<std::tuple<int, int, qint64>> _blocks;  // (who, whom, when) of each block made
  // The fourth mix's links and revocations asked for, and those a kill cut in the middle.
  struct {
    int links = 0;
    int revocations = 0;
    int cut = 0;
  } _deviceCounts;
  std::deque<std::string> _actions;
  std::string _allActions;  // with --keep: every action, written next to the peers' logs
  std::vector<std::string> _failures;
  std::vector<std::string> _notes;  // known open faults seen, told but not counted as failures
  std::map<std::string, int> _excused;  // copies owed to nobody, by reason
  int _checked = 0;                     // copies checked at the end, excused or not
  HostileMember _hostile{_seed, hostileAccess()};

  HostileRunAccess hostileAccess() {
    HostileRunAccess run;
    run.command = [this](int node, const std::string& name, Json args) { return command(_nodes[size_t(node)], name, std::move(args)); };
    run.up = [this](int node) { return _nodes[size_t(node)].up; };
    run.account = [this](int node) { return _nodes[size_t(node)].account; };
    run.name = [this](int node) { return _nodes[size_t(node)].name; };
    run.accounts = [this] { return accounts(); };
    run.spareOfFirst = [this] { return dRunsA() ? kSpare : -1; };
    run.groups = [this] {
      std::vector<std::pair<std::string, int>> out;
      for (const GroupModel& g : _groups) out.emplace_back(g.id, g.creator);
      return out;
    };
    run.holdsAsModelled = [this](int account, const std::string& group) { return holdsAsModelled(account, group); };
    run.change = [this](const std::string& what, const std::string& group, int admin, int target) { change(what, group, admin, target); };
    run.leave = [this](const std::string& group, int member) { leave(group, member); };
    run.act = [this](const std::string& text) { act(text); };
    run.failure = [this](const std::string& text) { failure(text); };
    run.now = [this] { return now(); };
    run.model = &_model;
    return run;
  }
};

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<quint64> seeds;
  brindamel::testing::Options options;
  double minutes = 0;
  bool valid = true;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    const QString value = i + 1 < args.size() ? args[i + 1] : QString();
    if (arg == QLatin1String("--seed")) {
      seeds.push_back(value.toULongLong());
      ++i;
    } else if (arg == QLatin1String("--seeds")) {
      for (const QString& s : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) seeds.push_back(s.toULongLong());
      ++i;
    } else if (arg == QLatin1String("--steps")) {
      options.steps = value.toInt();
      ++i;
    } else if (arg == QLatin1String("--minutes")) {
      minutes = value.toDouble();
      ++i;
    } else if (arg == QLatin1String("--keep")) {
      options.keep = true;
    } else if (arg == QLatin1String("--mix")) {
      options.mix = value.toInt();
      valid = options.mix >= 1 && options.mix <= 4;
      ++i;
    } else if (arg == QLatin1String("--no-strangers")) {
      options.strangers = false;
    } else if (arg == QLatin1String("--direct")) {
      options.direct = true;
    } else if (arg == QLatin1String("--plant")) {
      options.plant = value.toStdString();
      valid = options.plant == "loss" || options.plant == "spare-loss" || options.plant == "group-loss" || options.plant == "change" ||
              options.plant == "spare-change" || options.plant == "hostile" || options.plant == "late-kill-loss" ||
              options.plant == "late-block-loss";
      ++i;
    } else if (arg == QLatin1String("--crash")) {
      const qsizetype colon = value.indexOf(QLatin1Char(':'));
      options.crashName = value.left(colon).toStdString();
      options.crashStep = value.mid(colon + 1).toInt(&valid);
      valid = valid && colon > 0;
      ++i;
    } else {
      valid = false;
    }
    if (!valid) {
      std::fprintf(stderr,
                   "Uso: random_service_test [--seed S | --seeds S1,S2] [--steps N] [--minutes M] [--keep]\n"
                   "                         [--mix 1|2|3|4] [--no-strangers] [--direct] [--crash NOME:PASSO]\n"
                   "                         [--plant loss|spare-loss|group-loss|change|spare-change|hostile|\n"
                   "                                  late-kill-loss|late-block-loss]\n");
      return 2;
    }
  }
  if (const QByteArray env = qgetenv("BRINDAMEL_RANDOM_SEED"); !env.isEmpty()) seeds = {env.toULongLong()};
  if (qEnvironmentVariable("BRINDAMEL_PEER").isEmpty() || qEnvironmentVariable("BRINDAMEL_RELAY").isEmpty()) {
    std::fprintf(stderr, "BRINDAMEL_PEER e BRINDAMEL_RELAY precisam apontar para os programas\n");
    return 2;
  }
  if (options.direct && geteuid() != 0) {
    std::printf("sem permissão para criar namespaces de rede (--direct precisa de root); pulado\n");
    return 77;
  }
  bool failed = false;
  auto runOne = [&](quint64 seed) {
    std::printf("SEED %llu START\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    brindamel::testing::RandomRun run(seed, options);
    if (!run.run()) failed = true;
    run.report();
  };
  if (minutes > 0) {
    std::random_device device;
    QDeadlineTimer deadline(qint64(minutes * 60000));
    for (quint64 seed : seeds) runOne(seed);
    while (!deadline.hasExpired()) runOne((quint64(device()) << 32) | device());
  } else {
    if (seeds.empty()) seeds = {1};
    for (quint64 seed : seeds) runOne(seed);
  }
  return failed ? 1 : 0;
}
