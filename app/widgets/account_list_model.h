// AccountListModel: the accounts of this device for the account switcher, one row per profile
// in registry order. The current account shows the running service's live name, picture and
// key; rows change in place by profile id (never a reset), so a list that is open keeps its
// position while names, unread counts and the busy flag change.
#pragma once

#include "services/key_vault/profile_registry.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace brindamel {

class AccountManager;
class AccountWatch;

// What the list is made of at one moment.
struct AccountListSnapshot {
  // The running service's values for the current profile; each replaces the stored one.
  struct Live {
    QString name;
    std::optional<QString> avatarBase64;
    std::optional<QString> accountId;  // none while the identity is not loaded
  };
  std::vector<ProfileEntry> profiles;
  QString currentId;
  std::optional<Live> live;
  bool busy = false;
  bool canAddMore = false;

  static AccountListSnapshot of(AccountManager& manager);
};

class AccountListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool canAddMore READ canAddMore NOTIFY stateChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(int count READ count NOTIFY stateChanged)

 public:
  enum Role {
    ProfileIdRole = Qt::UserRole + 1,
    TitleRole,       // the name, or "Conta nova" when it is empty
    AvatarNameRole,  // the name for the avatar's letter, "?" when it is empty
    AvatarRole,      // the picture as base64, or empty
    AccountIdRole,
    ShortIdRole,     // the key shortened for display; empty without a key
    IsCurrentRole,
    UnreadTextRole,  // "" for none and for the current account, the count, or "99+"
    TappableRole,    // not the current account and no switch or add running
  };
  Q_ENUM(Role)

  // Follows AccountManager::instance() (the switcher sheet and the settings page).
  explicit AccountListModel(QObject* parent = nullptr);
  // Follows `manager`.
  explicit AccountListModel(AccountManager& manager, QObject* parent = nullptr);
  // Follows nothing; tests feed it with setSnapshot().
  struct Detached {};
  AccountListModel(Detached, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool canAddMore() const { return _canAddMore; }
  bool busy() const { return _busy; }
  int count() const { return int(_rows.size()); }

  // Brings the rows to `snapshot` with the fewest inserts, moves, changes and removals.
  void setSnapshot(const AccountListSnapshot& snapshot);

  // Shown for an unread count on a row: "" below 1, "99+" from 100.
  static QString unreadText(qint64 unread);

 signals:
  void stateChanged();

 private:
  struct Row {
    QString profileId;
    QString name;
    QString avatar;
    QString accountId;
    bool isCurrent = false;
    qint64 unread = 0;
    bool tappable = false;
    bool operator==(const Row&) const = default;
  };
  static std::vector<Row> _rowsOf(const AccountListSnapshot& snapshot);

  std::vector<Row> _rows;
  bool _canAddMore = false;
  bool _busy = false;
  QPointer<AccountWatch> _watch;
};

}  // namespace brindamel
