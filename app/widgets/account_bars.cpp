#include "widgets/account_bars.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "widgets/confirm_dialog.h"

#include <QCoro/QCoroQml>

namespace brindamel {
namespace {

BrindamelService* running() { return AccountManager::instance().running(); }

}  // namespace

AccountBars& AccountBars::instance() {
  static auto* bars = [] {
    auto* created = new AccountBars;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *bars;
}

AccountBars::AccountBars() { QCoro::Qml::registerTypes(); }

void AccountBars::acceptRequest(const QString& conversationKey) {
  if (_dependencies.acceptMessageRequest) return _dependencies.acceptMessageRequest(conversationKey);
  if (BrindamelService* service = running()) service->requests().acceptMessageRequest(conversationKey);
}

QCoro::Task<bool> AccountBars::deleteRequest(QQuickItem* context, QString conversationKey) {
  const bool confirmed = co_await confirmDialog(
      context, QStringLiteral("Apagar conversa?"),
      QStringLiteral("As mensagens somem. Se a pessoa escrever de novo, aparece outra solicitação."),
      QStringLiteral("Apagar"), /*destructive=*/true);
  if (!confirmed) co_return false;
  if (_dependencies.deleteConversation) {
    _dependencies.deleteConversation(conversationKey);
  } else if (BrindamelService* service = running()) {
    service->addressBook().deleteConversation(conversationKey);
  } else {
    co_return false;
  }
  co_return true;
}

QCoro::Task<bool> AccountBars::blockRequest(QQuickItem* context, QString conversationKey) {
  const bool confirmed = co_await confirmDialog(
      context, QStringLiteral("Bloquear?"),
      QStringLiteral("Nada mais desta pessoa vai chegar, em nenhum dos seus aparelhos. Ela não é avisada."),
      QStringLiteral("Bloquear"), /*destructive=*/true);
  if (!confirmed) co_return false;
  if (_dependencies.blockAccount) {
    _dependencies.blockAccount(conversationKey);
  } else if (BrindamelService* service = running()) {
    service->requests().blockAccount(conversationKey);
  } else {
    co_return false;
  }
  co_return true;
}

void AccountBars::unblock(const QString& accountKey) {
  if (_dependencies.unblockAccount) return _dependencies.unblockAccount(accountKey);
  if (BrindamelService* service = running()) service->requests().unblockAccount(accountKey);
}

void AccountBars::reconnectRelay() {
  if (_dependencies.reconnectRelay) return _dependencies.reconnectRelay();
  if (BrindamelService* service = running()) {
    service->runInBackground(service->relay().reconnectRelay(), QStringLiteral("[Relay] "));
  }
}

QStringList AccountBars::relayAddresses() const {
  if (_dependencies.relayAddresses) return _dependencies.relayAddresses();
  QStringList addresses;
  if (BrindamelService* service = running()) {
    for (const RelayRef& relay : service->relay().myRelays()) addresses.append(relay.u());
  }
  return addresses;
}

QCoro::QmlTask AccountBars::confirmDelete(QQuickItem* context, const QString& conversationKey) {
  return deleteRequest(context, conversationKey);
}

QCoro::QmlTask AccountBars::confirmBlock(QQuickItem* context, const QString& conversationKey) {
  return blockRequest(context, conversationKey);
}

}  // namespace brindamel
