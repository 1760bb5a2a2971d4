#include "protocol/group_membership.h"

#include <QHash>

#include <algorithm>

namespace brindamel {
namespace {

const QString kAdd = QStringLiteral("add_member");
const QString kRemove = QStringLiteral("kick_member");
const QString kPromote = QStringLiteral("promote_admin");
const QString kLeave = QStringLiteral("leave_group");

Json textsJson(const QStringList& texts) {
  Json list = Json::array();
  for (const QString& text : texts) list.push_back(toUtf8(text));
  return list;
}

std::optional<QStringList> textsFrom(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  if (!value || !value->is_array()) return std::nullopt;
  QStringList texts;
  for (const Json& item : *value) {
    if (!item.is_string()) return std::nullopt;
    const QString text = fromUtf8(item.get_ref<const std::string&>());
    if (!texts.contains(text)) texts.append(text);
  }
  return texts;
}

bool before(const GroupChange& a, const GroupChange& b) {
  const GroupStamp x = a.stamp();
  const GroupStamp y = b.stamp();
  if (x != y) return x < y;
  // One actor signed two changes under one stamp (only changes without a counter, or a signer
  // that lies, can): the signed text decides, the same everywhere.
  const QString textA = a.action.canonicalData(), textB = b.action.canonicalData();
  return textA != textB ? textA < textB : a.id < b.id;
}

qsizetype sizeOf(const GroupChange& change) {
  return qsizetype(change.action.toJson().dump().size()) + (change.newKey ? change.newKey->size() : 0);
}

bool inRange(qint64 number) { return number >= 0 && number <= GroupAction::kMaxNumber; }

// The key of an epoch whose removals each brought one, in their order.
std::optional<QString> epochKey(const QList<std::optional<QString>>& keys) {
  if (keys.isEmpty()) return std::nullopt;
  if (keys.size() == 1) return keys.front();
  QString text = QStringLiteral("brindamel-group-epoch-key-v1");
  for (const std::optional<QString>& key : keys) {
    if (!key) return std::nullopt;
    text += QLatin1Char(':') + *key;
  }
  return groupKeyDigest(text);
}

}  // namespace

Json GroupStamp::toJson() const {
  return Json{{"epoch", epoch}, {"counter", counter}, {"rank", rank}, {"actor", toUtf8(actor)}};
}

std::optional<GroupStamp> GroupStamp::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* epoch = json::find(value, "epoch");
  const Json* counter = json::find(value, "counter");
  const Json* rank = json::find(value, "rank");
  const Json* actor = json::find(value, "actor");
  if (!epoch || !counter || !rank || !actor || !actor->is_string()) return std::nullopt;
  const auto e = json::integerValue(*epoch);
  const auto c = json::integerValue(*counter);
  const auto r = json::integerValue(*rank);
  if (!e || !c || !r || !inRange(*e) || !inRange(*c) || *r < 0 || *r > 2) return std::nullopt;
  return GroupStamp{*e, *c, int(*r), fromUtf8(actor->get_ref<const std::string&>())};
}

GroupStamp GroupChange::stamp() const {
  if (action.order) return GroupStamp{action.epoch, *action.order, 1, action.actorPubkey};
  // Within an epoch: the removal that opened it, then additions and promotions, then departures
  // (a member's own departure in the epoch it was added again in ends that membership).
  const int rank = action.action == kRemove ? 0 : action.action == kLeave ? 2 : 1;
  return GroupStamp{action.epoch, 0, rank, action.actorPubkey};
}

std::optional<GroupChange> GroupChange::from(const GroupAction& action, std::optional<QString> newKey) {
  const QString& kind = action.action;
  if (kind != kAdd && kind != kRemove && kind != kPromote && kind != kLeave) return std::nullopt;
  if (!action.targetPubkey || action.targetPubkey->isEmpty()) return std::nullopt;
  if (action.newImage || (action.newName && !action.newName->isEmpty()) || (action.newKeys && !action.newKeys->empty())) {
    return std::nullopt;
  }
  if (kind != kRemove) newKey.reset();
  GroupChange change{action, std::move(newKey)};
  // Written, never read: not kept.
  change.action.actorPublicId.reset();
  change.id = changeDigest(change.action);
  return change;
}

bool GroupRoster::mayRemove(const QString& actor, const QString& target) const {
  const qsizetype rank = admins.indexOf(actor);
  if (rank < 0 || actor == target) return false;
  const qsizetype targetRank = admins.indexOf(target);
  return targetRank < 0 || rank < targetRank;
}

GroupMembership GroupMembership::fromRecord(const QStringList& members, const QStringList& admins,
                                            std::optional<QString> key, qint64 epoch, const GroupStamp& stamp) {
  GroupMembership membership;
  membership._base.members.clear();
  for (const QString& member : members) {
    if (!membership._base.members.contains(member)) membership._base.members.append(member);
  }
  for (const QString& admin : admins) {
    if (membership._base.members.contains(admin) && !membership._base.admins.contains(admin)) {
      membership._base.admins.append(admin);
    }
  }
  membership._base.key = std::move(key);
  membership._base.epoch = epoch;
  membership._base.stamp = stamp;
  return membership;
}

bool GroupMembership::_named(const QString& account, bool asAdmin) const {
  if ((asAdmin ? _base.admins : _base.members).contains(account)) return true;
  const QString& kind = asAdmin ? kPromote : kAdd;
  return std::any_of(_changes.cbegin(), _changes.cend(), [&](const GroupChange& c) {
    return c.action.action == kind && c.action.targetPubkey == account;
  });
}

GroupChangeTaken GroupMembership::take(const GroupChange& change) {
  const GroupAction& a = change.action;
  if (!(_base.stamp < change.stamp()) || sizeOf(change) > kMaxChangeBytes) return GroupChangeTaken::refused;
  if (change.id != changeDigest(a)) return GroupChangeTaken::refused;
  // A number its signer chose is believed only within a step of what is held: one poisoned
  // counter must not push every later change out of reach, nor overflow the next one.
  qint64 epoch = std::max(_base.epoch, _base.stamp.epoch);
  for (const GroupChange& held : _changes) epoch = std::max<qint64>(epoch, held.action.epoch);
  if (a.epoch > epoch + kMaxStep) return GroupChangeTaken::refused;
  if (a.order && *a.order >= nextCounter() + kMaxStep) return GroupChangeTaken::refused;
  for (GroupChange& held : _changes) {
    if (held.id != change.id) continue;
    if (held.newKey || !change.newKey) return GroupChangeTaken::held;
    held.newKey = change.newKey;
    _bytes += change.newKey->size();
    return GroupChangeTaken::added;
  }
  const QString& target = *a.targetPubkey;
  if (a.action == kLeave) {
    // Anyone but the member itself, or someone the group never had, leaves nothing the fold reads.
    if (a.actorPubkey != target) return GroupChangeTaken::refused;
    if (!_named(target, /*asAdmin=*/false)) return GroupChangeTaken::notYet;
  } else if (!_named(a.actorPubkey, /*asAdmin=*/true)) {
    return GroupChangeTaken::notYet;
  }
  _insert(change);
  if (a.action == kLeave) {
    // Only a member at its place leaves: a departure from anyone else would only fill the store.
    const Fold fold = _settled();
    const auto at = std::find_if(_changes.cbegin(), _changes.cend(), [&](const GroupChange& c) { return c.id == change.id; });
    const qsizetype index = at - _changes.cbegin();
    if (!fold.ends.contains(index)) {
      _changes.removeAt(index);
      _bytes -= sizeOf(change);
      return GroupChangeTaken::notYet;
    }
  }
  _compact();
  return GroupChangeTaken::added;
}

bool GroupMembership::add(const GroupChange& change) { return take(change) == GroupChangeTaken::added; }

QList<GroupChange> GroupMembership::addAll(const QList<GroupChange>& changes, bool* changed) {
  QList<GroupChange> waiting = changes;
  std::stable_sort(waiting.begin(), waiting.end(), before);
  for (bool progress = true; progress && !waiting.isEmpty();) {
    progress = false;
    QList<GroupChange> still;
    for (const GroupChange& change : std::as_const(waiting)) {
      const GroupChangeTaken taken = take(change);
      if (taken == GroupChangeTaken::notYet) {
        still.append(change);
        continue;
      }
      if (taken == GroupChangeTaken::added) {
        progress = true;
        if (changed) *changed = true;
      }
    }
    waiting = std::move(still);
  }
  return waiting;
}

void GroupMembership::_insert(const GroupChange& change) {
  _changes.insert(std::lower_bound(_changes.begin(), _changes.end(), change, before), change);
  _bytes += sizeOf(change);
}

bool GroupMembership::merge(const GroupMembership& other) {
  bool changed = false;
  if (_base.stamp < other._base.stamp) {
    _base = other._base;
    _changes.erase(std::remove_if(_changes.begin(), _changes.end(),
                                  [&](const GroupChange& c) { return !(_base.stamp < c.stamp()); }),
                   _changes.end());
    _bytes = 0;
    for (const GroupChange& change : std::as_const(_changes)) _bytes += sizeOf(change);
    changed = true;
  } else if (_base.stamp == other._base.stamp && !_base.key && other._base.key) {
    _base.key = other._base.key;
    changed = true;
  }
  addAll(other._changes, &changed);
  return changed;
}

bool GroupMembership::takeRecord(const GroupMembership& record) {
  if (record._base.stamp < _base.stamp) return false;
  QStringList departed;
  for (const GroupChange& change : _changes) {
    const QString& target = *change.action.targetPubkey;
    if (change.action.action == kLeave && change.action.actorPubkey == target) {
      if (!departed.contains(target)) departed.append(target);
    } else if (change.action.action == kAdd) {
      departed.removeAll(target);
    }
  }
  const QMap<QString, QString> heads = _base.heads;
  _base = record._base;
  for (auto it = heads.cbegin(); it != heads.cend(); ++it) {
    if (!_base.heads.contains(it.key())) _base.heads.insert(it.key(), it.value());
  }
  _changes.erase(std::remove_if(_changes.begin(), _changes.end(),
                                [&](const GroupChange& c) { return !(_base.stamp < c.stamp()); }),
                 _changes.end());
  _bytes = 0;
  for (const GroupChange& change : std::as_const(_changes)) _bytes += sizeOf(change);
  for (const QString& member : departed) {
    if (newestNaming(member)) continue;  // still held after the record: the fold takes it out
    _base.members.removeAll(member);
    _base.admins.removeAll(member);
  }
  return true;
}

GroupMembership::Fold GroupMembership::_fold(const QList<bool>& excluded) const {
  Fold fold;
  GroupRoster& state = fold.state;
  state.members = _base.members;
  state.admins = _base.admins;
  state.key = _base.key;
  state.epoch = _base.epoch;
  state.keyStamp = _base.stamp;
  for (qsizetype i = 0; i < _changes.size(); ++i) {
    if (excluded[i]) continue;
    const GroupChange& change = _changes[i];
    const GroupAction& a = change.action;
    const QString& target = *a.targetPubkey;
    if (a.action == kLeave) {
      if (a.actorPubkey != target || !state.members.contains(target)) continue;
      state.members.removeAll(target);
      state.admins.removeAll(target);
      fold.ends.append(i);
      continue;
    }
    if (!state.admins.contains(a.actorPubkey)) continue;
    if (a.action == kAdd) {
      if (state.members.contains(target)) continue;
      state.members.append(target);
      fold.additions.append(i);
    } else if (a.action == kPromote) {
      if (state.members.contains(target) && !state.admins.contains(target)) state.admins.append(target);
    } else if (a.action == kRemove) {
      if (!state.mayRemove(a.actorPubkey, target)) continue;
      state.members.removeAll(target);
      state.admins.removeAll(target);
      fold.ends.append(i);
      // A removal opens its epoch; one signed in an epoch already passed brings no key back.
      // Another removal of the same epoch was signed without seeing this one: the key comes
      // from both.
      if (a.epoch > state.epoch || (a.epoch == state.epoch && fold.keyParts.isEmpty())) {
        fold.keyParts = {i};
      } else if (a.epoch == state.epoch) {
        fold.keyParts.append(i);
      } else {
        continue;
      }
      QList<std::optional<QString>> keys;
      for (const qsizetype part : std::as_const(fold.keyParts)) keys.append(_changes[part].newKey);
      state.key = epochKey(keys);
      state.epoch = a.epoch;
      state.keyStamp = change.stamp();
    }
  }
  return fold;
}

QList<qsizetype> GroupMembership::_uncovered(const Fold& fold) const {
  QList<qsizetype> out;
  QHash<QString, qsizetype> byId;
  for (qsizetype j = 0; j < _changes.size(); ++j) byId.insert(_changes[j].id, j);
  for (const qsizetype end : fold.ends) {
    const GroupChange& ending = _changes[end];
    const GroupAction& e = ending.action;
    const QString& target = *e.targetPubkey;
    // The target's changes that count: the chain up to the head the signer held (a departure is
    // itself the head of its signer's chain). Signed before chains: those stamped before it.
    const std::optional<QString> head = e.action == kLeave ? std::optional<QString>(ending.id) : e.targetHead;
    QList<bool> covered(_changes.size(), false);
    if (!head || (e.action == kLeave && !e.previous)) {
      for (qsizetype j = 0; j < end; ++j) covered[j] = true;
    } else {
      QString link = *head;
      while (!link.isEmpty()) {
        const qsizetype j = byId.value(link, -1);
        if (j < 0 || _changes[j].action.actorPubkey != target || covered[j]) break;
        const GroupChange* at = &_changes[j];
        covered[j] = true;
        if (!at->action.previous) {
          // Its signer's changes from before chains: those stamped up to it come with it.
          for (qsizetype k = 0; k < j; ++k) {
            if (_changes[k].action.actorPubkey == target && !_changes[k].action.previous) covered[k] = true;
          }
          break;
        }
        link = *at->action.previous;
      }
    }
    // Brought back by an addition after it, the target signs anew from there.
    std::optional<GroupStamp> until;
    for (const qsizetype added : fold.additions) {
      if (added > end && _changes[added].action.targetPubkey == target) {
        until = _changes[added].stamp();
        break;
      }
    }
    for (qsizetype j = 0; j < _changes.size(); ++j) {
      if (j == end || covered[j] || _changes[j].action.actorPubkey != target) continue;
      if (until && !(_changes[j].stamp() < *until)) continue;
      out.append(j);
    }
  }
  return out;
}

GroupMembership::Fold GroupMembership::_settled() const {
  // Each pass takes out what the removals and departures that stood do not cover, and folds
  // again; what is taken out stays out, so this ends within one pass per change.
  QList<bool> excluded(_changes.size(), false);
  for (;;) {
    Fold fold = _fold(excluded);
    bool grew = false;
    for (const qsizetype j : _uncovered(fold)) {
      if (!excluded[j]) excluded[j] = grew = true;
    }
    if (!grew) return fold;
  }
}

GroupRoster GroupMembership::roster() const { return _settled().state; }

bool GroupMembership::provenFrom(const QString& creator, const QString& firstKeyDigest) const {
  const Fold fold = _settled();
  QStringList reached{creator};
  for (bool grew = true; grew;) {
    grew = false;
    for (const GroupChange& change : _changes) {
      const GroupAction& a = change.action;
      if (a.action == kPromote && reached.contains(a.actorPubkey) && !reached.contains(*a.targetPubkey)) {
        reached.append(*a.targetPubkey);
        grew = true;
      }
    }
  }
  // Admins of the fold are those of the record and those promoted by an admin of their moment:
  // with every admin of the record reached, every admin after it is reached as well.
  for (const QString& admin : _base.admins) {
    if (!reached.contains(admin)) return false;
  }
  if (!fold.state.key) return false;
  if (fold.keyParts.isEmpty()) return _base.epoch == 1 && groupKeyDigest(*fold.state.key) == firstKeyDigest;
  return std::all_of(fold.keyParts.cbegin(), fold.keyParts.cend(), [&](qsizetype part) {
    const GroupChange& change = _changes[part];
    return reached.contains(change.action.actorPubkey) && change.newKey && change.action.newKeyDigest &&
           *change.action.newKeyDigest == groupKeyDigest(*change.newKey);
  });
}

qint64 GroupMembership::nextCounter() const {
  qint64 highest = _base.stamp.counter;
  for (const GroupChange& change : _changes) highest = std::max(highest, change.stamp().counter);
  // Every counter held is within GroupAction::kMaxNumber: one more cannot overflow.
  return std::min<qint64>(highest, GroupAction::kMaxNumber - 1) + 1;
}

QString GroupMembership::headOf(const QString& account) const {
  for (auto it = _changes.crbegin(); it != _changes.crend(); ++it) {
    if (it->action.actorPubkey == account) return it->id;
  }
  return _base.heads.value(account);
}

std::optional<GroupChange> GroupMembership::newestNaming(const QString& account) const {
  for (auto it = _changes.crbegin(); it != _changes.crend(); ++it) {
    if (it->action.targetPubkey == account) return *it;
  }
  return std::nullopt;
}

qsizetype GroupMembership::heldBytes() const { return _bytes; }

void GroupMembership::_compact() {
  qsizetype folded = 0;
  qsizetype bytes = _bytes;
  while (_changes.size() - folded > kMaxChanges || bytes > kMaxBytes) bytes -= sizeOf(_changes[folded++]);
  if (folded == 0) return;
  // The oldest changes become part of the record: folded exactly as roster() folds them.
  GroupMembership head;
  head._base = _base;
  head._changes = _changes.mid(0, folded);
  const GroupRoster state = head.roster();
  _base.members = state.members;
  _base.admins = state.admins;
  _base.key = state.key;
  _base.epoch = state.epoch;
  _base.stamp = head._changes.back().stamp();
  for (const GroupChange& change : std::as_const(head._changes)) _base.heads[change.action.actorPubkey] = change.id;
  _changes.remove(0, folded);
  _bytes = bytes;
}

Json GroupMembership::toJson(bool withKeys) const {
  const Fold fold = _settled();
  QList<GroupStamp> current;
  for (const qsizetype part : fold.keyParts) current.append(_changes[part].stamp());
  auto keep = [&](const std::optional<QString>& key, const GroupStamp& stamp, bool record) -> bool {
    return key && (withKeys || (record ? fold.keyParts.isEmpty() : current.contains(stamp)));
  };
  Json heads = Json::object();
  for (auto it = _base.heads.cbegin(); it != _base.heads.cend(); ++it) heads[toUtf8(it.key())] = toUtf8(it.value());
  Json record = Json{{"members", textsJson(_base.members)},
                     {"admins", textsJson(_base.admins)},
                     {"epoch", _base.epoch},
                     {"stamp", _base.stamp.toJson()}};
  if (!_base.heads.isEmpty()) record["heads"] = std::move(heads);
  if (keep(_base.key, _base.stamp, true)) record["key"] = toUtf8(*_base.key);
  Json changes = Json::array();
  for (const GroupChange& change : _changes) {
    Json item = Json{{"action", change.action.toJson()}};
    if (keep(change.newKey, change.stamp(), false)) item["key"] = toUtf8(*change.newKey);
    changes.push_back(std::move(item));
  }
  return Json{{"record", std::move(record)}, {"changes", std::move(changes)}};
}

std::optional<GroupMembership> GroupMembership::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* record = json::find(value, "record");
  const Json* changes = json::find(value, "changes");
  if (!record || !record->is_object() || !changes || !changes->is_array()) return std::nullopt;
  const auto members = textsFrom(*record, "members");
  const auto admins = textsFrom(*record, "admins");
  const Json* epoch = json::find(*record, "epoch");
  const Json* stamp = json::find(*record, "stamp");
  const auto epochValue = epoch ? json::integerValue(*epoch) : std::nullopt;
  const auto stampValue = stamp ? GroupStamp::fromJson(*stamp) : std::nullopt;
  if (!members || !admins || !epochValue || !inRange(*epochValue) || !stampValue) return std::nullopt;
  std::optional<QString> key;
  if (const Json* k = json::find(*record, "key"); k && k->is_string()) key = fromUtf8(k->get_ref<const std::string&>());
  GroupMembership membership = fromRecord(*members, *admins, key, *epochValue, *stampValue);
  if (const Json* heads = json::find(*record, "heads"); heads && heads->is_object()) {
    for (const auto& [account, digest] : heads->items()) {
      if (digest.is_string()) membership._base.heads.insert(fromUtf8(account), fromUtf8(digest.get_ref<const std::string&>()));
    }
  }
  for (const Json& item : *changes) {
    const Json* action = item.is_object() ? json::find(item, "action") : nullptr;
    if (!action) return std::nullopt;
    std::optional<QString> newKey;
    if (const Json* k = json::find(item, "key"); k && k->is_string()) newKey = fromUtf8(k->get_ref<const std::string&>());
    try {
      const std::optional<GroupChange> change = GroupChange::from(GroupAction::fromJson(*action), newKey);
      if (!change) return std::nullopt;
      if (!(membership._base.stamp < change->stamp())) continue;
      const bool held = std::any_of(membership._changes.cbegin(), membership._changes.cend(),
                                    [&](const GroupChange& c) { return c.id == change->id; });
      if (!held) membership._insert(*change);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  membership._compact();
  return membership;
}

}  // namespace brindamel
