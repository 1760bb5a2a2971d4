#include "screens/Groups/group_detail_view_model.h"

#include "protocol/group_membership.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_group_directory.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "widgets/snack_bars.h"
#include "widgets/presence.h"
#include "models/shown_name.h"

#include <QCoro/QCoroTask>

#include <algorithm>

namespace brindamel {

namespace {
const QString kRefused = QStringLiteral("Não foi possível alterar o grupo.");

// The names the members' own group messages carried, the latest one each: a member who is not
// my contact is known by them alone.
QHash<QString, QString> carriedNames(const BrindamelService& service, const QString& conversationKey) {
  QHash<QString, QString> names;
  const auto conversation = service.conversationsByKey.constFind(conversationKey);
  if (conversation == service.conversationsByKey.cend()) return names;
  const auto& messages = conversation->messages;
  for (auto m = messages.crbegin(); m != messages.crend(); ++m) {
    if (m->isMine || !m->senderDisplayName || names.contains(m->senderId)) continue;
    const QString name = m->senderDisplayName->trimmed();
    if (!name.isEmpty()) names.insert(m->senderId, name);
  }
  return names;
}
}  // namespace

QString GroupDetailViewModel::memberName(const QString& key, const std::optional<Contact>& contact,
                                         const QString& carriedName) {
  return shownPersonName(contact, carriedName, QStringLiteral("Peer ") + key.left(6) + QStringLiteral("\u2026"), key);
}

QVariant GroupMemberListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows().size()) return {};
  const Member& m = rows()[index.row()];
  switch (role) {
    case KeyRole: return m.key;
    case NameRole: return m.name;
    case AvatarRole: return m.avatarBase64;
    case RoleRole: return m.role;
    case IsMeRole: return m.isMe;
    case IsContactRole: return m.isContact;
    case OnlineRole: return m.online;
    case CanManageRole: return m.canManage;
    case CanPromoteRole: return m.canPromote;
    case CanRemoveRole: return m.canRemove;
    case AvatarNameRole: return m.avatarName;
    default: return {};
  }
}

QHash<int, QByteArray> GroupMemberListModel::roleNames() const {
  return {{KeyRole, "accountKey"}, {NameRole, "name"}, {AvatarRole, "avatarBase64"}, {RoleRole, "role"},
          {IsMeRole, "isMe"}, {IsContactRole, "isContact"}, {OnlineRole, "online"}, {CanManageRole, "canManage"},
          {CanPromoteRole, "canPromote"}, {AvatarNameRole, "avatarName"},
          {CanRemoveRole, "canRemove"}};
}

void GroupMemberListModel::replace(QList<Member> next) {
  const int before = count();
  applyRows(std::move(next));
  if (before != count()) emit countChanged();
}

GroupDetailViewModel::GroupDetailViewModel(QObject* parent) : QObject(parent), _members(this) {}

void GroupDetailViewModel::setService(BrindamelService* service) {
  disconnect(_serviceConnection);
  disconnect(_presenceConnection);
  _service = service;
  if (service) {
    _serviceConnection = connect(service, &BrindamelService::changeNamed, this, [this](const ServiceChange& change) {
      // Members' names and presence, the group and its own conversation are what this page shows.
      const bool elsewhere = !change.everything && !change.contacts && !change.groups && !change.settings &&
                             !change.presence && !change.calls && change.seen.isEmpty() &&
                             !change.conversations.contains(conversationKey());
      if (!elsewhere) _refresh();
    });
    _presenceConnection = connect(&Presence::of(*service), &Presence::changed, this, &GroupDetailViewModel::_refresh);
  }
  _refresh();
}

void GroupDetailViewModel::componentComplete() {
  if (!_service) setService(AccountManager::instance().running());
}

void GroupDetailViewModel::setGroupId(const QString& id) {
  if (id == _groupId) return;
  _groupId = id;
  _refresh();
}

void GroupDetailViewModel::setSearchText(const QString& text) {
  if (text == _searchText) return;
  _searchText = text;
  _refresh();
}

QString GroupDetailViewModel::leaveMessage() const {
  return QStringLiteral("Você deixa de receber as mensagens de \"") + _name +
         QStringLiteral("\". Para voltar, um admin precisa adicionar você de novo.");
}

void GroupDetailViewModel::_refresh() {
  BrindamelService* service = _service.data();
  const std::optional<Group> group = service ? service->groupsPart().getGroup(_groupId) : std::nullopt;
  _exists = group.has_value();
  _candidates.clear();
  if (!group) {
    _members.replace({});
    _memberCount = 0;
    _canAdminister = false;
    emit changed();
    return;
  }
  const QString me = service->accountKey();
  _name = group->name;
  _imageBase64 = group->imageBase64.value_or(QString());
  _isKicked = group->isKicked;
  _canAdminister = !me.isEmpty() && group->isAdmin(me) && !group->isKicked;
  _memberCount = int(group->memberPubkeys.size());
  _membersTitle = _memberCount == 1 ? QStringLiteral("1 participante") : QStringLiteral("%1 participantes").arg(_memberCount);
  _subtitle = QStringLiteral("Grupo · ") + _membersTitle;
  _statusText = _isKicked ? QStringLiteral("Você foi removido deste grupo")
                          : QStringLiteral("Criado em ") + toQDateTime(group->createdAt).toLocalTime().toString(
                                                               QStringLiteral("dd/MM/yyyy"));
  _muted = service->notifications().isConversationMuted(conversationKey());
  // Asked in place: a copy would carry the whole history on every notice of the account.
  _hasConversation = std::as_const(service->conversationsByKey).contains(conversationKey());

  const QHash<QString, QString> carried = carriedNames(*service, conversationKey());
  // The admins are held most senior first.
  GroupRoster roster;
  roster.members = group->memberPubkeys;
  roster.admins = group->adminPubkeys;
  QList<GroupMemberListModel::Member> rows;
  const QString search = _searchText.trimmed().toLower();
  for (const QString& key : group->memberPubkeys) {
    GroupMemberListModel::Member m;
    m.key = key;
    m.isMe = key == me;
    const std::optional<Contact> contact = m.isMe ? std::nullopt : service->addressBook().getContact(key);
    m.isContact = contact.has_value();
    // A member who never wrote here is still known by the name the group handed on for it.
    QString carriedName = carried.value(key);
    if (!m.isMe && !contact && carriedName.trimmed().isEmpty()) {
      carriedName = service->protocol().groupDirectory().nameOf(_groupId, key).value_or(QString());
    }
    m.name = m.isMe ? QStringLiteral("Você") : memberName(key, contact, carriedName);
    // The own row reads "Você" but shows the own initial; a carried name's "~" is no letter.
    m.avatarName = m.isMe ? service->username : unmarkedName(m.name);
    if (!search.isEmpty() && !m.name.toLower().contains(search)) continue;
    m.rank = m.isMe ? 0 : group->isCreator(key) ? 1 : group->isAdmin(key) ? 2 : 3;
    m.role = group->isCreator(key) ? QStringLiteral("Criador")
             : group->isAdmin(key) ? QStringLiteral("Admin")
                                   : QString();
    m.avatarBase64 = m.isMe ? service->avatarBase64.value_or(QString())
                     : contact ? contact->avatarBase64.value_or(QString())
                               : QString();
    m.online = !m.isMe && Presence::of(*service).isOnline(key);
    const bool manageable = _canAdminister && !m.isMe && !group->isCreator(key);
    m.canPromote = manageable && !group->isAdmin(key);
    m.canRemove = manageable && roster.mayRemove(me, key);
    m.canManage = m.canPromote || m.canRemove;
    rows.append(std::move(m));
  }
  // Lower-cased names compare by UTF-16 code unit, as QString's ordering does.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.name.toLower() < b.name.toLower();
  });
  _members.replace(std::move(rows));

  QList<Contact> contacts = service->contacts();
  contacts.removeIf([&](const Contact& c) { return group->isMember(c.x25519PubkeyHex); });
  std::stable_sort(contacts.begin(), contacts.end(), [](const Contact& a, const Contact& b) {
    return a.displayName().toLower() < b.displayName().toLower();
  });
  for (const Contact& c : contacts) {
    _candidates.append(QVariantMap{{QStringLiteral("accountKey"), c.x25519PubkeyHex},
                                   {QStringLiteral("name"), c.displayName()},
                                   {QStringLiteral("avatarBase64"), c.avatarBase64.value_or(QString())}});
  }
  emit changed();
}

void GroupDetailViewModel::_show(const QString& text, bool failure) {
  SnackBars::instance().show(text, failure ? SnackBars::Failure : SnackBars::Neutral);
  emit notice(text, failure);
}

QCoro::Task<void> GroupDetailViewModel::_report(QPointer<GroupDetailViewModel> self, QCoro::Task<bool> task,
                                                QString successNotice) {
  bool done = false;
  try {
    done = co_await std::move(task);
  } catch (const std::exception&) {
    done = false;
  }
  if (!self) co_return;
  if (!done) {
    self->_show(kRefused, true);
  } else if (!successNotice.isEmpty()) {
    self->_show(successNotice, false);
  }
}

void GroupDetailViewModel::_run(QCoro::Task<bool> task, QString successNotice) {
  QCoro::connect(_report(QPointer<GroupDetailViewModel>(this), std::move(task), std::move(successNotice)), this,
                 [] {});
}

void GroupDetailViewModel::toggleMuted() {
  if (!_service) return;
  _service->runInBackground(_service->notifications().setConversationMuted(conversationKey(), !_muted), QString());
}

void GroupDetailViewModel::leave() {
  if (!_service) return;
  // The page closes at once: a refusal is told even when this view is gone by then.
  _service->runInBackground([](QCoro::Task<bool> leaving, QPointer<GroupDetailViewModel> self) -> QCoro::Task<void> {
    if (co_await std::move(leaving)) co_return;
    const QString refused = QStringLiteral("Não foi possível sair do grupo.");
    if (self) self->_show(refused, true);
    else SnackBars::instance().show(refused, SnackBars::Failure);
  }(_service->groupsPart().leaveGroup(_groupId), QPointer<GroupDetailViewModel>(this)), QString());
}

void GroupDetailViewModel::deleteFromDevice() {
  if (_service) _service->addressBook().deleteConversation(conversationKey());
}

void GroupDetailViewModel::kick(const QString& accountKey, const QString& name) {
  if (!_service) return;
  _run(_service->groupsPart().kickGroupMember(_groupId, accountKey), name + QStringLiteral(" foi removido do grupo."));
}

void GroupDetailViewModel::promote(const QString& accountKey) {
  if (!_service) return;
  _run(_service->groupsPart().promoteGroupAdmin(_groupId, accountKey), QString());
}

void GroupDetailViewModel::addMember(const QString& accountKey, const QString& name) {
  if (!_service) return;
  _run(_service->groupsPart().addGroupMember(_groupId, accountKey), name + QStringLiteral(" entrou no grupo."));
}

void GroupDetailViewModel::rename(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!_service || trimmed.isEmpty() || trimmed == _name) return;
  _run(_service->groupsPart().updateGroupInfo(_groupId, trimmed, std::nullopt), QString());
}

void GroupDetailViewModel::setImage(const QString& base64) {
  if (!_service) return;
  _run(_service->groupsPart().updateGroupInfo(_groupId, std::nullopt, base64), QString());
}

void GroupDetailViewModel::beginEdit() {
  _stagedImage.reset();
  emit changed();
}

void GroupDetailViewModel::stageImage(const QString& base64) {
  _stagedImage = base64;
  emit changed();
}

void GroupDetailViewModel::cancelEdit() { beginEdit(); }

void GroupDetailViewModel::saveEdit(const QString& text) {
  const QString trimmed = text.trimmed();
  std::optional<QString> name;
  if (!trimmed.isEmpty() && trimmed != _name) name = trimmed;
  std::optional<QString> image;
  if (_stagedImage && *_stagedImage != _imageBase64) image = _stagedImage;
  beginEdit();
  if (!_service || (!name && !image)) return;
  _run(_service->groupsPart().updateGroupInfo(_groupId, name, image), QString());
}

}  // namespace brindamel
