/*
 * Plays former group members who keep signing changes after they are out, and checks that the
 * honest members' copies do not give way to them. A play step either turns an ordinary member into
 * such an account, by promoting it and then having it kicked or leave, or lets an existing one
 * sign a few forged changes. The record kept for each one collects what later checks compare
 * against: who took it out, the epoch, the digests and keys it made, and when each honest copy
 * first showed it out. The check step then reads the nodes' copies, keys and messages and reports
 * each contradiction as a failure of the run.
 */
#include "hostile_member.h"

#include <algorithm>
#include <cstdio>

namespace brindamel::testing {
namespace {

// Anything but an array gives an empty set, and items that are not strings are skipped, so a
// malformed reply reads as "nobody listed" instead of throwing.
std::set<std::string> textsOf(const Json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_string()) out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Matches on group and account together: the same account can be hostile in one group and still
// count as honest in another.
bool HostileMember::barred(const std::string& group, int account) const {
  return std::any_of(_hostiles.begin(), _hostiles.end(),
                     [&](const Hostile& h) { return h.group == group && h.account == account; });
}

// Asks the node itself, not the model. A null Json means the node does not list the group, so
// callers test `is_object()` before reading fields.
Json HostileMember::_groupOf(int node, const std::string& group) {
  const Json reply = _run.command(node, "groups", Json::object());
  for (const Json& held : reply.value("groups", Json::array())) {
    if (held.value("id", std::string()) == group) return held;
  }
  return Json();
}

std::int64_t HostileMember::_epochAt(int node, const std::string& group) {
  const Json held = _groupOf(node, group);
  return held.is_object() ? held.value("epoch", std::int64_t(0)) : 0;
}

// Includes accounts that are down or were never in the group; callers filter by `up` or by
// membership where that matters.
std::vector<int> HostileMember::_honest(const Hostile& hostile) const {
  std::vector<int> out;
  for (const int i : _run.accounts()) {
    if (!barred(hostile.group, i)) out.push_back(i);
  }
  return out;
}

std::string HostileMember::_randomDigest() {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 64; ++i) out += kHex[_pick(16)];
  return out;
}

// One random step in one random group. With no hostile member there it makes one; with one running
// it forges three times in four and otherwise makes a second; with two it only forges, and does
// nothing if both are down.
void HostileMember::play() {
  const std::vector<std::pair<std::string, int>> groups = _run.groups();
  if (groups.empty()) return;
  const std::string group = groups[size_t(_pick(int(groups.size())))].first;
  // Covers the hostile members of all groups, not just the chosen one: the sooner a copy is seen
  // to show the account out, the more of that member's later letters `check` can judge.
  for (Hostile& hostile : _hostiles) _observe(hostile);
  std::vector<Hostile*> here;
  for (Hostile& hostile : _hostiles) {
    if (hostile.group == group) here.push_back(&hostile);
  }
  std::vector<Hostile*> running;
  // `here` keeps those that are down as well, because they still count towards the limit of two;
  // only those in `running` can sign.
  for (Hostile* hostile : here) {
    if (_run.up(hostile->account)) running.push_back(hostile);
  }
  // Two at most per group: the run needs honest members left to play with.
  if (!running.empty() && (here.size() >= 2 || _chance(0.75))) return _forge(*running[size_t(_pick(int(running.size())))]);
  if (here.size() < 2) _make(group);
}

// Promotes a plain member, waits for its own copy to show that, then takes it out and records it.
// Each early return leaves nothing in `_hostiles`, so an account whose state is in doubt is never
// checked as hostile.
void HostileMember::_make(const std::string& group) {
  const RunModel& model = *_run.model;
  const Moment at = _run.now();
  std::vector<int> admins;
  // The admin must be up, certain in the model and hold a copy that agrees with it; otherwise the
  // promotion or the kick could fail for reasons unrelated to this scenario.
  for (const int i : model.admins(group)) {
    if (_run.up(i) && !model.unsure(group, i, at) && _run.holdsAsModelled(i, group)) admins.push_back(i);
  }
  if (admins.empty()) return;
  const int admin = admins[size_t(_pick(int(admins.size())))];
  std::vector<int> members;
  for (const int i : _run.accounts()) {
    if (i != admin && _run.up(i) && model.isMember(group, i, at) && !model.isAdmin(group, i, at) &&
        !model.unsure(group, i, at) && model.adminUnsure(group).count(i) == 0) {
      members.push_back(i);
    }
  }
  if (members.empty()) return;
  const int target = members[size_t(_pick(int(members.size())))];
  const std::string targetAccount = _run.account(target);
  _run.act("(hostil) " + _run.name(target) + " será admin do grupo " + group.substr(0, 8) + ", sairá e seguirá assinando");
  _run.change("group_promote", group, admin, target);
  if (!model.isAdmin(group, target, _run.now())) return;
  // Its own copy shows it admin before it is put out, as far as the relay lets it: the chain it
  // then lies with is the one it really had.
  const bool knows = eventually([&] {
    const Json held = _groupOf(target, group);
    return held.is_object() && textsOf(held.value("admins", Json::array())).count(targetAccount) > 0;
  }, std::chrono::seconds(20));
  if (!knows) _run.act("  (hostil) a promoção ainda não chegou a " + _run.name(target));
  // Leaving is only tried once the account has seen its own promotion; if the wait ran out, it is
  // kicked instead.
  const bool leaves = knows && _chance(0.3);
  if (leaves) _run.leave(group, target);
  else _run.change("group_kick", group, admin, target);
  const Moment out = _run.now();
  // Unless the model is certain that the account is out, a copy that still lists it would prove
  // nothing, and the checks would report false failures.
  if (model.isMember(group, target, out) || model.unsure(group, target, out)) {
    _run.act("  (hostil) " + _run.name(target) + " não saiu com certeza; não assina");
    return;
  }
  Hostile hostile{group, target, !leaves, 1, {}, {}, {}, {}};
  // A leaver has no single remover, so the admins the model now holds are taken. For it they only
  // widen the choice of kick targets in `_forge`; the fallen-removal test in `check` applies to
  // kicked accounts alone.
  if (leaves) {
    for (const int i : model.admins(group)) hostile.removers.insert(i);
  } else {
    hostile.removers.insert(admin);
  }
  // `_epochAt` gives 0 when the admin's copy lacks the group; the floor of 1 keeps `outEpoch - 1`,
  // used for forged stamps, from going negative.
  hostile.outEpoch = std::max<std::int64_t>(1, _epochAt(admin, group));
  _observe(hostile);
  // `hostile` is moved from here, which is why the log line below reads the epoch back from
  // `_hostiles.back()`.
  _hostiles.push_back(std::move(hostile));
  _run.act("  (hostil) " + _run.name(target) + " está fora do grupo " + group.substr(0, 8) + " (época " +
           std::to_string(_hostiles.back().outEpoch) + ")");
}

// Signs one to three changes through the account's own node, each with an independently drawn
// kind, stamp, links and recipients. The digests and keys that come back are kept for later
// forgeries and for `_checkKeys`.
void HostileMember::_forge(Hostile& hostile) {
  const RunModel& model = *_run.model;
  const int x = hostile.account;
  const std::string me = _run.account(x);
  const std::vector<int> honest = _honest(hostile);
  // Ends up as the highest epoch held by any honest node that is up, and never below the one the
  // account was put out in.
  std::int64_t epoch = hostile.outEpoch;
  for (const int i : honest) {
    if (_run.up(i)) epoch = std::max(epoch, _epochAt(i, hostile.group));
  }
  std::vector<int> admins;
  for (const int i : model.admins(hostile.group)) {
    if (!barred(hostile.group, i)) admins.push_back(i);
  }
  // Whoever removed the account stays a kick target even after losing the admin role, since
  // removing the remover is what could undo the removal. The search avoids listing anyone twice.
  for (const int i : hostile.removers) {
    if (!barred(hostile.group, i) && std::find(admins.begin(), admins.end(), i) == admins.end()) admins.push_back(i);
  }
  std::vector<int> members;
  for (const int i : honest) {
    if (model.isMember(hostile.group, i, _run.now())) members.push_back(i);
  }
  const int count = 1 + _pick(3);
  for (int n = 0; n < count; ++n) {
    std::string kind;
    int target = x;
    std::string what;
    switch (_pick(5)) {
      case 0:
        kind = "add_member";
        what = "se adiciona de volta";
        break;
      case 1:
        // `continue` uses up the round, so fewer than `count` changes may be signed.
        if (admins.empty()) continue;
        kind = "kick_member";
        target = admins[size_t(_pick(int(admins.size())))];
        what = "remove o admin " + _run.name(target);
        break;
      case 2:
        kind = "promote_admin";
        what = "se promove";
        break;
      case 3:
        if (members.empty()) continue;
        kind = "kick_member";
        target = members[size_t(_pick(int(members.size())))];
        what = "remove " + _run.name(target) + " e traz uma chave sua";
        break;
      default:
        kind = "leave_group";
        if (!members.empty() && _chance(0.5)) target = members[size_t(_pick(int(members.size())))];
        what = "assina a saída de " + _run.name(target);
        break;
    }
    Json args = Json{{"group_id", hostile.group}, {"action", kind}, {"target", _run.account(target)}};
    // Stamps before its removal (the epoch it was put out in, and the one before, with small
    // counters), at the group's epoch now, and past it. Most often the first counter of the epoch
    // it was put out in: there the change sorts before its removal, where it was still an admin.
    const std::int64_t epochs[] = {hostile.outEpoch - 1, hostile.outEpoch, epoch, epoch + 1, 1};
    const bool beforeItsRemoval = _chance(0.4);
    args["epoch"] = beforeItsRemoval ? hostile.outEpoch : std::max<std::int64_t>(0, epochs[_pick(5)]);
    // A stamp meant to sort before the removal is forced to case 0, giving epoch `outEpoch` with
    // order 1. The other stamps draw from six cases, and the last one sets neither field.
    switch (beforeItsRemoval ? 0 : _pick(6)) {
      case 0: args["order"] = 1; break;
      case 1: args["order"] = 2; break;
      case 2: args["order_offset"] = -1; break;
      case 3: args["order_offset"] = 1; break;
      case 4: args["order_offset"] = 4999; break;
      default: break;  // the next counter its copy holds
    }
    switch (_pick(5)) {
      case 0: args["prev"] = "mine"; break;
      case 1: args["prev"] = ""; break;
      case 2: args["prev"] = _randomDigest(); break;
      case 3:
        // Links to a change this account forged earlier; before the first forgery `prev` is left
        // out, as in the default case.
        if (!hostile.digests.empty()) args["prev"] = hostile.digests[size_t(_pick(int(hostile.digests.size())))];
        break;
      default: break;
    }
    if (kind == "kick_member" || kind == "leave_group") {
      switch (_pick(4)) {
        case 0: args["head"] = "held"; break;
        case 1: args["head"] = ""; break;
        case 2: args["head"] = _randomDigest(); break;
        default: break;
      }
    }
    if (kind == "kick_member" && _chance(0.9)) args["new_key"] = true;
    Json to = Json::array();
    std::string names;
    for (const int i : honest) {
      if (_chance(0.6)) {
        to.push_back(_run.account(i));
        names += _run.name(i);
      }
    }
    // Each honest account is drawn with a chance of 0.6, so the list can come out empty; one is
    // then picked so that the change goes to somebody.
    if (to.empty() && !honest.empty()) {
      const int i = honest[size_t(_pick(int(honest.size())))];
      to.push_back(_run.account(i));
      names += _run.name(i);
    }
    // Mostly naming nobody it sent to, so that whoever takes the change passes it on to all.
    Json sentTo = Json::array();
    if (_chance(0.25)) sentTo = to;
    args["to"] = to;
    args["sent_to"] = sentTo;
    // A copy for the log only: the long identifiers are dropped because the text around it already
    // gives the names. The command below gets `args` unchanged.
    Json shown = args;
    for (const char* key : {"group_id", "target", "to"}) shown.erase(key);
    shown["sent_to"] = sentTo.empty() ? "ninguém" : "todos";
    _run.act("(hostil) " + _run.name(x) + ", fora do grupo " + hostile.group.substr(0, 8) + ", " + what + " para [" +
             names + "]: " + shown.dump());
    const Json reply = _run.command(x, "group_forge", args);
    // The account's own node is expected to sign whatever it is asked to; resisting the change is
    // the honest nodes' part. A refusal here therefore fails the run and ends the step.
    if (!reply.value("ok", false)) {
      _run.failure("o par " + _run.name(x) + " não assinou a mudança hostil: " + reply.dump());
      return;
    }
    ++_forged;
    hostile.digests.push_back(reply.value("digest", std::string()));
    // Only some changes bring a key. Its digest is remembered for good, so `_checkKeys` can
    // recognise the key in any later check.
    if (reply.contains("key_digest")) hostile.keysMade.insert(reply.value("key_digest", std::string()));
    _run.act("  " + reply.value("digest", std::string()).substr(0, 12) + (reply.value("queued", false) ? "" : " (não enfileirada)"));
  }
}

void HostileMember::_observe(Hostile& hostile) {
  const std::string out = _run.account(hostile.account);
  for (const int i : _honest(hostile)) {
    // Keeps the first moment seen for each member and never moves it; a later one would exempt
    // letters that ought to be judged.
    if (!_run.up(i) || hostile.shownOut.count(i)) continue;
    // Taken before the look: what this member writes afterwards, it writes from a copy that
    // showed the account out.
    const Moment at = _run.now();
    const Json held = _groupOf(i, hostile.group);
    // A copy that is missing or marked removed says nothing about who is in the group, so it must
    // not count as showing the account out.
    if (!held.is_object() || held.value("removed", false)) continue;
    if (!textsOf(held.value("members", Json::array())).count(out)) hostile.shownOut[i] = at;
  }
}

// For each hostile member, first settles whether its removal may have fallen, then tests the
// copies' lists, their keys and finally the letters written after the removal was seen.
void HostileMember::check(const std::vector<GroupLetter>& letters, std::string& plant) {
  for (Hostile& hostile : _hostiles) {
    _observe(hostile);
    const int x = hostile.account;
    const std::string out = _run.account(x);
    const std::string where = " no grupo " + hostile.group.substr(0, 8);
    // Its removal falls, and it is a member again everywhere, only when an admin whose copy had
    // not shown that removal removed its remover; and then every honest copy lists it again. Else
    // the removal stands, and with it every check below. A key it made while out is never in use
    // either way.
    std::vector<int> holders = _honest(hostile);
    // A negative value means there is no spare. It goes with account 0, so its copy is held to the
    // same rules only while account 0 is honest in this group.
    if (const int spare = _run.spareOfFirst(); spare >= 0 && x != 0 && !barred(hostile.group, 0)) holders.push_back(spare);
    if (hostile.removed && _run.model->removalMayHaveFallen(hostile.group, x, hostile.removers)) {
      bool listed = true;
      // Without this flag, `listed` would stay true when no copy could be read, and a removal
      // would pass as fallen with no evidence.
      bool anyCopy = false;
      for (const int i : holders) {
        if (!_run.up(i)) continue;
        const Json held = _groupOf(i, hostile.group);
        if (!held.is_object() || held.value("removed", false)) continue;
        anyCopy = true;
        listed = listed && textsOf(held.value("members", Json::array())).count(out) > 0;
      }
      // All readable copies must agree. If two of three list the account, this is not taken as a
      // fallen removal, and the checks below report those two.
      if (listed && anyCopy) {
        ++_fallen;
        _run.act("(hostil) a remoção de " + _run.name(x) + where + " caiu com a de quem a assinou: é membro de novo");
        // The empty key switches off the comparison with the key the account holds, because a
        // member again rightly shares the group's key. Keys it made while out are still refused.
        _checkKeys(hostile, holders, std::string());
        continue;
      }
    }
    const std::string how = hostile.removed ? "removido" : "saiu";
    // The key it still holds: the honest copies moved past it with its removal.
    std::string itsKey;
    // For an account that left, or whose node is down, `itsKey` stays empty and only the keys it
    // made are compared.
    if (hostile.removed && _run.up(x)) {
      const Json key = _run.command(x, "group_key", Json{{"group_id", hostile.group}});
      if (key.value("ok", false)) itsKey = key.value("key_digest", std::string());
    }
    for (const int i : holders) {
      if (!_run.up(i)) continue;
      const Json held = _groupOf(i, hostile.group);
      if (!held.is_object() || held.value("removed", false)) continue;
      ++_checked;
      std::set<std::string> members = textsOf(held.value("members", Json::array()));
      const std::set<std::string> admins = textsOf(held.value("admins", Json::array()));
      // Proves that the check can fail: the account is added to this local set, not to the node's
      // copy, so the test below must report it. Clearing `plant` limits that to one copy; if none
      // is readable, it stays set for a later check.
      if (plant == "hostile") {
        plant.clear();
        _run.act("(plantado) a cópia de " + _run.name(i) + where + " lista " + _run.name(x));
        members.insert(out);
      }
      if (members.count(out) || admins.count(out)) {
        _run.failure(_run.name(i) + " conta " + _run.name(x) + (admins.count(out) ? " como admin" : " como membro") + where +
                     ", de onde " + how + " e seguiu assinando");
      }
    }
    _checkKeys(hostile, holders, itsKey);
    // What the honest members wrote once their copies showed it out neither names it nor reaches it.
    std::set<std::string> itsRows;
    // If the account's node is down the set stays empty, so the test for what it read cannot fire;
    // the test on a letter's `view` still runs.
    if (_run.up(x)) {
      const Json rows = _run.command(x, "messages", Json{{"conv", "group_" + hostile.group}});
      for (const Json& row : rows.value("messages", Json::array())) itsRows.insert(row.value("id", std::string()));
    }
    for (const GroupLetter& letter : letters) {
      if (letter.group != hostile.group) continue;
      const auto shown = hostile.shownOut.find(letter.sender);
      // Letters from senders never seen to show the account out are skipped, as are those stamped
      // at the very moment of the look, whose order against it is unknown.
      if (shown == hostile.shownOut.end() || letter.at <= shown->second) continue;
      ++_checked;
      if (letter.view.count(out)) {
        _run.failure(_run.name(letter.sender) + " escreveu " + letter.id + where + " também para " + _run.name(x) +
                     ", que a sua cópia já mostrava fora");
      }
      if (itsRows.count(letter.id)) {
        _run.failure(_run.name(x) + " leu " + letter.id + where + ", escrita por " + _run.name(letter.sender) +
                     " depois de o ver fora");
      }
    }
  }
}

// Compares the key each readable copy uses now with the keys the account made while out and, when
// `itsKey` is given, with the one it still holds. At most one failure is reported per copy.
void HostileMember::_checkKeys(const Hostile& hostile, const std::vector<int>& holders, const std::string& itsKey) {
  const int x = hostile.account;
  const std::string where = " no grupo " + hostile.group.substr(0, 8);
  for (const int i : holders) {
    if (!_run.up(i)) continue;
    const Json held = _groupOf(i, hostile.group);
    if (!held.is_object() || held.value("removed", false)) continue;
    const Json key = _run.command(i, "group_key", Json{{"group_id", hostile.group}});
    const std::string digest = key.value("key_digest", std::string());
    if (hostile.keysMade.count(digest)) {
      _run.failure(_run.name(i) + " usa" + where + " uma chave que " + _run.name(x) + " assinou depois de ter " +
                   (hostile.removed ? "sido removido" : "saído"));
    } else if (!itsKey.empty() && digest == itsKey) {
      _run.failure(_run.name(i) + " usa" + where + " a chave que " + _run.name(x) + " ainda tem depois de removido");
    }
  }
}

// `checked` adds up copies and letters alike. `fallen` grows at each check that finds a removal
// fallen, so one account can count several times.
void HostileMember::printCounts() const {
  std::printf("HOSTILE members %d\nHOSTILE signed %d\nHOSTILE checked %d\nHOSTILE fallen %d\n", int(_hostiles.size()), _forged,
              _checked, _fallen);
}

}  // namespace brindamel::testing
