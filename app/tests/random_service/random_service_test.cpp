// The service driven at random: three accounts (a, b, c) and a spare device (d) that is linked to
// a's account and revoked again, each a brindamel-peer program, over one relay process. A seeded
// driver sends, reads, edits and deletes messages, makes and changes groups, blocks and
// unblocks, rings and hangs up, links and revokes the spare device, kills peers and the relay
// with SIGKILL and starts them again, and waits at random. Once everything is back up and quiet
// it checks what every device holds:
//   - a message whose sender kept it (or saw it leave) reached its recipient, once;
//   - no conversation holds a message twice;
//   - the statuses of my messages only move forward;
//   - every member of a group sees the same members;
//   - a device that was revoked, or a member that was removed or left, reads nothing sent after;
//   - no program crashed or reported a sanitizer finding.
//
//   random_service_test [--seed S | --seeds S1,S2,...] [--steps N] [--minutes M] [--keep]
//
// --seed runs one seed (also BRINDAMEL_RANDOM_SEED=S), --seeds several, --minutes fresh seeds
// until the time is up. Each run prints "SEED <n> PASSED" or "SEED <n> FAILED" followed by what
// failed and the last 50 actions; the exit code is 1 when any seed failed. --keep leaves the
// run's folders in place (peer logs, every action in acoes.txt, and each program's events in
// <name>.eventos.txt).
#include "../peer/peer_harness.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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
  bool sawLeave = false;  // a status past "pending" was seen
  bool deletedForEveryone = false;
};

struct GroupModel {
  std::string id;
  int creator;
};

class RandomRun {
 public:
  RandomRun(quint64 seed, int steps, bool keep) : _seed(seed), _steps(steps), _random(seed), _keep(keep) {}

  bool run() {
    _clock.start();
    if (!_dir.isValid()) return fail("sem pasta temporária");
    _dir.setAutoRemove(!_keep);
    _relay = std::make_unique<RelayRunner>(_dir.filePath(QStringLiteral("relay")));
    if (!_relay->start()) return fail("o relay não iniciou");
    _relayUp = true;
    for (const char* name : {"a", "b", "c", "d"}) {
      Node node;
      node.name = name;
      node.runner = std::make_unique<PeerRunner>(_dir.filePath(QString::fromLatin1(name)), _relay->url());
      _nodes.push_back(std::move(node));
    }
    for (Node& node : _nodes) {
      if (node.runner->start() != QStringLiteral("needs_setup")) return fail("o par " + node.name + " não iniciou");
      node.up = true;
      node.lifetime = 1;
      const Json made = node.runner->command("create_account", Json{{"name", node.name}});
      if (!made.value("ok", false)) return fail("conta de " + node.name + ": " + made.dump());
      refreshWho(node);
    }
    // a, b and c know each other; d is nobody's contact until it runs a's account.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        const Json list = _nodes[j].runner->command("whoami").value("device_list", Json());
        const Json trusted = _nodes[i].runner->command("trust_contact", Json{{"list", list}});
        if (!trusted.value("ok", false)) return fail("contato " + _nodes[i].name + "→" + _nodes[j].name);
      }
    }
    for (int step = 0; step < _steps && _failures.empty(); ++step) {
      randomAction();
      checkAlive();
    }
    if (_failures.empty()) quiesce();
    if (_failures.empty()) checkInvariants();
    for (Node& node : _nodes) {
      if (node.up) {
        harvest(node);
        if (!node.runner->stop()) failure("o par " + node.name + " não terminou limpo (código " +
                                          std::to_string(node.runner->exitCode()) + ")");
      }
    }
    checkLogs();
    _relay->kill();
    return _failures.empty();
  }

  void report() const {
    if (_failures.empty()) {
      std::printf("SEED %llu PASSED (%d ações, %.1f s)\n", static_cast<unsigned long long>(_seed), _steps,
                  double(_clock.elapsed()) / 1000.0);
      for (const std::string& text : _notes) std::printf("  nota (em aberto): %s\n", text.c_str());
      std::fflush(stdout);
      return;
    }
    std::printf("SEED %llu FAILED\n", static_cast<unsigned long long>(_seed));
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
      if (event.value("event", std::string()) == "status") {
        for (SentMessage& m : _sent) {
          if (m.id == event.value("id", std::string()) && statusRank(event.value("status", std::string())) > 0) {
            m.sawLeave = true;
          }
        }
      }
    }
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

  void checkAlive() {
    for (Node& node : _nodes) {
      if (node.up && !node.runner->isRunning()) {
        harvest(node);
        failure("o par " + node.name + " terminou sozinho (código " + std::to_string(node.runner->exitCode()) + ")");
        node.up = false;
      }
    }
  }

  void kill(Node& node) {
    harvest(node);
    node.runner->kill();
    node.up = false;
  }

  void restart(Node& node) {
    node.harvested = 0;
    ++node.lifetime;
    const QString state = node.runner->start();
    if (&node == &_nodes[3] && state == QStringLiteral("needs_setup") && dLeftA()) {
      // Revoked, d wiped a's account, its only one: it has none to come back with.
      node.up = true;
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
    node.up = true;
    harvest(node);
    refreshWho(node);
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

  // The groups as `node` holds them: id -> (members, removed).
  std::map<std::string, std::pair<std::set<std::string>, bool>> groupsOf(Node& node) {
    std::map<std::string, std::pair<std::set<std::string>, bool>> out;
    const Json reply = command(node, "groups");
    for (const Json& g : reply.value("groups", Json::array())) {
      std::set<std::string> members;
      for (const Json& m : g.value("members", Json::array())) members.insert(m.get<std::string>());
      out[g.value("id", std::string())] = {members, g.value("removed", false)};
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
    command(_nodes[s], "edit", Json{{"conv", m->to}, {"message_id", m->id}, {"text", body}});
  }

  void deleteOne() {
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int s = up[pick(int(up.size()))];
    if (chance(0.5)) {
      SentMessage* m = ownOneToOne(s);
      if (!m) return;
      act(_nodes[s].name + " apaga " + m->id + " para todos");
      const Json reply = command(_nodes[s], "delete", Json{{"conv", m->to}, {"ids", Json::array({m->id})}, {"everyone", true}});
      if (reply.value("ok", false)) m->deletedForEveryone = true;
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
    const Json reply = command(_nodes[creator], "group_create", Json{{"name", "g" + std::to_string(_groups.size())}, {"members", members}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    _groups.push_back(GroupModel{reply.value("group_id", std::string()), creator});
    act("  grupo " + _groups.back().id.substr(0, 8));
  }

  void groupChange() {
    if (_groups.empty()) return;
    const GroupModel& g = _groups[size_t(pick(int(_groups.size())))];
    Node& admin = _nodes[g.creator];
    if (!admin.up) return;
    const auto held = groupsOf(admin);
    const auto found = held.find(g.id);
    if (found == held.end() || found->second.second) return;  // the creator left it
    const std::set<std::string>& members = found->second.first;
    const int target = pick(3);
    if (target == g.creator) return;
    Node& t = _nodes[target];
    const bool isMember = members.count(t.account) > 0;
    // Only a member who holds the group as its own can leave it (an addition may still travel).
    const auto own = t.up ? groupsOf(t) : decltype(groupsOf(t)){};
    const bool holdsIt = own.count(g.id) > 0 && !own.at(g.id).second;
    if (isMember && chance(0.5) && t.up && holdsIt) {
      act(t.name + " sai do grupo " + g.id.substr(0, 8));
      command(t, "group_leave", Json{{"group_id", g.id}});
      _leftOrKicked.push_back({target, g.id, _clock.elapsed()});
    } else if (isMember) {
      act(admin.name + " remove " + t.name + " do grupo " + g.id.substr(0, 8));
      const Json reply = command(admin, "group_kick", Json{{"group_id", g.id}, {"account", t.account}});
      if (!reply.value("ok", false)) act("  recusado: " + reply.dump());
      _leftOrKicked.push_back({target, g.id, _clock.elapsed()});
    } else {
      act(admin.name + " adiciona " + t.name + " ao grupo " + g.id.substr(0, 8));
      const Json reply = command(admin, "group_add", Json{{"group_id", g.id}, {"account", t.account}});
      if (!reply.value("ok", false)) act("  recusado: " + reply.dump());
      _added.push_back({target, g.id, _clock.elapsed()});
    }
  }

  void groupSend() {
    if (_groups.empty()) return;
    const GroupModel& g = _groups[size_t(pick(int(_groups.size())))];
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int s = up[pick(int(up.size()))];
    const auto held = groupsOf(_nodes[s]);
    const auto found = held.find(g.id);
    if (found == held.end() || found->second.second) return;
    const std::string body = text();
    act(_nodes[s].name + " escreve \"" + body + "\" no grupo " + g.id.substr(0, 8));
    const Json reply = command(_nodes[s], "group_send", Json{{"group_id", g.id}, {"text", body}});
    if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
    act("  " + reply.value("message_id", std::string()));
    SentMessage m;
    m.id = reply.value("message_id", std::string());
    m.sender = s;
    m.from = _nodes[s].account;
    m.group = g.id;
    m.view = found->second.first;
    m.at = _clock.elapsed();
    _sent.push_back(m);
  }

  void pairOrRevoke() {
    Node& a = _nodes[0];
    Node& d = _nodes[3];
    if (!a.up || !d.up || _awaitingNotice) return;
    if (dRunsA()) {
      act("a revoga o aparelho d");
      const Json reply = command(a, "revoke", Json{{"device_id", d.deviceId}});
      if (!reply.value("ok", false)) return act("  recusado: " + reply.dump());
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
    const Json approved = command(a, "pair_approve");
    if (!approved.value("ok", false)) {
      command(d, "pair_cancel");
      return act("  aprovação falhou: " + approved.dump());
    }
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

  void blockOrUnblock() {
    std::vector<int> up = upAccounts();
    if (up.empty()) return;
    const int s = up[pick(int(up.size()))];
    const int other = (s + 1 + pick(2)) % 3;
    const bool blocked = _blocked.count({s, other}) > 0;
    act(_nodes[s].name + (blocked ? " desbloqueia " : " bloqueia ") + _nodes[other].name);
    command(_nodes[s], blocked ? "unblock" : "block", Json{{"account", _nodes[other].account}});
    if (blocked) _blocked.erase({s, other});
    else _blocked.insert({s, other});
    _blockEvents.push_back({s, other, _clock.elapsed()});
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
    if (_relayUp) {
      act("o relay morre (SIGKILL)");
      _relay->kill();
      _relayUp = false;
      return;
    }
    act("o relay volta");
    if (!_relay->start()) return failure("o relay não voltou");
    _relayUp = true;
  }

  // ------------------------------------------------------------------------------------------
  // Quiet and checks

  void quiesce() {
    act("tudo volta e se acalma");
    if (!_relayUp) {
      if (!_relay->start()) return failure("o relay não voltou");
      _relayUp = true;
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
      out += id + (held.second ? "r" : "");
      for (const std::string& m : held.first) out += m.substr(0, 6);
    }
    return out;
  }

  // conversation -> rows, as the device holds them now.
  std::map<std::string, std::vector<Json>> rowsOf(Node& node) {
    std::map<std::string, std::vector<Json>> out;
    const Json conversations = command(node, "conversations");
    for (const Json& c : conversations.value("conversations", Json::array())) {
      const std::string key = c.value("key", std::string());
      const Json rows = command(node, "messages", Json{{"conv", key}});
      for (const Json& m : rows.value("messages", Json::array())) out[key].push_back(m);
    }
    return out;
  }

  // Each device's view of a group: "a{ab} b{removido} ...".
  std::string describe(const std::vector<std::map<std::string, std::pair<std::set<std::string>, bool>>>& groups,
                       const std::string& id) {
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto found = groups[i].find(id);
      out += _nodes[i].name + "{";
      if (found == groups[i].end()) out += "-";
      else if (found->second.second) out += "removido";
      else {
        for (const std::string& member : found->second.first) {
          for (const Node& node : _nodes) {
            if (node.account == member && &node != &_nodes[3]) out += node.name;
          }
        }
      }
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

  bool blockedBetween(int receiver, int sender, qint64 from) const {
    if (receiver == 3 || sender == 3) return false;
    // Blocked when sent, or blocked at any time later.
    bool blocked = false;
    for (const auto& [who, whom, at] : _blockEvents) {
      if (who != receiver || whom != sender) continue;
      if (at >= from) return true;
      blocked = !blocked;
    }
    return blocked;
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
    auto indexOf = [&](const std::string& account) {
      for (int i = 0; i < 3; ++i) {
        if (_nodes[i].account == account) return i;
      }
      return -1;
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

    // Nothing lost: one-to-one messages, at the recipient account's first device.
    for (const SentMessage& m : _sent) {
      if (!m.group.empty()) continue;
      const int receiver = indexOf(m.to);
      const int senderAccount = indexOf(m.from);
      if (receiver < 0 || senderAccount < 0) continue;
      const bool senderRevoked = m.sender == 3 && std::any_of(_revocations.begin(), _revocations.end(),
                                                               [&](qint64 at) { return at >= m.at; });
      const bool kept = count(m.sender, m.to, m.id) > 0 || m.sawLeave;
      if (!kept || senderRevoked) continue;  // never left a device that was killed right after
      if (blockedBetween(receiver, senderAccount, m.at)) continue;
      if (_deletedForMe.count({receiver, m.id})) continue;
      const int n = count(receiver, m.from, m.id);
      if (n != 1) {
        failure("mensagem " + m.id + " de " + _nodes[size_t(m.sender)].name + " para " + _nodes[size_t(receiver)].name +
                " chegou " + std::to_string(n) + " vezes");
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

    // Groups: every member holds the same members; removed members and those who left, and the
    // revoked device, read nothing sent after.
    std::vector<std::map<std::string, std::pair<std::set<std::string>, bool>>> groups;
    for (int i = 0; i < 3; ++i) groups.push_back(groupsOf(_nodes[size_t(i)]));
    for (const GroupModel& g : _groups) {
      std::optional<std::set<std::string>> agreed;
      std::set<std::string> holders;
      for (int i = 0; i < 3; ++i) {
        const auto found = groups[size_t(i)].find(g.id);
        if (found == groups[size_t(i)].end() || found->second.second) continue;
        holders.insert(_nodes[size_t(i)].account);
        if (!agreed) agreed = found->second.first;
        else if (*agreed != found->second.first) {
          failure("o grupo " + g.id.substr(0, 8) + " tem outros membros em " + _nodes[size_t(i)].name + ": " +
                  describe(groups, g.id));
        }
      }
      if (agreed) {
        for (const std::string& member : *agreed) {
          // An invitation from someone I blocked is refused without a word: its group lists me.
          const int index = indexOf(member);
          const bool refused = index >= 0 && std::any_of(_blockEvents.begin(), _blockEvents.end(), [&](const auto& e) {
            return std::get<0>(e) == index && std::get<1>(e) == g.creator;
          });
          if (index >= 0 && !holders.count(member) && !refused) {
            failure("o grupo " + g.id.substr(0, 8) + " lista " + _nodes[size_t(indexOf(member))].name +
                    ", que não o tem como membro: " + describe(groups, g.id));
          }
        }
      }
      // Group messages reach every member the sender listed who stayed a member throughout.
      for (const SentMessage& m : _sent) {
        if (m.group != g.id) continue;
        for (int i = 0; i < 3; ++i) {
          const std::string& account = _nodes[size_t(i)].account;
          if (i == m.sender || !m.view.count(account) || !holders.count(account)) continue;
          const bool changed = std::any_of(_leftOrKicked.begin(), _leftOrKicked.end(), [&](const auto& e) {
            return std::get<0>(e) == i && std::get<1>(e) == g.id;
          });
          // A sender removed before it learned so writes to a group that no longer has it.
          const bool senderRemoved = std::any_of(_leftOrKicked.begin(), _leftOrKicked.end(), [&](const auto& e) {
            return std::get<0>(e) == m.sender && std::get<1>(e) == g.id && std::get<2>(e) < m.at;
          });
          // A sender removed after sending, before its message reached this member, is refused
          // from then on: the member cannot tell a late message from one written after the removal.
          const bool overtakenByRemoval = std::any_of(_leftOrKicked.begin(), _leftOrKicked.end(), [&](const auto& e) {
            return std::get<0>(e) == m.sender && std::get<1>(e) == g.id && std::get<2>(e) >= m.at &&
                   !receivedBefore(i, m.id, std::get<2>(e));
          });
          const bool senderKept = count(m.sender, "group_" + g.id, m.id) > 0;
          if (changed || senderRemoved || overtakenByRemoval || !senderKept) continue;
          const int n = count(i, "group_" + g.id, m.id);
          if (n != 1) {
            failure("mensagem de grupo " + m.id + " de " + _nodes[size_t(m.sender)].name + " chegou " +
                    std::to_string(n) + " vezes a " + _nodes[size_t(i)].name + ": " + describe(groups, g.id));
          }
        }
      }
    }
    for (const auto& [who, groupId, at] : _leftOrKicked) {
      const bool readded = std::any_of(_added.begin(), _added.end(), [&, w = who, gid = groupId, t = at](const auto& e) {
        return std::get<0>(e) == w && std::get<1>(e) == gid && std::get<2>(e) > t;
      });
      if (readded) continue;
      for (const SentMessage& m : _sent) {
        if (m.group != groupId || m.view.count(_nodes[size_t(who)].account) || m.sender == who) continue;
        if (count(who, "group_" + groupId, m.id) > 0) {
          failure(_nodes[size_t(who)].name + " leu " + m.id + " do grupo " + groupId.substr(0, 8) + " depois de sair dele");
        }
      }
    }
    for (const qint64 revoked : _revocations) {
      // Until d is linked again, if ever.
      qint64 until = std::numeric_limits<qint64>::max();
      for (const qint64 paired : _pairings) {
        if (paired > revoked) until = std::min(until, paired);
      }
      const std::string a = _nodes[0].account;
      std::set<std::string> after;
      for (const SentMessage& m : _sent) {
        const bool ofA = m.from == a || m.to == a || (!m.group.empty() && m.view.count(a));
        if (m.at > revoked && m.at < until && ofA && m.sender != 3) after.insert(m.id);
      }
      for (const auto& [at, event] : _nodes[3].messageEvents) {
        if (at > revoked && at < until && after.count(event.value("id", std::string()))) {
          failure("d, revogado, leu " + event.value("id", std::string()));
        }
      }
    }
  }

  void checkLogs() {
    for (const Node& node : _nodes) {
      QFile log(_dir.filePath(QString::fromStdString(node.name)) + QStringLiteral(".log"));
      if (!log.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = log.readAll();
      for (const char* sign : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "QML TypeError"}) {
        const qsizetype at = text.indexOf(sign);
        if (at >= 0) {
          failure("o par " + node.name + " registrou: " + text.mid(at, 300).toStdString());
        }
      }
    }
  }

  quint64 _seed;
  int _steps;
  std::mt19937_64 _random;
  bool _keep;
  Clock _clock;
  QTemporaryDir _dir;
  std::unique_ptr<RelayRunner> _relay;
  bool _relayUp = false;
  std::vector<Node> _nodes;
  std::vector<SentMessage> _sent;
  std::vector<GroupModel> _groups;
  std::set<std::pair<int, std::string>> _deletedForMe;
  std::set<std::pair<int, int>> _blocked;
  std::vector<std::tuple<int, int, qint64>> _blockEvents;
  std::vector<std::tuple<int, std::string, qint64>> _leftOrKicked;
  std::vector<std::tuple<int, std::string, qint64>> _added;
  std::optional<qint64> _revokedAt;
  bool _awaitingNotice = false;
  std::pair<int, size_t> _noticeBase;  // d's life and notices told when the revocation was asked
  std::vector<qint64> _revocations;
  std::vector<qint64> _pairings;
  std::deque<std::string> _actions;
  std::string _allActions;  // with --keep: every action, written next to the peers' logs
  std::vector<std::string> _failures;
  std::vector<std::string> _notes;  // known open faults seen, told but not counted as failures
};

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<quint64> seeds;
  int steps = 80;
  double minutes = 0;
  bool keep = false;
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
      steps = value.toInt();
      ++i;
    } else if (arg == QLatin1String("--minutes")) {
      minutes = value.toDouble();
      ++i;
    } else if (arg == QLatin1String("--keep")) {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "Uso: random_service_test [--seed S | --seeds S1,S2] [--steps N] [--minutes M] [--keep]\n");
      return 2;
    }
  }
  if (const QByteArray env = qgetenv("BRINDAMEL_RANDOM_SEED"); !env.isEmpty()) seeds = {env.toULongLong()};
  if (qEnvironmentVariable("BRINDAMEL_PEER").isEmpty() || qEnvironmentVariable("BRINDAMEL_RELAY").isEmpty()) {
    std::fprintf(stderr, "BRINDAMEL_PEER e BRINDAMEL_RELAY precisam apontar para os programas\n");
    return 2;
  }
  bool failed = false;
  auto runOne = [&](quint64 seed) {
    std::printf("SEED %llu START\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    brindamel::testing::RandomRun run(seed, steps, keep);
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
