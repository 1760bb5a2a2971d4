/*
 * Turns found updates and a locked vault into desktop notices for a user whose window is not in
 * front. apply() subscribes to the update service before starting its watch, and each change then
 * runs notifyUpdateIfDue, which asks the preferences whether a notice is wanted and due. setLocked
 * follows the lock state: locking schedules a delayed reminder, unlocking withdraws the notice.
 * Dependencies left null are filled with the process-wide instances.
 */
#include "services/background_service.h"

#include "services/app_preferences.h"
#include "services/update_service.h"

#include <QPointer>

namespace brindamel {

BackgroundService& BackgroundService::instance() {
  static BackgroundService service(Dependencies{});
  return service;
}

BackgroundService::BackgroundService(Dependencies dependencies, QObject* parent)
    : QObject(parent), _deps(dependencies) {
  if (!_deps.notifications) _deps.notifications = &NotificationService::instance();
  if (!_deps.updates) _deps.updates = &UpdateService::instance();
  if (!_deps.preferences) _deps.preferences = &AppPreferences::instance();
  if (!_deps.clock) _deps.clock = &TimerClock::system();
}

bool BackgroundService::_inForeground() const {
  return _deps.notifications->lifecycleState() == AppLifecycleState::resumed;
}

QCoro::Task<void> BackgroundService::apply() {
  if (_applied) co_return;
  // Set before connecting, so a second call can't add a second connection that would handle each
  // change twice.
  _applied = true;
  connect(_deps.updates, &UpdateService::changed, this,
          [this] { QCoro::connect(notifyUpdateIfDue(), this, [] {}); });
  _deps.updates->startWatching();
}

QCoro::Task<void> BackgroundService::notifyUpdateIfDue() {
  const std::optional<UpdateInfo> update = _deps.updates->available();
  if (!update || !_deps.preferences->notifyUpdates() || _inForeground()) co_return;
  if (!_deps.preferences->updateNoticeDue(update->version)) co_return;
  QPointer<BackgroundService> self(this);
  try {
    // Marked before the notice is awaited, so with the store open another change arriving
    // meanwhile finds it no longer due. The mark also stays when showing fails, and the next
    // attempt then waits for the interval.
    _deps.preferences->markUpdateNoticeShown(update->version);
    auto showing = _deps.notifications->showNotice(
        QStringLiteral("Você está na ") + UpdateService::kCurrentVersion +
            QStringLiteral(". Toque para ver as novidades e atualizar."),
        NotificationService::kUpdateNoticeId, QStringLiteral("Atualize o Brindamel: versão ") + update->version,
        QStringLiteral("update"));
    co_await std::move(showing);
  } catch (const std::exception& error) {
    qDebug().noquote() << QStringLiteral("[Atualização] Falha ao avisar: ") + QString::fromUtf8(error.what());
  }
}

QCoro::Task<void> BackgroundService::setLocked(bool locked) {
  // _locked starts empty, so the first call passes with either value; a repeat of the known state
  // neither cancels nor schedules anything.
  if (_locked == locked) co_return;
  _locked = locked;
  if (!locked) {
    auto cancelling = _deps.notifications->cancelNotice();
    co_await std::move(cancelling);
    co_return;
  }
  // The reminder is for a user who is not looking: wait, then look again.
  QPointer<BackgroundService> self(this);
  _deps.clock->after(kLockNoticeDelayMs, this, [self] {
    // By now the service may be gone, the vault unlocked or the window in front; each of these
    // drops the reminder.
    if (!self || self->_locked != true || self->_inForeground()) return;
    auto showing = self->_deps.notifications->showNotice(
        QStringLiteral("Digite o PIN para voltar a receber mensagens."), NotificationService::kLockedNoticeId,
        QStringLiteral("Brindamel bloqueado"));
    QCoro::connect(std::move(showing), self.data(), [] {});
  });
}

std::optional<QString> BackgroundService::takePendingCallAction() {
  std::optional<QString> action = _pendingCallAction.value();
  _pendingCallAction.set(std::nullopt);
  return action;
}

}  // namespace brindamel
