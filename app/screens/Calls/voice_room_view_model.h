// VoiceRoomViewModel: the texts and choices of the voice-room page: the status line of the room
// call, the members that can be rung with whether they were rung just now, and the notice after
// ringing.
#pragma once

#include "calls/mesh_call.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace brindamel {

class VoiceRoomViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The room's MeshCall, taken when the page starts.
  Q_PROPERTY(QObject* call READ call WRITE setCall NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
  Q_PROPERTY(bool ended READ ended NOTIFY changed)

 public:
  static constexpr qint64 kRecentRingMs = 30000;

  // One member of the ring sheet.
  struct RingEntry {
    QString account;
    QString name;
    bool recentlyRung = false;
  };

  static QString statusLineFor(MeshCallStatus status, int people);
  // Candidates sorted by their names in lower case; rung less than 30 s before `nowMs` marks
  // an entry as recent (`lastRungAt` gives -1 for never).
  static QList<RingEntry> ringEntries(const QStringList& candidates, const std::function<QString(QString)>& nameOf,
                                      const std::function<qint64(QString)>& lastRungAt, qint64 nowMs);
  // The notice after ringing `names` (in the order rung).
  static QString ringingNotice(const QStringList& names);

  explicit VoiceRoomViewModel(QObject* parent = nullptr);
  ~VoiceRoomViewModel() override;

  QObject* call() const;
  void setCall(QObject* call);
  QString title() const;
  QString statusLine() const;
  bool ended() const;

  // The ring sheet's lines for the room's group: {account, name, recentlyRung}.
  Q_INVOKABLE QVariantList ringSheet(const QString& groupId) const;
  // Rings the chosen members and says how it went in a snack bar.
  Q_INVOKABLE void ring(const QString& groupId, const QStringList& accounts);

 signals:
  void changed();
  // A notice of the call, once each, while the page is shown.
  void notice(const QString& text);

 private:
  void _onCall();

  QPointer<MeshCall> _call;
  QMetaObject::Connection _connection;
};

}  // namespace brindamel
