// NotificationService: the process's one gateway to the desktop's notifications. It shows and
// clears message and incoming-call notifications, keeps each conversation's last lines so that a
// repeated notification can say how many messages wait, carries in-app banners, remembers
// whether the window is in the foreground and turns a tapped notification into a pending
// conversation for the home screen. Whether something is announced at all is the account
// service's decision, not this one's.
//
// Nothing here reports an error to its caller: failures to show go to the log, failures to
// cancel are ignored.
#pragma once

#include "models/in_app_notice.h"
#include "platform/app_lifecycle.h"
#include "platform/notification_facility.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace brindamel {

// A change-notifying holder of one optional text: the payload of the last tapped notification
// or banner, a conversation key or "update".
class PendingConversation final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  const std::optional<QString>& value() const { return _value; }
  // Listeners hear only of a change of value.
  void set(std::optional<QString> value);

 signals:
  void changed();

 private:
  std::optional<QString> _value;
};

class NotificationService final : public QObject {
  Q_OBJECT

 public:
  // The id of the single incoming-call notification; no conversation's id equals it.
  static constexpr std::uint32_t kIncomingCallId = 0x7FFF0001;
  static constexpr std::uint32_t kLockedNoticeId = 9101;
  static constexpr std::uint32_t kUpdateNoticeId = 9102;
  // Stands for every conversation while previews are hidden.
  static inline const QString kHiddenKey = QStringLiteral("_oculta");
  // Lines kept per conversation.
  static constexpr int kBufferedLines = 6;

  // The process-wide service, on the desktop's own facility; made on first use, never disposed.
  static NotificationService& instance();

  explicit NotificationService(std::unique_ptr<NotificationFacility> facility, QObject* parent = nullptr);
  ~NotificationService() override;

  // Puts another facility in place of the desktop's (a program without a desktop prints
  // instead). Only before the set-up has started; false, and the facility dropped, afterwards.
  bool installFacility(std::unique_ptr<NotificationFacility> facility);

  // The set-up, run once per process: every call shares the first call's result, false too.
  QCoro::Task<bool> init();
  bool available() const { return _available; }

  PendingConversation& pendingConversation() { return _pendingConversation; }

  // Adds a banner to the in-app stream (no desktop notification).
  void showInApp(InAppNotice notice);

  // `resumed` exactly while the window is in the foreground; `detached` while no graphical
  // application reports a state.
  AppLifecycleState lifecycleState() const { return _lifecycleState; }
  // What the platform's lifecycle listener calls. A program without a window reports its own
  // state through it.
  void setLifecycleState(AppLifecycleState state);

  // The message notification of one conversation. The body is `text` for a conversation's first
  // buffered line, otherwise the newest text with the count of buffered lines (at most six).
  // `sender` defaults to the title; `isGroup` is accepted for the callers' symmetry and unused.
  QCoro::Task<void> showMessage(QString text, QString conversationKey, QString title, bool isGroup = false,
                                std::optional<QString> sender = std::nullopt);
  // The incoming-call notification; `callerText` is its title. A second call replaces the first.
  QCoro::Task<void> showIncomingCall(bool isVideo, QString callerText);
  // Removes the incoming-call notification and, given both `conversationId` and `missedFrom`,
  // adds "Chamada perdida" to that conversation's notification under `missedFrom` as the title.
  // `stopTone` is accepted and unused.
  QCoro::Task<void> endIncomingCall(std::optional<QString> conversationId = std::nullopt,
                                    std::optional<QString> missedFrom = std::nullopt, bool stopTone = false);
  // Removes every notification of the account (not the update notice) and forgets every
  // buffered line, also when notifications are off.
  QCoro::Task<void> clearAll();
  // Removes one conversation's message notification and forgets its lines.
  QCoro::Task<void> clearConversation(QString conversationKey);

  // An app notice (the lock reminder, a new version) under its fixed id.
  QCoro::Task<void> showNotice(QString body, std::uint32_t id, QString title,
                               QString payload = QStringLiteral("aviso"));
  // Removes the lock reminder; the version notice stays until the user acts on it.
  QCoro::Task<void> cancelNotice();
  // Runs the set-up; there is no separate prompt on the desktop. The answer is available().
  QCoro::Task<bool> requestPermission();

 signals:
  // The broadcast stream of in-app notices: one emission per notice; a notice emitted while no
  // banner host listens is lost.
  void inAppNotices(const brindamel::InAppNotice& notice);
  void lifecycleStateChanged();
  void setupFinished();

 private:
  enum class SetupState { notStarted, running, finished };

  struct Line {
    QString sender;
    QString text;
    QDateTime time;  // local time when it was buffered
  };

  void _followLifecycle();
  QCoro::Task<bool> _setUp();
  QCoro::Task<void> _showMessage(QString text, QString conversationKey, QString title, QString sender);
  void _onTap(const QString& payload);
  static std::uint32_t _idFor(const QString& key);

  std::unique_ptr<NotificationFacility> _facility;
  SetupState _setup = SetupState::notStarted;
  bool _available = false;
  PendingConversation _pendingConversation;
  QHash<QString, QList<Line>> _lines;
  AppLifecycleState _lifecycleState = AppLifecycleState::detached;
  bool _lifecycleListened = false;
};

}  // namespace brindamel
