#include "protocol/group_membership.h"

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

// The same change, whichever copy of it came: its signature covers all of what it says.
bool sameChange(const GroupChange& a, const GroupChange& b) {
  return a.action.signature == b.action.signature && a.action.canonicalData() == b.action.canonicalData();
}

bool before(const GroupChange& a, const GroupChange& b) {
  const GroupStamp x = a.stamp();
  const GroupStamp y = b.stamp();
  if (x != y) return x < y;
  // One actor signed two changes under one stamp (only changes without a counter can): the
  // signed text decides, the same everywhere.
  return a.action.canonicalData() < b.action.canonicalData();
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
  if (!e || !c || !r) return std::nullopt;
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
  if (kind != kRemove) newKey.reset();
  return GroupChange{action, std::move(newKey)};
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

bool GroupMembership::add(const GroupChange& change) {
  if (!(_base.stamp < change.stamp())) return false;
  const auto at = std::lower_bound(_changes.begin(), _changes.end(), change, before);
  for (auto it = at; it != _changes.end() && it->stamp() == change.stamp(); ++it) {
    if (!sameChange(*it, change)) continue;
    if (it->newKey || !change.newKey) return false;
    it->newKey = change.newKey;
    return true;
  }
  _changes.insert(at, change);
  _compact();
  return true;
}

bool GroupMembership::merge(const GroupMembership& other) {
  bool changed = false;
  if (_base.stamp < other._base.stamp) {
    _base = other._base;
    _changes.erase(std::remove_if(_changes.begin(), _changes.end(),
                                  [&](const GroupChange& c) { return !(_base.stamp < c.stamp()); }),
                   _changes.end());
    changed = true;
  } else if (_base.stamp == other._base.stamp && !_base.key && other._base.key) {
    _base.key = other._base.key;
    changed = true;
  }
  for (const GroupChange& change : other._changes) changed = add(change) || changed;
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
  _base = record._base;
  _changes.erase(std::remove_if(_changes.begin(), _changes.end(),
                                [&](const GroupChange& c) { return !(_base.stamp < c.stamp()); }),
                 _changes.end());
  for (const QString& member : departed) {
    if (newestNaming(member)) continue;  // still held after the record: the fold takes it out
    _base.members.removeAll(member);
    _base.admins.removeAll(member);
  }
  return true;
}

GroupRoster GroupMembership::roster() const {
  GroupRoster state;
  state.members = _base.members;
  state.admins = _base.admins;
  state.key = _base.key;
  state.epoch = _base.epoch;
  state.keyStamp = _base.stamp;
  for (const GroupChange& change : _changes) {
    const GroupAction& a = change.action;
    const QString& target = *a.targetPubkey;
    if (a.action == kLeave) {
      if (a.actorPubkey != target || !state.members.contains(target)) continue;
      state.members.removeAll(target);
      state.admins.removeAll(target);
      continue;
    }
    if (!state.admins.contains(a.actorPubkey)) continue;
    if (a.action == kAdd) {
      if (!state.members.contains(target)) state.members.append(target);
    } else if (a.action == kPromote) {
      if (state.members.contains(target) && !state.admins.contains(target)) state.admins.append(target);
    } else if (a.action == kRemove) {
      state.members.removeAll(target);
      state.admins.removeAll(target);
      // A removal opens its epoch; one signed in an epoch already passed brings no key back.
      if (a.epoch >= state.epoch) {
        state.key = change.newKey;
        state.epoch = a.epoch;
        state.keyStamp = change.stamp();
      }
    }
  }
  return state;
}

bool GroupMembership::provenFrom(const QString& creator, const QString& firstKeyDigest) const {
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
  const GroupRoster state = roster();
  if (!state.key) return false;
  if (state.keyStamp == _base.stamp) return _base.epoch == 1 && groupKeyDigest(*state.key) == firstKeyDigest;
  for (const GroupChange& change : _changes) {
    if (change.stamp() != state.keyStamp || change.action.action != kRemove) continue;
    if (reached.contains(change.action.actorPubkey) && change.action.newKeyDigest &&
        *change.action.newKeyDigest == groupKeyDigest(*state.key)) {
      return true;
    }
  }
  return false;
}

qint64 GroupMembership::nextCounter() const {
  qint64 highest = _base.stamp.counter;
  for (const GroupChange& change : _changes) highest = std::max(highest, change.stamp().counter);
  return highest + 1;
}

std::optional<GroupChange> GroupMembership::newestNaming(const QString& account) const {
  for (auto it = _changes.crbegin(); it != _changes.crend(); ++it) {
    if (it->action.targetPubkey == account) return *it;
  }
  return std::nullopt;
}

void GroupMembership::_compact() {
  if (_changes.size() <= kMaxChanges) return;
  // The oldest changes become part of the record: folded exactly as roster() folds them.
  const qsizetype folded = _changes.size() - kMaxChanges;
  GroupMembership head;
  head._base = _base;
  head._changes = _changes.mid(0, folded);
  const GroupRoster state = head.roster();
  _base.members = state.members;
  _base.admins = state.admins;
  _base.key = state.key;
  _base.epoch = state.epoch;
  _base.stamp = head._changes.back().stamp();
  _changes.remove(0, folded);
}

Json GroupMembership::toJson(bool withKeys) const {
  const GroupRoster state = roster();
  auto keep = [&](const std::optional<QString>& key, const GroupStamp& stamp) -> bool {
    return key && (withKeys || stamp == state.keyStamp);
  };
  Json record = Json{{"members", textsJson(_base.members)},
                     {"admins", textsJson(_base.admins)},
                     {"epoch", _base.epoch},
                     {"stamp", _base.stamp.toJson()}};
  if (keep(_base.key, _base.stamp)) record["key"] = toUtf8(*_base.key);
  Json changes = Json::array();
  for (const GroupChange& change : _changes) {
    Json item = Json{{"action", change.action.toJson()}};
    if (keep(change.newKey, change.stamp())) item["key"] = toUtf8(*change.newKey);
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
  if (!members || !admins || !epochValue || !stampValue) return std::nullopt;
  std::optional<QString> key;
  if (const Json* k = json::find(*record, "key"); k && k->is_string()) key = fromUtf8(k->get_ref<const std::string&>());
  GroupMembership membership = fromRecord(*members, *admins, key, *epochValue, *stampValue);
  for (const Json& item : *changes) {
    const Json* action = item.is_object() ? json::find(item, "action") : nullptr;
    if (!action) return std::nullopt;
    std::optional<QString> newKey;
    if (const Json* k = json::find(item, "key"); k && k->is_string()) newKey = fromUtf8(k->get_ref<const std::string&>());
    try {
      const std::optional<GroupChange> change = GroupChange::from(GroupAction::fromJson(*action), newKey);
      if (!change) return std::nullopt;
      membership.add(*change);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return membership;
}

}  // namespace brindamel
