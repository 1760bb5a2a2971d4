/*
 * Drives the steps that create, restore or link an account on the service the account manager is
 * running, and passes on the notice left when the last account went. The three set-up actions and
 * the cancelling of a new account go through _run(), which lets one action run at a time and turns
 * exceptions into the error text. Progress and errors live in _busy and _error, and changed()
 * tells the view to read them again. Work may outlast the screen, so the coroutines hold guarded
 * pointers and check them after waiting.
 */
#include "screens/Welcome/welcome_view_model.h"

#include "core/errors.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"

#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>

namespace brindamel {

WelcomeViewModel::WelcomeViewModel(QObject* parent) : QObject(parent) {
  _watchManager();
  // Once the screen that made this has connected to it.
  QMetaObject::invokeMethod(this, &WelcomeViewModel::_showRemovalNotice, Qt::QueuedConnection);
}

void WelcomeViewModel::setAccountManagerForTesting(AccountManager* manager) {
  // Must come before the override is stored: _manager() still returns the old manager here, and
  // its connections would otherwise stay alive beside the new ones.
  disconnect(&_manager(), nullptr, this, nullptr);
  _managerOverride = manager;
  _watchManager();
  emit changed();
}

void WelcomeViewModel::_watchManager() {
  connect(&_manager(), &AccountManager::changed, this, &WelcomeViewModel::changed);
  connect(&_manager(), &AccountManager::changed, this, &WelcomeViewModel::_showRemovalNotice);
}

void WelcomeViewModel::_showRemovalNotice() {
  // The device's only account went (removed here or elsewhere, or deleted) and a new one begins:
  // the reason shows as it happens, over these steps. A new account beside others is no such
  // case, nor an account still loading (a cancelled new account gives way to an older one).
  const BrindamelService* service = _service();
  // These checks come before takeNotice(), so a notice that can't be shown yet is left with the
  // manager for a later change.
  if (otherAccounts() || !service || !service->needsSetup) return;
  if (const std::optional<QString> text = _manager().takeNotice()) emit notice(*text);
}

AccountManager& WelcomeViewModel::_manager() const {
  return _managerOverride ? *_managerOverride : AccountManager::instance();
}

BrindamelService* WelcomeViewModel::_service() const { return _manager().running(); }

bool WelcomeViewModel::otherAccounts() const { return _manager().profiles().size() > 1; }

void WelcomeViewModel::setAvatarBase64(const QString& base64) {
  // An empty value is ignored, so a chosen picture can be replaced but not cleared here.
  if (base64.isEmpty() || base64 == _avatarBase64) return;
  _avatarBase64 = base64;
  emit changed();
}

// Steps outside Start to Link are ignored; a valid step also drops the error of the step being
// left.
void WelcomeViewModel::go(int step) {
  if (step < Start || step > Link) return;
  _step = step;
  _error.clear();
  emit changed();
}

// Runs of blanks and line breaks count as one gap, so " um  dois\ntrês " gives 3 and blank text
// gives 0.
int WelcomeViewModel::wordCount(const QString& text) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  return static_cast<int>(text.trimmed().split(blanks, Qt::SkipEmptyParts).size());
}

// Runs the action unless another is busy or no service is running; either case returns without an
// error text. With setUp, the manager's set-up hold surrounds the action.
void WelcomeViewModel::_run(std::function<QCoro::Task<void>(BrindamelService&)> action, bool setUp) {
  if (_busy) return;
  BrindamelService* service = _service();
  if (!service) return;
  _busy = true;
  _error.clear();
  emit changed();
  // Captures nothing and takes its state as parameters, which are copied into the coroutine and
  // outlive this call. That also keeps the action's own captures alive while it is awaited.
  auto run = [](QPointer<WelcomeViewModel> self, QPointer<AccountManager> manager, QPointer<BrindamelService> service,
                std::function<QCoro::Task<void>(BrindamelService&)> action, bool setUp) -> QCoro::Task<void> {
    std::optional<QString> failure;
    // Held from here to the end, also when the action raises.
    const bool held = setUp && manager && service && manager->running() == service && manager->beginSetUp();
    try {
      // Raised inside the try, so a refused hold ends like other failures: error text shown, busy
      // state cleared.
      if (setUp && !held) throw WrongStateError(QStringLiteral("Aguarde a troca de conta terminar"));
      if (service) co_await action(*service);
    } catch (const AccountAlreadyHereError&) {
      failure = QStringLiteral("Essa conta já está neste aparelho. Troque para ela pelo seletor de contas.");
    } catch (const std::exception& error) {
      failure = QStringLiteral("Não deu certo: ") + QString::fromUtf8(error.what());
    }
    // Comes before the check on self, so the hold is released even if the screen closed meanwhile.
    if (held && manager) manager->endSetUp();
    if (!self) co_return;
    // Only an exception overwrites _error; a text the action set itself, such as for an empty
    // name, stays.
    if (failure) self->_error = *failure;
    self->_busy = false;
    emit self->changed();
  };
  QCoro::connect(run(this, &_manager(), service, std::move(action), setUp), this, [] {});
}

void WelcomeViewModel::create(const QString& name) {
  const QString trimmed = name.trimmed();
  const std::optional<QString> avatar = _avatarBase64.isEmpty() ? std::nullopt : std::optional(_avatarBase64);
  QPointer<WelcomeViewModel> self(this);
  _run([self, trimmed, avatar](BrindamelService& service) -> QCoro::Task<void> {
    if (trimmed.isEmpty()) {
      if (self) self->_error = QStringLiteral("Escolha um nome. Ele aparece para quem você adicionar.");
      co_return;
    }
    co_await service.contactCard().setupNewAccount(avatar, trimmed);
  }, /*setUp=*/true);
}

void WelcomeViewModel::restore(const QString& phrase, const QString& name) {
  QPointer<WelcomeViewModel> self(this);
  _run([self, phrase, name](BrindamelService& service) -> QCoro::Task<void> {
    const int count = wordCount(phrase);
    // The count is checked before the service is called, so a phrase of 31 words reports 31 and
    // sets nothing up.
    if (count != kPhraseWords) {
      if (self) {
        self->_error = QStringLiteral("A frase tem 32 palavras (você digitou ") + QString::number(count) +
                       QStringLiteral(").");
      }
      co_return;
    }
    const bool restored = co_await service.contactCard().setupRestoreAccount(phrase, name);
    if (!restored && self) self->_error = QStringLiteral("Frase inválida. Confira as palavras e a ordem.");
  }, /*setUp=*/true);
}

void WelcomeViewModel::link(QObject* navigator) {
  QPointer<QObject> target(navigator);
  std::function<void()> openOverride = _openDevicesOverride;
  _run([target, openOverride](BrindamelService& service) -> QCoro::Task<void> {
    co_await service.contactCard().setupForLinking();
    // The welcome steps may be gone by now; the page opens on the navigator all the same.
    if (openOverride) {
      openOverride();
    } else {
      _openDevices(target);
    }
  }, /*setUp=*/true);
}

void WelcomeViewModel::_openDevices(QPointer<QObject> navigator) {
  QQmlEngine* engine = navigator ? qmlEngine(navigator) : nullptr;
  if (!engine) return;
  // The navigator is the parent, so the component lives as long as the stack that shows its page.
  auto* component = new QQmlComponent(engine, navigator);
  component->setData("import Brindamel.Screens.Devices\nAccountSyncScreen {}\n",
                     QUrl(QStringLiteral("qrc:/qt/qml/Brindamel/Screens/Welcome/link.qml")));
  QJSValue stack = engine->toScriptValue(navigator.data());
  stack.property(QStringLiteral("push")).callWithInstance(stack, {engine->toScriptValue(component)});
}

void WelcomeViewModel::cancelNewAccount() {
  AccountManager* manager = &_manager();
  // Takes no set-up hold, unlike the other actions, but still shares the busy guard and error
  // text.
  _run([manager](BrindamelService&) -> QCoro::Task<void> { co_await manager->cancelNewAccount(); }, /*setUp=*/false);
}

}  // namespace brindamel
