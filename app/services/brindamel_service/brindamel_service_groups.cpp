#include "services/brindamel_service/brindamel_service_groups.h"

#include "core/errors.h"
#include "core/strict_json.h"
#include "database/brindamel_repository.h"
#include "protocol/group_creation.h"
#include "protocol/policies.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/opened_packet_store.h"
#include "utils/local_id.h"

#include <algorithm>

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QPointer>
#include <QPromise>
#include <QCoro/QCoroFuture>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <limits>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

const QString kGroupPrefix = QString::fromUtf16(kGroupConversationPrefix);

Json keysJson(const QStringList& keys) {
  Json list = Json::array();
  for (const QString& key : keys) list.push_back(toUtf8(key));
  return list;
}

// Whether `after` lists a member `before` did not.
bool gainedMembers(const Group& before, const Group& after) {
  return std::any_of(after.memberPubkeys.cbegin(), after.memberPubkeys.cend(),
                     [&](const QString& member) { return !before.memberPubkeys.contains(member); });
}

// The outbox tag of a kept change's copies; none when it was not kept.
std::optional<QString> tagOf(const std::optional<QString>& entry) {
  return entry && !entry->isEmpty() ? entry : std::nullopt;
}

}  // namespace

QString BrindamelServiceGroups::_generateRandomHexKey(int bytes) {
  QByteArray data(bytes, Qt::Uninitialized);
  for (int i = 0; i < bytes; ++i) data[i] = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(data.toHex());
}

void BrindamelServiceGroups::_addSystemMessage(const QString& groupId, std::optional<qint64> sentAtMs, const QString& text,
                                               const QString& prefix, bool mine) {
  auto conversation = _service.conversationsByKey.find(kGroupPrefix + groupId);
  if (conversation == _service.conversationsByKey.end()) return;
  const qint64 now = _service.nowMs();
  const qint64 at = sentAtMs && *sentAtMs > 0 ? std::min(*sentAtMs, now) : now;
  Message line(newLocalId(prefix), QStringLiteral("system"), kGroupPrefix + groupId, text, fromMillis(at), mine,
               MessageStatus::read);
  const QString lineId = line.id;
  conversation->insertChronological(std::move(line));
  // What a system message tells (a name, a picture, a member) shows on the conversation's row too.
  _service._change().insertMessage(conversation.key(), lineId);
  _service._change().touchConversation(conversation.key());
}

QString BrindamelServiceGroups::_memberName(const QString& groupId, const QString& account) const {
  // A member who is not my contact is known only by the name its group messages carried.
  std::optional<QString> carried;
  const auto conversation = _service.conversationsByKey.constFind(kGroupPrefix + groupId);
  if (conversation != _service.conversationsByKey.cend()) {
    const auto& messages = conversation->messages;
    const auto last = std::find_if(messages.rbegin(), messages.rend(), [&](const Message& m) {
      return m.senderId == account && m.senderDisplayName && !m.senderDisplayName->trimmed().isEmpty();
    });
    if (last != messages.rend()) carried = last->senderDisplayName;
  }
  if (!carried) carried = _service.protocol().groupDirectory().nameOf(groupId, account);
  // A name the member gave itself, not one I gave it: marked as such, as everywhere else.
  const bool mine = _service.identity && account == _service.accountKey();
  if (carried && !carried->trimmed().isEmpty() && !mine && !_service.contactsByKey.contains(account)) {
    carried = QStringLiteral("~") + carried->trimmed();
  }
  return _service.messaging()._getPeerName(account, carried);
}

void BrindamelServiceGroups::_send(const QString& account, Json packet) {
  _service.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
    co_await road._sendSecure(to, p);
  }(_service.protocol(), account, std::move(packet)), QString());
}

QCoro::Task<bool> BrindamelServiceGroups::_sendDurably(QStringList accounts, Json packet, std::optional<QString> ref) {
  // Every copy is queued before the first wait, so all are in the outbox once this suspends.
  QCoro::Task<bool> queueing = _service.protocol()._sendGroupCopies(std::move(accounts), std::move(packet), std::move(ref));
  co_return co_await std::move(queueing);
}

std::optional<QString> BrindamelServiceGroups::_sign(const GroupAction& action) const {
  if (!_service.identity) return std::nullopt;
  return _service.bridge.signMessage(_service.identity->secretSeedHex, action.canonicalData());
}

GroupAction BrindamelServiceGroups::_action(const Group& group, const QString& kind, std::optional<QString> target,
                                            qint64 epoch) const {
  GroupAction action;
  action.action = kind;
  action.groupId = group.id;
  action.actorPubkey = _service.accountKey();
  action.actorPublicId = _service.accountKey();
  action.targetPubkey = std::move(target);
  action.epoch = epoch;
  return action;
}

QCoro::Task<bool> BrindamelServiceGroups::_saveGroups() {
  QCoro::Task<bool> save = _service.persistence()._trySaveGroups();
  co_return co_await std::move(save);
}

QCoro::Task<bool> BrindamelServiceGroups::_afterQueueing() {
  const bool stop = _stopAfterQueueing;
  QFuture<void> hold = _holdAfterQueueing;
  if (hold.isValid() && !hold.isFinished()) {
    ++_heldAfterQueueing;
    co_await hold;
  }
  co_return !stop;
}

void BrindamelServiceGroups::_saveMessagesLater() {
  _service.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> {
    co_await p._saveMessages();
  }(_service.persistence()), QString());
}

bool BrindamelServiceGroups::_isAdminHere(const QString& groupId) const {
  const auto group = _service.groupsById.constFind(groupId);
  return _service.identity && group != _service.groupsById.cend() && group->isAdmin(_service.accountKey());
}

Json BrindamelServiceGroups::_invitePayload(const Group& group, const QString& me) {
  const HeldMembership& held = _membershipOf(group);
  Json payload = Json{{"group_id", toUtf8(group.id)},
                      {"name", toUtf8(group.name)},
                      {"image_b64", group.imageBase64 ? Json(toUtf8(*group.imageBase64)) : Json(nullptr)},
                      {"creator_pubkey", toUtf8(group.creatorPubkey)},
                      {"creator_public_id", toUtf8(me)},
                      {"admin_pubkeys", keysJson(group.adminPubkeys)},
                      {"member_pubkeys", keysJson(group.memberPubkeys)},
                      {"epoch", group.epoch},
                      {"group_key", toUtf8(group.groupKeyHex)}};
  if (group.creatorProof) GroupCreation::addToInvite(payload, *group.creatorProof);
  _putMembership(payload, group.id, held.changes);
  return payload;
}

void BrindamelServiceGroups::_putMembership(Json& invitation, const QString& groupId,
                                            const GroupMembership& membership) const {
  // A record folded past the creator's first one is handed over signed: a newcomer takes it only
  // from an admin it can prove.
  std::optional<QString> signature;
  if (membership.compacted() && _service.identity) {
    signature = _service.bridge.signMessage(_service.identity->secretSeedHex,
                                            membership.recordText(groupId, _service.accountKey()));
  }
  GroupCreation::addMembership(invitation, membership, _service.accountKey(), signature);
}

BrindamelServiceGroups::HeldMembership& BrindamelServiceGroups::_membershipOf(const Group& group) {
  auto held = _membership.find(group.id);
  if (held == _membership.end()) {
    HeldMembership fresh;
    fresh.changes = GroupMembership::fromRecord(group.memberPubkeys, group.adminPubkeys, group.groupKeyHex, group.epoch,
                                                GroupMembership::recordStamp(group.epoch));
    fresh.creatorSpoke = _service.identity && group.creatorPubkey == _service.accountKey();
    held = _membership.insert(group.id, fresh);
  }
  return *held;
}

bool BrindamelServiceGroups::_signChange(GroupAction& action) {
  const auto group = _service.groupsById.constFind(action.groupId);
  if (group == _service.groupsById.cend()) return false;
  SignedHere& signedHere = _signedHere[action.groupId];
  stampOwnChange(action, _membershipOf(*group).changes, _service.accountKey(), signedHere);
  const std::optional<QString> signature = _sign(action);
  if (!signature) return false;
  action.signature = *signature;
  signedHere.record(action);
  return true;
}

GroupMembership BrindamelServiceGroups::_invitedMembership(const QString& groupId, const Json& payload,
                                                           const QString& sender) const {
  return GroupCreation::invitedMembership(groupId, payload, sender,
                                         [&](const QString& signer, const QString& text, const QString& signature) {
                                           return _service.bridge.verifySignature(signer, text, signature);
                                         });
}

QStringList BrindamelServiceGroups::_adminsWithChanges(const Group& group, const GroupMembership& carried) {
  // Only the changes: the record under them is the sender's word, and mine stays the start.
  GroupMembership judged = _membershipOf(group).changes;
  judged.addAll(carried.changes());
  return judged.roster().admins;
}

std::optional<Group> BrindamelServiceGroups::getGroup(const QString& groupId) const {
  const auto it = _service.groupsById.constFind(groupId);
  if (it == _service.groupsById.cend()) return std::nullopt;
  return *it;
}

// ---------------------------------------------------------------------------------------------
// My changes

QCoro::Task<std::optional<Group>> BrindamelServiceGroups::createGroup(QString name, QStringList members,
                                                                      std::optional<QString> imageBase64) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity) co_return std::nullopt;
  const QString me = s.accountKey();
  auto made = GroupCreation::make(s.bridge, me, s.identity->secretSeedHex);
  if (!made) co_return std::nullopt;
  Group group;
  group.id = made->first;
  group.creatorProof = made->second;
  group.groupKeyHex = _generateRandomHexKey(32);
  QStringList others;
  for (const QString& key : members) {
    if (key != me && !others.contains(key)) others.append(key);
  }
  if (!GroupCreation::signFirstRecord(s.bridge, group.id, me, s.identity->secretSeedHex, group.groupKeyHex,
                                      QStringList{me} + others, *group.creatorProof)) {
    co_return std::nullopt;
  }
  group.name = name;
  group.memberPubkeys = QStringList{me} + others;
  group.adminPubkeys = {me};
  group.creatorPubkey = me;
  group.epoch = 1;
  group.createdAt = fromMillis(s.nowMs());
  group.imageBase64 = imageBase64;

  Json payload = _invitePayload(group, me);
  s.protocol().groupDirectory().addTo(payload, group);
  const Json packet = Json{{"type", "group_invite"}, {"payload", payload}};
  // Queued before the group is held here: a kill between leaves no group that its members never
  // heard of. Kept at rest before that, so that a stop between leaves no group that only its
  // members hold.
  QStringList invited = others;
  invited.append(me);
  QCoro::Task<std::optional<QString>> keeping = _keepOwnChange(group.id, std::nullopt, std::nullopt, {{invited, packet}});
  const std::optional<QString> entry = co_await std::move(keeping);
  if (!alive) co_return std::nullopt;
  bool queued = entry.has_value();
  if (queued) {
    QCoro::Task<bool> queueing = _sendDurably(invited, packet, tagOf(entry));
    queued = co_await std::move(queueing);
    if (!alive) co_return std::nullopt;
  }
  if (!queued) {
    _membership.remove(group.id);
    co_await _dropOwnChange(entry.value_or(QString()));
    co_return std::nullopt;
  }
  QCoro::Task<bool> going = _afterQueueing();
  if (!co_await std::move(going) || !alive) co_return std::nullopt;

  s.groupsById.insert(group.id, group);
  const bool stored = _storeMembership(group.id);
  QCoro::Task<bool> save = _saveGroups();
  const bool saved = co_await std::move(save);
  if (!alive) co_return std::nullopt;
  s.persistence()._ensureGroupConversation(group);
  _addSystemMessage(group.id, std::nullopt, QStringLiteral("Você criou o grupo \"") + name + QStringLiteral("\"."));
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();
  if (stored && saved) co_await _dropOwnChange(*entry);
  co_return group;
}

QCoro::Task<bool> BrindamelServiceGroups::addGroupMember(QString groupId, QString account) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!_isAdminHere(groupId)) co_return false;
  const QString me = s.accountKey();
  const Group group = s.groupsById.value(groupId);
  GroupAction action;
  std::optional<GroupChange> fresh;
  // The changes as the addition leaves them; held here only once the members were told.
  GroupMembership after = _membershipOf(group).changes;
  if (group.isMember(account)) {
    // Added by me already: asked again, the addition goes out again (a kill may have come
    // between). Added by someone else: nothing to send.
    const std::optional<GroupChange> last = after.newestNaming(account);
    if (!last || last->action.action != QLatin1String("add_member") || last->action.actorPubkey != me) co_return true;
    action = last->action;
  } else {
    // Signed before anything changes: a failed signature must leave the group as it was.
    action = _action(group, QStringLiteral("add_member"), account, group.epoch);
    if (!_signChange(action)) co_return false;
    fresh = GroupChange::from(action);
    after.add(*fresh);
  }
  Group updated = group;
  updated.memberPubkeys = after.roster().members;
  updated.adminPubkeys = after.roster().admins;

  // Queued before the addition is held here: a kill between must not leave it here only.
  Json invite = _invitePayload(updated, me);
  _putMembership(invite, groupId, after);
  s.protocol().groupDirectory().addTo(invite, updated);
  const Json inviting = Json{{"type", "group_invite"}, {"payload", invite}};
  QStringList others = updated.memberPubkeys;
  others.removeAll(account);
  Json added = Json{{"type", "group_action"}, {"payload", action.toJson()}, {"sent_to", keysJson(updated.memberPubkeys)}};
  s.protocol().groupDirectory().addTo(added, updated, {account});
  std::optional<QString> entry = QString();
  if (fresh) {
    QCoro::Task<std::optional<QString>> keeping =
        _keepOwnChange(groupId, action, std::nullopt, {{QStringList{account}, inviting}, {others, added}});
    entry = co_await std::move(keeping);
    if (!alive) co_return false;
  }
  bool queued = entry.has_value();
  if (queued) {
    QCoro::Task<bool> queueing = _sendDurably(QStringList{account}, inviting, tagOf(entry));
    queued = co_await std::move(queueing);
    if (!alive) co_return false;
  }
  if (queued) {
    QCoro::Task<bool> telling = _sendDurably(others, added, tagOf(entry));
    queued = co_await std::move(telling);
    if (!alive) co_return false;
  }
  if (!queued) {
    co_await _dropOwnChange(entry.value_or(QString()));
    co_return false;
  }
  QCoro::Task<bool> going = _afterQueueing();
  if (!co_await std::move(going) || !alive) co_return false;
  if (group.isMember(account)) co_return true;
  QCoro::Task<bool> holding = _holdOwnChange(
      groupId, *fresh, *entry,
      QStringLiteral("➕ ") + _memberName(groupId, account) + QStringLiteral(" foi adicionado ao grupo."));
  co_return co_await std::move(holding);
}

QCoro::Task<bool> BrindamelServiceGroups::kickGroupMember(QString groupId, QString account) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!_isAdminHere(groupId)) co_return false;
  const Group group = s.groupsById.value(groupId);
  // Every member refuses a removal of an admin senior to its signer.
  if (!_membershipOf(group).changes.roster().mayRemove(s.accountKey(), account)) co_return false;
  const QString newKey = _generateRandomHexKey(32);
  QStringList recipients;
  for (const QString& member : group.memberPubkeys) {
    if (member != account) recipients.append(member);
  }
  GroupAction action = _action(group, QStringLiteral("kick_member"), account, group.epoch + 1);
  action.newKeys = std::map<QString, QString>{};
  action.newKeyDigest = groupKeyDigest(newKey);
  if (!_signChange(action)) co_return false;
  const GroupChange change = *GroupChange::from(action, newKey);

  // Queued before the removal is held here: the members must learn the new key, and the removed
  // member that it is out, even when this program stops right after.
  const Json payload = action.toJson();
  const Json sentTo = keysJson(group.memberPubkeys);
  const Json rekey =
      Json{{"type", "group_action"}, {"payload", payload}, {"new_group_key", toUtf8(newKey)}, {"sent_to", sentTo}};
  const Json removal = Json{{"type", "group_action"}, {"payload", payload}, {"sent_to", sentTo}};
  QCoro::Task<std::optional<QString>> keeping =
      _keepOwnChange(groupId, action, newKey, {{recipients, rekey}, {QStringList{account}, removal}});
  const std::optional<QString> entry = co_await std::move(keeping);
  if (!alive) co_return false;
  bool queued = entry.has_value();
  if (queued) {
    QCoro::Task<bool> rekeying = _sendDurably(recipients, rekey, tagOf(entry));
    queued = co_await std::move(rekeying);
    if (!alive) co_return false;
  }
  if (queued) {
    QCoro::Task<bool> telling = _sendDurably(QStringList{account}, removal, tagOf(entry));
    queued = co_await std::move(telling);
    if (!alive) co_return false;
  }
  if (!queued) {
    co_await _dropOwnChange(entry.value_or(QString()));
    co_return false;
  }
  QCoro::Task<bool> going = _afterQueueing();
  if (!co_await std::move(going) || !alive) co_return false;
  QCoro::Task<bool> holding = _holdOwnChange(
      groupId, change, *entry, QStringLiteral("Você removeu ") + _memberName(groupId, account) + QStringLiteral(" do grupo."));
  co_return co_await std::move(holding);
}

QCoro::Task<bool> BrindamelServiceGroups::promoteGroupAdmin(QString groupId, QString account) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!_isAdminHere(groupId)) co_return false;
  const QString me = s.accountKey();
  const Group group = s.groupsById.value(groupId);
  if (!group.isMember(account)) co_return false;
  GroupAction action;
  std::optional<GroupChange> fresh;
  if (group.isAdmin(account)) {
    // Promoted by me already: asked again, the promotion goes out again.
    const std::optional<GroupChange> last = _membershipOf(group).changes.newestNaming(account);
    if (!last || last->action.action != QLatin1String("promote_admin") || last->action.actorPubkey != me) co_return true;
    action = last->action;
  } else {
    action = _action(group, QStringLiteral("promote_admin"), account, group.epoch);
    if (!_signChange(action)) co_return false;
    fresh = GroupChange::from(action);
  }
  const Json promotion =
      Json{{"type", "group_action"}, {"payload", action.toJson()}, {"sent_to", keysJson(group.memberPubkeys)}};
  std::optional<QString> entry = QString();
  if (fresh) {
    QCoro::Task<std::optional<QString>> keeping =
        _keepOwnChange(groupId, action, std::nullopt, {{group.memberPubkeys, promotion}});
    entry = co_await std::move(keeping);
    if (!alive) co_return false;
  }
  bool queued = entry.has_value();
  if (queued) {
    QCoro::Task<bool> telling = _sendDurably(group.memberPubkeys, promotion, tagOf(entry));
    queued = co_await std::move(telling);
    if (!alive) co_return false;
  }
  if (!queued) {
    co_await _dropOwnChange(entry.value_or(QString()));
    co_return false;
  }
  QCoro::Task<bool> going = _afterQueueing();
  if (!co_await std::move(going) || !alive) co_return false;
  if (group.isAdmin(account)) co_return true;
  QCoro::Task<bool> holding =
      _holdOwnChange(groupId, *fresh, *entry,
                     QStringLiteral("👑 ") + _memberName(groupId, account) + QStringLiteral(" foi promovido a administrador do grupo."));
  co_return co_await std::move(holding);
}

QCoro::Task<bool> BrindamelServiceGroups::_holdOwnChange(QString groupId, GroupChange change, QString entry, QString line) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  auto stored = s.groupsById.find(groupId);
  if (stored == s.groupsById.end()) {
    co_await _dropOwnChange(entry);
    co_return false;
  }
  _membershipOf(*stored).changes.add(change);
  const bool kept = _storeMembership(groupId);
  const std::optional<QString> replaced = _settle(*stored, /*announce=*/false);
  if (replaced) _groupKeyReplaced(groupId, *replaced);
  QCoro::Task<bool> save = _saveGroups();
  const bool saved = co_await std::move(save);
  if (!alive) co_return false;
  _addSystemMessage(groupId, std::nullopt, line);
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();
  if (kept && saved) co_await _dropOwnChange(entry);
  co_return true;
}

QCoro::Task<bool> BrindamelServiceGroups::updateGroupInfo(QString groupId, std::optional<QString> newName,
                                                          std::optional<QString> newImageBase64) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!_isAdminHere(groupId)) co_return false;
  const Group group = s.groupsById.value(groupId);
  const QString name = newName && !newName->trimmed().isEmpty() ? newName->trimmed() : group.name;
  const std::optional<QString> image = newImageBase64 ? newImageBase64 : group.imageBase64;
  GroupAction action = _action(group, QStringLiteral("update_info"), std::nullopt, group.epoch);
  action.newName = name;
  action.newImage = image;
  // Counted like a membership change, so that it signs the picture's full digest.
  if (!_signChange(action)) co_return false;
  const Json update = Json{{"type", "group_action"}, {"payload", action.toJson()}};
  QCoro::Task<std::optional<QString>> keeping =
      _keepOwnChange(groupId, action, std::nullopt, {{group.memberPubkeys, update}});
  const std::optional<QString> entry = co_await std::move(keeping);
  if (!alive || !entry) co_return false;
  QCoro::Task<bool> telling = _sendDurably(group.memberPubkeys, update, tagOf(entry));
  const bool queued = co_await std::move(telling);
  if (!alive) co_return false;
  if (!queued) {
    co_await _dropOwnChange(*entry);
    co_return false;
  }
  QCoro::Task<bool> going = _afterQueueing();
  if (!co_await std::move(going) || !alive) co_return false;

  auto stored = s.groupsById.find(groupId);
  if (stored == s.groupsById.end()) {
    co_await _dropOwnChange(*entry);
    co_return false;
  }
  auto conversation = s.conversationsByKey.find(kGroupPrefix + groupId);
  const bool hasConversation = conversation != s.conversationsByKey.end();
  if (name != stored->name) {
    stored->name = name;
    if (hasConversation) {
      conversation->name = name;
      _addSystemMessage(groupId, std::nullopt, QStringLiteral("✏️ Você alterou o nome do grupo para \"") + name + QStringLiteral("\"."),
                        QStringLiteral("sys_name"), /*mine=*/true);
    }
  }
  if (newImageBase64 && newImageBase64 != stored->imageBase64) {
    stored->imageBase64 = newImageBase64;
    if (hasConversation) {
      conversation->avatarBase64 = newImageBase64;
      _addSystemMessage(groupId, std::nullopt, QStringLiteral("🖼️ Você alterou a imagem do grupo."), QStringLiteral("sys_img"),
                        /*mine=*/true);
    }
  }
  QCoro::Task<bool> saveGroups = _saveGroups();
  const bool saved = co_await std::move(saveGroups);
  if (!alive) co_return false;
  auto saveMessages = s.persistence()._saveMessages();
  co_await std::move(saveMessages);
  if (!alive) co_return false;
  s._change().groups = true;
  s._notify();
  if (saved) co_await _dropOwnChange(*entry);
  co_return true;
}

QCoro::Task<bool> BrindamelServiceGroups::leaveGroup(QString groupId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity) co_return false;
  if (!s.groupsById.contains(groupId)) co_return true;
  const QString me = s.accountKey();
  const Group group = s.groupsById.value(groupId);
  // Removed or gone already: the members were told then. A notice now would go by a stale list
  // and could undo, at those who have me again, an addition still on its way to me.
  if (group.isKicked) co_return true;
  QStringList others = group.memberPubkeys;
  others.removeAll(me);
  GroupAction action = _action(group, QStringLiteral("leave_group"), me, group.epoch);
  QString entry;
  bool kept = true;
  if (_signChange(action)) {
    const GroupChange change = *GroupChange::from(action);
    // Queued before I am out here: a kill between must not leave the members counting me in.
    // Not queued, I stay in: gone here only, the members would go on counting me in for good.
    const Json departure =
        Json{{"type", "group_action"}, {"payload", action.toJson()}, {"sent_to", keysJson(group.memberPubkeys)}};
    QCoro::Task<std::optional<QString>> keeping = _keepOwnChange(groupId, action, std::nullopt, {{others, departure}});
    const std::optional<QString> written = co_await std::move(keeping);
    if (!alive) co_return false;
    bool queued = written.has_value();
    if (queued) {
      QCoro::Task<bool> telling = _sendDurably(others, departure, tagOf(written));
      queued = co_await std::move(telling);
      if (!alive) co_return false;
    }
    if (!queued) {
      co_await _dropOwnChange(written.value_or(QString()));
      co_return false;
    }
    QCoro::Task<bool> going = _afterQueueing();
    if (!co_await std::move(going) || !alive) co_return false;
    entry = *written;
    const auto stored = s.groupsById.constFind(groupId);
    if (stored != s.groupsById.cend()) _membershipOf(*stored).changes.add(change);
    kept = _storeMembership(groupId);
  }
  s.runInBackground([](BrindamelServicePersistence& p, QString kind, Json data) -> QCoro::Task<void> {
    co_await p._syncToMyDevices(kind, data);
  }(s.persistence(), QStringLiteral("group_left"), Json{{"group_id", toUtf8(groupId)}}), QString());
  QCoro::Task<bool> leave = _applyLeaveGroup(groupId);
  const bool saved = co_await std::move(leave);
  if (!alive) co_return true;
  if (kept && saved) co_await _dropOwnChange(entry);
  co_return true;
}

void BrindamelServiceGroups::_forgetGroup(const QString& groupId) {
  BrindamelService& s = _service;
  _membership.remove(groupId);
  _previousGroupKeys.remove(groupId);
  _previousKeysLoaded.remove(groupId);
  _groupSendSeq.remove(groupId);
  _groupReceiveSeq.remove(groupId);
  _dropWaiting(groupId);
  _earlyGroupActions.forget(groupId);
  _passedOn.forget(groupId);
  _mirrored.forget(groupId);
  _signedHere.remove(groupId);
  s.protocol().groupDirectory().forget(groupId);
  if (!s.ratchetStore || !s.repository) return;
  // The same store the writes go through, so that a removal never lands after a later write.
  for (const QString& prefix : {kMembershipPrefix, kPreviousKeysPrefix, kEarlyActionsPrefix}) {
    s.runInBackground(s.repository->ratchetStore()->remove(prefix + groupId),
                      QStringLiteral("[Grupo P2P] Falha ao apagar o grupo: "));
  }
  // My changes of the group still kept: the next start would otherwise take them up and bring
  // the group back.
  s.runInBackground([](std::shared_ptr<OrderedRatchetStore> store, QString id) -> QCoro::Task<void> {
    const QMap<QString, QString> kept = co_await store->readAllWithPrefix(kOwnChangesPrefix);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
      const std::optional<Json> record = parseJsonObject(it.value());
      if (!record || fromUtf8(record->value("group_id", std::string())) != id) continue;
      QCoro::Task<void> removing = store->remove(it.key());
      co_await std::move(removing);
    }
  }(s.ratchetStore, groupId), QStringLiteral("[Grupo P2P] Falha ao apagar o grupo: "));
}

BrindamelServiceGroups::HandlingScope::HandlingScope(BrindamelServiceGroups& groups) : _groups(groups) {
  ++_groups._handlingDepth;
}

BrindamelServiceGroups::HandlingScope::~HandlingScope() {
  if (--_groups._handlingDepth > 0) return;
  const QList<QFuture<void>> passing = std::exchange(_groups._passingOn, {});
  if (!std::exchange(_groups._groupsChangedInHandling, false)) return;
  // The group save carries the replay marker of the envelope being handled: it is queued last,
  // once every store the handling made (also for the early changes it took up) was queued, and
  // the database takes its work in the order it is sent, and only after the copies the handling
  // passed on are at rest. A kill can then leave the change saved and the envelope unseen
  // (handled again, a set takes it once), never the other way round.
  BrindamelService& s = _groups._service;
  s.runInBackground([](BrindamelServicePersistence& persistence, QList<QFuture<void>> passing,
                       std::optional<std::pair<QString, qint64>> handled) -> QCoro::Task<void> {
    for (QFuture<void> passed : passing) co_await passed;
    QCoro::Task<void> saving = persistence._saveGroups(std::move(handled));
    co_await std::move(saving);
  }(s.persistence(), passing, s.protocol()._envelopeAwaitingAcknowledgement()), QString());
}

bool BrindamelServiceGroups::_storeMembership(const QString& groupId) {
  BrindamelService& s = _service;
  if (!s.ratchetStore || !s.repository || !s._sessionActive()) return false;
  const auto held = _membership.constFind(groupId);
  if (held == _membership.cend()) return true;
  const QString value =
      toJsonText(Json{{"changes", held->changes.toJson()}, {"creator_spoke", held->creatorSpoke},
                      {"out_by_changes", held->outByChanges}});
  // Past the store that holds session states back a turn: the group save that follows carries
  // the envelope's replay marker, and a kill between the two must not leave the envelope seen
  // and its change unsaved.
  s.runInBackground(s.repository->ratchetStore()->write(kMembershipPrefix + groupId, value),
                    QStringLiteral("[Grupo P2P] Falha ao guardar os membros: "));
  return true;
}

QCoro::Task<void> BrindamelServiceGroups::_loadMembership() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.repository) co_return;
  // My changes that a stop cut short are taken up once the whole load is done: telling them
  // again needs the outbox, and their lines the messages, both read after the groups.
  QObject::connect(
      &s, &BrindamelService::loadFinished, &s,
      [this, alive] {
        if (alive && alive->isReady) alive->runInBackground(_resumeOwnChanges(), QStringLiteral("[Grupo P2P] "));
      },
      Qt::SingleShotConnection);
  const std::shared_ptr<RatchetStore> store = s.repository->ratchetStore();
  const QMap<QString, QString> stored = co_await store->readAllWithPrefix(kMembershipPrefix);
  // The service, and this part with it, can go while the read runs (an account switch).
  if (!alive) co_return;
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    const QString groupId = it.key().mid(kMembershipPrefix.size());
    const std::optional<Json> record = parseJsonObject(it.value());
    if (!record) continue;
    const Json* changes = json::find(*record, "changes");
    std::optional<GroupMembership> membership = changes ? GroupMembership::fromJson(*changes) : std::nullopt;
    if (!membership) continue;
    _membership.insert(groupId, HeldMembership{*membership, json::lenientFlag(*record, "creator_spoke"),
                                               json::lenientFlag(*record, "out_by_changes")});
  }
  const QMap<QString, QString> early = co_await store->readAllWithPrefix(kEarlyActionsPrefix);
  if (!alive) co_return;
  for (auto it = early.cbegin(); it != early.cend(); ++it) {
    const QString groupId = it.key().mid(kEarlyActionsPrefix.size());
    // For a group held here, they wait for a change that names their signer; any its invitation
    // held already are taken once then, as the changes are a set.
    const bool groupHeld = s.groupsById.contains(groupId);
    for (const KeptChange& kept : KeptChanges::readAtRest(it.value())) {
      _keepEarlyAction(kept.sender, kept.payload, kept.newGroupKey, groupHeld);
    }
  }
}

QCoro::Task<std::optional<QString>> BrindamelServiceGroups::_keepOwnChange(QString groupId,
                                                                          std::optional<GroupAction> action,
                                                                          std::optional<QString> newKey,
                                                                          QList<OwnSend> sends) {
  BrindamelService& s = _service;
  if (!s.ratchetStore || !s._sessionActive()) co_return QString();
  const QString entry = _generateRandomHexKey(12);
  const Json record = ownChangeRecord(groupId, s.nowMs(), action, newKey, sends);
  const std::shared_ptr<OrderedRatchetStore> store = s.ratchetStore;
  try {
    co_await store->write(kOwnChangesPrefix + entry, toJsonText(record));
  } catch (const std::exception& error) {
    log(QStringLiteral("[Grupo P2P] Falha ao guardar uma alteração antes de enviá-la: ") + errorText(error));
    co_return std::nullopt;
  }
  co_return entry;
}

QCoro::Task<void> BrindamelServiceGroups::_dropOwnChange(QString entry) {
  BrindamelService& s = _service;
  if (entry.isEmpty() || !s.ratchetStore) co_return;
  const std::shared_ptr<OrderedRatchetStore> store = s.ratchetStore;
  try {
    // A turn of the event loop first, as the session states the change's sends stepped may
    // still wait one: the entry goes only after the change is held at rest.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await store->remove(kOwnChangesPrefix + entry);
  } catch (const std::exception& error) {
    log(QStringLiteral("[Grupo P2P] Falha ao apagar uma alteração já aplicada: ") + errorText(error));
  }
}

bool BrindamelServiceGroups::_queuedWhole(const QString& entry, const QStringList& accounts) {
  BrindamelService& s = _service;
  if (!s.outbox) return false;
  QSet<QString> queued;
  for (const OutboxItem& item : s.outbox->items()) {
    if (item.ref == entry) queued.insert(item.d);
  }
  for (const QString& account : accounts) {
    // A member whose list is not here had its copy kept for that list, not queued.
    const std::optional<SignedDeviceList> list = s.protocol()._deviceListOf(account);
    if (!list) continue;
    for (const DeviceInfo& device : list->list().d) {
      if (s.deviceKeys && device.x == s.deviceKeys->x25519PublicHex) continue;
      if (!list->list().r.contains(device.id) && !queued.contains(device.id) &&
          !s.outbox->delivered(entry, device.id)) {
        return false;
      }
    }
  }
  return true;
}

QCoro::Task<void> BrindamelServiceGroups::_resumeOwnChanges() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.ratchetStore) co_return;
  const std::shared_ptr<OrderedRatchetStore> store = s.ratchetStore;
  const QMap<QString, QString> stored = co_await store->readAllWithPrefix(kOwnChangesPrefix);
  if (!alive || !s.identity) co_return;
  std::vector<std::pair<QString, Json>> entries;
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    std::optional<Json> record = parseJsonObject(it.value());
    entries.emplace_back(it.key().mid(kOwnChangesPrefix.size()), record ? std::move(*record) : Json::object());
  }
  // In the order they were made: two renames end as the later one.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return json::lenientInteger(a.second, "at", 0) < json::lenientInteger(b.second, "at", 0);
  });
  const QString me = s.accountKey();
  bool changed = false;
  for (const auto& kept : entries) {
    const QString& entry = kept.first;
    const Json& record = kept.second;
    const QString groupId = fromUtf8(record.value("group_id", std::string()));
    // Whether the change was held here before the stop, and whether what it changed is at rest
    // now: the entry goes only then.
    bool applied = true;
    bool atRest = true;
    if (json::lenientFlag(record, "created")) {
      if (!s.groupsById.contains(groupId)) {
        const std::optional<Group> made = groupOfOwnCreation(groupId, me, record, s.nowMs());
        if (!made) {
          co_await _dropOwnChange(entry);
          if (!alive) co_return;
          continue;
        }
        applied = false;
        s.groupsById.insert(groupId, *made);
        atRest = _storeMembership(groupId);
        QCoro::Task<bool> save = _saveGroups();
        atRest = co_await std::move(save) && atRest;
        if (!alive) co_return;
        s.persistence()._ensureGroupConversation(*made);
        _addSystemMessage(groupId, std::nullopt, QStringLiteral("Você criou o grupo \"") + made->name + QStringLiteral("\"."));
        _saveMessagesLater();
        s._change().groups = true;
        changed = true;
      }
      QCoro::Task<bool> finishing = _finishOwnChange(entry, record, applied, atRest);
      if (!co_await std::move(finishing) || !alive) co_return;
      continue;
    }
    std::optional<GroupAction> action;
    try {
      if (const Json* signedChange = json::find(record, "action")) action = GroupAction::fromJson(*signedChange);
    } catch (const std::exception&) {
    }
    auto group = s.groupsById.find(groupId);
    if (!action || group == s.groupsById.end() || action->groupId != groupId || action->actorPubkey != me) {
      co_await _dropOwnChange(entry);
      if (!alive) co_return;
      continue;
    }
    const Json* key = json::find(record, "new_key");
    const std::optional<QString> newKey =
        key && key->is_string() ? std::optional<QString>(fromUtf8(key->get<std::string>())) : std::nullopt;
    const std::optional<GroupChange> change = GroupChange::from(*action, newKey);
    const QString target = action->targetPubkey.value_or(QString());
    if (change) {
      // The same fold as every member's: held already when the stop came after it was stored.
      applied = !_membershipOf(*group).changes.add(*change);
      if (!applied) atRest = _storeMembership(groupId);
    }
    if (change && action->action == QLatin1String("leave_group")) {
      if (!group->isKicked) {
        s.runInBackground([](BrindamelServicePersistence& p, QString kind, Json data) -> QCoro::Task<void> {
          co_await p._syncToMyDevices(kind, data);
        }(s.persistence(), QStringLiteral("group_left"), Json{{"group_id", toUtf8(groupId)}}), QString());
        QCoro::Task<bool> leaving = _applyLeaveGroup(groupId);
        atRest = co_await std::move(leaving) && atRest;
        if (!alive) co_return;
      }
    } else if (change) {
      const Group before = *group;
      const std::optional<QString> replaced = _settle(*group, /*announce=*/false);
      const Group after = *group;
      if (replaced) _groupKeyReplaced(groupId, *replaced);
      QString line;
      if (action->action == QLatin1String("add_member") && !before.isMember(target) && after.isMember(target)) {
        line = QStringLiteral("➕ ") + _memberName(groupId, target) + QStringLiteral(" foi adicionado ao grupo.");
      } else if (action->action == QLatin1String("kick_member") && before.isMember(target) && !after.isMember(target)) {
        line = QStringLiteral("Você removeu ") + _memberName(groupId, target) + QStringLiteral(" do grupo.");
      } else if (action->action == QLatin1String("promote_admin") && !before.isAdmin(target) && after.isAdmin(target)) {
        line = QStringLiteral("👑 ") + _memberName(groupId, target) + QStringLiteral(" foi promovido a administrador do grupo.");
      }
      if (before.memberPubkeys != after.memberPubkeys || before.adminPubkeys != after.adminPubkeys ||
          before.groupKeyHex != after.groupKeyHex || before.isKicked != after.isKicked) {
        QCoro::Task<bool> save = _saveGroups();
        atRest = co_await std::move(save) && atRest;
        if (!alive) co_return;
        if (!line.isEmpty()) _addSystemMessage(groupId, std::nullopt, line);
        _saveMessagesLater();
        s._change().groups = true;
        changed = true;
      }
    } else if (action->action == QLatin1String("update_info")) {
      const QString name = action->newName.value_or(group->name);
      const bool renamed = !name.isEmpty() && name != group->name;
      const bool pictured = action->newImage != group->imageBase64;
      applied = !renamed && !pictured;
      if (!applied) {
        auto conversation = s.conversationsByKey.find(kGroupPrefix + groupId);
        const bool hasConversation = conversation != s.conversationsByKey.end();
        if (renamed) {
          group->name = name;
          if (hasConversation) conversation->name = name;
        }
        if (pictured) {
          group->imageBase64 = action->newImage;
          if (hasConversation) conversation->avatarBase64 = action->newImage;
        }
        QCoro::Task<bool> save = _saveGroups();
        atRest = co_await std::move(save);
        if (!alive) co_return;
        if (renamed && hasConversation) {
          _addSystemMessage(groupId, std::nullopt, QStringLiteral("✏️ Você alterou o nome do grupo para \"") + name + QStringLiteral("\"."),
                            QStringLiteral("sys_name"), /*mine=*/true);
        }
        if (pictured && hasConversation) {
          _addSystemMessage(groupId, std::nullopt, QStringLiteral("🖼️ Você alterou a imagem do grupo."), QStringLiteral("sys_img"),
                            /*mine=*/true);
        }
        _saveMessagesLater();
        s._change().groups = true;
        changed = true;
      }
    }
    if (!applied) {
      log(QStringLiteral("[Grupo P2P] Alteração ") + action->action + QStringLiteral(" do grupo ") + groupId +
          QStringLiteral(" retomada no início"));
    }
    QCoro::Task<bool> finishing = _finishOwnChange(entry, record, applied, atRest);
    if (!co_await std::move(finishing) || !alive) co_return;
  }
  if (changed) s._notify();
}

QCoro::Task<bool> BrindamelServiceGroups::_finishOwnChange(QString entry, Json record, bool applied, bool atRest) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const std::shared_ptr<OrderedRatchetStore> store = s.ratchetStore;
  // Held here before the stop, it had been queued whole then. Otherwise its copies may never
  // have reached the outbox: those not waiting there go again (a member takes a change once).
  bool told = true;
  if (!applied || json::lenientFlag(record, "retry")) {
    for (const OwnSend& send : ownChangeSends(record)) {
      if (_queuedWhole(entry, send.to)) continue;
      QCoro::Task<bool> sending = _sendDurably(send.to, send.packet, entry);
      const bool queued = co_await std::move(sending);
      if (!alive) co_return false;
      told = told && queued;
    }
  }
  if (!told) {
    // Held here already: only telling is left, at the next start.
    Json again = record;
    again["retry"] = true;
    s.runInBackground(store->write(kOwnChangesPrefix + entry, toJsonText(again)),
                      QStringLiteral("[Grupo P2P] Falha ao guardar uma alteração: "));
    co_return true;
  }
  // Not at rest yet (a stop came meanwhile): the next start takes it up again.
  if (atRest) co_await _dropOwnChange(entry);
  co_return bool(alive);
}

std::optional<QString> BrindamelServiceGroups::_settle(Group& group, bool announce, std::optional<qint64> sentAtMs) {
  const QString me = _service.accountKey();
  HeldMembership& held = _membershipOf(group);
  const GroupRoster roster = held.changes.roster();
  const QStringList members = group.memberPubkeys;
  const QStringList admins = group.adminPubkeys;
  group.memberPubkeys = roster.members;
  group.adminPubkeys = roster.admins;
  std::optional<QString> replaced;
  if (roster.key && isGroupKey(*roster.key) && *roster.key != group.groupKeyHex) {
    replaced = group.groupKeyHex;
    group.groupKeyHex = *roster.key;
    group.epoch = roster.epoch;
    log(QStringLiteral("[Grupo P2P] Chave de grupo rotacionada com sucesso para Epoch ") + QString::number(roster.epoch) +
        QStringLiteral("!"));
  } else if (roster.key && *roster.key == group.groupKeyHex) {
    group.epoch = roster.epoch;
  }
  const bool wasOut = group.isKicked;
  const bool listed = roster.members.contains(me);
  _setStanding(group, standingAfterFold({group.isKicked, held.outByChanges}, listed));
  if (group.isKicked && listed) {
    // Gone by my own word alone (my other device sends the members my departure): the lists
    // show me out as well.
    group.memberPubkeys.removeAll(me);
    group.adminPubkeys.removeAll(me);
  }
  if (group.isKicked && !wasOut) {
    _dropWaiting(group.id);
    const std::optional<GroupChange> why = held.changes.newestNaming(me);
    if (announce && why && why->action.action == QLatin1String("kick_member")) {
      _addSystemMessage(group.id, sentAtMs, QStringLiteral("⚠️ Você foi removido deste grupo pelo administrador."));
    }
  }
  if (!announce) return replaced;
  const RosterMoves moves = rosterMoves(members, admins, group.memberPubkeys, group.adminPubkeys, held.changes, me);
  for (const RosterMoves::Gone& gone : moves.gone) {
    const QString name = _memberName(group.id, gone.account);
    _addSystemMessage(group.id, sentAtMs, gone.departed ? QStringLiteral("👋 ") + name + QStringLiteral(" saiu do grupo.")
                                                        : name + QStringLiteral(" foi removido do grupo."));
  }
  for (const QString& member : moves.added) {
    _addSystemMessage(group.id, sentAtMs, QStringLiteral("➕ ") + _memberName(group.id, member) + QStringLiteral(" foi adicionado ao grupo."));
  }
  for (const QString& admin : moves.promoted) {
    _addSystemMessage(group.id, sentAtMs, QStringLiteral("👑 ") + _memberName(group.id, admin) + QStringLiteral(" foi promovido a administrador."));
  }
  return replaced;
}

void BrindamelServiceGroups::_setStanding(Group& group, MyStanding standing) {
  group.isKicked = standing.out;
  HeldMembership& held = _membershipOf(group);
  if (held.outByChanges == standing.byChanges) return;
  held.outByChanges = standing.byChanges;
  _storeMembership(group.id);
}

void BrindamelServiceGroups::_tellOfMyDeparture(const Group& group, const QString& account) {
  std::optional<GroupAction> departure = departureToTell(_membershipOf(group).changes, group.id, _service.accountKey());
  if (!departure) return;
  if (departure->signature.isEmpty()) {
    const std::optional<QString> signature = _sign(*departure);
    if (!signature) return;
    departure->signature = *signature;
  }
  log(QStringLiteral("[Grupo P2P] Avisando ") + account + QStringLiteral(" da minha saída do grupo ") + group.id);
  Json packet = Json{{"type", "group_action"}, {"payload", departure->toJson()}};
  _service.runInBackground([](BrindamelServiceGroups& groups, QStringList to, Json p) -> QCoro::Task<void> {
    co_await groups._sendDurably(std::move(to), std::move(p));
  }(*this, QStringList{account}, std::move(packet)), QString());
}

QCoro::Task<bool> BrindamelServiceGroups::_applyLeaveGroup(QString groupId, std::optional<qint64> sentAtMs) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity) co_return true;
  auto group = s.groupsById.find(groupId);
  if (group == s.groupsById.end()) co_return true;
  const bool wasOut = group->isKicked;
  _setStanding(*group, {.out = true, .byChanges = false});
  if (wasOut) co_return true;
  group->memberPubkeys.removeAll(s.accountKey());
  group->adminPubkeys.removeAll(s.accountKey());
  _dropWaiting(groupId);
  QCoro::Task<bool> save = _saveGroups();
  const bool saved = co_await std::move(save);
  if (!alive) co_return false;
  _addSystemMessage(groupId, sentAtMs, QStringLiteral("Você saiu deste grupo."));
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();
  co_return saved;
}

// ---------------------------------------------------------------------------------------------
// What other members changed

void BrindamelServiceGroups::_handleGroupInviteReceived(const QString& sender, const Json& payload,
                                                        std::optional<qint64> sentAtMs) {
  BrindamelService& s = _service;
  if (!s.identity) return;
  const HandlingScope handling(*this);
  const QString me = s.accountKey();
  const Json* idValue = json::find(payload, "group_id");
  const QString groupId = idValue && idValue->is_string() ? fromUtf8(idValue->get<std::string>()) : QString();
  const auto knownIt = s.groupsById.constFind(groupId);
  const std::optional<Group> known =
      knownIt != s.groupsById.cend() ? std::optional<Group>(*knownIt) : std::nullopt;
  // A blocked account is a stranger here: it cannot pull me into a new group.
  const bool isContact = s.contactsByKey.contains(sender) && !s.blocked.contains(sender);
  auto refuse = [&] {
    log(QStringLiteral("[Grupo P2P] Convite para ") + groupId + QStringLiteral(" de ") + sender +
        QStringLiteral(" recusado (R8.1)"));
  };
  // Who made the group. An id belongs to its creator for good: a member who learned it cannot
  // claim it, and an invitation cannot name as creator someone who never made it.
  const Json* creatorValue = json::find(payload, "creator_pubkey");
  const QString invitedCreator = creatorValue && creatorValue->is_string() ? fromUtf8(creatorValue->get<std::string>())
                                                                           : QString();
  const std::optional<GroupCreationProof> proof = GroupCreation::fromInvite(payload);
  const bool proven = proof && GroupCreation::verify(s.bridge, groupId, invitedCreator, *proof);
  if ((proof && !proven) || (known && !invitedCreator.isEmpty() && invitedCreator != known->creatorPubkey)) {
    log(QStringLiteral("[Grupo P2P] Convite para ") + groupId + QStringLiteral(" de ") + sender +
        QStringLiteral(" com criador não comprovado"));
    refuse();
    return;
  }
  // Groups made before ids were bound to their creator stay readable where they are held, but
  // nobody joins one any more without proof: only my own devices are taken at their word.
  if (!known && !proven && sender != me) {
    log(QStringLiteral("[Grupo P2P] Convite para ") + groupId + QStringLiteral(" de ") + sender +
        QStringLiteral(" sem prova de criação"));
    refuse();
    return;
  }
  GroupInviteDecision decision = GroupInvitePolicy::evaluate(known ? &*known : nullptr, me, payload, sender, isContact);
  const bool carriesChanges = json::find(payload, "membership") != nullptr;
  if (decision == GroupInviteDecision::reject && known && carriesChanges && !known->isKicked) {
    // Changes are merged, never replaced: an invitation older than my copy takes nothing back,
    // so only who sent it is judged, not its age.
    Group ageless = *known;
    ageless.epoch = std::numeric_limits<qint64>::min();
    decision = GroupInvitePolicy::evaluate(&ageless, me, payload, sender, isContact);
  }
  std::optional<GroupMembership> carried;
  if (decision == GroupInviteDecision::reject && known && carriesChanges) {
    // My copy may have missed the promotion of whoever sends it, above all while I was out of
    // the group. The signed changes it carries prove who is admin; its lists do not.
    carried = _invitedMembership(groupId, payload, sender);
    Group proven = *known;
    proven.adminPubkeys = _adminsWithChanges(*known, *carried);
    proven.epoch = std::numeric_limits<qint64>::min();
    decision = GroupInvitePolicy::evaluate(&proven, me, payload, sender, isContact);
  }
  const HeldMembership* heldBefore = known ? &_membershipOf(*known) : nullptr;
  bool takenBack = false;
  if (decision == GroupInviteDecision::reject && known && known->creatorProof && sender == known->creatorPubkey &&
      !known->isAdmin(sender) && !heldBefore->creatorSpoke && !heldBefore->changes.newestNaming(sender)) {
    // The proven creator sets right a copy that someone else handed me first with the creator
    // cut out of its admins (his own key and admins under the creator's id). Not a copy in which
    // the creator spoke to me or a signed change removed it, or it left: the proof says who made
    // the group, not who runs it now.
    Group asTheCreatorKnowsIt = *known;
    asTheCreatorKnowsIt.adminPubkeys = {sender};
    asTheCreatorKnowsIt.epoch = std::numeric_limits<qint64>::min();
    decision = GroupInvitePolicy::evaluate(&asTheCreatorKnowsIt, me, payload, sender, isContact);
    takenBack = decision != GroupInviteDecision::reject;
  }
  if (decision == GroupInviteDecision::reject) {
    refuse();
    return;
  }
  GroupMembership invited = carried ? *std::move(carried) : _invitedMembership(groupId, payload, sender);
  if (!known && !invited.roster().members.contains(me)) {
    refuse();
    return;
  }
  if (!known && sender != me) {
    // A group I do not hold: who belongs to it, who runs it and its key are what the creator's
    // first record and the signed changes after it make them, not the word of whoever invites me.
    // A group made before first records named its members is taken only from its creator, as a
    // member could otherwise plant an account of his own, or name himself admin with a key of his
    // own, under the creator's proof.
    const bool provable =
        proof->firstSignature && proof->firstMembers
            ? GroupCreation::verifyFirstRecord(s.bridge, groupId, invitedCreator, *proof) &&
                  invited.provenFrom(invitedCreator, *proof->firstKeyDigest) &&
                  invited.roster().key == fromUtf8(payload.value("group_key", std::string()))
            : sender == invitedCreator;
    if (!provable) {
      log(QStringLiteral("[Grupo P2P] Convite para ") + groupId + QStringLiteral(" de ") + sender +
          QStringLiteral(" com administradores ou chave não comprovados"));
      refuse();
      return;
    }
  }
  Group group;
  group.id = groupId;
  group.groupKeyHex = fromUtf8(payload["group_key"].get<std::string>());
  const Json* name = json::find(payload, "name");
  if (name && !name->is_null()) {
    if (!name->is_string()) throw InvalidArgumentError(QStringLiteral("\"name\" do convite não é texto"));
    group.name = fromUtf8(name->get<std::string>());
  } else {
    group.name = known ? known->name : QStringLiteral("Grupo");
  }
  const Json* image = json::find(payload, "image_b64");
  if (image && !image->is_null()) {
    if (!image->is_string()) throw InvalidArgumentError(QStringLiteral("\"image_b64\" do convite não é texto"));
    group.imageBase64 = fromUtf8(image->get<std::string>());
  } else if (known) {
    group.imageBase64 = known->imageBase64;
  }
  group.epoch = json::lenientInteger(payload, "epoch", 1);
  if (known) {
    group.groupKeyHex = known->groupKeyHex;
    group.epoch = known->epoch;
    group.memberPubkeys = known->memberPubkeys;
    group.adminPubkeys = known->adminPubkeys;
  }
  if (known) group.creatorPubkey = known->creatorPubkey;
  else if (!invitedCreator.isEmpty()) group.creatorPubkey = invitedCreator;
  else group.creatorPubkey = sender;
  if (known && known->creatorProof) group.creatorProof = known->creatorProof;
  else if (proven) group.creatorProof = proof;
  group.createdAt = known ? known->createdAt : fromMillis(s.nowMs());
  group.isKicked = false;

  HeldMembership& held = _membershipOf(group);
  // What my copy held before the invitation's changes were merged into it.
  std::optional<GroupMembership> mine;
  if ((known && known->isKicked && !carriesChanges) || takenBack) {
    // Brought back by a whole record alone: I heard of none of the group's changes while I was
    // out, and the admin's lists stand as they are. Or the creator takes back a group that was
    // handed to me under its id without it.
    held.changes = invited;
  } else if (!known) {
    held.changes = invited;
  } else {
    if (carriesChanges && !known->isKicked && sender != me) mine = held.changes;
    if (carriesChanges) held.changes.merge(invited);
    else held.changes.takeRecord(invited);
  }
  if (sender == group.creatorPubkey) held.creatorSpoke = true;
  if (!held.changes.roster().members.contains(me) && (!known || known->isKicked)) {
    // What it holds is older than my removal or departure here: it does not bring me back.
    if (!known) _membership.remove(groupId);
    else _storeMembership(groupId);
    refuse();
    return;
  }
  _storeMembership(groupId);
  const std::optional<QString> replacedKey = _settle(group, /*announce=*/known.has_value() && !known->isKicked, sentAtMs);
  s.groupsById.insert(groupId, group);
  // Seen with the group it set: handled again after a kill before its acknowledgement, it would
  // undo what I did since (a departure would be taken back).
  _groupsChangedInHandling = true;
  if (mine) _mirrorChangesNewHere(groupId, *mine);

  const QString conversationKey = kGroupPrefix + groupId;
  const QString senderName = _memberName(groupId, sender);
  if (!s.conversationsByKey.contains(conversationKey)) {
    s.persistence()._ensureGroupConversation(group);
    _addSystemMessage(groupId, sentAtMs, senderName + QStringLiteral(" adicionou você ao grupo \"") + group.name + QStringLiteral("\"."));
  } else {
    Conversation& conversation = s.conversationsByKey[conversationKey];
    conversation.name = group.name;
    conversation.avatarBase64 = group.imageBase64;
    s._change().touchConversation(conversationKey);
    if (known && known->isKicked && !group.isKicked && sender != me) {
      _addSystemMessage(groupId, sentAtMs, senderName + QStringLiteral(" adicionou você de novo ao grupo."));
    }
  }
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();
  if (replacedKey) _groupKeyReplaced(groupId, *replacedKey);
  else if (known && known->groupKeyHex != group.groupKeyHex) _groupKeyReplaced(groupId, known->groupKeyHex);
  _replayEarlyActions(groupId, sentAtMs);
  if (known && !replacedKey && gainedMembers(*known, s.groupsById.value(groupId))) _retryWaiting(groupId);
  // Last, so that they meet the members and key that the changes which came early left.
  _replayBeforeItsGroup(groupId);
  // Only from an invitation taken: a refused one hands me nothing.
  s.protocol().groupDirectory().absorb(sender, groupId, payload);
}

bool BrindamelServiceGroups::_keepEarlyAction(const QString& sender, const Json& payload,
                                              const std::optional<QString>& newGroupKey, bool groupHeld) {
  BrindamelService& s = _service;
  static const GroupMembership none;
  auto heldOf = [&](const QString& groupId) -> const GroupMembership* {
    if (!groupHeld) return nullptr;
    const auto held = _membership.constFind(groupId);
    return held != _membership.cend() ? &held->changes : &none;
  };
  const KeptChanges::Kept kept = _earlyGroupActions.keep(
      sender, payload, newGroupKey, {s.contactsByKey.contains(sender), s.accountKey()}, heldOf);
  for (const QString& groupId : kept.touched) _storeEarlyActions(groupId);
  return kept.kept;
}

void BrindamelServiceGroups::_storeEarlyActions(const QString& groupId) {
  BrindamelService& s = _service;
  if (!s.ratchetStore || !s.repository || !s._sessionActive()) return;
  // Queued at once, as the membership is, so that writes and removals reach the database in the
  // order they were made, and ahead of the replay marker of the envelope that made them.
  const std::shared_ptr<RatchetStore> store = s.repository->ratchetStore();
  const std::optional<QString> text = _earlyGroupActions.textAtRest(groupId);
  s.runInBackground(text ? store->write(kEarlyActionsPrefix + groupId, *text) : store->remove(kEarlyActionsPrefix + groupId),
                    QStringLiteral("[Grupo P2P] Falha ao guardar ações: "));
}

std::pair<int, qsizetype> BrindamelServiceGroups::earlyActionsForTesting() const { return _earlyGroupActions.totals(); }

void BrindamelServiceGroups::_replayEarlyActions(const QString& groupId, std::optional<qint64> sentAtMs) {
  // What the invitation held already is taken once: the changes are a set.
  const QList<KeptChange> early = _earlyGroupActions.take(groupId);
  if (early.isEmpty()) return;
  for (const KeptChange& a : early) _handleGroupActionReceived(a.sender, a.payload, a.newGroupKey, sentAtMs);
  // Stored after what taking them up stored: a kill between must not lose changes whose
  // envelopes were acknowledged long ago. Those still waiting were kept again meanwhile.
  _storeEarlyActions(groupId);
}

void BrindamelServiceGroups::_takeUpChangesThatMayAct(const QString& groupId, std::optional<qint64> sentAtMs) {
  const auto held = _membership.constFind(groupId);
  // The others wait again: each is handled anew, and one that still may not act is kept.
  if (held != _membership.cend() && _earlyGroupActions.anyMayAct(groupId, held->changes)) {
    _replayEarlyActions(groupId, sentAtMs);
  }
}

void BrindamelServiceGroups::_handleGroupActionReceived(const QString& sender, const Json& payload,
                                                        const std::optional<QString>& newGroupKey,
                                                        std::optional<qint64> sentAtMs) {
  BrindamelService& s = _service;
  if (!s.identity) return;
  const HandlingScope handling(*this);
  try {
    const GroupAction action = GroupAction::fromJson(payload);
    auto group = s.groupsById.find(action.groupId);
    if (group == s.groupsById.end()) {
      // Packets of different members take different ways: a change can overtake the invitation
      // that brings me the group. It is judged, like any other, once the group is here.
      if (action.actorPubkey == sender && s.bridge.verifySignature(action.actorPubkey, action.canonicalData(), action.signature)) {
        _keepEarlyAction(sender, payload, newGroupKey);
      }
      return;
    }
    const QString me = s.accountKey();
    const QString& id = action.groupId;
    auto changed = [&] {
      _groupsChangedInHandling = true;
      _saveMessagesLater();
      s._change().groups = true;
      s._notify();
    };
    // A removal that names its key by digest brings that key only, whoever relays it.
    std::optional<GroupChange> change = GroupChange::from(action, keyAsSigned(action, newGroupKey));
    if (change) {
      if (action.actorPubkey != sender) {
        log(QStringLiteral("[Moderação Soberana] Ação rejeitada: ator ") + action.actorPubkey + QStringLiteral(" ≠ remetente ") + sender);
        return;
      }
      if (!s.bridge.verifySignature(action.actorPubkey, action.canonicalData(), action.signature)) {
        log(QStringLiteral("[Moderação Soberana] Assinatura Ed25519 INVÁLIDA para ação ") + action.action + QStringLiteral("!"));
        return;
      }
      HeldMembership& held = _membershipOf(*group);
      const GroupChangeTaken taken = held.changes.take(*change);
      // A signer my copy gives no right to it yet may get one by a change still on its way (a
      // newcomer leaving at once, a promotion by another admin): its change waits, and is judged
      // again once a change names or promotes the signer.
      if (taken == GroupChangeTaken::refused ||
          (taken == GroupChangeTaken::notYet && !_keepEarlyAction(sender, payload, newGroupKey, /*groupHeld=*/true))) {
        log(QStringLiteral("[Moderação Soberana] Ação rejeitada: ator ") + action.actorPubkey + QStringLiteral(" não é admin!"));
      }
      if (taken == GroupChangeTaken::refused || taken == GroupChangeTaken::notYet) return;
      const bool added = taken == GroupChangeTaken::added;
      if (added) {
        if (action.actorPubkey == group->creatorPubkey) held.creatorSpoke = true;
        _storeMembership(id);
      }
      const bool wasOut = group->isKicked;
      const Group before = *group;
      const std::optional<QString> replacedKey = _settle(*group, /*announce=*/true, sentAtMs);
      // Held already, my copy may still not show it: a kill fell between the membership write
      // and the group save, and this is the same envelope again, unseen. It catches up now.
      if (!added && group->memberPubkeys == before.memberPubkeys && group->adminPubkeys == before.adminPubkeys &&
          group->groupKeyHex == before.groupKeyHex && group->epoch == before.epoch && group->isKicked == before.isKicked) {
        return;
      }
      changed();
      if (replacedKey) _groupKeyReplaced(id, *replacedKey);
      // A removal's key that leaves the epoch's key as it was may still open a message waiting,
      // and a member new here may have written before its addition reached me.
      else if ((added && change->newKey) || gainedMembers(before, *group)) _retryWaiting(id);
      // An admin who still lists me adds someone after I left: the newcomer's copy comes from
      // that list, and my departure went only to the members I knew of then.
      if (wasOut && action.action == QLatin1String("add_member") && *action.targetPubkey != me &&
          s.groupsById.value(id).isKicked) {
        _tellOfMyDeparture(s.groupsById.value(id), *action.targetPubkey);
      }
      _takeUpChangesThatMayAct(id, sentAtMs);
      return;
    }
    if (!group->isAdmin(action.actorPubkey)) {
      log(QStringLiteral("[Moderação Soberana] Ação rejeitada: ator ") + action.actorPubkey + QStringLiteral(" não é admin!"));
      return;
    }
    if (action.actorPubkey != sender) {
      log(QStringLiteral("[Moderação Soberana] Ação rejeitada: ator ") + action.actorPubkey + QStringLiteral(" ≠ remetente ") + sender);
      return;
    }
    if (!s.bridge.verifySignature(action.actorPubkey, action.canonicalData(), action.signature)) {
      log(QStringLiteral("[Moderação Soberana] Assinatura Ed25519 INVÁLIDA para ação ") + action.action + QStringLiteral("!"));
      return;
    }
    if (action.action == QLatin1String("update_info") || action.action == QLatin1String("update_name") ||
        action.action == QLatin1String("update_image")) {
      bool any = false;
      auto conversation = s.conversationsByKey.find(kGroupPrefix + id);
      const bool hasConversation = conversation != s.conversationsByKey.end();
      if (action.newName && !action.newName->isEmpty() && *action.newName != group->name) {
        group->name = *action.newName;
        if (hasConversation) {
          conversation->name = *action.newName;
          _addSystemMessage(id, sentAtMs, QStringLiteral("✏️ Nome do grupo alterado para \"") + *action.newName + QStringLiteral("\"."));
        }
        any = true;
      }
      if (action.newImage && action.newImage != group->imageBase64) {
        group->imageBase64 = action.newImage;
        if (hasConversation) {
          conversation->avatarBase64 = action.newImage;
          _addSystemMessage(id, sentAtMs, QStringLiteral("🖼️ Imagem do grupo alterada pelo administrador."), QStringLiteral("sys_img"));
        }
        any = true;
      }
      if (any) changed();
    }
  } catch (const std::exception& error) {
    log(QStringLiteral("[Moderação Soberana] Erro ao processar GroupAction: ") + errorText(error));
  }
}

// ---------------------------------------------------------------------------------------------
// Changes passed on to the members their signer did not reach

QCoro::Task<void> BrindamelServiceGroups::_handleGroupActionPacket(QString sender, Json packet,
                                                                  std::optional<qint64> sentAtMs) {
  const QList<QFuture<void>> passing = _passOnThenApply(sender, packet, std::nullopt, sentAtMs);
  for (QFuture<void> passed : passing) co_await passed;
}

QCoro::Task<void> BrindamelServiceGroups::_handleGroupChangePassedOn(QString relayer, Json mirror,
                                                                    std::optional<qint64> sentAtMs) {
  const QList<QFuture<void>> passing = _takePassedOn(relayer, mirror, sentAtMs);
  for (QFuture<void> passed : passing) co_await passed;
}

QList<QFuture<void>> BrindamelServiceGroups::_takePassedOn(const QString& relayer, const Json& mirror,
                                                           std::optional<qint64> sentAtMs) {
  BrindamelService& s = _service;
  if (!s.identity) return {};
  const Json* from = json::find(mirror, "from");
  const Json* inner = json::find(mirror, "packet");
  const Json* type = inner && inner->is_object() ? json::find(*inner, "type") : nullptr;
  const Json* payload = inner && inner->is_object() ? json::find(*inner, "payload") : nullptr;
  if (!from || !from->is_string() || !type || *type != "group_action" || !payload || !payload->is_object()) return {};
  const QString signer = fromUtf8(from->get_ref<const std::string&>());
  try {
    const GroupAction action = GroupAction::fromJson(*payload);
    const auto group = s.groupsById.constFind(action.groupId);
    // A membership change only, which the fold takes once whoever brings it: a member replaying
    // an admin's older rename would set the old name back. And only from a member of my copy,
    // for a group I hold: nobody else fills its changes this way.
    if (action.actorPubkey != signer || signer == relayer || signer == s.accountKey() || !GroupChange::from(action) ||
        group == s.groupsById.cend() || !group->isMember(relayer)) {
      log(QStringLiteral("[Grupo P2P] Mudança repassada por ") + relayer + QStringLiteral(" recusada"));
      return {};
    }
    Json packet = *inner;
    // The relayer could set any key beside a removal: only one the removal names by its signed
    // digest is taken.
    if (!action.newKeyDigest) packet.erase("new_group_key");
    return _passOnThenApply(signer, packet, relayer, sentAtMs);
  } catch (const std::exception& error) {
    log(QStringLiteral("[Grupo P2P] Mudança repassada ilegível: ") + errorText(error));
  }
  return {};
}

QList<QFuture<void>> BrindamelServiceGroups::_passOnThenApply(const QString& signer, const Json& packet,
                                                              const std::optional<QString>& relayer,
                                                              std::optional<qint64> sentAtMs) {
  // One handling: the envelope's replay marker is saved once the copies passed on are at rest.
  const HandlingScope handling(*this);
  const Json* value = json::find(packet, "payload");
  const Json payload = value && value->is_object() ? *value : Json::object();
  const Json* key = json::find(packet, "new_group_key");
  const std::optional<QString> newGroupKey =
      key && key->is_string() ? std::optional<QString>(fromUtf8(key->get_ref<const std::string&>())) : std::nullopt;
  std::optional<GroupAction> action;
  if (_service.identity) {
    try {
      action = GroupAction::fromJson(payload);
      // The key as the handler takes it: only the one a removal names by its digest.
      const std::optional<GroupChange> change = GroupChange::from(*action, keyAsSigned(*action, newGroupKey));
      // Queued before the change is held here: a kill between must not leave it held (it would
      // not move my copy again) and never passed on.
      if (change && action->actorPubkey == signer) _passOn(*change, packet, relayer);
    } catch (const std::exception&) {
      // Unreadable: the handler says so.
    }
  }
  // Sealed again for my other devices only once it passed the checks here, and taken anew: my
  // devices are not made to hold whatever anyone sends me.
  const bool mirror = action && !relayer && action->actorPubkey == signer;
  const bool tookBefore = mirror && GroupChange::from(*action) && _took(*action, payload);
  _handleGroupActionReceived(signer, payload, newGroupKey, sentAtMs);
  if (mirror && !tookBefore && _took(*action, payload)) _mirrorToMyDevices(action->groupId, signer, packet);
  return _passingOn;
}

bool BrindamelServiceGroups::_took(const GroupAction& action, const Json& payload) const {
  BrindamelService& s = _service;
  if (GroupChange::from(action)) {
    const auto held = _membership.constFind(action.groupId);
    return (held != _membership.cend() && holdsChange(held->changes, action)) ||
           _earlyGroupActions.holds(action.groupId, payload);
  }
  // A rename or a picture: taken from an admin of my copy whose signature holds.
  const auto group = s.groupsById.constFind(action.groupId);
  return group != s.groupsById.cend() && group->isAdmin(action.actorPubkey) &&
         s.bridge.verifySignature(action.actorPubkey, action.canonicalData(), action.signature);
}

void BrindamelServiceGroups::_mirrorToMyDevices(const QString& groupId, const QString& signer, const Json& packet) {
  BrindamelService& s = _service;
  if (!s.myDeviceList || s.myDeviceList->list().d.size() < 2) return;
  if (!_mirrored.admit(groupId, s.nowMs())) {
    log(QStringLiteral("[Grupo P2P] Limite de mudanças repassadas aos meus aparelhos atingido no grupo ") + groupId);
    return;
  }
  s.protocol()._mirrorGroupChange(signer, packet);
}

void BrindamelServiceGroups::_mirrorChangesNewHere(const QString& groupId, const GroupMembership& before) {
  const auto held = _membership.constFind(groupId);
  if (held == _membership.cend()) return;
  for (const GroupChange& change : held->changes.changes()) {
    if (holdsChange(before, change.action)) continue;
    Json packet = Json{{"type", "group_action"}, {"payload", change.action.toJson()}};
    if (change.newKey) packet["new_group_key"] = toUtf8(*change.newKey);
    _mirrorToMyDevices(groupId, change.action.actorPubkey, packet);
  }
}

void BrindamelServiceGroups::_passOn(const GroupChange& change, const Json& packet,
                                     const std::optional<QString>& relayer) {
  BrindamelService& s = _service;
  const Json* listed = json::find(packet, "sent_to");
  // A signer that names nobody it sent the change to (a build before the list) is taken, as
  // before, to have reached every member.
  if (!listed || !listed->is_array()) return;
  const GroupAction& action = change.action;
  const auto group = s.groupsById.constFind(action.groupId);
  if (group == s.groupsById.cend() || group->isKicked) return;
  QStringList reached;
  for (const Json& item : *listed) {
    if (item.is_string()) reached.append(fromUtf8(item.get_ref<const std::string&>()));
  }
  std::optional<PassOn> plan = planPassOn(_membershipOf(*group).changes, change, reached, s.accountKey(), relayer);
  if (!plan) return;
  if (!s.bridge.verifySignature(action.actorPubkey, action.canonicalData(), action.signature)) return;
  if (!_passedOn.admit(action.groupId, s.nowMs())) {
    log(QStringLiteral("[Grupo P2P] Limite de mudanças repassadas atingido no grupo ") + action.groupId);
    return;
  }
  Json carried = Json{{"type", "group_action"}, {"payload", action.toJson()}, {"sent_to", keysJson(plan->told)}};
  log(QStringLiteral("[Grupo P2P] Repassando a mudança de ") + action.actorPubkey + QStringLiteral(" no grupo ") +
      action.groupId + QStringLiteral(" a ") + QString::number(plan->targets.size() + plan->gone.size()) +
      QStringLiteral(" membro(s)"));
  // Those it takes out never get the key it brings.
  if (!plan->gone.isEmpty()) _sendPassedOn(std::move(plan->gone), action.actorPubkey, carried);
  if (plan->withKey) carried["new_group_key"] = toUtf8(*change.newKey);
  if (!plan->targets.isEmpty()) _sendPassedOn(std::move(plan->targets), action.actorPubkey, std::move(carried));
}

void BrindamelServiceGroups::_sendPassedOn(QStringList to, const QString& signer, Json packet) {
  Json mirror = Json{{"type", "group_mirror"}, {"from", toUtf8(signer)}, {"packet", std::move(packet)}};
  auto atRest = std::make_shared<QPromise<void>>();
  atRest->start();
  _passingOn.append(atRest->future());
  _service.runInBackground([](BrindamelServiceGroups& groups, QStringList to, Json p,
                              std::shared_ptr<QPromise<void>> done) -> QCoro::Task<void> {
    struct Finish {
      std::shared_ptr<QPromise<void>> done;
      ~Finish() { done->finish(); }
    } finish{std::move(done)};
    QCoro::Task<bool> sending = groups._sendDurably(std::move(to), std::move(p));
    co_await std::move(sending);
  }(*this, std::move(to), std::move(mirror), std::move(atRest)),
                           QStringLiteral("[Grupo P2P] Falha ao repassar a mudança: "));
}

}  // namespace brindamel

namespace brindamel {

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupInviteReceived(QString sender, Json payload, qint64 sentAtMs) {
  _service.groupsPart()._handleGroupInviteReceived(sender, payload, sentAtMs);
  co_return;
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupActionReceived(QString sender, Json payload,
                                                                      std::optional<QString> newGroupKey,
                                                                      qint64 sentAtMs) {
  _service.groupsPart()._handleGroupActionReceived(sender, payload, newGroupKey, sentAtMs);
  co_return;
}

}  // namespace brindamel
