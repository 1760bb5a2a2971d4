// Who belongs to a group, who runs it and which key it uses, as one order of its signed changes
// decides it. Every device that holds the same changes computes the same state, whatever order
// they came in and whatever restarts came between: the state is not kept as it was last
// changed, it is folded from a starting record and the changes after it, sorted by their stamp.
//
// A change is stamped with the epoch it was signed in (a removal: the epoch it opens), the
// actor's counter for the group (one more than the highest it had seen) and the actor's key.
// Changes signed before counters existed carry none: within their epoch a removal comes first,
// as it opened the epoch, departures last, and the rest in the order of their actors' keys.
//
// Folding checks each change against the state just before it: only an admin of that moment
// adds, removes or promotes, and only a member leaves, by itself. An addition signed by an admin
// who a concurrent removal took out after it stands everywhere; one signed after stands nowhere.
#pragma once

#include "models/group_action.h"
#include "models/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <compare>
#include <optional>

namespace brindamel {

struct GroupStamp {
  qint64 epoch = 0;
  qint64 counter = 0;  // 0: signed without a counter
  int rank = 0;        // without a counter: 0 for a removal (it opened its epoch), 2 for a departure, else 1
  QString actor{};

  bool operator==(const GroupStamp&) const = default;
  std::strong_ordering operator<=>(const GroupStamp& other) const {
    if (const auto c = epoch <=> other.epoch; c != 0) return c;
    if (const auto c = counter <=> other.counter; c != 0) return c;
    if (const auto c = rank <=> other.rank; c != 0) return c;
    const int byKey = actor.compare(other.actor);
    return byKey < 0 ? std::strong_ordering::less : byKey > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  Json toJson() const;
  static std::optional<GroupStamp> fromJson(const Json& value);
};

// One signed membership change: "add_member", "kick_member", "promote_admin" or "leave_group".
struct GroupChange {
  GroupAction action;
  // The key a removal brought, when this copy of it carried one.
  std::optional<QString> newKey{};

  GroupStamp stamp() const;
  // A membership change with a target; none for anything else (renames, unknown kinds).
  static std::optional<GroupChange> from(const GroupAction& action, std::optional<QString> newKey = std::nullopt);
};

// The state a fold leaves.
struct GroupRoster {
  QStringList members{};  // admins included, in the order they joined
  QStringList admins{};
  std::optional<QString> key{};  // none when the newest removal came without its key
  qint64 epoch = 1;
  GroupStamp keyStamp{};  // the stamp of the change (or record) the key came with
};

class GroupMembership {
 public:
  // Changes kept per group beyond the starting record; the oldest are folded into it.
  static constexpr int kMaxChanges = 128;

  GroupMembership() = default;
  // A whole record as a member held it at `stamp`, with no changes after it.
  static GroupMembership fromRecord(const QStringList& members, const QStringList& admins,
                                    std::optional<QString> key, qint64 epoch, const GroupStamp& stamp);
  // The stamp a whole record at `epoch` sent without its changes stands at: after the removal
  // that opened the epoch, before anything signed in it.
  static GroupStamp recordStamp(qint64 epoch) { return GroupStamp{epoch, 0, 0, QStringLiteral("~")}; }

  // Takes one change; false when it is held already or older than the starting record. A copy
  // of a removal with its key fills in one held without.
  bool add(const GroupChange& change);
  // Takes what `other` holds: the newer starting record, and every change after it.
  bool merge(const GroupMembership& other);

  // Takes a whole record sent without its changes, when it is not older than mine. Such a record
  // may have been written by someone who had not seen a departure I hold: a member who left by
  // itself and whom no change I hold added again stays out of it.
  bool takeRecord(const GroupMembership& record);

  GroupRoster roster() const;
  // Whether the admins and the key this copy comes to are reached from the creator's first record
  // (`creator` sole admin, the first key with `firstKeyDigest`) by the changes held, whose
  // signatures the caller has checked: every admin of the starting record was promoted by
  // someone so reached, and the key is the first one at the first epoch, or the one the newest
  // removal names by its signed digest, signed by an admin so reached. Changes folded into the
  // starting record cannot be shown, so a copy compacted past a promotion or a removal is not
  // provable.
  bool provenFrom(const QString& creator, const QString& firstKeyDigest) const;
  // One more than the highest counter seen, for the next change signed here.
  qint64 nextCounter() const;
  const QList<GroupChange>& changes() const { return _changes; }
  const GroupStamp& recordStampHeld() const { return _base.stamp; }
  // The newest change that names `account`, if any is held.
  std::optional<GroupChange> newestNaming(const QString& account) const;

  // `withKeys`: every key held; otherwise only the current one (a newcomer reads nothing older).
  Json toJson(bool withKeys = true) const;
  static std::optional<GroupMembership> fromJson(const Json& value);

 private:
  struct Record {
    QStringList members{};
    QStringList admins{};
    std::optional<QString> key{};
    qint64 epoch = 1;
    GroupStamp stamp{};
  };
  void _compact();

  Record _base{};
  QList<GroupChange> _changes{};  // sorted by stamp, all after _base.stamp
};

}  // namespace brindamel
