// AccountBars: what the request, block and relay bars do. A destructive action runs only after
// its confirmation; a cancelled one leaves everything as it was.
#pragma once

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace brindamel {

class AccountBars final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // The service calls behind the bars; empty fields mean the running account's service.
  struct Dependencies {
    std::function<void(QString)> acceptMessageRequest;
    std::function<void(QString)> deleteConversation;
    std::function<void(QString)> blockAccount;
    std::function<void(QString)> unblockAccount;
    std::function<void()> reconnectRelay;
    std::function<QStringList()> relayAddresses;
  };

  static AccountBars& instance();
  static AccountBars* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  Q_INVOKABLE void acceptRequest(const QString& conversationKey);
  // True once the conversation was deleted (the bar then closes the chat).
  QCoro::Task<bool> deleteRequest(QQuickItem* context, QString conversationKey);
  // True once the account was blocked (the bar then closes the chat).
  QCoro::Task<bool> blockRequest(QQuickItem* context, QString conversationKey);
  Q_INVOKABLE void unblock(const QString& accountKey);
  Q_INVOKABLE void reconnectRelay();
  // The normalised base addresses of this device's relays, in order.
  Q_INVOKABLE QStringList relayAddresses() const;

  // From QML: AccountBars.confirmDelete(item, key).then(closed => ...).
  Q_INVOKABLE QCoro::QmlTask confirmDelete(QQuickItem* context, const QString& conversationKey);
  Q_INVOKABLE QCoro::QmlTask confirmBlock(QQuickItem* context, const QString& conversationKey);

  void setDependenciesForTesting(Dependencies dependencies) { _dependencies = std::move(dependencies); }

 private:
  AccountBars();
  Dependencies _dependencies;
};

}  // namespace brindamel
