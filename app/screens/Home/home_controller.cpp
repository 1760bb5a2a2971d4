#include "screens/Home/home_controller.h"

#include "services/accounts/account_manager.h"
#include "services/incoming_links.h"
#include "services/notification_service.h"
#include "services/security_service.h"
#include "services/update_service.h"

#include <QDebug>

namespace brindamel {
namespace {

bool skipStartupUpdateCheck = false;

}  // namespace

void HomeController::skipStartupUpdateCheckForTesting(bool skip) { skipStartupUpdateCheck = skip; }

HomeController::HomeController(QObject* parent) : QObject(parent) {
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
  _reportedForeground.reset();
  emit sourceChanged();
  _onLifecycle();
}

void HomeController::afterFirstFrame() {
  openPendingContactLink();
  openPendingConversation();
  _showAccountNotice();
  if (!skipStartupUpdateCheck) _onUpdateFound();
}

void HomeController::_showAccountNotice() {
  // The account that follows a removal may be a new one still loading, which the welcome steps
  // replace at once: the notice waits for an account that is set up, and its own home screen.
  if (!_source || !_source->isReady()) {
    _clock->after(kRetryMs, this, [this] { _showAccountNotice(); });
    return;
  }
  if (const std::optional<QString> notice = AccountManager::instance().takeNotice()) emit noticeRequested(*notice);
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
  const AppLifecycleState state = NotificationService::instance().lifecycleState();
  // Before the window reports anything, the account keeps what it assumes.
  if (!_source || state == AppLifecycleState::detached) return;
  // A desktop never reports the suspended state: a window behind another (inactive) or
  // minimised (hidden) is in the background as much, and coming back from either is a resume.
  const bool foreground = state == AppLifecycleState::resumed;
  if (_reportedForeground == foreground) return;
  const bool resumed = _reportedForeground.has_value() && foreground;
  _reportedForeground = foreground;
  _source->setAppForeground(foreground);
  if (resumed) {
    QCoro::connect(UpdateService::instance().checkIfDue(/*force=*/false, kResumeUpdateGapMs), this,
                   [](const std::optional<UpdateInfo>&) {});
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
    emit noticeRequested(QStringLiteral("Defina um PIN em Configurações › Privacidade e segurança para poder bloquear o app."));
  }
}

void HomeController::refresh() { QCoro::connect(_refresh(), this, [] {}); }

QCoro::Task<void> HomeController::_refresh() {
  QPointer<HomeController> self(this);
  if (!_source) {
    emit refreshed();
    co_return;
  }
  // A failed poll ends the pull as a finished one does: the indicator goes and the list can be
  // pulled again.
  try {
    QCoro::Task<void> refreshing = _source->refresh();
    co_await refreshing;
  } catch (const std::exception& error) {
    qDebug().noquote() << QStringLiteral("[Relay] Falha ao consultar a caixa postal: ") + QString::fromUtf8(error.what());
  }
  if (self) _clock->after(600, this, [this] { emit refreshed(); });
}

}  // namespace brindamel
