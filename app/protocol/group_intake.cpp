#include "protocol/group_intake.h"

#include "core/strict_json.h"
#include "protocol/group_creation.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace brindamel {
namespace {

bool isAccountKey(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
  return pattern.match(text).hasMatch();
}

QStringList textList(const Json& object, const char* key) {
  QStringList list;
  const Json* value = json::find(object, key);
  if (!value || !value->is_array()) return list;
  for (const Json& item : *value) {
    if (item.is_string()) list.append(fromUtf8(item.get_ref<const std::string&>()));
  }
  return list;
}

bool isKind(const Json& payload, const char* kind) {
  const Json* value = json::find(payload, "action");
  return value && value->is_string() && value->get_ref<const std::string&>() == kind;
}

// Which kept change of a group goes when the group is over its count (or, `byBytes`, its bytes):
// the oldest of the signer that holds the most. A member may send any number of changes it has
// no right to, and each waits like a right one; ranked so, they push out only its own, never the
// one change an honest signer has waiting. Among signers holding as much, the one heard from last
// loses: it is the one that filled the group.
qsizetype keptToDrop(const QList<KeptChange>& changes, bool byBytes) {
  QHash<QString, qsizetype> share;
  for (const KeptChange& c : changes) share[c.sender] += byBytes ? c.size : 1;
  qsizetype most = -1;
  QString signer;
  for (auto it = changes.crbegin(); it != changes.crend(); ++it) {
    if (share.value(it->sender) > most) {
      most = share.value(it->sender);
      signer = it->sender;
    }
  }
  const auto oldest = std::find_if(changes.cbegin(), changes.cend(), [&](const KeptChange& c) { return c.sender == signer; });
  return oldest - changes.cbegin();
}

}  // namespace

bool isGroupKey(const QString& text) { return isAccountKey(text); }

std::optional<QString> keyAsSigned(const GroupAction& action, const std::optional<QString>& newGroupKey) {
  if (!newGroupKey || !isGroupKey(*newGroupKey)) return std::nullopt;
  if (action.newKeyDigest && groupKeyDigest(*newGroupKey) != *action.newKeyDigest) return std::nullopt;
  return newGroupKey;
}

// ---------------------------------------------------------------------------------------------
// KeptChanges

KeptChanges::Kept KeptChanges::keep(const QString& sender, const Json& payload,
                                    const std::optional<QString>& newGroupKey, KeptChangeSigner signer,
                                    const HeldOf& heldOf) {
  // Only what is read is kept: the signed fields, not whatever else came beside them.
  Json kept;
  try {
    kept = GroupAction::fromJson(payload).toJson();
  } catch (const std::exception&) {
    return {};
  }
  const QString groupId = fromUtf8(kept.value("groupId", std::string()));
  const GroupMembership* held = heldOf(groupId);
  // A stranger cannot make me hold anything: only the change of a contact, or for a group I hold
  // of an account its changes name, is worth waiting for what it waits on.
  const bool named = held && (held->roster().members.contains(sender) || held->newestNaming(sender));
  // Except a departure of its own, which can overtake the addition that names its signer (a
  // newcomer leaving at once), and a removal of me: a few of those wait, and push out none of the
  // others.
  const bool unnamedDeparture = !named && !signer.contact;
  const std::string target = kept.value("targetPubkey", std::string());
  const bool removesMe = !signer.me.isEmpty() && isKind(kept, "kick_member") && target == toUtf8(signer.me);
  if (unnamedDeparture && !removesMe && (!held || !isKind(kept, "leave_group") || target != toUtf8(sender))) {
    return {};
  }
  const qsizetype size = qsizetype(kept.dump().size()) + (newGroupKey ? newGroupKey->size() : 0);
  if (size > kGroupShare) return {};
  PerGroup group{groupId, {}};
  const auto found =
      std::find_if(_groups.begin(), _groups.end(), [&](const PerGroup& g) { return g.id == groupId; });
  if (found != _groups.end()) {
    group = std::move(*found);
    _groups.erase(found);
  }
  if (unnamedDeparture) {
    const auto unnamed = std::count_if(group.changes.cbegin(), group.changes.cend(),
                                       [](const KeptChange& c) { return c.unnamed; });
    if (unnamed >= kUnnamedDepartures) {
      // Heard of all the same: the group is not the next to go.
      if (!group.changes.isEmpty()) _groups.append(std::move(group));
      return {};
    }
  }
  group.changes.append(KeptChange{sender, kept, newGroupKey, size, unnamedDeparture});
  auto bytes = [&] {
    qsizetype total = 0;
    for (const KeptChange& c : std::as_const(group.changes)) total += c.size;
    return total;
  };
  while (group.changes.size() > kPerGroup || bytes() > kGroupShare) {
    const auto unnamed =
        std::find_if(group.changes.begin(), group.changes.end(), [](const KeptChange& c) { return c.unnamed; });
    if (unnamed != group.changes.end()) {
      group.changes.erase(unnamed);
      continue;
    }
    group.changes.removeAt(keptToDrop(group.changes, bytes() > kGroupShare));
  }
  _groups.append(std::move(group));
  Kept result{true, {}};
  // Over the count of groups, one that holds only what anyone may have kept goes first, so that
  // strangers never push out what a contact or a member sent; else the group heard of least
  // recently.
  while (_groups.size() > kGroups) {
    auto going = std::find_if(_groups.begin(), _groups.end(), [](const PerGroup& g) {
      return std::all_of(g.changes.cbegin(), g.changes.cend(), [](const KeptChange& c) { return c.unnamed; });
    });
    if (going == _groups.end()) going = _groups.begin();
    // Room is made at the cost of this very change when nothing else anyone may keep is held.
    if (going->id == groupId) result.kept = false;
    else result.touched.append(going->id);
    _groups.erase(going);
  }
  result.touched.append(groupId);
  return result;
}

QList<KeptChange> KeptChanges::take(const QString& groupId) {
  const auto found = std::find_if(_groups.begin(), _groups.end(), [&](const PerGroup& g) { return g.id == groupId; });
  if (found == _groups.end()) return {};
  QList<KeptChange> changes = std::move(found->changes);
  _groups.erase(found);
  return changes;
}

void KeptChanges::forget(const QString& groupId) {
  _groups.removeIf([&](const PerGroup& g) { return g.id == groupId; });
}

bool KeptChanges::holds(const QString& groupId, const Json& payload) const {
  const auto found = std::find_if(_groups.cbegin(), _groups.cend(), [&](const PerGroup& g) { return g.id == groupId; });
  return found != _groups.cend() && std::any_of(found->changes.cbegin(), found->changes.cend(),
                                                [&](const KeptChange& c) { return c.payload == payload; });
}

bool KeptChanges::anyMayAct(const QString& groupId, const GroupMembership& held) const {
  const auto found = std::find_if(_groups.cbegin(), _groups.cend(), [&](const PerGroup& g) { return g.id == groupId; });
  if (found == _groups.cend()) return false;
  const GroupRoster now = held.roster();
  return std::any_of(found->changes.cbegin(), found->changes.cend(), [&](const KeptChange& c) {
    if (now.admins.contains(c.sender)) return true;
    if (!now.members.contains(c.sender)) return held.newestNaming(c.sender).has_value();
    return isKind(c.payload, "leave_group");
  });
}

std::pair<int, qsizetype> KeptChanges::totals() const {
  int count = 0;
  qsizetype bytes = 0;
  for (const PerGroup& g : _groups) {
    count += int(g.changes.size());
    for (const KeptChange& c : g.changes) bytes += c.size;
  }
  return {count, bytes};
}

std::optional<QString> KeptChanges::textAtRest(const QString& groupId) const {
  const auto found = std::find_if(_groups.cbegin(), _groups.cend(), [&](const PerGroup& g) { return g.id == groupId; });
  if (found == _groups.cend()) return std::nullopt;
  Json list = Json::array();
  for (const KeptChange& c : found->changes) {
    Json item = Json{{"sender", toUtf8(c.sender)}, {"payload", c.payload}};
    if (c.newGroupKey) item["new_group_key"] = toUtf8(*c.newGroupKey);
    list.push_back(std::move(item));
  }
  return toJsonText(list);
}

QList<KeptChange> KeptChanges::readAtRest(const QString& text) {
  Json list;
  try {
    list = Json::parse(toUtf8(text));
  } catch (const std::exception&) {
    return {};
  }
  if (!list.is_array()) return {};
  QList<KeptChange> read;
  for (const Json& item : list) {
    const Json* sender = item.is_object() ? json::find(item, "sender") : nullptr;
    const Json* payload = item.is_object() ? json::find(item, "payload") : nullptr;
    if (!sender || !sender->is_string() || !payload || !payload->is_object()) continue;
    const Json* key = json::find(item, "new_group_key");
    read.append(KeptChange{fromUtf8(sender->get_ref<const std::string&>()), *payload,
                           key && key->is_string() ? std::optional<QString>(fromUtf8(key->get_ref<const std::string&>()))
                                                   : std::nullopt});
  }
  return read;
}

// ---------------------------------------------------------------------------------------------
// SendWindow

bool SendWindow::admit(const QString& key, qint64 nowMs) {
  QList<qint64>& times = _times[key];
  times.removeIf([&](qint64 at) { return nowMs - at >= _windowMs; });
  if (times.size() >= _limit) return false;
  times.append(nowMs);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Passing on

std::optional<PassOn> planPassOn(const GroupMembership& held, const GroupChange& change, const QStringList& sentTo,
                                 const QString& me, const std::optional<QString>& relayer) {
  // Would it move my copy? A change held already, or one that changes nothing here (a member
  // gone for long signing departures again), goes nowhere.
  GroupMembership trial = held;
  const GroupRoster before = trial.roster();
  if (!trial.add(change)) return std::nullopt;
  const GroupRoster after = trial.roster();
  if (after.members == before.members && after.admins == before.admins && after.key == before.key) return std::nullopt;
  const QSet<QString> reached(sentTo.cbegin(), sentTo.cend());
  const auto untold = [&](const QString& account) {
    return account != me && account != change.action.actorPubkey && account != relayer && !reached.contains(account);
  };
  PassOn plan;
  for (const QString& member : after.members) {
    if (untold(member)) plan.targets.append(member);
  }
  for (const QString& member : before.members) {
    if (!after.members.contains(member) && member != change.action.targetPubkey && untold(member)) {
      plan.gone.append(member);
    }
  }
  if (plan.targets.isEmpty() && plan.gone.isEmpty()) return std::nullopt;
  // The key only with the removal that set the one my copy uses: a member added after an older
  // removal reads nothing sealed before it came.
  plan.withKey = change.newKey && after.key == change.newKey;
  // Those the signer reached, and everyone of my copy now: the next member passes it on only to
  // members neither of us knew.
  plan.told = after.members + plan.gone;
  const QSet<QString> mine(plan.told.cbegin(), plan.told.cend());
  for (const QString& account : reached) {
    if (!mine.contains(account) && isAccountKey(account)) plan.told.append(account);
  }
  return plan;
}

bool holdsChange(const GroupMembership& held, const GroupAction& action) {
  return std::any_of(held.changes().cbegin(), held.changes().cend(), [&](const GroupChange& c) {
    return c.action.actorPubkey == action.actorPubkey && c.action.signature == action.signature &&
           c.action.canonicalData() == action.canonicalData();
  });
}

// ---------------------------------------------------------------------------------------------
// My own changes

void SignedHere::record(const GroupAction& action) {
  order = action.order.value_or(order);
  if (GroupChange::from(action)) digest = changeDigest(action);
}

void stampOwnChange(GroupAction& action, const GroupMembership& held, const QString& me, const SignedHere& signedHere) {
  action.order = std::max(held.nextCounter(), signedHere.order + 1);
  if (action.action != QLatin1String("kick_member")) {
    // Signed no earlier than any change already held: a copy can hold a change of an epoch whose
    // key never reached it (an addition after a removal it missed), and a change stamped in the
    // epoch the copy folds to would sort before what its signer has seen.
    qint64 highest = held.recordStampHeld().epoch;
    for (const GroupChange& change : held.changes()) highest = std::max(highest, change.stamp().epoch);
    action.epoch = std::max<qint64>(action.epoch, highest);
  }
  if (!GroupChange::from(action)) return;
  const bool mineInFlight = !signedHere.digest.isEmpty() && signedHere.order >= held.nextCounter();
  action.previous = mineInFlight ? signedHere.digest : held.headOf(me);
  if (action.action == QLatin1String("kick_member") || action.action == QLatin1String("leave_group")) {
    action.targetHead = held.headOf(action.targetPubkey.value_or(QString()));
  }
}

std::optional<GroupAction> departureToTell(const GroupMembership& held, const QString& groupId, const QString& me) {
  const std::optional<GroupChange> last = held.newestNaming(me);
  if (!last) return std::nullopt;
  if (last->action.action == QLatin1String("leave_group") && last->action.actorPubkey == me) return last->action;
  if (last->action.action != QLatin1String("kick_member")) return std::nullopt;
  // My departure stands where that removal does: an addition of me after it, perhaps still on
  // its way, stays newer.
  GroupAction departure;
  departure.action = QStringLiteral("leave_group");
  departure.groupId = groupId;
  departure.actorPubkey = me;
  departure.actorPublicId = me;
  departure.targetPubkey = me;
  departure.epoch = last->action.epoch;
  departure.order = last->action.order;
  departure.previous = departure.targetHead = held.headOf(me);
  return departure;
}

MyStanding standingAfterFold(MyStanding now, bool listed) {
  if (!listed) return {true, now.out ? now.byChanges : true};
  if (now.byChanges) return {};
  return {now.out, false};
}

RosterMoves rosterMoves(const QStringList& membersBefore, const QStringList& adminsBefore, const QStringList& members,
                        const QStringList& admins, const GroupMembership& held, const QString& me) {
  RosterMoves moves;
  for (const QString& member : membersBefore) {
    if (member == me || members.contains(member)) continue;
    const std::optional<GroupChange> why = held.newestNaming(member);
    moves.gone.append({member, why && why->action.action == QLatin1String("leave_group")});
  }
  for (const QString& member : members) {
    if (member != me && !membersBefore.contains(member)) moves.added.append(member);
  }
  for (const QString& admin : admins) {
    // My own promotion too: it is told nowhere else.
    if (!adminsBefore.contains(admin) && membersBefore.contains(admin)) moves.promoted.append(admin);
  }
  return moves;
}

// ---------------------------------------------------------------------------------------------
// My own changes at rest// ---------------------------------------------------------------------------------------------
// My own changes at rest

Json ownChangeRecord(const QString& groupId, qint64 atMs, const std::optional<GroupAction>& action,
                     const std::optional<QString>& newKey, const QList<OwnSend>& sends) {
  Json told = Json::array();
  for (const OwnSend& send : sends) told.push_back(Json{{"to", json::textArray(send.to)}, {"packet", send.packet}});
  Json record = Json{{"group_id", toUtf8(groupId)}, {"at", atMs}, {"sends", told}};
  if (action) record["action"] = action->toJson();
  else record["created"] = true;
  if (newKey) record["new_key"] = toUtf8(*newKey);
  return record;
}

QList<OwnSend> ownChangeSends(const Json& record) {
  QList<OwnSend> sends;
  const Json* listed = json::find(record, "sends");
  if (!listed || !listed->is_array()) return sends;
  for (const Json& send : *listed) {
    const Json* packet = send.is_object() ? json::find(send, "packet") : nullptr;
    if (!packet || !packet->is_object()) continue;
    sends.append(OwnSend{textList(send, "to"), *packet});
  }
  return sends;
}

std::optional<Group> groupOfOwnCreation(const QString& groupId, const QString& me, const Json& record,
                                        qint64 fallbackAtMs) {
  // The invitation the creation sent holds the whole group as it was made.
  const Json* sends = json::find(record, "sends");
  if (!sends || !sends->is_array() || sends->empty() || !sends->front().is_object()) return std::nullopt;
  const Json* packet = json::find(sends->front(), "packet");
  const Json* payload = packet && packet->is_object() ? json::find(*packet, "payload") : nullptr;
  if (!payload || !payload->is_object()) return std::nullopt;
  Group group;
  group.id = fromUtf8(payload->value("group_id", std::string()));
  group.name = fromUtf8(payload->value("name", std::string()));
  if (const Json* image = json::find(*payload, "image_b64"); image && image->is_string()) {
    group.imageBase64 = fromUtf8(image->get<std::string>());
  }
  group.creatorPubkey = fromUtf8(payload->value("creator_pubkey", std::string()));
  group.memberPubkeys = textList(*payload, "member_pubkeys");
  group.adminPubkeys = textList(*payload, "admin_pubkeys");
  group.groupKeyHex = fromUtf8(payload->value("group_key", std::string()));
  group.epoch = 1;
  group.creatorProof = GroupCreation::fromInvite(*payload);
  group.createdAt = fromMillis(json::lenientInteger(record, "at", fallbackAtMs));
  if (group.id != groupId || group.creatorPubkey != me || group.adminPubkeys != QStringList{me} ||
      !group.memberPubkeys.contains(me) || !isGroupKey(group.groupKeyHex) || !group.creatorProof) {
    return std::nullopt;
  }
  return group;
}

}  // namespace brindamel
