#include "services/brindamel_service/brindamel_service_protocol.h"

#include "core/errors.h"
#include "models/conversation.h"
#include "network/mailbox_client.h"
#include "network/p2p_transport.h"
#include "protocol/policies.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/opened_packet_store.h"
#include "services/key_vault/key_vault_service.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QCoro/QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QPromise>
#include <QSet>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

QString textOf(const Json& object, const char* key, const QString& fallback = {}) {
  const Json* value = json::find(object, key);
  return value && value->is_string() ? fromUtf8(value->get_ref<const std::string&>()) : fallback;
}

std::optional<QString> optionalTextOf(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return fromUtf8(value->get_ref<const std::string&>());
}

// A message, and its author's edit or deletion of it, name the version of my device list they
// were sealed by: a device of mine linked after it never got a copy, and my other devices pass
// it on.
bool carriesListVersion(const QString& type) {
  return type == QLatin1String("chat") || type == QLatin1String("chat_edit") || type == QLatin1String("chat_delete");
}

// What a queued envelope needs to be sealed again should its device lose the session.
std::optional<OutboxSession> sessionOf(const Json& wrapped, const Json& packet) {
  const std::optional<QString> sid = optionalTextOf(wrapped, "sid");
  if (!sid) return std::nullopt;
  return OutboxSession{*sid, toJsonText(packet)};
}

}  // namespace

bool isRatchetWrappedType(const QString& type) {
  return type == QLatin1String("chat") || type == QLatin1String("sent_copy") ||
         type == QLatin1String("chat_mirror") || type == QLatin1String("sync_history");
}

// =============================================================================================
// Outgoing road

namespace {

// Queued envelopes leave as any queued envelope does: the direct path first, in the order of
// their device's queue, then the relays.
QCoro::Task<void> deliverQueued(QPointer<BrindamelService> alive, QList<OutboxItem> items) {
  if (!alive) co_return;
  QSet<QString> devices;
  for (const OutboxItem& item : items) devices.insert(item.d);
  std::vector<QCoro::Task<void>> direct;
  for (const QString& device : std::as_const(devices)) direct.push_back(alive->protocol()._deliverQueuedDirectly(device));
  for (auto& task : direct) co_await std::move(task);
  if (!alive) co_return;
  QCoro::Task<void> flushing = alive->relay()._flushOutbox(false);
  co_await std::move(flushing);
}

}  // namespace

QCoro::Task<bool> BrindamelServiceProtocol::_sendSecure(QString account, Json packet,
                                                        bool mailboxFallback, qint64 ttlSeconds) {
  BrindamelService& s = _service;
  if (!s.identity || !s.deviceKeys) co_return false;
  const std::optional<SignedDeviceList> list = _deviceListOf(account);
  if (!list) {
    log(QStringLiteral("[v2] Sem lista de dispositivos para ") + account +
        QStringLiteral(" (contato legado?). Pacote ") + textOf(packet, "type") +
        QStringLiteral(" não enviado."));
    co_return false;
  }
  QList<DeviceInfo> targets;
  for (const DeviceInfo& device : list->list().d) {
    if (device.x != s.deviceKeys->x25519PublicHex && !list->list().r.contains(device.id)) {
      targets.append(device);
    }
  }
  if (targets.isEmpty()) co_return false;
  if (carriesListVersion(textOf(packet, "type"))) packet["rlv"] = list->list().v;

  std::vector<QCoro::Task<bool>> sends;
  sends.reserve(targets.size());
  for (const DeviceInfo& device : targets) {
    sends.push_back(_sendSecureToDevice(device.x, device.id, packet, account, mailboxFallback,
                                        BrindamelService::effectiveRelays(device), ttlSeconds));
  }
  bool any = false;
  std::exception_ptr firstError;
  for (auto& send : sends) {
    try {
      any = (co_await std::move(send)) || any;
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
  co_return any;
}

QCoro::Task<bool> BrindamelServiceProtocol::_sendToMyOtherDevices(Json packet, qint64 ttlSeconds) {
  if (!_service.identity) co_return false;
  co_return co_await _sendSecure(_service.identity->publicId, std::move(packet), true, ttlSeconds);
}

QCoro::Task<bool> BrindamelServiceProtocol::_queueForMyOtherDevices(Json packet) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.outbox || !s.identity || !s.deviceKeys || !s.myDeviceList) co_return false;
  const QString accountKey = s.identity->publicId;
  const DeviceKeys keys = *s.deviceKeys;
  const SignedDeviceList ownList = *s.myDeviceList;
  struct Copy {
    DeviceInfo device;
    QString envelope;
    std::optional<OutboxSession> session;
  };
  std::vector<Copy> copies;
  qint64 chars = 0;
  for (const DeviceInfo& device : ownList.list().d) {
    if (device.x == keys.x25519PublicHex || ownList.list().r.contains(device.id)) continue;
    // Sealed as the direct road seals it: in the device's session when its bundle is known.
    Json toSeal = packet;
    std::optional<OutboxSession> session;
    if (s.ratchetManager && s.ratchetManager->canEncryptTo(device.x)) {
      try {
        std::optional<Json> wrapped = co_await s.ratchetManager->wrap(device.x, packet);
        if (!alive) co_return false;
        if (wrapped) {
          session = sessionOf(*wrapped, packet);
          toSeal = std::move(*wrapped);
        }
      } catch (const std::exception& error) {
        if (!alive) co_return false;
        log(QStringLiteral("[Ratchet] Falha ao cifrar para ") + device.x +
            QStringLiteral("; usando o envelope normal: ") + errorText(error));
      }
    }
    const std::optional<Json> bundle = s.ratchetManager ? s.ratchetManager->myBundle() : std::optional<Json>();
    const std::optional<QString> envelope =
        SecureEnvelope::seal(s.bridge, accountKey, keys, ownList, toSeal, device.x, bundle);
    if (!envelope) continue;
    chars += envelope->size() + (session ? session->packet.size() : 0);
    copies.push_back(Copy{device, *envelope, std::move(session)});
  }
  if (copies.empty()) co_return true;
  if (!s.outbox || !s.outbox->canHold(qint64(copies.size()), chars)) co_return false;
  std::vector<QCoro::Task<OutboxItem>> enqueuing;
  for (const Copy& copy : copies) {
    enqueuing.push_back(s.outbox->enqueue(accountKey, copy.device.id, copy.device.x, copy.envelope, std::nullopt,
                                          kDefaultTtlSeconds, /*dueNow=*/true, /*keep=*/false, copy.session));
  }
  QList<OutboxItem> queued;
  for (QCoro::Task<OutboxItem>& task : enqueuing) {
    try {
      queued.append(co_await std::move(task));
    } catch (const std::exception& error) {
      log(QStringLiteral("[Outbox] Falha ao guardar envelope na fila: ") + errorText(error));
    }
  }
  if (!alive) co_return false;
  const bool whole = queued.size() == qsizetype(copies.size());
  if (!queued.isEmpty()) s.runInBackground(deliverQueued(alive, std::move(queued)), QStringLiteral("[Outbox] "));
  co_return whole;
}

QCoro::Task<void> BrindamelServiceProtocol::_sendToMyOtherDevicesDurably(Json packet) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  QCoro::Task<bool> queueing = _queueForMyOtherDevices(packet);
  const bool queued = co_await std::move(queueing);
  if (!alive || queued) co_return;
  // Not at rest (no outbox, or too large for what it holds): it leaves as any packet does.
  s.runInBackground([](BrindamelServiceProtocol& road, Json p) -> QCoro::Task<void> {
    co_await road._sendToMyOtherDevices(std::move(p));
  }(*this, std::move(packet)), QString());
}

std::optional<SignedDeviceList> BrindamelServiceProtocol::_deviceListOf(const QString& account) {
  BrindamelService& s = _service;
  if (s.identity && account == s.identity->publicId) return s.myDeviceList;
  if (const auto cached = s.deviceListCache.constFind(account); cached != s.deviceListCache.cend()) {
    return *cached;
  }
  const auto contact = s.contactsByKey.constFind(account);
  if (contact == s.contactsByKey.cend() || !contact->deviceListJson) return std::nullopt;
  std::optional<SignedDeviceList> list =
      SignedDeviceList::verifyString(s.bridge, contact->deviceListJson, account);
  if (list) s.deviceListCache.insert(account, *list);
  return list;
}

QCoro::Task<bool> BrindamelServiceProtocol::_sendSecureToDevice(QString deviceKey, QString deviceId,
                                                                Json packet, QString account,
                                                                bool mailboxFallback,
                                                                std::optional<QList<RelayRef>> relays,
                                                                qint64 ttlSeconds) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.deviceKeys || !s.myDeviceList) co_return false;
  const std::optional<QString> ref = _outboxRefOf(packet);
  const QString accountKey = s.identity->publicId;
  const DeviceKeys keys = *s.deviceKeys;
  const SignedDeviceList ownList = *s.myDeviceList;

  Json toSeal = packet;
  std::optional<OutboxSession> session;
  if (s.ratchetManager && isRatchetWrappedType(textOf(packet, "type")) &&
      s.ratchetManager->canEncryptTo(deviceKey)) {
    try {
      std::optional<Json> wrapped = co_await s.ratchetManager->wrap(deviceKey, packet);
      if (!alive) co_return false;
      if (wrapped) {
        session = sessionOf(*wrapped, packet);
        toSeal = std::move(*wrapped);
      }
    } catch (const std::exception& error) {
      if (!alive) co_return false;
      log(QStringLiteral("[Ratchet] Falha ao cifrar para ") + deviceKey +
          QStringLiteral("; usando o envelope normal: ") + errorText(error));
    }
  }
  const std::optional<Json> bundle =
      s.ratchetManager ? s.ratchetManager->myBundle() : std::optional<Json>();
  const std::optional<QString> envelope =
      SecureEnvelope::seal(s.bridge, accountKey, keys, ownList, toSeal, deviceKey, bundle);
  if (!envelope) co_return false;

  // An earlier envelope to this device still waits in the outbox: this one queues behind it, on
  // the direct path as on the relay's, or it would reach the device first (a group message
  // before the invitation to its group). Checked again after the direct attempt, which waits.
  const auto queuesBehind = [&] { return mailboxFallback && s.outbox && s.mailboxEnabled && s.outbox->holds(deviceId); };
  if (queuesBehind()) {
    co_await _enqueueOutbox(account, deviceKey, deviceId, *envelope, ref, ttlSeconds, /*dueNow=*/true, session);
    if (alive && s.transport) s.runInBackground(_deliverQueuedDirectly(deviceId), QStringLiteral("[Outbox] "));
    co_return false;
  }
  if (s.transport) {
    const bool direct = co_await s.transport->sendSecure(deviceKey, *envelope, deviceId);
    if (!alive) co_return false;
    if (direct) co_return true;
  }
  if (!mailboxFallback) co_return false;
  if (queuesBehind()) {
    co_await _enqueueOutbox(account, deviceKey, deviceId, *envelope, ref, ttlSeconds, /*dueNow=*/true, session);
    co_return false;
  }
  const DepositStatus status = co_await _depositEnvelope(deviceKey, deviceId, *envelope, ttlSeconds, relays);
  if (!alive) co_return false;
  if (status == DepositStatus::ok) co_return true;
  if (status == DepositStatus::retry && s.mailboxEnabled) {
    co_await _enqueueOutbox(account, deviceKey, deviceId, *envelope, ref, ttlSeconds, /*dueNow=*/false, session);
  }
  co_return false;
}

QCoro::Task<DepositStatus> BrindamelServiceProtocol::_depositEnvelope(
    QString deviceKey, QString deviceId, QString envelope, qint64 ttlSeconds,
    std::optional<QList<RelayRef>> relays) {
  BrindamelService& s = _service;
  if (!s.mailboxEnabled || !s.deviceKeys) co_return DepositStatus::retry;
  try {
    const std::optional<QString> payload = _relayPayloadFor(deviceKey, envelope);
    if (!payload) co_return DepositStatus::rejected;
    const QList<RelayRef> targets = relays && !relays->isEmpty() ? *relays : _relaysOfDevice(deviceId);
    co_return co_await s.relayPool->deposit(targets, MailboxClient::mailboxIdFor(deviceId), *payload,
                                            ttlSeconds);
  } catch (const std::exception& error) {
    log(QStringLiteral("[Relay] Falha ao depositar envelope: ") + errorText(error));
    co_return DepositStatus::retry;
  }
}

QList<RelayRef> BrindamelServiceProtocol::_relaysOfDevice(const QString& deviceId) {
  BrindamelService& s = _service;
  const DeviceInfo* found = nullptr;
  if (s.myDeviceList) found = s.myDeviceList->list().byId(deviceId);
  if (!found) {
    for (const SignedDeviceList& list : s.deviceListCache) {
      if (list.list().r.contains(deviceId)) continue;
      if ((found = list.list().byId(deviceId))) break;
    }
  }
  std::optional<SignedDeviceList> contactList;
  if (!found) {
    for (const QString& account : s.contactsByKey.keys()) {
      contactList = _deviceListOf(account);
      if (contactList && (found = contactList->list().byId(deviceId))) break;
    }
  }
  if (found && !found->r.isEmpty()) return found->r;
  return {BrindamelService::defaultRelay()};
}

std::optional<QString> BrindamelServiceProtocol::_relayPayloadFor(const QString& deviceKey,
                                                                  const QString& envelope) {
  BrindamelService& s = _service;
  if (!s.deviceKeys) return std::nullopt;
  Json payload = Json{{"type", "v2"}, {"sender_pubkey", toUtf8(s.deviceKeys->x25519PublicHex)}};
  if (s.publicEndpoint) payload["sender_endpoint"] = toUtf8(*s.publicEndpoint);
  payload["envelope"] = toUtf8(envelope);
  return s.bridge.encrypt(deviceKey, toJsonText(payload));
}

QCoro::Task<void> BrindamelServiceProtocol::_enqueueOutbox(QString account, QString deviceKey,
                                                           QString deviceId, QString envelope,
                                                           std::optional<QString> ref, qint64 ttlSeconds,
                                                           bool dueNow, std::optional<OutboxSession> session) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.outbox) co_return;
  try {
    co_await s.outbox->enqueue(account, deviceId, deviceKey, envelope, ref,
                               std::clamp<qint64>(ttlSeconds, 1, 604800), dueNow, /*keep=*/false,
                               std::move(session));
    if (!alive) co_return;
    s.relay()._scheduleOutboxFlush();
  } catch (const std::exception& error) {
    log(QStringLiteral("[Outbox] Falha ao guardar envelope na fila: ") + errorText(error));
  }
}

QCoro::Task<void> BrindamelServiceProtocol::_sendSecureDurably(QString account, Json packet) {
  QCoro::Task<bool> sending = _sendGroupCopies({std::move(account)}, std::move(packet), std::nullopt);
  co_await std::move(sending);
}

QCoro::Task<bool> BrindamelServiceProtocol::_sendGroupCopies(QStringList accounts, Json packet,
                                                             std::optional<QString> ref) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  // With the relays off the copies wait in the outbox all the same: the direct path is tried
  // at once, and the relays take the rest when they are switched on again.
  if (!s.outbox) {
    for (const QString& account : std::as_const(accounts)) {
      s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
        co_await road._sendSecure(to, p);
      }(*this, account, packet), QString());
    }
    co_return true;
  }
  if (!s.identity || !s.deviceKeys || !s.myDeviceList) co_return false;
  const QString accountKey = s.identity->publicId;
  const DeviceKeys keys = *s.deviceKeys;
  const SignedDeviceList ownList = *s.myDeviceList;
  const std::optional<Json> bundle = s.ratchetManager ? s.ratchetManager->myBundle() : std::optional<Json>();
  const QString type = textOf(packet, "type");
  // A group change is never pushed out of the queue: a member that misses one disagrees for good.
  const bool keep = type == QLatin1String("group_action") || type == QLatin1String("group_invite");
  struct Copy {
    QString account;
    DeviceInfo device;
    QString envelope;
  };
  std::vector<Copy> copies;
  QStringList unlisted;
  qint64 chars = 0;
  for (const QString& account : std::as_const(accounts)) {
    const std::optional<SignedDeviceList> list = _deviceListOf(account);
    if (!list) {
      unlisted.append(account);
      continue;
    }
    Json sealed = packet;
    if (carriesListVersion(type)) sealed["rlv"] = list->list().v;
    for (const DeviceInfo& device : list->list().d) {
      if (device.x == keys.x25519PublicHex || list->list().r.contains(device.id)) continue;
      const std::optional<QString> envelope =
          SecureEnvelope::seal(s.bridge, accountKey, keys, ownList, sealed, device.x, bundle);
      if (!envelope) continue;
      chars += envelope->size();
      copies.push_back(Copy{account, device, *envelope});
    }
  }
  // Queued whole or not at all: a send that pushed out its own first copies, or left some
  // members out, would look sent to me and be missing for them.
  if (!s.outbox->canHold(qint64(copies.size()), chars, ref)) {
    log(QStringLiteral("[Outbox] Fila cheia: o pacote ") + type + QStringLiteral(" para %1 aparelho(s) não cabe e não foi enviado.")
                                                                      .arg(copies.size()));
    co_return false;
  }
  // Every copy is queued, and its write promised, before the first wait: a caller that starts
  // several of these back to back has all of them in the outbox when it regains control.
  std::vector<QCoro::Task<OutboxItem>> enqueuing;
  for (const Copy& copy : copies) {
    enqueuing.push_back(s.outbox->enqueue(copy.account, copy.device.id, copy.device.x, copy.envelope, ref,
                                          kDefaultTtlSeconds, /*dueNow=*/true, keep));
  }
  // A member who is not my contact, whose list has not reached me yet: its copy waits for it.
  std::vector<QCoro::Task<void>> waiting;
  for (const QString& account : std::as_const(unlisted)) waiting.push_back(groupDirectory().keepUntilListed(account, packet));
  QList<OutboxItem> queued;
  bool whole = true;
  for (QCoro::Task<OutboxItem>& task : enqueuing) {
    try {
      queued.append(co_await std::move(task));
    } catch (const std::exception& error) {
      whole = false;
      log(QStringLiteral("[Outbox] Falha ao guardar envelope na fila: ") + errorText(error));
    }
  }
  for (QCoro::Task<void>& task : waiting) co_await std::move(task);
  if (!alive || !s.outbox) co_return false;
  if (queued.isEmpty()) co_return whole;

  // Stored: from here on it leaves as any queued envelope does, the direct path first, in the
  // order of its device's queue.
  s.runInBackground(deliverQueued(alive, std::move(queued)), QStringLiteral("[Outbox] "));
  co_return whole;
}

QCoro::Task<void> BrindamelServiceProtocol::_deliverQueuedDirectly(QString deviceId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  // One run per device at a time: two would hand the same items over twice, perhaps out of order.
  if (!s.transport || !s.outbox || _directDeliveries.contains(deviceId)) co_return;
  _directDeliveries.insert(deviceId);
  struct Release {
    QPointer<BrindamelService> alive;
    QSet<QString>& running;
    QString deviceId;
    ~Release() {
      if (alive) running.remove(deviceId);
    }
  } release{alive, _directDeliveries, deviceId};
  QSet<QString> tried;
  QSet<QString> refs;
  while (alive && s.transport && s.outbox) {
    const QList<OutboxItem> waiting = s.outbox->items();
    const auto first = std::find_if(waiting.cbegin(), waiting.cend(),
                                    [&](const OutboxItem& item) { return item.d == deviceId; });
    if (first == waiting.cend() || tried.contains(first->id)) break;
    const OutboxItem item = *first;
    tried.insert(item.id);
    QCoro::Task<bool> handing = s.transport->sendSecure(item.x, item.e, item.d);
    const bool handed = co_await std::move(handing);
    if (!alive || !handed || !s.outbox) break;
    QCoro::Task<void> removing = s.outbox->remove(item.id);
    co_await std::move(removing);
    if (item.ref) refs.insert(*item.ref);
  }
  if (alive) _markMessagesSent(refs);
}

std::optional<QString> BrindamelServiceProtocol::_outboxRefOf(const Json& packet) {
  if (textOf(packet, "type") != QLatin1String("chat")) return std::nullopt;
  const std::optional<QString> payload = optionalTextOf(packet, "payload");
  if (!payload) return std::nullopt;
  const std::optional<Json> inner = parseJsonObject(*payload);
  if (!inner) return std::nullopt;
  return optionalTextOf(*inner, "message_id");
}

void BrindamelServiceProtocol::_markMessagesSent(const QSet<QString>& ids) {
  if (ids.isEmpty()) return;
  BrindamelService& s = _service;
  bool changed = false;
  for (auto conversation = s.conversationsByKey.begin(); conversation != s.conversationsByKey.end(); ++conversation) {
    for (Message& message : conversation->messages) {
      if (!message.isMine || message.status != MessageStatus::pending || !ids.contains(message.id)) continue;
      s._change().changeMessage(conversation.key(), message.id);
      if (message.isViewOnce) {
        Message consumed = message.consumedViewOnce();
        consumed.status = MessageStatus::sent;
        message = std::move(consumed);
      } else {
        message.status = MessageStatus::sent;
      }
      changed = true;
    }
  }
  if (changed) {
    s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> {
      co_await p._saveMessages();
    }(s.persistence()), QString());
    s._notify();
  }
}

void BrindamelServiceProtocol::_resendPendingMessages(const QString& conversationKey) {
  BrindamelService& s = _service;
  const auto conversation = s.conversationsByKey.constFind(conversationKey);
  if (conversation == s.conversationsByKey.cend()) return;
  QStringList pending;
  for (const Message& message : conversation->messages) {
    if (message.isMine && message.status == MessageStatus::pending) pending.append(message.id);
  }
  for (const QString& id : pending) {
    s.runInBackground(_resendPendingMessage(conversationKey, id), QString());
  }
}

void BrindamelServiceProtocol::_resendStrandedMessages() {
  BrindamelService& s = _service;
  // The members' lists kept for groups, and the group copies that were waiting for one.
  s.runInBackground(groupDirectory().load(), QStringLiteral("[Grupo P2P] "));
  // Group messages that waited for their group or key when the last session ended.
  s.runInBackground(groupDirectory().restoreEarlyMessages(), QStringLiteral("[Grupo P2P] "));
  // My group messages that never reached the outbox whole.
  _resendPendingGroupMessages();
  // What the outbox holds goes out with its next flush, which marks it sent. A stop can fall
  // between the copies of one message: it is queued only when every device has its copy.
  QHash<QString, QSet<QString>> queued;  // message id -> devices with a copy waiting
  if (s.outbox) {
    for (const OutboxItem& item : s.outbox->items()) {
      if (item.ref) queued[*item.ref].insert(item.d);
    }
  }
  // Every one-to-one chat whose peer's devices are known, a contact's or not: a message sent to
  // a contact removed since (its chat stays, and so does what was sent in it) is as stranded.
  for (auto conversation = s.conversationsByKey.cbegin(); conversation != s.conversationsByKey.cend(); ++conversation) {
    const QString& peer = conversation.key();
    if (!BrindamelService::isAccountKey(peer) || (s.identity && peer == s.identity->publicId)) continue;
    const std::optional<SignedDeviceList> list = _deviceListOf(peer);
    if (!list || !s.deviceKeys) continue;
    QSet<QString> devices;
    for (const DeviceInfo& device : list->list().d) {
      if (device.x != s.deviceKeys->x25519PublicHex && !list->list().r.contains(device.id)) devices.insert(device.id);
    }
    for (const Message& message : conversation->messages) {
      if (message.isMine && message.status == MessageStatus::pending && !queued.value(message.id).contains(devices)) {
        s.runInBackground(_resendPendingMessage(peer, message.id), QString());
      }
    }
  }
}

void BrindamelServiceProtocol::_resendPendingGroupMessages() {
  BrindamelService& s = _service;
  if (!s.identity) return;
  const QString prefix = QString::fromUtf16(kGroupConversationPrefix);
  // Message id -> devices with a copy waiting in the outbox, whose flush marks the message sent.
  QHash<QString, QSet<QString>> queued;
  if (s.outbox) {
    for (const OutboxItem& item : s.outbox->items()) {
      if (item.ref) queued[*item.ref].insert(item.d);
    }
  }
  for (auto conversation = s.conversationsByKey.cbegin(); conversation != s.conversationsByKey.cend(); ++conversation) {
    if (!conversation.key().startsWith(prefix)) continue;
    const QString groupId = conversation.key().mid(prefix.size());
    const auto group = s.groupsById.constFind(groupId);
    if (group == s.groupsById.cend() || group->isKicked) continue;
    // A message is stored before its copies are queued, so a stop can fall between the copies:
    // it counts as queued only when every listed device of every other member has its copy.
    QSet<QString> devices;
    for (const QString& member : group->memberPubkeys) {
      if (member == s.identity->publicId) continue;
      const std::optional<SignedDeviceList> list = _deviceListOf(member);
      if (!list) continue;
      for (const DeviceInfo& device : list->list().d) {
        if ((!s.deviceKeys || device.x != s.deviceKeys->x25519PublicHex) && !list->list().r.contains(device.id)) {
          devices.insert(device.id);
        }
      }
    }
    for (const Message& message : conversation->messages) {
      if (!message.isMine || message.status != MessageStatus::pending || message.senderId != s.identity->publicId) {
        continue;
      }
      if (const auto copies = queued.constFind(message.id); copies != queued.cend() && copies->contains(devices)) {
        continue;
      }
      s.runInBackground(_resendPendingGroupMessage(groupId, message.id), QStringLiteral("[Grupo P2P] "));
    }
  }
}

namespace {

// The message as the service holds it now, or null when it or its conversation is gone.
Message* storedMessage(BrindamelService& s, const QString& conversationKey, const QString& messageId) {
  auto conversation = s.conversationsByKey.find(conversationKey);
  if (conversation == s.conversationsByKey.end()) return nullptr;
  for (Message& message : conversation->messages) {
    if (message.id == messageId) return &message;
  }
  return nullptr;
}

}  // namespace

QCoro::Task<void> BrindamelServiceProtocol::_resendPendingGroupMessage(QString groupId, QString messageId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const QString conversationKey = QString::fromUtf16(kGroupConversationPrefix) + groupId;
  // Looked up again after every wait: the conversation may have changed meanwhile.
  auto find = [&] { return storedMessage(s, conversationKey, messageId); };
  if (!find()) co_return;
  auto load = s.messaging().loadMessageMedia(conversationKey, *find());
  const std::optional<QByteArray> media = co_await std::move(load);
  if (!alive || !s.identity) co_return;
  const Message* message = find();
  const auto group = s.groupsById.constFind(groupId);
  if (!message || message->status != MessageStatus::pending || group == s.groupsById.cend() || group->isKicked) co_return;
  const auto text = [](const auto& value) { return value ? Json(toUtf8(*value)) : Json(nullptr); };
  const QString me = s.identity->publicId;
  // Without a sequence number: its place among this device's numbers is gone, and a number
  // would only make the members ask for a sync.
  Json inner = Json{{"message_id", toUtf8(message->id)},
                    {"group_id", toUtf8(groupId)},
                    {"epoch", group->epoch},
                    {"sender_pubkey", toUtf8(me)},
                    {"sender_public_id", toUtf8(me)},
                    {"sender_display_name", toUtf8(s.username)},
                    {"sender_avatar", s.avatarBase64 ? Json(toUtf8(*s.avatarBase64)) : Json(nullptr)},
                    {"text", toUtf8(message->content)},
                    {"timestamp", toMillis(message->timestamp)},
                    {"attachment_type", text(message->attachmentType)},
                    {"attachment_name", text(message->attachmentName)}};
  const std::optional<QByteArray> bytes = message->mediaBytes ? std::optional<QByteArray>(message->mediaBytes) : media;
  inner["media_b64"] = bytes ? Json(bytes->toBase64().toStdString()) : Json(nullptr);
  inner["media_duration"] = message->mediaDurationSeconds ? Json(*message->mediaDurationSeconds) : Json(nullptr);
  inner["is_view_once"] = message->isViewOnce;
  inner["expires_in_seconds"] = message->expiresInSeconds ? Json(*message->expiresInSeconds) : Json(nullptr);
  if (message->replyToId) inner["reply_to_id"] = toUtf8(*message->replyToId);
  if (message->replyToSender) inner["reply_to_sender"] = toUtf8(*message->replyToSender);
  if (message->replyToText) inner["reply_to_text"] = toUtf8(*message->replyToText);
  const std::optional<QString> envelope = s.bridge.encryptSymmetric(group->groupKeyHex, fromUtf8(inner.dump()));
  if (!envelope) co_return;
  const Json packet = Json{{"type", "group_message"}, {"payload", Json{{"group_id", toUtf8(groupId)}, {"envelope", toUtf8(*envelope)}}}};
  QStringList others = group->memberPubkeys;
  others.removeAll(me);
  QCoro::Task<bool> sending = _sendGroupCopies(others, packet, messageId);
  const bool queued = co_await std::move(sending);
  if (!alive || !queued) co_return;
  if (Message* now = find(); now && now->status == MessageStatus::pending) {
    now->status = MessageStatus::sent;
    s._change().changeMessage(conversationKey, messageId);
    s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> {
      co_await p._saveMessages();
    }(s.persistence()), QString());
    s._notify();
  }
  s.runInBackground([](BrindamelServiceProtocol& road, Json p) -> QCoro::Task<void> {
    co_await road._sendToMyOtherDevices(p);
  }(*this, packet), QString());
}

QCoro::Task<void> BrindamelServiceProtocol::_resendPendingMessage(QString conversationKey, QString messageId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  auto find = [&] { return storedMessage(s, conversationKey, messageId); };
  if (!find()) co_return;
  // Read from disk after a restart, a message holds no media bytes until they are loaded.
  auto load = s.messaging().loadMessageMedia(conversationKey, *find());
  const std::optional<QByteArray> media = co_await std::move(load);
  if (!alive) co_return;
  const Message* message = find();
  if (!message) co_return;
  Json payload = Json::object();
  payload["message_id"] = toUtf8(message->id);
  payload["text"] = toUtf8(message->content);
  payload["sender_username"] = toUtf8(s.username);
  payload["sender_profile_ts"] = s.profileTs;
  payload["sender_avatar"] = s.avatarBase64 ? Json(toUtf8(*s.avatarBase64)) : Json(nullptr);
  payload["timestamp"] = toMillis(message->timestamp);
  payload["attachment_type"] = message->attachmentType ? Json(toUtf8(*message->attachmentType)) : Json(nullptr);
  payload["attachment_name"] = message->attachmentName ? Json(toUtf8(*message->attachmentName)) : Json(nullptr);
  const std::optional<QByteArray> bytes = message->mediaBytes ? std::optional<QByteArray>(message->mediaBytes) : media;
  payload["media_b64"] = bytes ? Json(bytes->toBase64().toStdString()) : Json(nullptr);
  payload["media_duration"] =
      message->mediaDurationSeconds ? Json(*message->mediaDurationSeconds) : Json(nullptr);
  payload["is_view_once"] = message->isViewOnce;
  payload["expires_in_seconds"] = message->expiresInSeconds ? Json(*message->expiresInSeconds) : Json(nullptr);
  if (const auto contact = s.contactsByKey.constFind(conversationKey);
      contact != s.contactsByKey.cend() && contact->inviteToken) {
    payload["inv"] = toUtf8(*contact->inviteToken);
  }
  const QString payloadText = toJsonText(payload);
  // My other devices' copy may have been cut short with the first try: it goes again, at rest
  // before the message leaves and whatever becomes of the message's own send (a peer's relay
  // that keeps it waiting in the outbox included); a device that holds it drops it as a repeat.
  auto copying = _sendToMyOtherDevicesDurably(
      Json{{"type", "sent_copy"}, {"to", toUtf8(conversationKey)}, {"payload", toUtf8(payloadText)}});
  co_await std::move(copying);
  if (!alive || !find()) co_return;
  Json packet = Json::object();
  packet["type"] = "chat";
  packet["payload"] = toUtf8(payloadText);
  const bool sent = co_await _sendSecure(conversationKey, std::move(packet));
  if (!alive || !sent) co_return;
  Message* now = find();
  if (!now) co_return;
  if (now->status == MessageStatus::pending) now->status = MessageStatus::sent;
  s._change().changeMessage(conversationKey, messageId);
  // The messages part consumes a view-once message locally once it went out.
  if (now->isViewOnce) s.messaging()._consumeMyViewOnceAfterSend(conversationKey, messageId);
  s._notify();
}

// =============================================================================================
// Incoming road

namespace {

// One relay envelope as a worker read it: the relay payload decrypted and read, and the sealed
// envelope inside it opened.
struct ReadRelayEnvelope {
  bool v2 = false;  // a "v2" relay payload that carries an envelope
  QString senderKey;
  std::optional<QString> endpoint;
  std::optional<OpenedPacket> opened;  // nullopt: the envelope did not open
  std::optional<QString> error;        // what went wrong while reading it
  std::optional<RatchetStep> ahead;    // its ratchet packet, opened ahead on a worker
  std::optional<PayloadReadAhead> payload;  // its chat payload, read ahead on a worker
};

// Below this a payload reads in no time: reading it twice costs less than carrying it over.
constexpr std::size_t kPayloadReadAheadBytes = 16 * 1024;

// The chat payload of the envelope's packet (the ratchet's inner one once opened), read as its
// handler would read it.
void readPayloadAhead(ReadRelayEnvelope& entry) {
  if (!entry.opened) return;
  const Json& packet = entry.ahead ? entry.ahead->payload : entry.opened->p;
  const Json* type = json::find(packet, "type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& name = type->get_ref<const std::string&>();
  if (name != "chat" && name != "sent_copy" && name != "chat_mirror") return;
  const Json* payload = json::find(packet, "payload");
  if (payload == nullptr || !payload->is_string()) return;
  const std::string& bytes = payload->get_ref<const std::string&>();
  if (bytes.size() < kPayloadReadAheadBytes) return;
  QString text = fromUtf8(bytes);
  std::optional<Json> value = parseJsonObject(text);
  if (value) entry.payload = PayloadReadAhead{std::move(text), std::move(*value)};
}

// Pure: touches nothing of the service, so it may run on a worker with a bridge of its own.
std::vector<ReadRelayEnvelope> readRelayEnvelopes(BrindamelFFI& bridge, const DeviceKeys& keys,
                                                  const QList<RelayEnvelope>& envelopes) {
  std::vector<ReadRelayEnvelope> read(size_t(envelopes.size()));
  for (qsizetype i = 0; i < envelopes.size(); ++i) {
    ReadRelayEnvelope& entry = read[size_t(i)];
    try {
      const std::optional<QString> plain = bridge.decrypt(keys.x25519SecretHex, envelopes[i].payload);
      const std::optional<Json> payload = plain ? parseJsonObject(*plain) : std::nullopt;
      const std::optional<QString> envelope = payload ? optionalTextOf(*payload, "envelope") : std::nullopt;
      if (!payload || textOf(*payload, "type") != QLatin1String("v2") || !envelope) continue;
      entry.v2 = true;
      entry.senderKey = textOf(*payload, "sender_pubkey");
      entry.endpoint = optionalTextOf(*payload, "sender_endpoint");
      entry.opened = SecureEnvelope::open(bridge, keys, *envelope);
    } catch (const std::exception& error) {
      entry = ReadRelayEnvelope{};
      entry.error = errorText(error);
    }
  }
  return read;
}

// nullopt when the worker's bridge did not load: nothing of the batch may be taken as unreadable.
std::optional<std::vector<ReadRelayEnvelope>> readRelayEnvelopesOnWorker(const DeviceKeys& keys,
                                                                         const QList<RelayEnvelope>& envelopes) {
  const std::unique_ptr<BrindamelFFI> bridge = BrindamelFFI::openWorkerBridge();
  if (!bridge->isAvailable()) return std::nullopt;
  std::vector<ReadRelayEnvelope> read = readRelayEnvelopes(*bridge, keys, envelopes);
  for (ReadRelayEnvelope& entry : read) readPayloadAhead(entry);
  return read;
}

// Opens the batch's ratchet packets ahead, in batch order, from a copy of the sessions taken
// once the batches before it were decided on. Only a hint: each step is taken over on the UI
// thread only if its session still stands where the copy had it.
std::vector<ReadRelayEnvelope> openRatchetPacketsAhead(std::vector<ReadRelayEnvelope> read,
                                                       RatchetLookahead lookahead) {
  const std::unique_ptr<BrindamelFFI> bridge = BrindamelFFI::openWorkerBridge();
  if (!bridge->isAvailable()) return read;
  for (ReadRelayEnvelope& entry : read) {
    if (!entry.opened) continue;
    const Json* type = json::find(entry.opened->p, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "r1") continue;
    entry.ahead = lookahead.open(*bridge, entry.opened->device.x, entry.opened->p);
    if (entry.ahead) readPayloadAhead(entry);
  }
  return read;
}

bool hasRatchetPacket(const std::vector<ReadRelayEnvelope>& read) {
  return std::any_of(read.cbegin(), read.cend(), [](const ReadRelayEnvelope& entry) {
    const Json* type = entry.opened ? json::find(entry.opened->p, "type") : nullptr;
    return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "r1";
  });
}

// The UI thread's share of a batch is decided on in slices of about this long, with a turn of
// the event loop between them.
constexpr qint64 kDecisionSliceMs = 20;

}  // namespace

QCoro::Task<void> BrindamelServiceProtocol::_handleRelayEnvelopes(QString relayUrl,
                                                                  QList<RelayEnvelope> envelopes) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.deviceKeys || envelopes.isEmpty()) co_return;
  // Left unacknowledged at the relay: nothing taken now could be saved any more.
  if (s.shuttingDown || s.isShutDown) co_return;
  const DeviceKeys keys = *s.deviceKeys;

  // Opening and reading a batch is the heavy part (an inline attachment makes an envelope of
  // hundreds of kB, read at three levels): a worker does it with a bridge of its own, while the
  // batches are still decided on in the order they came in.
  std::optional<SerialChain::Turn> turn(_relayBatches.take());
  QFuture<std::optional<std::vector<ReadRelayEnvelope>>> reading =
      QtConcurrent::run([keys, envelopes] { return readRelayEnvelopesOnWorker(keys, envelopes); });
  std::optional<std::vector<ReadRelayEnvelope>> readOnWorker = co_await std::move(reading);
  if (!alive) co_return;
  if (!turn->previous().isFinished()) {
    co_await turn->previous();
    if (!alive) co_return;
  }
  // The keys the batch was opened with must still be this device's.
  const auto stillOpenable = [&] {
    return s.deviceKeys && s.deviceKeys->x25519SecretHex == keys.x25519SecretHex && !s.shuttingDown &&
           !s.isShutDown;
  };
  if (!stillOpenable()) co_return;
  std::vector<ReadRelayEnvelope> read =
      readOnWorker ? std::move(*readOnWorker) : readRelayEnvelopes(s.bridge, keys, envelopes);
  // The ratchet steps, the heaviest part of a packet with an attachment, are worked out ahead
  // from the sessions as the batches before this one left them.
  if (readOnWorker && s.ratchetManager && hasRatchetPacket(read)) {
    QFuture<std::vector<ReadRelayEnvelope>> opening = QtConcurrent::run(
        [lookahead = s.ratchetManager->lookahead(), taken = std::move(read)]() mutable {
          return openRatchetPacketsAhead(std::move(taken), std::move(lookahead));
        });
    read = co_await std::move(opening);
    if (!alive) co_return;
    if (!stillOpenable()) co_return;
  }

  struct Waiting {
    QString id;
    QString nonce;
    std::vector<QCoro::Task<void>> handlers;
  };
  QStringList settled;           // acknowledged as soon as the batch is read
  std::vector<Waiting> waiting;  // acknowledged once handled and saved
  // The inner ratchet packets opened in the current slice, and the newest envelope time of it.
  QHash<QString, Json> openedPackets;
  qint64 newestTs = 0;
  std::vector<std::tuple<QString, GroupSyncRequester, QString>> syncRequests;
  // Kept in the same turn as the openings, so queued before the session states they changed.
  const auto keepOpened = [&] {
    if (s.ratchetStore && !openedPackets.isEmpty()) s.ratchetStore->keepOpened(openedPackets, newestTs);
    openedPackets.clear();
    newestTs = 0;
  };

  // One envelope at a time, with a turn of the event loop whenever a slice is used up: a batch
  // of large envelopes would otherwise hold the UI thread for seconds. Whatever the wait let
  // happen meanwhile is checked after it; envelopes not decided on stay at the relay.
  QElapsedTimer slice;
  slice.start();
  for (size_t index = 0; index < read.size(); ++index) {
    if (slice.elapsed() >= kDecisionSliceMs) {
      keepOpened();
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      if (!alive) co_return;
      if (!stillOpenable()) break;
      slice.restart();
    }
    const RelayEnvelope& item = envelopes[qsizetype(index)];
    const ReadRelayEnvelope& entry = read[index];
    try {
      if (entry.error) {
        log(QStringLiteral("[Relay] Erro ao processar envelope ") + item.id + QStringLiteral(": ") + *entry.error);
        settled.append(item.id);
        continue;
      }
      if (!entry.v2) {
        settled.append(item.id);
        continue;
      }
      const QString& senderKey = entry.senderKey;
      const std::optional<QString>& endpoint = entry.endpoint;

      Decision decision = _decideCollecting(QStringLiteral("mailbox"), entry.opened,
                                            entry.ahead ? &*entry.ahead : nullptr, openedPackets,
                                            &syncRequests, entry.payload ? &*entry.payload : nullptr);
      _publish(QStringLiteral("mailbox"), decision);
      if (!decision.result) {
        if (!decision.later) settled.append(item.id);
        continue;
      }
      if (decision.result && endpoint && !endpoint->isEmpty() && !senderKey.isEmpty() &&
          s.lastPacketDeviceKey == senderKey) {
        s.peerEndpoints.insert(senderKey, *endpoint);
        if (s.transport) s.transport->punchHoleTo(*endpoint, senderKey);
      }
      if (decision.replay) {
        // A copy whose first delivery is still being handled is left at the relay: it is
        // acknowledged with that first one, or handled anew if that one fails.
        if (!_pendingNonces.contains(decision.nonce)) settled.append(item.id);
        continue;
      }
      newestTs = std::max(newestTs, _nonceTimes.value(decision.nonce));
      waiting.push_back(Waiting{item.id, decision.nonce, std::move(decision.handlers)});
    } catch (const std::exception& error) {
      log(QStringLiteral("[Relay] Erro ao processar envelope ") + item.id + QStringLiteral(": ") +
          errorText(error));
      settled.append(item.id);
    }
  }
  keepOpened();
  if (!s.shuttingDown && !s.isShutDown) {
    for (const auto& [requester, device, groupId] : syncRequests) {
      s.groupsPart()._handleGroupSyncRequested(requester, device, groupId);
    }
  }
  // Decided: the next batch may be.
  turn.reset();

  if (!settled.isEmpty()) {
    _acknowledge(relayUrl, settled);
  }
  if (waiting.empty()) {
    // The senders were seen; what the packets changed their handlers named.
    s._change().presence = true;
    s._notify();
    co_return;
  }

  QSet<QString> failed;
  for (Waiting& entry : waiting) {
    for (auto& handler : entry.handlers) {
      try {
        co_await std::move(handler);
      } catch (const std::exception& error) {
        log(QStringLiteral("[Relay] Erro ao processar envelope ") + entry.id + QStringLiteral(": ") +
            errorText(error));
        failed.insert(entry.id);
      }
    }
  }
  if (!alive) co_return;
  const bool saved = co_await s.persistence()._saveMessages();
  if (!alive) co_return;
  const bool active = saved && s._sessionActive();

  QStringList acknowledged;
  std::vector<std::pair<QString, qint64>> nonces;
  for (const Waiting& entry : waiting) {
    const QString failureKey = relayUrl + QLatin1Char('|') + entry.id;
    bool acknowledge = active && !failed.contains(entry.id);
    if (active && failed.contains(entry.id)) {
      const int count = ++_handlingFailures[failureKey];
      if (count >= kMaxHandlingFailures) {
        log(QStringLiteral("[Relay] Envelope ") + entry.id + QStringLiteral(" falhou ") +
            QString::number(count) + QStringLiteral(" vezes; confirmando para não voltar a cada busca"));
        acknowledge = true;
      }
    }
    if (acknowledge) _handlingFailures.remove(failureKey);
    if (std::optional<std::pair<QString, qint64>> seen = _endWaitForAck(entry.nonce, acknowledge)) {
      acknowledged.append(entry.id);
      nonces.push_back(std::move(*seen));
    }
  }
  if (!acknowledged.isEmpty()) {
    _acknowledge(relayUrl, acknowledged);
    _rememberNoncesInDatabase(std::move(nonces));
  }
  s._change().presence = true;
  s._notify();
}

void BrindamelServiceProtocol::_acknowledge(const QString& relayUrl, const QStringList& ids) {
  BrindamelService& s = _service;
  if (!s.deviceKeys || ids.isEmpty()) return;
  const qint64 now = s.nowMs();
  std::erase_if(_recentAcks, [&](const SentAck& ack) { return now - ack.atMs > 30000; });
  _recentAcks.push_back(SentAck{relayUrl, ids, now});
  s.runInBackground(s.relayPool->ack(relayUrl, ids, MailboxClient::mailboxIdFor(s.deviceKeys->deviceId),
                                     s.deviceKeys->deviceId, s.relay().deviceSigner()),
                    QString());
}

void BrindamelServiceProtocol::_confirmRecentAcknowledgements() {
  BrindamelService& s = _service;
  if (!s.deviceKeys) return;
  const qint64 now = s.nowMs();
  std::vector<SentAck> recent = std::exchange(_recentAcks, {});
  std::erase_if(recent, [&](const SentAck& ack) { return now - ack.atMs > 30000; });
  const QString deviceId = s.deviceKeys->deviceId;
  const QString mailbox = MailboxClient::mailboxIdFor(deviceId);
  const MailboxSigner signer = s.relay().deviceSigner();
  // All at once: one relay that does not answer must not hold up the others.
  for (const SentAck& ack : recent) {
    s.runInBackground(s.relayPool->ack(ack.url, ack.ids, mailbox, deviceId, signer), QString());
  }
}

bool BrindamelServiceProtocol::_onSecurePacket(const QString& source, const QString& envelope) {
  Decision decision = _decide(source, envelope);
  _publish(source, decision);
  return decision.result;
}

QCoro::Task<SecurePacketOutcome> BrindamelServiceProtocol::_onDirectPacket(QString source, QString envelope) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  SecurePacketOutcome outcome;
  s.lastPacketDeviceKey.reset();
  if (!s.identity || !s.deviceKeys || s.shuttingDown || s.isShutDown) co_return outcome;
  const std::optional<OpenedPacket> opened = SecureEnvelope::open(s.bridge, *s.deviceKeys, envelope);
  QHash<QString, Json> openedPackets;
  Decision decision;
  try {
    decision = _decideCollecting(source, opened, nullptr, openedPackets, nullptr, nullptr);
  } catch (...) {
    // Refused: the sender keeps it, and its next delivery must not count as a replay.
    if (opened && _pendingNonces.contains(opened->n)) _endWaitForAck(opened->n, false);
    throw;
  }
  _publish(source, decision);
  if (!decision.result) {
    // Refused for good once its nonce was taken (a revoked device): seen, so that the copy the
    // sender hands to its relays is settled as a replay there.
    if (_pendingNonces.contains(decision.nonce)) {
      if (std::optional<std::pair<QString, qint64>> seen = _endWaitForAck(decision.nonce, true)) {
        _rememberNoncesInDatabase({std::move(*seen)});
      }
    }
    co_return outcome;
  }
  if (decision.replay) {
    // A copy whose first delivery is still being handled is not acknowledged: that one may yet
    // fail, and the sender must then still hold it.
    outcome.settled = !_pendingNonces.contains(decision.nonce);
    co_return outcome;
  }
  // Read now: the next packet clears it.
  const std::optional<QString> deviceKey = s.lastPacketDeviceKey;
  // Queued in the same turn as the opening, so before the session state that stepped past it.
  if (s.ratchetStore && !openedPackets.isEmpty()) {
    s.ratchetStore->keepOpened(openedPackets, _nonceTimes.value(decision.nonce));
  }
  // The sender drops its copy on the acknowledgement: it is given only once what the packet
  // changed is saved, as on the relay road. The handlers and the save run as the service's
  // background work, as the relay road's do, so that a shutdown lets them end first.
  auto handled = std::make_shared<QPromise<bool>>();
  handled->start();
  QFuture<bool> done = handled->future();
  s.runInBackground(
      [](QPointer<BrindamelService> service, std::vector<QCoro::Task<void>> handlers,
         std::shared_ptr<QPromise<bool>> result) -> QCoro::Task<void> {
        bool ok = true;
        for (QCoro::Task<void>& handler : handlers) {
          try {
            co_await std::move(handler);
          } catch (const std::exception& error) {
            log(QStringLiteral("[v2] Falha ao tratar pacote: ") + errorText(error));
            ok = false;
          }
        }
        if (ok && service) ok = co_await service->persistence()._saveMessages();
        result->addResult(ok && service);
        result->finish();
      }(alive, std::move(decision.handlers), handled),
      QString());
  co_await done;
  if (!alive) co_return SecurePacketOutcome{};
  const bool acknowledge = done.resultCount() > 0 && done.result() && s._sessionActive();
  std::optional<std::pair<QString, qint64>> seen = _endWaitForAck(decision.nonce, acknowledge);
  if (!seen) co_return outcome;
  _rememberNoncesInDatabase({std::move(*seen)});
  outcome.settled = true;
  outcome.deviceKey = deviceKey;
  co_return outcome;
}

BrindamelServiceProtocol::Decision BrindamelServiceProtocol::_decideCollecting(
    const QString& source, const std::optional<OpenedPacket>& opened, const RatchetStep* ahead,
    QHash<QString, Json>& openedPackets, std::vector<std::tuple<QString, GroupSyncRequester, QString>>* syncRequests,
    const PayloadReadAhead* payloadAhead) {
  // The sinks point at this envelope's collections only while it is decided on, also when the
  // decision throws.
  std::vector<QCoro::Task<void>> sink;
  struct Sinks {
    BrindamelServiceProtocol& road;
    ~Sinks() {
      road._handlerSink = nullptr;
      road._openedSink = nullptr;
      road._syncRequestSink = nullptr;
      road._payloadAhead = nullptr;
      road._awaitingAck.reset();
    }
  } sinks{*this};
  _handlerSink = &sink;
  _openedSink = &openedPackets;
  _syncRequestSink = syncRequests;
  _payloadAhead = payloadAhead;
  Decision decision = _decideOpened(source, opened, ahead);
  decision.handlers = std::move(sink);
  return decision;
}

std::optional<std::pair<QString, qint64>> BrindamelServiceProtocol::_endWaitForAck(const QString& nonce,
                                                                                  bool acknowledged) {
  BrindamelService& s = _service;
  _pendingNonces.remove(nonce);
  const qint64 ts = _nonceTimes.take(nonce);
  if (!acknowledged) {
    // It is delivered again, and must not count as a replay then.
    s.seenNonces.remove(nonce);
    return std::nullopt;
  }
  if (s.ratchetStore) s.ratchetStore->forgetOpened(nonce);
  return std::pair{nonce, ts + kNonceWindowMs};
}

void BrindamelServiceProtocol::_publish(const QString& source, const Decision& decision) {
  emit _service.envelopeSettled(
      EnvelopeOutcome{source, decision.result, decision.replay, decision.type, decision.from});
}

void BrindamelServiceProtocol::_rememberNoncesInDatabase(std::vector<std::pair<QString, qint64>> nonces) {
  BrindamelService& s = _service;
  if (!s.repository || nonces.empty()) return;
  // One transaction for a whole batch: a commit per nonce would cost a disk sync each.
  auto write = [](std::shared_ptr<BrindamelRepository> repo,
                  std::vector<std::pair<QString, qint64>> all) -> QCoro::Task<void> {
    try {
      auto insert = [all = std::move(all)](DatabaseQueries& q) {
        for (const auto& [nonce, expires] : all) q.insertSeenNonce(nonce, expires);
      };
      QCoro::Task<void> task = repo->database()->transaction(std::move(insert));
      co_await std::move(task);
    } catch (const std::exception& error) {
      log(QStringLiteral("[v2] Falha ao persistir nonce: ") + errorText(error));
    }
  };
  s.runInBackground(write(s.repository, std::move(nonces)), QString());
}

void BrindamelServiceProtocol::_rememberNonceInDatabase(const QString& nonce, qint64 ts) {
  BrindamelService& s = _service;
  if (!s.repository) return;
  auto write = [](std::shared_ptr<BrindamelRepository> repo, QString n, qint64 expires) -> QCoro::Task<void> {
    try {
      co_await repo->rememberEnvelopeNonce(n, expires);
    } catch (const std::exception& error) {
      log(QStringLiteral("[v2] Falha ao persistir nonce: ") + errorText(error));
    }
  };
  s.runInBackground(write(s.repository, nonce, ts + kNonceWindowMs), QString());
}

BrindamelServiceProtocol::Decision BrindamelServiceProtocol::_decide(const QString& source,
                                                                    const QString& envelope) {
  BrindamelService& s = _service;
  s.lastPacketDeviceKey.reset();
  if (!s.identity || !s.deviceKeys || s.shuttingDown || s.isShutDown) return Decision{};
  return _decideOpened(source, SecureEnvelope::open(s.bridge, *s.deviceKeys, envelope));
}

BrindamelServiceProtocol::Decision BrindamelServiceProtocol::_decideOpened(
    const QString& source, const std::optional<OpenedPacket>& opened, const RatchetStep* ahead) {
  BrindamelService& s = _service;
  Decision d;
  s.lastPacketDeviceKey.reset();
  if (!s.identity || !s.deviceKeys) return d;
  // Refused, so that the sender keeps it: a packet taken now could no longer be saved.
  if (s.shuttingDown || s.isShutDown) return d;
  if (!opened) {
    log(QStringLiteral("[v2] Envelope rejeitado (adulterado, não é para este dispositivo ou remetente não autorizado)."));
    return d;
  }
  const QString me = s.identity->publicId;
  const QString sender = opened->fa;
  d.from = sender;
  std::optional<QString> type;
  if (const Json* value = json::find(opened->p, "type")) {
    if (!value->is_string()) throw InvalidArgumentError(QStringLiteral("\"type\" do pacote não é um texto"));
    type = fromUtf8(value->get_ref<const std::string&>());
  }
  d.type = type.value_or(QString());
  const bool isMe = sender == me;
  // While this device takes over an account, what comes is for that account (its own devices,
  // or contacts that learnt of this one): judged now, by the identity being replaced or over data
  // being reloaded, it would be taken and lost. It waits at the relay (the direct path falls back
  // to it) until the account is here.
  if (s.pairing().isAdopting() && d.type != QLatin1String("pair_grant")) {
    d.later = true;
    return d;
  }
  if (!isMe && s.deletedAccounts.contains(sender)) return d;
  const bool isBlocked = !isMe && s.blocked.contains(sender);
  if (isBlocked && d.type != QLatin1String("account_deleted") && !d.type.startsWith(QLatin1String("group_"))) {
    // The refusal is final for this envelope. The same envelope can come in again (the sender's
    // fallback after a refused direct delivery, its outbox, a relay handing it out twice), and a
    // copy that arrived after an unblock would otherwise be taken.
    const qint64 now = s.nowMs();
    if (s.repository && !s.seenNonces.contains(opened->n) && now - opened->ts <= kNonceWindowMs &&
        opened->ts - now <= kFutureSkewMs) {
      s.seenNonces.insert(opened->n, now);
      _rememberNonceInDatabase(opened->n, opened->ts);
    }
    return d;
  }
  const bool known = _isKnownAccount(sender) && !isBlocked;
  const bool viaMailbox = source == QLatin1String("mailbox");
  if (!known && !viaMailbox && !StrangerPolicy::acceptsDirect(type)) return d;

  const qint64 now = s.nowMs();
  d.nonce = opened->n;
  if (s.seenNonces.contains(opened->n)) {
    d.result = true;
    d.replay = true;
    return d;
  }
  if (now - opened->ts > kNonceWindowMs || opened->ts - now > kFutureSkewMs) return d;

  if (!s.repository) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
  s.seenNonces.insert(opened->n, now);
  if (_handlerSink) {
    // Stored with the acknowledgement, once the packet was handled and saved.
    _pendingNonces.insert(opened->n);
    _nonceTimes.insert(opened->n, opened->ts);
    _awaitingAck.emplace(opened->n, opened->ts + kNonceWindowMs);
  } else {
    _rememberNonceInDatabase(opened->n, opened->ts);
  }
  if (s.seenNonces.size() > 5000) {
    for (auto it = s.seenNonces.begin(); it != s.seenNonces.end();) {
      if (now - it.value() > kNonceWindowMs) it = s.seenNonces.erase(it);
      else ++it;
    }
  }

  if (const std::optional<SignedDeviceList> stored = _deviceListOf(sender)) {
    if (stored->list().r.contains(opened->device.id)) return d;
    if (stored->list().v > opened->deviceList.list().v && !stored->list().byId(opened->device.id)) {
      if (!isMe) _noticeSplitList(sender, *stored, opened->deviceList);
      return d;
    }
  }
  const QString deviceKey = opened->device.x;
  if (known) {
    s.lastPacketDeviceKey = deviceKey;
    if (!viaMailbox) s.peerEndpoints.insert(deviceKey, source + QStringLiteral(":42424"));
  }
  if (opened->pk && s.ratchetManager) s.ratchetManager->observeBundle(deviceKey, opened->device.id, *opened->pk);

  d.result = true;

  if (d.type == QLatin1String("ratchet_reset")) {
    const Json* off = json::find(opened->p, "off");
    s.runInBackground(_handleRatchetReset(*opened, optionalTextOf(opened->p, "sid"),
                                          off && off->is_boolean() && off->get<bool>()),
                      QString());
    return d;
  }
  Json packet = opened->p;
  if (d.type == QLatin1String("r1")) {
    if (!s.ratchetManager) {
      Json reset = Json{{"type", "ratchet_reset"}, {"sid", packet.contains("sid") ? packet["sid"] : Json(nullptr)}, {"off", true}};
      s.runInBackground([](BrindamelServiceProtocol& road, QString x, QString id, Json p) -> QCoro::Task<void> {
        co_await road._sendSecureToDevice(x, id, p);
      }(*this, deviceKey, opened->device.id, reset), QString());
      return d;
    }
    // A packet opened before and not acknowledged since comes back from the record: its
    // session already stepped past it.
    const bool keep = _handlerSink && s.ratchetStore;
    const Json* kept = keep ? s.ratchetStore->opened(opened->n) : nullptr;
    const RatchetResult result = kept ? RatchetResult(RatchetOpened{*kept}) : s.ratchetManager->unwrap(deviceKey, packet, ahead);
    if (const auto* inner = std::get_if<RatchetOpened>(&result)) {
      const QString innerType = textOf(inner->payload, "type");
      if (!isRatchetWrappedType(innerType)) return d;
      if (keep && !kept && _openedSink) _openedSink->insert(opened->n, inner->payload);
      packet = inner->payload;
      d.type = innerType;
    } else if (const auto* reset = std::get_if<RatchetNeedsReset>(&result)) {
      log(QStringLiteral("[Ratchet] Sessão ") + reset->sid + QStringLiteral(" desconhecida de ") + deviceKey +
          QStringLiteral("; pedindo reset"));
      s.runInBackground([](BrindamelServiceProtocol& road, QString x, QString id, Json p) -> QCoro::Task<void> {
        co_await road._sendSecureToDevice(x, id, p);
      }(*this, deviceKey, opened->device.id, Json{{"type", "ratchet_reset"}, {"sid", toUtf8(reset->sid)}}), QString());
      return d;
    } else {
      log(QStringLiteral("[Ratchet] Pacote descartado (") + std::get<RatchetFailed>(result).reason + QStringLiteral(")"));
      return d;
    }
  }

  if (d.type == QLatin1String("account_deleted")) {
    if (_verifyAccountDeletion(sender, packet)) {
      if (isMe) _startHandler(_onMyAccountDeletedElsewhere());
      else _applyAccountDeleted(sender, json::lenientInteger(packet, "ts", 0));
    }
    return d;
  }
  if (d.type == QLatin1String("pair_request")) {
    _startHandler(_handlePairRequest(OpenedPacket{*opened}));
    return d;
  }
  if (d.type == QLatin1String("pair_grant")) {
    _startHandler(_handlePairGrant(OpenedPacket{*opened}));
    return d;
  }
  if (d.type == QLatin1String("devlist")) {
    if (const std::optional<QString> next = optionalTextOf(packet, "next")) {
      const std::optional<SignedDeviceList> list = SignedDeviceList::verifyString(s.bridge, next, sender);
      if (list && list->list().r.contains(opened->device.id) && !list->list().byId(opened->device.id)) {
        if (isMe) _absorbMyDeviceList(*list);
        else _absorbContactDeviceList(sender, *list);
        s._change().settings = true;
        s._change().contacts = true;
        s._notify();
        return d;
      }
    }
  }

  if (isMe) {
    _absorbMyDeviceList(opened->deviceList);
    if (s.removedRemotely) return d;
    _dispatchOwn(*opened, packet, d.type);
    return d;
  }
  if (!known && !StrangerPolicy::acceptsType(type)) return d;
  _absorbContactDeviceList(sender, opened->deviceList);
  if (known) _markAccountSeen(sender, source);
  _dispatchOther(*opened, packet, d.type);
  return d;
}

const Json* BrindamelServiceProtocol::_payloadReadAhead(const QString& payloadText) const {
  return _payloadAhead && _payloadAhead->text == payloadText ? &_payloadAhead->value : nullptr;
}

void BrindamelServiceProtocol::_startHandler(QCoro::Task<void> handler) {
  if (_handlerSink) _handlerSink->push_back(std::move(handler));
  else _service.runInBackground(std::move(handler), QStringLiteral("[v2] Falha ao tratar pacote: "));
}

void BrindamelServiceProtocol::_dispatchOwn(const OpenedPacket& opened, const Json& packet,
                                            const QString& type) {
  const QString me = opened.fa;
  auto mapOf = [&](const char* key) {
    const Json* value = json::find(packet, key);
    return value && value->is_object() ? *value : Json::object();
  };
  if (type == QLatin1String("sent_copy")) {
    const auto to = optionalTextOf(packet, "to");
    const auto payload = optionalTextOf(packet, "payload");
    if (to && payload) _startHandler(_handleIncomingMessage(me, *payload, IncomingMessageOptions{.sentCopyTo = to}));
  } else if (type == QLatin1String("group_message")) {
    _startHandler(_handleGroupMessageReceived(me, mapOf("payload")));
  } else if (type == QLatin1String("group_invite") || type == QLatin1String("group_action")) {
    _dispatchGroupChange(me, packet, type, opened.ts);
  } else if (type == QLatin1String("group_sync_request")) {
    _startHandler(_handleGroupSyncRequested(me, GroupSyncRequester{opened.device.x, opened.device.id},
                                             textOf(packet, "group_id")));
  } else if (type == QLatin1String("group_mirror")) {
    // A change another account sent to my other device: its signature is judged here as if it
    // had come straight from that account.
    const std::optional<QString> from = optionalTextOf(packet, "from");
    const Json* inner = json::find(packet, "packet");
    if (from && *from != me && BrindamelService::isAccountKey(*from) && inner && inner->is_object() &&
        textOf(*inner, "type") == QLatin1String("group_action")) {
      _dispatchGroupChange(*from, *inner, QStringLiteral("group_action"), opened.ts);
    }
  } else if (type == QLatin1String("call_handled")) {
    _startHandler(_handleCallHandledElsewhere(textOf(packet, "call_id")));
  } else if (type == QLatin1String("chat_mirror")) {
    const auto from = optionalTextOf(packet, "from");
    const auto payload = optionalTextOf(packet, "payload");
    if (from && payload) _startHandler(_handleIncomingMessage(*from, *payload, IncomingMessageOptions{.fromSiblingSync = true}));
  } else if (type == QLatin1String("sync_history")) {
    const Json* messages = json::find(packet, "messages");
    if (messages && messages->is_object()) _startHandler(_applyHistoryChunkSync(*messages));
  } else if (type == QLatin1String("sync")) {
    _startHandler(_handleSyncFromMyDevice(packet, opened.device.id, opened.device.x, opened.ts));
  }
}

namespace {

// A group change from another account, handled whole: its packet names the members its signer
// sent it to, and the members of my copy it does not name are sent it from here.
QCoro::Task<void> handleGroupChangePacket(BrindamelServiceGroups& groups, QString sender, Json packet, bool passedOn,
                                          qint64 sentAtMs) {
  QCoro::Task<void> handling = passedOn ? groups._handleGroupChangePassedOn(sender, packet, sentAtMs)
                                        : groups._handleGroupActionPacket(sender, packet, sentAtMs);
  co_await std::move(handling);
}

}  // namespace

void BrindamelServiceProtocol::_dispatchOther(const OpenedPacket& opened, const Json& packet,
                                              const QString& type) {
  BrindamelService& s = _service;
  const QString sender = opened.fa;
  auto mapOf = [&](const char* key) {
    const Json* value = json::find(packet, key);
    return value && value->is_object() ? *value : Json::object();
  };
  const Json* rlv = json::find(packet, "rlv");
  const ChangeOrigin fromAuthor{true, rlv ? json::integerValue(*rlv) : std::nullopt};
  if (type == QLatin1String("chat")) {
    const auto payload = optionalTextOf(packet, "payload");
    if (payload) {
      _startHandler(_handleIncomingMessage(
          sender, *payload, IncomingMessageOptions{.senderListVersion = rlv ? json::integerValue(*rlv) : std::nullopt}));
    }
  } else if (type == QLatin1String("chat_delete")) {
    QStringList ids;
    if (const Json* list = json::find(packet, "message_ids"); list && list->is_array()) {
      for (const Json& id : *list) {
        if (id.is_string()) ids << fromUtf8(id.get_ref<const std::string&>());
      }
    }
    if (!ids.isEmpty()) _startHandler(_handleChatDeleteReceived(sender, sender, ids, fromAuthor));
  } else if (type == QLatin1String("chat_edit")) {
    const QString id = textOf(packet, "message_id");
    const QString text = textOf(packet, "text");
    if (!id.isEmpty() && !text.isEmpty()) _startHandler(_handleChatEditReceived(sender, sender, id, text, fromAuthor));
  } else if (type == QLatin1String("ack")) {
    const QString status = textOf(packet, "status", QStringLiteral("delivered"));
    QStringList ids;
    if (const Json* list = json::find(packet, "message_ids"); list && list->is_array()) {
      for (const Json& id : *list) {
        if (id.is_string()) ids << fromUtf8(id.get_ref<const std::string&>());
      }
    }
    if (ids.isEmpty() && !textOf(packet, "message_id").isEmpty()) ids << textOf(packet, "message_id");
    for (const QString& id : ids) _startHandler(_handleMessageAckReceived(sender, id, status));
  } else if (type == QLatin1String("presence") || type == QLatin1String("devlist")) {
    if (type == QLatin1String("devlist")) {
      _absorbListSeenByContact(packet);
      s._change().contacts = true;
    }
    s._change().presence = true;
    s._notify();
  } else if (type == QLatin1String("profile")) {
    s.persistence()._applyContactProfile(sender, optionalTextOf(packet, "avatar"),
                                         json::lenientInteger(packet, "ts", 0),
                                         optionalTextOf(packet, "username"));
    _applyContactPresenceKey(sender, optionalTextOf(packet, "pk"));
  } else if (type == QLatin1String("group_invite")) {
    _dispatchGroupChange(sender, packet, type, opened.ts);
  } else if (type == QLatin1String("group_action")) {
    _learnAddedMember(sender, packet);
    _startHandler(handleGroupChangePacket(s.groupsPart(), sender, packet, /*passedOn=*/false, opened.ts));
  } else if (type == QLatin1String("group_mirror")) {
    // Another account's change that a member passes on: its signer did not know me.
    _startHandler(handleGroupChangePacket(s.groupsPart(), sender, packet, /*passedOn=*/true, opened.ts));
  } else if (type == QLatin1String("group_message")) {
    _startHandler(_handleGroupMessageReceived(sender, mapOf("payload")));
  } else if (type == QLatin1String("group_sync_request")) {
    _startHandler(_handleGroupSyncRequested(sender, GroupSyncRequester{opened.device.x, opened.device.id},
                                             textOf(packet, "group_id")));
  } else if (type == QLatin1String("group_ring")) {
    _startHandler(_handleGroupRingReceived(sender, packet, opened.ts));
  } else if (type == QLatin1String("group_ring_cancel")) {
    _startHandler(_handleGroupRingCancelled(sender, packet));
  } else if (type == QLatin1String("group_ring_reply")) {
    _startHandler(_handleGroupRingReply(sender, packet));
  } else if (type == QLatin1String("call_offer")) {
    // A ring that old is over; it is dropped.
    if (s.nowMs() - opened.ts < 60000) _startHandler(_handleCallOfferReceived(sender, packet));
  } else if (type == QLatin1String("call_answer")) {
    _startHandler(_handleCallAnswerReceived(sender, textOf(packet, "call_id")));
  } else if (type == QLatin1String("call_hangup")) {
    _startHandler(_handleCallHangupReceived(sender, textOf(packet, "call_id"), optionalTextOf(packet, "reason")));
  } else {
    log(QStringLiteral("[v2] Tipo de pacote desconhecido: ") + type);
  }
}

void BrindamelServiceProtocol::_dispatchGroupChange(const QString& sender, const Json& packet, const QString& type,
                                                    qint64 sentAtMs) {
  const Json* value = json::find(packet, "payload");
  const Json payload = value && value->is_object() ? *value : Json::object();
  if (type == QLatin1String("group_invite")) {
    _startHandler(_handleGroupInviteReceived(sender, payload, sentAtMs));
    return;
  }
  _learnAddedMember(sender, packet);
  _startHandler(_handleGroupActionReceived(sender, payload, optionalTextOf(packet, "new_group_key"), sentAtMs));
}

void BrindamelServiceProtocol::_mirrorGroupChange(const QString& sender, const Json& packet) {
  BrindamelService& s = _service;
  if (!s.identity || !s.myDeviceList || s.myDeviceList->list().d.size() < 2) return;
  // The sender sealed this for my devices as it knew them: one linked since, or while the
  // envelope waited, would otherwise never hear of the change and keep a copy that refuses every
  // later change built on it. Only signed changes go: the fold orders them alike wherever they
  // come from, while an invitation or a sync answer is a whole copy meant for the device that
  // took it.
  s.runInBackground([](BrindamelServiceProtocol& road, Json p) -> QCoro::Task<void> {
    co_await road._sendToMyOtherDevices(std::move(p));
  }(*this, Json{{"type", "group_mirror"}, {"from", toUtf8(sender)}, {"packet", packet}}),
                    QStringLiteral("[Grupo P2P] Falha ao repassar a mudança aos meus aparelhos: "));
}

void BrindamelServiceProtocol::_learnAddedMember(const QString& sender, const Json& packet) {
  BrindamelService& s = _service;
  const Json* payload = json::find(packet, "payload");
  if (!payload || !payload->is_object() || textOf(*payload, "action") != QLatin1String("add_member")) return;
  const QString groupId = textOf(*payload, "groupId");
  const QString target = textOf(*payload, "targetPubkey");
  const auto group = s.groupsById.constFind(groupId);
  // Before the addition is applied, so that its line already names the newcomer; only from an
  // admin of my copy, whose change it will be.
  if (target.isEmpty() || group == s.groupsById.cend() || !group->isAdmin(sender)) return;
  groupDirectory().absorb(sender, groupId, packet, {target});
}

QCoro::Task<void> BrindamelServiceProtocol::_handleRatchetReset(OpenedPacket opened,
                                                                std::optional<QString> sid, bool off) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.ratchetManager || !sid) co_return;
  const QString deviceKey = opened.device.x;
  if (off) {
    co_await s.ratchetManager->forgetBundle(deviceKey);
    if (!alive || !s.ratchetManager) co_return;
  }
  QList<Json> packets = co_await s.ratchetManager->handleReset(deviceKey, *sid);
  if (!alive) co_return;
  // The manager remembers only what this run sent. What an earlier run sealed in that session
  // and left waiting in the outbox would reach the device unreadable: it is sealed again from
  // the packet the item keeps. Before a restart, an item this run sent is among the above.
  if (s.outbox) {
    QCoro::Task<QList<OutboxItem>> taking = s.outbox->takeSealedIn(opened.device.id, *sid);
    const QList<OutboxItem> queued = co_await std::move(taking);
    if (!alive) co_return;
    for (const OutboxItem& item : queued) {
      std::optional<Json> packet = item.p ? parseJsonObject(*item.p) : std::nullopt;
      if (packet && !packets.contains(*packet)) packets.append(std::move(*packet));
    }
  }
  // What already left the outbox in that session is known again only from the stored messages:
  // my messages the peer never acknowledged go again, and a device that holds one drops it as a
  // repeat.
  if (s.identity && opened.fa != s.identity->publicId) {
    QCoro::Task<QList<Json>> rebuilding = _unacknowledgedChats(opened.fa, packets);
    const QList<Json> stored = co_await std::move(rebuilding);
    if (!alive) co_return;
    packets.append(stored);
  }
  log(QStringLiteral("[Ratchet] Reset da sessão ") + *sid + QStringLiteral(" com ") + deviceKey +
      QStringLiteral("; reenviando ") + QString::number(packets.size()) + QStringLiteral(" pacote(s)"));
  for (const Json& packet : std::as_const(packets)) {
    co_await _sendSecureToDevice(deviceKey, opened.device.id, packet);
    if (!alive) co_return;
  }
}

QCoro::Task<QList<Json>> BrindamelServiceProtocol::_unacknowledgedChats(QString account, QList<Json> skip) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  QSet<QString> carried;
  for (const Json& packet : std::as_const(skip)) {
    if (const std::optional<QString> ref = _outboxRefOf(packet)) carried.insert(*ref);
  }
  const auto conversation = s.conversationsByKey.constFind(account);
  if (conversation == s.conversationsByKey.cend()) co_return QList<Json>{};
  const qint64 since = s.nowMs() - kDefaultTtlSeconds * 1000;
  QStringList ids;
  for (const Message& message : conversation->messages) {
    // A view-once message is emptied once it left, and a deleted one has nothing to give.
    if (!message.isMine || message.status != MessageStatus::sent || message.isViewOnce || message.isDeleted ||
        toMillis(message.timestamp) < since || carried.contains(message.id)) {
      continue;
    }
    ids.append(message.id);
  }
  const std::optional<SignedDeviceList> list = _deviceListOf(account);
  QList<Json> packets;
  for (const QString& id : std::as_const(ids)) {
    const Message* message = storedMessage(s, account, id);
    if (!message) continue;
    // Read from disk after a restart, a message holds no media bytes until they are loaded.
    QCoro::Task<std::optional<QByteArray>> loading = s.messaging().loadMessageMedia(account, *message);
    const std::optional<QByteArray> media = co_await std::move(loading);
    if (!alive) co_return QList<Json>{};
    message = storedMessage(s, account, id);
    if (!message || message->status != MessageStatus::sent) continue;
    Message withMedia = *message;
    if (!withMedia.mediaBytes && media) withMedia.mediaBytes = media;
    Json packet = Json{{"type", "chat"}, {"payload", toUtf8(s.messaging()._chatPayload(account, withMedia, std::nullopt, true))}};
    if (list) packet["rlv"] = list->list().v;
    packets.append(std::move(packet));
  }
  co_return packets;
}

void BrindamelServiceProtocol::_markAccountSeen(const QString& account, const QString& source) {
  BrindamelService& s = _service;
  QString address;
  if (source != QLatin1String("mailbox")) address = source;
  else address = s.discoveredByKey.value(account).address;
  s.discoveredByKey.insert(account, DiscoveredPeer{account, address, s.nowMs()});
  // A packet from a mailbox tells when it was deposited, not that its sender is there now: one
  // fetched at start-up, or left by a device that quit since, would show an absent peer online.
  // Only the direct path tells that; the relays answer for the rest.
  if (source != QLatin1String("mailbox")) _packetSeenAtMs.insert(account, s.nowMs());
  s._change().touchPresence(account);
}

QCoro::Task<void> BrindamelServiceProtocol::_onMyAccountDeletedElsewhere() {
  BrindamelService& s = _service;
  if (s.removedRemotely) co_return;
  log(QStringLiteral("[v2] A conta foi excluída em outro aparelho. Apagando os dados da conta daqui."));
  s.removedRemotely = true;
  s.removedAccountDeleted = true;
  s._change().settings = true;
  s._notify();
  QPointer<BrindamelService> alive(&s);
  // At rest before the packet that tells it is settled: a kill before the wipe ends wipes anew.
  co_await s.persistence()._saveSettings();
  if (!alive) co_return;
  // The account manager removes the account; it shuts this service down, so it runs outside
  // this service's own tasks (the connection is queued).
  emit s.removedFromDeviceRemotely(/*accountDeleted=*/true);
}

bool BrindamelServiceProtocol::_isKnownAccount(const QString& account) const {
  const BrindamelService& s = _service;
  if (s.identity && account == s.identity->publicId) return true;
  if (s.contactsByKey.contains(account)) return true;
  const auto conversation = s.conversationsByKey.constFind(account);
  if (conversation == s.conversationsByKey.cend()) return false;
  return std::any_of(conversation->messages.cbegin(), conversation->messages.cend(),
                     [](const Message& message) { return message.isMine; });
}

// =============================================================================================
// Device lists

QCoro::Task<void> BrindamelServiceProtocol::_initDevice(bool resetListForNewAccount) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s._sessionActive()) throw WrongStateError(QStringLiteral("Sessão encerrada"));
  if (!s.identity) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
  std::optional<QString> seed = co_await s.vault().loadDeviceSeed();
  if (!alive) co_return;
  if (!seed) {
    seed = DeviceKeys::newSeed();
    co_await s.vault().storeDeviceSeed(*seed);
    if (!alive) co_return;
  }
  s.deviceKeys = DeviceKeys::fromSeed(s.bridge, *seed);
  const QString account = s.identity->publicId;

  std::optional<SignedDeviceList> stored;
  if (!resetListForNewAccount) {
    const auto repo = s.repository;
    const std::optional<QString> text = co_await s._repo().getVaultValue(QStringLiteral("device_list_v2"));
    if (!alive) co_return;
    stored = SignedDeviceList::verifyString(s.bridge, text, account);
  }
  if (stored && stored->list().byId(s.deviceKeys->deviceId)) {
    s.myDeviceList = stored;
    co_return;
  }
  DeviceList list = stored ? stored->list() : DeviceList{account, 0, {}, {}, 0};
  DeviceInfo mine;
  mine.id = s.deviceKeys->deviceId;
  mine.x = s.deviceKeys->x25519PublicHex;
  mine.n = thisDeviceName();
  mine.t = s.nowMs();
  list = list.withDevice(mine);
  co_await _setMyDeviceList(SignedDeviceList::sign(s.bridge, s.identity->secretSeedHex, list));
}

QCoro::Task<void> BrindamelServiceProtocol::_setMyDeviceList(SignedDeviceList list) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  s.myDeviceList = list;
  const auto repo = s.repository;
  co_await s._repo().setVaultValue(QStringLiteral("device_list_v2"), list.encode());
  if (!alive) co_return;
  s._change().settings = true;
  s._notify();
}

void BrindamelServiceProtocol::_broadcastDeviceList() {
  BrindamelService& s = _service;
  const Json packet = Json{{"type", "devlist"}};
  s.runInBackground([](BrindamelServiceProtocol& road, Json p) -> QCoro::Task<void> {
    co_await road._sendToMyOtherDevices(p);
  }(*this, packet), QString());
  for (const Contact& contact : s.contactsByKey) {
    if (!contact.deviceListJson || s.blocked.contains(contact.peerId)) continue;
    s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p) -> QCoro::Task<void> {
      co_await road._sendSecure(to, p);
    }(*this, contact.peerId, packet), QString());
  }
}

void BrindamelServiceProtocol::_absorbContactDeviceList(const QString& account,
                                                        const SignedDeviceList& incoming) {
  BrindamelService& s = _service;
  const std::optional<SignedDeviceList> known = _deviceListOf(account);
  if (known) _noticeSplitList(account, *known, incoming);
  if (!incoming.supersedes(known)) return;
  s.deviceListCache.insert(account, incoming);
  if (auto contact = s.contactsByKey.find(account); contact != s.contactsByKey.end()) {
    contact->deviceListJson = incoming.encode();
    s.runInBackground(s.persistence()._saveContacts(), QString());
  }
  if (!known) _resendPendingMessages(account);
  // Group copies that could not be sealed without it.
  if (!known) groupDirectory().listArrived(account);
}

bool BrindamelServiceProtocol::isPeerOnline(const QString& account) {
  BrindamelService& s = _service;
  if (account.isEmpty()) return false;
  if (s.identity && account == s.identity->publicId) return true;
  if (s.relay()._onlineViaRelay(account)) return true;
  // Only a packet the road accepted counts: a beacon or a ping names any key it likes.
  const auto seen = _packetSeenAtMs.constFind(account);
  if (seen == _packetSeenAtMs.cend()) return false;
  return (s.nowMs() - *seen) / 1000 <= 19;
}

}  // namespace brindamel
