/*
 * Runs the session of one account profile: it builds the parts that do the work, loads according
 * to the vault's state, tells listeners what changed and closes down in a fixed order. Mutations
 * gather in _pendingChange until _notify sends them out as one ServiceChange, after the unread
 * sets have followed it. Work that nobody awaits goes through runInBackground, whose counter lets
 * shutdown wait for it. shutdown is the awaited way out that saves first; dispose stops calls,
 * timers and pool at once and saves nothing.
 */
#include "services/brindamel_service.h"

#include "core/errors.h"
#include "core/signal_wait.h"
#include "network/p2p_transport.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_sync.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_deletion.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_calls.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/notification_service.h"
#include "services/brindamel_service/opened_packet_store.h"
#include "services/key_vault/key_vault_service.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace brindamel {
namespace {

std::optional<QString>& defaultRelayOverride() {
  static std::optional<QString> url;
  return url;
}

void log(const QString& text) { qDebug().noquote() << text; }

}  // namespace

BrindamelService::BrindamelService(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      bridge(BrindamelFFI::instance()),
      relayPool(std::make_unique<RelayPool>()),
      _vault(dependencies.vault ? dependencies.vault : &KeyVaultService::instance()),
      _nowMs(dependencies.nowMs ? std::move(dependencies.nowMs)
                                : Clock([] { return QDateTime::currentMSecsSinceEpoch(); })),
      _persistence(std::make_unique<BrindamelServicePersistence>(*this)),
      _protocol(std::make_unique<BrindamelServiceProtocol>(*this)),
      _relay(std::make_unique<BrindamelServiceRelay>(*this)),
      _sync(std::make_unique<BrindamelServiceSync>(*this)),
      _pairing(std::make_unique<BrindamelServicePairing>(*this)),
      _contacts(std::make_unique<BrindamelServiceContacts>(*this)),
      _contactCard(std::make_unique<BrindamelServiceContactCard>(*this)),
      _requests(std::make_unique<BrindamelServiceRequests>(*this)),
      _groups(std::make_unique<BrindamelServiceGroups>(*this)),
      _deletion(std::make_unique<BrindamelServiceDeletion>(*this)),
      _messaging(std::make_unique<BrindamelServiceMessaging>(*this)),
      _blobs(std::make_unique<BrindamelServiceBlobs>(*this)),
      _notifications(std::make_unique<BrindamelServiceNotifications>(*this)) {
  qRegisterMetaType<EnvelopeOutcome>();
  for (QTimer* timer : {&outboxTimer, &relayOfflineTimer}) timer->setSingleShot(true);
  // The pool reads the service's clock, so a clock passed in as a dependency drives both.
  relayPool->setClockForTesting([this] { return QDateTime::fromMSecsSinceEpoch(_nowMs()); });
  // QCoro tasks start eagerly: _bootstrap runs up to its first suspension before the constructor
  // returns. It has to stay last, after the parts, the timers and the pool's clock are set up.
  runInBackground(_bootstrap(), QStringLiteral("[Brindamel] Erro ao iniciar: "));
}

BrindamelService::~BrindamelService() {
  // The pool's callbacks point into this service: close it before the parts go.
  if (relayPool) relayPool->close();
  outbox.reset();
  ratchetManager.reset();
}

bool BrindamelService::isAccountKey(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
  return pattern.match(text).hasMatch();
}

RelayRef BrindamelService::defaultRelay() {
  if (defaultRelayOverride()) return RelayRef(*defaultRelayOverride());
  return RelayRef(QString::fromUtf8(kDefaultRelayUrl.data(), qsizetype(kDefaultRelayUrl.size())));
}

void BrindamelService::setDefaultRelayForTesting(std::optional<QString> url) {
  // An address that can't be normalised is kept as given instead of being dropped.
  if (url) url = RelayRef::normalizeUrl(*url).value_or(*url);
  defaultRelayOverride() = std::move(url);
}

QList<RelayRef> BrindamelService::effectiveRelays(const DeviceInfo& device) {
  return device.effectiveRelays(defaultRelay());
}

// Turns false as soon as the process-wide profile differs from this service's own. Work that
// resumes after a switch can tell by it that the current database and vault table belong to
// another account.
bool BrindamelService::_sessionActive() const {
  return !isShutDown && repository != nullptr && profileId == ProfileScope::current();
}

BrindamelRepository& BrindamelService::_repo() {
  if (!repository) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
  return *repository;
}

void BrindamelService::_notify() {
  if (isDisposed) return;
  // Emptied before the signals go out, so a mutation made by a listener is collected for the next
  // notice and isn't lost with this one.
  ServiceChange change = std::exchange(_pendingChange, ServiceChange{});
  // A notice whose mutations named nothing says everything: listeners never miss a change.
  if (change.isEmpty()) change.everything = true;
  // Done before the signals, so a listener that reads the unread counts finds them in line with
  // the change it is told of.
  _followUnread(change);
  emit changeNamed(change);
  emit changed();
  if (callsStarted && _calls) _calls->reconcile();
}

// Has to run while the conversation is still in conversationsByKey, because the message ids to
// report are read from it; for an unknown key it notes nothing.
void BrindamelService::_noteConversationRemoved(const QString& conversationKey) {
  const auto conversation = conversationsByKey.constFind(conversationKey);
  if (conversation == conversationsByKey.cend()) return;
  for (const Message& message : conversation->messages) _pendingChange.removeMessage(conversationKey, message.id);
  _pendingChange.touchConversation(conversationKey);
}

// Has to run before the merged messages are stored, since it compares them with the ids held now.
// With m1 and m2 held and m2 and m3 merged, only m3 is noted as inserted. A conversation not held
// yet is touched as well, unless the merge is empty.
void BrindamelService::_noteMerge(const QString& conversationKey, const std::vector<Message>& merged) {
  const auto conversation = conversationsByKey.constFind(conversationKey);
  QSet<QString> held;
  if (conversation == conversationsByKey.cend()) {
    if (merged.empty()) return;
    _pendingChange.touchConversation(conversationKey);
  } else {
    for (const Message& message : conversation->messages) held.insert(message.id);
  }
  for (const Message& message : merged) {
    if (!held.contains(message.id)) _pendingChange.insertMessage(conversationKey, message.id);
  }
}

// Rebuilds the unread set of one conversation from all its messages. A conversation that is gone
// or fully read loses its entry, so _unreadByKey keeps no empty sets.
void BrindamelService::_recountUnread(const QString& conversationKey) {
  const auto conversation = conversationsByKey.constFind(conversationKey);
  QSet<QString> unread;
  if (conversation != conversationsByKey.cend()) {
    for (const Message& message : conversation->messages) {
      if (!message.isMine && message.status != MessageStatus::read) unread.insert(message.id);
    }
  }
  if (unread.isEmpty()) {
    _unreadByKey.remove(conversationKey);
  } else {
    _unreadByKey.insert(conversationKey, std::move(unread));
  }
}

// Brings the unread sets in line with a change by looking at the named messages only. A full
// recount is left for a change that says everything, a conversation that is gone or one whose
// messages were all touched.
void BrindamelService::_followUnread(const ServiceChange& change) {
  if (change.everything) {
    _unreadByKey.clear();
    for (auto it = conversationsByKey.cbegin(); it != conversationsByKey.cend(); ++it) _recountUnread(it.key());
    return;
  }
  for (auto it = change.conversations.cbegin(); it != change.conversations.cend(); ++it) {
    const QString& key = it.key();
    const ConversationTouch& touch = it.value();
    const auto conversation = conversationsByKey.constFind(key);
    if (conversation == conversationsByKey.cend() || touch.allMessages) {
      _recountUnread(key);
      continue;
    }
    if (!touch.touchesMessages()) continue;
    // The reference holds because the hash itself isn't altered until the entry is perhaps removed
    // at the end; in between only the set changes.
    QSet<QString>& unread = _unreadByKey[key];
    for (const QString& id : touch.removed) unread.remove(id);
    // The named messages are looked for from both ends at once, where new messages, older pages
    // and changed ones mostly are, until all are found.
    QSet<QString> wanted = touch.inserted;
    wanted.unite(touch.changed);
    const std::vector<Message>& messages = conversation->messages;
    const auto follow = [&](const Message& message) {
      if (!wanted.remove(message.id)) return;
      if (!message.isMine && message.status != MessageStatus::read) {
        unread.insert(message.id);
      } else {
        unread.remove(message.id);
      }
    };
    // With messages a to e and only d wanted, it looks at e, a and d and stops. The second test of
    // front < back keeps the middle message of an odd count from being visited twice.
    for (size_t front = 0, back = messages.size(); !wanted.isEmpty() && front < back;) {
      follow(messages[--back]);
      if (front < back && !wanted.isEmpty()) follow(messages[front++]);
    }
    // Named but no longer held (taken out again by a later step): not unread.
    for (const QString& id : std::as_const(wanted)) unread.remove(id);
    if (unread.isEmpty()) _unreadByKey.remove(key);
  }
}

// Makes the calls part on first request. The result is null when no factory is set, or when the
// service was disposed before the part was made, so callers have to check it.
AccountCalls* BrindamelService::callsPart() {
  if (!_calls && !isDisposed && accountCallsFactory()) _calls = accountCallsFactory()(*this);
  return _calls.get();
}

void BrindamelService::runInBackground(QCoro::Task<void> task, QString what) {
  ++_backgroundTasks;
  // The lambda captures nothing on purpose: captures live in the lambda object, which is gone when
  // this function returns, while parameters are kept in the coroutine's own frame until it ends.
  auto runner = [](QPointer<BrindamelService> self, QCoro::Task<void> inner,
                   QString label) -> QCoro::Task<void> {
    try {
      co_await std::move(inner);
    } catch (const std::exception& error) {
      log(label + QString::fromUtf8(error.what()));
    }
    // The service may have been destroyed while the task waited, and its counter with it. A task
    // that failed with a std::exception also gets here, so a failure doesn't leave the counter
    // raised.
    if (!self) co_return;
    if (--self->_backgroundTasks == 0) emit self->backgroundIdle();
  };
  runner(QPointer<BrindamelService>(this), std::move(task), std::move(what));
}

QCoro::Task<void> BrindamelService::_waitForBackgroundTasks(QDeadlineTimer deadline) {
  QPointer<BrindamelService> self(this);
  // The counter is read again after each wake-up, as new work may have started since the signal.
  // All rounds share one deadline, so steady new work can't prolong the wait.
  while (self && self->_backgroundTasks > 0) {
    const qint64 left = deadline.remainingTime();
    if (left == 0) co_return;
    auto idle = waitForSignal(self.data(), &BrindamelService::backgroundIdle, std::chrono::milliseconds(left));
    co_await idle;
  }
}

// An empty vault takes the same load as an unlocked one. The two cases without a load emit
// loadFinished themselves, so whoever waits for it isn't left waiting, and a PIN lock leaves
// vaultLocked set for onVaultUnlocked.
QCoro::Task<void> BrindamelService::_bootstrap() {
  switch (_vault->state()) {
    case VaultState::empty:
    case VaultState::unlocked:
      co_await _persistence->_loadPersistedData();
      break;
    case VaultState::pinLocked:
      vaultLocked = true;
      _notify();
      emit loadFinished();
      break;
    case VaultState::keystoreUnavailable:
      emit loadFinished();
      break;
  }
}

QCoro::Task<void> BrindamelService::onVaultUnlocked() {
  if (!vaultLocked) co_return;
  // Cleared before the await, so a second call during the load returns at once and doesn't start
  // another.
  vaultLocked = false;
  co_await _persistence->_loadPersistedData();
}

// Does nothing without a PIN or after shutdown. Otherwise it drops the identity, the device keys
// and the ratchet manager from memory; vaultLocked is what lets onVaultUnlocked run the load
// again.
void BrindamelService::onLock() {
  if (!_vault->pinEnabled() || isShutDown) return;
  vaultLocked = true;
  identity.reset();
  deviceKeys.reset();
  ratchetManager.reset();
  if (_calls) _calls->onLock();
  _vault->lock();
  BrindamelServiceNotifications::fire(NotificationService::instance().clearAll());
  _notify();
}

QCoro::Task<void> BrindamelService::shutdown() {
  if (isShutDown) co_return;
  // From here on the road refuses what comes in: a packet taken now could no longer be saved,
  // while a refused one stays with its sender or its relay.
  shuttingDown = true;
  // Each await below can outlive the service, so this guard is tested before a member is touched
  // again.
  QPointer<BrindamelService> self(this);
  const QDeadlineTimer deadline(kShutdownBudget);
  // A group message sent a moment ago joins the last save once its copies are queued (local
  // writes only, so this is short); past the budget it is left out rather than stored unsent.
  while (_persistence->holdsBack() && !deadline.hasExpired()) {
    // Sleeping gives the event loop the turns it needs to get the copies queued; a plain loop
    // would block them until the budget ran out.
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (!self) co_return;
  }
  // The last message save runs against the open database before the service lets go of it.
  co_await _persistence->_saveMessages();
  // During the save a dispose or a second shutdown call may have set isShutDown; this run then
  // ends here, so the steps below aren't done twice.
  if (!self || isShutDown) co_return;
  isShutDown = true;
  if (_calls) {
    co_await _calls->shutdown();
    if (!self) co_return;
  }
  BrindamelServiceNotifications::fire(NotificationService::instance().clearAll());
  for (QTimer* timer : {&pollTimer, &heartbeatTimer, &expiryTimer, &outboxTimer,
                        &presenceWatchTimer, &relayOfflineTimer}) {
    timer->stop();
  }
  // No new batch arrives from here on, while what this service started (handlers, saves,
  // acknowledgements, the outbox, ratchet writes) ends against the open pool and database
  // before the account manager closes them. Each wait has its share of the budget: what does
  // not end in time is left for the next start (a relay keeps what was not acknowledged).
  relayPool->stopListening();
  // The smaller value counts: if the handlers' share were 1000 ms and 300 ms of the budget were
  // left, the wait would end after 300 ms.
  co_await _waitForBackgroundTasks(QDeadlineTimer(std::min(deadline.remainingTime(), qint64(kHandlersBudget.count()))));
  if (!self) co_return;
  // Stands between the handlers' wait and the closing of the pool, so it covers what the handlers
  // just took in, and background work it starts gets the next wait while the pool is open.
  _protocol->_confirmRecentAcknowledgements();
  co_await _waitForBackgroundTasks(deadline);
  if (!self) co_return;
  // Closing the pool ends every request still waiting for a relay on the next turn.
  relayPool->close();
  if (transport) {
    co_await transport->stop();
    if (!self) co_return;
    transport.reset();
  }
  // Here the larger value counts: even with the budget used up, tasks that the closed pool has
  // just ended get kClosingGrace to unwind.
  co_await _waitForBackgroundTasks(QDeadlineTimer(std::max(deadline.remainingTime(), qint64(kClosingGrace.count()))));
  if (!self) co_return;
  if (ratchetStore) co_await ratchetStore->settle();
  if (!self) co_return;
  ratchetManager.reset();
}

// The immediate way out, for a destructor or an owner that can't wait. Where the last messages are
// to be kept, shutdown has to come first. Setting isDisposed silences _notify and keeps callsPart
// from making a new part.
void BrindamelService::dispose() {
  if (_calls) _calls->dispose();
  shuttingDown = true;
  isDisposed = true;
  isShutDown = true;
  for (QTimer* timer : {&pollTimer, &heartbeatTimer, &expiryTimer, &outboxTimer,
                        &presenceWatchTimer, &relayOfflineTimer}) {
    timer->stop();
  }
  relayPool->close();
  // The stop can't be awaited here, so it is counted as a background task; the service owns the
  // transport and has to live until that task has ended.
  if (transport) runInBackground(transport->stop(), QStringLiteral("[P2P] "));
}

// Saved messages and a group the user hasn't been removed from are listed even when empty. A
// direct chat with a blocked account or one in requestsByAccount is hidden even when it has
// messages; what remains is listed once it has a message.
bool BrindamelService::isListed(const Conversation& conversation) const {
  if (conversation.isSavedMessages()) return true;
  if (!conversation.isGroup &&
      (blocked.contains(conversation.id) || requestsByAccount.contains(conversation.id))) {
    return false;
  }
  if (conversation.isGroup && conversation.groupId) {
    const auto group = groupsById.constFind(*conversation.groupId);
    if (group != groupsById.cend() && !group->isKicked) return true;
  }
  return !conversation.messages.empty();
}

QList<Conversation> BrindamelService::conversations() const {
  QList<Conversation> list;
  for (const Conversation& conversation : conversationsByKey) {
    if (isListed(conversation)) list.append(conversation);
  }
  auto lastTime = [](const Conversation& c) {
    return c.messages.empty() ? TimePoint{} : c.messages.back().timestamp;
  };
  // Saved messages come first, then pinned chats, then the latest message decides: a pinned chat
  // from yesterday stands above an unpinned one from today. An empty chat counts with a default
  // time and so falls behind dated ones of its kind.
  std::stable_sort(list.begin(), list.end(), [&](const Conversation& a, const Conversation& b) {
    if (a.isSavedMessages() != b.isSavedMessages()) return a.isSavedMessages();
    if (a.isPinned != b.isPinned) return a.isPinned;
    return lastTime(a) > lastTime(b);
  });
  return list;
}

QList<DeviceInfo> BrindamelService::myDevices() const {
  if (!myDeviceList) return {};
  return myDeviceList->list().d;
}

// An outage shows only after 8 seconds, so a shorter reconnect goes unseen: down since 10000 ms,
// it is false at 17999 and true at 18000. Without device keys, as after onLock, it is false too.
bool BrindamelService::relayOffline() const {
  if (!mailboxEnabled || !deviceKeys || relayConnected || !relayDownSince) return false;
  return _nowMs() - relayDownSince->toMSecsSinceEpoch() >= 8000;
}

QCoro::Task<void> BrindamelService::setCallsForceRelay(bool value) {
  callsForceRelay = value;
  // Naming the settings keeps _notify from taking the change for everything, which would recount
  // the unread messages of each conversation.
  _change().settings = true;
  _notify();
  co_await _persistence->_saveSettings();
}

}  // namespace brindamel
