#include "screens/Home/home_controller.h"

#include "services/accounts/account_manager.h"
#include "services/incoming_links.h"
#include "services/notification_service.h"
#include "services/security_service.h"
#include "services/update_service.h"

namespace brindamel {
namespace {

bool skipStartupUpdateCheck = false;

}  // namespace

void HomeController::skipStartupUpdateCheckForTesting(bool skip) { skipStartupUpdateCheck = skip; }

HomeController::HomeController(QObject* parent)
    : QObject(parent), _lifecycle(NotificationService::instance().lifecycleState()) {
  NotificationService& notifications = NotificationService::instance();
  connect(&IncomingLinks::pending(), &PendingConversation::changed, this, &HomeController::openPendingContactLink);
  connect(&notifications.pendingConversation(), &PendingConversation::changed, this,
          &HomeController::openPendingConversation);
  connect(&notifications, &NotificationService::lifecycleStateChanged, this, &HomeController::_onLifecycle);
  connect(&UpdateService::instance(), &UpdateService::changed, this, &HomeController::_onUpdateFound);
}

void HomeController::setSource(HomeSource* source) {
  if (source == _source) return;
  _source = source;
  emit sourceChanged();
}

void HomeController::afterFirstFrame() {
  openPendingContactLink();
  openPendingConversation();
  if (const std::optional<QString> notice = AccountManager::instance().takeNotice()) emit noticeRequested(*notice);
  if (!skipStartupUpdateCheck) _onUpdateFound();
}

void HomeController::openPendingConversation() {
  PendingConversation& pending = NotificationService::instance().pendingConversation();
  if (!pending.value()) return;
  if (!_source || !_source->isReady()) {
    _clock->after(kRetryMs, this, [this] { openPendingConversation(); });
    return;
  }
  const QString payload = *pending.value();
  pending.set(std::nullopt);
  if (payload == QLatin1String("update")) {
    QCoro::connect(UpdateService::instance().checkForUpdates(/*silent=*/true), this,
                   [this](const std::optional<UpdateInfo>& found) {
                     if (found) emit updateDialogRequested(/*force=*/true);
                   });
    return;
  }
  if (!_source->conversation(payload)) return;
  emit conversationRequested(payload);
}

void HomeController::openPendingContactLink() {
  if (!IncomingLinks::pending().value()) return;
  if (!_source || !_source->isReady()) {
    _clock->after(kRetryMs, this, [this] { openPendingContactLink(); });
    return;
  }
  if (const std::optional<QString> text = IncomingLinks::take()) emit contactLinkRequested(*text);
}

void HomeController::_onLifecycle() {
  const AppLifecycleState previous = _lifecycle;
  _lifecycle = NotificationService::instance().lifecycleState();
  if (_lifecycle == previous || !_source) return;
  if (_lifecycle == AppLifecycleState::resumed) {
    _source->setAppForeground(true);
    QCoro::connect(UpdateService::instance().checkIfDue(/*force=*/false, kResumeUpdateGapMs), this,
                   [](const std::optional<UpdateInfo>&) {});
  } else if (_lifecycle == AppLifecycleState::paused) {
    _source->setAppForeground(false);
  }
}

void HomeController::_onUpdateFound() {
  if (NotificationService::instance().lifecycleState() != AppLifecycleState::resumed) return;
  if (_source && _source->hasCallInProgress()) return;
  emit updateDialogRequested(/*force=*/false);
}

void HomeController::lockNow() {
  if (_source) _source->lock();
  auto* security = qobject_cast<SecurityService*>(_security.data());
  if (!security || !security->lock()) {
    emit noticeRequested(QStringLiteral("Defina um PIN em Configurações › Privacidade para poder bloquear o app."));
  }
}

void HomeController::refresh() {
  if (!_source) {
    emit refreshed();
    return;
  }
  QCoro::connect(_source->refresh(), this, [this] { _clock->after(600, this, [this] { emit refreshed(); }); });
}

}  // namespace brindamel
