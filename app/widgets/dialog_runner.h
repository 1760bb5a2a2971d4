// DialogRunner: opens one of this module's dialogs over the window of a context item and waits
// for its answer, so that C++ flows can await a dialog like any other step.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace brindamel {

class DialogRunner final {
 public:
  DialogRunner() = delete;

  // Opens `file` (a dialog of Brindamel.Widgets with a signal `answered(var value)`) with
  // `properties`. Completes with the answered value, or an invalid QVariant when the dialog
  // closed without an answer (escape, a tap outside), could not be made, or its context item
  // or window went away. The dialog is destroyed once it has closed.
  static QCoro::Task<QVariant> run(QQuickItem* context, QString file, QVariantMap properties);
};

// Tells the waiting run() that its dialog is done; internal to DialogRunner.
class DialogWatch final : public QObject {
  Q_OBJECT

 public:
  QVariant answer;
  bool finished = false;

 public slots:
  void onAnswered(const QVariant& value);
  void onClosed();

 signals:
  void done();
};

}  // namespace brindamel
