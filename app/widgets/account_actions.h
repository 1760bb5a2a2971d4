// AccountActions: the two actions of the account list, adding an account and switching to
// another, each refused during a call and reporting its failure in a snack bar.
#pragma once

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#include <QJSEngine>
#include <QJSValue>
#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace brindamel {

class BrindamelService;

class AccountActions final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // What the actions act on; every empty field means the process-wide account manager.
  struct Dependencies {
    std::function<bool()> callInProgress;
    std::function<QCoro::Task<void>()> addAccount;
    std::function<QCoro::Task<void>(QString)> switchTo;
    std::function<void(QString text, int kind)> showMessage;  // a SnackBars kind
  };

  static AccountActions& instance();
  static AccountActions* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  // Whether the running service has a call, an incoming call or a group ring going on. The
  // calls layer sits above the services and installs its own check here; until it does, an
  // account has no call.
  static void setCallInProgressCheck(std::function<bool(BrindamelService&)> check);
  static bool callInProgress(BrindamelService& service);

  // Confirms, then runs `onDone` and adds an empty account and switches to it. Nothing runs
  // when the page of `context` is taken down meanwhile (an account switch, a closed screen).
  QCoro::Task<void> addAccount(QQuickItem* context, std::function<void()> onDone);
  // Runs `onDone` and switches to the profile, without confirmation.
  QCoro::Task<void> switchAccount(QQuickItem* context, QString profileId, std::function<void()> onDone);

  // Opens the switcher sheet over the window of `context`; completes when the sheet closes.
  QCoro::Task<void> showAccountSwitcher(QQuickItem* context);

  // The same from QML; `onDone` is a function or undefined.
  Q_INVOKABLE QCoro::QmlTask showSwitcher(QQuickItem* context);
  Q_INVOKABLE QCoro::QmlTask add(QQuickItem* context, const QJSValue& onDone = QJSValue());
  Q_INVOKABLE QCoro::QmlTask switchTo(QQuickItem* context, const QString& profileId,
                                      const QJSValue& onDone = QJSValue());

  void setDependenciesForTesting(Dependencies dependencies) { _dependencies = std::move(dependencies); }

 private:
  AccountActions();
  bool _callInProgress() const;
  // `onDone` as a callback that runs only while `scope`, the page that holds it, still shows.
  static std::function<void()> _callback(QQuickItem* scope, const QJSValue& onDone);

  void _show(const QString& text, int kind) const;

  Dependencies _dependencies;
};

}  // namespace brindamel
