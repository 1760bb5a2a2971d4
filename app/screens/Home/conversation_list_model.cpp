#include "screens/Home/conversation_list_model.h"

#include "screens/Home/home_dates.h"

namespace brindamel {
namespace {

QString statusName(MessageStatus status) {
  switch (status) {
    case MessageStatus::pending: return QStringLiteral("pending");
    case MessageStatus::sent: return QStringLiteral("sent");
    case MessageStatus::delivered: return QStringLiteral("delivered");
    case MessageStatus::read: return QStringLiteral("read");
  }
  return {};
}

}  // namespace

ConversationListModel::ConversationListModel(QObject* parent) : KeyedListModel(parent) {
  connect(this, &QAbstractItemModel::rowsInserted, this, &ConversationListModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &ConversationListModel::countChanged);
}

ConversationRow ConversationListModel::rowFor(const Conversation& conversation, bool muted, bool online,
                                              QHash<qint64, QString>* timeTexts) {
  ConversationRow row;
  row.key = conversation.id;
  row.name = conversation.name;
  row.peer = conversation.peer;
  row.saved = conversation.isSavedMessages();
  row.isGroup = conversation.isGroup;
  row.groupId = conversation.isGroup ? conversation.groupId.value_or(QString()) : QString();
  row.avatar = conversation.avatarBase64.value_or(QString());
  row.pinned = conversation.isPinned;
  row.muted = muted;
  const bool oneToOne = !row.saved && !row.isGroup;
  row.online = oneToOne && online;
  for (const Message& message : conversation.messages) {
    if (!message.isMine && message.status != MessageStatus::read) ++row.unread;
  }
  const Message* last = conversation.lastMessage();
  row.hasMessages = last != nullptr;
  if (!last) {
    row.preview = row.saved ? QStringLiteral("Anotações só suas")
                : row.isGroup ? QStringLiteral("Grupo criado • Toque para conversar")
                              : QStringLiteral("Sem mensagens");
    return row;
  }
  const qint64 atMs = toMillis(last->timestamp);
  if (timeTexts) {
    auto cached = timeTexts->constFind(atMs);
    if (cached == timeTexts->constEnd()) cached = timeTexts->insert(atMs, home_dates::timeOfDay(atMs));
    row.timeText = *cached;
  } else {
    row.timeText = home_dates::timeOfDay(atMs);
  }
  if (last->isMine && !row.saved) row.statusMark = statusName(last->status);
  const QString preview = last->previewText();
  if (!row.isGroup) {
    row.preview = preview;
  } else if (last->isMine) {
    row.preview = QStringLiteral("Você: ") + preview;
  } else {
    const QString sender = last->senderDisplayName.value_or(QString());
    row.preview = sender.isEmpty() ? preview : sender + QStringLiteral(": ") + preview;
  }
  return row;
}

QList<const Conversation*> ConversationListModel::filter(const QList<const Conversation*>& conversations,
                                                         const QString& query) {
  if (query.isEmpty()) return conversations;
  QList<const Conversation*> kept;
  for (const Conversation* conversation : conversations) {
    bool match = conversation->name.toLower().contains(query) || conversation->peer.toLower().contains(query);
    for (auto it = conversation->messages.begin(); !match && it != conversation->messages.end(); ++it) {
      match = it->content.contains(query, Qt::CaseInsensitive);
    }
    if (match) kept.append(conversation);
  }
  return kept;
}

void ConversationListModel::setSource(HomeSource* source) {
  if (source == _source) return;
  disconnect(_connection);
  _source = source;
  if (source) _connection = connect(source, &HomeSource::changed, this, &ConversationListModel::refresh);
  emit sourceChanged();
  refresh();
}

void ConversationListModel::setQuery(const QString& query) {
  const QString normalized = query.trimmed().toLower();
  if (normalized == _query) return;
  _query = normalized;
  emit queryChanged();
  refresh();
}

void ConversationListModel::refresh() {
  QList<ConversationRow> next;
  if (_source) {
    if (_timeTexts.size() > 8192) _timeTexts.clear();
    const QList<const Conversation*> kept = filter(_source->conversationRefs(), _query);
    next.reserve(kept.size());
    for (const Conversation* conversation : kept) {
      const bool oneToOne = !conversation->isSavedMessages() && !conversation->isGroup;
      next.append(rowFor(*conversation, _source->isMuted(conversation->id),
                         oneToOne && _source->isOnline(conversation->peer), &_timeTexts));
    }
  }
  applyRows(std::move(next));
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const ConversationRow& row = rows().at(index.row());
  switch (role) {
    case KeyRole: return row.key;
    case NameRole: return row.name;
    case PeerRole: return row.peer;
    case GroupIdRole: return row.groupId;
    case AvatarRole: return row.avatar;
    case TimeRole: return row.timeText;
    case PreviewRole: return row.preview;
    case StatusRole: return row.statusMark;
    case UnreadRole: return row.unread;
    case HasMessagesRole: return row.hasMessages;
    case SavedRole: return row.saved;
    case GroupRole: return row.isGroup;
    case PinnedRole: return row.pinned;
    case MutedRole: return row.muted;
    case OnlineRole: return row.online;
    case Qt::DisplayRole: return row.name;
    default: return {};
  }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const {
  return {{KeyRole, "key"},         {NameRole, "name"},         {PeerRole, "peer"},
          {GroupIdRole, "groupId"}, {AvatarRole, "avatar"},     {TimeRole, "timeText"},
          {PreviewRole, "preview"}, {StatusRole, "statusMark"}, {UnreadRole, "unread"},
          {HasMessagesRole, "hasMessages"}, {SavedRole, "saved"}, {GroupRole, "isGroup"},
          {PinnedRole, "pinned"},   {MutedRole, "muted"},       {OnlineRole, "online"}};
}

}  // namespace brindamel
