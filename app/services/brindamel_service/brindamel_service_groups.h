// Groups without a server: every member's device holds the whole record with the shared key.
// Changes travel as whole-record invitations and as admin actions signed with the actor's
// account key.
#pragma once

#include "models/group.h"
#include "models/group_action.h"
#include "models/json.h"
#include "models/message.h"
#include "network/blob_ref.h"
#include "protocol/group_intake.h"
#include "protocol/group_membership.h"

#include <QByteArray>
#include <QFuture>
#include <QMap>
#include <QSet>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace brindamel {

class BrindamelService;
struct GroupSyncRequester;

// What a group message carries besides its text. A large attachment travels as `blob` (already
// uploaded); `mediaBytes` then only lets the sender see it at once.
struct GroupMessageOptions {
  std::optional<QString> attachmentName = std::nullopt;
  std::optional<QString> attachmentType = std::nullopt;
  std::optional<BlobRef> blob = std::nullopt;
  std::optional<qint64> expiresInSeconds = std::nullopt;
  bool isViewOnce = false;
  std::optional<QByteArray> mediaBytes = std::nullopt;
  std::optional<qint64> mediaDurationSeconds = std::nullopt;
  std::optional<QString> replyToId = std::nullopt;
  std::optional<QString> replyToSender = std::nullopt;
  std::optional<QString> replyToText = std::nullopt;
};

class BrindamelServiceGroups final {
 public:
  // A sender's numbers run from 1; beyond the largest integer every JSON reader keeps exact, or
  // further than this step past the last one seen from that sender, a number is not believed.
  static constexpr qint64 kMaxGroupSeq = (qint64{1} << 53) - 1;
  static constexpr qint64 kMaxGroupSeqStep = 5000;
  // Keys a group had before its latest removals, kept to open messages their senders sealed
  // before they learned of the new key. Only members still listed are read with them.
  static constexpr int kPreviousGroupKeys = 4;
  // Messages that open under no key held yet (the new key is on its way), or whose sender was
  // added by a change still on its way, per group, and their total envelope size; they are tried
  // again when the group takes another key or another member.
  static constexpr int kWaitingGroupMessages = 16;
  static constexpr qsizetype kWaitingGroupBytes = 8 * 1024 * 1024;
  // Messages from a contact for a group I do not hold yet (the invitation, or the answer to the
  // sync they ask for, travels another way and can come after them): kWaitingGroupMessages per
  // group, for this many groups at most, all of them together within kWaitingGroupBytes. Made-up
  // group ids push out the group heard of least recently; they never grow the room.
  static constexpr int kWaitingUnknownGroups = 4;
  // Changes passed on to members their signer did not reach, per group within the window: a
  // signer that names nobody it sent to cannot make every member send every change to all.
  static constexpr int kPassedOnChanges = 16;
  static constexpr qint64 kPassedOnWindowMs = 10 * 60 * 1000;
  // Changes others sent me that are sealed again for my other devices, per group within
  // kPassedOnWindowMs: each costs a copy per device of mine.
  static constexpr int kMirroredChanges = 64;

  explicit BrindamelServiceGroups(BrindamelService& service) : _service(service) {}

  // That many bytes of the secure random source as lowercase hex.
  static QString _generateRandomHexKey(int bytes);

  // None without an identity.
  QCoro::Task<std::optional<Group>> createGroup(QString name, QStringList members,
                                                std::optional<QString> imageBase64);
  // Each is false without an identity, for a group I do not hold, when I am no admin, or when
  // signing fails; a failed signature changes nothing.
  QCoro::Task<bool> addGroupMember(QString groupId, QString account);
  QCoro::Task<bool> kickGroupMember(QString groupId, QString account);
  // Also false for a target that is not a member: every receiver refuses a group whose admins
  // are not all members.
  QCoro::Task<bool> promoteGroupAdmin(QString groupId, QString account);
  QCoro::Task<bool> updateGroupInfo(QString groupId, std::optional<QString> newName,
                                    std::optional<QString> newImageBase64);
  // False, with me still a member here, when the notice to the members cannot be queued (a
  // full outbox) or without an identity: the caller tells the user. True once I am out, and for
  // a group I do not hold or was removed from, where nobody is left to tell.
  QCoro::Task<bool> leaveGroup(QString groupId);
  // True once my departure is at rest here, or when there was nothing to do. `sentAtMs`: when my
  // other device sent word of it, where that is how it came.
  QCoro::Task<bool> _applyLeaveGroup(QString groupId, std::optional<qint64> sentAtMs = std::nullopt);
  std::optional<Group> getGroup(const QString& groupId) const;

  // The handlers of what other devices sent take `sentAtMs`, when the packet was sent: the system
  // lines it brings stand at that time among the messages (never later than now), not at the time
  // it came in, which after a catch-up is after the messages sent since. Each handling carries its
  // own: another packet handled meanwhile has another time. Without one, lines stand at now.
  void _handleGroupInviteReceived(const QString& sender, const Json& payload,
                                  std::optional<qint64> sentAtMs = std::nullopt);
  // The group's record is gone here (its conversation was deleted): nothing kept for it stays,
  // in memory or at rest, so that an invitation to it later starts afresh.
  void _forgetGroup(const QString& groupId);
  void _handleGroupActionReceived(const QString& sender, const Json& payload, const std::optional<QString>& newGroupKey,
                                  std::optional<qint64> sentAtMs = std::nullopt);
  // A "group_action" packet another account sent me, whole: its "sent_to" names the accounts
  // the signer sent the change to. A change that moves my copy is passed on, before it is
  // applied here, to the members of my copy the list does not name (the signer's copy did not
  // know them yet), as a "group_mirror" from the signer, within kPassedOnChanges per group. A
  // change taken here anew goes to my other devices too, within kMirroredChanges per group.
  // Ends once the copies passed on are at rest.
  QCoro::Task<void> _handleGroupActionPacket(QString sender, Json packet, std::optional<qint64> sentAtMs = std::nullopt);
  // A "group_mirror" in which the member `relayer` passes on another account's signed change:
  // judged as if its signer had sent it, never on the relayer's word, and only from a member of
  // my copy. Ends once the copies passed on from here are at rest.
  QCoro::Task<void> _handleGroupChangePassedOn(QString relayer, Json mirror,
                                              std::optional<qint64> sentAtMs = std::nullopt);

  // Group messages. Sends to every member; returns once the message is stored and the sends are
  // started. The new message's id, or an empty text when nothing was stored.
  QString sendGroupMessage(const QString& groupId, const QString& text, GroupMessageOptions options = {});
  void _handleGroupMessageReceived(const QString& sender, const Json& payload);
  // Sends an edit or a deletion of my group messages, sealed with the group key, to every member
  // and my other devices; false when the group is gone to me or sealing fails.
  bool sendGroupOperation(const QString& groupId, const Json& operation);
  void _handleGroupSyncRequested(const QString& sender, const GroupSyncRequester& device, const QString& groupId);

  // The "group_invite" payload of a known group, with its image (a member added after the group
  // got one has no other way to it), with the membership changes held for it (and no key older
  // than the current one).
  Json _invitePayload(const Group& group, const QString& me);
  // `membership` into an invitation, its record signed by me when it was folded.
  void _putMembership(Json& invitation, const QString& groupId, const GroupMembership& membership) const;

  // Asks my other devices for each group this one holds. A device just linked took the groups as
  // the grant described them, and changes that reached the account while the grant travelled
  // were sealed for the devices it had then.
  void requestGroupsFromMyDevices();
  // Sync requests this device sent for missed group messages.
  int syncRequestsForTesting() const { return _syncRequests; }
  // Messages kept for groups this device does not hold yet, over all of them.
  int messagesBeforeTheirGroupForTesting() const;
  // Changes kept for groups this device does not hold yet, and their size.
  std::pair<int, qsizetype> earlyActionsForTesting() const;
  // Ends each change of mine right after its notices are queued, as a kill there would: it is
  // then neither applied nor saved here.
  void stopAfterQueueingForTesting(bool stop) { _stopAfterQueueing = stop; }
  // Holds each change of mine right after its notices are queued until `hold` finishes (an
  // invalid future holds nothing), so that a stop can come there.
  void holdAfterQueueingForTesting(QFuture<void> hold) { _holdAfterQueueing = std::move(hold); }
  // How many changes of mine came to that hold.
  int heldAfterQueueingForTesting() const { return _heldAfterQueueing; }

 private:
  // At `sentAtMs` (never later than now), or now without one.
  void _addSystemMessage(const QString& groupId, std::optional<qint64> sentAtMs, const QString& text,
                         const QString& prefix = QStringLiteral("sys"), bool mine = false);
  // How system lines name `account`: its contact name, else the name the group knows it by.
  QString _memberName(const QString& groupId, const QString& account) const;
  void _send(const QString& account, Json packet);
  // Seals `packet` for every device of `accounts` and stores it in the outbox before returning,
  // whole or not at all: a change must reach the members even when the program stops right
  // after. False when the outbox could not take every copy; the change must then not be applied.
  // `ref` tags the outbox copies, so that a later start can tell whether they were queued.
  QCoro::Task<bool> _sendDurably(QStringList accounts, Json packet, std::optional<QString> ref = std::nullopt);
  // Sends `account` my own signed departure from `group`, which it may not have seen.
  void _tellOfMyDeparture(const Group& group, const QString& account);
  std::optional<QString> _sign(const GroupAction& action) const;
  GroupAction _action(const Group& group, const QString& kind, std::optional<QString> target, qint64 epoch) const;
  // True once the groups are at rest; false when the save failed or the session had ended.
  QCoro::Task<bool> _saveGroups();
  void _saveMessagesLater();
  bool _isAdminHere(const QString& groupId) const;
  void _newGroupMessage(const QString& sender, const Group& group, const Json& inner);
  void _groupOperation(const QString& sender, const Group& group, const Json& inner);
  void _requestSync(const QString& sender, const QString& groupId);
  // Called after `groupId` moved from `oldKey` to another key: keeps the old one for late
  // messages and tries the waiting ones again.
  void _groupKeyReplaced(const QString& groupId, const QString& oldKey);
  // The earlier keys outlive a restart, encrypted at rest beside the session states: a message
  // sealed before a removal may come in only after this device restarted.
  static inline const QString kPreviousKeysPrefix = QStringLiteral("group_previous_keys_v1:");
  void _storePreviousKeys(const QString& groupId);
  QCoro::Task<void> _loadPreviousKeys(QString groupId);
  // Whether a message from `sender`, whom `group` does not list, waits for the change that
  // added it rather than being dropped: it is sealed under the current key, and the newest change
  // I hold naming the sender is not its departure.
  bool _addedUnheard(const Group& group, const QString& sender, const QString& envelope);
  // The plaintext under the current key or a kept earlier one.
  std::optional<QString> _openGroupEnvelope(const Group& group, const QString& envelope) const;
  // The signed membership changes of each group outlive a restart, encrypted at rest beside the
  // session states: the state they fold to must be the same after a restart as before it.
  static inline const QString kMembershipPrefix = QStringLiteral("group_membership_v2:");
  // Queued to the database before this returns, so ahead of the group save that follows it.
  // False when the session had ended and nothing was queued.
  bool _storeMembership(const QString& groupId);
  // Around the handling of a received change or invitation: the group save that goes with the
  // envelope's replay marker is queued when the outermost one ends.
  class HandlingScope {
   public:
    explicit HandlingScope(BrindamelServiceGroups& groups);
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

   private:
    BrindamelServiceGroups& _groups;
  };
  int _handlingDepth = 0;
  bool _groupsChangedInHandling = false;

  BrindamelService& _service;
  // Sequence numbers per group, kept while the service runs: the last one this device sent, and
  // per sender the highest one seen from it (each sender counts on its own).
  QMap<QString, qint64> _groupSendSeq;
  QMap<QString, QMap<QString, qint64>> _groupReceiveSeq;
  int _syncRequests = 0;
  // Earlier keys per group, newest first, at most kPreviousGroupKeys; held while the service runs.
  QMap<QString, QStringList> _previousGroupKeys;
  struct WaitingGroupMessage {
    QString sender;
    Json payload;
    qsizetype size = 0;
    QString storedAs;  // its key at rest, until it is read or given up
    qint64 order = 0;  // when it came, relative to the others
  };
  QMap<QString, QList<WaitingGroupMessage>> _waitingGroupMessages;
  struct MessagesBeforeGroup {
    QString groupId;
    QList<WaitingGroupMessage> messages;
  };
  // The groups least recently heard of first, none empty; held while the service runs.
  QList<MessagesBeforeGroup> _messagesBeforeGroup;
  void _keepBeforeItsGroup(const QString& groupId, WaitingGroupMessage message);
  void _keepUntilReadable(const QString& groupId, WaitingGroupMessage message);
  // Handles again, as if they came in now, the messages of `groupId` that waited for a key or
  // for their sender's addition.
  void _retryWaiting(const QString& groupId);
  // Handles, as if they came in now, the messages that came before `groupId` was held here.
  void _replayBeforeItsGroup(const QString& groupId);
  // Nothing is read any more for `groupId` from either room.
  void _dropWaiting(const QString& groupId);
  QSet<QString> _previousKeysLoaded;
  // Kept at rest, encrypted like the session states: they were acknowledged to the relay when
  // they came.
  KeptChanges _earlyGroupActions;
  static inline const QString kEarlyActionsPrefix = QStringLiteral("group_early_v1:");
  void _storeEarlyActions(const QString& groupId);
  struct HeldMembership {
    GroupMembership changes;
    // The creator itself handed me the group or signed a change I hold: a copy without it as
    // admin then lost it to a change, and the creator's word no longer outranks that.
    bool creatorSpoke = false;
    bool outByChanges = false;  // MyStanding::byChanges
  };
  QMap<QString, HeldMembership> _membership;
  // The changes held for `group`, begun from its record when none are held yet.
  HeldMembership& _membershipOf(const Group& group);
  // Makes `group` what its changes fold to: members, admins, key and epoch, with a system line
  // for each member who came, went or was promoted (`announce`), and my removed mark. The key it
  // replaced, when it did.
  std::optional<QString> _settle(Group& group, bool announce, std::optional<qint64> sentAtMs = std::nullopt);
  void _setStanding(Group& group, MyStanding standing);  // my removed mark, and why, at rest
  // Signs `action` with the next counter of its group and holds it as a change of mine.
  bool _signChange(GroupAction& action);
  // An invitation's membership changes, each signature checked; a record of its lists when it
  // carries none.
  GroupMembership _invitedMembership(const QString& groupId, const Json& payload, const QString& sender) const;
  // The admins my changes of `group` and the signed changes `carried` brings fold to together.
  QStringList _adminsWithChanges(const Group& group, const GroupMembership& carried);
  // `groupHeld`: a change for a group I hold whose signer my copy gives no right to it yet.
  // Whether it was kept.
  bool _keepEarlyAction(const QString& sender, const Json& payload, const std::optional<QString>& newGroupKey,
                        bool groupHeld = false);
  // Sends `change`, as `packet` carried it from its signer, to the members of my copy that
  // `packet` does not name (nor `relayer`), and to those it takes out of my copy unnamed, when
  // holding it would move my copy. Each change moves my copy once, so it goes on at most once
  // from here.
  void _passOn(const GroupChange& change, const Json& packet, const std::optional<QString>& relayer);
  void _sendPassedOn(QStringList to, const QString& signer, Json packet);  // at rest, in the background
  // Passes `packet`'s change on, then applies it as from `signer`; the passing on still under
  // way, which ends once its copies are at rest.
  QList<QFuture<void>> _passOnThenApply(const QString& signer, const Json& packet, const std::optional<QString>& relayer,
                                        std::optional<qint64> sentAtMs);
  // The handling of a "group_mirror", as _handleGroupChangePassedOn describes it.
  QList<QFuture<void>> _takePassedOn(const QString& relayer, const Json& mirror, std::optional<qint64> sentAtMs);
  // Whether `action` (carried as `payload`) is held or kept here: a membership change among the
  // group's changes or those waiting, a rename from an admin of my copy whose signature holds.
  bool _took(const GroupAction& action, const Json& payload) const;
  // Seals `packet`, as `signer` sent it, for my other devices, within kMirroredChanges.
  void _mirrorToMyDevices(const QString& groupId, const QString& signer, const Json& packet);
  // The signed changes an invitation for a group I hold brought, that `before` did not hold, go
  // to my other devices as their signers' changes: the invitation is a whole copy meant for this
  // device, and its sender sealed it for my devices as it knew them (one that blocked my account
  // takes no word of a device linked since).
  void _mirrorChangesNewHere(const QString& groupId, const GroupMembership& before);
  // Each group's last changes passed on, and sealed again for my other devices; held while the
  // service runs.
  SendWindow _passedOn{kPassedOnChanges, kPassedOnWindowMs};
  SendWindow _mirrored{kMirroredChanges, kPassedOnWindowMs};
  // The passing on of changes the envelope being handled brought, until its copies are at rest:
  // the envelope's replay marker is saved only after them.
  QList<QFuture<void>> _passingOn;
  // Lines of the changes taken up stand at `sentAtMs`, the time of the packet that let them act.
  void _replayEarlyActions(const QString& groupId, std::optional<qint64> sentAtMs = std::nullopt);
  // Takes up the changes kept for `groupId` once one of them may act: its signer named by the
  // group's changes, or made admin.
  void _takeUpChangesThatMayAct(const QString& groupId, std::optional<qint64> sentAtMs);

  // A change of mine is kept at rest, encrypted like the session states, with the packets that
  // tell it, from before they are queued until it is applied and saved here: a kill between
  // would leave the members holding it and my own copy not.
  static inline const QString kOwnChangesPrefix = QStringLiteral("group_own_change_v1:");
  // Written before this completes. The entry's id, which also tags its outbox copies; empty when
  // there is no store to keep it in; none when the write failed, and the change must not go out.
  // Without `action`, the entry keeps the creation of the group, whose first send is its
  // invitation.
  QCoro::Task<std::optional<QString>> _keepOwnChange(QString groupId, std::optional<GroupAction> action,
                                                     std::optional<QString> newKey, QList<OwnSend> sends);
  // Once the change is held here (or withdrawn). Nothing for an empty id.
  QCoro::Task<void> _dropOwnChange(QString entry);
  // Whether the outbox holds a copy tagged `entry` for every listed device of `accounts`.
  bool _queuedWhole(const QString& entry, const QStringList& accounts);
  // At start, once the load is done: each kept change not yet held here is applied, through the
  // same fold as any other, and queued again unless its copies wait in the outbox.
  QCoro::Task<void> _resumeOwnChanges();
  // Queues again the copies of a kept change that are not waiting in the outbox (all of them
  // only when it was not `applied` here before), then drops the entry when what it changed is
  // `atRest`. False when the service went meanwhile.
  QCoro::Task<bool> _finishOwnChange(QString entry, Json record, bool applied, bool atRest);
  // False when the change must end here (the stop hook).
  QCoro::Task<bool> _afterQueueing();
  // Holds my own membership change, queued and kept at rest as `entry`, in my copy, saves it
  // with `line` told in the group, and drops the entry once both are at rest. False when the
  // group or the service went meanwhile.
  QCoro::Task<bool> _holdOwnChange(QString groupId, GroupChange change, QString entry, QString line);
  bool _stopAfterQueueing = false;
  QFuture<void> _holdAfterQueueing;
  int _heldAfterQueueing = 0;
  // The newest change of mine signed for each group while the service runs.
  QMap<QString, SignedHere> _signedHere;

 public:
  // At start, once the groups are loaded.
  QCoro::Task<void> _loadMembership();
};

}  // namespace brindamel
