// A member of the random run that does not play by the rules: an admin removed from a group (or
// that left it) goes on signing changes to it with its own account key. It adds itself back,
// removes the admins that removed it and the others, promotes itself and brings keys of its own,
// stamped before and after its removal (its own epochs and counters, any of them) and with chain
// links that lie, and sends them to members of its choosing, asking them to pass them on to all.
//
// None of it may stand. Once the run is quiet: no honest device holds it as a member or an
// admin, none uses a key it made (nor, when it was removed rather than left, the key it still
// holds), no honest member wrote to it once its copy showed it out, and it reads none of those
// messages. The run never adds it back to that group: its removal is final for the run as well.
#pragma once

#include "../peer/peer_harness.h"
#include "run_model.h"

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace brindamel::testing {

// What the run lends: its programs by account number (a device's number is its account's), its
// bookkeeping, and the honest changes it makes and models.
struct HostileRunAccess {
  std::function<Json(int node, const std::string& name, Json args)> command;
  std::function<bool(int node)> up;
  std::function<std::string(int node)> account;
  std::function<std::string(int node)> name;
  std::function<std::vector<int>()> accounts;  // the accounts a group can hold
  std::function<int()> spareOfFirst;           // a's other device while it runs a's account, else -1
  std::function<std::vector<std::pair<std::string, int>>()> groups;  // (id, creator)
  std::function<bool(int account, const std::string& group)> holdsAsModelled;
  // The run's own honest changes: "group_promote" or "group_kick" by an admin, a departure.
  std::function<void(const std::string& what, const std::string& group, int admin, int target)> change;
  std::function<void(const std::string& group, int member)> leave;
  std::function<void(const std::string& text)> act;
  std::function<void(const std::string& text)> failure;
  std::function<Moment()> now;
  const RunModel* model = nullptr;
};

// A group message as the end checks see it.
struct GroupLetter {
  std::string id;
  std::string group;
  int sender;                       // node
  std::set<std::string> view;       // the sender's members when it wrote
  Moment at;
};

class HostileMember {
 public:
  HostileMember(std::uint64_t seed, HostileRunAccess run) : _random(seed ^ 0x6a09e667f3bcc909ULL), _run(std::move(run)) {}

  // Whether this step is the hostile member's; draws from a stream of its own.
  bool due() { return std::bernoulli_distribution(0.12)(_random); }
  // Signs more changes as a removed admin, or makes one first: an admin promotes a member and
  // removes it, or the member leaves.
  void play();
  // The run never adds a hostile account back to the group it was put out of.
  bool barred(const std::string& group, int account) const;
  // The end checks, once the run is quiet. `plant` "hostile": the first honest copy read lists
  // the hostile account, to show the checks catch it (then cleared).
  void check(const std::vector<GroupLetter>& letters, std::string& plant);
  // "HOSTILE <kind> <count>" lines: members made hostile, changes they signed, copies checked.
  void printCounts() const;

 private:
  struct Hostile {
    std::string group;
    int account;
    bool removed;                            // removed by an admin, rather than left
    std::int64_t outEpoch;                   // the group's epoch at the honest copies once it was out
    std::set<int> removers;
    std::set<std::string> keysMade;          // groupKeyDigest of each key it signed
    std::vector<std::string> digests;        // of the changes it signed
    std::map<int, Moment> shownOut;          // honest account -> when its copy first showed it out
  };

  void _make(const std::string& group);
  void _forge(Hostile& hostile);
  // Notes, for each running honest member, when its copy first shows the hostile account out.
  void _observe(Hostile& hostile);
  // No honest copy uses a key the hostile member made while out, nor (`itsKey`, when not empty)
  // the one it still holds.
  void _checkKeys(const Hostile& hostile, const std::vector<int>& holders, const std::string& itsKey);
  Json _groupOf(int node, const std::string& group);
  std::int64_t _epochAt(int node, const std::string& group);
  std::vector<int> _honest(const Hostile& hostile) const;
  int _pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_random); }
  bool _chance(double p) { return std::bernoulli_distribution(p)(_random); }
  std::string _randomDigest();

  std::mt19937_64 _random;
  HostileRunAccess _run;
  std::vector<Hostile> _hostiles;
  int _forged = 0;
  int _checked = 0;
  int _fallen = 0;  // hostile members whose removal fell with its signer's and who are members again
};

}  // namespace brindamel::testing
