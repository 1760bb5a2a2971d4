#include "screens/Home/conversation_list_model.h"

#include "models/shown_name.h"
#include "screens/Home/home_dates.h"

#include <QStringMatcher>

#include <algorithm>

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
                                              QHash<qint64, QString>* timeTexts, std::optional<int> unread,
                                              const std::optional<Contact>& lastSender) {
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
  if (unread) {
    row.unread = *unread;
  } else {
    for (const Message& message : conversation.messages) {
      if (!message.isMine && message.status != MessageStatus::read) ++row.unread;
    }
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
  row.lastMs = atMs;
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
    const QString sender = shownPersonName(lastSender, last->senderDisplayName.value_or(QString()), QString(), last->senderId);
    row.preview = sender.isEmpty() ? preview : sender + QStringLiteral(": ") + preview;
  }
  return row;
}

bool ConversationListModel::matches(const Conversation& conversation, const QString& query) {
  if (query.isEmpty()) return true;
  if (conversation.name.contains(query, Qt::CaseInsensitive) || conversation.peer.contains(query, Qt::CaseInsensitive)) {
    return true;
  }
  // One searcher for every message: it prepares the query once.
  const QStringMatcher matcher(query, Qt::CaseInsensitive);
  return std::any_of(conversation.messages.begin(), conversation.messages.end(),
                     [&](const Message& message) { return matcher.indexIn(message.content) >= 0; });
}

QList<const Conversation*> ConversationListModel::filter(const QList<const Conversation*>& conversations,
                                                         const QString& query) {
  if (query.isEmpty()) return conversations;
  QList<const Conversation*> kept;
  for (const Conversation* conversation : conversations) {
    if (matches(*conversation, query)) kept.append(conversation);
  }
  return kept;
}

void ConversationListModel::setSource(HomeSource* source) {
  if (source == _source) return;
  disconnect(_connection);
  _source = source;
  if (source) _connection = connect(source, &HomeSource::changed, this, &ConversationListModel::_onChanged);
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

ConversationRow ConversationListModel::_rowOf(const Conversation& conversation) {
  const bool oneToOne = !conversation.isSavedMessages() && !conversation.isGroup;
  const Message* last = conversation.isGroup ? conversation.lastMessage() : nullptr;
  const std::optional<Contact> lastSender =
      last && !last->isMine ? _source->contact(last->senderId) : std::nullopt;
  return rowFor(conversation, _source->isMuted(conversation.id), oneToOne && _source->isOnline(conversation.peer),
                &_timeTexts, _source->unreadCount(conversation.id), lastSender);
}

void ConversationListModel::refresh() {
  QList<ConversationRow> next;
  if (_source) {
    if (_timeTexts.size() > 8192) _timeTexts.clear();
    const QList<const Conversation*> kept = filter(_source->conversationRefs(), _query);
    next.reserve(kept.size());
    for (const Conversation* conversation : kept) next.append(_rowOf(*conversation));
  }
  applyRows(std::move(next));
}

void ConversationListModel::_onChanged() {
  if (!_source) return;
  const ServiceChange& change = _source->lastChange();
  // Contacts, groups, settings (blocking, muting) and a blanket presence change may touch any row
  // and whether it is listed at all.
  if (change.everything || change.contacts || change.groups || change.settings || change.presence) {
    refresh();
    return;
  }
  // Copied: a view answering the row signals may make the account announce again.
  const QStringList keys = change.conversations.keys();
  QSet<QString> seen = change.seen;
  for (const QString& key : keys) {
    seen.remove(key);
    _updateRow(key);
  }
  // A one-to-one conversation's key is its peer's account key.
  for (const QString& account : std::as_const(seen)) {
    if (indexOfKey(account) >= 0) _updateRow(account);
  }
}

void ConversationListModel::_updateRow(const QString& key) {
  if (!_source) return;
  const qsizetype at = indexOfKey(key);
  const Conversation* conversation = _source->conversationRef(key);
  if (!conversation || !_source->isListed(*conversation) || !matches(*conversation, _query)) {
    if (at >= 0) removeRowAt(at);
    return;
  }
  ConversationRow row = _rowOf(*conversation);
  // The account's order: saved messages first, pinned next, then the newest last message, and
  // the key among equals (the account lists its conversations by key before it sorts them).
  const auto before = [](const ConversationRow& a, const ConversationRow& b) {
    if (a.saved != b.saved) return a.saved;
    if (a.pinned != b.pinned) return a.pinned;
    if (a.lastMs != b.lastMs) return a.lastMs > b.lastMs;
    return a.key < b.key;
  };
  // Where the row belongs among the others, counted as if it were not there.
  const QList<ConversationRow>& current = rows();
  qsizetype low = 0;
  qsizetype high = current.size() - (at >= 0 ? 1 : 0);
  while (low < high) {
    const qsizetype middle = (low + high) / 2;
    const ConversationRow& other = current[at >= 0 && middle >= at ? middle + 1 : middle];
    if (before(other, row)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (at >= 0) {
    moveRowTo(at, low, std::move(row));
  } else {
    insertRowAt(low, std::move(row));
  }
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
