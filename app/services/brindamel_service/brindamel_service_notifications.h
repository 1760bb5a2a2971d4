// Whether an incoming message or call is announced, and how: a desktop notification in the
// background, an in-app banner in front, or nothing; the texts; and the account's notification
// settings with the conversation on screen.
#pragma once

#include "models/conversation.h"
#include "models/message.h"
#include "models/notification_preview.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace brindamel {

class BrindamelService;

class BrindamelServiceNotifications final {
 public:
  explicit BrindamelServiceNotifications(BrindamelService& service) : _service(service) {}

  void _notifyIncomingMessage(const Conversation& conversation, const Message& message);
  static QString _notificationText(const Message& message);
  void _notifyIncomingCall(const QString& caller, bool isVideo, std::optional<QString> groupId = std::nullopt);
  void _notifyCallEnded(const QString& peer, bool missed);

  bool isConversationMuted(const QString& conversationKey) const;
  QCoro::Task<void> setConversationMuted(QString conversationKey, bool muted);
  void setVisibleConversation(const QString& conversationKey);
  void clearVisibleConversation(const QString& conversationKey);
  QCoro::Task<void> setNotificationPreview(NotificationPreview preview);
  QCoro::Task<void> setNotifyTypes(std::optional<bool> contacts, std::optional<bool> groups,
                                   std::optional<bool> calls);
  QCoro::Task<void> setNotificationsEnabled(bool enabled);

  // Whether the window is in front, as the notification gateway tracks it.
  static bool isForeground();
  // Starts a call of the notification gateway without waiting for it.
  static void fire(QCoro::Task<void> task);

 private:
  BrindamelService& _service;
};

}  // namespace brindamel
