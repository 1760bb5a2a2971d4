// LiveBarModel: the green bar above every screen while a call or voice room is live and no call
// page holds it: whether it shows, its kind and its text, redrawn every second for the clock.
#pragma once

#include "platform/timer_clock.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

class CallSession;

class LiveBarModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool isGroup READ isGroup NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)

 public:
  // What the bar's text is made of.
  struct Facts {
    bool group = false;
    QString title;
    int participants = 0;
    bool radio = false;
    std::optional<qint64> connectedSinceMs;
  };
  // The text part: the room's line, or the one-to-one call's clock line at `nowMs`.
  static QString textFor(const Facts& facts, qint64 nowMs);

  explicit LiveBarModel(QObject* parent = nullptr);
  LiveBarModel(CallSession& session, TimerClock& clock, std::function<qint64()> nowMs, QObject* parent = nullptr);

  bool shown() const { return _shown; }
  bool isGroup() const { return _facts.group; }
  QString text() const;
  QString endLabel() const {
    return _facts.group ? QStringLiteral("Sair da sala") : QStringLiteral("Desligar");
  }

  // The end button: hangs up the one-to-one call or leaves the room.
  Q_INVOKABLE void end();

 signals:
  void changed();

 private:
  void _read();

  CallSession& _session;
  std::function<qint64()> _nowMs;
  QPointer<QObject> _call;
  QMetaObject::Connection _callConnection;
  bool _shown = false;
  Facts _facts;
};

}  // namespace brindamel
