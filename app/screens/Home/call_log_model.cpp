#include "screens/Home/call_log_model.h"

#include "widgets/avatar_helper.h"

namespace brindamel {

CallLogModel::CallLogModel(QObject* parent) : KeyedListModel(parent) {
  connect(this, &QAbstractItemModel::rowsInserted, this, &CallLogModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &CallLogModel::countChanged);
}

bool CallLogModel::isMissed(const CallRecord& record) { return record.outcome == CallOutcome::missed; }

int CallLogModel::missedCountOf(const QList<CallRecord>& log) {
  return int(std::count_if(log.begin(), log.end(), [](const CallRecord& record) {
    return record.direction == CallDirection::incoming && isMissed(record);
  }));
}

namespace {

QString statusOf(const CallRecord& record, bool missed, const QString& duration) {
  if (missed) return QStringLiteral("Perdida / Sem Resposta");
  switch (record.outcome) {
    case CallOutcome::answered: return QStringLiteral("Conectada (") + duration + QLatin1Char(')');
    case CallOutcome::failed:
      return QStringLiteral("Atendida · ") +
             (record.reason.isEmpty() ? QStringLiteral("Chamada encerrada") : record.reason);
    // A peer's busy line refuses it too, and the page said so.
    case CallOutcome::rejected: return record.reason.isEmpty() ? QStringLiteral("Recusada") : record.reason;
    case CallOutcome::cancelled:
    case CallOutcome::missed: break;
  }
  return QStringLiteral("Não atendida");
}

}  // namespace

QString CallLogModel::emptyTitleFor(const QString& query, bool missedOnly) {
  if (!query.isEmpty()) return QStringLiteral("Nenhuma chamada para \"") + query + QLatin1Char('"');
  if (missedOnly) return QStringLiteral("Nenhuma chamada perdida");
  return QStringLiteral("Nenhuma chamada recente");
}

QString CallLogModel::badgeText(int count, bool capped) {
  if (count <= 0) return {};
  if (capped && count >= 100) return QStringLiteral("99+");
  return QString::number(count);
}

CallRow CallLogModel::rowFor(const CallRecord& record, qint64 nowMs) {
  CallRow row;
  row.key = record.callId;
  row.peerId = record.peerId;
  row.peerName = record.peerName;
  row.letter = record.peerName.isEmpty() ? QStringLiteral("P") : AvatarHelper::letterFor(record.peerName);
  row.missed = isMissed(record);
  row.isVideo = record.isVideo;
  if (record.direction == CallDirection::incoming) row.mark = row.missed ? "missed" : "received";
  else row.mark = record.outcome == CallOutcome::cancelled ? "outgoingMissed" : "made";
  const qint64 atMs = toMillis(record.at);
  const QString duration = record.formattedDuration();
  row.timeText = home_dates::callRowTime(atMs, nowMs) +
                 (duration.isEmpty() ? QString() : QStringLiteral(" • ") + duration);
  row.detailTime = home_dates::callDetailTime(atMs, nowMs);
  row.statusText = statusOf(record, row.missed, duration);
  if (row.missed || record.outcome == CallOutcome::failed) row.statusColor = QStringLiteral("#FF5A5F");
  else if (record.outcome == CallOutcome::answered) row.statusColor = QStringLiteral("#34D399");
  else row.statusColor = QStringLiteral("#A3A3A3");
  return row;
}

void CallLogModel::setSource(HomeSource* source) {
  if (source == _source) return;
  disconnect(_connection);
  _source = source;
  if (source) {
    _connection = connect(source, &HomeSource::changed, this, [this] {
      const ServiceChange& change = _source->lastChange();
      if (change.everything || change.calls || change.contacts) refresh();
    });
  }
  emit sourceChanged();
  refresh();
}

void CallLogModel::setQuery(const QString& query) {
  const QString normalized = query.trimmed().toLower();
  if (normalized == _query) return;
  _query = normalized;
  emit filterChanged();
  refresh();
}

void CallLogModel::setMissedOnly(bool missedOnly) {
  if (missedOnly == _missedOnly) return;
  _missedOnly = missedOnly;
  emit filterChanged();
  refresh();
}

void CallLogModel::refresh() {
  const QList<CallRecord> log = _source ? _source->callLogs() : QList<CallRecord>{};
  const qint64 now = home_dates::nowMs(_now);
  QList<CallRow> next;
  _all.clear();
  for (const CallRecord& record : log) {
    CallRow row = rowFor(record, now);
    _all.append(row);
    if (_missedOnly && !row.missed) continue;
    if (!_query.isEmpty() && !record.peerName.toLower().contains(_query) &&
        !record.peerId.toLower().contains(_query)) {
      continue;
    }
    next.append(std::move(row));
  }
  applyRows(std::move(next));
  const int missed = missedCountOf(log);
  if (missed != _missedCount) {
    _missedCount = missed;
    emit missedCountChanged();
  }
}

QVariantMap CallLogModel::entry(const QString& callId) const {
  for (const CallRow& row : _all) {
    if (row.key != callId) continue;
    return {{"key", row.key},           {"peerId", row.peerId},        {"peerName", row.peerName},
            {"letter", row.letter},     {"detailTime", row.detailTime}, {"statusText", row.statusText},
            {"statusColor", row.statusColor}, {"missed", row.missed},     {"isVideo", row.isVideo}};
  }
  return {};
}

QVariant CallLogModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const CallRow& row = rows().at(index.row());
  switch (role) {
    case KeyRole: return row.key;
    case PeerIdRole: return row.peerId;
    case PeerNameRole:
    case Qt::DisplayRole: return row.peerName;
    case LetterRole: return row.letter;
    case MarkRole: return row.mark;
    case TimeRole: return row.timeText;
    case DetailTimeRole: return row.detailTime;
    case StatusRole: return row.statusText;
    case MissedRole: return row.missed;
    case VideoRole: return row.isVideo;
    default: return {};
  }
}

QHash<int, QByteArray> CallLogModel::roleNames() const {
  return {{KeyRole, "key"},       {PeerIdRole, "peerId"},   {PeerNameRole, "peerName"},
          {LetterRole, "letter"}, {MarkRole, "mark"},       {TimeRole, "timeText"},
          {DetailTimeRole, "detailTime"}, {StatusRole, "statusText"}, {MissedRole, "missed"},
          {VideoRole, "isVideo"}};
}

}  // namespace brindamel
