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
#include "utils/local_id.h"

#include <algorithm>

#include <QDebug>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <limits>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

const QString kGroupPrefix = QString::fromUtf16(kGroupConversationPrefix);

bool isGroupKey(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
  return pattern.match(text).hasMatch();
}

Json keysJson(const QStringList& keys) {
  Json list = Json::array();
  for (const QString& key : keys) list.push_back(toUtf8(key));
  return list;
}

QStringList textList(const Json& payload, const char* key) {
  QStringList list;
  const Json* value = json::find(payload, key);
  if (!value || !value->is_array()) return list;
  for (const Json& item : *value) {
    if (item.is_string()) list.append(fromUtf8(item.get<std::string>()));
  }
  return list;
}

}  // namespace

QString BrindamelServiceGroups::_generateRandomHexKey(int bytes) {
  QByteArray data(bytes, Qt::Uninitialized);
  for (int i = 0; i < bytes; ++i) data[i] = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(data.toHex());
}

void BrindamelServiceGroups::_addSystemMessage(const QString& groupId, const QString& text, const QString& prefix,
                                               bool mine) {
  auto conversation = _service.conversationsByKey.find(kGroupPrefix + groupId);
  if (conversation == _service.conversationsByKey.end()) return;
  conversation->messages.emplace_back(newLocalId(prefix), QStringLiteral("system"), kGroupPrefix + groupId, text,
                                      fromMillis(_service.nowMs()), mine, MessageStatus::read);
  // What a system message tells (a name, a picture, a member) shows on the conversation's row too.
  _service._change().insertMessage(conversation.key(), conversation->messages.back().id);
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
  return _service.messaging()._getPeerName(account, carried);
}

void BrindamelServiceGroups::_send(const QString& account, Json packet) {
  _service.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
    co_await road._sendSecure(to, p);
  }(_service.protocol(), account, std::move(packet)), QString());
}

QCoro::Task<void> BrindamelServiceGroups::_sendDurably(QStringList accounts, Json packet) {
  // All started before the first wait, so every copy is queued by the time this first suspends.
  std::vector<QCoro::Task<void>> queueing;
  for (const QString& account : std::as_const(accounts)) {
    queueing.push_back(_service.protocol()._sendSecureDurably(account, packet));
  }
  // Each ends by itself once the service is gone; none is left unawaited.
  for (QCoro::Task<void>& task : queueing) co_await std::move(task);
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

QCoro::Task<void> BrindamelServiceGroups::_saveGroups() {
  auto save = _service.persistence()._saveGroups();
  co_await std::move(save);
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
  Json payload = Json{{"group_id", toUtf8(group.id)},
                      {"name", toUtf8(group.name)},
                      {"creator_pubkey", toUtf8(group.creatorPubkey)},
                      {"creator_public_id", toUtf8(me)},
                      {"admin_pubkeys", keysJson(group.adminPubkeys)},
                      {"member_pubkeys", keysJson(group.memberPubkeys)},
                      {"epoch", group.epoch},
                      {"group_key", toUtf8(group.groupKeyHex)}};
  if (group.creatorProof) GroupCreation::addToInvite(payload, *group.creatorProof);
  return payload;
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
  group.name = name;
  group.memberPubkeys = QStringList{me} + others;
  group.adminPubkeys = {me};
  group.creatorPubkey = me;
  group.epoch = 1;
  group.createdAt = fromMillis(s.nowMs());
  group.imageBase64 = imageBase64;
  s.groupsById.insert(group.id, group);
  auto save = _saveGroups();
  co_await std::move(save);
  if (!alive) co_return std::nullopt;

  s.persistence()._ensureGroupConversation(group);
  _addSystemMessage(group.id, QStringLiteral("Você criou o grupo \"") + name + QStringLiteral("\"."));
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();

  Json payload = _invitePayload(group, me);
  Json ordered = Json{{"group_id", payload["group_id"]},
                      {"name", payload["name"]},
                      {"image_b64", imageBase64 ? Json(toUtf8(*imageBase64)) : Json(nullptr)}};
  for (const char* key : {"creator_pubkey", "creator_public_id", "admin_pubkeys", "member_pubkeys", "epoch", "group_key",
                          "creator_salt", "creator_sig"}) {
    ordered[key] = payload[key];
  }
  s.protocol().groupDirectory().addTo(ordered, group);
  const Json packet = Json{{"type", "group_invite"}, {"payload", ordered}};
  // Stored before the group is reported made: a restart right after must not lose them.
  QStringList invited = others;
  invited.append(me);
  for (const QString& key : std::as_const(invited)) {
    QCoro::Task<void> queueing = s.protocol()._sendSecureDurably(key, packet);
    co_await std::move(queueing);
    if (!alive) co_return std::nullopt;
  }
  co_return group;
}

QCoro::Task<bool> BrindamelServiceGroups::addGroupMember(QString groupId, QString account) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!_isAdminHere(groupId)) co_return false;
  Group group = s.groupsById.value(groupId);
  if (group.isMember(account)) co_return true;
  // Signed before anything changes: a failed signature must leave the group as it was.
  GroupAction action = _action(group, QStringLiteral("add_member"), account, group.epoch);
  const std::optional<QString> signature = _sign(action);
  if (!signature) co_return false;
  action.signature = *signature;

  s.groupsById[groupId].memberPubkeys.append(account);
  _addedAtEpoch[groupId][account] = group.epoch;
  _departed[groupId].remove(account);
  _storeMembership(groupId);
  auto save = _saveGroups();
  co_await std::move(save);
  if (!alive) co_return false;
  const Group updated = s.groupsById.value(groupId);
  _addSystemMessage(groupId, QStringLiteral("➕ ") + _memberName(groupId, account) + QStringLiteral(" foi adicionado ao grupo."));
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();

  // Stored before the addition is reported done: a restart right after must not lose it.
  Json invite = _invitePayload(updated, s.accountKey());
  s.protocol().groupDirectory().addTo(invite, updated);
  QCoro::Task<void> queueing = s.protocol()._sendSecureDurably(account, Json{{"type", "group_invite"}, {"payload", invite}});
  co_await std::move(queueing);
  if (!alive) co_return false;
  QStringList others = updated.memberPubkeys;
  others.removeAll(account);
  Json added = Json{{"type", "group_action"}, {"payload", action.toJson()}};
  s.protocol().groupDirectory().addTo(added, updated, {account});
  QCoro::Task<void> telling = _sendDurably(others, added);
  co_await std::move(telling);
  co_return !alive.isNull();
}

QCoro::Task<bool> BrindamelServiceGroups::kickGroupMember(QString groupId, QString account) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!_isAdminHere(groupId)) co_return false;
  const Group group = s.groupsById.value(groupId);
  const QString newKey = _generateRandomHexKey(32);
  QStringList recipients;
  for (const QString& member : group.memberPubkeys) {
    if (member != account) recipients.append(member);
  }
  GroupAction action = _action(group, QStringLiteral("kick_member"), account, group.epoch + 1);
  action.newKeys = std::map<QString, QString>{};
  const std::optional<QString> signature = _sign(action);
  if (!signature) co_return false;
  action.signature = *signature;

  Group& stored = s.groupsById[groupId];
  stored.groupKeyHex = newKey;
  stored.epoch = group.epoch + 1;
  stored.memberPubkeys.removeAll(account);
  stored.adminPubkeys.removeAll(account);
  _groupKeyReplaced(groupId, group.groupKeyHex);
  auto save = _saveGroups();
  co_await std::move(save);
  if (!alive) co_return false;
  _addSystemMessage(groupId, QStringLiteral("Você removeu ") + _memberName(groupId, account) + QStringLiteral(" do grupo."));
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();

  // Stored before the removal is reported done: the members must learn the new key, and the
  // removed member that it is out, even when this program stops right after.
  const Json payload = action.toJson();
  QCoro::Task<void> rekeying =
      _sendDurably(recipients, Json{{"type", "group_action"}, {"payload", payload}, {"new_group_key", toUtf8(newKey)}});
  co_await std::move(rekeying);
  if (!alive) co_return false;
  QCoro::Task<void> telling = _sendDurably({account}, Json{{"type", "group_action"}, {"payload", payload}});
  co_await std::move(telling);
  co_return !alive.isNull();
}

QCoro::Task<bool> BrindamelServiceGroups::promoteGroupAdmin(QString groupId, QString account) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!_isAdminHere(groupId)) co_return false;
  const Group group = s.groupsById.value(groupId);
  if (group.isAdmin(account)) co_return true;
  if (!group.isMember(account)) co_return false;
  GroupAction action = _action(group, QStringLiteral("promote_admin"), account, group.epoch);
  const std::optional<QString> signature = _sign(action);
  if (!signature) co_return false;
  action.signature = *signature;

  s.groupsById[groupId].adminPubkeys.append(account);
  auto save = _saveGroups();
  co_await std::move(save);
  if (!alive) co_return false;
  _addSystemMessage(groupId, QStringLiteral("👑 ") + _memberName(groupId, account) +
                                 QStringLiteral(" foi promovido a administrador do grupo."));
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();
  QCoro::Task<void> telling = _sendDurably(group.memberPubkeys, Json{{"type", "group_action"}, {"payload", action.toJson()}});
  co_await std::move(telling);
  co_return !alive.isNull();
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
  const std::optional<QString> signature = _sign(action);
  if (!signature) co_return false;
  action.signature = *signature;

  Group& stored = s.groupsById[groupId];
  auto conversation = s.conversationsByKey.find(kGroupPrefix + groupId);
  const bool hasConversation = conversation != s.conversationsByKey.end();
  if (name != group.name) {
    stored.name = name;
    if (hasConversation) {
      conversation->name = name;
      _addSystemMessage(groupId, QStringLiteral("✏️ Você alterou o nome do grupo para \"") + name + QStringLiteral("\"."),
                        QStringLiteral("sys_name"), /*mine=*/true);
    }
  }
  if (newImageBase64 && newImageBase64 != group.imageBase64) {
    stored.imageBase64 = newImageBase64;
    if (hasConversation) {
      conversation->avatarBase64 = newImageBase64;
      _addSystemMessage(groupId, QStringLiteral("🖼️ Você alterou a imagem do grupo."), QStringLiteral("sys_img"),
                        /*mine=*/true);
    }
  }
  auto saveGroups = _saveGroups();
  co_await std::move(saveGroups);
  if (!alive) co_return false;
  auto saveMessages = s.persistence()._saveMessages();
  co_await std::move(saveMessages);
  if (!alive) co_return false;
  s._change().groups = true;
  s._notify();
  QCoro::Task<void> telling = _sendDurably(s.groupsById.value(groupId).memberPubkeys,
                                           Json{{"type", "group_action"}, {"payload", action.toJson()}});
  co_await std::move(telling);
  co_return !alive.isNull();
}

QCoro::Task<void> BrindamelServiceGroups::leaveGroup(QString groupId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.groupsById.contains(groupId)) co_return;
  const QString me = s.accountKey();
  const Group group = s.groupsById.value(groupId);
  // Removed or gone already: the members were told then. A notice now would go by a stale list
  // and could undo, at those who have me again, an addition still on its way to me.
  if (group.isKicked) co_return;
  QStringList others = group.memberPubkeys;
  others.removeAll(me);
  auto leave = _applyLeaveGroup(groupId);
  co_await std::move(leave);
  if (!alive) co_return;
  s.runInBackground([](BrindamelServicePersistence& p, QString kind, Json data) -> QCoro::Task<void> {
    co_await p._syncToMyDevices(kind, data);
  }(s.persistence(), QStringLiteral("group_left"), Json{{"group_id", toUtf8(groupId)}}), QString());
  GroupAction action = _action(group, QStringLiteral("leave_group"), me, group.epoch);
  const std::optional<QString> signature = _sign(action);
  if (!signature) co_return;
  action.signature = *signature;
  QCoro::Task<void> telling = _sendDurably(others, Json{{"type", "group_action"}, {"payload", action.toJson()}});
  co_await std::move(telling);
}

void BrindamelServiceGroups::_storeMembership(const QString& groupId) {
  BrindamelService& s = _service;
  if (!s.repository || !s._sessionActive()) return;
  Json added = Json::object();
  const QMap<QString, qint64> epochs = _addedAtEpoch.value(groupId);
  for (auto it = epochs.cbegin(); it != epochs.cend(); ++it) added[toUtf8(it.key())] = it.value();
  Json departed = Json::array();
  for (const QString& member : _departed.value(groupId)) departed.push_back(toUtf8(member));
  const QString value = toJsonText(Json{{"added", added}, {"departed", departed}});
  s.runInBackground(s.repository->ratchetStore()->write(kMembershipPrefix + groupId, value),
                    QStringLiteral("[Grupo P2P] Falha ao guardar os membros: "));
}

QCoro::Task<void> BrindamelServiceGroups::_loadMembership() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.repository) co_return;
  const std::shared_ptr<RatchetStore> store = s.repository->ratchetStore();
  const QMap<QString, QString> stored = co_await store->readAllWithPrefix(kMembershipPrefix);
  // The service, and this part with it, can go while the read runs (an account switch).
  if (!alive) co_return;
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    const QString groupId = it.key().mid(kMembershipPrefix.size());
    const std::optional<Json> record = parseJsonObject(it.value());
    if (!record) continue;
    if (const Json* added = json::find(*record, "added"); added && added->is_object()) {
      for (auto member = added->begin(); member != added->end(); ++member) {
        if (const std::optional<qint64> epoch = json::integerValue(member.value())) {
          _addedAtEpoch[groupId][fromUtf8(member.key())] = *epoch;
        }
      }
    }
    if (const Json* departed = json::find(*record, "departed"); departed && departed->is_array()) {
      for (const Json& member : *departed) {
        if (member.is_string()) _departed[groupId].insert(fromUtf8(member.get_ref<const std::string&>()));
      }
    }
  }
}

void BrindamelServiceGroups::_applyDeparture(Group& group, const QString& member, bool own) {
  group.memberPubkeys.removeAll(member);
  group.adminPubkeys.removeAll(member);
  if (own) {
    _departed[group.id].insert(member);
    _storeMembership(group.id);
  }
  _addSystemMessage(group.id, QStringLiteral("👋 ") + _memberName(group.id, member) + QStringLiteral(" saiu do grupo."));
}

bool BrindamelServiceGroups::_settleDeparturesAhead(Group& group) {
  const auto ahead = _departuresAhead.find(group.id);
  if (ahead == _departuresAhead.end()) return false;
  bool any = false;
  for (auto it = ahead->begin(); it != ahead->end();) {
    if (it.value() <= group.epoch && group.isMember(it.key())) {
      _applyDeparture(group, it.key(), true);
      any = true;
      it = ahead->erase(it);
    } else {
      ++it;
    }
  }
  return any;
}

void BrindamelServiceGroups::_tellOfMyDeparture(const Group& group, const QString& account, qint64 epoch) {
  // Signed at the epoch of the addition: the newcomer's invitation holds that epoch, and a
  // departure older than what it holds would be passed over as already in it.
  GroupAction action = _action(group, QStringLiteral("leave_group"), _service.accountKey(), epoch);
  const std::optional<QString> signature = _sign(action);
  if (!signature) return;
  action.signature = *signature;
  log(QStringLiteral("[Grupo P2P] Avisando ") + account + QStringLiteral(" da minha saída do grupo ") + group.id);
  _service.runInBackground(_sendDurably({account}, Json{{"type", "group_action"}, {"payload", action.toJson()}}), QString());
}

QCoro::Task<void> BrindamelServiceGroups::_applyLeaveGroup(QString groupId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity) co_return;
  auto group = s.groupsById.find(groupId);
  if (group == s.groupsById.end() || group->isKicked) co_return;
  group->memberPubkeys.removeAll(s.accountKey());
  group->adminPubkeys.removeAll(s.accountKey());
  group->isKicked = true;
  _dropWaiting(groupId);
  auto save = _saveGroups();
  co_await std::move(save);
  if (!alive) co_return;
  _addSystemMessage(groupId, QStringLiteral("Você saiu deste grupo."));
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();
}

// ---------------------------------------------------------------------------------------------
// What other members changed

void BrindamelServiceGroups::_handleGroupInviteReceived(const QString& sender, const Json& payload) {
  BrindamelService& s = _service;
  if (!s.identity) return;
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
  if (decision == GroupInviteDecision::reject && known && known->creatorProof && sender == known->creatorPubkey &&
      !known->isAdmin(sender)) {
    // The proven creator sets right a copy that someone else handed me first with the creator
    // cut out of its admins (his own key and admins under the creator's id): it is judged as if
    // the creator were the only admin of my copy. Where the creator is an admin, the usual
    // rules hold.
    Group asTheCreatorKnowsIt = *known;
    asTheCreatorKnowsIt.adminPubkeys = {sender};
    asTheCreatorKnowsIt.epoch = std::numeric_limits<qint64>::min();
    decision = GroupInvitePolicy::evaluate(&asTheCreatorKnowsIt, me, payload, sender, isContact);
  }
  if (decision == GroupInviteDecision::reject) {
    refuse();
    return;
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
  group.adminPubkeys = textList(payload, "admin_pubkeys");
  group.memberPubkeys = textList(payload, "member_pubkeys");
  if (known && known->isKicked && _departed.contains(groupId)) {
    // Out of the group until now, I heard of none of its additions meanwhile: a member I saw
    // leave may be back. The admin's list stands; one it still names wrongly tells me itself
    // when this addition of mine reaches it.
    _departed.remove(groupId);
    _storeMembership(groupId);
  }
  for (const QString& gone : _departed.value(groupId)) {
    if (gone == me) continue;
    group.adminPubkeys.removeAll(gone);
    group.memberPubkeys.removeAll(gone);
  }
  group.epoch = json::lenientInteger(payload, "epoch", 1);
  if (known) group.creatorPubkey = known->creatorPubkey;
  else if (!invitedCreator.isEmpty()) group.creatorPubkey = invitedCreator;
  else group.creatorPubkey = sender;
  if (known && known->creatorProof) group.creatorProof = known->creatorProof;
  else if (proven) group.creatorProof = proof;
  group.createdAt = known ? known->createdAt : fromMillis(s.nowMs());
  group.isKicked = false;
  s.groupsById.insert(groupId, group);
  // Seen with the group it set: handled again after a kill before its acknowledgement, it would
  // undo what I did since (a departure would be taken back).
  s.runInBackground(s.persistence()._saveGroups(s.protocol()._envelopeAwaitingAcknowledgement()), QString());

  const QString conversationKey = kGroupPrefix + groupId;
  const QString senderName = _memberName(groupId, sender);
  if (!s.conversationsByKey.contains(conversationKey)) {
    s.persistence()._ensureGroupConversation(group);
    _addSystemMessage(groupId, senderName + QStringLiteral(" adicionou você ao grupo \"") + group.name + QStringLiteral("\"."));
  } else {
    Conversation& conversation = s.conversationsByKey[conversationKey];
    conversation.name = group.name;
    conversation.avatarBase64 = group.imageBase64;
    s._change().touchConversation(conversationKey);
    if (known && known->isKicked && sender != me) {
      _addSystemMessage(groupId, senderName + QStringLiteral(" adicionou você de novo ao grupo."));
    }
  }
  _saveMessagesLater();
  s._change().groups = true;
  s._notify();
  if (known && known->groupKeyHex != group.groupKeyHex) _groupKeyReplaced(groupId, known->groupKeyHex);
  _replayEarlyActions(groupId, group.epoch);
  if (auto held = s.groupsById.find(groupId); held != s.groupsById.end() && _settleDeparturesAhead(*held)) {
    s.runInBackground(s.persistence()._saveGroups(), QString());
    _saveMessagesLater();
    s._change().groups = true;
    s._notify();
  }
  // Last, so that they meet the members and key that the changes which came early left.
  _replayBeforeItsGroup(groupId);
}

void BrindamelServiceGroups::_keepEarlyAction(const QString& sender, const Json& payload,
                                              const std::optional<QString>& newGroupKey, qint64 epoch) {
  const QString groupId = fromUtf8(payload.value("groupId", std::string()));
  if (!_earlyGroupActions.contains(groupId) && _earlyGroupActions.size() >= kEarlyActionGroups) return;
  QList<EarlyGroupAction>& early = _earlyGroupActions[groupId];
  if (early.size() >= kEarlyGroupActions) early.removeFirst();
  early.append(EarlyGroupAction{sender, payload, newGroupKey, epoch});
}

void BrindamelServiceGroups::_replayEarlyActions(const QString& groupId, qint64 inviteEpoch) {
  QList<EarlyGroupAction> early = _earlyGroupActions.take(groupId);
  std::stable_sort(early.begin(), early.end(), [](const auto& x, const auto& y) { return x.epoch < y.epoch; });
  for (const EarlyGroupAction& a : std::as_const(early)) {
    // A removal carries the epoch it opens, every other change the one it was made in: what the
    // invitation already holds is not applied twice, and what came after it is.
    const bool removal = a.payload.value("action", std::string()) == "kick_member";
    if (removal ? a.epoch <= inviteEpoch : a.epoch < inviteEpoch) continue;
    _handleGroupActionReceived(a.sender, a.payload, a.newGroupKey);
  }
}

void BrindamelServiceGroups::_handleGroupActionReceived(const QString& sender, const Json& payload,
                                                        const std::optional<QString>& newGroupKey) {
  BrindamelService& s = _service;
  if (!s.identity) return;
  try {
    const GroupAction action = GroupAction::fromJson(payload);
    auto group = s.groupsById.find(action.groupId);
    if (group == s.groupsById.end()) {
      // Packets of different members take different ways: a change can overtake the invitation
      // that brings me the group. It is judged, like any other, once the group is here.
      if (action.actorPubkey == sender && s.bridge.verifySignature(action.actorPubkey, action.canonicalData(), action.signature)) {
        _keepEarlyAction(sender, payload, newGroupKey, action.epoch);
      }
      return;
    }
    const QString me = s.accountKey();
    const std::optional<QString>& target = action.targetPubkey;
    const bool ownDeparture = action.action == QLatin1String("leave_group") && action.actorPubkey == sender &&
                              target == sender && sender != me;
    if (ownDeparture && (!group->isMember(sender) || action.epoch > group->epoch)) {
      // A departure from a membership my copy has not reached yet (the addition, or the removal
      // that opened its epoch, is still on its way): it waits for the change that brings it.
      if (s.bridge.verifySignature(action.actorPubkey, action.canonicalData(), action.signature)) {
        QMap<QString, qint64>& ahead = _departuresAhead[action.groupId];
        if (ahead.contains(sender) || ahead.size() < kEarlyGroupActions) {
          ahead[sender] = std::max<qint64>(ahead.value(sender, action.epoch), action.epoch);
        }
      }
      return;
    }
    const bool selfLeave = ownDeparture && group->isMember(sender);
    if (!selfLeave && !group->isAdmin(action.actorPubkey)) {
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
    const QString& id = action.groupId;
    auto changed = [&] {
      s.runInBackground(s.persistence()._saveGroups(s.protocol()._envelopeAwaitingAcknowledgement()), QString());
      _saveMessagesLater();
      s._change().groups = true;
      s._notify();
    };
    if (action.action == QLatin1String("leave_group")) {
      if (!target || *target == me || !group->isMember(*target)) return;
      if (action.epoch < _addedAtEpoch.value(id).value(*target, std::numeric_limits<qint64>::min())) {
        // Signed before a removal and the addition after it: the member is here again.
        log(QStringLiteral("[Moderação Soberana] Saída anterior à nova adição de ") + *target + QStringLiteral(" ignorada"));
        return;
      }
      _applyDeparture(*group, *target, *target == sender);
      changed();
    } else if (action.action == QLatin1String("kick_member")) {
      if (!target) return;
      if (*target == me) {
        group->isKicked = true;
        _dropWaiting(id);
        _addSystemMessage(id, QStringLiteral("⚠️ Você foi removido deste grupo pelo administrador."));
        changed();
        return;
      }
      // A removal that arrives late must not bring back an older key.
      std::optional<QString> replacedKey;
      if (newGroupKey && isGroupKey(*newGroupKey) && action.epoch > group->epoch) {
        replacedKey = group->groupKeyHex;
        group->groupKeyHex = *newGroupKey;
        group->epoch = action.epoch;
        log(QStringLiteral("[Grupo P2P] Chave de grupo rotacionada com sucesso para Epoch ") +
            QString::number(action.epoch) + QStringLiteral("!"));
      }
      group->memberPubkeys.removeAll(*target);
      group->adminPubkeys.removeAll(*target);
      _addSystemMessage(id, _memberName(id, *target) + QStringLiteral(" foi removido do grupo."));
      _settleDeparturesAhead(*group);
      changed();
      if (replacedKey) _groupKeyReplaced(id, *replacedKey);
    } else if (action.action == QLatin1String("promote_admin")) {
      if (!target) return;
      if (!group->adminPubkeys.contains(*target)) group->adminPubkeys.append(*target);
      _addSystemMessage(id, QStringLiteral("👑 ") + _memberName(id, *target) + QStringLiteral(" foi promovido a administrador."));
      changed();
    } else if (action.action == QLatin1String("add_member")) {
      if (!target) return;
      if (!group->memberPubkeys.contains(*target)) {
        group->memberPubkeys.append(*target);
        _addedAtEpoch[id][*target] = action.epoch;
      }
      _departed[id].remove(*target);
      _storeMembership(id);
      _addSystemMessage(id, QStringLiteral("➕ ") + _memberName(id, *target) + QStringLiteral(" foi adicionado ao grupo."));
      // The member's own departure came first but was signed in this membership or a later one.
      if (const std::optional<qint64> left = _departuresAhead[id].contains(*target)
                                                 ? std::optional<qint64>(_departuresAhead[id].take(*target))
                                                 : std::nullopt;
          left && *left >= action.epoch) {
        _applyDeparture(*group, *target, true);
      }
      changed();
      // An admin who still lists me adds someone after I left or was removed: the newcomer's
      // copy comes from that list, and my departure went only to the members I knew of then.
      if (group->isKicked && *target != me) {
        _tellOfMyDeparture(*group, *target, std::max(group->epoch, action.epoch));
      }
    } else if (action.action == QLatin1String("update_info") || action.action == QLatin1String("update_name") ||
               action.action == QLatin1String("update_image")) {
      bool any = false;
      auto conversation = s.conversationsByKey.find(kGroupPrefix + id);
      const bool hasConversation = conversation != s.conversationsByKey.end();
      if (action.newName && !action.newName->isEmpty() && *action.newName != group->name) {
        group->name = *action.newName;
        if (hasConversation) {
          conversation->name = *action.newName;
          _addSystemMessage(id, QStringLiteral("✏️ Nome do grupo alterado para \"") + *action.newName + QStringLiteral("\"."));
        }
        any = true;
      }
      if (action.newImage && action.newImage != group->imageBase64) {
        group->imageBase64 = action.newImage;
        if (hasConversation) {
          conversation->avatarBase64 = action.newImage;
          _addSystemMessage(id, QStringLiteral("🖼️ Imagem do grupo alterada pelo administrador."), QStringLiteral("sys_img"));
        }
        any = true;
      }
      if (any) changed();
    }
  } catch (const std::exception& error) {
    log(QStringLiteral("[Moderação Soberana] Erro ao processar GroupAction: ") + errorText(error));
  }
}

}  // namespace brindamel

namespace brindamel {

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupInviteReceived(QString sender, Json payload) {
  _service.groupsPart()._handleGroupInviteReceived(sender, payload);
  co_return;
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupActionReceived(QString sender, Json payload,
                                                                      std::optional<QString> newGroupKey) {
  _service.groupsPart()._handleGroupActionReceived(sender, payload, newGroupKey);
  co_return;
}

}  // namespace brindamel
