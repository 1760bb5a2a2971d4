// GroupDetailViewModel: the group page's values (header, standing, members in their order, the
// add-member candidates) read afresh whenever the service notifies, and the admin actions,
// whose refusals the page reports.
#pragma once

#include "models/contact.h"
#include "screens/Home/keyed_list_model.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class BrindamelService;
struct Group;

struct GroupMemberRow {
  QString key;  // the member's account key
  QString name;
  QString avatarName;  // the name the avatar's letter comes from
  QString avatarBase64;
  QString role;  // "Criador", "Admin" or empty
  bool isMe = false;
  bool isContact = false;
  bool online = false;
  bool canManage = false;
  bool canPromote = false;
  // The group's rules let me remove it: never an admin senior to me.
  bool canRemove = false;
  int rank = 3;
  bool operator==(const GroupMemberRow&) const = default;
};

// One row per listed member, in the page's order. A change of the group moves, adds, changes or
// removes rows one by one, so an open member menu stays open across the account's notices.
class GroupMemberListModel : public KeyedListModel<GroupMemberRow> {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using Member = GroupMemberRow;
  enum Roles { KeyRole = Qt::UserRole + 1, NameRole, AvatarRole, RoleRole, IsMeRole, IsContactRole, OnlineRole,
               CanManageRole, CanPromoteRole, AvatarNameRole, CanRemoveRole };

  using KeyedListModel::KeyedListModel;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return rowCount(); }
  void replace(QList<Member> rows);

 signals:
  void countChanged();
};

class GroupDetailViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY changed)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  Q_PROPERTY(bool exists READ exists NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString imageBase64 READ imageBase64 NOTIFY changed)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
  Q_PROPERTY(bool canAdminister READ canAdminister NOTIFY changed)
  Q_PROPERTY(bool isKicked READ isKicked NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool muted READ muted NOTIFY changed)
  Q_PROPERTY(bool hasConversation READ hasConversation NOTIFY changed)
  Q_PROPERTY(QString membersTitle READ membersTitle NOTIFY changed)
  Q_PROPERTY(bool showSearch READ showSearch NOTIFY changed)
  Q_PROPERTY(QString leaveMessage READ leaveMessage NOTIFY changed)
  Q_PROPERTY(QVariantList candidates READ candidates NOTIFY changed)
  Q_PROPERTY(GroupMemberListModel* members READ members CONSTANT)
  // The picture the edit dialog holds: the group's own until one is picked or removed there.
  Q_PROPERTY(QString editImageBase64 READ editImageBase64 NOTIFY changed)

 public:
  explicit GroupDetailViewModel(QObject* parent = nullptr);

  void setService(BrindamelService* service);

  QString groupId() const { return _groupId; }
  void setGroupId(const QString& id);
  QString searchText() const { return _searchText; }
  void setSearchText(const QString& text);
  bool exists() const { return _exists; }
  QString name() const { return _name; }
  QString imageBase64() const { return _imageBase64; }
  bool hasImage() const { return !_imageBase64.isEmpty(); }
  bool canAdminister() const { return _canAdminister; }
  bool isKicked() const { return _isKicked; }
  QString subtitle() const { return _subtitle; }
  QString statusText() const { return _statusText; }
  bool muted() const { return _muted; }
  bool hasConversation() const { return _hasConversation; }
  QString membersTitle() const { return _membersTitle; }
  bool showSearch() const { return _memberCount > 8; }
  QString leaveMessage() const;
  QVariantList candidates() const { return _candidates; }
  GroupMemberListModel* members() { return &_members; }
  QString conversationKey() const { return QStringLiteral("group_") + _groupId; }
  QString editImageBase64() const { return _stagedImage.value_or(_imageBase64); }

  Q_INVOKABLE void toggleMuted();
  Q_INVOKABLE void leave();
  Q_INVOKABLE void deleteFromDevice();
  Q_INVOKABLE void kick(const QString& accountKey, const QString& name);
  Q_INVOKABLE void promote(const QString& accountKey);
  Q_INVOKABLE void addMember(const QString& accountKey, const QString& name);
  // A blank or unchanged name sends nothing.
  Q_INVOKABLE void rename(const QString& text);
  // The empty text removes the photo.
  Q_INVOKABLE void setImage(const QString& base64);
  // The edit dialog: opened with the group's picture; a picture picked or removed there waits
  // for the save, which sends it with the name as one change; a cancel sends nothing.
  Q_INVOKABLE void beginEdit();
  Q_INVOKABLE void stageImage(const QString& base64);
  Q_INVOKABLE void saveEdit(const QString& name);
  Q_INVOKABLE void cancelEdit();

  void classBegin() override {}
  void componentComplete() override;

  // A member's shown name: my contact's name, else the name the member goes by in the group (its
  // own messages', else the one the group handed on) marked with "~", else "Peer " and the key's
  // first characters.
  static QString memberName(const QString& key, const std::optional<Contact>& contact, const QString& carriedName);

 signals:
  void changed();
  // A short notice for the bottom of the window; also shown there.
  void notice(const QString& text, bool failure);

 private:
  void _refresh();
  void _run(QCoro::Task<bool> task, QString successNotice);
  static QCoro::Task<void> _report(QPointer<GroupDetailViewModel> self, QCoro::Task<bool> task, QString successNotice);
  void _show(const QString& text, bool failure);

  QPointer<BrindamelService> _service;
  QMetaObject::Connection _serviceConnection;
  QMetaObject::Connection _presenceConnection;
  QString _groupId;
  QString _searchText;
  bool _exists = false;
  QString _name;
  QString _imageBase64;
  std::optional<QString> _stagedImage;
  bool _canAdminister = false;
  bool _isKicked = false;
  QString _subtitle;
  QString _statusText;
  bool _muted = false;
  bool _hasConversation = false;
  QString _membersTitle;
  int _memberCount = 0;
  QVariantList _candidates;
  GroupMemberListModel _members;
};

}  // namespace brindamel
