// BackgroundService: what happens while the window is not in front. It starts the update watch
// and announces a found version with a notice, reminds the user that the account waits for its
// PIN, and holds the action chosen on an incoming-call notification for the account manager.
#pragma once

#include "platform/timer_clock.h"
#include "services/notification_service.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

namespace brindamel {

class AppPreferences;
class UpdateService;

class BackgroundService final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kLockNoticeDelayMs = 8000;

  struct Dependencies {
    NotificationService* notifications = nullptr;  // the process's when null
    UpdateService* updates = nullptr;
    AppPreferences* preferences = nullptr;
    TimerClock* clock = nullptr;
  };

  static BackgroundService& instance();
  explicit BackgroundService(Dependencies dependencies, QObject* parent = nullptr);

  // Starts the update watch and listens to it; later calls do nothing.
  QCoro::Task<void> apply();
  QCoro::Task<void> notifyUpdateIfDue();
  // Told by the account manager at every change of the running service.
  QCoro::Task<void> setLocked(bool locked);

  // "accept", "decline" or "open", chosen on an incoming-call notification.
  PendingConversation& pendingCallAction() { return _pendingCallAction; }
  std::optional<QString> takePendingCallAction();

 private:
  bool _inForeground() const;

  Dependencies _deps;
  bool _applied = false;
  std::optional<bool> _locked;
  PendingConversation _pendingCallAction;
};

}  // namespace brindamel
