// BrindamelService: the messaging service of the active account profile. It holds the account's
// state in memory and owns its relay pool, relay outbox, ratchet sessions and timers. Its
// behaviour is divided into parts over the same state (persistence, packet roads, relays); each
// part holds the service by reference and reaches its siblings only through it.
//
// Lifetime: made by the AccountManager, which calls shutdown() before it replaces it and
// dispose() two seconds later. Every save and load step checks _sessionActive(), so a service
// whose profile is no longer current never touches the database again.
#pragma once

#include "core/brindamel_ffi.h"
#include "database/brindamel_repository.h"
#include "models/contact.h"
#include "models/conversation.h"
#include "models/group.h"
#include "models/message_request.h"
#include "models/notification_preview.h"
#include "network/relay_outbox.h"
#include "network/relay_pool.h"
#include "protocol/device_keys.h"
#include "protocol/device_list.h"
#include "protocol/ratchet_manager.h"
#include "protocol/relay_ref.h"
#include "services/service_change.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

class KeyVaultService;
class P2PTransport;
class BrindamelServicePersistence;
class BrindamelServiceProtocol;
class BrindamelServiceRelay;
class BrindamelServiceSync;
class BrindamelServicePairing;
class BrindamelServiceContacts;
class BrindamelServiceContactCard;
class BrindamelServiceRequests;
class BrindamelServiceGroups;
class BrindamelServiceDeletion;
class BrindamelServiceMessaging;
class BrindamelServiceBlobs;
class BrindamelServiceNotifications;
class OrderedRatchetStore;
class AccountCalls;

// An account the service already knows, seen on the local network or by an accepted packet.
struct DiscoveredPeer {
  QString account;
  QString address;       // the last direct IP address, without port; empty when only relays saw it
  qint64 lastSeenMs = 0;
};

struct PresenceAnswer {
  qint64 atMs = 0;
  bool online = false;
};

// One envelope that came to a decision on the incoming road, for observers (the test peer).
struct EnvelopeOutcome {
  QString source;   // "mailbox" or the sender's IP
  bool result = false;
  bool replay = false;
  QString type;     // the packet type, the inner one for ratchet packets; empty when it did not open
  QString from;     // the sender's account key; empty when it did not open
};

// What a service is built over; tests swap the vault and the clock.
struct BrindamelServiceDependencies {
  KeyVaultService* vault = nullptr;       // KeyVaultService::instance() when null
  std::function<qint64()> nowMs;          // ms since the epoch; the system clock when empty
};

class BrindamelService final : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<qint64()>;  // ms since the epoch

  using Dependencies = BrindamelServiceDependencies;

  // How long a shutdown may take in all; the share of it that the running handlers get before
  // the last acknowledgements go out; and the least time left to what a closed pool ended.
  static constexpr std::chrono::milliseconds kShutdownBudget{4000};
  static constexpr std::chrono::milliseconds kHandlersBudget{2500};
  static constexpr std::chrono::milliseconds kClosingGrace{300};

  // Starts the start-up load at once (without awaiting it).
  explicit BrindamelService(Dependencies dependencies = {}, QObject* parent = nullptr);
  ~BrindamelService() override;

  static bool isAccountKey(const QString& text);

  // The relay every device falls back to when it lists none. A test run points it at a local
  // relay; production never changes it.
  static RelayRef defaultRelay();
  static void setDefaultRelayForTesting(std::optional<QString> url);
  // A device's relays, or the one-entry list of the default relay when it names none.
  static QList<RelayRef> effectiveRelays(const DeviceInfo& device);

  BrindamelServicePersistence& persistence() { return *_persistence; }
  BrindamelServiceProtocol& protocol() { return *_protocol; }
  BrindamelServiceRelay& relay() { return *_relay; }
  BrindamelServiceSync& sync() { return *_sync; }
  BrindamelServicePairing& pairing() { return *_pairing; }
  BrindamelServiceContacts& addressBook() { return *_contacts; }
  BrindamelServiceContactCard& contactCard() { return *_contactCard; }
  BrindamelServiceRequests& requests() { return *_requests; }
  BrindamelServiceGroups& groupsPart() { return *_groups; }
  BrindamelServiceDeletion& deletion() { return *_deletion; }
  BrindamelServiceMessaging& messaging() { return *_messaging; }
  BrindamelServiceBlobs& blobs() { return *_blobs; }
  BrindamelServiceNotifications& notifications() { return *_notifications; }
  KeyVaultService& vault() { return *_vault; }
  // The account's calls, made on first use by the installed factory; null without one.
  AccountCalls* callsPart();
  qint64 nowMs() const { return _nowMs(); }

  // --- Life cycle ---
  bool _sessionActive() const;
  // Raises WrongStateError "Conta ainda não carregada" when no repository is set.
  BrindamelRepository& _repo();
  // Notifies listeners: `changeNamed` with what the mutations since the last notice named (or
  // "everything" when none named anything), then `changed`.
  void _notify();
  // What the next notice carries; every path that changes the account's state names it here.
  ServiceChange& _change() { return _pendingChange; }
  // Names a conversation about to be removed, with each of its messages.
  void _noteConversationRemoved(const QString& conversationKey);
  // What a merge of `merged` into a conversation (a history, an import) will add: run before it.
  void _noteMerge(const QString& conversationKey, const std::vector<Message>& merged);
  QCoro::Task<void> onVaultUnlocked();
  void onLock();
  QCoro::Task<void> shutdown();
  void dispose();

  // Runs `task` in the background: its error is logged with `what`, and shutdown() waits for it.
  // A task that itself shuts this service down (a removal of the account) must be started
  // outside, or shutdown() would wait for it.
  void runInBackground(QCoro::Task<void> task, QString what);
  int backgroundTasksForTesting() const { return _backgroundTasks; }
  bool hasBackgroundTasks() const { return _backgroundTasks > 0; }

  // --- Read-only views ---
  QList<Conversation> conversations() const;
  // Whether the home list shows the conversation (see conversations()).
  bool isListed(const Conversation& conversation) const;
  // The conversation's messages from others not yet read, among those in memory; kept from the
  // notices' names, so that reading it scans no message.
  int unreadCount(const QString& conversationKey) const {
    const auto unread = _unreadByKey.constFind(conversationKey);
    return unread == _unreadByKey.cend() ? 0 : int(unread->size());
  }
  QList<Contact> contacts() const { return contactsByKey.values(); }
  QList<Group> groups() const { return groupsById.values(); }
  QList<DiscoveredPeer> discoveredPeers() const { return discoveredByKey.values(); }
  QList<DeviceInfo> myDevices() const;
  bool relayOffline() const;
  // The account key, or empty without identity.
  QString accountKey() const { return identity ? identity->publicId : QString(); }

  // --- Settings setters that later screens call ---
  QCoro::Task<void> setCallsForceRelay(bool value);

  // --- State (names as the rest of the service uses them) ---
  BrindamelFFI& bridge;
  std::optional<BrindamelIdentityData> identity;
  std::unique_ptr<P2PTransport> transport;
  QString username = QStringLiteral("Usuário");
  qint64 profileTs = 0;
  std::optional<QString> avatarBase64;
  bool isReady = false;
  bool needsSetup = false;
  std::optional<BrindamelIdentityData> pendingIdentity;
  QMap<QString, Conversation> conversationsByKey;
  QMap<QString, Contact> contactsByKey;
  QMap<QString, DiscoveredPeer> discoveredByKey;
  QMap<QString, qint64> seenMessageKeys;
  QMap<QString, Group> groupsById;
  std::unique_ptr<RelayPool> relayPool;
  bool mailboxEnabled = true;
  QMap<QString, qint64> relayGrace;
  QTimer pollTimer;
  std::unique_ptr<RelayOutbox> outbox;
  QTimer outboxTimer;
  QMap<QString, PresenceAnswer> presenceCache;
  QTimer presenceWatchTimer;
  std::optional<QString> watchedConversation;
  bool appForeground = true;
  bool pollInFlight = false;
  QTimer heartbeatTimer;
  QTimer expiryTimer;
  bool notificationsEnabled = true;
  bool notifyContacts = true;
  bool notifyGroups = true;
  bool notifyCalls = true;
  bool showOnline = true;
  bool callsForceRelay = false;
  NotificationPreview notificationPreview = NotificationPreview::senderOnly;
  QSet<QString> mutedConversations;
  QMap<QString, qint64> deletedConversations;
  QMap<QString, MessageRequest> requestsByAccount;
  QMap<QString, qint64> deletedAccounts;
  QSet<QString> blocked;
  std::optional<QString> presenceKey;
  qint64 presenceKeyTs = 0;
  std::optional<QString> inviteToken;
  qint64 inviteTs = 0;
  bool contactsOnly = false;
  qint64 contactsOnlyTs = 0;
  std::optional<QString> lastPacketDeviceKey;
  bool phraseConfirmed = false;
  std::optional<QString> visibleConversation;
  bool notificationPermissionAsked = false;
  bool relayConnected = false;
  std::optional<QDateTime> relayDownSince;
  QTimer relayOfflineTimer;
  std::optional<DeviceKeys> deviceKeys;
  std::optional<SignedDeviceList> myDeviceList;
  QMap<QString, SignedDeviceList> deviceListCache;
  QMap<QString, QString> peerEndpoints;
  QMap<QString, qint64> seenNonces;
  bool removedRemotely = false;
  // Whether the removal came from the account's deletion rather than this device's revocation.
  bool removedAccountDeleted = false;
  bool vaultLocked = false;
  std::optional<QString> loadError;
  std::optional<QString> publicEndpoint;
  bool callsStarted = false;
  bool settingsDirty = false;
  // The repository and the one ratchet store over it, kept from the first load until the
  // service is destroyed: the ratchet manager and the outbox hold the store by reference.
  std::shared_ptr<BrindamelRepository> repository;
  std::shared_ptr<OrderedRatchetStore> ratchetStore;
  std::optional<QString> profileId;
  bool isShutDown = false;
  // Set as the shutdown starts, before its last save: the road refuses packets from then on.
  bool shuttingDown = false;
  std::unique_ptr<RatchetManager> ratchetManager;
  QMap<QString, bool> hasOlderByKey;
  bool isDisposed = false;

 signals:
  // What a notice touched, just before `changed` for the same notice.
  void changeNamed(const brindamel::ServiceChange& change);
  // Any change of the account's state (listeners that follow the detail use changeNamed).
  void changed();
  // Each envelope's decision on the incoming road.
  void envelopeSettled(const brindamel::EnvelopeOutcome& outcome);
  // A listened relay's push socket opened or closed.
  void relayStatusChanged(const QString& url, bool connected);
  // The start-up load ended (ready, waiting for set-up, or failed).
  void loadFinished();
  // The background tasks all ended.
  void backgroundIdle();
  // A step of pairing: "pair_request", "pair_conflict", "pair_done", "join_ok", "join_failed:…".
  void pairingEvent(const QString& event);
  // Another device removed this one from the account (or deleted the account): the account
  // manager takes the account off this device.
  void removedFromDeviceRemotely(bool accountDeleted);

 private:
  QCoro::Task<void> _bootstrap();
  // Until the background tasks all ended, or the deadline passed.
  QCoro::Task<void> _waitForBackgroundTasks(QDeadlineTimer deadline);
  // Brings the unread ids of the conversations a notice names up to date.
  void _followUnread(const ServiceChange& change);
  void _recountUnread(const QString& conversationKey);

  KeyVaultService* _vault;
  Clock _nowMs;
  std::unique_ptr<BrindamelServicePersistence> _persistence;
  std::unique_ptr<BrindamelServiceProtocol> _protocol;
  std::unique_ptr<BrindamelServiceRelay> _relay;
  std::unique_ptr<BrindamelServiceSync> _sync;
  std::unique_ptr<BrindamelServicePairing> _pairing;
  std::unique_ptr<BrindamelServiceContacts> _contacts;
  std::unique_ptr<BrindamelServiceContactCard> _contactCard;
  std::unique_ptr<BrindamelServiceRequests> _requests;
  std::unique_ptr<BrindamelServiceGroups> _groups;
  std::unique_ptr<BrindamelServiceDeletion> _deletion;
  std::unique_ptr<BrindamelServiceMessaging> _messaging;
  std::unique_ptr<BrindamelServiceBlobs> _blobs;
  std::unique_ptr<BrindamelServiceNotifications> _notifications;
  int _backgroundTasks = 0;
  ServiceChange _pendingChange;
  // The unread messages' ids, by conversation key; a conversation without any has no entry.
  QHash<QString, QSet<QString>> _unreadByKey;
  // Last: the calls hold the service and go first.
  std::unique_ptr<AccountCalls> _calls;
};

}  // namespace brindamel

Q_DECLARE_METATYPE(brindamel::EnvelopeOutcome)
