// What a random run's own actions mean for what each device must hold in the end: who belongs to
// each group and who administers it, and which messages a block, a revocation or a change of
// membership lets go missing. Every rule is keyed on the moment the run acted: an action excuses
// only what it could have stopped (a message sent while a member was out of its group, or one
// still in flight when a block, a removal or a revocation was made), never what had arrived
// before, what should have arrived before (its devices and the relay had been up long enough),
// nor what was sent after it was undone.
//
// Accounts are small integers chosen by the run; moments are milliseconds of the run. Changes
// are told in the order the run made them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace brindamel::testing {

using Moment = std::int64_t;

// Whether the receiver had told of the message before the given moment.
using ArrivedBefore = std::function<bool(Moment)>;

// Devices are the run's programs by number (an account's first device has the account's number);
// the relay is kRelay.
inline constexpr int kRelay = -1;
// How long the relay, the receiver and, until the copy left it, the sender must have been up
// together before a copy still missing is late, whatever happens to it afterwards (the
// application's random runs allow the same).
inline constexpr Moment kFetchMs = 60000;
// How long after a device answered a send the message may still not be at rest in its store: it
// is saved in the background right after the answer. A kill later than this takes nothing away,
// as the message waits in the outbox for the next start.
inline constexpr Moment kAtRestMs = 5000;

// The way a copy travels: the device that wrote it, the one that must hold it, and when the
// sender first told a status past pending (nullopt when it never did).
struct Route {
  int senderDevice;
  int receiverDevice;
  std::optional<Moment> leftAt;
};

// A device's copy of a group it holds as a member.
struct Holding {
  std::set<int> members;
  std::set<int> admins;
  bool operator==(const Holding&) const = default;
};

// What is wrong with one account's copy of a group at the end of a run.
struct GroupFault {
  int account;
  std::string what;
};

class RunModel {
 public:
  // Group changes. Each returns false, and changes nothing, when it cannot stand: the actor was
  // not an admin (or, for a departure, not a member) at that moment, or the change would change
  // nothing (adding a member, removing or promoting someone who is not one).
  void created(const std::string& group, int creator, const std::set<int>& invited, Moment at);
  // A change made from a copy that lags behind the run's changes (`current` false) leaves a
  // state no rule of the run can predict: devices order it by what its actor had seen, so it may
  // come before or after the changes it missed (a member's departure before an admin's removal
  // and re-addition of it, an admin's addition before another admin's removal of the same
  // member). The membership of the one it names is unsure until a current copy adds, removes
  // or loses it again; the messages to and from it are owed again from the group's next current
  // change on (see excuseGroup).
  bool added(const std::string& group, int admin, int member, Moment at, bool current = true);
  // A removal from a lagging copy may also be ordered before changes the removed admin made that
  // the remover had not seen (two removals crossing open the same epoch, and the lower counter
  // goes first); those changes then fall everywhere. `unseen` lists the accounts whose state the
  // remover's copy did not show as the run made it: each whose last change the removed admin
  // made is unsure as well.
  bool removed(const std::string& group, int admin, int member, Moment at, bool current = true,
               const std::set<int>& unseen = {});
  bool left(const std::string& group, int member, Moment at, bool current = true);
  // A promotion changes no membership: from a lagging copy it leaves only whether the member is
  // an admin unsure, and its messages are owed as any member's.
  bool promoted(const std::string& group, int admin, int member, Moment at, bool current = true);

  // Whether `account`'s copy may lag behind the run's changes at `at`: a change made since it last
  // joined (its own invitation included) could still be on its way to it, before its deadline.
  // A copy that differs from the run's changes when none can be is wrong, not late.
  bool mayLag(const std::string& group, int account, Moment at) const;

  // The account's device told at `at` that it took a group change (an invitation or a signed
  // change) that `from`'s device sealed for it. Nothing says which: the run pairs them with the
  // changes `from` made for it in the order made, each with the first one told after it.
  void tookChange(int account, int from, bool invitation, Moment at);
  // Whether, by the run's own record, `account` had taken at `at` every change of the group the
  // others sent it since it last joined: its device told of taking each, or each was late (past
  // its deadline, so it must be there). A change made then is current; the account's own copy is
  // not asked.
  bool caughtUp(const std::string& group, int account, Moment at) const;
  // Whether a change from a lagging copy made before `at` may still be unsettled: the group's next
  // current change has not come, and some change made up to it can still be on its way to a
  // member. Until then the members it named may be in or out anywhere.
  bool lagging(const std::string& group, Moment at) const;
  // Whether the run made the group at all.
  bool knows(const std::string& group) const { return _group(group) != nullptr; }

  std::set<int> members(const std::string& group) const;
  std::set<int> admins(const std::string& group) const;
  bool isMember(const std::string& group, int account, Moment at) const;
  bool isAdmin(const std::string& group, int account, Moment at) const;
  // Whether the account's membership is unsure (its admin role may be unsure alone: see
  // adminUnsure).
  bool unsure(const std::string& group, int account, Moment at) const;
  std::set<int> unsure(const std::string& group) const;
  std::set<int> adminUnsure(const std::string& group) const;
  // Whether the member may have refused its last invitation: it had blocked the one who sent it
  // then, or blocked it afterwards while the invitation could still be travelling (before its
  // deadline) and its own copy did not hold the group yet. Such an invitation is refused without
  // a word, so the others list the member and it may hold no copy.
  // The invitation is the last one at `at`; the block counts until `until`.
  bool declined(const std::string& group, int account, Moment at, Moment until) const;
  bool declined(const std::string& group, int account, Moment at) const { return declined(group, account, at, at); }

  // `held`: the groups the blocker's own copy held as a member when it blocked.
  void blockChanged(int who, int whom, bool blocked, Moment at, const std::set<std::string>& held);
  bool blocked(int who, int whom, Moment at) const;
  // A revocation of the spare device, at the moment it was asked for.
  void revoked(Moment at) { _revocations.push_back(at); }

  // A device (or the relay) started or ended. One never told of is up all along.
  void presence(int device, bool up, Moment at);
  bool up(int device, Moment at) const;
  // Whether the device ended after `from` and at or before `to`.
  bool wentDown(int device, Moment from, Moment to) const;
  // The moment by which a copy sent at `sentAt` along `route` must be at its receiver: once the
  // relay, the receiver and, until the copy left it, the sender were up together for kFetchMs.
  // A block, a revocation or a departure after it excuses nothing: the copy was late already.
  Moment deadline(const Route& route, Moment sentAt) const;

  // Why a one-to-one message need not be at its receiver now; nullopt when it must be there, once.
  // Each excuse is a fixed text, to be counted by reason.
  std::optional<std::string> excuseOneToOne(int sender, bool fromSpare, int receiver, Moment sentAt, const Route& route,
                                            const ArrivedBefore& arrivedBefore) const;
  // The same for a group message, to a receiver the sender listed when it wrote; a block stops a
  // member's group messages as it stops its one-to-one ones. A change from a lagging copy excuses
  // only the messages to or from the members it named, sent between it and the group's next
  // current change.
  std::optional<std::string> excuseGroup(const std::string& group, int sender, int receiver, Moment sentAt,
                                         const Route& route, const ArrivedBefore& arrivedBefore) const;
  // Why a message its sender no longer holds and never saw leave is owed to nobody: the sender
  // was killed before the message could be at rest (within kAtRestMs of the answer), or (the
  // spare device) revoked before it could have left (before it and the relay were up together
  // for kFetchMs). nullopt: the sender lost it.
  std::optional<std::string> excuseLostBySender(int senderDevice, bool fromSpare, Moment sentAt, Moment end) const;
  // How many members of all groups were ever unsure.
  int everUnsure() const;
  // Whether `account`'s removal from the group may have fallen with the removal of the admin who
  // signed it: one of `removers` was removed from a lagging copy that had not shown that removal.
  bool removalMayHaveFallen(const std::string& group, int account, const std::set<int>& removers) const;

  // Whether a copy holds the members and admins the run's changes made, leaving aside the members
  // whose membership no rule can tell.
  bool asModelled(const std::string& group, const Holding& copy) const;
  // The faults of a group's copies once the run is quiet. `held` has every account the run plays,
  // with its own copy, or nullopt when it holds none as a member. The holders must agree, match
  // the run's changes, and list exactly the accounts that hold the group, unsure or not: an
  // unsure membership may end either way, but the same way everywhere.
  std::vector<GroupFault> groupFaults(const std::string& group, const std::map<int, std::optional<Holding>>& held,
                                      Moment end) const;
  // Whether a group message sent at `sentAt` must never be read by `account`: it was out of the
  // group then (and stays unreadable to it, also once it is back).
  bool mustNotRead(const std::string& group, int account, Moment sentAt) const;

 private:
  // (moment, value) in the order told; the value at a moment is the last one told at or before it.
  using Timeline = std::vector<std::pair<Moment, bool>>;
  struct Invitation {
    Moment at;
    int from;
  };
  struct Change {
    Moment at;
    int by;
    bool promotion;
    std::set<int> to = {};      // the accounts the run's changes say it was sent to
    std::set<int> invited = {}; // those of them sent it as an invitation
  };
  // From a change made from a lagging copy until the group's next current change (or until no
  // change made up to it can still travel: see _windowEnd).
  struct Window {
    Moment from;
    Moment to;
    std::set<int> named;
  };
  struct Group {
    std::map<int, Timeline> member;
    std::map<int, Timeline> admin;
    std::map<int, Timeline> unsure;
    std::map<int, Timeline> adminUnsure;
    std::map<int, std::vector<Change>> changedBy;  // who made each change naming the account
    std::vector<Change> changes;                    // every change the devices were sent, standing or not
    std::map<int, std::vector<Invitation>> invitations;
    std::vector<Window> windows;
    // (account, remover): a lagging removal of the remover from a copy that did not show the
    // remover's removal of the account.
    std::set<std::pair<int, int>> fallen;
  };

  static bool valueAt(const Timeline& line, Moment at);
  static bool valueAt(const std::map<int, Timeline>& lines, int account, Moment at);
  // The first moment after `from` at which the timeline turns to `value`.
  static std::optional<Moment> turnsAfter(const Timeline& line, Moment from, bool value);
  std::optional<std::string> _blockExcuse(int sender, int receiver, Moment sentAt, const Route& route,
                                          const ArrivedBefore& arrivedBefore) const;
  // Whether something at `at` could still stop a copy sent at `sentAt`: it had not arrived then
  // and was not late yet.
  bool _inFlight(Moment sentAt, Moment at, const Route& route, const ArrivedBefore& arrivedBefore) const;
  void _join(Group& group, int actor, int member, Moment at);
  // Records a change sent to every member at `at` but its actor, and to `target` (as an
  // invitation when `invites`); a current one closes the open windows.
  void _record(Group& group, int actor, std::optional<int> target, bool invites, bool promotion, Moment at,
               bool current);
  // When `account` took the group's change at `index`, as paired with what its device told.
  std::optional<Moment> _takenAt(const std::string& group, size_t index, int account) const;
  void _leave(Group& group, int actor, int member, Moment at);
  enum class Doubt { membership, adminRole };
  void _doubt(const std::string& group, int member, Moment at, Doubt doubt);
  const Group* _group(const std::string& id) const;
  // When the window closes: at the group's next current change, or once every change made up to
  // its opening was due at each account it was sent to, whichever comes first.
  Moment _windowEnd(const Group& group, const Window& window) const;
  // When `account` last joined `group` up to `at`; the lowest moment when it never did.
  static Moment _joinedAt(const Group& group, int account, Moment at);

  std::map<std::string, Group> _groups;
  std::map<std::pair<int, int>, Timeline> _blocks;
  std::map<std::pair<int, int>, std::vector<std::pair<Moment, std::set<std::string>>>> _heldAtBlock;
  std::map<int, Timeline> _presence;
  std::map<std::tuple<int, int, bool>, std::vector<Moment>> _taken;  // (account, from, invitation) -> moments told
  std::vector<Moment> _revocations;
};

// The first sign of a sanitizer report or a crash in a program's log, or nullopt.
std::optional<std::size_t> sanitizerSign(const std::string& log);

}  // namespace brindamel::testing
