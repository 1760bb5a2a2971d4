#include "screens/Home/home_source.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_calls.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "widgets/presence.h"

#include <algorithm>

namespace brindamel {

const Conversation* HomeSource::conversationRef(const QString& key) const {
  for (const Conversation* conversation : conversationRefs()) {
    if (conversation->id == key) return conversation;
  }
  return nullptr;
}

bool HomeSource::isListed(const Conversation& conversation) const {
  return conversationRef(conversation.id) == &conversation;
}

int HomeSource::unreadCount(const QString& key) const {
  const Conversation* conversation = conversationRef(key);
  if (!conversation) return 0;
  return int(std::count_if(conversation->messages.begin(), conversation->messages.end(), [](const Message& message) {
    return !message.isMine && message.status != MessageStatus::read;
  }));
}

void HomeSource::announce(const ServiceChange& change) {
  _lastChange = change;
  emit changed();
  // Listeners still to run after a nested announcement, and reads outside of one, cannot rely on
  // any names.
  _lastChange = ServiceChange::all();
}

ServiceHomeSource::ServiceHomeSource(QObject* parent) : HomeSource(parent) {
  connect(&AccountManager::instance(), &AccountManager::changed, this, &ServiceHomeSource::_follow);
  _follow();
}

ServiceHomeSource::ServiceHomeSource(BrindamelService& service, QObject* parent) : HomeSource(parent) {
  _current = &service;
  _connection = connect(&service, &BrindamelService::changeNamed, this, &ServiceHomeSource::announce);
  _presenceConnection = connect(&Presence::of(service), &Presence::changed, this, [this] { announce(ServiceChange::presenceOnly()); });
}

void ServiceHomeSource::_follow() {
  BrindamelService* running = AccountManager::instance().running();
  if (running == _current.data()) return;
  disconnect(_connection);
  disconnect(_presenceConnection);
  _current = running;
  if (running) {
    _connection = connect(running, &BrindamelService::changeNamed, this, &ServiceHomeSource::announce);
    _presenceConnection = connect(&Presence::of(*running), &Presence::changed, this, [this] { announce(ServiceChange::presenceOnly()); });
  }
  announce(ServiceChange::all());
}

BrindamelService* ServiceHomeSource::_service() const { return _current.data(); }

bool ServiceHomeSource::isReady() const {
  const BrindamelService* service = _service();
  return service && service->isReady && service->identity.has_value();
}

QString ServiceHomeSource::ownKey() const { return _service() ? _service()->accountKey() : QString(); }

QList<Conversation> ServiceHomeSource::conversations() const {
  return _service() ? _service()->conversations() : QList<Conversation>{};
}

QList<const Conversation*> ServiceHomeSource::conversationRefs() const {
  QList<const Conversation*> list;
  if (!_service()) return list;
  list.reserve(_current->conversationsByKey.size());
  for (const Conversation& conversation : _current->conversationsByKey) {
    if (_current->isListed(conversation)) list.append(&conversation);
  }
  // The service's own display order (see BrindamelService::conversations()), without its copy.
  auto lastTime = [](const Conversation* c) { return c->messages.empty() ? TimePoint{} : c->messages.back().timestamp; };
  std::stable_sort(list.begin(), list.end(), [&](const Conversation* a, const Conversation* b) {
    if (a->isSavedMessages() != b->isSavedMessages()) return a->isSavedMessages();
    if (a->isPinned != b->isPinned) return a->isPinned;
    return lastTime(a) > lastTime(b);
  });
  return list;
}

const Conversation* ServiceHomeSource::conversationRef(const QString& key) const {
  if (!_service()) return nullptr;
  const auto found = _current->conversationsByKey.constFind(key);
  return found == _current->conversationsByKey.cend() ? nullptr : &*found;
}

bool ServiceHomeSource::isListed(const Conversation& conversation) const {
  return _service() && _current->isListed(conversation);
}

int ServiceHomeSource::unreadCount(const QString& key) const { return _service() ? _current->unreadCount(key) : 0; }

std::optional<Conversation> ServiceHomeSource::conversation(const QString& key) const {
  if (!_service()) return std::nullopt;
  return _current->addressBook().getConversation(key);
}

QList<Contact> ServiceHomeSource::contacts() const { return _service() ? _service()->contacts() : QList<Contact>{}; }

std::optional<Contact> ServiceHomeSource::contact(const QString& accountKey) const {
  if (!_service()) return std::nullopt;
  return _current->addressBook().getContact(accountKey);
}

QList<SeenPeer> ServiceHomeSource::seenPeers() const {
  QList<SeenPeer> peers;
  if (!_service()) return peers;
  for (const DiscoveredPeer& peer : _current->discoveredPeers()) peers.append({peer.account, peer.address});
  return peers;
}

std::optional<Group> ServiceHomeSource::group(const QString& groupId) const {
  if (!_service()) return std::nullopt;
  return _current->groupsPart().getGroup(groupId);
}

bool ServiceHomeSource::isMuted(const QString& conversationKey) const {
  return _service() && _current->notifications().isConversationMuted(conversationKey);
}

bool ServiceHomeSource::isOnline(const QString& accountKey) const {
  // One answer for every screen of the account (see Presence).
  return _service() && Presence::of(*_current).isOnline(accountKey);
}

bool ServiceHomeSource::relayOffline() const { return _service() && _current->relayOffline(); }

QList<CallRecord> ServiceHomeSource::callLogs() const {
  AccountCalls* calls = _service() ? _current->callsPart() : nullptr;
  return calls ? calls->callLogs() : QList<CallRecord>{};
}

std::optional<RingingCall> ServiceHomeSource::incomingCall() const {
  AccountCalls* calls = _service() ? _current->callsPart() : nullptr;
  const std::optional<IncomingCallEvent> event = calls ? calls->incomingCall() : std::nullopt;
  if (!event) return std::nullopt;
  return RingingCall{.id = event->callId,
                     .caller = event->caller,
                     .isVideo = event->isVideo,
                     .autoAccept = event->autoAccept,
                     .groupId = event->groupId};
}

bool ServiceHomeSource::hasCallInProgress() const {
  AccountCalls* calls = _service() ? _current->callsPart() : nullptr;
  return calls && calls->hasCallInProgress();
}

void ServiceHomeSource::togglePin(const QString& conversationKey) {
  if (_service()) _current->addressBook().togglePinConversation(conversationKey);
}

void ServiceHomeSource::markRead(const QString& conversationKey) {
  if (_service()) _current->messaging().markMessagesAsRead(conversationKey);
}

QCoro::Task<void> ServiceHomeSource::setMuted(QString conversationKey, bool muted) {
  QPointer<BrindamelService> service = _current;
  if (!service) co_return;
  co_await service->notifications().setConversationMuted(conversationKey, muted);
}

QCoro::Task<bool> ServiceHomeSource::leaveGroup(QString groupId) {
  QPointer<BrindamelService> service = _current;
  if (!service) co_return false;
  co_return co_await service->groupsPart().leaveGroup(groupId);
}

void ServiceHomeSource::deleteConversations(const QStringList& keys) {
  if (_service()) _current->addressBook().deleteConversations(keys);
}

void ServiceHomeSource::deleteContacts(const QStringList& accountKeys) {
  if (_service()) _current->addressBook().deleteContacts(accountKeys);
}

void ServiceHomeSource::editContact(const QString& accountKey, const QString& nickname) {
  if (_service()) _current->addressBook().editContact(accountKey, nickname);
}

Conversation ServiceHomeSource::getOrCreateConversation(const QString& accountKey, const QString& name) {
  if (!_service()) return Conversation{.id = accountKey, .name = name, .peer = accountKey};
  Conversation conversation = _current->addressBook().getOrCreateConversation(accountKey, name);
  _current->_notify();
  return conversation;
}

QCoro::Task<std::optional<Group>> ServiceHomeSource::createGroup(QString name, QStringList members,
                                                                 std::optional<QString> image) {
  QPointer<BrindamelService> service = _current;
  if (!service) co_return std::nullopt;
  co_return co_await service->groupsPart().createGroup(name, members, image);
}

bool ServiceHomeSource::canPreviewContact(const QString& text) {
  return _service() && _current->contactCard().previewContact(text).has_value();
}

void ServiceHomeSource::lock() {
  if (_service()) _current->onLock();
}

void ServiceHomeSource::setAppForeground(bool foreground) {
  if (_service()) _current->relay().setAppForeground(foreground);
}

QCoro::Task<void> ServiceHomeSource::refresh() {
  QPointer<BrindamelService> service = _current;
  if (!service) co_return;
  service->protocol().scanLocalNetwork();
  co_await service->relay().pollPendingMailboxMessages();
}

}  // namespace brindamel
