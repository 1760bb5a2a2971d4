// CallHandle: the QML face of one MeshCall for the stage, the controls and the sheets. It reads
// the call's state and starts its operations; failures come back as texts shown in a snack bar
// while the handle still lives.
#pragma once

#include "calls/mesh_call.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {


class CallHandle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // A MeshCall, given as a QObject by the pages.
  Q_PROPERTY(QObject* call READ call WRITE setCall NOTIFY callChanged)
  Q_PROPERTY(bool valid READ valid NOTIFY changed)
  Q_PROPERTY(bool isGroup READ isGroup NOTIFY changed)
  Q_PROPERTY(int status READ status NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool micOn READ micOn NOTIFY changed)
  Q_PROPERTY(bool radio READ radio NOTIFY changed)
  Q_PROPERTY(bool talking READ talking NOTIFY changed)
  Q_PROPERTY(bool liveMic READ liveMic NOTIFY changed)
  Q_PROPERTY(bool cam READ cam NOTIFY changed)
  Q_PROPERTY(bool screen READ screen NOTIFY changed)
  Q_PROPERTY(bool cameraAllowed READ cameraAllowed NOTIFY changed)
  Q_PROPERTY(int participantCount READ participantCount NOTIFY changed)
  Q_PROPERTY(bool altaFidelidade READ altaFidelidade NOTIFY changed)
  Q_PROPERTY(int camQuality READ camQuality NOTIFY changed)
  Q_PROPERTY(int screenQuality READ screenQuality NOTIFY changed)
  // Display name, subtitle and icon kind (0 direct, 1 relay, 2 connecting) per participant.
  Q_PROPERTY(QVariantList connections READ connections NOTIFY changed)

 public:
  // MeshCallStatus in QML.
  enum Status { Connecting, Waiting, Active, Ended };
  Q_ENUM(Status)

  explicit CallHandle(QObject* parent = nullptr);
  ~CallHandle() override;

  QObject* call() const;
  void setCall(QObject* call);
  MeshCall* mesh() const { return _call; }

  bool valid() const { return _call != nullptr; }
  bool isGroup() const;
  int status() const;
  QString title() const;
  bool micOn() const;
  bool radio() const;
  bool talking() const;
  bool liveMic() const { return radio() ? talking() : micOn(); }
  bool cam() const;
  bool screen() const;
  bool cameraAllowed() const;
  int participantCount() const;
  bool altaFidelidade() const;
  int camQuality() const;
  int screenQuality() const;
  QVariantList connections() const;

  Q_INVOKABLE void setMic(bool on);
  Q_INVOKABLE void setRadioMode(bool on);
  Q_INVOKABLE void pushToTalk(bool pressed);
  // Turns the camera on or off; a refusal is shown as a snack bar.
  Q_INVOKABLE void setCamera(bool on);
  Q_INVOKABLE void stopScreenShare();
  // Lists the shareable screens and windows: ready(list of {id, name, window}).
  Q_INVOKABLE void listDesktopSources();
  // Starts sharing (`sourceId` empty: the system's default source); a refusal is shown.
  Q_INVOKABLE void startScreenShare(const QString& sourceId, bool motion);
  Q_INVOKABLE void setAltaFidelidade(bool on);
  // `source` 0 camera, 1 screen; quality a VideoQuality index.
  Q_INVOKABLE void setSendQuality(int source, int quality);
  // `quality` -1 asks for automatic.
  Q_INVOKABLE void requestQuality(const QString& deviceId, int source, int quality);
  Q_INVOKABLE int wantedQuality(const QString& deviceId, int source) const;
  Q_INVOKABLE QString participantName(const QString& deviceId) const;
  // "720p30 · 1200kbps" for a source (0 camera, 1 screen) and quality.
  Q_INVOKABLE static QString presetText(int source, int quality);

 signals:
  void callChanged();
  void changed();
  void desktopSourcesReady(const QVariantList& sources);

 private:
  QPointer<MeshCall> _call;
  QMetaObject::Connection _connection;
};

}  // namespace brindamel
