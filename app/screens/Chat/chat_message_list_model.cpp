#include "screens/Chat/chat_message_list_model.h"

#include "screens/Chat/chat_texts.h"

#include <QLocale>

#include <chrono>

namespace brindamel {

namespace {

const QString kSystemSender = QStringLiteral("system");

// Local calendar days of message times. Asking the time zone for every message of a long chat is
// slow; offsets change on whole hours, so one answer per UTC hour serves every message in it.
class LocalDays {
 public:
  QDate dayOf(TimePoint time) {
    const qint64 seconds =
        std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    const qint64 hour = floorDiv(seconds, 3600);
    auto offset = _offsetByHour.constFind(hour);
    if (offset == _offsetByHour.cend()) {
      offset = _offsetByHour.insert(hour, QDateTime::fromSecsSinceEpoch(hour * 3600).offsetFromUtc());
    }
    return QDate(1970, 1, 1).addDays(floorDiv(seconds + *offset, 86400));
  }

 private:
  static qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
  QHash<qint64, int> _offsetByHour;
};

bool sameMessage(const Message& a, const Message& b) {
  return a.id == b.id && a.content == b.content && a.status == b.status && a.isEdited == b.isEdited &&
         a.isDeleted == b.isDeleted && a.isOpened == b.isOpened && a.timestamp == b.timestamp &&
         a.attachmentType == b.attachmentType && a.attachmentName == b.attachmentName &&
         a.hasMedia == b.hasMedia && a.mediaDurationSeconds == b.mediaDurationSeconds &&
         a.replyToId == b.replyToId && a.replyToSender == b.replyToSender &&
         a.replyToText == b.replyToText && a.expiresInSeconds == b.expiresInSeconds &&
         a.senderDisplayName == b.senderDisplayName && a.isViewOnce == b.isViewOnce;
}

}  // namespace

ChatMessageListModel::ChatMessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int ChatMessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant ChatMessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& row = _rows[static_cast<size_t>(index.row())];
  const Message& m = row.message;
  switch (role) {
    case messageIdRole: return m.id;
    case contentRole: return m.content;
    case isMineRole: return m.isMine;
    case isSystemRole: return m.senderId == kSystemSender;
    case senderIdRole: return m.senderId;
    case senderNameRole: return row.senderName;
    case statusRole: return QString::fromUtf8(toString(m.status).data());
    case timeTextRole: return toQDateTime(m.timestamp).toLocalTime().toString(QStringLiteral("HH:mm"));
    case attachmentTypeRole: return m.attachmentType.value_or(QString());
    case attachmentNameRole: return m.attachmentName.value_or(QString());
    case mediaDurationSecondsRole: return QVariant::fromValue<qint64>(m.mediaDurationSeconds.value_or(0));
    case isDeletedRole: return m.isDeleted;
    case isEditedRole: return m.isEdited;
    case isViewOnceRole: return m.isViewOnce;
    case isOpenedRole: return m.isOpened;
    case hasExpiryRole: return m.expiresInSeconds.value_or(0) > 0;
    case replyToIdRole: return m.replyToId.value_or(QString());
    case replyToSenderRole: return m.replyToSender.value_or(QString());
    case replyToTextRole: return m.replyToText.value_or(QString());
    case undeliveredTextRole: return row.undeliveredText;
    case startsRunRole: return row.startsRun;
    case endsRunRole: return row.endsRun;
    case showDateHeaderRole: return row.showDateHeader;
    case dayLabelRole: return row.dayLabel;
    case showUnreadDividerRole: return row.showUnreadDivider;
    case animateInRole: return row.animateIn;
    default: return {};
  }
}

QHash<int, QByteArray> ChatMessageListModel::roleNames() const {
  return {{messageIdRole, "messageId"},
          {contentRole, "content"},
          {isMineRole, "isMine"},
          {isSystemRole, "isSystem"},
          {senderIdRole, "senderId"},
          {senderNameRole, "senderName"},
          {statusRole, "status"},
          {timeTextRole, "timeText"},
          {attachmentTypeRole, "attachmentType"},
          {attachmentNameRole, "attachmentName"},
          {mediaDurationSecondsRole, "mediaDurationSeconds"},
          {isDeletedRole, "isDeleted"},
          {isEditedRole, "isEdited"},
          {isViewOnceRole, "isViewOnce"},
          {isOpenedRole, "isOpened"},
          {hasExpiryRole, "hasExpiry"},
          {replyToIdRole, "replyToId"},
          {replyToSenderRole, "replyToSender"},
          {replyToTextRole, "replyToText"},
          {undeliveredTextRole, "undeliveredText"},
          {startsRunRole, "startsRun"},
          {endsRunRole, "endsRun"},
          {showDateHeaderRole, "showDateHeader"},
          {dayLabelRole, "dayLabel"},
          {showUnreadDividerRole, "showUnreadDivider"},
          {animateInRole, "animateIn"}};
}

bool ChatMessageListModel::_sameShown(const Row& a, const Row& b) {
  return sameMessage(a.message, b.message) && a.senderName == b.senderName &&
         a.startsRun == b.startsRun && a.endsRun == b.endsRun &&
         a.showDateHeader == b.showDateHeader && a.dayLabel == b.dayLabel &&
         a.showUnreadDivider == b.showUnreadDivider && a.animateIn == b.animateIn &&
         a.undeliveredText == b.undeliveredText;
}

void ChatMessageListModel::apply(const std::vector<ChatListEntry>& oldestFirst,
                                 const QSet<QString>& fresh,
                                 const std::optional<QString>& firstUnreadId, const QDateTime& now) {
  // The rows as they should be, newest first.
  const size_t count = oldestFirst.size();
  LocalDays localDays;
  std::vector<QDate> days;
  days.reserve(count);
  for (const ChatListEntry& entry : oldestFirst) days.push_back(localDays.dayOf(entry.message.timestamp));
  std::vector<Row> target;
  target.reserve(count);
  QHash<QString, int> targetIndex;
  targetIndex.reserve(static_cast<qsizetype>(count));
  for (size_t k = 0; k < count; ++k) {
    const size_t i = count - 1 - k;  // position in oldestFirst
    const Message& m = oldestFirst[i].message;
    const Message* older = i > 0 ? &oldestFirst[i - 1].message : nullptr;
    const Message* newer = i + 1 < count ? &oldestFirst[i + 1].message : nullptr;
    Row row{.message = m, .senderName = oldestFirst[i].senderName, .dayLabel = {}, .undeliveredText = {}};
    row.showDateHeader = !older || days[i - 1] != days[i];
    if (row.showDateHeader) row.dayLabel = formatDayLabel(toQDateTime(m.timestamp), now);
    const bool system = m.senderId == kSystemSender;
    row.startsRun = row.showDateHeader || older->senderId != m.senderId || system ||
                    older->senderId == kSystemSender;
    row.endsRun = !newer || days[i + 1] != days[i] ||
                  newer->senderId != m.senderId || system || newer->senderId == kSystemSender;
    row.showUnreadDivider = firstUnreadId && *firstUnreadId == m.id;
    // An entrance is owed once: a message that played it never animates again.
    row.animateIn = fresh.contains(m.id) && !_entranceDone.contains(m.id);
    if (m.isMine && !m.isDeleted && m.status == MessageStatus::pending) {
      row.undeliveredText = undeliveredLabel(toQDateTime(m.timestamp), now).value_or(QString());
    }
    targetIndex.insert(m.id, static_cast<int>(k));
    target.push_back(std::move(row));
  }

  // Rows whose message is gone, from the end so the indexes above stay valid.
  for (int r = static_cast<int>(_rows.size()) - 1; r >= 0; --r) {
    if (targetIndex.contains(_rows[static_cast<size_t>(r)].message.id)) continue;
    int first = r;
    while (first > 0 && !targetIndex.contains(_rows[static_cast<size_t>(first - 1)].message.id)) {
      --first;
    }
    beginRemoveRows({}, first, r);
    _rows.erase(_rows.begin() + first, _rows.begin() + r + 1);
    endRemoveRows();
    r = first;
  }
  _reindex();

  // Walk the target: keep, change, move into place, or insert.
  for (int j = 0; j < static_cast<int>(target.size()); ++j) {
    Row& wanted = target[static_cast<size_t>(j)];
    const bool present = j < static_cast<int>(_rows.size());
    if (present && _rows[static_cast<size_t>(j)].message.id == wanted.message.id) {
      if (!_sameShown(_rows[static_cast<size_t>(j)], wanted)) {
        _rows[static_cast<size_t>(j)] = std::move(wanted);
        Q_EMIT dataChanged(index(j), index(j));
      }
      continue;
    }
    const auto existing = _rowById.constFind(wanted.message.id);
    if (existing != _rowById.cend() && *existing > j) {
      const int from = *existing;
      beginMoveRows({}, from, from, {}, j);
      Row moving = std::move(_rows[static_cast<size_t>(from)]);
      _rows.erase(_rows.begin() + from);
      _rows.insert(_rows.begin() + j, std::move(moving));
      endMoveRows();
      _reindex();
      if (!_sameShown(_rows[static_cast<size_t>(j)], wanted)) {
        _rows[static_cast<size_t>(j)] = std::move(wanted);
        Q_EMIT dataChanged(index(j), index(j));
      }
      continue;
    }
    // A run of new messages goes in with one insert.
    int last = j;
    while (last + 1 < static_cast<int>(target.size()) &&
           !_rowById.contains(target[static_cast<size_t>(last + 1)].message.id)) {
      ++last;
    }
    beginInsertRows({}, j, last);
    for (int k = j; k <= last; ++k) {
      _rows.insert(_rows.begin() + k, std::move(target[static_cast<size_t>(k)]));
    }
    endInsertRows();
    _reindex();
    j = last;
  }
}

void ChatMessageListModel::_reindex() {
  _rowById.clear();
  _rowById.reserve(static_cast<qsizetype>(_rows.size()));
  for (size_t i = 0; i < _rows.size(); ++i) _rowById.insert(_rows[i].message.id, static_cast<int>(i));
}

int ChatMessageListModel::rowOf(const QString& messageId) const {
  return _rowById.value(messageId, -1);
}

void ChatMessageListModel::entranceShown(const QString& messageId) {
  _entranceDone.insert(messageId);
  const int row = rowOf(messageId);
  if (row < 0 || !_rows[static_cast<size_t>(row)].animateIn) return;
  _rows[static_cast<size_t>(row)].animateIn = false;
  Q_EMIT dataChanged(index(row), index(row), {animateInRole});
}

const Message* ChatMessageListModel::messageAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return &_rows[static_cast<size_t>(row)].message;
}

const Message* ChatMessageListModel::find(const QString& messageId) const {
  return messageAt(rowOf(messageId));
}

}  // namespace brindamel
