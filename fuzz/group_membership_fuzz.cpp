// Drives the group membership rules with honest and hostile signers. From the fuzzer's bytes:
// four honest accounts (the creator A, the admin B, the members C and D) each hold a copy and sign
// what their copy allows, stamped and chained as the service does; H, an admin that A may remove,
// and S, a stranger every device has as a contact, sign anything (any kind, target, epoch,
// counter, chain link, key and size), and D lies now and then as well. Every change carries a
// real Ed25519 signature and reaches the copies duplicated, re-encoded (upper-case signatures,
// unknown fields), one at a time or all at once, in any order, with or without the key a removal
// brought, with restarts between. N, a newcomer, is invited by an admin, after D may have invited it first with a record
// of its own making. After each step:
//   - copies that hold the same changes agree, and a restart changes nothing;
//   - once a copy holds A's removal of H, H is neither member nor admin there, and the key in use
//     is none H made or was sent in an epoch up to that removal's;
//   - a newcomer's copy is what the creator's signed first members and the changes it holds make
//     of it, and its starting record stands no later than the signed history reaches;
//   - the held changes stay within their count and bytes, each held once, and the next counter
//     stays in range (the sanitizers catch any overflow).
// Everything the program asks of the rules goes through group_membership_rules.h.
//
// fuzz/corpus/group_membership_fuzz/ holds one input per way a signer has tried to break the
// rules, named for it (scripts/fuzz plays them first): H, removed by A, removes A with a stamp
// just before its removal; A and B each remove someone without seeing the other's removal; D
// invites N with a record naming S, or a record stamped past all history; S, a contact in no
// group, leaves with the highest counter; a change comes again with its signature in upper case;
// H sends twenty changes carrying long names. A change to how this program reads its bytes must
// keep each of them playing what its name says (GROUP_MEMBERSHIP_FUZZ_TRACE shows it).
// fuzz/corpus/group_membership_fuzz_findings/ holds inputs that still fail, kept out of the seeds
// until the rules hold against them.
//
// Signatures, their checks and the starting copies are the same from one input to the next and
// are made once, and a step judges again only the copies it touched: what is left is the rules'
// own work. GROUP_MEMBERSHIP_FUZZ_COUNTS=1 prints, at exit, how often each check ran and how
// often it had something to judge; GROUP_MEMBERSHIP_FUZZ_TRACE=1 prints each step of an input.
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
#include <string>
#include <vector>

namespace brindamel {
namespace {

using fuzzing::Copy;
using fuzzing::Taken;

enum Account { kA, kB, kC, kD, kH, kS, kN, kAccounts };
constexpr int kCopies = 4;          // A, B, C and D hold one each
constexpr int kMaxSteps = 32;       // per input, so that no input is slow to judge
constexpr qsizetype kMaxWaiting = 32;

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
  kNewcomerSigned,
  kNewcomerRecord,
  kChecks
};
constexpr std::array<const char*, kChecks> kCheckNames{
    "held changes within count and bytes", "each change held once", "next counter in range",
    "admins are members", "removed H stays out", "removed H holds no key in use", "restart changes nothing",
    "copies holding the same changes agree", "newcomer's copy is its signed changes",
    "newcomer's record no later than signed history (judged: D's invitation came first)"};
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
bool tracing() {
  static const bool on = qEnvironmentVariableIntValue("GROUP_MEMBERSHIP_FUZZ_TRACE") != 0;
  return on;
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

const char* nameOf(const QString& key) {
  for (int i = 0; i < kAccounts; ++i) {
    if (pub(i) == key) return std::array<const char*, kAccounts>{"A", "B", "C", "D", "H", "S", "N"}[size_t(i)];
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
  return out;
}

bool verifiedText(const QString& signer, const QString& text, const QString& signature) {
  static QHash<QString, bool> cache;
  const QString key = signer + QLatin1Char('\n') + signature + QLatin1Char('\n') + text;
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
};

// A copy with what the checks last saw of it: only a copy a step touched is judged again.
struct Held {
  Copy copy;
  QList<GroupChange> waiting;  // changes that came before their right, as the service keeps them
  GroupRoster roster;
  QSet<QString> ids;
  bool touched = true;
};

struct World {
  std::vector<Held> copies;
  std::vector<Sent> pool;
  std::map<QString, qint64> keyEpochs;  // the keys H made (epoch 0) or was sent, by epoch
  std::optional<QString> removalOfH;    // id of A's removal of H
  qint64 removalOfHEpoch = 0;
};

GroupAction signedAction(GroupAction action, int signer) {
  action.groupId = kGroup;
  action.actorPubkey = pub(signer);
  action.signature = signature(signer, action.canonicalData());
  return action;
}

QString keyFrom(Bytes& in, int signer) {
  return groupKeyDigest(QStringLiteral("key:%1:%2:%3").arg(signer).arg(in.next()).arg(in.at));
}

QSet<QString> idsOf(const Copy& copy) {
  QSet<QString> ids;
  for (const GroupChange& change : copy.changes()) ids.insert(fuzzing::idOf(change));
  return ids;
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
    action.action = QStringLiteral("promote_admin");
    for (const QString& member : now.members) {
      if (!now.admins.contains(member) && member != pub(kH)) candidates.append(member);
    }
  } else {
    if (what % 7 != 0) return;  // departures are rare: nobody would be left
    action.action = QStringLiteral("leave_group");
    candidates.append(me);
  }
  if (candidates.isEmpty()) return;
  action.targetPubkey = candidates[in.next() % candidates.size()];
  action.actorPubkey = me;
  const bool removal = action.action == QLatin1String("kick_member");
  action.epoch = now.epoch + (removal ? 1 : 0);
  fuzzing::stampHonestly(action, held.copy, me);
  Sent sent;
  if (removal) {
    action.newKeys = std::map<QString, QString>{};
    sent.key = keyFrom(in, signer);
    action.newKeyDigest = groupKeyDigest(*sent.key);
    for (const QString& member : now.members) {
      if (member != *action.targetPubkey) sent.withKey.insert(member);
    }
  }
  sent.action = signedAction(action, signer);
  const std::optional<GroupChange> change = GroupChange::from(sent.action, sent.key);
  if (!change) fail("an honest change is no membership change");
  trace(sent.action, sent.key && sent.withKey.contains(pub(kH)) ? "honest (key to H too)" : "honest");
  if (!fuzzing::takeOwn(held.copy, *change)) fail("an honest change is refused by its own signer's copy");
  held.touched = true;
  if (removal && signer == kA && *action.targetPubkey == pub(kH) && !w.removalOfH) {
    w.removalOfH = fuzzing::idOf(*change);
    w.removalOfHEpoch = action.epoch;
  }
  if (sent.key && sent.withKey.contains(pub(kH))) w.keyEpochs[*sent.key] = action.epoch;
  w.pool.push_back(std::move(sent));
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

// Hostile: anything, signed for real.
void hostile(World& w, Bytes& in) {
  const int signer = std::array<int, 3>{kH, kS, kD}[in.next() % 3];
  static const char* const kinds[] = {"add_member", "kick_member", "promote_admin", "leave_group"};
  const GroupRoster& view = w.copies[kA].roster;
  const Copy& viewCopy = w.copies[kA].copy;
  const std::optional<GroupChange> naming = viewCopy.newestNaming(pub(signer));
  GroupAction action;
  if (const uint8_t aim = in.next(); aim % 4 == 0 && naming) {
    // Strikes back at whoever named it last: removes it, or adds or promotes itself, stamped just
    // before that change.
    static const char* const back[] = {"kick_member", "add_member", "promote_admin"};
    action.action = QString::fromLatin1(back[aim / 4 % 3]);
    action.targetPubkey = aim / 4 % 3 == 0 ? naming->action.actorPubkey : pub(signer);
    action.epoch = naming->action.epoch;
    action.order = std::max<qint64>(1, naming->stamp().counter - 1 - aim / 16 % 2);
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
  w.pool.push_back(std::move(sent));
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

void deliverTo(World& w, const Sent& sent, int to, Bytes& in) {
  const std::optional<GroupChange> change = arriving(sent, to, in);
  if (!change) return;
  Held& held = w.copies[size_t(to)];
  const bool contact = sent.action.actorPubkey == pub(kS) || firstMembers().contains(sent.action.actorPubkey);
  const Taken taken = fuzzing::take(held.copy, *change, contact);
  if (tracing()) {
    static const char* const outcomes[] = {"added", "held", "kept for later", "refused"};
    fprintf(stderr, "deliver to %s (%s, %s):\n", nameOf(pub(to)), outcomes[int(taken)], change->newKey ? "with key" : "no key");
    trace(change->action, "  ");
  }
  if (taken == Taken::notYet) {
    // Kept, as the service keeps it, until a change gives its signer the right.
    held.waiting.append(*change);
    if (held.waiting.size() > kMaxWaiting) held.waiting.removeFirst();
  }
  if (taken == Taken::added) held.waiting = fuzzing::retry(held.copy, held.waiting, true);
  held.touched = true;
}

void deliver(World& w, Bytes& in) {
  if (w.pool.empty()) return;
  const Sent& sent = w.pool[in.next() % w.pool.size()];
  deliverTo(w, sent, in.next() % kCopies, in);
}

// Everything signed so far reaches one copy, from a place in the pool onwards and round.
void flood(World& w, Bytes& in) {
  if (w.pool.empty()) return;
  const int to = in.next() % kCopies;
  const size_t from = in.next() % w.pool.size();
  for (size_t i = 0; i < w.pool.size(); ++i) deliverTo(w, w.pool[(from + i) % w.pool.size()], to, in);
}

// A copy that was not sent a removal's key (its target's) holds none where the others hold it.
bool sameRoster(const GroupRoster& x, const GroupRoster& y) {
  return x.members == y.members && x.admins == y.admins && x.epoch == y.epoch && (!x.key || !y.key || x.key == y.key);
}

// H back after A removed it: whether its own changes bring it back (without them it stays out).
void failHBack(const Copy& copy) {
  Json text = copy.toJson();
  Json kept = Json::array();
  for (const Json& item : text["changes"]) {
    if (fromUtf8(item["action"]["actorPubkey"].get<std::string>()) != pub(kH)) kept.push_back(item);
  }
  text["changes"] = std::move(kept);
  const std::optional<Copy> without = Copy::fromJson(text);
  if (without && !without->roster().members.contains(pub(kH))) fail("H, removed by A, signs itself back in");
  fail("H is back after A removed it");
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
    fprintf(stderr, "    %s's copy: members %s admins %s epoch %lld key %s, %lld changes\n", nameOf(pub(int(i))),
            qPrintable(members.join(u',')), qPrintable(admins.join(u',')), static_cast<long long>(state.epoch),
            qPrintable(state.key.value_or(QStringLiteral("none")).left(8)), static_cast<long long>(copy.changes().size()));
  }
  count(kBudget);
  if (copy.changes().size() > fuzzing::kMaxChanges || fuzzing::heldBytes(copy) > fuzzing::kMaxBytes) {
    fail("the held changes are over their budget");
  }
  count(kOnce, !copy.changes().isEmpty());
  if (held.ids.size() != copy.changes().size()) fail("one change is held twice");
  count(kCounter);
  const qint64 next = copy.nextCounter();
  if (next < 1 || next > fuzzing::kMaxNumber) fail("the next counter is out of range");
  count(kAdminsAreMembers);
  for (const QString& admin : state.admins) {
    if (!state.members.contains(admin)) fail("an admin is no member");
  }
  const bool removedH = w.removalOfH && held.ids.contains(*w.removalOfH);
  count(kRemovedStaysOut, removedH);
  count(kRemovedHasNoKey, removedH && state.key);
  if (removedH) {
    if (state.members.contains(pub(kH)) || state.admins.contains(pub(kH))) failHBack(copy);
    if (state.key) {
      const auto known = w.keyEpochs.find(*state.key);
      if (*state.key == kFirstKey || (known != w.keyEpochs.end() && known->second <= w.removalOfHEpoch)) {
        fail("a key H holds is in use after A removed it");
      }
    }
  }
  for (size_t j = 0; j < w.copies.size(); ++j) {
    if (j == i) continue;
    const Held& other = w.copies[j];
    const bool same = other.ids == held.ids && other.copy.recordStampHeld() == copy.recordStampHeld();
    count(kAgree, same && !held.ids.isEmpty());
    if (same && !sameRoster(other.roster, state)) fail("two copies that hold the same changes disagree");
  }
}

// A device stops and reads its copy back from what it wrote: it holds and folds the same.
void restart(World& w, Bytes& in) {
  Held& held = w.copies[in.next() % kCopies];
  if (tracing()) fprintf(stderr, "restart %s\n", nameOf(pub(int(&held - w.copies.data()))));
  const std::optional<Copy> restarted = Copy::fromJson(held.copy.toJson());
  count(kRestart);
  if (!restarted || !sameRoster(restarted->roster(), held.roster) || idsOf(*restarted) != held.ids) {
    fail("a restart changed a copy");
  }
  held.copy = *restarted;
  held.touched = true;
}

void check(World& w) {
  for (size_t i = 0; i < w.copies.size(); ++i) {
    if (w.copies[i].touched) judge(w, i);
  }
}

// What an admin's device sends N with an invitation: its lists and key, the creator's proof with
// the first members, and its copy of the changes.
Json invitation(const Held& inviter) {
  Json members = Json::array(), admins = Json::array(), first = Json::array();
  for (const QString& m : inviter.roster.members) members.push_back(toUtf8(m));
  for (const QString& a : inviter.roster.admins) admins.push_back(toUtf8(a));
  for (const QString& m : firstMembers()) first.push_back(toUtf8(m));
  return Json{{"group_id", toUtf8(kGroup)},
              {"group_key", toUtf8(inviter.roster.key.value_or(QString()))},
              {"epoch", inviter.roster.epoch},
              {"member_pubkeys", std::move(members)},
              {"admin_pubkeys", std::move(admins)},
              {"creator_pubkey", toUtf8(pub(kA))},
              {"creator_salt", std::string(32, '0')},
              {"creator_sig", std::string(128, '0')},
              {"creator_first_key", toUtf8(groupKeyDigest(kFirstKey))},
              {"creator_first_sig", std::string(128, '0')},
              {"creator_first_members", std::move(first)},
              {"membership", inviter.copy.toJson(/*withKeys=*/false)}};
}

// D's own invitation: the signed changes it got, as the admin holds them, under a record of its
// making, which names N and perhaps an account of D's (S), with the first key, at any stamp.
Json forgedInvitation(const Held& inviter, Bytes& in) {
  Json out = invitation(inviter);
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
void newcomer(const World& w, Bytes& in) {
  const int who = in.next() % 2;  // A or B
  const Held& inviter = w.copies[size_t(who)];
  if (!inviter.roster.admins.contains(pub(who)) || !inviter.roster.members.contains(pub(kN))) return;
  const Json honestInvitation = invitation(inviter);
  std::optional<Copy> fresh;
  if (in.next() % 2) fresh = firstTaken(forgedInvitation(inviter, in));
  const bool forgedFirst = fresh.has_value();
  if (tracing()) fprintf(stderr, "N invited by %s%s\n", nameOf(pub(who)), forgedFirst ? ", D's invitation taken first" : "");
  if (fresh) fresh->merge(fuzzing::invited(kGroup, honestInvitation, verifiedText));
  else fresh = firstTaken(honestInvitation);
  if (!fresh) return;
  // What the creator's first record and the same changes make, without any record's word.
  Copy signedOnly = Copy::fromRecord(firstMembers(), {pub(kA)}, kFirstKey, 1, Copy::recordStamp(1));
  fuzzing::retry(signedOnly, fresh->changes(), true);
  const QSet<QString> ids = idsOf(*fresh);
  const bool comparable = idsOf(signedOnly) == ids;
  count(kNewcomerSigned, comparable);
  if (comparable && fresh->recordStampHeld() == Copy::recordStamp(1)) {
    const GroupRoster x = fresh->roster(), y = signedOnly.roster();
    if (x.members != y.members || x.admins != y.admins || x.key != y.key) fail("a newcomer holds what no signed change makes");
  }
  GroupStamp reached = std::max(Copy::recordStamp(1), inviter.copy.recordStampHeld());
  for (const GroupChange& change : fresh->changes()) reached = std::max(reached, change.stamp());
  count(kNewcomerRecord, forgedFirst);
  if (reached < fresh->recordStampHeld()) fail("a newcomer's record stands past its signed history");
}

World startingWorld() {
  World w;
  for (int i = 0; i < kCopies; ++i) {
    Held held;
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
    }
  }
  w.keyEpochs[kFirstKey] = 1;
  check(w);
  return w;
}

}  // namespace
}  // namespace brindamel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (qEnvironmentVariableIntValue("GROUP_MEMBERSHIP_FUZZ_COUNTS") != 0) std::atexit(brindamel::printCounts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindamel;
  static const World start = startingWorld();
  Bytes in{data, size};
  World w = start;
  for (int steps = 0; steps < kMaxSteps && !in.empty(); ++steps) {
    // Restarts and floods cost the most (a copy read back whole, every change sent again): a
    // step of each in sixteen is enough for the fuzzer to put them where they matter.
    const uint8_t step = in.next() % 16;
    if (step < 4) honest(w, in);
    else if (step < 7) hostile(w, in);
    else if (step < 12) deliver(w, in);
    else if (step < 14) newcomer(w, in);
    else if (step == 14) restart(w, in);
    else flood(w, in);
    check(w);
  }
  return 0;
}
