// Drives the group membership rules with honest and hostile signers. From the fuzzer's bytes:
// four honest accounts (the creator A, the admin B, the members C and D) each hold a copy and sign
// what their copy allows, stamped and chained as the service does; H, an admin that A may remove,
// and S, a stranger, sign anything (any kind, target, epoch, counter, chain link and key), and D
// lies now and then as well. Every change carries a real Ed25519 signature and reaches the copies
// duplicated, re-encoded (upper-case signatures, unknown fields), in any order, with or without
// the key a removal brought, with restarts between. After each step:
//   - copies that hold the same changes agree, and a restart changes nothing;
//   - once a copy holds A's removal of H, H is neither member nor admin there, and the key in use
//     is none H made or was sent in an epoch up to that removal's;
//   - a newcomer that starts from the creator's signed first members and the changes an admin
//     hands it names no member that no held change adds;
//   - the held changes stay within their count and bytes, each held once, and the next counter
//     stays in range (the sanitizers catch any overflow).
#include "protocol/group_membership.h"

#include "brindamel_core.h"

#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace brindamel {
namespace {

enum Account { kA, kB, kC, kD, kH, kS, kN, kAccounts };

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
const QString kGroup = QStringLiteral("grp_fuzz");
const QString kFirstKey = QString(64, u'f');

void fail(const char* what) {
  fprintf(stderr, "group_membership_fuzz: %s\n", what);
  std::abort();
}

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

struct World {
  std::vector<GroupMembership> copies;        // A, B, C, D
  std::vector<QList<GroupChange>> waiting;    // per copy: changes that came before their right
  std::vector<Sent> pool;
  QSet<QString> keysOfH;                      // keys H made or was sent, with their epochs
  std::map<QString, qint64> keyEpochs;
  std::optional<QString> removalOfH;          // id of A's removal of H
  qint64 removalOfHEpoch = 0;
};

GroupAction signedAction(GroupAction action, int signer) {
  action.groupId = kGroup;
  action.actorPubkey = pub(signer);
  char* signature = brindamel_sign_message(keys()[size_t(signer)].seed.toLatin1().constData(),
                                           action.canonicalData().toUtf8().constData());
  if (!signature) fail("signing failed");
  action.signature = QString::fromLatin1(signature);
  brindamel_free_string(signature);
  return action;
}

QString keyFrom(Bytes& in, int signer) {
  return groupKeyDigest(QStringLiteral("key:%1:%2:%3").arg(signer).arg(in.next()).arg(in.at));
}

// Honest: what the signer's copy allows, stamped and chained as the service signs.
void honest(World& w, Bytes& in) {
  const int signer = in.next() % 4;
  GroupMembership& copy = w.copies[size_t(signer)];
  const GroupRoster now = copy.roster();
  const QString me = pub(signer);
  if (!now.members.contains(me)) return;
  const uint8_t what = in.next();
  QStringList candidates;
  GroupAction action;
  action.targetPubkey = QString();
  const int kind = now.admins.contains(me) ? what % 5 : 3;  // a member only leaves
  if (kind == 0) {
    action.action = QStringLiteral("add_member");
    for (const int t : {kC, kD, kN}) {
      if (!now.members.contains(pub(t))) candidates.append(pub(t));
    }
  } else if (kind == 1 || kind == 4) {
    action.action = QStringLiteral("kick_member");
    for (const QString& member : now.members) {
      if (now.mayRemove(me, member)) candidates.append(member);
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
  const bool removal = action.action == QLatin1String("kick_member");
  action.epoch = now.epoch + (removal ? 1 : 0);
  action.order = copy.nextCounter();
  action.previous = copy.headOf(me);
  if (removal || action.action == QLatin1String("leave_group")) action.targetHead = copy.headOf(*action.targetPubkey);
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
  if (copy.take(*change) != GroupChangeTaken::added) fail("an honest change is refused by its own signer's copy");
  if (removal && signer == kA && *action.targetPubkey == pub(kH) && !w.removalOfH) {
    w.removalOfH = change->id;
    w.removalOfHEpoch = action.epoch;
  }
  if (sent.key && sent.withKey.contains(pub(kH))) w.keyEpochs[*sent.key] = action.epoch;
  w.pool.push_back(std::move(sent));
}

// Hostile: anything, signed for real.
void hostile(World& w, Bytes& in) {
  const int signer = std::vector<int>{kH, kS, kD}[in.next() % 3];
  static const char* const kinds[] = {"add_member", "kick_member", "promote_admin", "leave_group"};
  GroupAction action;
  action.action = QString::fromLatin1(kinds[in.next() % 4]);
  action.targetPubkey = pub(in.next() % kAccounts);
  static const int64_t numbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 5000, 5001, GroupAction::kMaxNumber,
                                    GroupAction::kMaxNumber - 1, int64_t{1} << 62};
  action.epoch = numbers[in.next() % 13];
  const uint8_t order = in.next();
  if (order % 4 != 0) action.order = std::max<int64_t>(1, numbers[order % 13]);
  auto link = [&](uint8_t b) -> std::optional<QString> {
    if (b % 4 == 0) return std::nullopt;
    if (b % 4 == 1 || w.pool.empty()) return QString();
    return changeDigest(w.pool[b % w.pool.size()].action);
  };
  action.previous = link(in.next());
  action.targetHead = link(in.next());
  Sent sent;
  if (action.action == QLatin1String("kick_member")) {
    action.newKeys = std::map<QString, QString>{};
    sent.key = keyFrom(in, signer);
    if (in.next() % 2) action.newKeyDigest = groupKeyDigest(*sent.key);
    for (int a = 0; a < kAccounts; ++a) sent.withKey.insert(pub(a));
    if (signer == kH) w.keyEpochs[*sent.key] = 0;
  }
  sent.action = signedAction(action, signer);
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
  if (!brindamel_verify_signature(action.actorPubkey.toUtf8().constData(), action.canonicalData().toUtf8().constData(),
                                  action.signature.toUtf8().constData())) {
    fail("a signed change does not verify after its round trip");
  }
  std::optional<QString> key;
  if (sent.key && sent.withKey.contains(pub(to)) && (!action.newKeyDigest || groupKeyDigest(*sent.key) == *action.newKeyDigest)) {
    key = sent.key;
  }
  return GroupChange::from(action, key);
}

void deliver(World& w, Bytes& in) {
  if (w.pool.empty()) return;
  const Sent& sent = w.pool[in.next() % w.pool.size()];
  const int to = in.next() % 4;
  const std::optional<GroupChange> change = arriving(sent, to, in);
  if (!change) return;
  GroupMembership& copy = w.copies[size_t(to)];
  if (copy.take(*change) == GroupChangeTaken::notYet) {
    // Kept, as the service keeps it, until a change gives its signer the right.
    w.waiting[size_t(to)].append(*change);
    if (w.waiting[size_t(to)].size() > 32) w.waiting[size_t(to)].removeFirst();
  }
  w.waiting[size_t(to)] = copy.addAll(w.waiting[size_t(to)]);
}

QSet<QString> idsOf(const GroupMembership& copy) {
  QSet<QString> ids;
  for (const GroupChange& change : copy.changes()) ids.insert(change.id);
  return ids;
}

// A copy that was not sent a removal's key (its target's) holds none where the others hold it.
bool sameRoster(const GroupRoster& x, const GroupRoster& y) {
  return x.members == y.members && x.admins == y.admins && x.epoch == y.epoch && (!x.key || !y.key || x.key == y.key);
}

void check(const World& w) {
  for (size_t i = 0; i < w.copies.size(); ++i) {
    const GroupMembership& copy = w.copies[i];
    const GroupRoster state = copy.roster();
    if (copy.changes().size() > GroupMembership::kMaxChanges || copy.heldBytes() > GroupMembership::kMaxBytes) {
      fail("the held changes are over their budget");
    }
    if (idsOf(copy).size() != copy.changes().size()) fail("one change is held twice");
    if (copy.nextCounter() < 1 || copy.nextCounter() > GroupAction::kMaxNumber) fail("the next counter is out of range");
    for (const QString& admin : state.admins) {
      if (!state.members.contains(admin)) fail("an admin is no member");
    }
    if (w.removalOfH && idsOf(copy).contains(*w.removalOfH)) {
      if (state.members.contains(pub(kH)) || state.admins.contains(pub(kH))) fail("H is back after its removal");
      if (state.key) {
        const auto known = w.keyEpochs.find(*state.key);
        if (*state.key == kFirstKey || (known != w.keyEpochs.end() && known->second <= w.removalOfHEpoch)) {
          fail("a key H holds is in use after its removal");
        }
      }
    }
    const GroupMembership restarted = *GroupMembership::fromJson(copy.toJson());
    if (!sameRoster(restarted.roster(), state) || idsOf(restarted) != idsOf(copy)) fail("a restart changed a copy");
    for (size_t j = i + 1; j < w.copies.size(); ++j) {
      if (idsOf(w.copies[j]) == idsOf(copy) && w.copies[j].recordStampHeld() == copy.recordStampHeld() &&
          !sameRoster(w.copies[j].roster(), state)) {
        fail("two copies that hold the same changes disagree");
      }
    }
  }
}

// A newcomer starts from the creator's first members and what an admin's copy hands it.
void newcomer(const World& w, Bytes& in) {
  const GroupMembership& inviter = w.copies[in.next() % 2];
  const QStringList first{pub(kA), pub(kB), pub(kC), pub(kD), pub(kH)};
  GroupMembership fresh = GroupMembership::fromRecord(first, {pub(kA)}, kFirstKey, 1, GroupMembership::recordStamp(1));
  const std::optional<GroupMembership> shipped = GroupMembership::fromJson(inviter.toJson(/*withKeys=*/false));
  if (!shipped) fail("a shipped copy does not read back");
  fresh.addAll(shipped->changes());
  QStringList reached = first;
  for (const GroupChange& change : fresh.changes()) {
    if (change.action.action == QLatin1String("add_member")) reached.append(*change.action.targetPubkey);
  }
  for (const QString& member : fresh.roster().members) {
    if (!reached.contains(member)) fail("a newcomer names a member no signed change reaches");
  }
}

}  // namespace
}  // namespace brindamel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindamel;
  Bytes in{data, size};
  World w;
  const QStringList first{pub(kA), pub(kB), pub(kC), pub(kD), pub(kH)};
  for (int i = 0; i < 4; ++i) {
    w.copies.push_back(GroupMembership::fromRecord(first, {pub(kA)}, kFirstKey, 1, GroupMembership::recordStamp(1)));
  }
  w.waiting.resize(4);
  // A promotes B, then H; everyone holds both.
  for (const int target : {kB, kH}) {
    GroupAction promotion;
    promotion.action = QStringLiteral("promote_admin");
    promotion.targetPubkey = pub(target);
    promotion.epoch = 1;
    promotion.order = w.copies[0].nextCounter();
    promotion.previous = w.copies[0].headOf(pub(kA));
    const GroupChange change = *GroupChange::from(signedAction(promotion, kA));
    for (GroupMembership& copy : w.copies) {
      if (!copy.add(change)) fail("a setup change is refused");
    }
  }
  w.keyEpochs[kFirstKey] = 1;
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    switch (in.next() % 6) {
      case 0:
      case 1: honest(w, in); break;
      case 2: hostile(w, in); break;
      case 3:
      case 4: deliver(w, in); break;
      default: {
        GroupMembership& copy = w.copies[in.next() % 4];
        copy = *GroupMembership::fromJson(copy.toJson());
        newcomer(w, in);
      }
    }
    check(w);
  }
  return 0;
}
