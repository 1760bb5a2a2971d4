#include "screens/Requests/request_models.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_requests.h"

namespace brindamel {

void ServiceListModel::setService(BrindamelService* service) {
  disconnect(_serviceConnection);
  _service = service;
  if (service) _serviceConnection = connect(service, &BrindamelService::changed, this, [this] { refresh(); });
  refresh();
}

void ServiceListModel::componentComplete() {
  if (!_service) setService(AccountManager::instance().running());
}

QVariant MessageRequestsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const Row& row = _rows[index.row()];
  switch (role) {
    case KeyRole: return row.key;
    case NameRole: return row.name;
    case CountTextRole: return row.countText;
    case TimeTextRole: return row.timeText;
    default: return {};
  }
}

QHash<int, QByteArray> MessageRequestsModel::roleNames() const {
  return {{KeyRole, "conversationKey"}, {NameRole, "name"}, {CountTextRole, "countText"}, {TimeTextRole, "timeText"}};
}

QString MessageRequestsModel::entrySubtitle() const {
  if (_rows.size() == 1) return QStringLiteral("1 pessoa que não está nos seus contatos");
  return QStringLiteral("%1 pessoas que não estão nos seus contatos").arg(_rows.size());
}

void MessageRequestsModel::refresh() {
  QList<Row> rows;
  if (_service) {
    for (const Conversation& conversation : _service->requests().messageRequests()) {
      qsizetype theirs = 0;
      for (const Message& message : conversation.messages) theirs += message.isMine ? 0 : 1;
      const Message* last = conversation.lastMessage();
      rows.append(Row{conversation.id, conversation.name,
                      theirs == 1 ? QStringLiteral("1 mensagem") : QStringLiteral("%1 mensagens").arg(theirs),
                      last ? toQDateTime(last->timestamp).toLocalTime().toString(QStringLiteral("dd/MM HH:mm"))
                           : QString()});
    }
  }
  const bool countChanges = rows.size() != _rows.size();
  beginResetModel();
  _rows = std::move(rows);
  endResetModel();
  if (countChanges) emit countChanged();
}

QVariant BlockedAccountsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const Row& row = _rows[index.row()];
  switch (role) {
    case AccountRole: return row.account;
    case NameRole: return row.name;
    default: return {};
  }
}

QHash<int, QByteArray> BlockedAccountsModel::roleNames() const {
  return {{AccountRole, "account"}, {NameRole, "name"}};
}

void BlockedAccountsModel::unblock(const QString& account) {
  if (_service) _service->requests().unblockAccount(account);
}

void BlockedAccountsModel::refresh() {
  QList<Row> rows;
  if (_service) {
    for (const BlockedAccount& blocked : _service->requests().blockedAccounts()) {
      rows.append(Row{blocked.account, blocked.name});
    }
  }
  const bool countChanges = rows.size() != _rows.size();
  beginResetModel();
  _rows = std::move(rows);
  endResetModel();
  if (countChanges) emit countChanged();
}

}  // namespace brindamel
