// What a device keeps and sends again beside a group's signed changes, as rules that need no
// service: the changes kept until they may act, the windows that bound what is sent again, the
// members a change is passed on to, and the records a change of mine is kept in until it is held.
//
// The service receives, checks signatures, stores and sends; who may fill which store, and how
// much, is decided here.
#pragma once

#include "models/group.h"
#include "models/group_action.h"
#include "models/json.h"
#include "protocol/group_membership.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace brindamel {

// A group key as every member writes it: 64 lowercase hex digits.
bool isGroupKey(const QString& text);

// The key a change brings, when `newGroupKey` came beside it: only a well-formed key, and for a
// removal that names its key by digest only that key, whoever relays it.
std::optional<QString> keyAsSigned(const GroupAction& action, const std::optional<QString>& newGroupKey);

// One signed change kept until it may act. Only its signed fields are kept.
struct KeptChange {
  QString sender{};
  Json payload{};
  std::optional<QString> newGroupKey{};
  qsizetype size = 0;
  // From a signer neither named by the group nor a contact: its own departure, or a removal of me.
  bool unnamed = false;
};

// Who signed a change offered to KeptChanges, as this device knows it.
struct KeptChangeSigner {
  // One of my contacts, blocked or not: blocking silences its chats, not its changes to a group
  // someone else may bring me into (a removal of me that overtook a contact's older invitation
  // must still be there when that invitation comes).
  bool contact = false;
  // My account. A removal of me is kept from anyone, the group held or not: its signer may be an
  // admin I never met, and once a contact brings me into the group with an older invitation,
  // nobody would tell me of that removal again.
  QString me{};
};

// Signed changes for a group I do not hold yet (its invitation is still on its way, or comes
// from another member), from my contacts only, and for a group I hold from a contact or an
// account its changes name, whose right to it my copy does not show yet; from anyone, a few
// departures of their own signers and removals of me: per group, within the group's own share of
// the byte budget, and groups at most. A new group pushes out a group that holds only those few,
// or else the group heard of least recently.
class KeptChanges {
 public:
  static constexpr int kPerGroup = 16;
  static constexpr int kGroups = 32;
  static constexpr qsizetype kBytes = 4 * 1024 * 1024;
  // One group's share of kBytes: one group's changes never push out another's.
  static constexpr qsizetype kGroupShare = kBytes / kGroups;
  // Of them, departures from signers the group does not name yet, per group.
  static constexpr int kUnnamedDepartures = 4;

  // What keep() did.
  struct Kept {
    bool kept = false;
    // The groups whose kept changes are no longer what they were at rest (the change's group, and
    // any group pushed out for it).
    QStringList touched{};
  };
  // Keeps `payload`, which `sender` signed (the caller checked the signature). `heldOf(groupId)`:
  // the changes my copy holds for a group held here (an empty set when none are held yet); null
  // for a group I do not hold. Nothing for a payload that is no readable change.
  using HeldOf = std::function<const GroupMembership*(const QString& groupId)>;
  Kept keep(const QString& sender, const Json& payload, const std::optional<QString>& newGroupKey,
            KeptChangeSigner signer, const HeldOf& heldOf);

  // The changes kept for `groupId`, gone from here; they are judged again and kept again when
  // they still may not act.
  QList<KeptChange> take(const QString& groupId);
  void forget(const QString& groupId);
  // Whether `payload` is kept for `groupId`, as it came.
  bool holds(const QString& groupId, const Json& payload) const;
  // Whether one of the changes kept for `groupId` may act on `held` now: its signer made admin,
  // or, for a departure or a change signed before its signer's removal, its signer named at all.
  bool anyMayAct(const QString& groupId, const GroupMembership& held) const;
  // How many changes are kept over all groups, and their bytes.
  std::pair<int, qsizetype> totals() const;

  // The changes kept for `groupId` as they rest on disk; none when there are none.
  std::optional<QString> textAtRest(const QString& groupId) const;
  // What textAtRest() wrote, to be offered to keep() again: the budget and who may fill it hold
  // again. Unreadable text or entries are skipped.
  static QList<KeptChange> readAtRest(const QString& text);

 private:
  struct PerGroup {
    QString id;
    QList<KeptChange> changes;
  };
  // The groups least recently heard of first, none empty.
  QList<PerGroup> _groups;
};

// At most `limit` events per key within `windowMs`: what a device sends again on others' behalf
// (changes passed on, changes sealed again for my other devices) stays bounded per group.
class SendWindow {
 public:
  SendWindow(int limit, qint64 windowMs) : _limit(limit), _windowMs(windowMs) {}
  // Counts an event for `key` at `nowMs` when the window has room; false when it is full.
  bool admit(const QString& key, qint64 nowMs);
  void forget(const QString& key) { _times.remove(key); }

 private:
  int _limit;
  qint64 _windowMs;
  QMap<QString, QList<qint64>> _times;
};

// Where a change goes on from here: to the members of my copy that its signer (and whoever
// relayed it to me) did not reach, with the list of those now reached; and to the members it
// takes out of my copy without naming them (an addition its removal of the adder drops), who
// would otherwise go on holding a copy that lists them.
struct PassOn {
  QStringList targets{};
  QStringList gone{};       // told without the key
  QStringList told{};       // the packet's "sent_to" from here
  bool withKey = false;     // the removal set the key my copy uses, and its key goes along
};
// None when `change` would not move `held` (held already, or nothing changes), or nobody is left
// to tell. `sentTo`: the accounts the packet names as reached. The change's own target is never
// among `gone`: its signer tells it.
std::optional<PassOn> planPassOn(const GroupMembership& held, const GroupChange& change, const QStringList& sentTo,
                                 const QString& me, const std::optional<QString>& relayer);

// Whether `held` holds `action` as signed: the same signer, signed text and signature.
bool holdsChange(const GroupMembership& held, const GroupAction& action);

// The newest change of mine signed for a group while the service runs: its counter, and its
// changeDigest when it was a membership change (the link the next one signs).
struct SignedHere {
  qint64 order = 0;
  QString digest{};
  // After `action` was signed.
  void record(const GroupAction& action);
};
// Stamps `action` as my next change of its group, before it is signed. My changes enter the fold
// only once their notices are queued: two of them signed meanwhile must still not share a
// counter, and the second must chain onto the first. A membership change names my chain, and a
// removal or a departure the newest change of its target I hold: only the target's changes up to
// it count once it stands.
void stampOwnChange(GroupAction& action, const GroupMembership& held, const QString& me, const SignedHere& signedHere);

// The departure of mine to send a member whom an admin added while I was out: my own departure
// as I signed it (a fresh one would be newer than an addition of me still on its way, and undo it
// at the newcomer), or, when I was removed by an admin the adding one had not heard from, a
// departure standing where that removal does, still to be signed (no signature). None when no
// change held names my going.
std::optional<GroupAction> departureToTell(const GroupMembership& held, const QString& groupId, const QString& me);

// Whether I am out of a group, and whether the changes alone took me out. My own word (my
// departure, or my other device's, which the changes may not show yet) keeps me out whatever they
// come to hold; a removal of me that falls with its signer's removal lets me back in.
struct MyStanding {
  bool out = false;
  bool byChanges = false;
  friend bool operator==(const MyStanding&, const MyStanding&) = default;
};
// My standing once the changes fold to a roster that lists me (`listed`) or not.
MyStanding standingAfterFold(MyStanding now, bool listed);

// Who a fold moved, in the order the lines that tell it come: members gone (by their own
// departure or not), members come, and members promoted. `me` is left out of members gone and
// come.
struct RosterMoves {
  struct Gone {
    QString account;
    bool departed = false;
  };
  QList<Gone> gone{};
  QStringList added{};
  QStringList promoted{};
};
RosterMoves rosterMoves(const QStringList& membersBefore, const QStringList& adminsBefore, const QStringList& members,
                        const QStringList& admins, const GroupMembership& held, const QString& me);

// A change of mine kept at rest from before its notices are queued until it is held here.
struct OwnSend {
  QStringList to{};
  Json packet{};
};
// The record kept: without `action`, the creation of the group, whose first send is its
// invitation.
Json ownChangeRecord(const QString& groupId, qint64 atMs, const std::optional<GroupAction>& action,
                     const std::optional<QString>& newKey, const QList<OwnSend>& sends);
// The sends of a kept record; entries without a packet are skipped.
QList<OwnSend> ownChangeSends(const Json& record);
// The group a kept creation made, from the invitation it sent; none when that is not `me`'s own
// creation of `groupId`. `fallbackAtMs`: its creation time when the record names none.
std::optional<Group> groupOfOwnCreation(const QString& groupId, const QString& me, const Json& record,
                                        qint64 fallbackAtMs);

}  // namespace brindamel
