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

// The key of an epoch whose removals each brought one, in the order of their stamps (a copy that
// folded some of them into its record meets them in another order).
std::optional<QString> epochKey(QList<const GroupChange*> parts) {
  if (parts.isEmpty()) return std::nullopt;
  if (parts.size() == 1) return parts.front()->newKey;
  std::sort(parts.begin(), parts.end(), [](const GroupChange* a, const GroupChange* b) { return before(*a, *b); });
  QString text = QStringLiteral("brindamel-group-epoch-key-v1");
  for (const GroupChange* part : parts) {
    if (!part->newKey) return std::nullopt;
    text += QLatin1Char(':') + *part->newKey;
  }
  return groupKeyDigest(text);
}

bool endsFor(const GroupChange& change, const QString& account) {
  return change.action.targetPubkey == account && (change.action.action == kRemove || change.action.action == kLeave);
}

QString stampText(const GroupStamp& stamp) {
  return QString::number(stamp.epoch) + QLatin1Char('.') + QString::number(stamp.counter) + QLatin1Char('.') +
         QString::number(stamp.rank) + QLatin1Char('.') + stamp.actor;
}

bool isDigest(const QString& text) {
  return text.size() == 64 && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
  });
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

bool GroupMembership::_chained(const QString& signer) const {
  auto linked = [&](const GroupChange& c) { return c.action.actorPubkey == signer && c.action.previous.has_value(); };
  const auto head = _base.headChanges.constFind(signer);
  return std::any_of(_changes.cbegin(), _changes.cend(), linked) ||
         std::any_of(_base.proof.cbegin(), _base.proof.cend(), linked) ||
         (head != _base.headChanges.cend() && linked(*head)) ||
         std::any_of(_base.links.cbegin(), _base.links.cend(), [&](const Record::Link& l) { return l.signer == signer; });
}

bool GroupMembership::_inRecord(const GroupChange& change) const {
  const GroupStamp stamp = change.stamp();
  if (_base.stamp < stamp) return false;
  if (!compacted()) return true;
  if (_gapAt(_base, change) >= 0) return false;
  const QString& actor = change.action.actorPubkey;
  const auto head = _base.headStamps.constFind(actor);
  const bool covered = head != _base.headStamps.cend() ? !(*head < stamp) : _base.heads.contains(actor);
  return covered && !_besideChain(change);
}

bool GroupMembership::_besideChain(const GroupChange& change) const {
  const std::optional<QString>& previous = change.action.previous;
  if (!previous) return false;
  bool sibling = false;
  for (const Record::Link& link : _base.links) {
    if (link.signer != change.action.actorPubkey) continue;
    if (link.id == change.id) return false;
    sibling = sibling || link.previous == *previous;
  }
  return sibling;
}

qsizetype GroupMembership::_gapAt(const Record& record, const GroupChange& change) {
  const GroupStamp stamp = change.stamp();
  for (qsizetype i = 0; i < record.gaps.size(); ++i) {
    const Record::Gap& gap = record.gaps[i];
    if (gap.signer == change.action.actorPubkey && (!gap.after || *gap.after < stamp) && stamp < gap.before) return i;
  }
  return -1;
}

void GroupMembership::_addGap(Record& record, Record::Gap gap, const QList<GroupChange>& held) {
  // The gaps are bounded: when full, the oldest goes, and a change of it that comes later is
  // taken for held under its signer's head (lost here, as it was before records kept gaps).
  // One that a change held after the record stands in stays until that change is folded; with
  // none to let go, the new gap is not kept.
  auto holds = [&](const Record::Gap& g) {
    return std::any_of(held.cbegin(), held.cend(), [&](const GroupChange& c) {
      return c.action.actorPubkey == g.signer && (!g.after || *g.after < c.stamp()) && c.stamp() < g.before;
    });
  };
  auto makeRoom = [&](bool sameSigner, qsizetype limit) {
    auto counted = [&](const Record::Gap& g) { return !sameSigner || g.signer == gap.signer; };
    if (std::count_if(record.gaps.cbegin(), record.gaps.cend(), counted) < limit) return true;
    const auto oldest = std::find_if(record.gaps.cbegin(), record.gaps.cend(),
                                     [&](const Record::Gap& g) { return counted(g) && !holds(g); });
    if (oldest == record.gaps.cend()) return false;
    record.gaps.erase(oldest);
    return true;
  };
  if (makeRoom(true, kMaxGapsPerSigner) && makeRoom(false, kMaxGaps)) record.gaps.append(std::move(gap));
}

void GroupMembership::_addLink(Record& record, Record::Link link) {
  if (record.links.contains(link)) return;
  const qsizetype bySigner = std::count_if(record.links.cbegin(), record.links.cend(),
                                           [&](const Record::Link& l) { return l.signer == link.signer; });
  if (bySigner >= kMaxLinksPerSigner) {
    record.links.erase(std::find_if(record.links.cbegin(), record.links.cend(),
                                    [&](const Record::Link& l) { return l.signer == link.signer; }));
  } else if (record.links.size() >= kMaxLinks) {
    record.links.removeFirst();
  }
  record.links.append(std::move(link));
}

void GroupMembership::_followChain(Record& record, const GroupChange& change, const GroupStamp& recordStamp,
                                   const QList<GroupChange>& held) {
  const QString& signer = change.action.actorPubkey;
  const std::optional<QString>& previous = change.action.previous;
  if (const qsizetype at = _gapAt(record, change); at >= 0) {
    // Came late into a gap: what lies on either side of it is still to come, unless its links
    // show the side empty.
    const Record::Gap gap = record.gaps.takeAt(at);
    if (!previous || *previous != gap.afterId) {
      _addGap(record, Record::Gap{signer, gap.after, gap.afterId, change.stamp(), previous.value_or(QString())}, held);
    }
    if (gap.beforePrevious != change.id) {
      _addGap(record, Record::Gap{signer, change.stamp(), change.id, gap.before, gap.beforePrevious}, held);
    }
    return;
  }
  // Signed before chains, it names nothing to follow.
  if (!previous) return;
  std::optional<GroupStamp> after;
  const auto head = record.headStamps.constFind(signer);
  if (head != record.headStamps.cend()) {
    // Older than its signer's head and in no gap: it came while its signer had no head here,
    // and what it names cannot be told from what was folded since.
    if (!(*head < change.stamp())) return;
    after = *head;
  } else if (record.heads.contains(signer)) {
    after = recordStamp;  // a head kept without its stamp covered everything up to its record
  }
  const QString headId = record.heads.value(signer);
  const bool isHeld = std::any_of(held.cbegin(), held.cend(), [&](const GroupChange& c) { return c.id == *previous; }) ||
                      std::any_of(record.proof.cbegin(), record.proof.cend(), [&](const GroupChange& c) { return c.id == *previous; });
  if (*previous == headId || isHeld) return;
  _addGap(record, Record::Gap{signer, after, headId, change.stamp(), *previous}, held);
}

namespace {

// A stamp of a gap's signer, without the signer's key again.
Json gapStampJson(const GroupStamp& stamp) { return Json::array({stamp.epoch, stamp.counter, stamp.rank}); }

std::optional<GroupStamp> gapStampFrom(const Json* value, const QString& signer) {
  if (!value || !value->is_array() || value->size() != 3) return std::nullopt;
  return GroupStamp::fromJson(Json{{"epoch", (*value)[0]}, {"counter", (*value)[1]}, {"rank", (*value)[2]}, {"actor", toUtf8(signer)}});
}

}  // namespace

Json GroupMembership::gapJson(const Record::Gap& gap) {
  Json item = Json{{"signer", toUtf8(gap.signer)}, {"before", gapStampJson(gap.before)}};
  if (gap.after) item["after"] = gapStampJson(*gap.after);
  if (!gap.afterId.isEmpty()) item["after_id"] = toUtf8(gap.afterId);
  if (!gap.beforePrevious.isEmpty()) item["before_previous"] = toUtf8(gap.beforePrevious);
  return item;
}

void GroupMembership::_recount() {
  _bytes = 0;
  for (const GroupChange& change : std::as_const(_base.proof)) _bytes += sizeOf(change);
  for (const GroupChange& change : std::as_const(_changes)) _bytes += sizeOf(change);
  for (const Record::Gap& gap : std::as_const(_base.gaps)) _bytes += qsizetype(gapJson(gap).dump().size());
}

void GroupMembership::_dropInRecord() {
  _changes.erase(std::remove_if(_changes.begin(), _changes.end(), [&](const GroupChange& c) { return _inRecord(c); }),
                 _changes.end());
  _recount();
}

GroupChangeTaken GroupMembership::take(const GroupChange& change) {
  const GroupAction& a = change.action;
  if (sizeOf(change) > kMaxChangeBytes || change.id != changeDigest(a)) return GroupChangeTaken::refused;
  for (GroupChange& kept : _base.proof) {
    if (kept.id != change.id) continue;
    if (kept.newKey || !change.newKey) return GroupChangeTaken::held;
    kept.newKey = change.newKey;
    _bytes += change.newKey->size();
    return GroupChangeTaken::added;
  }
  // Older than the record: held already when its signer's folded head covers it (and no gap of
  // its chain holds its place); otherwise it is judged, folded right after the record, as a copy
  // that folded less would judge it.
  if (_inRecord(change)) return compacted() ? GroupChangeTaken::held : GroupChangeTaken::refused;
  // A number its signer chose is believed only within a step of what is held: one poisoned
  // counter must not push every later change out of reach, nor overflow the next one. Beyond it,
  // the change waits: what an honest copy held when it stepped past such a counter may still be
  // on its way here, and whatever order the changes come in, a copy ends holding the same ones.
  qint64 epoch = std::max(_base.epoch, _base.stamp.epoch);
  for (const GroupChange& held : _changes) epoch = std::max<qint64>(epoch, held.action.epoch);
  if (a.epoch > epoch + kMaxStep) return GroupChangeTaken::notYet;
  if (a.order && *a.order >= nextCounter() + kMaxStep) return GroupChangeTaken::notYet;
  for (GroupChange& held : _changes) {
    if (held.id != change.id) continue;
    if (held.newKey || !change.newKey) return GroupChangeTaken::held;
    held.newKey = change.newKey;
    _bytes += change.newKey->size();
    return GroupChangeTaken::added;
  }
  // Once its signer's chain is in use here, a change of it without a link has no place on it:
  // taken, it would count wherever a removal names it, or bring back the rule of changes signed
  // before chains for its signer.
  if (!a.previous && _chained(a.actorPubkey)) return GroupChangeTaken::refused;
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
    // A second departure of a signer that has one held is kept whether it stands or not: it
    // bounds its signer's chain all the same, and a copy that took it while it stood keeps it.
    const bool another = std::any_of(_changes.cbegin(), _changes.cend(), [&](const GroupChange& c) {
      return c.id != change.id && c.action.action == kLeave && c.action.actorPubkey == target && c.action.previous;
    });
    if (!fold.ends.contains(index) && !(another && a.previous)) {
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
  // A folded record replaces mine only where signed changes stand behind its heads and stamp (the
  // caller checked the signatures): one stamped past them would take every later change for held.
  auto shown = [&] {
    QList<GroupChange> behind = other.headChanges();
    behind.append(other._base.proof);
    return !other.compacted() || other.headsShownBy(behind);
  };
  if (_base.stamp < other._base.stamp && shown()) {
    // What my copy folded it still knows the links of.
    const QList<Record::Link> links = _base.links;
    _base = other._base;
    for (const Record::Link& link : links) _addLink(_base, link);
    _dropInRecord();
    changed = true;
  } else if (_base.stamp == other._base.stamp && !_base.key && other._base.key) {
    _base.key = other._base.key;
    changed = true;
  }
  QList<GroupChange> offered = other._base.proof;
  offered.append(other._changes);
  addAll(offered, &changed);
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
  const QMap<QString, GroupChange> headChanges = _base.headChanges;
  const QList<Record::Gap> gaps = _base.gaps;
  const QList<Record::Link> links = _base.links;
  _base = record._base;
  for (const Record::Link& link : links) _addLink(_base, link);
  for (auto it = heads.cbegin(); it != heads.cend(); ++it) {
    if (_base.heads.contains(it.key())) continue;
    _base.heads.insert(it.key(), it.value());
    if (const auto kept = headChanges.constFind(it.key()); kept != headChanges.cend()) {
      _base.headChanges.insert(it.key(), *kept);
    }
    // The gaps under a head kept go with it.
    for (const Record::Gap& gap : gaps) {
      if (gap.signer == it.key() && _base.gaps.size() < kMaxGaps) _base.gaps.append(gap);
    }
  }
  _dropInRecord();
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
  for (const GroupChange& kept : _base.proof) {
    if (kept.action.action == kRemove && kept.action.epoch == _base.epoch) fold.keyParts.append(&kept);
  }
  // A record handed over without its key holds the keys of the removals it comes from.
  if (const std::optional<QString> key = epochKey(fold.keyParts)) state.key = key;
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
    } else if (a.action == kPromote) {
      if (state.members.contains(target) && !state.admins.contains(target)) {
        state.admins.append(target);
        fold.promotions.append(i);
      }
    } else if (a.action == kRemove) {
      if (!state.mayRemove(a.actorPubkey, target)) continue;
      state.members.removeAll(target);
      state.admins.removeAll(target);
      fold.ends.append(i);
      // A removal opens its epoch; one signed in an epoch already passed brings no key back.
      // Another removal of the same epoch was signed without seeing this one: the key comes
      // from both.
      if (a.epoch > state.epoch || (a.epoch == state.epoch && fold.keyParts.isEmpty())) {
        fold.keyParts = {&change};
      } else if (a.epoch == state.epoch) {
        fold.keyParts.append(&change);
      } else {
        continue;
      }
      state.key = epochKey(fold.keyParts);
      state.epoch = a.epoch;
      state.keyStamp = change.stamp();
    }
  }
  return fold;
}

QList<bool> GroupMembership::_chainFrom(const QString& head, const QString& signer) const {
  QList<bool> covered(_changes.size(), false);
  QHash<QString, qsizetype> byId;
  for (qsizetype j = 0; j < _changes.size(); ++j) byId.insert(_changes[j].id, j);
  for (QString link = head; !link.isEmpty();) {
    const qsizetype j = byId.value(link, -1);
    if (j < 0 || _changes[j].action.actorPubkey != signer || covered[j]) break;
    covered[j] = true;
    // A change signed without a link vouches for itself alone: were it to bring the signer's
    // other unlinked changes along, one such change named by a removal would let every one the
    // signer stamps before it count.
    if (!_changes[j].action.previous) break;
    link = *_changes[j].action.previous;
  }
  return covered;
}

QList<qsizetype> GroupMembership::_uncovered(const QList<qsizetype>& ends) const {
  QList<qsizetype> out;
  for (const qsizetype end : ends) {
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
      covered = _chainFrom(*head, target);
    }
    // Only what the target stamped before its end is taken out. After it the target is neither
    // member nor admin, so the fold itself leaves its changes without effect until an addition
    // brings it back, and whether one does is for the fold to say: an addition this pass shows
    // refused may stand once a change taken out now is gone, and what the target signed after it
    // must then count.
    for (qsizetype j = 0; j < end; ++j) {
      if (!covered[j] && _changes[j].action.actorPubkey == target) out.append(j);
    }
  }
  return out;
}

QList<bool> GroupMembership::_outByDepartures() const {
  // A departure is its signer's own word on where its chain stands, whether the fold lets it
  // stand or not: a signer that left and then signs a change stamped before its departure, with
  // a second departure chained on it, must not see the earlier one stand and carry the forged
  // change in. So every departure held takes out its signer's changes stamped before it that its
  // chain does not reach; two departures on forked chains leave only what both reach.
  QList<bool> out(_changes.size(), false);
  for (qsizetype d = 0; d < _changes.size(); ++d) {
    const GroupAction& a = _changes[d].action;
    if (a.action != kLeave || a.actorPubkey != *a.targetPubkey || !a.previous) continue;
    const QList<bool> covered = _chainFrom(_changes[d].id, a.actorPubkey);
    for (qsizetype j = 0; j < d; ++j) {
      if (!covered[j] && _changes[j].action.actorPubkey == a.actorPubkey) out[j] = true;
    }
  }
  return out;
}

GroupMembership::Fold GroupMembership::_settled(QList<bool>* excludedOut) const {
  // Each pass takes out what the removals and departures that stood do not cover, and folds
  // again; what is taken out stays out, so this ends within one pass per change.
  QList<bool> excluded = _outByDepartures();
  for (;;) {
    Fold fold = _fold(excluded);
    QList<qsizetype> ends = fold.ends;
    QList<qsizetype> out = _uncovered(ends);
    // Only the removals and departures that still stand once this pass's changes are out take
    // anything out. One taken out itself takes nothing: a removed admin's removal, stamped where
    // it would stand, must not take its target's changes with it. Nor does one that stood only by
    // a change taken out now: an admin that a removed admin's forged promotion made, removing a
    // member who was leaving meanwhile, must not take the departure with it.
    for (bool narrowed = true; narrowed && !out.isEmpty();) {
      const qsizetype count = ends.size();
      ends.removeIf([&](qsizetype end) { return out.contains(end); });
      if (ends.size() == count) {
        QList<bool> without = excluded;
        for (const qsizetype j : std::as_const(out)) without[j] = true;
        const QList<qsizetype> standing = _fold(without).ends;
        ends.removeIf([&](qsizetype end) { return !standing.contains(end); });
      }
      narrowed = ends.size() != count;
      if (narrowed) out = _uncovered(ends);
    }
    bool grew = false;
    for (const qsizetype j : std::as_const(out)) {
      if (!excluded[j]) excluded[j] = grew = true;
    }
    if (!grew) {
      if (excludedOut) *excludedOut = std::move(excluded);
      return fold;
    }
  }
}

GroupRoster GroupMembership::roster() const { return _settled().state; }

bool GroupMembership::provenFrom(const QString& creator, const QString& firstKeyDigest) const {
  const Fold fold = _settled();
  QList<const GroupChange*> promotions;
  for (const GroupChange& kept : _base.proof) promotions.append(&kept);
  for (const GroupChange& change : _changes) promotions.append(&change);
  QStringList reached{creator};
  for (bool grew = true; grew;) {
    grew = false;
    for (const GroupChange* change : std::as_const(promotions)) {
      const GroupAction& a = change->action;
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
  if (fold.state.key != epochKey(fold.keyParts)) return false;
  return std::all_of(fold.keyParts.cbegin(), fold.keyParts.cend(), [&](const GroupChange* change) {
    return reached.contains(change->action.actorPubkey) && change->newKey && change->action.newKeyDigest &&
           *change->action.newKeyDigest == groupKeyDigest(*change->newKey);
  });
}

QString GroupMembership::recordText(const QString& groupId, const QString& signer) const {
  QStringList heads;
  for (auto it = _base.heads.cbegin(); it != _base.heads.cend(); ++it) {
    const auto at = _base.headStamps.constFind(it.key());
    heads.append(it.key() + QLatin1Char('=') + it.value() + QLatin1Char('@') +
                 (at != _base.headStamps.cend() ? stampText(*at) : QString()));
  }
  QString text = QStringLiteral("brindamel-group-record-v1:") + groupId + QLatin1Char(':') + signer + QLatin1Char(':') +
                 QString::number(_base.epoch) + QLatin1Char(':') + stampText(_base.stamp) + QLatin1Char(':') +
                 _base.members.join(QLatin1Char(',')) + QLatin1Char(':') + _base.admins.join(QLatin1Char(',')) +
                 QLatin1Char(':') + heads.join(QLatin1Char(','));
  // The gaps are signed too (a record without any signs the text it always did): a gap lets a
  // change be judged where the record would take it for held, so a newcomer takes them only
  // from the admin it takes the record from.
  if (!_base.gaps.isEmpty()) {
    QStringList gaps;
    for (const Record::Gap& gap : _base.gaps) {
      gaps.append(gap.signer + QLatin1Char('=') + (gap.after ? stampText(*gap.after) : QString()) + QLatin1Char('/') +
                  gap.afterId + QLatin1Char('/') + stampText(gap.before) + QLatin1Char('/') + gap.beforePrevious);
    }
    text += QStringLiteral(":gaps:") + gaps.join(QLatin1Char(','));
  }
  return text;
}

GroupMembership GroupMembership::recordWith(const QList<GroupChange>& proof) const {
  GroupMembership record;
  record._base = _base;
  record._base.proof = proof;
  std::sort(record._base.proof.begin(), record._base.proof.end(), before);
  record._dropInRecord();
  return record;
}

bool GroupMembership::headsShownBy(const QList<GroupChange>& signedChanges) const {
  if (!compacted()) return false;
  bool stampReached = false;
  for (auto head = _base.heads.cbegin(); head != _base.heads.cend(); ++head) {
    const auto stamp = _base.headStamps.constFind(head.key());
    if (stamp == _base.headStamps.cend()) return false;
    const bool shown = std::any_of(signedChanges.cbegin(), signedChanges.cend(), [&](const GroupChange& c) {
      return c.action.actorPubkey == head.key() && c.id == head.value() && c.stamp() == *stamp;
    });
    if (!shown) return false;
    stampReached = stampReached || *stamp == _base.stamp;
  }
  return stampReached;
}

bool GroupMembership::recordProvenBy(const QString& signer, const QString& creator,
                                     const QList<GroupChange>& after) const {
  if (!compacted() || !_base.admins.contains(signer)) return false;
  const QList<GroupChange>& proof = _base.proof;
  // An account's standing promotion at a moment is its newest before it: a promotion of an
  // admin does not stand.
  auto promotionOf = [&](const QString& account, const std::optional<GroupStamp>& until = std::nullopt) -> const GroupChange* {
    for (auto it = proof.crbegin(); it != proof.crend(); ++it) {
      if (it->action.action == kPromote && it->action.targetPubkey == account && (!until || it->stamp() < *until)) {
        return &*it;
      }
    }
    return nullptr;
  };
  QStringList reached{creator};
  for (bool grew = true; grew;) {
    grew = false;
    for (const GroupChange& change : proof) {
      const GroupAction& a = change.action;
      if (a.action == kPromote && reached.contains(a.actorPubkey) && !reached.contains(*a.targetPubkey)) {
        reached.append(*a.targetPubkey);
        grew = true;
      }
    }
  }
  // Seniority: the creator first while no promotion of it is held, then by promotion.
  auto rankOf = [&](const QString& account, const std::optional<GroupStamp>& until = std::nullopt) -> std::optional<GroupStamp> {
    if (const GroupChange* promotion = promotionOf(account, until)) return promotion->stamp();
    if (account == creator) return GroupStamp{-1, 0, 0, QString()};
    return std::nullopt;
  };
  // A kept removal stood: its signer was an admin the proof reaches, senior to its target then.
  for (const GroupChange& kept : proof) {
    if (kept.action.action != kRemove) continue;
    const std::optional<GroupStamp> by = rankOf(kept.action.actorPubkey, kept.stamp());
    const std::optional<GroupStamp> of = rankOf(*kept.action.targetPubkey, kept.stamp());
    if (!reached.contains(kept.action.actorPubkey) || !by || (of && !(*by < *of))) return false;
  }
  std::optional<GroupStamp> previous;
  for (const QString& admin : _base.admins) {
    const std::optional<GroupStamp> rank = rankOf(admin);
    if (!reached.contains(admin) || !rank || (previous && !(*previous < *rank))) return false;
    previous = rank;
  }
  const GroupStamp signerRank = *rankOf(signer);
  for (const QString& senior : std::as_const(reached)) {
    const std::optional<GroupStamp> rank = rankOf(senior);
    if (!rank || !(*rank < signerRank) || _base.admins.contains(senior)) continue;
    // A removal here stood (checked above); a departure is the senior's own.
    const bool ended = std::any_of(proof.cbegin(), proof.cend(), [&](const GroupChange& c) {
      if (!endsFor(c, senior) || !(*rank < c.stamp())) return false;
      return c.action.action == kRemove || c.action.actorPubkey == senior;
    });
    if (!ended) return false;
  }
  qint64 epoch = 1;
  qint64 counter = 0;
  for (const GroupChange& change : proof) {
    if (change.action.action == kRemove) epoch = std::max<qint64>(epoch, change.action.epoch);
    counter = std::max(counter, change.stamp().counter);
  }
  for (const GroupChange& change : after) counter = std::max(counter, change.stamp().counter);
  if (epoch != _base.epoch || _base.stamp.epoch > _base.epoch + kMaxStep || _base.stamp.counter > counter + kMaxStep) {
    return false;
  }
  return std::all_of(_base.headStamps.cbegin(), _base.headStamps.cend(),
                     [&](const GroupStamp& head) { return !(_base.stamp < head); });
}

qint64 GroupMembership::nextCounter() const {
  qint64 highest = _base.stamp.counter;
  for (const GroupChange& change : _changes) highest = std::max(highest, change.stamp().counter);
  // Every counter held is within GroupAction::kMaxNumber: one more cannot overflow.
  return std::min<qint64>(highest, GroupAction::kMaxNumber - 1) + 1;
}

QString GroupMembership::headOf(const QString& account) const {
  for (auto it = _changes.crbegin(); it != _changes.crend(); ++it) {
    if (it->action.actorPubkey != account) continue;
    // A change that filled a gap under the folded head is older than that head.
    const auto head = _base.headStamps.constFind(account);
    if (head != _base.headStamps.cend() && it->stamp() < *head) break;
    return it->id;
  }
  return _base.heads.value(account);
}

std::optional<GroupChange> GroupMembership::newestNaming(const QString& account) const {
  const GroupChange* newest = nullptr;
  auto consider = [&](const QList<GroupChange>& list) {
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
      if (it->action.targetPubkey != account) continue;
      if (!newest || before(*newest, *it)) newest = &*it;
      return;
    }
  };
  consider(_changes);
  consider(_base.proof);
  return newest ? std::optional<GroupChange>(*newest) : std::nullopt;
}

qsizetype GroupMembership::heldBytes() const { return _bytes; }

void GroupMembership::_compact() {
  for (;;) {
    qsizetype folded = 0;
    qsizetype bytes = _bytes;
    while (folded < _changes.size() && (_changes.size() - folded > kMaxChanges || bytes > kMaxBytes)) {
      bytes -= sizeOf(_changes[folded++]);
    }
    if (folded == 0) break;
    _foldOldest(folded);
  }
  _trimProof();
}

void GroupMembership::_foldOldest(qsizetype count) {
  // The oldest changes become part of the record: folded exactly as roster() folds them.
  GroupMembership folding;
  folding._base = _base;
  folding._changes = _changes.mid(0, count);
  // The prefix folds as it does within all the changes held: what a change after it takes out
  // of it (a removal stamped after a change of its target that its head does not cover) stays
  // out of the record, where folded in it would stand for good.
  QList<bool> takenOut;
  _settled(&takenOut);
  takenOut.resize(count);
  // Read only from here on: the fold points into these lists, which must not detach.
  const GroupMembership& head = folding;
  const Fold fold = head._fold(takenOut);
  Record next = _base;
  next.members = fold.state.members;
  next.admins = fold.state.admins;
  next.key = fold.state.key;
  next.epoch = fold.state.epoch;
  // Held after the record once these are folded.
  const QList<GroupChange> held = _changes.mid(count);
  for (const GroupChange& change : std::as_const(head._changes)) {
    const QString& actor = change.action.actorPubkey;
    _followChain(next, change, _base.stamp, held);
    if (change.action.previous) _addLink(next, Record::Link{actor, change.id, *change.action.previous});
    if (next.stamp < change.stamp()) next.stamp = change.stamp();
    const auto at = next.headStamps.constFind(actor);
    if (at == next.headStamps.cend() || *at < change.stamp()) {
      next.heads[actor] = change.id;
      next.headStamps[actor] = change.stamp();
      GroupChange head = change;
      head.newKey.reset();  // the key travels with the proof, where a newcomer reads it
      next.headChanges[actor] = std::move(head);
    }
  }

  // What stood, from the proof held and from the changes folded now.
  QList<const GroupChange*> promotions, ends;
  QStringList wereAdmins = _base.admins;
  for (const GroupChange& kept : head._base.proof) {
    if (kept.action.action == kPromote) promotions.append(&kept);
    else if (kept.action.action != kAdd) ends.append(&kept);
  }
  for (const qsizetype i : fold.promotions) {
    promotions.append(&head._changes[i]);
    wereAdmins.append(*head._changes[i].action.targetPubkey);
  }
  for (const qsizetype i : fold.ends) ends.append(&head._changes[i]);
  auto byStamp = [](const GroupChange* a, const GroupChange* b) { return before(*a, *b); };
  std::sort(promotions.begin(), promotions.end(), byStamp);
  std::sort(ends.begin(), ends.end(), byStamp);

  QList<const GroupChange*> keep = fold.keyParts;
  // The newest end of each account left out, and of each former admin: a newcomer sees why a
  // senior is no admin any more, and who removed it.
  QStringList endsWanted;
  for (const QString& account : std::as_const(wereAdmins)) {
    if (!next.admins.contains(account) && !endsWanted.contains(account)) endsWanted.append(account);
  }
  for (const GroupChange* end : std::as_const(ends)) {
    const QString& target = *end->action.targetPubkey;
    if (!next.members.contains(target) && !endsWanted.contains(target)) endsWanted.append(target);
  }
  // Each admin's promotion, and the promotion its promoter (or the remover of a former admin)
  // stood on when it signed, back to an admin of a record no promotion made; for each former
  // admin so kept, its newest end.
  QList<std::pair<QString, std::optional<GroupStamp>>> wanted;
  for (const QString& admin : std::as_const(next.admins)) wanted.append({admin, std::nullopt});
  for (const GroupChange* part : std::as_const(fold.keyParts)) wanted.append({part->action.actorPubkey, part->stamp()});
  for (const QString& account : std::as_const(wereAdmins)) {
    if (!next.admins.contains(account)) wanted.append({account, std::nullopt});
  }
  for (qsizetype done = 0; done < endsWanted.size() || !wanted.isEmpty();) {
    for (; done < endsWanted.size(); ++done) {
      for (auto it = ends.crbegin(); it != ends.crend(); ++it) {
        if (!endsFor(**it, endsWanted[done])) continue;
        if (!keep.contains(*it)) keep.append(*it);
        if ((*it)->action.action == kRemove) wanted.append({(*it)->action.actorPubkey, (*it)->stamp()});
        break;
      }
    }
    while (!wanted.isEmpty()) {
      const auto [account, until] = wanted.takeFirst();
      for (auto it = promotions.crbegin(); it != promotions.crend(); ++it) {
        const GroupChange* promotion = *it;
        if (promotion->action.targetPubkey != account || (until && !(promotion->stamp() < *until))) continue;
        if (!keep.contains(promotion)) {
          keep.append(promotion);
          wanted.append({promotion->action.actorPubkey, promotion->stamp()});
          if (!next.admins.contains(account) && !endsWanted.contains(account)) endsWanted.append(account);
        }
        break;
      }
    }
  }
  QList<GroupChange> proof;
  for (const GroupChange* kept : std::as_const(keep)) proof.append(*kept);
  std::sort(proof.begin(), proof.end(), before);
  next.proof = std::move(proof);
  _base = std::move(next);
  _changes.remove(0, count);
  _dropInRecord();
}

void GroupMembership::_trimProof() {
  // Even the proof must fit: what a newcomer needs least goes first (the ends of members that
  // were never admins, then the oldest of the rest). A record so cut is no longer provable to a
  // newcomer, whose invitations are then refused; the members' copies fold on as before.
  if (_bytes <= kMaxBytes) return;
  QStringList admins;
  for (const GroupChange& kept : std::as_const(_base.proof)) {
    if (kept.action.action == kPromote) admins.append(*kept.action.targetPubkey);
  }
  for (const bool plain : {true, false}) {
    for (qsizetype i = 0; i < _base.proof.size() && _bytes > kMaxBytes;) {
      const GroupChange& kept = _base.proof[i];
      if (plain && (kept.action.action == kPromote || admins.contains(*kept.action.targetPubkey) ||
                    (kept.action.action == kRemove && kept.action.epoch == _base.epoch))) {
        ++i;
        continue;
      }
      _bytes -= sizeOf(kept);
      _base.proof.removeAt(i);
    }
  }
}

Json GroupMembership::toJson(bool withKeys) const {
  const Fold fold = _settled();
  QStringList current;
  for (const GroupChange* part : fold.keyParts) current.append(part->id);
  auto keep = [&](const std::optional<QString>& key, const QString& id, bool record) -> bool {
    return key && (withKeys || (record ? fold.keyParts.isEmpty() : current.contains(id)));
  };
  auto listed = [&](const QList<GroupChange>& list) {
    Json items = Json::array();
    for (const GroupChange& change : list) {
      Json item = Json{{"action", change.action.toJson()}};
      if (keep(change.newKey, change.id, false)) item["key"] = toUtf8(*change.newKey);
      items.push_back(std::move(item));
    }
    return items;
  };
  Json heads = Json::object();
  for (auto it = _base.heads.cbegin(); it != _base.heads.cend(); ++it) heads[toUtf8(it.key())] = toUtf8(it.value());
  Json headStamps = Json::object();
  for (auto it = _base.headStamps.cbegin(); it != _base.headStamps.cend(); ++it) {
    headStamps[toUtf8(it.key())] = it.value().toJson();
  }
  Json record = Json{{"members", textsJson(_base.members)},
                     {"admins", textsJson(_base.admins)},
                     {"epoch", _base.epoch},
                     {"stamp", _base.stamp.toJson()}};
  if (!_base.heads.isEmpty()) record["heads"] = std::move(heads);
  if (!_base.headStamps.isEmpty()) record["head_stamps"] = std::move(headStamps);
  if (!_base.gaps.isEmpty()) {
    Json gaps = Json::array();
    for (const Record::Gap& gap : _base.gaps) gaps.push_back(gapJson(gap));
    record["gaps"] = std::move(gaps);
  }
  if (!_base.proof.isEmpty()) record["proof"] = listed(_base.proof);
  if (!_base.headChanges.isEmpty()) record["head_changes"] = listed(_base.headChanges.values());
  if (withKeys && !_base.links.isEmpty()) {
    Json links = Json::array();
    for (const Record::Link& link : _base.links) {
      links.push_back(Json::array({toUtf8(link.signer), toUtf8(link.id), toUtf8(link.previous)}));
    }
    record["links"] = std::move(links);
  }
  if (keep(_base.key, QString(), true)) record["key"] = toUtf8(*_base.key);
  return Json{{"record", std::move(record)}, {"changes", listed(_changes)}};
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
  // -1 stands for a missing epoch, which inRange refuses.
  const qint64 epochNumber = epoch ? json::integerValue(*epoch).value_or(-1) : -1;
  const auto stampValue = stamp ? GroupStamp::fromJson(*stamp) : std::nullopt;
  if (!members || !admins || !inRange(epochNumber) || !stampValue) return std::nullopt;
  std::optional<QString> key;
  if (const Json* k = json::find(*record, "key"); k && k->is_string()) key = fromUtf8(k->get_ref<const std::string&>());
  GroupMembership membership = fromRecord(*members, *admins, key, epochNumber, *stampValue);
  if (const Json* heads = json::find(*record, "heads"); heads && heads->is_object()) {
    for (const auto& [account, digest] : heads->items()) {
      if (digest.is_string()) membership._base.heads.insert(fromUtf8(account), fromUtf8(digest.get_ref<const std::string&>()));
    }
  }
  if (const Json* stamps = json::find(*record, "head_stamps"); stamps && stamps->is_object()) {
    for (const auto& [account, at] : stamps->items()) {
      const QString signer = fromUtf8(account);
      const std::optional<GroupStamp> headStamp = GroupStamp::fromJson(at);
      // A head's stamp is the stamp of the head's own change: signed by it, never past the record.
      if (!headStamp || headStamp->actor != signer || !membership._base.heads.contains(signer) ||
          *stampValue < *headStamp) {
        return std::nullopt;
      }
      membership._base.headStamps.insert(signer, *headStamp);
    }
  }
  // Records written before gaps were kept have none. A gap that cannot be one (links that are
  // not digests, bounds out of order or past the record, over the bounds) is not read.
  if (const Json* gaps = json::find(*record, "gaps"); gaps && gaps->is_array() && membership.compacted()) {
    Record& base = membership._base;
    for (const Json& item : *gaps) {
      const Json* signer = item.is_object() ? json::find(item, "signer") : nullptr;
      if (!signer || !signer->is_string()) continue;
      Record::Gap gap;
      gap.signer = fromUtf8(signer->get_ref<const std::string&>());
      const std::optional<GroupStamp> before = gapStampFrom(json::find(item, "before"), gap.signer);
      const Json* after = json::find(item, "after");
      gap.after = gapStampFrom(after, gap.signer);
      auto link = [&](const char* key) -> std::optional<QString> {
        const Json* value = json::find(item, key);
        if (!value) return QString();
        if (!value->is_string()) return std::nullopt;
        const QString text = fromUtf8(value->get_ref<const std::string&>());
        return isDigest(text) ? std::optional(text) : std::nullopt;
      };
      const std::optional<QString> afterId = link("after_id"), beforePrevious = link("before_previous");
      if (!before || (after && !gap.after) || !afterId || !beforePrevious || *stampValue < *before ||
          (gap.after && !(*gap.after < *before))) {
        continue;
      }
      gap.before = *before;
      gap.afterId = *afterId;
      gap.beforePrevious = *beforePrevious;
      const qsizetype bySigner =
          std::count_if(base.gaps.cbegin(), base.gaps.cend(), [&](const Record::Gap& g) { return g.signer == gap.signer; });
      if (bySigner >= kMaxGapsPerSigner || base.gaps.size() >= kMaxGaps || base.gaps.contains(gap)) continue;
      base.gaps.append(std::move(gap));
    }
  }
  auto read = [](const Json& item) -> std::optional<GroupChange> {
    const Json* action = item.is_object() ? json::find(item, "action") : nullptr;
    if (!action) return std::nullopt;
    std::optional<QString> newKey;
    if (const Json* k = json::find(item, "key"); k && k->is_string()) newKey = fromUtf8(k->get_ref<const std::string&>());
    try {
      return GroupChange::from(GroupAction::fromJson(*action), newKey);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (const Json* proof = json::find(*record, "proof"); proof && proof->is_array()) {
    for (const Json& item : *proof) {
      std::optional<GroupChange> change = read(item);
      if (!change) return std::nullopt;
      if (!membership.compacted() || sizeOf(*change) > kMaxChangeBytes) continue;
      const bool held = std::any_of(membership._base.proof.cbegin(), membership._base.proof.cend(),
                                    [&](const GroupChange& c) { return c.id == change->id; });
      // Only what the record folded: nothing newer than it.
      if (held || membership._base.stamp < change->stamp()) continue;
      membership._base.proof.append(*std::move(change));
    }
    std::sort(membership._base.proof.begin(), membership._base.proof.end(), before);
  }
  if (const Json* links = json::find(*record, "links"); links && links->is_array() && membership.compacted()) {
    for (const Json& item : *links) {
      if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[1].is_string() || !item[2].is_string()) continue;
      Record::Link link{fromUtf8(item[0].get_ref<const std::string&>()), fromUtf8(item[1].get_ref<const std::string&>()),
                        fromUtf8(item[2].get_ref<const std::string&>())};
      if (!isDigest(link.id) || (!link.previous.isEmpty() && !isDigest(link.previous))) continue;
      _addLink(membership._base, std::move(link));
    }
  }
  if (const Json* heads = json::find(*record, "head_changes"); heads && heads->is_array()) {
    Record& base = membership._base;
    for (const Json& item : *heads) {
      std::optional<GroupChange> change = read(item);
      if (!change || sizeOf(*change) > kMaxChangeBytes) continue;
      const QString signer = change->action.actorPubkey;
      // Only the change a head names, at the stamp it names.
      const auto stamp = base.headStamps.constFind(signer);
      if (base.heads.value(signer) != change->id || stamp == base.headStamps.cend() || *stamp != change->stamp()) continue;
      change->newKey.reset();
      base.headChanges.insert(signer, *std::move(change));
    }
  }
  membership._recount();
  for (const Json& item : *changes) {
    const std::optional<GroupChange> change = read(item);
    if (!change) return std::nullopt;
    if (membership._inRecord(*change) || sizeOf(*change) > kMaxChangeBytes) continue;
    const bool held = std::any_of(membership._changes.cbegin(), membership._changes.cend(),
                                  [&](const GroupChange& c) { return c.id == change->id; }) ||
                      std::any_of(membership._base.proof.cbegin(), membership._base.proof.cend(),
                                  [&](const GroupChange& c) { return c.id == change->id; });
    if (!held) membership._insert(*change);
  }
  membership._compact();
  return membership;
}

}  // namespace brindamel
