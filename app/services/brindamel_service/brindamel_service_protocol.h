// The packet roads of the service: every packet leaves through _sendSecure or
// _sendSecureToDevice and every envelope enters through _onSecurePacket. Also the account's own
// signed device list and the lists learned from other accounts.
#pragma once

#include "models/json.h"
#include "network/mailbox_records.h"
#include "network/p2p_transport.h"
#include "network/relay_outbox.h"
#include "protocol/ratchet_manager.h"
#include "protocol/device_list.h"
#include "protocol/relay_ref.h"
#include "protocol/sealed_envelope.h"
#include "services/brindamel_service/brindamel_service_group_directory.h"
#include "utils/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace brindamel {

// The device a group sync request came from: the answer goes to it alone.
struct GroupSyncRequester {
  QString deviceKey;
  QString deviceId;
};

class BrindamelService;
struct Message;

// Packet types that travel inside a Double Ratchet "r1" wrapper.
bool isRatchetWrappedType(const QString& type);

// A large chat payload is read on the relay batch's worker too: its handler, which runs while its
// envelope is decided on, takes the reading over instead of holding the UI thread for it.
struct PayloadReadAhead {
  QString text;
  Json value;
};

class BrindamelServiceProtocol final {
 public:
  static constexpr qint64 kDefaultTtlSeconds = 604800;
  static constexpr qint64 kNonceWindowMs = 691200000;  // 8 days
  static constexpr qint64 kFutureSkewMs = 86400000;    // 1 day
  // Failed handlings of one relay envelope in this process before it is acknowledged anyway.
  static constexpr int kMaxHandlingFailures = 3;

  explicit BrindamelServiceProtocol(BrindamelService& service)
      : _service(service), _directory(std::make_unique<BrindamelServiceGroupDirectory>(service)) {}

  // The device lists and names of group members who are not contacts.
  BrindamelServiceGroupDirectory& groupDirectory() { return *_directory; }

  // --- Outgoing road ---
  QCoro::Task<bool> _sendSecure(QString account, Json packet, bool mailboxFallback = true,
                                qint64 ttlSeconds = kDefaultTtlSeconds);
  QCoro::Task<bool> _sendToMyOtherDevices(Json packet, qint64 ttlSeconds = kDefaultTtlSeconds);
  // For my message's copy ("sent_copy"), which nothing else would send again once its message
  // left: sealed for each of my other devices as the road above seals it and stored in the relay
  // outbox before this returns, then handed over directly or deposited from there. Sent as any
  // packet is, not awaited, when the outbox cannot hold it.
  QCoro::Task<void> _sendToMyOtherDevicesDurably(Json packet);
  std::optional<SignedDeviceList> _deviceListOf(const QString& account);
  QCoro::Task<bool> _sendSecureToDevice(QString deviceKey, QString deviceId, Json packet,
                                        QString account = {}, bool mailboxFallback = true,
                                        std::optional<QList<RelayRef>> relays = std::nullopt,
                                        qint64 ttlSeconds = kDefaultTtlSeconds);
  QCoro::Task<DepositStatus> _depositEnvelope(QString deviceKey, QString deviceId, QString envelope,
                                              qint64 ttlSeconds,
                                              std::optional<QList<RelayRef>> relays = std::nullopt);
  QList<RelayRef> _relaysOfDevice(const QString& deviceId);
  std::optional<QString> _relayPayloadFor(const QString& deviceKey, const QString& envelope);
  // `dueNow`: the item may leave as soon as nothing of its device waits before it. `session`: the
  // end-to-end session the envelope is wrapped in, and the packet as it was before.
  QCoro::Task<void> _enqueueOutbox(QString account, QString deviceKey, QString deviceId,
                                   QString envelope, std::optional<QString> ref, qint64 ttlSeconds,
                                   bool dueNow = false, std::optional<OutboxSession> session = std::nullopt);
  // For a packet that must not die with this process (a group message, change or invitation):
  // sealed for every device of `account` and stored in the relay outbox before this returns,
  // then handed over directly or deposited from there; with the relays off it waits there for
  // them. Without a list of `account` it waits, at rest, until the list comes. Without an
  // outbox it is a plain _sendSecure, started and not awaited. Not for ratchet-wrapped types
  // (sealed plain here).
  QCoro::Task<void> _sendSecureDurably(QString account, Json packet);
  // The same for the members `accounts` at once, queued whole or not at all: false, with nothing
  // queued, when the outbox cannot hold every copy without evicting a group change or another
  // copy of this send (`ref`, the local id of the message it carries). Copies waiting for a
  // member's list count as queued.
  QCoro::Task<bool> _sendGroupCopies(QStringList accounts, Json packet, std::optional<QString> ref);
  // The copies of _sendToMyOtherDevicesDurably stored in the outbox; false when not all were.
  QCoro::Task<bool> _queueForMyOtherDevices(Json packet);
  // Seals a group change `sender` sent me, whole, for my other devices; the groups part calls it
  // for changes it took.
  void _mirrorGroupChange(const QString& sender, const Json& packet);
  // Hands what waits in the outbox for `deviceId` to it over the direct path, oldest first,
  // until one attempt fails; the rest keeps waiting for the relay.
  QCoro::Task<void> _deliverQueuedDirectly(QString deviceId);
  static std::optional<QString> _outboxRefOf(const Json& packet);
  void _markMessagesSent(const QSet<QString>& ids);
  void _resendPendingMessages(const QString& conversationKey);
  // At start-up: my messages that a previous session stored as pending but never handed to a
  // device or to the outbox (it ended in between) go out now.
  void _resendStrandedMessages();
  QCoro::Task<void> _resendPendingMessage(QString conversationKey, QString messageId);
  // My group messages still pending (their copies were not all queued: the outbox was full, or
  // the program stopped first) go out again, sealed under the group's current key.
  void _resendPendingGroupMessages();
  QCoro::Task<void> _resendPendingGroupMessage(QString groupId, QString messageId);

  // --- Incoming road ---
  // Handles one relay batch: acknowledges at once the envelopes settled for good, and the
  // others once their handlers and a message save covering them succeeded.
  QCoro::Task<void> _handleRelayEnvelopes(QString relayUrl, QList<RelayEnvelope> envelopes);
  bool _onSecurePacket(const QString& source, const QString& envelope);
  // An envelope the direct transport took from `source` (the sender's IP): settled, and so
  // acknowledged to the sender, only once its handlers ran and a message save covering them
  // succeeded, or when it is a replay of one settled already.
  QCoro::Task<SecurePacketOutcome> _onDirectPacket(QString source, QString envelope);
  QCoro::Task<void> _handleRatchetReset(OpenedPacket opened, std::optional<QString> sid, bool off);
  void _markAccountSeen(const QString& account, const QString& source);
  QCoro::Task<void> _onMyAccountDeletedElsewhere();
  bool _isKnownAccount(const QString& account) const;

  // --- Device lists ---
  QCoro::Task<void> _initDevice(bool resetListForNewAccount = false);
  QCoro::Task<void> _setMyDeviceList(SignedDeviceList list);
  void _broadcastDeviceList();
  void _absorbContactDeviceList(const QString& account, const SignedDeviceList& incoming);
  bool isPeerOnline(const QString& account);

  // --- Seams filled by the parts that own them ---
  // The own-devices part merges a list carried by one of my devices.
  void _absorbMyDeviceList(const SignedDeviceList& incoming);
  // The own-devices part removes the account after this device was revoked.
  QCoro::Task<void> _onThisDeviceRevoked();
  // The own-devices part starts the direct transport.
  void _startTransport();
  // Stops the running direct transport and lets it go once the requests it is serving have been
  // answered; the service has none from here on.
  void _retireTransport();
  // The own-devices part runs the local-network presence heartbeat and the expiry sweep.
  void _startPresenceHeartbeat();
  void _sendPresenceHeartbeat();
  // The deletion part checks an "account_deleted" notice.
  bool _verifyAccountDeletion(const QString& sender, const Json& packet);
  // The deletion part applies another account's deletion notice.
  void _applyAccountDeleted(const QString& sender, qint64 ts);
  // The pairing part.
  QCoro::Task<void> _handlePairRequest(OpenedPacket opened);
  QCoro::Task<void> _handlePairGrant(OpenedPacket opened);
  // Handlers of the dispatch tables. The messages, groups, sync, requests and calls parts fill
  // them in; until they do, each logs its packet as not handled on this device.
  struct IncomingMessageOptions {
    std::optional<QString> sentCopyTo = std::nullopt;
    bool fromSiblingSync = false;
    std::optional<qint64> senderListVersion = std::nullopt;
  };
  QCoro::Task<void> _handleIncomingMessage(QString sender, QString payload, IncomingMessageOptions options);
  // The chat payload of the relay envelope being decided on, as a worker read it; null unless
  // `payloadText` is that very text.
  const Json* _payloadReadAhead(const QString& payloadText) const;
  // The envelope being decided on whose nonce waits for its acknowledgement, as (nonce,
  // expiry); nullopt otherwise. A handler whose whole effect is one record stores the nonce in
  // that record's own transaction: the effect and "seen" then land together, and a copy
  // delivered again after a kill before the acknowledgement is known as a replay.
  std::optional<std::pair<QString, qint64>> _envelopeAwaitingAcknowledgement() const { return _awaitingAck; }
  QCoro::Task<void> _handleGroupMessageReceived(QString sender, Json payload);
  // `sentAtMs`: when the packet was sent, where the lines it brings stand.
  QCoro::Task<void> _handleGroupInviteReceived(QString sender, Json payload, qint64 sentAtMs);
  QCoro::Task<void> _handleGroupActionReceived(QString sender, Json payload, std::optional<QString> newGroupKey,
                                               qint64 sentAtMs);
  QCoro::Task<void> _handleCallHandledElsewhere(QString callId);
  QCoro::Task<void> _applyHistoryChunkSync(Json messages);
  QCoro::Task<void> _handleSyncFromMyDevice(Json packet, QString deviceId, QString deviceKey, qint64 sentAtMs);
  // Where an edit or a deletion came from: straight from its author's device, which names the
  // version of my device list it sealed it by (none when it named none), or from my other device.
  struct ChangeOrigin {
    bool fromAuthor = false;
    std::optional<qint64> listVersion = std::nullopt;
  };
  QCoro::Task<void> _handleChatDeleteReceived(QString sender, QString conversation, QStringList ids,
                                              ChangeOrigin origin);
  QCoro::Task<void> _handleChatEditReceived(QString sender, QString conversation, QString id, QString text,
                                            ChangeOrigin origin);
  QCoro::Task<void> _handleMessageAckReceived(QString sender, QString id, QString status);
  void _applyContactPresenceKey(const QString& sender, const std::optional<QString>& key);
  QCoro::Task<void> _handleGroupSyncRequested(QString sender, GroupSyncRequester device, QString groupId);
  QCoro::Task<void> _handleGroupRingReceived(QString sender, Json packet, qint64 ts);
  QCoro::Task<void> _handleGroupRingCancelled(QString sender, Json packet);
  QCoro::Task<void> _handleGroupRingReply(QString sender, Json packet);
  QCoro::Task<void> _handleCallOfferReceived(QString sender, Json packet);
  QCoro::Task<void> _handleCallAnswerReceived(QString sender, QString callId);
  QCoro::Task<void> _handleCallHangupReceived(QString sender, QString callId, std::optional<QString> reason);
  QCoro::Task<void> _handleNotYetHandled(QString type, QString sender);

  // Acknowledges `ids` at the relay and remembers them for a while: an acknowledgement sent
  // over a push socket that closes right after may never leave this device.
  void _acknowledge(const QString& relayUrl, const QStringList& ids);
  // Starts sending again, over plain requests and all at once, the acknowledgements of the
  // last 30 s, as background tasks. Run at shutdown, once the push sockets are closed.
  void _confirmRecentAcknowledgements();

  // --- Own devices, direct transport and presence ---
  // Two lists of another account, each holding a device the other neither holds nor revoked:
  // devices of that account that never heard of each other (one restored from its phrase).
  // Each side is sent the other's list, and the account's devices merge them.
  void _noticeSplitList(const QString& account, const SignedDeviceList& known, const SignedDeviceList& other);
  // A contact's "devlist" showing my account's list as that contact saw it.
  void _absorbListSeenByContact(const Json& packet);
  // The account whose known list holds a device with this X25519 key (the own list aside).
  std::optional<QString> _accountOfDevice(const QString& deviceKey);
  std::optional<QString> _getPeerAddress(const QString& deviceKey) const;
  void _handlePeerDiscovered(const QString& deviceKey, const QString& ip);
  void _handlePublicEndpointResolved(const StunEndpoint& endpoint);
  std::optional<QString> _signDirectAck(const QString& envelope);
  bool _verifyDirectAck(const QString& deviceId, const QString& envelope, const QString& signature);
  static QString _directAckMessage(const QString& envelope);
  // The name this device gives itself in the account's list and in its pairing request: the
  // system it runs on ("Windows", "Linux", "macOS", else the system's own name).
  static QString thisDeviceName();
  void scanLocalNetwork();
  // When this device last accepted a packet of `account` over the direct path, in ms; 0 when never.
  qint64 lastAcceptedPacketMs(const QString& account) const { return _packetSeenAtMs.value(account, 0); }

  // The direct transport's ports and hosts; nullopt keeps it off. Tests switch it off or point
  // it at their own hosts; production never calls this.
  static void setDirectTransportForTesting(std::optional<P2PTransportOptions> options);
  static std::optional<P2PTransportOptions> directTransportOptions();

  // Makes every handler fail, as a handler whose storage broke would.
  void setHandlerFailureForTesting(bool fail) { _failHandlersForTesting = fail; }

  // For the test peer and tests: nonces whose acknowledgement is still pending.
  int pendingNoncesForTesting() const { return int(_pendingNonces.size()); }

 private:
  struct Decision {
    bool result = false;
    bool replay = false;
    // Not taken now and left unacknowledged, to be handled when it comes again.
    bool later = false;
    QString type;
    QString from;
    QString nonce;
    // The handlers the packet started; the roads wait for them before acknowledging.
    std::vector<QCoro::Task<void>> handlers;
  };
  Decision _decide(const QString& source, const QString& envelope);
  // The same for an envelope opened already (off the UI thread): nullopt is one that did not open.
  // `ahead`: its ratchet packet as a worker opened it ahead, if it did.
  Decision _decideOpened(const QString& source, const std::optional<OpenedPacket>& opened,
                         const RatchetStep* ahead = nullptr);
  // The same with the handlers collected into the decision and the road's sinks pointed, while it
  // is decided on, at the given collections (`syncRequests` null: sync requests are answered at once).
  // Its nonce then waits for the acknowledgement; _endWaitForAck ends that wait.
  Decision _decideCollecting(const QString& source, const std::optional<OpenedPacket>& opened,
                             const RatchetStep* ahead, QHash<QString, Json>& openedPackets,
                             std::vector<std::tuple<QString, GroupSyncRequester, QString>>* syncRequests,
                             const PayloadReadAhead* payloadAhead);
  // The (nonce, expiry) to store as seen when the envelope is acknowledged; otherwise nullopt, and
  // its next delivery is handled anew.
  std::optional<std::pair<QString, qint64>> _endWaitForAck(const QString& nonce, bool acknowledged);
  void _dispatchOwn(const OpenedPacket& opened, const Json& packet, const QString& type);
  void _dispatchOther(const OpenedPacket& opened, const Json& packet, const QString& type);
  // Hands a handler to the road deciding on its envelope, or runs it in the background.
  void _startHandler(QCoro::Task<void> handler);
  void _rememberNonceInDatabase(const QString& nonce, qint64 ts);
  // Stores (nonce, expiry) pairs in one transaction.
  void _rememberNoncesInDatabase(std::vector<std::pair<QString, qint64>> nonces);
  void _publish(const QString& source, const Decision& decision);
  // My recent messages to `account` that left and were never acknowledged, as chat packets built
  // again from the stored messages; those whose message a packet of `skip` carries are left out.
  QCoro::Task<QList<Json>> _unacknowledgedChats(QString account, QList<Json> skip);
  // An invitation or a membership change from `sender` (another account, or one whose packet my
  // other device passed on), handed to its handler.
  void _dispatchGroupChange(const QString& sender, const Json& packet, const QString& type, qint64 sentAtMs);
  // The newcomer's list and name that an admin's addition carries.
  void _learnAddedMember(const QString& sender, const Json& packet);

  BrindamelService& _service;
  std::unique_ptr<BrindamelServiceGroupDirectory> _directory;
  // Nonces of envelopes (relay or direct) handled in this process whose acknowledgement still waits.
  QSet<QString> _pendingNonces;
  QHash<QString, qint64> _nonceTimes;   // nonce -> the envelope's own time, until stored
  QHash<QString, int> _handlingFailures;  // relay URL + envelope id -> failed handlings
  struct SentAck {
    QString url;
    QStringList ids;
    qint64 atMs = 0;
  };
  std::vector<SentAck> _recentAcks;
  bool _failHandlersForTesting = false;
  // A road collects the inner ratchet packets it opens here, and the handlers of the envelope it
  // is deciding on below; both only while it decides on one.
  QHash<QString, Json>* _openedSink = nullptr;
  std::vector<QCoro::Task<void>>* _handlerSink = nullptr;
  // Sync requests of the batch being decided on, answered once all of it is: a device that was
  // away finds a request and the removal of the one who asked in one batch, and must not hand the
  // group back from the state the removal already superseded.
  std::vector<std::tuple<QString, GroupSyncRequester, QString>>* _syncRequestSink = nullptr;  // (requester, its device, group id)
  // The chat payload read ahead for the envelope being decided on, only while it is.
  const PayloadReadAhead* _payloadAhead = nullptr;
  std::optional<std::pair<QString, qint64>> _awaitingAck;
  // Relay batches are read on a worker and decided on here in the order they came in.
  SerialChain _relayBatches;
  // Account -> when a packet of it was last accepted over the direct path; what tells a peer
  // online there.
  QHash<QString, qint64> _packetSeenAtMs;
  QMetaObject::Connection _heartbeatConnection;
  // Pairs of lists (their signatures) whose split was already shown to both sides.
  QSet<QString> _noticedSplits;
  QSet<QString> _directDeliveries;  // devices whose queue _deliverQueuedDirectly is emptying
};

}  // namespace brindamel
