/*
 * Runs the account actions that pages ask for: adding, switching and opening the switcher sheet.
 * The QML entry points wrap the page's JavaScript callback and start the matching coroutine.
 * Adding and switching are refused during a call; otherwise they run onDone, await the override in
 * _dependencies or else AccountManager, and turn an exception into a message.
 */
#include "widgets/account_actions.h"

#include "services/accounts/account_manager.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_runner.h"
#include "widgets/snack_bars.h"

#include <QCoro/QCoroQml>
#include <QPointer>
#include <QQmlContext>

#include <exception>

namespace brindamel {
namespace {

// A function-local static is built on first use, so the check can be set or read whatever the
// order of static initialisation.
std::function<bool(BrindamelService&)>& callCheck() {
  static std::function<bool(BrindamelService&)> check;
  return check;
}

QString errorText(const std::exception_ptr& error) {
  try {
    // Rethrowing gives access to the stored exception. The pointer must not be null, so callers
    // test it first.
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return QString::fromUtf8(caught.what());
  } catch (...) {
    return QStringLiteral("erro desconhecido");
  }
}

// Whether the page that started an action still shows. A page taken down by an account switch
// (the whole generation of pages is unloaded) lingers until its deferred deletion: it is out of
// the window by then, and its QML context may already be torn down, so neither its functions
// nor the action it asked for may run.
bool stillShown(const QPointer<QQuickItem>& page) {
  if (!page || !page->window()) return false;
  QQmlContext* context = qmlContext(page);
  return context && context->isValid();
}

}  // namespace

AccountActions& AccountActions::instance() {
  static auto* actions = [] {
    auto* created = new AccountActions;
    // The object is never deleted here, and CppOwnership keeps the QML engine's garbage collector
    // from deleting it.
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *actions;
}

AccountActions::AccountActions() { QCoro::Qml::registerTypes(); }

void AccountActions::setCallInProgressCheck(std::function<bool(BrindamelService&)> check) {
  callCheck() = std::move(check);
}

bool AccountActions::callInProgress(BrindamelService& service) {
  // With no check set, no call counts as running.
  return callCheck() ? callCheck()(service) : false;
}

bool AccountActions::_callInProgress() const {
  // An override replaces the whole test; otherwise, having no running account means no call.
  if (_dependencies.callInProgress) return _dependencies.callInProgress();
  BrindamelService* service = AccountManager::instance().running();
  return service && callInProgress(*service);
}

std::function<void()> AccountActions::_callback(QQuickItem* scope, const QJSValue& onDone) {
  // An empty function lets the coroutines skip the callback with a plain test of onDone.
  if (!onDone.isCallable()) return {};
  // The page is held weakly and tested when the callback runs, not when it is made.
  return [page = QPointer<QQuickItem>(scope), onDone]() mutable {
    if (stillShown(page)) onDone.call();
  };
}

QCoro::Task<void> AccountActions::addAccount(QQuickItem* context, std::function<void()> onDone) {
  if (_callInProgress()) {
    _show(QStringLiteral("Termine a chamada antes de adicionar uma conta."), SnackBars::Neutral);
    co_return;
  }
  // Taken before the await, because the page may be deleted while the dialog is open and `context`
  // would then dangle.
  const QPointer<QQuickItem> page(context);
  const bool confirmed = co_await confirmDialog(
      context, QStringLiteral("Adicionar conta"),
      QStringLiteral("Outra conta neste aparelho, separada da atual: contatos, conversas e grupos não se "
                     "misturam. Você pode criar uma conta nova, restaurar uma pela frase ou usar a de outro "
                     "aparelho.\n\nAs contas usam o mesmo PIN do app. Quem observa a rede (como o relay) pode "
                     "perceber que elas estão no mesmo aparelho."),
      QStringLiteral("Continuar"));
  if (!confirmed || !stillShown(page)) co_return;
  // Runs before the account change, which can unload the page; after that the wrapped callback
  // would do nothing.
  if (onDone) onDone();
  std::exception_ptr failure;
  try {
    if (_dependencies.addAccount) {
      co_await _dependencies.addAccount();
    } else {
      co_await AccountManager::instance().addAccount();
    }
  } catch (...) {
    // The exception ends here as a message, so a caller awaiting this task sees it finish
    // normally.
    failure = std::current_exception();
  }
  if (failure) {
    _show(QStringLiteral("Não foi possível adicionar a conta: ") + errorText(failure),
                               SnackBars::Failure);
  }
}

// The id and callback are taken by value, so the coroutine keeps its own copies while it is
// suspended.
QCoro::Task<void> AccountActions::switchAccount(QQuickItem* context, QString profileId, std::function<void()> onDone) {
  // A null context passes, so a switch can be asked for without a page; a page already taken down
  // stops it silently.
  if (context && !stillShown(context)) co_return;
  if (_callInProgress()) {
    _show(QStringLiteral("Termine a chamada antes de trocar de conta."), SnackBars::Neutral);
    co_return;
  }
  // Called ahead of the switch for the same reason as in addAccount(), and so it also runs when
  // the switch later fails.
  if (onDone) onDone();
  std::exception_ptr failure;
  try {
    if (_dependencies.switchTo) {
      co_await _dependencies.switchTo(profileId);
    } else {
      co_await AccountManager::instance().switchTo(profileId);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    _show(QStringLiteral("Não foi possível trocar de conta: ") + errorText(failure),
                               SnackBars::Failure);
  }
}

QCoro::Task<void> AccountActions::showAccountSwitcher(QQuickItem* context) {
  co_await DialogRunner::run(context, QStringLiteral("AccountSwitcherSheet.qml"), QVariantMap());
}

QCoro::QmlTask AccountActions::showSwitcher(QQuickItem* context) { return showAccountSwitcher(context); }

QCoro::QmlTask AccountActions::add(QQuickItem* context, const QJSValue& onDone) {
  return addAccount(context, _callback(context, onDone));
}

QCoro::QmlTask AccountActions::switchTo(QQuickItem* context, const QString& profileId, const QJSValue& onDone) {
  return switchAccount(context, profileId, _callback(context, onDone));
}

void AccountActions::_show(const QString& text, int kind) const {
  // An override takes the message instead of the snack bar, not in addition to it.
  if (_dependencies.showMessage) return _dependencies.showMessage(text, kind);
  SnackBars::instance().show(text, kind);
}

}  // namespace brindamel
