#include "screens/Chat/chat_message_list_model.h"

#include "models/shown_name.h"
#include "screens/Chat/chat_texts.h"

#include <QLocale>
#include <QTimeZone>

#include <chrono>
#include <limits>
#include <unordered_map>

namespace brindamel {

namespace {

const QString kSystemSender = QStringLiteral("system");

// A row's message is a copy of the account's, so unchanged texts share their characters: those
// compare equal without reading them.
bool sameText(const QString& a, const QString& b) {
  return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

bool sameText(const std::optional<QString>& a, const std::optional<QString>& b) {
  return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

bool sameMessage(const Message& a, const Message& b) {
  return sameText(a.id, b.id) && a.status == b.status && a.isEdited == b.isEdited &&
         a.isDeleted == b.isDeleted && a.isOpened == b.isOpened && a.timestamp == b.timestamp &&
         a.hasMedia == b.hasMedia && a.isViewOnce == b.isViewOnce &&
         a.mediaDurationSeconds == b.mediaDurationSeconds && a.expiresInSeconds == b.expiresInSeconds &&
         sameText(a.content, b.content) && sameText(a.attachmentType, b.attachmentType) &&
         sameText(a.attachmentName, b.attachmentName) && sameText(a.replyToId, b.replyToId) &&
         sameText(a.replyToSender, b.replyToSender) && sameText(a.replyToText, b.replyToText) &&
         sameText(a.senderDisplayName, b.senderDisplayName) && sameText(a.senderAvatar, b.senderAvatar);
}

}  // namespace

// Local calendar days of message times. Asking the time zone for every message of a long chat is
// slow: the zone's offset is found once for each stretch between two of its transitions (a few a
// year), or, where the zone cannot name its transitions, once per UTC hour (offsets change on
// whole hours).
class ChatMessageListModel::Days {
 public:
  QDate dayOf(TimePoint time) {
    const qint64 seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    if (!_last || seconds < _last->from || seconds >= _last->to) _last = &_spanAround(seconds);
    return QDate(1970, 1, 1).addDays(floorDiv(seconds + _last->offset, 86400));
  }

 private:
  struct Span {
    qint64 from;  // seconds since the epoch, UTC; `to` excluded
    qint64 to;
    int offset;
  };
  const Span& _spanAround(qint64 seconds) {
    for (const Span& span : _spans) {
      if (seconds >= span.from && seconds < span.to) return span;
    }
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    if (_zone.isValid() && _zone.hasTransitions()) {
      const QTimeZone::OffsetData before = _zone.previousTransition(at.addSecs(1));
      const QTimeZone::OffsetData after = _zone.nextTransition(at);
      const qint64 from = before.atUtc.isValid() ? before.atUtc.toSecsSinceEpoch()
                                                 : std::numeric_limits<qint64>::min();
      const qint64 to = after.atUtc.isValid() ? after.atUtc.toSecsSinceEpoch() : std::numeric_limits<qint64>::max();
      if (from <= seconds && seconds < to) return _spans.emplace_back(Span{from, to, _zone.offsetFromUtc(at)});
    }
    const qint64 hour = floorDiv(seconds, 3600) * 3600;
    auto known = _hours.find(hour);
    if (known == _hours.end()) {
      known = _hours.emplace(hour, Span{hour, hour + 3600, QDateTime::fromSecsSinceEpoch(hour).offsetFromUtc()}).first;
    }
    return known->second;
  }
  static qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

  QTimeZone _zone = QTimeZone::systemTimeZone();
  std::deque<Span> _spans;  // a deque: `_last` points into it
  std::unordered_map<qint64, Span> _hours;  // its nodes stay where they are: `_last` may point into it
  const Span* _last = nullptr;
};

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
    case replyToSenderRole: return _quotedSender(m);
    case replyToTextRole: return m.replyToText.value_or(QString());
    case undeliveredTextRole: return row.undeliveredText;
    case startsRunRole: return row.startsRun;
    case endsRunRole: return row.endsRun;
    case showDateHeaderRole: return row.showDateHeader;
    case dayLabelRole: return row.dayLabel;
    case showUnreadDividerRole: return row.showUnreadDivider;
    case animateInRole: return row.animateIn;
    case senderAvatarRole: return m.senderAvatar.value_or(QString());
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
          {animateInRole, "animateIn"},
          {senderAvatarRole, "senderAvatar"}};
}

bool ChatMessageListModel::_sameShown(const Row& a, const Row& b) {
  return sameMessage(a.message, b.message) && a.senderName == b.senderName &&
         a.startsRun == b.startsRun && a.endsRun == b.endsRun &&
         a.showDateHeader == b.showDateHeader && a.dayLabel == b.dayLabel &&
         a.showUnreadDivider == b.showUnreadDivider && a.animateIn == b.animateIn &&
         a.undeliveredText == b.undeliveredText;
}

ChatMessageListModel::Row ChatMessageListModel::_rowFor(const std::vector<ChatListEntry>& oldestFirst, size_t i,
                                                      Days& days, const FreshFn& fresh,
                                                      const std::optional<QString>& firstUnreadId,
                                                      const QDateTime& now) const {
  const Message& m = *oldestFirst[i].message;
  const Message* older = i > 0 ? oldestFirst[i - 1].message : nullptr;
  const Message* newer = i + 1 < oldestFirst.size() ? oldestFirst[i + 1].message : nullptr;
  const QDate day = days.dayOf(m.timestamp);
  Row row{.message = m, .senderName = oldestFirst[i].senderName, .dayLabel = {}, .undeliveredText = {}};
  row.showDateHeader = !older || days.dayOf(older->timestamp) != day;
  if (row.showDateHeader) row.dayLabel = formatDayLabel(toQDateTime(m.timestamp), now);
  const bool system = m.senderId == kSystemSender;
  row.startsRun = row.showDateHeader || older->senderId != m.senderId || system ||
                  older->senderId == kSystemSender;
  row.endsRun = !newer || days.dayOf(newer->timestamp) != day || newer->senderId != m.senderId || system ||
                newer->senderId == kSystemSender;
  row.showUnreadDivider = firstUnreadId && *firstUnreadId == m.id;
  // An entrance is owed once: a message that played it never animates again.
  row.animateIn = fresh(m) && !_entranceDone.contains(m.id);
  if (m.isMine && !m.isDeleted && m.status == MessageStatus::pending) {
    row.undeliveredText = undeliveredLabel(toQDateTime(m.timestamp), now).value_or(QString());
  }
  return row;
}

void ChatMessageListModel::_track(const Row& row) {
  if (row.message.isMine && !row.message.isDeleted && row.message.status == MessageStatus::pending) {
    _pendingIds.insert(row.message.id);
  } else {
    _pendingIds.remove(row.message.id);
  }
}

void ChatMessageListModel::apply(const std::vector<ChatListEntry>& oldestFirst, const QSet<QString>& fresh,
                                 const std::optional<QString>& firstUnreadId, const QDateTime& now,
                                 const ChatListChange& change) {
  applyAsking(oldestFirst, [&fresh](const Message& message) { return fresh.contains(message.id); }, firstUnreadId,
              now, change);
}

void ChatMessageListModel::applyAsking(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& fresh,
                                       const std::optional<QString>& firstUnreadId, const QDateTime& now,
                                       const ChatListChange& change) {
  const QDate today = now.toLocalTime().date();
  // Day labels read "Hoje" and "Ontem": a new day relabels every header.
  const bool sameDay = today == _builtOnDay;
  bool applied = false;
  if (sameDay) {
    applied = change.changedIds ? _applyAtEnds(oldestFirst, fresh, firstUnreadId, now, *change.changedIds)
                                : _applyUnnamed(oldestFirst, fresh, firstUnreadId, now);
  }
  if (!applied) _applyAll(oldestFirst, fresh, firstUnreadId, now);
  _builtOnDay = today;
  _builtUnreadId = firstUnreadId;
}

// Where the oldest row's message stands in the new list, when it can still be the oldest of the
// rows kept; -1 otherwise.
qint64 ChatMessageListModel::_keptFrom(const std::vector<ChatListEntry>& oldestFirst) const {
  const auto oldCount = static_cast<qint64>(_rows.size());
  const auto newCount = static_cast<qint64>(oldestFirst.size());
  if (oldCount == 0 || newCount < oldCount) return -1;
  const QString& oldestId = _rows.back().message.id;
  for (qint64 i = 0; i <= newCount - oldCount; ++i) {
    if (sameText(oldestFirst[static_cast<size_t>(i)].message->id, oldestId)) return i;
  }
  return -1;
}

// Nothing named: when the rows still stand together, the kept messages that differ from what their
// rows were made of are exactly what a full comparison would find changed, and the rest is what a
// named change handles. Comparing messages costs far less than making a row for each.
bool ChatMessageListModel::_applyUnnamed(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& fresh,
                                         const std::optional<QString>& firstUnreadId, const QDateTime& now) {
  const qint64 before = _keptFrom(oldestFirst);
  if (before < 0) return false;
  QSet<QString> changed;
  const size_t oldCount = _rows.size();
  for (size_t k = 0; k < oldCount; ++k) {
    const Row& row = _rows[oldCount - 1 - k];
    const ChatListEntry& entry = oldestFirst[static_cast<size_t>(before) + k];
    const Message& message = *entry.message;
    if (!sameText(row.message.id, message.id)) return false;  // gone or moved
    // The sender and ownership place runs and undelivered notes, though a row shows them unchanged.
    if (!sameMessage(row.message, message) || !sameText(row.message.senderId, message.senderId) ||
        row.message.isMine != message.isMine || !sameText(row.senderName, entry.senderName)) {
      changed.insert(row.message.id);
    }
  }
  return _applyAtEnds(oldestFirst, fresh, firstUnreadId, now, changed);
}

bool ChatMessageListModel::_applyAtEnds(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& fresh,
                                        const std::optional<QString>& firstUnreadId, const QDateTime& now,
                                        const QSet<QString>& changedIds) {
  const auto oldCount = static_cast<qint64>(_rows.size());
  const auto newCount = static_cast<qint64>(oldestFirst.size());
  if (oldCount == 0 || newCount < oldCount) return false;
  const auto idAt = [&](qint64 i) -> const QString& { return oldestFirst[static_cast<size_t>(i)].message->id; };
  // The rows kept must stand together, in their order, between what came before and after them.
  const QString& oldestId = _rows.back().message.id;
  const QString& newestId = _rows.front().message.id;
  qint64 before = -1;
  for (qint64 i = 0; i <= newCount - oldCount; ++i) {
    if (idAt(i) == oldestId) {
      before = i;
      break;
    }
  }
  if (before < 0 || idAt(before + oldCount - 1) != newestId) return false;
  const qint64 after = newCount - before - oldCount;
  // Where a kept row stands in the new list.
  const auto placeOf = [&](int row) { return before + (oldCount - 1 - row); };
  QSet<qint64> recompute;  // positions in `oldestFirst`
  for (const QString& id : changedIds) {
    const int row = rowOf(id);
    if (row >= 0) {
      const qint64 at = placeOf(row);
      // Gone, or moved among the kept rows: only a full comparison places it.
      if (idAt(at) != id) return false;
      for (qint64 k = std::max<qint64>(0, at - 1); k <= std::min(newCount - 1, at + 1); ++k) recompute.insert(k);
      continue;
    }
    bool atAnEnd = false;
    for (qint64 i = 0; i < before && !atAnEnd; ++i) atAnEnd = idAt(i) == id;
    for (qint64 i = before + oldCount; i < newCount && !atAnEnd; ++i) atAnEnd = idAt(i) == id;
    // Put in among the kept rows (a late message in time order), or removed unseen.
    if (!atAnEnd) return false;
  }
  // The kept rows next to the new ones change their run flags and date headers; pending ones
  // their undelivered notes; the divider moves between two rows.
  if (before > 0) recompute.insert(before);
  if (after > 0) recompute.insert(before + oldCount - 1);
  for (const QString& id : std::as_const(_pendingIds)) {
    if (const int row = rowOf(id); row >= 0) recompute.insert(placeOf(row));
  }
  if (_builtUnreadId != firstUnreadId) {
    for (const std::optional<QString>& divider : {_builtUnreadId, firstUnreadId}) {
      if (!divider) continue;
      if (const int row = rowOf(*divider); row >= 0) recompute.insert(placeOf(row));
    }
  }

  // Every row is made before the first signal: a view answering one may change the account, and
  // with it the messages the entries point at.
  Days days;
  std::vector<Row> newer;  // newest first
  for (qint64 i = newCount - 1; i >= before + oldCount; --i) {
    newer.push_back(_rowFor(oldestFirst, static_cast<size_t>(i), days, fresh, firstUnreadId, now));
  }
  std::vector<Row> older;  // newest first
  for (qint64 i = before - 1; i >= 0; --i) {
    older.push_back(_rowFor(oldestFirst, static_cast<size_t>(i), days, fresh, firstUnreadId, now));
  }
  std::vector<std::pair<int, Row>> remade;  // by the row they replace, counted after the inserts
  for (const qint64 at : std::as_const(recompute)) {
    if (at < before || at >= before + oldCount) continue;  // just put in
    remade.emplace_back(static_cast<int>(newCount - 1 - at),
                        _rowFor(oldestFirst, static_cast<size_t>(at), days, fresh, firstUnreadId, now));
  }

  if (!newer.empty()) {
    beginInsertRows({}, 0, static_cast<int>(newer.size()) - 1);
    for (auto row = newer.rbegin(); row != newer.rend(); ++row) {
      _track(*row);
      _rowById.insert(row->message.id, --_frontOrd);
      _rows.push_front(std::move(*row));
    }
    endInsertRows();
  }
  if (!older.empty()) {
    const int first = static_cast<int>(_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(older.size()) - 1);
    for (Row& row : older) {
      _track(row);
      _rowById.insert(row.message.id, _frontOrd + static_cast<qint64>(_rows.size()));
      _rows.push_back(std::move(row));
    }
    endInsertRows();
  }
  for (auto& [row, wanted] : remade) {
    Row& shown = _rows[static_cast<size_t>(row)];
    if (_sameShown(shown, wanted)) continue;
    shown = std::move(wanted);
    _track(shown);
    Q_EMIT dataChanged(index(row), index(row));
  }
  return true;
}

void ChatMessageListModel::_applyAll(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& fresh,
                                     const std::optional<QString>& firstUnreadId, const QDateTime& now) {
  // The rows as they should be, newest first.
  const size_t count = oldestFirst.size();
  Days days;
  if (_rows.empty()) {
    // A chat opening: every row is new and goes in with one insert, with nothing to compare.
    if (count == 0) return;
    std::deque<Row> rows;
    for (size_t k = 0; k < count; ++k) rows.push_back(_rowFor(oldestFirst, count - 1 - k, days, fresh, firstUnreadId, now));
    // All rows are made before the first signal: a view answering it may call into the account.
    beginInsertRows({}, 0, static_cast<int>(count) - 1);
    _rows = std::move(rows);
    _reindex();
    _pendingIds.clear();
    for (const Row& row : _rows) _track(row);
    endInsertRows();
    return;
  }
  std::vector<Row> target;
  target.reserve(count);
  QHash<QString, int> targetIndex;
  targetIndex.reserve(static_cast<qsizetype>(count));
  for (size_t k = 0; k < count; ++k) {
    const size_t i = count - 1 - k;  // position in oldestFirst
    targetIndex.insert(oldestFirst[i].message->id, static_cast<int>(k));
    target.push_back(_rowFor(oldestFirst, i, days, fresh, firstUnreadId, now));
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
    const int existing = rowOf(wanted.message.id);
    if (existing > j) {
      beginMoveRows({}, existing, existing, {}, j);
      Row moving = std::move(_rows[static_cast<size_t>(existing)]);
      _rows.erase(_rows.begin() + existing);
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
           rowOf(target[static_cast<size_t>(last + 1)].message.id) < 0) {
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
  _pendingIds.clear();
  for (const Row& row : _rows) _track(row);
}

void ChatMessageListModel::_reindex() {
  _rowById.clear();
  _rowById.reserve(static_cast<qsizetype>(_rows.size()));
  _frontOrd = 0;
  for (size_t i = 0; i < _rows.size(); ++i) _rowById.insert(_rows[i].message.id, static_cast<qint64>(i));
}

int ChatMessageListModel::rowOf(const QString& messageId) const {
  const auto found = _rowById.constFind(messageId);
  return found == _rowById.cend() ? -1 : static_cast<int>(*found - _frontOrd);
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

QString ChatMessageListModel::_quotedSender(const Message& m) const {
  const QString written = m.replyToSender.value_or(QString());
  if (!m.replyToId) return written;
  // A quoted message at hand is named as its own bubble names it: the name the quote carries was
  // written by whoever replied, and a stranger's chosen name in it would pass for my contact's.
  if (const int at = rowOf(*m.replyToId); at >= 0) {
    const Row& quoted = _rows[static_cast<size_t>(at)];
    if (!quoted.message.isMine && !quoted.senderName.isEmpty()) return quoted.senderName;
    return written;
  }
  if (m.isMine || written == QStringLiteral("Você")) return written;
  return markedChosenName(written);
}

const Message* ChatMessageListModel::find(const QString& messageId) const {
  return messageAt(rowOf(messageId));
}

}  // namespace brindamel
