// What the membership fuzz program asks of the group rules, in one place: how a copy takes a
// change that arrives (and the ones it kept for later), how an honest device chains what it
// signs, and how a newcomer reads an invitation. The program itself only signs, delivers and
// checks, so the same program can judge another version of the rules through this header alone.
#pragma once

#include "protocol/group_creation.h"
#include "protocol/group_intake.h"
#include "protocol/group_membership.h"

#include <functional>
#include <optional>

namespace brindamel::fuzzing {

using Copy = GroupMembership;

enum class Taken { added, held, notYet, refused };

// The bounds the rules promise: a counter a copy signs next, the changes and bytes it holds.
inline constexpr qint64 kMaxNumber = GroupAction::kMaxNumber;
inline constexpr qsizetype kMaxChanges = GroupMembership::kMaxChanges;
inline constexpr qsizetype kMaxBytes = GroupMembership::kMaxBytes;
inline constexpr qsizetype kMaxChangeBytes = GroupMembership::kMaxChangeBytes;

// A change that came from `sender`, its signature checked; `contact`: the sender is a contact of
// the copy's owner (the rules here do not ask).
inline Taken take(Copy& copy, const GroupChange& change, bool /*contact*/) {
  switch (copy.take(change)) {
    case GroupChangeTaken::added: return Taken::added;
    case GroupChangeTaken::held: return Taken::held;
    case GroupChangeTaken::notYet: return Taken::notYet;
    case GroupChangeTaken::refused: break;
  }
  return Taken::refused;
}

// The changes a copy kept for later, offered again after it took something; those still waiting
// come back.
inline QList<GroupChange> retry(Copy& copy, const QList<GroupChange>& waiting, bool /*contacts*/) {
  return copy.addAll(waiting);
}

// Where a device keeps the changes that came before their signer's right, as the service keeps
// them: bounded, and filled by whoever signs.
using Store = KeptChanges;

// Keeps `change`, which its copy took for not yet, for the device of `me`; `contact`: its signer
// is a contact of `me`.
inline void keep(Store& store, const Copy& copy, const QString& groupId, const GroupChange& change, bool contact,
                 const QString& me) {
  store.keep(change.action.actorPubkey, change.action.toJson(), change.newKey, KeptChangeSigner{contact, me},
             [&](const QString& id) -> const GroupMembership* { return id == groupId ? &copy : nullptr; });
}

// The kept changes of `groupId` to offer again, gone from the store, when one of them may act on
// `copy` now; none otherwise. Those that still may not act are kept again by the caller.
inline QList<GroupChange> waiting(Store& store, const Copy& copy, const QString& groupId) {
  QList<GroupChange> out;
  if (!store.anyMayAct(groupId, copy)) return out;
  for (const KeptChange& kept : store.take(groupId)) {
    try {
      if (std::optional<GroupChange> change = GroupChange::from(GroupAction::fromJson(kept.payload), kept.newGroupKey)) {
        out.append(*std::move(change));
      }
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The signer's own change, taken by its own copy before it is sent.
inline bool takeOwn(Copy& copy, const GroupChange& change) { return copy.take(change) == GroupChangeTaken::added; }

inline bool mayRemove(const GroupRoster& roster, const QString& actor, const QString& target) {
  return roster.mayRemove(actor, target);
}

// Stamps and chains an honest change as its signer's device does, from the copy it holds.
inline void stampHonestly(GroupAction& action, const Copy& copy, const QString& me) {
  stampOwnChange(action, copy, me, SignedHere{});
}

// Chains an honest change as its signer's copy holds the group.
inline void chain(GroupAction& action, const Copy& copy) {
  action.previous = copy.headOf(action.actorPubkey);
  if (action.action == QLatin1String("kick_member") || action.action == QLatin1String("leave_group")) {
    action.targetHead = copy.headOf(*action.targetPubkey);
  }
}

// Any chain links a lying signer chooses.
inline void link(GroupAction& action, std::optional<QString> previous, std::optional<QString> targetHead) {
  action.previous = std::move(previous);
  action.targetHead = std::move(targetHead);
}

// The newest change of `account` a copy holds, as a change names it in its chain.
inline QString headOf(const Copy& copy, const QString& account) { return copy.headOf(account); }

// One identity per change: its signer and signed text, whatever copy of its signature came.
inline QString digestOf(const GroupAction& action) { return changeDigest(action); }
inline QString idOf(const GroupChange& change) { return change.id; }

inline qsizetype heldBytes(const Copy& copy) { return copy.heldBytes(); }

// The changes folded into a copy's record that it keeps beside it as proof: held all the same.
inline const QList<GroupChange>& proofOf(const Copy& copy) { return copy.proof(); }

// Whether a copy folded changes into its record, and that record alone, as it folds.
inline bool folded(const Copy& copy) { return copy.compacted(); }
inline GroupRoster recordAlone(const Copy& copy) { return copy.recordWith({}).roster(); }

// What an admin signs to hand its folded record to a newcomer, and an invitation carrying its
// copy (with that signature once the record is folded), as its device sends them.
inline QString recordText(const Copy& copy, const QString& groupId, const QString& signer) {
  return copy.recordText(groupId, signer);
}
inline void putMembership(Json& invitation, const Copy& copy, const QString& signer, const std::optional<QString>& signature) {
  GroupCreation::addMembership(invitation, copy, signer, signature);
}

// A newcomer's copy from an invitation that `sender` sent; `verified` checks a signature by a
// signer over a text.
inline Copy invited(const QString& groupId, const Json& invitation, const QString& sender,
                    const GroupCreation::Verify& verified) {
  return GroupCreation::invitedMembership(groupId, invitation, sender, verified);
}
// The same, sent by the admin who signed the invitation's record (as an honest inviter does).
inline Copy invited(const QString& groupId, const Json& invitation, const GroupCreation::Verify& verified) {
  const Json* signer = json::find(invitation, "record_signer");
  return invited(groupId, invitation, signer && signer->is_string() ? fromUtf8(signer->get_ref<const std::string&>()) : QString(),
                 verified);
}

}  // namespace brindamel::fuzzing
