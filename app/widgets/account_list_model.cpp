#include "widgets/account_list_model.h"

#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "widgets/account_keys.h"
#include "widgets/account_watch.h"

#include <algorithm>

namespace brindamel {

AccountListSnapshot AccountListSnapshot::of(AccountManager& manager) {
  AccountListSnapshot snapshot;
  snapshot.profiles = manager.profiles();
  snapshot.currentId = ProfileScope::current();
  snapshot.busy = manager.busy();
  snapshot.canAddMore = manager.canAddMore();
  if (BrindamelService* service = manager.running()) {
    Live live;
    live.name = service->username;
    live.avatarBase64 = service->avatarBase64;
    if (service->identity) live.accountId = service->identity->publicId;
    snapshot.live = live;
  }
  return snapshot;
}

AccountListModel::AccountListModel(QObject* parent) : AccountListModel(AccountManager::instance(), parent) {}

AccountListModel::AccountListModel(AccountManager& manager, QObject* parent) : QAbstractListModel(parent) {
  _watch = new AccountWatch(manager, this);
  connect(_watch, &AccountWatch::changed, this, [this] { setSnapshot(AccountListSnapshot::of(_watch->manager())); });
  setSnapshot(AccountListSnapshot::of(_watch->manager()));
}

AccountListModel::AccountListModel(Detached, QObject* parent) : QAbstractListModel(parent) {}

int AccountListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_rows.size());
}

QHash<int, QByteArray> AccountListModel::roleNames() const {
  return {{ProfileIdRole, "profileId"},   {TitleRole, "title"},         {AvatarNameRole, "avatarName"},
          {AvatarRole, "avatar"},         {AccountIdRole, "accountId"}, {ShortIdRole, "shortId"},
          {IsCurrentRole, "isCurrent"},   {UnreadTextRole, "unreadText"}, {TappableRole, "tappable"}};
}

QString AccountListModel::unreadText(qint64 unread) {
  if (unread < 1) return QString();
  if (unread >= 100) return QStringLiteral("99+");
  return QString::number(unread);
}

QVariant AccountListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Row& row = _rows[size_t(index.row())];
  switch (role) {
    case ProfileIdRole: return row.profileId;
    case Qt::DisplayRole:
    case TitleRole: return row.name.isEmpty() ? QStringLiteral("Conta nova") : row.name;
    case AvatarNameRole: return row.name.isEmpty() ? QStringLiteral("?") : row.name;
    case AvatarRole: return row.avatar;
    case AccountIdRole: return row.accountId;
    case ShortIdRole: return AccountKeys::shortId(row.accountId);
    case IsCurrentRole: return row.isCurrent;
    case UnreadTextRole: return row.isCurrent ? QString() : unreadText(row.unread);
    case TappableRole: return row.tappable;
    default: return {};
  }
}

std::vector<AccountListModel::Row> AccountListModel::_rowsOf(const AccountListSnapshot& snapshot) {
  std::vector<Row> rows;
  rows.reserve(snapshot.profiles.size());
  for (const ProfileEntry& entry : snapshot.profiles) {
    Row row;
    row.profileId = entry.id;
    row.isCurrent = entry.id == snapshot.currentId;
    QString name = entry.name;
    QString accountId = entry.accountId;
    QString avatar = entry.avatarBase64.value_or(QString());
    if (row.isCurrent && snapshot.live) {
      name = snapshot.live->name;
      if (snapshot.live->accountId) accountId = *snapshot.live->accountId;
      if (snapshot.live->avatarBase64) avatar = *snapshot.live->avatarBase64;
    }
    row.name = name.trimmed();
    row.accountId = accountId;
    row.avatar = avatar;
    row.unread = entry.unread;
    row.tappable = !row.isCurrent && !snapshot.busy;
    rows.push_back(std::move(row));
  }
  return rows;
}

void AccountListModel::setSnapshot(const AccountListSnapshot& snapshot) {
  const std::vector<Row> target = _rowsOf(snapshot);
  const int countBefore = count();
  // Rows whose profile is gone leave first, from the end so the indexes stay valid.
  for (int i = int(_rows.size()) - 1; i >= 0; --i) {
    const bool kept = std::any_of(target.begin(), target.end(),
                                  [&](const Row& row) { return row.profileId == _rows[size_t(i)].profileId; });
    if (kept) continue;
    beginRemoveRows({}, i, i);
    _rows.erase(_rows.begin() + i);
    endRemoveRows();
  }
  for (int i = 0; i < int(target.size()); ++i) {
    const Row& wanted = target[size_t(i)];
    auto found = std::find_if(_rows.begin() + i, _rows.end(),
                              [&](const Row& row) { return row.profileId == wanted.profileId; });
    if (found == _rows.end()) {
      beginInsertRows({}, i, i);
      _rows.insert(_rows.begin() + i, wanted);
      endInsertRows();
      continue;
    }
    const int from = int(found - _rows.begin());
    if (from != i) {
      beginMoveRows({}, from, from, {}, i);
      Row moved = std::move(_rows[size_t(from)]);
      _rows.erase(_rows.begin() + from);
      _rows.insert(_rows.begin() + i, std::move(moved));
      endMoveRows();
    }
    if (!(_rows[size_t(i)] == wanted)) {
      _rows[size_t(i)] = wanted;
      emit dataChanged(index(i), index(i));
    }
  }
  const bool stateChanges = snapshot.canAddMore != _canAddMore || snapshot.busy != _busy || countBefore != count();
  _canAddMore = snapshot.canAddMore;
  _busy = snapshot.busy;
  if (stateChanges) emit stateChanged();
}

}  // namespace brindamel
