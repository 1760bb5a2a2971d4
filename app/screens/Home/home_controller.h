// HomeController: the home screen's dealings with the process-wide services: a tapped
// notification's payload and an incoming contact link (taken once the account is ready, looked
// at every 500 ms until then), resume and pause, a found update, the notice an account removal
// left, and the lock action. The pages themselves are opened by the screen on its signals.
#pragma once

#include "platform/app_lifecycle.h"
#include "platform/timer_clock.h"
#include "screens/Home/home_source.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class HomeController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::HomeSource* source READ source WRITE setSource NOTIFY sourceChanged)
  // The SecurityService of the root view.
  Q_PROPERTY(QObject* security MEMBER _security NOTIFY securityChanged)

 public:
  static constexpr int kRetryMs = 500;
  static constexpr qint64 kResumeUpdateGapMs = 1'800'000;

  explicit HomeController(QObject* parent = nullptr);

  // Test runs switch the start-up update check off here (for the whole process).
  static void skipStartupUpdateCheckForTesting(bool skip);

  HomeSource* source() const { return _source; }
  void setSource(HomeSource* source);
  void setClockForTesting(TimerClock* clock) { _clock = clock; }

  // What the screen runs after its first frame, in this order: the pending contact link, the
  // pending conversation, the account-removal notice (once the account is set up), then the
  // start-up update check.
  Q_INVOKABLE void afterFirstFrame();
  Q_INVOKABLE void openPendingConversation();
  Q_INVOKABLE void openPendingContactLink();
  Q_INVOKABLE void lockNow();
  // The pull-to-refresh: a local-network scan and a mailbox poll, then `refreshed` 600 ms later.
  Q_INVOKABLE void refresh();

 signals:
  void sourceChanged();
  void securityChanged();
  void conversationRequested(const QString& conversationKey);
  void contactLinkRequested(const QString& text);
  // `force`: show this update now (a tapped update notice); otherwise only when due.
  void updateDialogRequested(bool force);
  void noticeRequested(const QString& text);
  void refreshed();

 private:
  void _onLifecycle();
  void _onUpdateFound();
  void _showAccountNotice();
  QCoro::Task<void> _refresh();

  QPointer<HomeSource> _source;
  QPointer<QObject> _security;
  TimerClock* _clock = &TimerClock::system();
  // What the account was last told of the window: in front or in the background.
  std::optional<bool> _reportedForeground;
};

}  // namespace brindamel
