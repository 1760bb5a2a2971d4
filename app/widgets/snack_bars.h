// SnackBars: the app-wide queue of short messages that SnackBarHost shows one after another at
// the bottom of the window. The host sits above the account's views, so a message outlives an
// account switch.
#pragma once

#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QQueue>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class SnackBars final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool visible READ visible NOTIFY currentChanged)
  Q_PROPERTY(QString text READ text NOTIFY currentChanged)
  Q_PROPERTY(int kind READ kind NOTIFY currentChanged)

 public:
  enum Kind { Neutral, Success, Failure };
  Q_ENUM(Kind)

  static constexpr int kDefaultMs = 4000;

  static SnackBars& instance();
  static SnackBars* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  bool visible() const { return _visible; }
  QString text() const { return _current.text; }
  int kind() const { return _current.kind; }

  Q_INVOKABLE void show(const QString& text, int kind = Neutral, int durationMs = kDefaultMs);
  // Ends the message on show now; the queue goes on with the next one.
  Q_INVOKABLE void hideCurrent();

 signals:
  void currentChanged();

 private:
  struct Message {
    QString text;
    int kind = Neutral;
    int durationMs = kDefaultMs;
  };
  SnackBars();
  void _next();

  QQueue<Message> _queue;
  Message _current;
  bool _visible = false;
  QTimer _timer;
};

}  // namespace brindamel
