/*
 * Decides whether an incoming message or call reaches the user and in what form, then hands the
 * finished text to NotificationService. The settings, the muted conversations and the conversation
 * on screen live in BrindamelService, so the methods that decide and the ones that change settings
 * meet in that shared state. Deciding is a chain of early returns: whatever passes them goes to a
 * banner when the window is in front, or to a desktop notification shaped by the preview setting.
 * The coroutine setters change the value in memory, mark the change and notify first, and wait for
 * the save last.
 */
#include "services/brindamel_service/brindamel_service_notifications.h"

#include "models/shown_name.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/notification_service.h"

namespace brindamel {
namespace {

const QString kRequestTitle = QStringLiteral("Solicitação de mensagem");
const QString kRequestBody = QStringLiteral("Alguém que não está nos seus contatos quer conversar");
const QString kNewMessage = QStringLiteral("Nova mensagem");
const QString kAppName = QStringLiteral("Brindamel");

}  // namespace

void BrindamelServiceNotifications::fire(QCoro::Task<void> task) {
  // Shown or cleared without waiting: the desktop may take long to answer, and nothing here
  // depends on it.
  QCoro::connect(std::move(task), &NotificationService::instance(), [] {});
}

// Any lifecycle state other than `resumed` counts as background, so a window that is merely
// inactive gets desktop notifications and not banners.
bool BrindamelServiceNotifications::isForeground() {
  return NotificationService::instance().lifecycleState() == AppLifecycleState::resumed;
}

// View-once is tested before anything else, so neither a caption nor the kind of attachment slips
// into the text. An image with the content "  oi " gives "📷 Foto · oi", the same image without
// content gives "📷 Foto", and a message with neither content nor attachment gives "Nova mensagem".
QString BrindamelServiceNotifications::_notificationText(const Message& message) {
  if (message.isViewOnce) return QStringLiteral("Mensagem de visualização única");
  const QString content = message.content.trimmed();
  std::optional<QString> label;
  if (message.attachmentType) {
    const QString& type = *message.attachmentType;
    // A type other than these three is shown as a file under its own name, or as "Arquivo" when
    // the message carries no name.
    if (type == QLatin1String("image")) label = QStringLiteral("📷 Foto");
    else if (type == QLatin1String("audio")) label = QStringLiteral("🎤 Mensagem de voz");
    else if (type == QLatin1String("video")) label = QStringLiteral("🎬 Vídeo");
    else label = QStringLiteral("📎 ") + message.attachmentName.value_or(QStringLiteral("Arquivo"));
  }
  if (!label) return content.isEmpty() ? kNewMessage : content;
  return content.isEmpty() ? *label : *label + QStringLiteral(" · ") + content;
}

void BrindamelServiceNotifications::_notifyIncomingMessage(const Conversation& conversation, const Message& message) {
  BrindamelService& s = _service;
  if (!s.notificationsEnabled || message.isMine || !s.identity) return;
  const QString key = conversation.id;
  if (s.mutedConversations.contains(key)) return;
  if (conversation.isGroup ? !s.notifyGroups : !s.notifyContacts) return;
  NotificationService& gateway = NotificationService::instance();
  const bool foreground = isForeground();
  // Being on screen silences a conversation only while the window is in front; in the background
  // the same conversation is announced although visibleConversation still names it.
  if (foreground && s.visibleConversation == key) return;

  if (s.requests().isMessageRequest(key)) {
    // With two or more messages from others in the conversation a request stays quiet, so a
    // stranger who keeps writing does not keep ringing. My own messages do not count.
    const auto fromOthers = std::count_if(conversation.messages.begin(), conversation.messages.end(),
                                          [](const Message& m) { return !m.isMine; });
    if (fromOthers > 1) return;
    if (foreground) {
      // The wording for a request is fixed, whatever the preview setting says: neither the name
      // nor the words of someone outside the contacts are shown.
      gateway.showInApp(InAppNotice(key, kRequestTitle, kRequestBody, std::nullopt, false));
    } else {
      fire(gateway.showMessage(kRequestBody, key, kRequestTitle, false, kAppName));
    }
    return;
  }

  // A group member who is not my contact is named by the name it chose, marked as such.
  const auto contact = s.contactsByKey.constFind(message.senderId);
  const QString senderName =
      contact != s.contactsByKey.cend()
          ? contact->displayName()
          : shownPersonName(std::nullopt, message.senderDisplayName.value_or(QString()),
                            s.messaging()._getPeerName(message.senderId), message.senderId);
  const QString text = _notificationText(message);
  // In a group the line reads like "Ana: 📷 Foto"; in a direct conversation the title already names
  // the person, so the text stands alone.
  const QString groupText = conversation.isGroup ? senderName + QStringLiteral(": ") + text : text;
  // The banner is chosen before the preview setting is looked at: that setting shapes what is
  // shown in the background and does not shorten banners.
  if (foreground) {
    gateway.showInApp(InAppNotice(key, conversation.name, groupText, conversation.avatarBase64, conversation.isGroup));
    return;
  }
  QString title = conversation.name;
  // With more than one profile on this machine the title tells which one the message is for, as in
  // "Família · para joao".
  if (AccountManager::profilesOf(s.vault()).size() > 1) title += QStringLiteral(" · para ") + s.username;
  // For `hidden` the conversation key is replaced as well as the text, so nothing handed over
  // tells who wrote. `senderOnly` keeps key and title but swaps the content for "Nova mensagem",
  // and `full` passes the text built above.
  switch (s.notificationPreview) {
    case NotificationPreview::hidden:
      s.runInBackground(gateway.showMessage(kNewMessage, NotificationService::kHiddenKey, kAppName, false, kAppName),
                        QString());
      break;
    case NotificationPreview::senderOnly:
      s.runInBackground(gateway.showMessage(kNewMessage, key, title, conversation.isGroup,
                                            conversation.isGroup ? senderName : conversation.name),
                        QString());
      break;
    case NotificationPreview::full:
      fire(gateway.showMessage(groupText, key, title, conversation.isGroup, senderName));
      break;
  }
}

// A group call is looked up among the muted conversations by the group's conversation key: group
// "42" becomes "group_42". A direct call uses the caller's own key. In front nothing is sent from
// here.
void BrindamelServiceNotifications::_notifyIncomingCall(const QString& caller, bool isVideo,
                                                        std::optional<QString> groupId) {
  BrindamelService& s = _service;
  const QString key = groupId ? QStringLiteral("group_") + *groupId : caller;
  if (!s.notificationsEnabled || !s.notifyCalls || s.mutedConversations.contains(key) || isForeground()) return;
  QString callerText;
  // The hidden preview is settled before any name is looked up, so neither the caller nor the
  // group gets into the text. Otherwise a group missing from groupsById is called "um grupo".
  if (s.notificationPreview == NotificationPreview::hidden) {
    callerText = kAppName;
  } else {
    callerText = s.messaging()._getPeerName(caller);
    if (groupId) {
      const auto group = s.groupsById.constFind(*groupId);
      callerText += QStringLiteral(" · sala de voz de ") +
                    (group != s.groupsById.cend() ? group->name : QStringLiteral("um grupo"));
    }
  }
  fire(NotificationService::instance().showIncomingCall(isVideo, callerText));
}

// Each branch ends the incoming call at the gateway, because the ringing must stop even when
// nothing is to be announced. The conditions decide only whether a key and a name go along for a
// missed call.
void BrindamelServiceNotifications::_notifyCallEnded(const QString& peer, bool missed) {
  BrindamelService& s = _service;
  const bool showMissed = missed && s.notificationsEnabled && s.notifyCalls && !s.mutedConversations.contains(peer) &&
                          !isForeground();
  NotificationService& gateway = NotificationService::instance();
  if (!showMissed) {
    fire(gateway.endIncomingCall());
  } else if (s.notificationPreview == NotificationPreview::hidden) {
    fire(gateway.endIncomingCall(NotificationService::kHiddenKey, kAppName));
  } else {
    fire(gateway.endIncomingCall(peer, s.messaging()._getPeerName(peer)));
  }
}

bool BrindamelServiceNotifications::isConversationMuted(const QString& conversationKey) const {
  return _service.mutedConversations.contains(conversationKey);
}

// The key is taken by value because the coroutine's frame must own it across the wait at the end.
// Muting also takes down what is already shown for the conversation; unmuting brings nothing back.
QCoro::Task<void> BrindamelServiceNotifications::setConversationMuted(QString conversationKey, bool muted) {
  BrindamelService& s = _service;
  if (muted) {
    s.mutedConversations.insert(conversationKey);
    fire(NotificationService::instance().clearConversation(conversationKey));
  } else {
    s.mutedConversations.remove(conversationKey);
  }
  Json item = Json::object();
  item["conv"] = toUtf8(conversationKey);
  item["muted"] = muted;
  // Whether the other devices took the change is dropped on purpose of the flow here: the mute
  // holds on this device either way, and the save below does not wait for them.
  s.runInBackground(s.persistence()._syncToMyDevices(QStringLiteral("conversation_mute"), std::move(item)).then([](bool) {}),
                    QString());
  s._change().settings = true;
  s._change().touchConversation(conversationKey);
  s._notify();
  auto save = s.persistence()._saveSettings();
  co_await std::move(save);
}

// Opening a conversation also clears its notifications, since its messages are now in view.
void BrindamelServiceNotifications::setVisibleConversation(const QString& conversationKey) {
  _service.visibleConversation = conversationKey;
  fire(NotificationService::instance().clearConversation(conversationKey));
}

// The comparison matters when screens overlap: if B is opened before A reports that it closed, the
// late call for A must leave B as the visible one.
void BrindamelServiceNotifications::clearVisibleConversation(const QString& conversationKey) {
  if (_service.visibleConversation == conversationKey) _service.visibleConversation.reset();
}

QCoro::Task<void> BrindamelServiceNotifications::setNotificationPreview(NotificationPreview preview) {
  _service.notificationPreview = preview;
  _service._change().settings = true;
  _service._notify();
  auto save = _service.persistence()._saveSettings();
  co_await std::move(save);
}

// A type passed as nullopt keeps its value, so one switch can be changed without knowing the other
// two.
QCoro::Task<void> BrindamelServiceNotifications::setNotifyTypes(std::optional<bool> contacts,
                                                                std::optional<bool> groups,
                                                                std::optional<bool> calls) {
  if (contacts) _service.notifyContacts = *contacts;
  if (groups) _service.notifyGroups = *groups;
  if (calls) _service.notifyCalls = *calls;
  _service._change().settings = true;
  _service._notify();
  auto save = _service.persistence()._saveSettings();
  co_await std::move(save);
}

// Switching off also removes the notifications already shown. The choices for contacts, groups and
// calls are left alone and apply again once this is switched back on.
QCoro::Task<void> BrindamelServiceNotifications::setNotificationsEnabled(bool enabled) {
  _service.notificationsEnabled = enabled;
  if (!enabled) fire(NotificationService::instance().clearAll());
  _service._change().settings = true;
  _service._notify();
  auto save = _service.persistence()._saveSettings();
  co_await std::move(save);
}

}  // namespace brindamel
