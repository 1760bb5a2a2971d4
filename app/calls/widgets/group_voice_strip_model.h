// GroupVoiceStripModel: the strip at the top of a group's chat that tells who is in the group's
// voice room. It holds exactly one watch of its group while it lives.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class CallSession;

class GroupVoiceStripModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY groupIdChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool inRoom READ inRoom NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  // "Você está na sala de voz" inside; otherwise the first names and how many more.
  static QString textFor(bool inRoom, const QStringList& names);

  explicit GroupVoiceStripModel(QObject* parent = nullptr);
  explicit GroupVoiceStripModel(CallSession& session, QObject* parent = nullptr);
  ~GroupVoiceStripModel() override;

  QString groupId() const { return _groupId; }
  void setGroupId(const QString& groupId);
  bool shown() const { return _inRoom || !_names.isEmpty(); }
  bool inRoom() const { return _inRoom; }
  QString text() const { return shown() ? textFor(_inRoom, _names) : QString(); }

 signals:
  void groupIdChanged();
  void changed();

 private:
  void _read();

  CallSession& _session;
  QString _groupId;
  bool _inRoom = false;
  QStringList _names;
};

}  // namespace brindamel
