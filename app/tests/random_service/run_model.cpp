/*
 * Records a run's group changes, blocks, revocations and device starts as timelines, then answers
 * from them who should hold a group and why a message may be missing. After a group's creation, a
 * change goes first through _record, which notes whom it was sent to, then through _join or _leave
 * if membership moves, and last through _doubt when the actor's copy lagged. Questions about a
 * moment look up the entry in force then, while the final checks read the last entry of each line.
 * The excuses and the lag checks rest on deadline, which turns the presence record into the latest
 * moment a copy may arrive. Timelines are not sorted here, so callers must tell events in time
 * order.
 */
#include "run_model.h"

#include <algorithm>
#include <limits>

namespace brindamel::testing {

// Stops at the first later entry, so it relies on the line being in time order. Of several entries
// at one moment the last told wins: (100, false) then (100, true) gives true at 100. An empty
// line, or a moment before the first entry, gives false.
bool RunModel::valueAt(const Timeline& line, Moment at) {
  bool value = false;
  for (const auto& [when, now] : line) {
    if (when > at) break;
    value = now;
  }
  return value;
}

bool RunModel::valueAt(const std::map<int, Timeline>& lines, int account, Moment at) {
  const auto found = lines.find(account);
  return found != lines.end() && valueAt(found->second, at);
}

// Looks for an entry with that value, not for a change of value, so an entry that repeats the
// state already in force counts too. An entry exactly at `from` does not: callers test that moment
// with valueAt.
std::optional<Moment> RunModel::turnsAfter(const Timeline& line, Moment from, bool value) {
  for (const auto& [when, now] : line) {
    if (when > from && now == value) return when;
  }
  return std::nullopt;
}

const RunModel::Group* RunModel::_group(const std::string& id) const {
  const auto found = _groups.find(id);
  return found == _groups.end() ? nullptr : &found->second;
}

// Joining settles both doubts. A caller whose actor lagged must call _doubt after this, so that
// its `true` at the same moment is the later entry and wins. The invitation is kept apart from the
// membership because declined needs to know who sent it.
void RunModel::_join(Group& group, int actor, int member, Moment at) {
  group.changedBy[member].push_back({at, actor, false});
  group.member[member].emplace_back(at, true);
  group.unsure[member].emplace_back(at, false);
  group.adminUnsure[member].emplace_back(at, false);
  group.invitations[member].push_back({at, actor});
}

void RunModel::_leave(Group& group, int actor, int member, Moment at) {
  group.changedBy[member].push_back({at, actor, false});
  group.member[member].emplace_back(at, false);
  group.unsure[member].emplace_back(at, false);
  group.adminUnsure[member].emplace_back(at, false);
  // The role ends with the membership, so an admin who is added again comes back as a plain
  // member. The line gets an entry only if the member was an admin.
  if (valueAt(group.admin, member, at)) group.admin[member].emplace_back(at, false);
}

// Must run before _join or _leave, as the receivers are those who were members before the change.
// With members 1, 2 and 3, when 1 adds 4 the change goes to 2, 3 and 4, with 4 invited. It is
// recorded even if the change then does not stand, because the devices were still sent it.
void RunModel::_record(Group& group, int actor, std::optional<int> target, bool invites, bool promotion, Moment at,
                       bool current) {
  Change change{at, actor, promotion};
  for (const auto& [account, line] : group.member) {
    if (account != actor && valueAt(line, at)) change.to.insert(account);
  }
  // The target may be outside the group, as a newcomer is, so the loop over members does not cover
  // it.
  if (target && *target != actor) {
    change.to.insert(*target);
    if (invites) change.invited.insert(*target);
  }
  group.changes.push_back(std::move(change));
  if (!current) return;
  for (Window& window : group.windows) {
    // A window opened at this very moment stays open, and one already closed keeps its earlier
    // end.
    if (window.from < at && window.to > at) window.to = at;
  }
}

void RunModel::created(const std::string& id, int creator, const std::set<int>& invited, Moment at) {
  Group& group = _groups[id];
  // Only the invited receive the creation, each as an invitation. The creator is skipped here and
  // below even if listed, so it neither sends itself a change nor gets an invitation.
  Change creation{at, creator, false};
  for (const int member : invited) {
    if (member == creator) continue;
    creation.to.insert(member);
    creation.invited.insert(member);
  }
  group.changes.push_back(std::move(creation));
  group.member[creator].emplace_back(at, true);
  group.admin[creator].emplace_back(at, true);
  for (const int member : invited) {
    if (member != creator) _join(group, creator, member, at);
  }
}

// Appends after whatever the change itself wrote at `at`, so the doubt is the value in force from
// that moment. An unknown group is ignored.
void RunModel::_doubt(const std::string& id, int member, Moment at, Doubt doubt) {
  const auto found = _groups.find(id);
  if (found == _groups.end()) return;
  Group& group = found->second;
  (doubt == Doubt::membership ? group.unsure : group.adminUnsure)[member].emplace_back(at, true);
  // One removal may raise several doubts at the same moment; they share one window, whose `named`
  // set grows. The end starts at the highest moment and is brought down by the next current change
  // in _record.
  if (group.windows.empty() || group.windows.back().from != at) {
    group.windows.push_back({at, std::numeric_limits<Moment>::max(), {}});
  }
  // A promotion's doubt is about the role alone: the member's messages are owed as before.
  if (doubt == Doubt::membership) group.windows.back().named.insert(member);
}

bool RunModel::added(const std::string& id, int admin, int member, Moment at, bool current) {
  const auto found = _groups.find(id);
  if (found != _groups.end()) _record(found->second, admin, member, /*invites=*/true, false, at, current);
  bool stands = false;
  // An unsure member may be added again even if the run's line says it is in, since on some
  // devices it may be out. That addition is what settles the doubt when the actor's copy is
  // current.
  if (found != _groups.end() && isAdmin(id, admin, at) && (!isMember(id, member, at) || unsure(id, member, at))) {
    _join(found->second, admin, member, at);
    stands = true;
  }
  // Raised even when the addition does not stand by the run's order, because devices may order it
  // where the actor was still an admin.
  if (!current) _doubt(id, member, at, Doubt::membership);
  return stands;
}

bool RunModel::removed(const std::string& id, int admin, int member, Moment at, bool current,
                       const std::set<int>& unseen) {
  const auto found = _groups.find(id);
  if (found != _groups.end()) _record(found->second, admin, member, /*invites=*/false, false, at, current);
  // A second removal of one surely out changes nothing, in whatever order the devices take it;
  // one the run could not order (its signer's role already gone) may still stand somewhere.
  const bool surelyOut = found != _groups.end() && !isMember(id, member, at) && !unsure(id, member, at);
  bool stands = false;
  // Nobody removes itself this way: a departure goes through left.
  if (found != _groups.end() && admin != member && isAdmin(id, admin, at) &&
      (isMember(id, member, at) || unsure(id, member, at))) {
    if (!current) {
      // Suppose 2 removed 3, and 1, whose copy does not show that, removes 2. The last change
      // naming 3 was made by 2, so 3 becomes unsure, and as 3 is out by the run's line, the pair
      // (3, 2) goes into `fallen`. If the last change was a promotion, only the admin role is in
      // doubt.
      for (const int other : unseen) {
        const auto by = found->second.changedBy.find(other);
        if (by != found->second.changedBy.end() && !by->second.empty() && by->second.back().by == member) {
          const bool promotion = by->second.back().promotion;
          _doubt(id, other, at, promotion ? Doubt::adminRole : Doubt::membership);
          if (!promotion && !isMember(id, other, at)) found->second.fallen.insert({other, member});
        }
      }
    }
    _leave(found->second, admin, member, at);
    stands = true;
  }
  if (!current && !surelyOut) _doubt(id, member, at, Doubt::membership);
  return stands;
}

bool RunModel::left(const std::string& id, int member, Moment at, bool current) {
  const auto found = _groups.find(id);
  if (found != _groups.end()) _record(found->second, member, std::nullopt, false, false, at, current);
  if (found == _groups.end() || (!isMember(id, member, at) && !unsure(id, member, at))) return false;
  // The member is its own actor here, so changedBy names it as the one who made its last change.
  // If it is then itself removed from a lagging copy, that entry is what the `unseen` loop
  // compares with.
  _leave(found->second, member, member, at);
  if (!current) _doubt(id, member, at, Doubt::membership);
  return true;
}

bool RunModel::promoted(const std::string& id, int admin, int member, Moment at, bool current) {
  const auto found = _groups.find(id);
  if (found != _groups.end()) _record(found->second, admin, member, /*invites=*/false, true, at, current);
  bool stands = false;
  // Unlike an addition or a removal, an unsure membership does not open the way here: the run's
  // line must have the member in and not yet an admin.
  if (found != _groups.end() && isAdmin(id, admin, at) && isMember(id, member, at) && !isAdmin(id, member, at)) {
    found->second.admin[member].emplace_back(at, true);
    found->second.changedBy[member].push_back({at, admin, true});
    // A current promotion settles the role. From a lagging copy the entry is left out, as _doubt
    // below writes the opposite.
    if (current) found->second.adminUnsure[member].emplace_back(at, false);
    stands = true;
  }
  if (!current) _doubt(id, member, at, Doubt::adminRole);
  return stands;
}

// Keeps the last entry that says "in" up to `at`. The lowest moment, for an account with none,
// makes callers count every change since the group began.
Moment RunModel::_joinedAt(const Group& group, int account, Moment at) {
  Moment joined = std::numeric_limits<Moment>::min();
  if (const auto line = group.member.find(account); line != group.member.end()) {
    for (const auto& [when, in] : line->second) {
      if (when <= at && in) joined = when;
    }
  }
  return joined;
}

bool RunModel::mayLag(const std::string& id, int account, Moment at) const {
  const Group* group = _group(id);
  if (!group) return false;
  const Moment joined = _joinedAt(*group, account, at);
  return std::any_of(group->changes.begin(), group->changes.end(), [&](const Change& change) {
    // The invitation has the same moment as the join, so `>=` counts it. No leaving moment is
    // known for a change, so the sender's device must be up for the whole count of the deadline.
    return change.at >= joined && change.at <= at && change.by != account &&
           at < deadline(Route{change.by, account, std::nullopt}, change.at);
  });
}

void RunModel::tookChange(int account, int from, bool invitation, Moment at) {
  _taken[{account, from, invitation}].push_back(at);
}

// Pairs the reports with the changes across all groups, since a report does not name its group.
// Changes sent at 100 and 200 with reports at 150, 160 and 250 pair as 100 with 150 and 200 with
// 250; the report at 160 is passed over, as the second change had not been made.
std::optional<Moment> RunModel::_takenAt(const std::string& id, size_t index, int account) const {
  const Group* group = _group(id);
  if (!group || index >= group->changes.size()) return std::nullopt;
  const Change& target = group->changes[index];
  const bool invitation = target.invited.count(account) > 0;
  const auto told = _taken.find({account, target.by, invitation});
  if (told == _taken.end()) return std::nullopt;
  // Every change of its kind the actor sent the account, in the order made; each is paired with
  // the first moment told after it that no earlier one took. A copy that overtakes an earlier
  // one is paired with that one: the later is taken no sooner than it was.
  std::vector<const Change*> sent;
  for (const auto& [other, each] : _groups) {
    for (const Change& change : each.changes) {
      if (change.by == target.by && change.to.count(account) && (change.invited.count(account) > 0) == invitation) {
        sent.push_back(&change);
      }
    }
  }
  // The changes were gathered group by group, so they must be put in time order before pairing.
  // The stable sort keeps those of one group in the order made when their moments are equal.
  std::stable_sort(sent.begin(), sent.end(), [](const Change* x, const Change* y) { return x->at < y->at; });
  size_t next = 0;
  for (const Moment when : told->second) {
    if (next < sent.size() && sent[next]->at < when) {
      // The target is recognised by its address, which is why the changes are gathered as pointers
      // into the groups and not as copies.
      if (sent[next] == &target) return when;
      ++next;
    }
  }
  return std::nullopt;
}

// Each change sent to the account since it joined must be told as taken by `at` or be past its
// deadline; one that is neither is enough to say no. A member that was sent nothing is caught up,
// while an unknown group gives false.
bool RunModel::caughtUp(const std::string& id, int account, Moment at) const {
  const Group* group = _group(id);
  if (!group) return false;
  const Moment joined = _joinedAt(*group, account, at);
  for (size_t i = 0; i < group->changes.size(); ++i) {
    const Change& change = group->changes[i];
    if (change.by == account || !change.to.count(account) || change.at < joined || change.at > at) continue;
    if (const std::optional<Moment> taken = _takenAt(id, i, account); taken && *taken <= at) continue;
    if (at >= deadline(Route{change.by, account, std::nullopt}, change.at)) continue;
    return false;
  }
  return true;
}

// Takes the latest deadline among the changes made up to the opening, the lagging one included.
// For a change at 10000 with every device up, that is 70000: a current change at 50000 closes the
// window at 50000, one at 90000 leaves it to close at 70000.
Moment RunModel::_windowEnd(const Group& group, const Window& window) const {
  Moment settled = std::numeric_limits<Moment>::min();
  for (const Change& change : group.changes) {
    if (change.at > window.from) continue;
    for (const int account : change.to) {
      settled = std::max(settled, deadline(Route{change.by, account, std::nullopt}, change.at));
      // No later deadline can move the end past `window.to`, so the rest need not be worked out.
      if (settled >= window.to) return window.to;
    }
  }
  return std::max(window.from, std::min(window.to, settled));
}

bool RunModel::lagging(const std::string& id, Moment at) const {
  const Group* group = _group(id);
  return group && std::any_of(group->windows.begin(), group->windows.end(), [&](const Window& window) {
           return window.from <= at && at < _windowEnd(*group, window);
         });
}

// Reads the last entry of each line, so this is the state after everything told so far, not at a
// given moment. The other set-returning queries below do the same.
std::set<int> RunModel::members(const std::string& id) const {
  std::set<int> out;
  if (const Group* group = _group(id)) {
    for (const auto& [account, line] : group->member) {
      if (!line.empty() && line.back().second) out.insert(account);
    }
  }
  return out;
}

std::set<int> RunModel::admins(const std::string& id) const {
  std::set<int> out;
  if (const Group* group = _group(id)) {
    for (const auto& [account, line] : group->admin) {
      if (!line.empty() && line.back().second) out.insert(account);
    }
  }
  return out;
}

bool RunModel::isMember(const std::string& id, int account, Moment at) const {
  const Group* group = _group(id);
  return group && valueAt(group->member, account, at);
}

bool RunModel::isAdmin(const std::string& id, int account, Moment at) const {
  const Group* group = _group(id);
  return group && valueAt(group->admin, account, at);
}

bool RunModel::unsure(const std::string& id, int account, Moment at) const {
  const Group* group = _group(id);
  return group && valueAt(group->unsure, account, at);
}

std::set<int> RunModel::unsure(const std::string& id) const {
  std::set<int> out;
  if (const Group* group = _group(id)) {
    for (const auto& [account, line] : group->unsure) {
      if (!line.empty() && line.back().second) out.insert(account);
    }
  }
  return out;
}

std::set<int> RunModel::adminUnsure(const std::string& id) const {
  std::set<int> out;
  if (const Group* group = _group(id)) {
    for (const auto& [account, line] : group->adminUnsure) {
      if (!line.empty() && line.back().second) out.insert(account);
    }
  }
  return out;
}

bool RunModel::declined(const std::string& id, int account, Moment at, Moment until) const {
  const Group* group = _group(id);
  if (!group) return false;
  const auto invitations = group->invitations.find(account);
  if (invitations == group->invitations.end()) return false;
  const Invitation* last = nullptr;
  for (const Invitation& invitation : invitations->second) {
    if (invitation.at <= at) last = &invitation;
  }
  if (!last) return false;
  // Blocked already when the invitation was sent: it is refused whatever happens later, so `until`
  // does not matter.
  if (blocked(account, last->from, last->at)) return true;
  const auto blocks = _blocks.find({account, last->from});
  if (blocks == _blocks.end()) return false;
  // Only the first block after the invitation can meet it still travelling: by any later one it
  // had been refused, taken, or was late.
  const std::optional<Moment> block = turnsAfter(blocks->second, last->at, true);
  if (!block || *block > until) return false;
  // For an invitation at 1000 with every device up, the deadline is 61000. A block at 30000 may
  // still meet it on its way; one at 61000 cannot.
  if (*block >= deadline(Route{last->from, account, std::nullopt}, last->at)) return false;
  const auto held = _heldAtBlock.find({account, last->from});
  if (held == _heldAtBlock.end()) return true;
  // If the blocker's copy already held the group at that block, the invitation had been taken and
  // was not refused. With no record for the block, a refusal stays possible.
  for (const auto& [when, groups] : held->second) {
    if (when == *block) return groups.count(id) == 0;
  }
  return true;
}

// Both records get the same moment, which declined uses to find the groups held at a given block.
// An unblocking stores no groups.
void RunModel::blockChanged(int who, int whom, bool blocked, Moment at, const std::set<std::string>& held) {
  _blocks[{who, whom}].emplace_back(at, blocked);
  if (blocked) _heldAtBlock[{who, whom}].emplace_back(at, held);
}

void RunModel::presence(int device, bool up, Moment at) {
  _presence[device].emplace_back(at, up);
}

bool RunModel::up(int device, Moment at) const {
  const auto found = _presence.find(device);
  // A device is up until its first entry, where valueAt would say false. With a first entry of
  // (5000, false) it is up at 4999 and down at 5000.
  if (found == _presence.end() || found->second.empty() || found->second.front().first > at) return true;
  return valueAt(found->second, at);
}

bool RunModel::wentDown(int device, Moment from, Moment to) const {
  const auto found = _presence.find(device);
  if (found == _presence.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const auto& change) { return !change.second && change.first > from && change.first <= to; });
}

// Adds up the stretches in which all the needed devices are up; they need not be in a row. For a
// copy sent at 0 to a receiver down from 20000 to 50000, 20000 ms count before the gap, and the
// missing 40000 end at 90000. If the last stretch is not a ready one, the result is the highest
// moment: the copy is not late yet.
Moment RunModel::deadline(const Route& route, Moment sentAt) const {
  // The moments at which the copy's readiness may change, from the sending on.
  std::vector<Moment> edges = {sentAt};
  for (const int device : {kRelay, route.senderDevice, route.receiverDevice}) {
    if (const auto found = _presence.find(device); found != _presence.end()) {
      for (const auto& change : found->second) {
        if (change.first > sentAt) edges.push_back(change.first);
      }
    }
  }
  if (route.leftAt && *route.leftAt > sentAt) edges.push_back(*route.leftAt);
  // No device changes state between two edges, so testing readiness at the start of each stretch
  // is enough. This needs the edges in order; the same device in two roles gives equal ones, which
  // are dropped.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  Moment ready = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    const Moment start = edges[i];
    // Once the copy has left, only the relay and the receiver need to be up.
    const bool left = route.leftAt && *route.leftAt <= start;
    const bool moving = up(kRelay, start) && up(route.receiverDevice, start) && (left || up(route.senderDevice, start));
    if (!moving) continue;
    // The last stretch has no end, so whatever is still missing passes within it.
    if (i + 1 == edges.size()) return start + (kFetchMs - ready);
    const Moment span = edges[i + 1] - start;
    if (ready + span >= kFetchMs) return start + (kFetchMs - ready);
    ready += span;
  }
  return std::numeric_limits<Moment>::max();
}

bool RunModel::_inFlight(Moment sentAt, Moment at, const Route& route, const ArrivedBefore& arrivedBefore) const {
  return at >= sentAt && at < deadline(route, sentAt) && !arrivedBefore(at);
}

std::optional<std::string> RunModel::excuseLostBySender(int senderDevice, bool fromSpare, Moment sentAt, Moment end) const {
  // The run notes a message once its send was answered, and a kill once it is done, one action
  // after the other: a kill noted in the same millisecond as the message came after it.
  if (wentDown(senderDevice, sentAt - 1, std::min(end, sentAt + kAtRestMs))) return "o remetente morreu antes de enviar";
  // A revocation wipes what the device still held; by the deadline the message had to be gone.
  const Moment couldLeave = deadline(Route{senderDevice, senderDevice, std::nullopt}, sentAt);
  if (fromSpare && std::any_of(_revocations.begin(), _revocations.end(),
                               [&](Moment at) { return at > sentAt && at <= end && at < couldLeave; })) {
    return "o remetente foi revogado antes de enviar";
  }
  return std::nullopt;
}

bool RunModel::removalMayHaveFallen(const std::string& id, int account, const std::set<int>& removers) const {
  const Group* group = _group(id);
  return group && std::any_of(removers.begin(), removers.end(),
                              [&](int remover) { return group->fallen.count({account, remover}) > 0; });
}

// Counts an account once for each group in which it was in doubt, even if both its membership and
// its role were. The walk is over the member lines, so an account that was named but has no member
// line is left out.
int RunModel::everUnsure() const {
  int count = 0;
  auto ever = [](const std::map<int, Timeline>& lines, int account) {
    const auto found = lines.find(account);
    return found != lines.end() &&
           std::any_of(found->second.begin(), found->second.end(), [](const auto& change) { return change.second; });
  };
  for (const auto& [id, group] : _groups) {
    for (const auto& [account, line] : group.member) {
      count += ever(group.unsure, account) || ever(group.adminUnsure, account) ? 1 : 0;
    }
  }
  return count;
}

bool RunModel::blocked(int who, int whom, Moment at) const {
  const auto found = _blocks.find({who, whom});
  return found != _blocks.end() && valueAt(found->second, at);
}

// The direction matters: it is the receiver's block on the sender that stops a message. A block at
// the very moment of sending is caught by the first test, a later one by the second. The first
// later block is enough, because a copy that had arrived or was late by then is not in flight at
// any block after it.
std::optional<std::string> RunModel::_blockExcuse(int sender, int receiver, Moment sentAt, const Route& route,
                                                  const ArrivedBefore& arrivedBefore) const {
  if (blocked(receiver, sender, sentAt)) return "bloqueado ao ser enviada";
  if (const auto found = _blocks.find({receiver, sender}); found != _blocks.end()) {
    if (const std::optional<Moment> block = turnsAfter(found->second, sentAt, true);
        block && _inFlight(sentAt, *block, route, arrivedBefore)) {
      return "a caminho quando foi bloqueado";
    }
  }
  return std::nullopt;
}

std::optional<std::string> RunModel::excuseOneToOne(int sender, bool fromSpare, int receiver, Moment sentAt,
                                                    const Route& route, const ArrivedBefore& arrivedBefore) const {
  if (std::optional<std::string> excuse = _blockExcuse(sender, receiver, sentAt, route, arrivedBefore)) return excuse;
  if (fromSpare) {
    for (const Moment revocation : _revocations) {
      if (_inFlight(sentAt, revocation, route, arrivedBefore)) return "a caminho quando o aparelho foi revogado";
    }
  }
  return std::nullopt;
}

// The first reason that fits is the one returned, so the order decides how a message is counted.
// The windows come first because, while one is open, the run's own lines cannot tell whether the
// members it names are in or out.
std::optional<std::string> RunModel::excuseGroup(const std::string& id, int sender, int receiver, Moment sentAt,
                                                 const Route& route, const ArrivedBefore& arrivedBefore) const {
  const Group* group = _group(id);
  // A group the run never made is a fault of the run's record, which the caller reports: the
  // copy stays owed.
  if (!group) return std::nullopt;
  for (const Window& window : group->windows) {
    if ((window.named.count(sender) || window.named.count(receiver)) && window.from <= sentAt &&
        sentAt < _windowEnd(*group, window)) {
      return "mudança de uma cópia atrasada";
    }
  }
  if (!isMember(id, receiver, sentAt)) return "fora do grupo ao ser enviada";
  // Refused later, the invitation takes the messages that waited for it along.
  if (declined(id, receiver, sentAt, std::numeric_limits<Moment>::max())) return "recusou o convite de quem bloqueou";
  // A sender removed before it learned so writes to a group that no longer has it.
  if (!isMember(id, sender, sentAt)) return "remetente fora do grupo";
  if (std::optional<std::string> excuse = _blockExcuse(sender, receiver, sentAt, route, arrivedBefore)) return excuse;
  // A removal refuses from then on what has not arrived: a member cannot tell a late message from
  // one written after it.
  for (const int account : {sender, receiver}) {
    const auto line = group->member.find(account);
    if (line == group->member.end()) continue;
    // A departure at the moment of sending was already caught by the two isMember tests, so only
    // later ones are looked for here.
    if (const std::optional<Moment> out = turnsAfter(line->second, sentAt, false);
        out && _inFlight(sentAt, *out, route, arrivedBefore)) {
      return account == sender ? "a caminho quando o remetente saiu" : "a caminho quando saiu do grupo";
    }
  }
  return std::nullopt;
}

// Erases the doubtful accounts from both sides, so a copy matches whether it lists them or not.
// With 1, 2 and 3 expected and 3 unsure, a copy listing only 1 and 2 still matches. A doubt about
// the role alone leaves the member in the comparison.
bool RunModel::asModelled(const std::string& id, const Holding& copy) const {
  Holding expected{members(id), admins(id)};
  Holding shown = copy;
  for (const int account : unsure(id)) {
    for (Holding* holding : {&shown, &expected}) {
      holding->members.erase(account);
      holding->admins.erase(account);
    }
  }
  for (const int account : adminUnsure(id)) {
    for (Holding* holding : {&shown, &expected}) holding->admins.erase(account);
  }
  return shown == expected;
}

// Works in two passes: the first compares the copies with each other and with the run, the second
// compares who is listed with who holds a copy. An account may get more than one fault.
std::vector<GroupFault> RunModel::groupFaults(const std::string& id, const std::map<int, std::optional<Holding>>& held,
                                              Moment end) const {
  std::vector<GroupFault> out;
  const std::set<int> modelled = members(id);
  const std::set<int> doubted = unsure(id);
  std::optional<Holding> agreed;
  for (const auto& [account, copy] : held) {
    if (!copy) continue;
    // The first holder by account number sets the reference for the rest. If nobody holds the
    // group it stays empty, and the second pass checks only against the run's members.
    if (!agreed) agreed = *copy;
    else if (*agreed != *copy) out.push_back({account, "tem outros membros que os demais"});
    if (!asModelled(id, *copy)) out.push_back({account, "tem outros membros ou admins que os da execução"});
  }
  for (const auto& [account, copy] : held) {
    // An invitation from someone it blocked is refused without a word: the others list it.
    const bool refused = declined(id, account, end);
    if (agreed && agreed->members.count(account) && !copy && !refused) {
      out.push_back({account, "é listado por quem tem o grupo e não o tem"});
      // Moving on keeps the same mismatch from being reported again by the checks against the
      // run's members.
      continue;
    }
    if (agreed && !agreed->members.count(account) && copy) {
      out.push_back({account, "tem o grupo e não é listado por quem o tem"});
      continue;
    }
    // The run cannot say how an unsure membership ended, so only the checks against the other
    // copies, above, apply to it.
    if (doubted.count(account)) continue;
    if (!modelled.count(account) && copy) out.push_back({account, "tem o grupo sem ser membro"});
    if (modelled.count(account) && !copy && !refused) out.push_back({account, "não tem o grupo, de que é membro"});
  }
  return out;
}

// An unsure account gets the benefit of the doubt, and a group the run did not make forbids
// nothing.
bool RunModel::mustNotRead(const std::string& id, int account, Moment sentAt) const {
  return _group(id) && !isMember(id, account, sentAt) && !unsure(id, account, sentAt);
}

// Returns the smallest offset among the signs found, whatever their order in the table: with one
// at 900 and another at 40, the result is 40.
std::optional<std::size_t> sanitizerSign(const std::string& log) {
  static const char* const kSigns[] = {"ERROR: AddressSanitizer", "AddressSanitizer:DEADLYSIGNAL",
                                       "ERROR: LeakSanitizer",    "LeakSanitizer: detected",
                                       "runtime error:",          "SUMMARY: UndefinedBehaviorSanitizer",
                                       "QML TypeError"};
  std::optional<std::size_t> first;
  for (const char* sign : kSigns) {
    const std::size_t at = log.find(sign);
    if (at != std::string::npos && (!first || at < *first)) first = at;
  }
  return first;
}

}  // namespace brindamel::testing
