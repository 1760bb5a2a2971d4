/*
 * Connects the chat screen to the service of the running account: reads and commands go to it, its
 * change notices come back. A notice passes through announce, which keeps its details readable
 * while listeners run, so that they can ask changedMessageIds whether a few messages or all need
 * comparing. The service sits in a guarded pointer that _follow replaces on an account switch;
 * without a service, reads of the account give empty answers and commands do nothing. Most
 * commands start a task and leave it to runInBackground, while loadMessageMedia and openViewOnce
 * are awaited by their caller.
 */
#include "screens/Chat/chat_source.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/notification_service.h"
#include "widgets/presence.h"

namespace brindamel {

// No value and an empty set mean different things: the first asks for a comparison of every
// message, the second says that none of this conversation's messages was named.
std::optional<QSet<QString>> ChatSource::changedMessageIds(const QString& conversationKey) const {
  const ServiceChange& change = _lastChange;
  // Names, pictures, roles and settings show on every bubble: only a full comparison follows them.
  if (change.everything || change.contacts || change.groups || change.settings) return std::nullopt;
  const auto touch = change.conversations.constFind(conversationKey);
  // Only the entry of the asked conversation counts. If a notice touches A and B, a flag on B
  // doesn't force a full comparison of A.
  if (touch != change.conversations.cend() && touch->conversation) return std::nullopt;
  return change.messageIds(conversationKey);
}

// Listeners must be connected directly: a queued one runs after the reset below and finds
// everything marked as changed. If a listener of notice A sets off notice B, the inner call resets
// the value too, so the remaining listeners of A also see everything. That costs them a full
// comparison but loses no change.
void ChatSource::announce(const ServiceChange& change) {
  _lastChange = change;
  Q_EMIT changed();
  _lastChange = ServiceChange::all();
}

ChatSource::~ChatSource() = default;

// An account that only hands out copies: the copy is kept for the caller until the next read.
const Conversation* ChatSource::conversationRef(const QString& key) const {
  // One slot serves all keys: reading a second conversation frees the copy handed out for the
  // first, and so does asking for an unknown key.
  std::optional<Conversation> copy = conversation(key);
  if (!copy) {
    _conversationCopy.reset();
    return nullptr;
  }
  _conversationCopy = std::make_unique<Conversation>(std::move(*copy));
  return _conversationCopy.get();
}

ServiceChatSource::ServiceChatSource(QObject* parent) : ChatSource(parent) {
  connect(&AccountManager::instance(), &AccountManager::changed, this, &ServiceChatSource::_follow);
  // An account may already be running, and the signal connected above reports only later changes.
  _follow();
}

// The service is not owned and is never swapped, as the account manager isn't followed here. If it
// is destroyed, the guarded pointer turns null and the methods answer as without an account.
ServiceChatSource::ServiceChatSource(BrindamelService& service, QObject* parent) : ChatSource(parent) {
  _current = &service;
  _connection = connect(&service, &BrindamelService::changeNamed, this, &ServiceChatSource::announce);
}

void ServiceChatSource::_follow() {
  BrindamelService* running = AccountManager::instance().running();
  // The manager can report a change while the same account keeps running. Returning here keeps the
  // connections and spares the chat a full comparison.
  if (running == _current.data()) return;
  // Without this, a former service that is still alive would go on announcing its changes as those
  // of the new account. On the first run both handles are empty and disconnecting them does
  // nothing.
  disconnect(_connection);
  disconnect(_presenceConnection);
  _current = running;
  if (running) {
    _connection = connect(running, &BrindamelService::changeNamed, this, &ServiceChatSource::announce);
    _presenceConnection = connect(&Presence::of(*running), &Presence::changed, this, [this] { announce(ServiceChange::presenceOnly()); });
  }
  // Comes last, so that listeners who read back at once already reach the new service. It is sent
  // when no account runs too, since what was read before belonged to the former one.
  announce(ServiceChange::all());
}

BrindamelService* ServiceChatSource::_service() const { return _current.data(); }

// Changes with the running account, so ask again after a notice instead of keeping it.
QString ServiceChatSource::ownKey() const { return _service() ? _service()->accountKey() : QString(); }

QString ServiceChatSource::username() const { return _service() ? _service()->username : QString(); }

// Hands out a copy that may be kept across later changes, unlike the pointer from conversationRef.
std::optional<Conversation> ServiceChatSource::conversation(const QString& key) const {
  if (!_service()) return std::nullopt;
  const auto found = _service()->conversationsByKey.constFind(key);
  if (found == _service()->conversationsByKey.cend()) return std::nullopt;
  return *found;
}

// Replaces the copying version of the base class, so reading one conversation here doesn't
// invalidate a pointer to another.
const Conversation* ServiceChatSource::conversationRef(const QString& key) const {
  const BrindamelService* service = _service();
  if (!service) return nullptr;
  // Read through the const map so that nothing detaches it: the pointer is into the service's own
  // copy, which it changes only before its next notice.
  const QMap<QString, Conversation>& conversations = service->conversationsByKey;
  const auto found = conversations.constFind(key);
  return found == conversations.cend() ? nullptr : &*found;
}

std::optional<Contact> ServiceChatSource::contact(const QString& accountKey) const {
  return _service() ? _service()->addressBook().getContact(accountKey) : std::nullopt;
}

std::optional<Group> ServiceChatSource::group(const QString& groupId) const {
  return _service() ? _service()->groupsPart().getGroup(groupId) : std::nullopt;
}

bool ServiceChatSource::isMessageRequest(const QString& accountKey) const {
  return _service() && _service()->requests().isMessageRequest(accountKey);
}

bool ServiceChatSource::isBlocked(const QString& accountKey) const {
  return _service() && _service()->requests().isBlocked(accountKey);
}

bool ServiceChatSource::isMuted(const QString& conversationKey) const {
  return _service() && _service()->notifications().isConversationMuted(conversationKey);
}

bool ServiceChatSource::isPeerOnline(const QString& accountKey) const {
  // One answer for every screen of the account (see Presence).
  return _service() && Presence::of(*_service()).isOnline(accountKey);
}

// Concerns the whole application, so it answers without a running account too. Any state other
// than resumed counts as background.
bool ServiceChatSource::isForeground() const {
  return NotificationService::instance().lifecycleState() == AppLifecycleState::resumed;
}

// Pair each call with closed() for the same key, which undoes the presence watch and the visible
// conversation. The mailbox poll runs on in the background and isn't stopped by closing.
void ServiceChatSource::opened(const QString& conversationKey) {
  BrindamelService* service = _service();
  if (!service) return;
  service->relay().watchPresence(conversationKey);
  service->notifications().setVisibleConversation(conversationKey);
  service->messaging().markMessagesAsRead(conversationKey);
  // The service is a parameter of the lambda, not a capture: parameters are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement, before the awaited poll is done.
  service->runInBackground(
      [](QPointer<BrindamelService> alive) -> QCoro::Task<void> {
        // The service is used only before the wait and not touched after it, as it may be gone by
        // then.
        if (!alive) co_return;
        QCoro::Task<int> polling = alive->relay().pollPendingMailboxMessages();
        co_await polling;
      }(service),
      QStringLiteral("[Conversa] Falha ao consultar a caixa postal: "));
}

void ServiceChatSource::closed(const QString& conversationKey) {
  BrindamelService* service = _service();
  if (!service) return;
  service->relay().unwatchPresence(conversationKey);
  service->notifications().clearVisibleConversation(conversationKey);
}

void ServiceChatSource::markRead(const QString& conversationKey) {
  if (_service()) _service()->messaging().markMessagesAsRead(conversationKey);
}

void ServiceChatSource::setMuted(const QString& conversationKey, bool muted) {
  if (!_service()) return;
  _service()->runInBackground(_service()->notifications().setConversationMuted(conversationKey, muted),
                              QStringLiteral("[Conversa] Falha ao silenciar: "));
}

bool ServiceChatSource::hasOlderMessages(const QString& conversationKey) const {
  return _service() && _service()->messaging().hasOlderMessages(conversationKey);
}

void ServiceChatSource::loadOlderMessages(const QString& conversationKey) {
  BrindamelService* service = _service();
  if (!service) return;
  // The key is taken by value for the same reason as the service: the caller's reference may no
  // longer be valid once the coroutine is suspended.
  service->runInBackground(
      [](QPointer<BrindamelService> alive, QString key) -> QCoro::Task<void> {
        if (!alive) co_return;
        QCoro::Task<int> loading = alive->messaging().loadOlderMessages(key);
        co_await loading;
      }(service, conversationKey),
      QStringLiteral("[Conversa] Falha ao carregar mensagens anteriores: "));
}

void ServiceChatSource::send(const QString& conversationKey, const ChatOutgoing& message) {
  BrindamelService* service = _service();
  if (!service) return;
  const Conversation* shown = conversationRef(conversationKey);
  // The conditional yields a copy of the group id, so nothing points into the conversation when
  // sending changes it. An unknown conversation is sent without a group id, like a direct chat.
  sendThroughService(*service, conversationKey,
                     shown && shown->isGroup ? shown->groupId : std::nullopt, message);
}

void ServiceChatSource::edit(const QString& conversationKey, const QString& messageId,
                             const QString& text) {
  if (!_service()) return;
  _service()->runInBackground(_service()->messaging().editMessage(conversationKey, messageId, text),
                              QStringLiteral("[Conversa] Falha ao editar: "));
}

void ServiceChatSource::deleteMessages(const QString& conversationKey, const QStringList& ids,
                                       bool forEveryone) {
  if (!_service()) return;
  BrindamelServiceMessaging& messaging = _service()->messaging();
  // Only the chosen branch is called, so a single task starts. Whether deleting for everyone is
  // allowed is settled earlier, in ChatSelection::deleteSelected.
  _service()->runInBackground(forEveryone ? messaging.deleteMessagesForEveryone(conversationKey, ids)
                                          : messaging.deleteMessagesForMe(conversationKey, ids),
                              QStringLiteral("[Conversa] Falha ao apagar: "));
}

// Key and message are taken by value so that the coroutine's frame holds them for the whole load.
// The task isn't given to runInBackground, so an exception reaches the caller who awaits it.
QCoro::Task<std::optional<QByteArray>> ServiceChatSource::loadMessageMedia(QString conversationKey,
                                                                          Message message) {
  const QPointer<BrindamelService> service = _service();
  if (!service) co_return std::nullopt;
  QCoro::Task<std::optional<QByteArray>> loading =
      service->messaging().loadMessageMedia(conversationKey, message);
  std::optional<QByteArray> media = co_await loading;
  co_return media;
}

// Makes a new holder on each call, from the service running at that moment.
std::shared_ptr<ChatAccount> ServiceChatSource::account() {
  if (!_service()) return nullptr;
  return std::make_shared<ServiceChatAccount>(_service());
}

// No value covers both a missing account and a message with nothing pending; the next two lookups
// work the same way.
std::optional<BlobRef> ServiceChatSource::pendingBlob(const QString& conversationKey,
                                                      const QString& messageId) const {
  return _service() ? _service()->blobs().pendingBlob(conversationKey, messageId) : std::nullopt;
}

// Test for a value, not for a number above zero: 0 is a progress, no value is none.
std::optional<double> ServiceChatSource::blobProgress(const QString& conversationKey,
                                                      const QString& messageId) const {
  return _service() ? _service()->blobs().blobProgress(conversationKey, messageId) : std::nullopt;
}

std::optional<QString> ServiceChatSource::blobError(const QString& conversationKey,
                                                    const QString& messageId) const {
  return _service() ? _service()->blobs().blobError(conversationKey, messageId) : std::nullopt;
}

void ServiceChatSource::downloadBlob(const QString& conversationKey, const QString& messageId) {
  if (!_service()) return;
  // The download keeps its own failure text for the card; this only logs what escapes it.
  _service()->runInBackground(_service()->blobs().downloadBlob(conversationKey, messageId),
                              QStringLiteral("[Arquivo] Download falhou: "));
}

// Opening uses the message up, so the caller has to keep this result and not count on a second
// call. No value also comes back when no account runs, in which case nothing was consumed.
QCoro::Task<std::optional<Message>> ServiceChatSource::openViewOnce(QString conversationKey,
                                                                   QString messageId) {
  const QPointer<BrindamelService> service = _service();
  if (!service) co_return std::nullopt;
  QCoro::Task<std::optional<Message>> opening =
      service->messaging().openViewOnce(conversationKey, messageId);
  std::optional<Message> opened = co_await opening;
  co_return opened;
}

}  // namespace brindamel
