// SnackBars: the app-wide queue of short messages shown by SnackBarHost at the bottom of the
// window. The host sits above the account's views, so a message outlives an account switch.
#pragma once

#include <QObject>
#include <QString>
#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class SnackBars final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  enum Kind { neutral, success, failure };
  Q_ENUM(Kind)

  static constexpr int kDefaultMs = 4000;

  static SnackBars& instance();
  static SnackBars* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  Q_INVOKABLE void show(const QString& text, brindamel::SnackBars::Kind kind = neutral, int durationMs = kDefaultMs);

 signals:
  void requested(const QString& text, brindamel::SnackBars::Kind kind, int durationMs);
};

}  // namespace brindamel
