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
// A stamp is its signer's word, so it cannot be what makes a removal final. Each change also
// names its signer's previous change (a chain per signer), and a removal or a departure names the
// newest change of its target that its signer held: of the target's changes, only those on the
// chain up to that one count, wherever their stamps put them, until an addition brings the
// target back. A removed admin cannot sign itself back in with an earlier stamp. A departure is
// its signer's own word on where its chain ends, so it bounds the signer's earlier changes whether
// it stands or not; once a signer's chain is in use, a change of it without a link is refused.
//
// Folding checks each change against the state just before it: only an admin of that moment
// adds, removes or promotes, and only a member leaves, by itself. Admins rank by seniority, the
// order in which they became admins (the creator first): an admin removes members and the admins
// junior to it, never a senior, so two admins who remove each other cannot both be right.
//
// Removals that share an epoch (signed without seeing each other) each brought a key: the
// epoch's key is derived from all of them, so only a member that got every one of them holds it.
//
// The changes held are bounded; the oldest are folded into the starting record. What a newcomer
// needs to prove the record stays beside it as signed changes: the promotions that make each
// admin (and its promoters, back to the creator), the removals the key comes from, and the
// newest removal or departure of each account the record leaves out. The record keeps, per
// signer, its newest change folded: a change that arrives after its place was folded is held
// already when that head covers it, and is otherwise folded right after the record. Changes
// arrive in any order, so a head covers only what its signer's chain reached here: a change
// folded while the one it names as previous never came leaves a gap in that chain, between the
// head it was folded over and itself, and a change of that signer stamped inside the gap comes
// late, never folded: it is judged right after the record like any other late change.
#pragma once

#include "models/group_action.h"
#include "models/json.h"

#include <QList>
#include <QMap>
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
  QString id{};  // changeDigest of the action

  GroupStamp stamp() const;
  // A membership change with a target; none for anything else (renames, unknown kinds) and for
  // a membership change that also carries a name, a picture or keys, which the fold never reads.
  static std::optional<GroupChange> from(const GroupAction& action, std::optional<QString> newKey = std::nullopt);
};

// The state a fold leaves.
struct GroupRoster {
  QStringList members{};  // admins included, in the order they joined
  QStringList admins{};   // by seniority: the most senior first
  std::optional<QString> key{};  // none when a removal of the current epoch came without its key
  qint64 epoch = 1;
  GroupStamp keyStamp{};  // the stamp of the change (or record) the key came with last

  // The seniority rule: an admin removes anyone but itself and the admins senior to it.
  bool mayRemove(const QString& actor, const QString& target) const;
};

// What became of a change offered to a copy.
enum class GroupChangeTaken {
  added,    // held now (or it filled in the key of a copy held without)
  held,     // held already
  notYet,   // its signer holds no right to it in what this copy holds, or its numbers are out of
            // reach of what it holds; a later change may give one or bring them within reach
  refused,  // never to be held: older than a record of whole lists, too large, malformed
};

class GroupMembership {
 public:
  // Changes kept per group beyond the starting record, and their bytes; the oldest are folded
  // into it. One change larger than kMaxChangeBytes is refused.
  static constexpr int kMaxChanges = 128;
  static constexpr qsizetype kMaxChangeBytes = 2048;
  static constexpr qsizetype kMaxBytes = 128 * 1024;
  // How far past the highest epoch and counter held a change may go: honest ones step by one.
  static constexpr qint64 kMaxStep = 5000;
  // Gaps a record knows in its signers' chains, per signer and in all.
  static constexpr qsizetype kMaxGapsPerSigner = 16;
  static constexpr qsizetype kMaxGaps = 64;
  // Folded changes whose links a copy keeps, per signer and in all.
  static constexpr qsizetype kMaxLinksPerSigner = 32;
  static constexpr qsizetype kMaxLinks = 512;

  GroupMembership() = default;
  // A whole record as a member held it at `stamp`, with no changes after it.
  static GroupMembership fromRecord(const QStringList& members, const QStringList& admins,
                                    std::optional<QString> key, qint64 epoch, const GroupStamp& stamp);
  // The stamp a whole record at `epoch` sent without its changes stands at: after the removal
  // that opened the epoch, before anything signed in it.
  static GroupStamp recordStamp(qint64 epoch) { return GroupStamp{epoch, 0, 0, QStringLiteral("~")}; }

  GroupChangeTaken take(const GroupChange& change);
  // take() as a yes or no: whether this copy changed.
  bool add(const GroupChange& change);
  // Takes every change of `changes` that may be taken, whatever order they come in (one may give
  // its right to another). Those still without a right come back.
  QList<GroupChange> addAll(const QList<GroupChange>& changes, bool* changed = nullptr);
  // Takes what `other` holds: the newer starting record, and every change after it or kept as
  // its proof.
  bool merge(const GroupMembership& other);

  // Takes a whole record sent without its changes, when it is not older than mine. Such a record
  // may have been written by someone who had not seen a departure I hold: a member who left by
  // itself and whom no change I hold added again stays out of it.
  bool takeRecord(const GroupMembership& record);

  GroupRoster roster() const;
  // Whether the admins and the key this copy comes to are reached from the creator's first record
  // (`creator` sole admin, the first key with `firstKeyDigest`) by the changes held, whose
  // signatures the caller has checked: every admin of the starting record was promoted by
  // someone so reached, and the key is the first one at the first epoch, or derived from the keys
  // the removals of its epoch name by their signed digests, each signed by an admin so reached.
  bool provenFrom(const QString& creator, const QString& firstKeyDigest) const;
  // One more than the highest counter seen, for the next change signed here.
  qint64 nextCounter() const;
  // The changeDigest of the newest change of `account` held (or folded into the record); "" when
  // none. A change of `account` names it as its previous one; a removal of it as its head.
  QString headOf(const QString& account) const;
  const QList<GroupChange>& changes() const { return _changes; }
  const GroupStamp& recordStampHeld() const { return _base.stamp; }
  // The newest change that names `account`, if any is held.
  std::optional<GroupChange> newestNaming(const QString& account) const;
  // The bytes the held changes and the record's proof take, as the budget counts them.
  qsizetype heldBytes() const;

  // The changes folded into the record that stay held as its proof.
  const QList<GroupChange>& proof() const { return _base.proof; }
  // Whether the record holds folded changes (it came from a compaction, not from whole lists).
  bool compacted() const { return !_base.headStamps.isEmpty(); }
  // The text an admin signs when it hands its record to a newcomer: members, admins by seniority,
  // epoch, stamp, the heads of each signer and the gaps in their chains.
  QString recordText(const QString& groupId, const QString& signer) const;
  // This record alone (no changes after it), with `proof` in place of the proof it came with.
  GroupMembership recordWith(const QList<GroupChange>& proof) const;
  // The changes this record's heads name, where it holds them.
  QList<GroupChange> headChanges() const { return _base.headChanges.values(); }
  // Whether every head of this record is a change of `signedChanges` (whose signatures the
  // caller checked) at the stamp the record gives it, and the record's own stamp is one of them.
  // A head is where a copy takes its signer's older changes for held: one that no signed change
  // stands behind would let whoever wrote the record drop that signer's next changes, and a stamp
  // past every signed change would do it for everyone.
  bool headsShownBy(const QList<GroupChange>& signedChanges) const;
  // Whether a record that `signer` signed may be a newcomer's start: `signer` is an admin of it
  // that the proof's promotions reach from `creator`; its admins are all so reached and in the
  // order of their promotions; every admin senior to `signer` that it leaves out has a removal
  // by a senior or a departure after its promotion in the proof; its epoch is the one the
  // proof's removals reach; its numbers stay within a step of the signed changes (`after`:
  // those carried with it).
  bool recordProvenBy(const QString& signer, const QString& creator, const QList<GroupChange>& after) const;

  // `withKeys`: every key held; otherwise only those the current key comes from (a newcomer reads
  // nothing older).
  Json toJson(bool withKeys = true) const;
  // Reads back a copy as it was written: the changes are taken as they stand, unjudged (the
  // caller judges what came from others with take()).
  static std::optional<GroupMembership> fromJson(const Json& value);

 private:
  struct Record {
    QStringList members{};
    QStringList admins{};
    std::optional<QString> key{};
    qint64 epoch = 1;
    GroupStamp stamp{};
    // Per signer, the digest of its newest change folded into the record, and its stamp
    // (records written before stamps were kept have digests only).
    QMap<QString, QString> heads{};
    QMap<QString, GroupStamp> headStamps{};
    // The head changes themselves, where this copy folded them: a newcomer believes a head only
    // as a change its signer signed (records written before they were kept have none).
    QMap<QString, GroupChange> headChanges{};
    // Stretches of a signer's chain never folded here, oldest first: a change was folded while
    // the one it names as previous had not come. Everything of `signer` folded so far is stamped
    // up to `after` or from `before` on, so a change of it stamped between them has not been
    // folded. An honest signer stamps its chain in order: the gap is closed when the change
    // after `after` (`afterId`, "" for the start of the chain) and the one before `before`
    // (`beforePrevious`) have both been folded, each splitting it where it stands.
    struct Gap {
      QString signer{};
      std::optional<GroupStamp> after{};  // none: from the start of the chain
      QString afterId{};
      GroupStamp before{};
      QString beforePrevious{};  // "": not known (a change signed before chains)
      bool operator==(const Gap&) const = default;
    };
    QList<Gap> gaps{};
    // The newest changes folded here, each with the previous change it names: a change stamped
    // under its signer's head is held only when it is one of them or older than all of them; one
    // that names the same previous change as one of them is a fork beside the chain the head
    // stands on, and is judged like a late change, as a copy that folded less judges it. Kept at
    // rest only: a newcomer folds from the record it is given.
    struct Link {
      QString signer{};
      QString id{};
      QString previous{};
      bool operator==(const Link&) const = default;
    };
    QList<Link> links{};
    // Folded changes kept to prove the record, sorted by stamp.
    QList<GroupChange> proof{};
  };
  struct Fold {
    GroupRoster state{};
    QList<qsizetype> ends{};        // the removals and departures that stood
    QList<qsizetype> promotions{};  // the promotions that stood
    // The removals the key comes from, in the proof or among the changes; none: from the record.
    QList<const GroupChange*> keyParts{};
  };
  Fold _fold(const QList<bool>& excluded) const;
  // The changes of removed or departed targets, stamped before their removal or departure, that
  // the removals and departures `ends` (of a fold) do not cover.
  QList<qsizetype> _uncovered(const QList<qsizetype>& ends) const;
  // The changes of `signer` on its chain back from the change `head`, as held after the record.
  QList<bool> _chainFrom(const QString& head, const QString& signer) const;
  // The changes taken out by their signers' own departures, standing or not.
  QList<bool> _outByDepartures() const;
  // `excludedOut`: every change the fold left out, by index.
  Fold _settled(QList<bool>* excludedOut = nullptr) const;
  bool _named(const QString& account, bool asAdmin) const;
  // Whether a change of `signer` held, kept as the record's proof or folded, is linked into its
  // chain.
  bool _chained(const QString& signer) const;
  void _insert(const GroupChange& change);
  // Whether the record already holds what `change` does: its signer's folded head covers it, or
  // (a record of whole lists, or of heads without stamps) it is no newer than the record.
  bool _inRecord(const GroupChange& change) const;
  // Whether `change`, stamped under its signer's folded head, names the same previous change as a
  // change folded here that it is not: a fork beside the chain the head stands on.
  bool _besideChain(const GroupChange& change) const;
  // Keeps `link` within the bounds, the oldest of its signer (or of all) going first.
  static void _addLink(Record& record, Record::Link link);
  // The gap of its signer's chain that `change` is stamped inside, if any.
  static qsizetype _gapAt(const Record& record, const GroupChange& change);
  // Keeps `gap` within the bounds; `held`: the changes held after the record.
  static void _addGap(Record& record, Record::Gap gap, const QList<GroupChange>& held);
  // Folding `change` into `record`: the gap it fills is split where it stands, or, folded over its
  // signer's head, it opens one when the previous change it names was neither that head nor held.
  static void _followChain(Record& record, const GroupChange& change, const GroupStamp& recordStamp,
                           const QList<GroupChange>& held);
  static Json gapJson(const Record::Gap& gap);
  // The bytes held counted afresh: the changes, the proof and the gaps.
  void _recount();
  void _dropInRecord();
  void _compact();
  void _foldOldest(qsizetype count);
  void _trimProof();

  Record _base{};
  // Sorted by stamp: those older than the record came after their place was folded.
  QList<GroupChange> _changes{};
  qsizetype _bytes = 0;
};

}  // namespace brindamel
