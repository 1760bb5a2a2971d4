// Drives the group membership rules with honest and hostile signers. From the fuzzer's bytes:
// four honest accounts (the creator A, the admin B, the members C and D) each hold a copy and sign
// what their copy allows, stamped and chained as the service does; H, an admin that A may remove,
// and S, a stranger every device has as a contact, sign anything (any kind, target, epoch,
// counter, chain link, key and size), and D lies now and then as well. A lying signer has every
// power a device has: it fills a copy's store of waiting changes, forks its chain around a change
// sent to one copy alone, leaves at any stamp, chained or not, and signs records, as they stand
// or stamped past its changes, for a newcomer or for a member whose copy names it admin. An admin may add back an
// account that left or was removed, H included, and make it admin again; H, out, signs on, with
// stamps before or after its end and chain links that lie. Every change carries a
// real Ed25519 signature and reaches the copies duplicated, re-encoded (upper-case signatures,
// unknown fields), one at a time or all at once, in any order, with or without the key a removal
// brought, with restarts between. N, a newcomer, is invited by an admin, after D may have invited it first with a record
// of its own making. An admin also signs bursts of honest changes (fillers added, removed and
// promoted) that fill a copy's window, sent to some copies up to a point and to others later, so
// that copies fold their oldest changes into their record at different points; an input whose
// first step is a burst starts from a group whose copies hold a long history already. Waiting
// changes are kept in the service's own store. The program knows when each change was really
// signed, and so which ones may have no effect on a copy: those an account signed after that copy
// took its end (A's removal of it, A never having left, or its own departure that a copy took),
// those of A's removal's target that A had not held nor the removal's head reaches, and those of
// an account nobody added, each until another adds it after. After each step:
//   - each copy equals its twin: the same start and the same things given, in the same order,
//     but for those changes and for records signed without the right to (by an account that is
//     out, or stamped past the changes signed);
//   - an honest addition, promotion or departure acts at once at its signer's copy, and the
//     creator, while it never left, stays admin everywhere;
//   - copies that hold the same changes (those folded beside the record as its proof included)
//     under the same record agree, and a restart changes nothing, its held bytes included;
//   - copies given the same changes agree whatever points they folded at. A change taken after its
//     place was folded past a change naming its signer or target may fold otherwise than in time
//     (what the rules do not promise): such a disagreement, and one with a twin, is excused only
//     when the copies, played again without those changes, agree (counted). One that a copy's
//     record took for held without ever folding it is a split;
//   - once a copy holds A's removal of H, H is neither member nor admin there, and the key in use
//     is none H made or was sent in an epoch up to that removal's, unless an honest admin added H
//     after that removal; an addition by a lying signer excuses H's return only when the copy,
//     played again without it, leaves H out;
//   - an account whose own departure a copy took, and whom no honest signer added after it there,
//     is neither member nor admin there, with the same excuse;
//   - a newcomer's copy is what the creator's signed first members and the changes it holds make
//     of it, and its starting record stands no later than the signed history reaches; a folded
//     record it starts from is its inviter's, whose admins the proof beside it reaches from the
//     creator, and it agrees with its inviter when it holds the same;
//   - the held changes stay within their count and bytes, each held once, and the next counter
//     stays in range (the sanitizers catch any overflow).
// Everything the program asks of the rules goes through group_membership_rules.h.
//
// fuzz/corpus/group_membership_fuzz/ holds one input per way a signer has tried to break the
// rules, named for it (scripts/fuzz plays them first): H, removed by A, removes A with a stamp
// just before its removal; A and B each remove someone without seeing the other's removal; D
// invites N with a record naming S, or a record stamped past all history; S, a contact in no
// group, leaves with the highest counter; a change comes again with its signature in upper case;
// H sends twenty changes carrying long names; A's burst over a long history folds A's and D's
// copies at different points, both restart, and N is invited from A's folded record (and from B's
// after D's own invitation); A's burst, then A removes H, who strikes back, and folded copies
// restart; B's promotion reaches D only after D folded past its place, D restarts and catches up;
// A's addition of N reaches D only after A's burst folded A's next change at D; H leaves, C, made
// admin, adds it back, and H leaves again and removes C with a change stamped just before its
// first departure.
// A change to how this program reads its bytes must
// keep each of them playing what its name says (GROUP_MEMBERSHIP_FUZZ_TRACE shows it).
// fuzz/corpus/group_membership_fuzz_findings/ holds inputs that still fail, kept out of the seeds
// until the rules hold against them.
//
// Signatures, their checks and the starting copies are the same from one input to the next and
// are made once, and a step judges again only the copies it touched: what is left is the rules'
// own work. Once a copy is full, each change it takes folds one into its record, and reading a
// long copy back or inviting from it takes each change again: an input spends a bounded number
// of folds and of such steps (kMaxFolds, kMaxHeavy). Every run prints, at exit, how often each
// check ran and how often it had something to judge ("copy judged" counts the copies folded past
// their window, the excuses count the disagreements they covered);
// GROUP_MEMBERSHIP_FUZZ_TRACE=1 prints each step of an input.
#include "group_membership_rules.h"

#include "brindamel_core.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace brindamel {
namespace {

using fuzzing::Copy;
using fuzzing::Taken;

enum Account { kA, kB, kC, kD, kH, kS, kN, kAccounts };
constexpr int kCopies = 4;          // A, B, C and D hold one each
constexpr int kMaxSteps = 32;       // per input, so that no input is slow to judge
// Accounts that never sign: an admin's burst adds, removes and promotes them to fill the window.
constexpr int kFillers = 12;
// A burst signs at most this many changes, and so do all bursts of an input: more than a copy's
// window, from a group's first changes.
constexpr int kMaxBurst = 160;
constexpr int kMaxBurstChanges = kMaxBurst;
// A flood brings at most this many changes: after a burst, what a copy missed comes over a few.
constexpr size_t kMaxFlood = 48;
// A full copy folds its oldest change for each one it takes, and a fold costs the rules a pass
// over every change held (several milliseconds under the sanitizers). Past this many folds in an
// input, a full copy is sent nothing more: the network lost it. A burst stops once half of them
// are spent, so that late changes still reach folded copies after it.
constexpr int kMaxFolds = 12;
// An input whose first step is a burst starts from a group with a long history: every copy holds
// the same kPrefill changes of A's, signed and taken once for all inputs, so that a burst of a few
// dozen reaches the window.
constexpr int kPrefill = 100;
// Reading a copy back whole or inviting a newcomer from it costs a take per change held: past
// this many such steps on long copies, an input's further ones do nothing.
constexpr int kMaxHeavy = 4;
constexpr qsizetype kLong = 64;  // changes and proof held, from which a copy counts as long
// Far above any number honest devices reach in an input (a step of at most the rules' bound per
// change), far below the largest a number may be.
constexpr qint64 kHonestReach = qint64{1} << 40;

// Each check, counted when it runs and when it has something to judge.
enum Check {
  kBudget,
  kOnce,
  kCounter,
  kAdminsAreMembers,
  kRemovedStaysOut,
  kRemovedHasNoKey,
  kRestart,
  kAgree,
  kGivenAgree,
  kNewcomerSigned,
  kNewcomerRecord,
  kCompacted,
  kLateSplit,
  kNewcomerFromFolded,
  kNewcomerFoldedRecord,
  kNewcomerAgrees,
  kLeaverStaysOut,
  kOwnActs,
  kHonestNumbers,
  kCreatorStays,
  kTwin,
  kTwinLate,
  kStaysOutExcused,
  kNewcomerTwin,
  kMemberTwin,
  kChecks
};
constexpr std::array<const char*, kChecks> kCheckNames{
    "held changes within count and bytes", "each change held once", "next counter in range",
    "admins are members", "removed H stays out", "removed H holds no key in use", "restart changes nothing (judged: a folded copy)",
    "copies holding the same changes and record agree",
    "copies given the same changes agree", "newcomer's copy is its signed changes",
    "newcomer's record no later than signed history (judged: D's invitation came first)",
    "copy judged (judged: folded past its window)",
    "copies given the same changes disagree (judged: leaving out the late changes mends it)",
    "invitation from a folded copy (judged: the newcomer took it)",
    "newcomer's folded record is its inviter's (judged: it started from one)",
    "newcomer agrees with its inviter (judged: same changes and record)",
    "an account that left stays out (judged: a departure held, none added after)",
    "an honest change acts at its own copy", "an honest change's numbers stay in honest reach",
    "the creator, who never left, stays admin",
    "copy equals its twin without changes that may have no effect (judged: it has a twin)",
    "copy and twin disagree (judged: leaving out the late changes mends it)",
    "back after its end (judged: leaving out a hostile addition mends it)",
    "newcomer equals its twin without a record signed without right (judged: one came)",
    "member equals its twin without a record signed without right (judged: one came)"};
std::array<uint64_t, kChecks> ran{};
std::array<uint64_t, kChecks> judged{};

void count(Check check, bool hadSomething = true) {
  ++ran[check];
  if (hadSomething) ++judged[check];
}

void printCounts() {
  for (int i = 0; i < kChecks; ++i) {
    fprintf(stderr, "group_membership_fuzz: %-60s ran %10llu judged %10llu\n", kCheckNames[size_t(i)],
            static_cast<unsigned long long>(ran[size_t(i)]), static_cast<unsigned long long>(judged[size_t(i)]));
  }
}

// GROUP_MEMBERSHIP_FUZZ_TRACE=1: each step as it is played, to read a finding's input.
bool settingUp = false;  // the starting worlds are made once, untraced

bool tracing() {
  static const bool on = qEnvironmentVariableIntValue("GROUP_MEMBERSHIP_FUZZ_TRACE") != 0;
  return on && !settingUp;
}

const char* nameOf(const QString& key);

void trace(const GroupAction& a, const char* what) {
  if (!tracing()) return;
  fprintf(stderr, "  %s: %s %s %s epoch %lld order %lld%s%s%s\n", what, nameOf(a.actorPubkey), qPrintable(a.action),
          nameOf(a.targetPubkey.value_or(QString())), static_cast<long long>(a.epoch),
          static_cast<long long>(a.order.value_or(0)), a.newName ? " named" : "",
          a.newKeyDigest ? " key-digest" : "", a.signature.isUpper() ? " upper-case" : "");
}

void fail(const char* what) {
  fprintf(stderr, "group_membership_fuzz: %s\n", what);
  std::abort();
}

struct Keys {
  QString seed;
  QString pub;
};

const std::vector<Keys>& keys() {
  static const std::vector<Keys> all = [] {
    std::vector<Keys> out;
    for (int i = 0; i < kAccounts; ++i) {
      const QString seed = QString(64, QLatin1Char("0123456"[i]));
      char* identity = brindamel_import_identity(seed.toLatin1().constData());
      if (!identity) std::abort();
      const Json parsed = Json::parse(identity);
      brindamel_free_string(identity);
      out.push_back({seed, fromUtf8(parsed.at("public_id").get<std::string>())});
    }
    return out;
  }();
  return all;
}

const QString& pub(int account) { return keys()[size_t(account)].pub; }

// A filler's key: an account like any other to the rules, which never signs.
const QString& filler(int i) {
  static const std::vector<QString> all = [] {
    std::vector<QString> out;
    for (int f = 0; f < kFillers; ++f) out.push_back(groupKeyDigest(QStringLiteral("filler:%1").arg(f)));
    return out;
  }();
  return all[size_t(i)];
}

const char* nameOf(const QString& key) {
  for (int i = 0; i < kAccounts; ++i) {
    if (pub(i) == key) return std::array<const char*, kAccounts>{"A", "B", "C", "D", "H", "S", "N"}[size_t(i)];
  }
  static const char* const fillers[kFillers] = {"F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11"};
  for (int f = 0; f < kFillers; ++f) {
    if (filler(f) == key) return fillers[f];
  }
  return "?";
}
const QString kGroup = QStringLiteral("grp_fuzz");
const QString kFirstKey = QString(64, u'f');

const QStringList& firstMembers() {
  static const QStringList first{pub(kA), pub(kB), pub(kC), pub(kD), pub(kH)};
  return first;
}

// Ed25519 is deterministic: one signed text has one signature, made once. The caches only grow
// with the distinct texts the fuzzer's inputs reach, and start over past a bound.
constexpr qsizetype kMaxCached = 1 << 16;

QHash<QString, bool>& verifiedCache() {
  static QHash<QString, bool> cache;
  return cache;
}

QString verifiedKey(const QString& signer, const QString& text, const QString& signature) {
  return signer + QLatin1Char('\n') + signature + QLatin1Char('\n') + text;
}

QString signature(int signer, const QString& text) {
  static QHash<QString, QString> cache;
  const QString key = QString::number(signer) + QLatin1Char('\n') + text;
  if (const auto at = cache.constFind(key); at != cache.cend()) return *at;
  char* made = brindamel_sign_message(keys()[size_t(signer)].seed.toLatin1().constData(), text.toUtf8().constData());
  if (!made) fail("signing failed");
  const QString out = QString::fromLatin1(made);
  brindamel_free_string(made);
  if (cache.size() > kMaxCached) cache.clear();
  cache.insert(key, out);
  // What was just signed checks: a burst's changes reach every copy without each paying for it.
  QHash<QString, bool>& verifiedTexts = verifiedCache();
  if (verifiedTexts.size() > kMaxCached) verifiedTexts.clear();
  verifiedTexts.insert(verifiedKey(keys()[size_t(signer)].pub, text, out), true);
  return out;
}

bool verifiedText(const QString& signer, const QString& text, const QString& signature) {
  QHash<QString, bool>& cache = verifiedCache();
  const QString key = verifiedKey(signer, text, signature);
  if (const auto at = cache.constFind(key); at != cache.cend()) return *at;
  const bool ok = brindamel_verify_signature(signer.toUtf8().constData(), text.toUtf8().constData(),
                                             signature.toUtf8().constData());
  if (cache.size() > kMaxCached) cache.clear();
  cache.insert(key, ok);
  return ok;
}

bool verified(const GroupAction& action) { return verifiedText(action.actorPubkey, action.canonicalData(), action.signature); }

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

struct Sent {
  GroupAction action;
  std::optional<QString> key;
  QSet<QString> withKey;  // the accounts the signer sent the key to
  std::optional<GroupChange> change;  // as a membership change, without its key: made once
  size_t signedAt = 0;  // its place in the pool: when it was really signed
  // A's removal: the changes of its target A's copy held when A signed it.
  QSet<QString> removerHeld{};
};

// What a copy held at a moment: its changes, the changes kept beside its record as proof (folded,
// but held all the same), and its record (two records at one stamp may have folded different
// changes: one may hold a change the other never saw, folded without proof).
struct HeldIds {
  QSet<QString> ids;
  GroupStamp record;
  QStringList recordMembers;
  QStringList recordAdmins;
  qint64 recordEpoch = 0;
  bool operator==(const HeldIds&) const = default;
};

// A copy as a device runs it: the copy, the changes its device keeps until they may act, and what
// the checks know of what it took.
struct Runner {
  Copy copy;
  fuzzing::Store store;
  int owner = kA;
  // Every change this copy took, folded since or not.
  QSet<QString> history;
  // The changes this copy took after their place was folded while a change folded past that place
  // names their signer or target: such a copy may fold them otherwise than one that held them in
  // time. Each excuses only the disagreement that leaving it out mends.
  QSet<QString> lates;
  // Changes this copy was given after its record had folded a newer change of their signer: held
  // by the rules' word, never taken. Given all the same: a copy that holds one of them must agree
  // with a copy that took it.
  QSet<QString> dropped;
};

// What reached a copy, in order: a change, or an invitation merged into it.
struct Given {
  GroupChange change;
  bool contact = true;
  bool own = false;  // signed by the copy's own device, taken as it signs
  std::optional<Json> invitation{};
  // An invitation whose record its signer had no right to sign as it stands: a twin never gets it.
  bool withoutRight = false;
};

// A copy with what the checks last saw of it: only a copy a step touched is judged again.
struct Held : Runner {
  GroupRoster roster;
  HeldIds ids;
  // The copy as it started, and all that reached it since: a copy is what they make of it.
  Copy origin;
  QList<Given> given;
  // A twin: the same start and the same things given, but the changes that, as things really
  // happened, may have no effect, and the records signed without the right to. Kept only while
  // this copy was given any of those.
  std::optional<Runner> twin;
  QSet<QString> twinLeftOut;
  int twinRecordsLeftOut = 0;
  GroupRoster twinRoster;
  bool touched = true;
};

struct World {
  std::vector<Held> copies;
  std::vector<Sent> pool;
  QHash<QString, GroupChange> byId;  // every change signed so far, by id
  int burstChanges = 0;
  int folds = 0;
  int heavy = 0;
  std::map<QString, qint64> keyEpochs;  // the keys H made (epoch 0) or was sent, by epoch
  std::optional<QString> removalOfH;    // id of A's removal of H
  qint64 removalOfHEpoch = 0;
  // The departures some copy took.
  QSet<QString> heldDepartures;
  // Per copy, the changes that may have no effect there, as things really happened; `outDirty`: to
  // count again.
  std::array<QSet<QString>, kCopies> out{};
  bool outDirty = false;
};

GroupAction signedAction(GroupAction action, int signer) {
  action.groupId = kGroup;
  action.actorPubkey = pub(signer);
  action.signature = signature(signer, action.canonicalData());
  return action;
}

QString keyTagFrom(Bytes& in, int signer) { return QStringLiteral("key:%1:%2:%3").arg(signer).arg(in.next()).arg(in.at); }

QString keyFrom(Bytes& in, int signer) { return groupKeyDigest(keyTagFrom(in, signer)); }

HeldIds idsOf(const Copy& copy) {
  HeldIds held;
  for (const GroupChange& change : copy.changes()) held.ids.insert(fuzzing::idOf(change));
  for (const GroupChange& change : fuzzing::proofOf(copy)) held.ids.insert(fuzzing::idOf(change));
  held.record = copy.recordStampHeld();
  const GroupRoster record = fuzzing::recordAlone(copy);
  held.recordMembers = record.members;
  held.recordAdmins = record.admins;
  held.recordEpoch = record.epoch;
  return held;
}

bool isFiller(const QString& key) {
  for (int f = 0; f < kFillers; ++f) {
    if (filler(f) == key) return true;
  }
  return false;
}

void addToPool(World& w, Sent sent) {
  if (!sent.change) sent.change = GroupChange::from(sent.action);
  if (sent.change) w.byId.insert(fuzzing::idOf(*sent.change), *sent.change);
  sent.signedAt = w.pool.size();
  // Only accounts that sign can have changes without effect: a change about a filler alone (a
  // burst's) leaves them as they were.
  if (!sent.action.targetPubkey || !isFiller(*sent.action.targetPubkey)) w.outDirty = true;
  w.pool.push_back(std::move(sent));
}

// Signs an honest change of `signer`, stamped and chained from its copy `now` folds to; its copy
// takes it, and it joins the pool. A removal sends its new key (made from `keyTag`) to the members
// but its target.
void signHonest(World& w, int signer, GroupAction action, const QString& keyTag) {
  Held& held = w.copies[size_t(signer)];
  const GroupRoster& now = held.roster;
  const QString& me = pub(signer);
  action.actorPubkey = me;
  const bool removal = action.action == QLatin1String("kick_member");
  action.epoch = now.epoch + (removal ? 1 : 0);
  fuzzing::stampHonestly(action, held.copy, me);
  Sent sent;
  if (removal) {
    action.newKeys = std::map<QString, QString>{};
    sent.key = groupKeyDigest(keyTag);
    action.newKeyDigest = groupKeyDigest(*sent.key);
    for (const QString& member : now.members) {
      if (member != *action.targetPubkey) sent.withKey.insert(member);
    }
  }
  sent.action = signedAction(action, signer);
  // What an honest device signs, others read, and its numbers stay near those honest devices
  // make (an input's steps and bursts go nowhere near kHonestReach, one bounded step at a time):
  // a lying signer's number is never believed so far that honest changes follow it.
  try {
    GroupAction::fromJson(sent.action.toJson());
  } catch (const std::exception&) {
    fail("an honest change is signed with numbers no device reads");
  }
  count(kHonestNumbers);
  if (sent.action.epoch > kHonestReach || sent.action.order.value_or(0) > kHonestReach) {
    fail("an honest change carries a number only a lying signer's could push it to");
  }
  const std::optional<GroupChange> change = GroupChange::from(sent.action, sent.key);
  if (!change) fail("an honest change is no membership change");
  if (removal && signer == kA) {
    for (const QString& id : held.history + held.dropped) {
      if (w.byId.value(id).action.actorPubkey == *action.targetPubkey) sent.removerHeld.insert(id);
    }
  }
  trace(sent.action, sent.key && sent.withKey.contains(pub(kH)) ? "honest (key to H too)" : "honest");
  if (!fuzzing::takeOwn(held.copy, *change)) fail("an honest change is refused by its own signer's copy");
  held.history.insert(fuzzing::idOf(*change));
  held.given.append(Given{*change, true, true});
  if (held.twin) {
    fuzzing::takeOwn(held.twin->copy, *change);
    held.twin->history.insert(fuzzing::idOf(*change));
  }
  w.outDirty = true;
  held.touched = true;
  if (removal && signer == kA && *action.targetPubkey == pub(kH) && !w.removalOfH) {
    w.removalOfH = fuzzing::idOf(*change);
    w.removalOfHEpoch = action.epoch;
  }
  if (sent.key && sent.withKey.contains(pub(kH))) w.keyEpochs[*sent.key] = action.epoch;
  sent.change = *change;
  sent.change->newKey.reset();
  addToPool(w, std::move(sent));
}

// Honest: what the signer's copy allows, stamped and chained as the service signs.
void honest(World& w, Bytes& in) {
  const int signer = in.next() % kCopies;
  Held& held = w.copies[size_t(signer)];
  const GroupRoster& now = held.roster;
  const QString& me = pub(signer);
  if (!now.members.contains(me)) return;
  const uint8_t what = in.next();
  QStringList candidates;
  GroupAction action;
  const int kind = now.admins.contains(me) ? what % 5 : 3;  // a member only leaves
  if (kind == 0) {
    action.action = QStringLiteral("add_member");
    for (const int t : {kC, kD, kN}) {
      if (!now.members.contains(pub(t))) candidates.append(pub(t));
    }
  } else if (kind == 1 || kind == 4) {
    action.action = QStringLiteral("kick_member");
    for (const QString& member : now.members) {
      if (fuzzing::mayRemove(now, me, member)) candidates.append(member);
    }
  } else if (kind == 2) {
    // H is no plain member unless an admin added it back: it may be made admin again as well.
    action.action = QStringLiteral("promote_admin");
    for (const QString& member : now.members) {
      if (!now.admins.contains(member)) candidates.append(member);
    }
  } else if (kind == 3 && what % 7 == 1 && now.admins.contains(me)) {
    // An admin adds back an account that left or was removed, H included: a byte that did nothing
    // before, so that inputs made before read on as they did.
    action.action = QStringLiteral("add_member");
    for (const int t : {kH, kA, kB, kC, kD}) {
      if (!now.members.contains(pub(t))) candidates.append(pub(t));
    }
  } else {
    if (what % 7 != 0) return;  // departures are rare: nobody would be left
    action.action = QStringLiteral("leave_group");
    candidates.append(me);
  }
  if (candidates.isEmpty()) return;
  action.targetPubkey = candidates[in.next() % candidates.size()];
  // keyFrom reads a byte for a removal only, as it always has.
  const QString keyTag = action.action == QLatin1String("kick_member") ? keyTagFrom(in, signer) : QString();
  const QString made = action.action, target = *action.targetPubkey;
  signHonest(w, signer, std::move(action), keyTag);
  // Signed after all its copy holds, an addition, a promotion or a departure acts there at once,
  // whatever numbers others chose before, unless a change its copy holds names the same account
  // at a later stamp (a lying signer may stamp ahead). A removal opens the epoch after its copy's,
  // which a change its copy holds may have passed.
  const Copy& own = w.copies[size_t(signer)].copy;
  const GroupStamp at = w.pool.back().change->stamp();
  const bool namedLater = std::any_of(own.changes().cbegin(), own.changes().cend(), [&](const GroupChange& c) {
    return at < c.stamp() && (c.action.targetPubkey == target || c.action.actorPubkey == target);
  });
  count(kOwnActs, !namedLater);
  if (namedLater) return;
  const GroupRoster after = own.roster();
  const bool acted = made == QLatin1String("add_member")      ? after.members.contains(target)
                     : made == QLatin1String("promote_admin") ? after.admins.contains(target)
                     : made == QLatin1String("leave_group")   ? !after.members.contains(target)
                                                              : true;
  if (!acted) fail("an honest change has no effect at its own signer's copy");
}

// A number a lying signer picks: fixed ones at the edges of every range, or a step around what A's
// copy holds now or around the newest change that names the signer there (just before its
// removal is where a stamp does harm).
qint64 anyNumber(uint8_t b, qint64 now, qint64 naming) {
  static const qint64 fixed[] = {0, 1, 2, 5001, fuzzing::kMaxNumber, fuzzing::kMaxNumber + 1,
                                 std::numeric_limits<qint64>::max() - 1, std::numeric_limits<qint64>::max()};
  const int k = b % 16;
  if (k < 8) return fixed[k];
  // Rules that already hold a number past the bound must not make this program overflow.
  const qint64 around = std::clamp<qint64>(k < 12 ? now : naming, 0, fuzzing::kMaxNumber + 1);
  return std::max<qint64>(0, around + k % 4 - 2);
}

// The first departure of `account` that `copy` holds and an addition of it by another after it:
// one that left and was added back.
std::optional<std::pair<GroupChange, GroupChange>> leftAndAddedBack(const Copy& copy, const QString& account) {
  std::optional<GroupChange> left;
  for (const GroupChange& c : copy.changes()) {
    const GroupAction& a = c.action;
    if (a.targetPubkey != account) continue;
    if (!left && a.action == QLatin1String("leave_group") && a.actorPubkey == account) left = c;
    else if (left && a.action == QLatin1String("add_member") && a.actorPubkey != account) return std::pair(*left, c);
  }
  return std::nullopt;
}

// Hostile: anything, signed for real.
void power(World& w, Bytes& in, int signer);

void hostile(World& w, Bytes& in) {
  const uint8_t who = in.next();
  const int signer = std::array<int, 3>{kH, kS, kD}[who % 3];
  // One signer byte in four reaches the powers a device of a lying signer has beyond one change.
  if (who / 3 % 4 == 3) {
    if (tracing()) fprintf(stderr, "(signer byte at %zu)\n", in.at - 1);
    return power(w, in, signer);
  }
  static const char* const kinds[] = {"add_member", "kick_member", "promote_admin", "leave_group"};
  const GroupRoster& view = w.copies[kA].roster;
  const Copy& viewCopy = w.copies[kA].copy;
  const std::optional<GroupChange> naming = viewCopy.newestNaming(pub(signer));
  GroupAction action;
  if (const uint8_t aim = in.next(); aim % 4 == 0 && naming) {
    // Strikes back at whoever named it last: removes it, or adds or promotes itself, stamped just
    // before that change. One that left and was added back strikes at whoever added it back,
    // stamped just before its first departure, where it still stood.
    static const char* const back[] = {"kick_member", "add_member", "promote_admin"};
    const std::optional<std::pair<GroupChange, GroupChange>> returned = leftAndAddedBack(viewCopy, pub(signer));
    const GroupChange& before = returned ? returned->first : *naming;
    const QString& striker = returned ? returned->second.action.actorPubkey : naming->action.actorPubkey;
    action.action = QString::fromLatin1(back[aim / 4 % 3]);
    action.targetPubkey = aim / 4 % 3 == 0 ? striker : pub(signer);
    action.epoch = before.action.epoch;
    action.order = std::max<qint64>(1, before.stamp().counter - 1 - aim / 16 % 2);
  } else {
    action.action = QString::fromLatin1(kinds[in.next() % 4]);
    action.targetPubkey = pub(in.next() % kAccounts);
    action.epoch = anyNumber(in.next(), view.epoch, naming ? naming->action.epoch : view.epoch);
    const uint8_t order = in.next();
    if (order & 0x80) {
      const qint64 next = viewCopy.nextCounter();
      action.order = std::max<qint64>(1, anyNumber(order, next, naming ? naming->stamp().counter : next));
    }
  }
  auto linkFrom = [&](uint8_t b) -> std::optional<QString> {
    switch (b % 4) {
      case 0: return std::nullopt;
      case 1: return QString();
      case 2: return fuzzing::headOf(viewCopy, pub(b / 4 % kAccounts));
      default: return w.pool.empty() ? QString() : fuzzing::digestOf(w.pool[b / 4 % w.pool.size()].action);
    }
  };
  const uint8_t links = in.next();
  fuzzing::link(action, linkFrom(links & 0x0f), linkFrom(links >> 4));
  if (const uint8_t size = in.next(); size % 4 == 0) {
    // A name the fold never reads, as long as the signer likes.
    action.newName = QString(size * 32, QLatin1Char('n'));
  }
  Sent sent;
  if (action.action == QLatin1String("kick_member")) {
    action.newKeys = std::map<QString, QString>{};
    sent.key = keyFrom(in, signer);
    if (in.next() % 2) action.newKeyDigest = groupKeyDigest(*sent.key);
    // H sends its key to everyone; the others keep it from H, or their key would be H's by their
    // choice, not the rules' fault.
    for (int a = 0; a < kAccounts; ++a) {
      if (signer == kH || a != kH) sent.withKey.insert(pub(a));
    }
    if (signer == kH) w.keyEpochs[*sent.key] = 0;
  }
  sent.action = signedAction(action, signer);
  trace(sent.action, "hostile");
  addToPool(w, std::move(sent));
}

std::optional<GroupChange> plainArrival(const Sent& sent, int to);
void takeAt(World& w, int to, const GroupChange& change, bool contact);
bool mayRunHeavy(World& w, const Copy& copy);
struct Runner;
void mergeInto(Runner& held, const Json& invitation);
bool sameRoster(const GroupRoster& x, const GroupRoster& y);

// A lying signer's change as its device makes it: a removal brings a key of its choosing, which H
// sends everyone and the others keep from H.
const Sent& signLie(World& w, int signer, GroupAction action, Bytes& in) {
  Sent sent;
  if (action.action == QLatin1String("kick_member")) {
    action.newKeys = std::map<QString, QString>{};
    sent.key = keyFrom(in, signer);
    action.newKeyDigest = groupKeyDigest(*sent.key);
    for (int a = 0; a < kAccounts; ++a) {
      if (signer == kH || a != kH) sent.withKey.insert(pub(a));
    }
    if (signer == kH) w.keyEpochs[*sent.key] = 0;
  }
  sent.action = signedAction(action, signer);
  trace(sent.action, "hostile");
  addToPool(w, std::move(sent));
  return w.pool.back();
}

// A change of any kind about any account, stamped `order` in the epoch A's copy is at, after
// `previous`.
GroupAction lie(const World& w, Bytes& in, qint64 order, std::optional<QString> previous) {
  static const char* const kinds[] = {"add_member", "kick_member", "promote_admin", "leave_group"};
  GroupAction action;
  action.action = QString::fromLatin1(kinds[in.next() % 4]);
  action.targetPubkey = pub(in.next() % kAccounts);
  action.epoch = w.copies[kA].roster.epoch;
  action.order = order;
  action.previous = std::move(previous);
  if (action.action == QLatin1String("kick_member") || action.action == QLatin1String("leave_group")) {
    action.targetHead = fuzzing::headOf(w.copies[kA].copy, *action.targetPubkey);
  }
  return action;
}

// Whether, as things really happened, `who` is out: A (never having left) removed it or a copy
// took its departure, and nobody added it after.
bool ended(const World& w, int who) {
  std::optional<GroupStamp> end;
  std::vector<GroupStamp> additions;
  bool creatorLeft = false;
  for (const Sent& s : w.pool) {
    if (!s.change) continue;
    const GroupAction& a = s.action;
    const bool departure = a.action == QLatin1String("leave_group") && a.actorPubkey == *a.targetPubkey;
    const bool byA = a.action == QLatin1String("kick_member") && a.actorPubkey == pub(kA) && !creatorLeft;
    if (departure && a.actorPubkey == pub(kA)) creatorLeft = true;
    if (*a.targetPubkey != pub(who)) continue;
    const bool left = departure && std::any_of(w.copies.cbegin(), w.copies.cend(), [&](const Held& h) {
      return h.history.contains(fuzzing::idOf(*s.change));
    });
    if (byA || left) {
      if (!end || s.change->stamp() < *end) end = s.change->stamp();
    } else if (a.action == QLatin1String("add_member") && a.actorPubkey != pub(who)) {
      additions.push_back(s.change->stamp());
    }
  }
  return end && std::none_of(additions.cbegin(), additions.cend(), [&](const GroupStamp& at) { return *end < at; });
}

// Fills a copy's store: a score of changes it has no right to, sent to that copy alone.
void fill(World& w, Bytes& in, int signer) {
  const int to = in.next() % kCopies;
  const int n = 17 + in.next() % 4;
  const qint64 next = w.copies[kA].copy.nextCounter();
  std::optional<QString> previous = fuzzing::headOf(w.copies[kA].copy, pub(signer));
  if (tracing()) fprintf(stderr, "%s fills %s's store\n", nameOf(pub(signer)), nameOf(pub(to)));
  for (int k = 0; k < n; ++k) {
    GroupAction action;
    action.action = QStringLiteral("promote_admin");
    action.targetPubkey = pub(k % 2 ? kS : signer);
    action.epoch = w.copies[kA].roster.epoch;
    action.order = next + k;
    action.previous = previous;
    const Sent& sent = signLie(w, signer, action, in);
    previous = fuzzing::digestOf(sent.action);
    if (const std::optional<GroupChange> change = plainArrival(sent, to)) takeAt(w, to, *change, true);
  }
}

// Forks its chain: a change sent to one copy alone, and beside it, naming the same previous
// change, two more chained in a row that go to the others.
void fork(World& w, Bytes& in, int signer) {
  const int alone = in.next() % kCopies;
  const qint64 next = w.copies[kA].copy.nextCounter();
  const QString head = fuzzing::headOf(w.copies[kA].copy, pub(signer));
  if (tracing()) fprintf(stderr, "%s forks its chain around a change to %s\n", nameOf(pub(signer)), nameOf(pub(alone)));
  const Sent& first = signLie(w, signer, lie(w, in, next, head), in);
  if (const std::optional<GroupChange> change = plainArrival(first, alone)) takeAt(w, alone, *change, true);
  const size_t beside = w.pool.size();
  const Sent& second = signLie(w, signer, lie(w, in, next + 1, head), in);
  signLie(w, signer, lie(w, in, next + 2, fuzzing::digestOf(second.action)), in);
  for (int to = 0; to < kCopies; ++to) {
    if (to == alone) continue;
    for (size_t i = beside; i < w.pool.size(); ++i) {
      if (const std::optional<GroupChange> change = plainArrival(w.pool[i], to)) takeAt(w, to, *change, true);
    }
  }
}

// Leaves, stamped where it harms: just before the newest change naming it, or before its first
// departure when it was added back since, or at any numbers; chained or not.
void depart(World& w, Bytes& in, int signer) {
  const Copy& view = w.copies[kA].copy;
  const uint8_t how = in.next();
  GroupAction action;
  action.action = QStringLiteral("leave_group");
  action.targetPubkey = pub(signer);
  const std::optional<GroupChange> naming = view.newestNaming(pub(signer));
  const std::optional<std::pair<GroupChange, GroupChange>> returned = leftAndAddedBack(view, pub(signer));
  if (how % 4 < 2 && (naming || returned)) {
    const GroupChange& before = returned && how % 4 == 1 ? returned->first : *naming;
    action.epoch = before.action.epoch;
    action.order = std::max<qint64>(1, before.stamp().counter - 1);
  } else {
    action.epoch = anyNumber(in.next(), w.copies[kA].roster.epoch, naming ? naming->action.epoch : 1);
    action.order = std::max<qint64>(1, anyNumber(in.next(), view.nextCounter(), naming ? naming->stamp().counter : 1));
  }
  if (how & 4) action.previous = action.targetHead = fuzzing::headOf(view, pub(signer));
  signLie(w, signer, action, in);
}

Json invitation(const Held& inviter, int who);
std::optional<Copy> firstTaken(const Json& payload);

// An invitation carrying a record that `signer` signed over a copy's: as it stands, or stamped
// further, or naming the signer admin and N and S members.
// A copy folded whole into its record, as a signer that folds all it holds would write it: its
// changes become the record's proof, and each signer's newest its head.
Json foldedWhole(const Copy& copy) {
  const Json written = copy.toJson();
  const GroupRoster roster = copy.roster();
  Json members = Json::array(), admins = Json::array(), heads = Json::object(), headStamps = Json::object();
  for (const QString& m : roster.members) members.push_back(toUtf8(m));
  for (const QString& a : roster.admins) admins.push_back(toUtf8(a));
  GroupStamp stamp = copy.recordStampHeld();
  QMap<QString, const GroupChange*> newest;
  for (const GroupChange& c : copy.changes()) {
    stamp = std::max(stamp, c.stamp());
    const GroupChange*& head = newest[c.action.actorPubkey];
    if (!head || head->stamp() < c.stamp()) head = &c;
  }
  for (auto it = newest.cbegin(); it != newest.cend(); ++it) {
    heads[toUtf8(it.key())] = toUtf8((*it)->id);
    headStamps[toUtf8(it.key())] = (*it)->stamp().toJson();
  }
  Json record{{"members", members}, {"admins", admins}, {"epoch", roster.epoch}, {"stamp", stamp.toJson()},
              {"heads", heads}, {"head_stamps", headStamps}, {"proof", written["changes"]}};
  if (roster.key) record["key"] = toUtf8(*roster.key);
  return Json{{"record", std::move(record)}, {"changes", Json::array()}};
}

Json signedRecord(const Held& source, int signer, uint8_t how, bool* edited) {
  Json out = invitation(source, signer);
  // A copy not folded yet is folded whole, so that a record is there to sign.
  if (!fuzzing::folded(source.copy) && !source.copy.changes().isEmpty()) out["membership"] = foldedWhole(source.copy);
  static const qint64 bumps[] = {0, 1, 4999, 5000};
  Json& record = out["membership"]["record"];
  record["stamp"]["epoch"] = record["stamp"]["epoch"].get<qint64>() + bumps[how % 4];
  record["stamp"]["counter"] = record["stamp"]["counter"].get<qint64>() + bumps[how / 4 % 4];
  *edited = how & 16;
  if (*edited) {
    for (const int a : {signer, int(kN), int(kS)}) {
      if (!record["members"].contains(toUtf8(pub(a)))) record["members"].push_back(toUtf8(pub(a)));
    }
    if (!record["admins"].contains(toUtf8(pub(signer)))) record["admins"].push_back(toUtf8(pub(signer)));
  }
  const std::optional<Copy> read = Copy::fromJson(out["membership"]);
  if (read && fuzzing::folded(*read)) {
    out["record_signer"] = toUtf8(pub(signer));
    out["record_sig"] = toUtf8(signature(signer, fuzzing::recordText(*read, kGroup, pub(signer))));
  }
  return out;
}

// A lying admin, or one removed or gone, signs a record and hands it to N before an honest admin
// invites it, or to a member whose copy names it admin. Without the right to (its signer out, or
// stamped past what the signed changes reach), it changes nothing there.
void handRecord(World& w, Bytes& in, int signer) {
  if (signer == kS) signer = kH;
  const uint8_t how = in.next();
  const bool out = ended(w, signer);
  const bool bumped = how % 16 != 0;
  if (how & 32) {
    const size_t to = in.next() % kCopies;
    Held& held = w.copies[to];
    // A member takes an invitation only from an admin of its copy.
    if (!held.roster.admins.contains(pub(signer)) || !mayRunHeavy(w, held.copy)) return;
    bool edited = false;
    const Json hostile = signedRecord(held, signer, how, &edited);
    const bool withoutRight = out || (bumped && !edited);
    if (!withoutRight) return;
    if (tracing()) fprintf(stderr, "%s hands %s a record it signed\n", nameOf(pub(signer)), nameOf(pub(int(to))));
    held.given.append(Given{{}, true, false, hostile, true});
    mergeInto(held, hostile);
    held.touched = true;
    count(kMemberTwin);
    return;
  }
  const int who = in.next() % 2;  // A or B invites N after it
  const Held& inviter = w.copies[size_t(who)];
  if (!inviter.roster.admins.contains(pub(who)) || !inviter.roster.members.contains(pub(kN))) return;
  if (!mayRunHeavy(w, inviter.copy)) return;
  bool edited = false;
  const Json hostile = signedRecord(inviter, signer, how, &edited);
  const bool withoutRight = out || (bumped && !edited);
  const Json honestInvitation = invitation(inviter, who);
  std::optional<Copy> fresh = firstTaken(hostile);
  if (tracing()) fprintf(stderr, "%s hands N a record it signed%s\n", nameOf(pub(signer)), fresh ? ", taken" : "");
  if (fresh) fresh->merge(fuzzing::invited(kGroup, honestInvitation, verifiedText));
  else fresh = firstTaken(honestInvitation);
  const std::optional<Copy> twin = firstTaken(honestInvitation);
  if (!withoutRight || !twin) return;
  count(kNewcomerTwin);
  if (!fresh || !sameRoster(fresh->roster(), twin->roster())) fail("a newcomer holds what a record signed without right made");
}

void power(World& w, Bytes& in, int signer) {
  const uint8_t which = in.next();
  if (tracing()) fprintf(stderr, "%s uses a power (%d)\n", nameOf(pub(signer)), which % 4);
  switch (which % 4) {
    case 0: return fill(w, in, signer);
    case 1: return fork(w, in, signer);
    case 2: return depart(w, in, signer);
    default: return handRecord(w, in, signer);
  }
}

// What the service takes from a change that arrives: read from its JSON (re-encoded), the
// signature checked, the key only as the removal names it.
std::optional<GroupChange> arriving(const Sent& sent, int to, Bytes& in) {
  Json text = sent.action.toJson();
  const uint8_t how = in.next();
  if (how & 1) text["signature"] = toUtf8(sent.action.signature.toUpper());
  if (how & 2) text["actorPublicId"] = toUtf8(sent.action.actorPubkey);
  if (how & 4) text["extra"] = "x";
  GroupAction action;
  try {
    action = GroupAction::fromJson(Json::parse(text.dump()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!verified(action)) return std::nullopt;
  std::optional<QString> key;
  if (sent.key && sent.withKey.contains(pub(to)) && (!action.newKeyDigest || groupKeyDigest(*sent.key) == *action.newKeyDigest)) {
    key = sent.key;
  }
  return GroupChange::from(action, key);
}

// The same change as signed, with the key only where its signer sent it: a burst reaches the
// copies as it was made (its re-encoded copies come later, one by one).
std::optional<GroupChange> plainArrival(const Sent& sent, int to) {
  std::optional<GroupChange> change = sent.change;
  if (change && change->action.action == QLatin1String("kick_member") && sent.withKey.contains(pub(to))) {
    change->newKey = sent.key;
  }
  return change;
}

// `change` was taken after the copy had folded past its place (`record`, before the take): when a
// change folded past that place names its signer or target, this copy may fold the two otherwise
// than a copy that held the change in time. Noted: a disagreement is excused only when leaving
// such changes out mends it.
void noteLate(const World& w, Runner& held, const GroupChange& change, const GroupStamp& record) {
  const GroupStamp at = change.stamp();
  if (!(at < record)) return;
  QSet<QString> unfolded;
  for (const GroupChange& c : held.copy.changes()) unfolded.insert(fuzzing::idOf(c));
  const QString& signer = change.action.actorPubkey;
  const QString target = change.action.targetPubkey.value_or(QString());
  for (const QString& id : std::as_const(held.history)) {
    const auto folded = w.byId.constFind(id);
    if (folded == w.byId.cend() || unfolded.contains(id) || !(at < folded->stamp()) || record < folded->stamp()) continue;
    const GroupAction& f = folded->action;
    const QString named = f.targetPubkey.value_or(QString());
    if (f.actorPubkey == signer || f.actorPubkey == target || named == signer || named == target) {
      held.lates.insert(fuzzing::idOf(change));
      if (tracing()) fprintf(stderr, "    taken after its place and a change naming its accounts were folded\n");
      return;
    }
  }
}

// A copy whose next change folds its oldest one into the record.
bool full(const Copy& copy) {
  return copy.changes().size() >= fuzzing::kMaxChanges ||
         fuzzing::heldBytes(copy) + fuzzing::kMaxChangeBytes > fuzzing::kMaxBytes;
}

// A change a folded copy finds held though it never took it: its signer's newest change folded
// into the record is newer, and no gap the record keeps in its signer's chain holds its place.
// The copy never folds it; a copy that took it must not come to another state.
void noteDropped(Runner& held, const GroupChange& change) {
  held.dropped.insert(fuzzing::idOf(change));
  if (tracing()) fprintf(stderr, "    never taken here, yet held: its signer's folded head is newer\n");
}

// One change offered to a copy, and what that is for the checks.
Taken offer(const World& w, Runner& held, const GroupChange& change, bool contact) {
  const GroupStamp record = held.copy.recordStampHeld();
  const bool folded = fuzzing::folded(held.copy);
  const Taken taken = fuzzing::take(held.copy, change, contact);
  const QString id = fuzzing::idOf(change);
  if (taken == Taken::added) {
    held.history.insert(id);
    if (folded) noteLate(w, held, change, record);
  } else if (taken == Taken::held && !held.history.contains(id) && !held.dropped.contains(id)) {
    noteDropped(held, change);
  } else if (taken == Taken::notYet) {
    // Kept, as the service keeps it, until a change gives its signer the right.
    fuzzing::keep(held.store, held.copy, kGroup, change, contact, pub(held.owner));
  }
  return taken;
}

// A change that arrives at a copy, as the service takes it: kept for later when its signer holds
// no right to it yet, and what was kept offered again once something was added.
Taken arrive(const World& w, Runner& held, const GroupChange& change, bool contact) {
  const Taken taken = offer(w, held, change, contact);
  for (bool progress = taken == Taken::added; progress;) {
    progress = false;
    for (const GroupChange& c : fuzzing::waiting(held.store, held.copy, kGroup)) {
      // What still may not act is kept again; as the service does, each is handled anew.
      if (offer(w, held, c, true) == Taken::added) progress = true;
    }
  }
  return taken;
}

// A whole invitation merged into a copy, as a member's device takes one from an admin.
void mergeInto(Runner& held, const Json& invitation) {
  held.copy.merge(fuzzing::invited(kGroup, invitation, verifiedText));
  for (const GroupChange& c : held.copy.changes()) held.history.insert(fuzzing::idOf(c));
  for (const GroupChange& c : fuzzing::proofOf(held.copy)) held.history.insert(fuzzing::idOf(c));
}

int accountOf(const QString& key);

// The changes that, as things really happened, may have no effect on copy `i`: of each end it
// holds (A's removal of an account, A never having left, or an account's own departure that some
// copy took), those its account signed after it, and, of A's removal, those of its target that A
// had not held nor its head's chain reaches; and any change of an account never added before it.
// An account added again by another after its end counts from that addition's stamp on, whether
// the addition stands or not.
const QSet<QString>& leftOut(World& w, size_t i) {
  if (!w.outDirty) return w.out[i];
  w.outDirty = false;
  for (QSet<QString>& out : w.out) out.clear();
  struct End {
    QString id;
    size_t at;
    GroupStamp stamp;
    const Sent* removal;  // A's removal, or none for a departure
    QSet<QString> chain{};
  };
  std::array<std::vector<End>, kAccounts> ends;
  std::array<std::vector<GroupStamp>, kAccounts> additions;
  std::optional<size_t> creatorLeft;
  for (const Sent& sent : w.pool) {
    if (!sent.change) continue;
    const GroupAction& a = sent.action;
    const int target = accountOf(*a.targetPubkey);
    if (target < 0) continue;
    if (a.action == QLatin1String("add_member") && a.actorPubkey != *a.targetPubkey) {
      additions[size_t(target)].push_back(sent.change->stamp());
    } else if (a.action == QLatin1String("leave_group") && a.actorPubkey == *a.targetPubkey) {
      if (target == kA && !creatorLeft) creatorLeft = sent.signedAt;
      const QString& id = fuzzing::idOf(*sent.change);
      const bool held = std::any_of(w.copies.cbegin(), w.copies.cend(), [&](const Held& h) { return h.history.contains(id); });
      if (held) ends[size_t(target)].push_back({id, sent.signedAt, sent.change->stamp(), nullptr});
    } else if (a.action == QLatin1String("kick_member") && a.actorPubkey == pub(kA) && !creatorLeft) {
      End end{fuzzing::idOf(*sent.change), sent.signedAt, sent.change->stamp(), &sent};
      for (QString link = a.targetHead.value_or(QString()); !link.isEmpty();) {
        const auto at = w.byId.constFind(link);
        if (at == w.byId.cend() || at->action.actorPubkey != *a.targetPubkey || end.chain.contains(link)) break;
        end.chain.insert(link);
        link = at->action.previous.value_or(QString());
      }
      ends[size_t(target)].push_back(std::move(end));
    }
  }
  auto backAfter = [&](int who, const std::optional<GroupStamp>& end) -> std::optional<GroupStamp> {
    std::optional<GroupStamp> first;
    for (const GroupStamp& added : additions[size_t(who)]) {
      if ((!end || *end < added) && (!first || added < *first)) first = added;
    }
    return first;
  };
  for (const Sent& sent : w.pool) {
    if (!sent.change) continue;
    const int who = accountOf(sent.action.actorPubkey);
    if (who < 0) continue;
    const GroupStamp at = sent.change->stamp();
    const QString& id = fuzzing::idOf(*sent.change);
    auto before = [&](const std::optional<GroupStamp>& back) { return !back || at < *back; };
    const bool never = !firstMembers().contains(pub(who)) && before(backAfter(who, std::nullopt));
    for (size_t c = 0; c < w.copies.size(); ++c) {
      bool out = never;
      for (const End& end : ends[size_t(who)]) {
        if (out) break;
        if (!w.copies[c].history.contains(end.id)) continue;
        const bool after = sent.signedAt > end.at;
        const bool unheld =
            end.removal && sent.signedAt < end.at && !end.removal->removerHeld.contains(id) && !end.chain.contains(id);
        out = (after || unheld) && before(backAfter(who, end.stamp));
      }
      if (out) w.out[c].insert(id);
    }
  }
  return w.out[i];
}

void takeAt(World& w, int to, const GroupChange& change, bool contact) {
  Held& held = w.copies[size_t(to)];
  const bool wasFull = full(held.copy);
  if (wasFull && w.folds >= kMaxFolds) return;
  const Taken taken = arrive(w, held, change, contact);
  if (wasFull && taken == Taken::added) ++w.folds;
  if (tracing()) {
    static const char* const outcomes[] = {"added", "held", "kept for later", "refused"};
    fprintf(stderr, "deliver to %s (%s, %s):\n", nameOf(pub(to)), outcomes[int(taken)], change.newKey ? "with key" : "no key");
    trace(change.action, "  ");
  }
  held.touched = true;
  held.given.append(Given{change, contact});
  if (taken == Taken::added) w.outDirty = true;
  // The twin gets it too unless it may have no effect; the check builds the twin again when what
  // may have none changed.
  if (held.twin && !leftOut(w, size_t(to)).contains(fuzzing::idOf(change))) arrive(w, *held.twin, change, contact);
}

void deliverTo(World& w, const Sent& sent, int to, Bytes& in) {
  const std::optional<GroupChange> change = arriving(sent, to, in);
  if (!change) return;
  const bool contact = sent.action.actorPubkey == pub(kS) || firstMembers().contains(sent.action.actorPubkey);
  takeAt(w, to, *change, contact);
}

// Past 256 changes (after a burst), a change is picked with two bytes, so that a late one is in reach.
size_t pick(const World& w, Bytes& in) {
  size_t at = in.next();
  if (w.pool.size() > 256) at |= size_t(in.next()) << 8;
  return at % w.pool.size();
}

void deliver(World& w, Bytes& in) {
  if (w.pool.empty()) return;
  const Sent& sent = w.pool[pick(w, in)];
  deliverTo(w, sent, in.next() % kCopies, in);
}

// Everything signed so far reaches one copy, from a place in the pool onwards and round.
void flood(World& w, Bytes& in) {
  if (w.pool.empty()) return;
  const int to = in.next() % kCopies;
  const size_t from = pick(w, in);
  // After a burst, the next kMaxFlood changes from that place, so that no flood costs a window's
  // worth of takes.
  const size_t count = std::min(w.pool.size(), kMaxFlood);
  for (size_t i = 0; i < count; ++i) deliverTo(w, w.pool[(from + i) % w.pool.size()], to, in);
}

// One change of a burst by `signer`, as its roster `now` allows: mostly additions and removals of
// fillers, a promotion now and then (the record must keep proving it).
std::optional<GroupAction> burstChange(const GroupRoster& now, int signer, uint32_t r) {
  const QString& me = pub(signer);
  QStringList out, removable, promotable;
  for (int f = 0; f < kFillers; ++f) {
    const QString& account = filler(f);
    if (!now.members.contains(account)) out.append(account);
    else if (fuzzing::mayRemove(now, me, account)) removable.append(account);
    if (now.members.contains(account) && !now.admins.contains(account)) promotable.append(account);
  }
  const uint32_t kind = r % 8;
  const QStringList* from = kind < 4 ? &out : kind < 7 ? &removable : &promotable;
  if (from->isEmpty()) from = !out.isEmpty() ? &out : &removable;
  if (from->isEmpty()) return std::nullopt;
  GroupAction action;
  action.action = from == &out        ? QStringLiteral("add_member")
                  : from == &removable ? QStringLiteral("kick_member")
                                       : QStringLiteral("promote_admin");
  action.targetPubkey = (*from)[qsizetype(r / 8 % uint32_t(from->size()))];
  return action;
}

// An admin signs a run of honest changes in a row (fillers added, removed and promoted), as many
// as fill a copy's window, and sends them at once; each other copy gets the run up to a point of
// the fuzzer's choosing and the rest only later, one by one or in a flood, so that copies fold past
// their window at different points.
void burst(World& w, Bytes& in) {
  const int signer = in.next() % 2;  // A or B
  const int wanted = 32 + in.next() % (kMaxBurst - 31);
  uint32_t pattern = uint32_t(in.next()) | uint32_t(in.next()) << 8;
  std::array<uint8_t, kCopies> reach{};
  for (uint8_t& r : reach) r = in.next();
  Held& held = w.copies[size_t(signer)];
  const QString& me = pub(signer);
  const int n = std::min(wanted, kMaxBurstChanges - w.burstChanges);
  if (n <= 0 || !held.roster.admins.contains(me)) return;
  if (tracing()) fprintf(stderr, "burst of %d by %s\n", n, nameOf(me));
  const size_t first = w.pool.size();
  for (int k = 0; k < n; ++k) {
    const GroupRoster& now = held.roster;
    if (!now.admins.contains(me) || (full(held.copy) && w.folds >= kMaxFolds / 2)) break;
    pattern = pattern * 1103515245u + 12345u;
    std::optional<GroupAction> action = burstChange(now, signer, pattern >> 8);
    if (!action) break;
    if (full(held.copy)) ++w.folds;
    signHonest(w, signer, *std::move(action), QStringLiteral("burst:%1:%2").arg(signer).arg(w.burstChanges));
    ++w.burstChanges;
    // The signer's change stands last in its own copy: the roster it folds to follows from it,
    // and the copy folds it all again now and then (a fold per change would cost more than the
    // burst itself).
    const Sent& made = w.pool.back();
    GroupRoster& model = held.roster;
    const QString& target = *made.action.targetPubkey;
    if (made.action.action == QLatin1String("add_member")) {
      model.members.append(target);
    } else if (made.action.action == QLatin1String("promote_admin")) {
      model.admins.append(target);
    } else {
      model.members.removeAll(target);
      model.admins.removeAll(target);
      model.epoch = made.action.epoch;
      model.key = made.key;
    }
    if (k % 16 == 15) held.roster = held.copy.roster();
  }
  for (int to = 0; to < kCopies; ++to) {
    if (to == signer) continue;
    const size_t upto = first + (w.pool.size() - first) * reach[size_t(to)] / 255;
    for (size_t i = first; i < upto; ++i) {
      if (const std::optional<GroupChange> change = plainArrival(w.pool[i], to)) takeAt(w, to, *change, true);
    }
  }
}

// A copy that was not sent a removal's key (its target's) holds none where the others hold it.
bool sameRoster(const GroupRoster& x, const GroupRoster& y) {
  return x.members == y.members && x.admins == y.admins && x.epoch == y.epoch && (!x.key || !y.key || x.key == y.key);
}

int accountOf(const QString& key) {
  for (int i = 0; i < kAccounts; ++i) {
    if (pub(i) == key) return i;
  }
  return -1;
}

// Per account, from what a copy took (folded since or not): its newest departure, signed by
// itself, and the newest addition of it signed by an honest account (A, B or C: what the rules let
// their copies sign); the additions of it that a lying signer (D, H, S) signed, each an excuse for
// what it alone brings about. A change the copy found held without taking it (its signer's folded
// head was newer) never counted, and an account's own addition never brings it back.
struct Ends {
  std::array<std::optional<GroupStamp>, kAccounts> departed{};
  std::array<std::optional<GroupStamp>, kAccounts> addedByHonest{};
  std::array<std::vector<std::pair<GroupStamp, QString>>, kAccounts> addedByLiar{};
};

bool honestSigner(const QString& key) { return key == pub(kA) || key == pub(kB) || key == pub(kC); }

Ends endsOf(const World& w, const Held& held) {
  Ends out;
  for (const QString& id : held.history) {
    const auto at = w.byId.constFind(id);
    if (at == w.byId.cend()) continue;
    const GroupAction& a = at->action;
    const int who = accountOf(a.targetPubkey.value_or(QString()));
    if (who < 0) continue;
    std::optional<GroupStamp>* newest = nullptr;
    if (a.action == QLatin1String("leave_group") && a.actorPubkey == *a.targetPubkey) {
      newest = &out.departed[size_t(who)];
    } else if (a.action == QLatin1String("add_member") && a.actorPubkey != *a.targetPubkey) {
      if (honestSigner(a.actorPubkey)) newest = &out.addedByHonest[size_t(who)];
      else out.addedByLiar[size_t(who)].push_back({at->stamp(), id});
    }
    if (newest && (!*newest || **newest < at->stamp())) *newest = at->stamp();
  }
  return out;
}

bool addedAfter(const Ends& ends, int who, const GroupStamp& end) {
  return ends.addedByHonest[size_t(who)] && end < *ends.addedByHonest[size_t(who)];
}

// The changes a store keeps.
QSet<QString> storedIds(const fuzzing::Store& store) {
  QSet<QString> ids;
  const std::optional<QString> text = store.textAtRest(kGroup);
  if (!text) return ids;
  for (const KeptChange& kept : KeptChanges::readAtRest(*text)) {
    try {
      ids.insert(changeDigest(GroupAction::fromJson(kept.payload)));
    } catch (const std::exception&) {
    }
  }
  return ids;
}

// What a copy comes to from its start and what reached it, but the changes `without` (and, with
// `withoutRecords`, the records signed without right): the same steps, in the same order.
Runner replay(const World& w, const Held& held, const QSet<QString>& without, bool withoutRecords) {
  Runner r;
  r.copy = held.origin;
  r.owner = held.owner;
  for (const Given& g : held.given) {
    if (g.invitation) {
      if (!withoutRecords || !g.withoutRight) mergeInto(r, *g.invitation);
    } else if (!without.contains(fuzzing::idOf(g.change))) {
      if (g.own) fuzzing::takeOwn(r.copy, g.change), r.history.insert(fuzzing::idOf(g.change));
      else arrive(w, r, g.change, g.contact);
    }
  }
  return r;
}

// `who` is back at copy i after an end that should keep it out: the fault of the rules, unless
// leaving out the additions of it that lying signers made after that end (the fold's word whether
// they stand) keeps it out.
void backAfterEnd(const World& w, size_t i, const Ends& ends, int who, const GroupStamp& end, const char* what) {
  const Held& held = w.copies[i];
  QSet<QString> additions;
  for (const auto& [at, id] : ends.addedByLiar[size_t(who)]) {
    if (end < at) additions.insert(id);
  }
  if (!additions.isEmpty()) {
    const GroupRoster without = replay(w, held, additions, false).copy.roster();
    if (!without.members.contains(pub(who)) && !without.admins.contains(pub(who))) {
      count(kStaysOutExcused);
      return;
    }
  }
  fprintf(stderr, "group_membership_fuzz: %s is back at %s's copy\n", nameOf(pub(who)), nameOf(pub(int(i))));
  fail(what);
}

void judge(World& w, size_t i) {
  Held& held = w.copies[i];
  const Copy& copy = held.copy;
  held.roster = copy.roster();
  held.ids = idsOf(copy);
  held.touched = false;
  const GroupRoster& state = held.roster;
  if (tracing()) {
    QStringList members, admins;
    for (const QString& m : state.members) members.append(QString::fromLatin1(nameOf(m)));
    for (const QString& a : state.admins) admins.append(QString::fromLatin1(nameOf(a)));
    fprintf(stderr, "    %s's copy: members %s admins %s epoch %lld key %s, %lld changes%s\n", nameOf(pub(int(i))),
            qPrintable(members.join(u',')), qPrintable(admins.join(u',')), static_cast<long long>(state.epoch),
            qPrintable(state.key.value_or(QStringLiteral("none")).left(8)), static_cast<long long>(copy.changes().size()),
            fuzzing::folded(copy) ? ", folded" : "");
  }
  count(kBudget);
  if (copy.changes().size() > fuzzing::kMaxChanges || fuzzing::heldBytes(copy) > fuzzing::kMaxBytes) {
    fail("the held changes are over their budget");
  }
  count(kCompacted, fuzzing::folded(copy));
  count(kOnce, !held.ids.ids.isEmpty());
  if (held.ids.ids.size() != copy.changes().size() + fuzzing::proofOf(copy).size()) fail("one change is held twice");
  count(kCounter);
  const qint64 next = copy.nextCounter();
  if (next < 1 || next > fuzzing::kMaxNumber) fail("the next counter is out of range");
  count(kAdminsAreMembers);
  for (const QString& admin : state.admins) {
    if (!state.members.contains(admin)) fail("an admin is no member");
  }
  // Nobody is senior to the creator: while it never left, no change takes it out.
  const bool creatorLeft = std::any_of(w.pool.cbegin(), w.pool.cend(), [](const Sent& s) {
    return s.action.action == QLatin1String("leave_group") && s.action.actorPubkey == pub(kA);
  });
  count(kCreatorStays, !creatorLeft);
  if (!creatorLeft && !state.admins.contains(pub(kA))) fail("the creator, who never left, is no admin");
  const Ends ends = endsOf(w, held);
  // Once taken, folded or not: a record folded past A's removal of H still leaves H out, unless
  // an honest admin added H after it (whether that addition stands is the fold's word).
  const bool removedH = w.removalOfH && held.history.contains(*w.removalOfH) &&
                        !addedAfter(ends, kH, w.byId.value(*w.removalOfH).stamp());
  count(kRemovedStaysOut, removedH);
  if (removedH) {
    const GroupStamp end = w.byId.value(*w.removalOfH).stamp();
    if (state.members.contains(pub(kH)) || state.admins.contains(pub(kH))) {
      backAfterEnd(w, i, ends, kH, end, "H is back after A removed it");
    } else if (ends.addedByLiar[kH].empty()) {
      count(kRemovedHasNoKey, state.key.has_value());
      if (state.key) {
        const auto known = w.keyEpochs.find(*state.key);
        if (*state.key == kFirstKey || (known != w.keyEpochs.end() && known->second <= w.removalOfHEpoch)) {
          fail("a key H holds is in use after A removed it");
        }
      }
    }
  }
  // Whoever left by itself stays out until another adds it after its departure: nothing it signs,
  // whatever its stamp or chain, brings it back.
  bool leaver = false;
  for (int who = 0; who < kAccounts; ++who) {
    const std::optional<GroupStamp>& left = ends.departed[size_t(who)];
    if (!left || addedAfter(ends, who, *left)) continue;
    leaver = true;
    if (state.members.contains(pub(who)) || state.admins.contains(pub(who))) {
      backAfterEnd(w, i, ends, who, *left, "an account that left is back with no addition after its departure");
    }
  }
  count(kLeaverStaysOut, leaver);
  // The twin: what the copy would be without what should have had no effect.
  if (!held.twin) return;
  count(kTwin);
  held.twinRoster = held.twin->copy.roster();
  if (sameRoster(held.roster, held.twinRoster)) return;
  // Changes taken after their place was folded may fold otherwise than in time, and a change the
  // copy took may still wait at the twin, out of reach of the numbers it holds without those left
  // out (what a copy holds when its signer stepped past them may still be on its way): only a
  // disagreement that leaving them out mends is theirs.
  const QSet<QString> lates = held.lates + held.twin->lates + (storedIds(held.twin->store) & held.history);
  if (tracing()) fprintf(stderr, "    %s's copy and its twin disagree\n", nameOf(pub(int(i))));
  if (!lates.isEmpty() && sameRoster(replay(w, held, lates, false).copy.roster(),
                                     replay(w, held, lates + held.twinLeftOut, true).copy.roster())) {
    count(kTwinLate);
    return;
  }
  for (const Given& g : held.given) {
    if (held.twinLeftOut.contains(fuzzing::idOf(g.change))) trace(g.change.action, "left out of the twin");
  }
  fail("a change or record that should have no effect changed a copy");
}

// Copy i, judged again, beside every other (each judged already).
void compare(const World& w, size_t i) {
  const Held& held = w.copies[i];
  const GroupRoster& state = held.roster;
  for (size_t j = 0; j < w.copies.size(); ++j) {
    if (j == i) continue;
    const Held& other = w.copies[j];
    // The same changes, folded or not, under the same record.
    const bool same = other.ids == held.ids;
    count(kAgree, same && !held.ids.ids.isEmpty());
    if (same && !sameRoster(other.roster, state)) fail("two copies that hold the same changes and record disagree");
    // Given the same changes, whatever points they folded at.
    if (other.history.size() + other.dropped.size() != held.history.size() + held.dropped.size() ||
        other.history + other.dropped != held.history + held.dropped) {
      continue;
    }
    count(kGivenAgree);
    if (sameRoster(other.roster, state)) continue;
    // A change taken after its place was folded, past a change naming its accounts, may fold
    // otherwise than in time: the disagreement is its own only when leaving such changes out of
    // both mends it. Anything else is a split, a change one of them took for held without
    // folding it included.
    const QSet<QString> lates = held.lates + other.lates;
    if (lates.isEmpty() || !sameRoster(replay(w, held, lates, false).copy.roster(), replay(w, other, lates, false).copy.roster())) {
      fail("two copies given the same changes disagree");
    }
    count(kLateSplit);
    if (tracing()) fprintf(stderr, "    %s and %s disagree after a change came late\n", nameOf(pub(int(i))), nameOf(pub(int(j))));
  }
}

// The twin of copy i, built again when what reached it that may have no effect changed.
void keepTwin(World& w, size_t i) {
  Held& held = w.copies[i];
  const QSet<QString>& out = leftOut(w, i);
  QSet<QString> mine;
  int records = 0;
  for (const Given& g : held.given) {
    if (g.invitation) records += g.withoutRight ? 1 : 0;
    else if (out.contains(fuzzing::idOf(g.change))) mine.insert(fuzzing::idOf(g.change));
  }
  if (mine.isEmpty() && records == 0) {
    held.twin.reset();
    return;
  }
  if (held.twin && held.twinLeftOut == mine && held.twinRecordsLeftOut == records) return;
  held.twin = replay(w, held, mine, true);
  held.twinLeftOut = std::move(mine);
  held.twinRecordsLeftOut = records;
  held.touched = true;
}

// Whether a step on `copy` may still run, as the input's budget of heavy steps goes.
bool mayRunHeavy(World& w, const Copy& copy) {
  if (copy.changes().size() + fuzzing::proofOf(copy).size() < kLong) return true;
  return w.heavy++ < kMaxHeavy;
}

// A device stops and reads its copy back from what it wrote: it holds and folds the same.
void restart(World& w, Bytes& in) {
  Held& held = w.copies[in.next() % kCopies];
  if (!mayRunHeavy(w, held.copy)) return;
  if (tracing()) fprintf(stderr, "restart %s\n", nameOf(pub(int(&held - w.copies.data()))));
  const std::optional<Copy> restarted = Copy::fromJson(held.copy.toJson());
  count(kRestart, fuzzing::folded(held.copy));
  // The bytes a copy counts as it goes are those it counts afresh from what it wrote.
  if (!restarted || !sameRoster(restarted->roster(), held.roster) || idsOf(*restarted) != held.ids ||
      fuzzing::heldBytes(*restarted) != fuzzing::heldBytes(held.copy)) {
    fail("a restart changed a copy");
  }
  held.copy = *restarted;
  held.touched = true;
}

void check(World& w) {
  for (size_t i = 0; i < w.copies.size(); ++i) keepTwin(w, i);
  std::vector<size_t> touched;
  for (size_t i = 0; i < w.copies.size(); ++i) {
    if (w.copies[i].touched) touched.push_back(i);
  }
  for (const size_t i : touched) judge(w, i);
  for (const size_t i : touched) compare(w, i);
}

// What an admin's device sends N with an invitation: its lists and key, the creator's proof with
// the first members, and its copy of the changes, with its record signed once it is folded.
Json invitation(const Held& inviter, int who) {
  Json members = Json::array(), admins = Json::array(), first = Json::array();
  for (const QString& m : inviter.roster.members) members.push_back(toUtf8(m));
  for (const QString& a : inviter.roster.admins) admins.push_back(toUtf8(a));
  for (const QString& m : firstMembers()) first.push_back(toUtf8(m));
  Json out{{"group_id", toUtf8(kGroup)},
           {"group_key", toUtf8(inviter.roster.key.value_or(QString()))},
           {"epoch", inviter.roster.epoch},
           {"member_pubkeys", std::move(members)},
           {"admin_pubkeys", std::move(admins)},
           {"creator_pubkey", toUtf8(pub(kA))},
           {"creator_salt", std::string(32, '0')},
           {"creator_sig", std::string(128, '0')},
           {"creator_first_key", toUtf8(groupKeyDigest(kFirstKey))},
           {"creator_first_sig", std::string(128, '0')},
           {"creator_first_members", std::move(first)}};
  const std::optional<QString> signedRecord =
      fuzzing::folded(inviter.copy) ? std::optional(signature(who, fuzzing::recordText(inviter.copy, kGroup, pub(who)))) : std::nullopt;
  fuzzing::putMembership(out, inviter.copy, pub(who), signedRecord);
  return out;
}

// D's own invitation: the signed changes it got, as the admin holds them, under a record of its
// making, which names N and perhaps an account of D's (S), with the first key, at any stamp.
Json forgedInvitation(const Held& inviter, int who, Bytes& in) {
  Json out = invitation(inviter, who);
  const uint8_t how = in.next();
  Json members = Json::array();
  for (const QString& m : firstMembers()) members.push_back(toUtf8(m));
  members.push_back(toUtf8(pub(kN)));
  if (how & 1) members.push_back(toUtf8(pub(kS)));
  static const qint64 stamps[] = {1, 2, fuzzing::kMaxNumber, std::numeric_limits<qint64>::max()};
  const qint64 stampEpoch = stamps[(how >> 1) % 4];
  Json record{{"members", members},
              {"admins", Json::array({toUtf8(pub(kA))})},
              {"epoch", 1},
              {"key", toUtf8(kFirstKey)},
              {"stamp", GroupStamp{stampEpoch, 0, 0, QStringLiteral("~")}.toJson()}};
  out["membership"]["record"] = std::move(record);
  out["member_pubkeys"] = std::move(members);
  out["admin_pubkeys"] = Json::array({toUtf8(pub(kA))});
  out["group_key"] = toUtf8(kFirstKey);
  out["epoch"] = 1;
  if (tracing()) {
    fprintf(stderr, "D invites N: record at stamp epoch %lld%s\n", static_cast<long long>(stampEpoch),
            how & 1 ? ", naming S" : "");
  }
  return out;
}

// N as its device takes an invitation it does not hold the group for: only with N among the
// members, its admins and key reached from the creator's first record, the key the one sent.
std::optional<Copy> firstTaken(const Json& payload) {
  Copy copy = fuzzing::invited(kGroup, payload, verifiedText);
  const GroupRoster state = copy.roster();
  if (!state.members.contains(pub(kN)) || !copy.provenFrom(pub(kA), groupKeyDigest(kFirstKey)) ||
      state.key != fromUtf8(payload["group_key"].get<std::string>())) {
    return std::nullopt;
  }
  return copy;
}

// N is invited by an admin whose copy names it, after D may have invited it first.
void newcomer(World& w, Bytes& in) {
  const int who = in.next() % 2;  // A or B
  const Held& inviter = w.copies[size_t(who)];
  if (!inviter.roster.admins.contains(pub(who)) || !inviter.roster.members.contains(pub(kN))) return;
  if (!mayRunHeavy(w, inviter.copy)) return;
  const Json honestInvitation = invitation(inviter, who);
  std::optional<Copy> fresh;
  if (in.next() % 2) fresh = firstTaken(forgedInvitation(inviter, who, in));
  const bool forgedFirst = fresh.has_value();
  if (tracing()) fprintf(stderr, "N invited by %s%s\n", nameOf(pub(who)), forgedFirst ? ", D's invitation taken first" : "");
  if (fresh) fresh->merge(fuzzing::invited(kGroup, honestInvitation, verifiedText));
  else fresh = firstTaken(honestInvitation);
  if (fuzzing::folded(inviter.copy)) count(kNewcomerFromFolded, fresh.has_value());
  if (!fresh) return;
  const HeldIds ids = idsOf(*fresh);
  if (fuzzing::folded(*fresh)) {
    // Only the admins of this world sign records, honestly: a folded record a newcomer starts from
    // is its inviter's, and the admins it lists are reached by promotions from the creator that
    // it carries as proof.
    count(kNewcomerFoldedRecord);
    const GroupRoster record = fuzzing::recordAlone(*fresh);
    if (fresh->recordStampHeld() != inviter.copy.recordStampHeld() ||
        !sameRoster(record, fuzzing::recordAlone(inviter.copy))) {
      fail("a newcomer starts from a folded record its inviter did not sign");
    }
    QStringList reached{pub(kA)};
    for (bool grew = true; grew;) {
      grew = false;
      for (const GroupChange& kept : fuzzing::proofOf(*fresh)) {
        const GroupAction& a = kept.action;
        if (a.action == QLatin1String("promote_admin") && reached.contains(a.actorPubkey) && !reached.contains(*a.targetPubkey)) {
          reached.append(*a.targetPubkey);
          grew = true;
        }
      }
    }
    for (const QString& admin : record.admins) {
      if (!reached.contains(admin)) fail("a newcomer takes a folded record whose admins its proof does not reach");
    }
  }
  // Its copy is its inviter's when it holds the same changes under the same record.
  count(kNewcomerAgrees, ids == inviter.ids);
  if (ids == inviter.ids && !sameRoster(fresh->roster(), inviter.roster)) fail("a newcomer disagrees with its inviter");
  // What the creator's first record and the same changes make, without any record's word.
  Copy signedOnly = Copy::fromRecord(firstMembers(), {pub(kA)}, kFirstKey, 1, Copy::recordStamp(1));
  fuzzing::retry(signedOnly, fresh->changes(), true);
  const bool comparable = idsOf(signedOnly) == ids;
  count(kNewcomerSigned, comparable);
  if (comparable) {
    const GroupRoster x = fresh->roster(), y = signedOnly.roster();
    if (x.members != y.members || x.admins != y.admins || x.key != y.key) fail("a newcomer holds what no signed change makes");
  }
  GroupStamp reached = std::max(Copy::recordStamp(1), inviter.copy.recordStampHeld());
  for (const GroupChange& change : fresh->changes()) reached = std::max(reached, change.stamp());
  count(kNewcomerRecord, forgedFirst);
  if (reached < fresh->recordStampHeld()) fail("a newcomer's record stands past its signed history");
}

// A starting world as every input finds it: what its copies hold is where they start from.
void settle(World& w) {
  check(w);
  for (Held& held : w.copies) {
    held.origin = held.copy;
    held.given.clear();
  }
}

World startingWorld() {
  World w;
  for (int i = 0; i < kCopies; ++i) {
    Held held;
    held.owner = i;
    held.copy = Copy::fromRecord(firstMembers(), {pub(kA)}, kFirstKey, 1, Copy::recordStamp(1));
    w.copies.push_back(std::move(held));
  }
  // A promotes B, then H; everyone holds both.
  for (const int target : {kB, kH}) {
    GroupAction promotion;
    promotion.action = QStringLiteral("promote_admin");
    promotion.targetPubkey = pub(target);
    promotion.actorPubkey = pub(kA);
    promotion.epoch = 1;
    promotion.order = w.copies[0].copy.nextCounter();
    fuzzing::chain(promotion, w.copies[0].copy);
    const GroupChange change = *GroupChange::from(signedAction(promotion, kA));
    for (Held& held : w.copies) {
      if (!fuzzing::takeOwn(held.copy, change)) fail("a setup change is refused");
      held.history.insert(fuzzing::idOf(change));
    }
    w.byId.insert(fuzzing::idOf(change), change);
  }
  w.keyEpochs[kFirstKey] = 1;
  settle(w);
  return w;
}

// The starting group after A added, removed and promoted fillers kPrefill times, every copy
// holding all of it.
World longWorld(const World& start) {
  settingUp = true;
  World w = start;
  uint32_t pattern = 0x5eed;
  for (int k = 0; k < kPrefill; ++k) {
    pattern = pattern * 1103515245u + 12345u;
    const std::optional<GroupAction> action = burstChange(w.copies[kA].roster, kA, pattern >> 8);
    if (!action) break;
    signHonest(w, kA, *action, QStringLiteral("prefill:%1").arg(k));
    for (int to = kB; to < kCopies; ++to) {
      if (const std::optional<GroupChange> change = plainArrival(w.pool.back(), to)) takeAt(w, to, *change, true);
    }
    w.copies[kA].roster = w.copies[kA].copy.roster();
  }
  settle(w);
  settingUp = false;
  return w;
}

}  // namespace
}  // namespace brindamel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every run tells how often each check ran and had something to judge: a check that never
  // judges anything passes for nothing.
  std::atexit(brindamel::printCounts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindamel;
  static const World start = startingWorld();
  static const World longStart = longWorld(start);
  Bytes in{data, size};
  World w = size > 0 && data[0] >= 0xf8 ? longStart : start;
  for (int steps = 0; steps < kMaxSteps && !in.empty(); ++steps) {
    // Restarts and floods cost the most (a copy read back whole, every change sent again): a
    // step of each in sixteen is enough for the fuzzer to put them where they matter.
    const uint8_t byte = in.next();
    const uint8_t step = byte % 16;
    // A burst fills the window at once: a step byte from 0xf8 up, about one step in thirty-two.
    if (byte >= 0xf8) burst(w, in);
    else if (step < 4) honest(w, in);
    else if (step < 7) hostile(w, in);
    else if (step < 12) deliver(w, in);
    else if (step < 14) newcomer(w, in);
    else if (step == 14) restart(w, in);
    else flood(w, in);
    check(w);
  }
  return 0;
}
