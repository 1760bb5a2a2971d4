// CallLogModel: the calls tab's rows, newest first, filtered to missed calls and by the search
// query, with the row and detail texts of each entry on local time. It follows the account's
// change signal row by row.
#pragma once

#include "screens/Home/home_dates.h"
#include "screens/Home/home_source.h"
#include "screens/Home/keyed_list_model.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

struct CallRow {
  QString key;  // the call id
  QString peerId;
  QString peerName;
  QString letter;       // the upper-cased first character of the name, "P" when empty
  QString mark;         // "missed", "received", "outgoingMissed" or "made"
  QString timeText;     // row time and duration part
  QString detailTime;   // the detail pane's "Horário:"
  QString statusText;   // the detail pane's "Status:"
  QString statusColor;  // red for a miss or a failure, green when connected, grey otherwise
  bool missed = false;
  bool isVideo = false;

  bool operator==(const CallRow&) const = default;
};

class CallLogModel : public KeyedListModel<CallRow> {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::HomeSource* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
  Q_PROPERTY(bool missedOnly READ missedOnly WRITE setMissedOnly NOTIFY filterChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY filterChanged)
  // Over the whole log, whatever the filters.
  Q_PROPERTY(int missedCount READ missedCount NOTIFY missedCountChanged)

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1, PeerIdRole, PeerNameRole, LetterRole, MarkRole, TimeRole, DetailTimeRole,
    StatusRole, MissedRole, VideoRole,
  };

  explicit CallLogModel(QObject* parent = nullptr);

  // Missed: the outcome is missed. A call refused here was refused by my own hand, not missed:
  // it reads "Recusada", like my call the other side refused.
  static bool isMissed(const CallRecord& record);
  // The badge counts only the calls that came in and were not answered here: a call of my own
  // that nobody took is nothing I have missed.
  static int missedCountOf(const QList<CallRecord>& log);
  static QString emptyTitleFor(const QString& query, bool missedOnly);
  // The count as a badge shows it: capped at "99+" where the badge is capped.
  Q_INVOKABLE static QString badgeText(int count, bool capped);
  static CallRow rowFor(const CallRecord& record, qint64 nowMs);

  HomeSource* source() const { return _source; }
  void setSource(HomeSource* source);
  QString query() const { return _query; }
  void setQuery(const QString& query);
  bool missedOnly() const { return _missedOnly; }
  void setMissedOnly(bool missedOnly);
  int count() const { return rowCount(); }
  QString emptyTitle() const { return emptyTitleFor(_query, _missedOnly); }
  int missedCount() const { return _missedCount; }

  // The row of one call id as a map of its roles; empty when the log has no such entry.
  Q_INVOKABLE QVariantMap entry(const QString& callId) const;

  void setNowForTesting(HomeNow now) { _now = std::move(now); refresh(); }

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void refresh();

 signals:
  void sourceChanged();
  void filterChanged();
  void countChanged();
  void missedCountChanged();

 private:
  QPointer<HomeSource> _source;
  QMetaObject::Connection _connection;
  QString _query;
  bool _missedOnly = false;
  int _missedCount = 0;
  QList<CallRow> _all;  // unfiltered, for the detail pane
  HomeNow _now;
};

}  // namespace brindamel
