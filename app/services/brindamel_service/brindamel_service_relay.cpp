/*
 * Keeps this device reachable through relays: it listens on the relays named in the device's own
 * entry, fetches mail from those that are disconnected, pushes waiting envelopes out of the
 * outbox, and asks relays who is online. State lives in the shared service, while packets and
 * device lists go through its protocol object. A relay coming up triggers a fetch and a forced
 * flush; timers cover the polling, the end of grace periods and the next due envelope. Most
 * coroutines hold a QPointer to the service and test it after a suspension, because the service
 * can be destroyed while they wait.
 */
#include "services/brindamel_service/brindamel_service_relay.h"

#include "core/errors.h"
#include "network/p2p_transport.h"
#include "protocol/tokens.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/opened_packet_store.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

// The result is never empty: a missing entry, or one that lists no relays, yields the default
// relay. Callers therefore cannot tell from it whether the entry itself names a relay;
// _ensureMyRelays looks at the entry for that.
QList<RelayRef> BrindamelServiceRelay::myRelays() const {
  const DeviceInfo* entry = _myDeviceEntry();
  if (!entry || entry->r.isEmpty()) return {BrindamelService::defaultRelay()};
  return entry->r;
}

// Null while the keys or the list are absent, or when the list does not hold this device. The
// pointer reaches into myDeviceList, so it must not be used after a suspension or a call that
// replaces that list.
const DeviceInfo* BrindamelServiceRelay::_myDeviceEntry() const {
  const BrindamelService& s = _service;
  if (!s.deviceKeys || !s.myDeviceList) return nullptr;
  return s.myDeviceList->list().byId(s.deviceKeys->deviceId);
}

// The signer owns a copy of the seed, so it keeps working after the caller returns and does not
// read the service again. With no device keys it is still callable but yields no signature.
MailboxSigner BrindamelServiceRelay::deviceSigner() const {
  if (!_service.deviceKeys) return [](const QString&) { return std::optional<QString>(); };
  return [seed = _service.deviceKeys->seedHex](const QString& text) {
    return BrindamelFFI::instance().signMessage(seed, text);
  };
}

QString BrindamelServiceRelay::myMailboxId() const {
  return _service.deviceKeys ? MailboxClient::mailboxIdFor(_service.deviceKeys->deviceId) : QString();
}

// Signs the changed list with the account's identity key, then waits until it is set before
// announcing it, so a failure there means nothing is broadcast. Throws when the identity or the
// list is absent.
QCoro::Task<void> BrindamelServiceRelay::_updateMyDeviceEntry(DeviceInfo info, bool broadcast) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity || !s.myDeviceList) throw WrongStateError(QStringLiteral("Conta bloqueada"));
  const DeviceList list = s.myDeviceList->list().withDevice(info);
  co_await s.protocol()._setMyDeviceList(SignedDeviceList::sign(s.bridge, s.identity->secretSeedHex, list));
  if (alive && broadcast) s.protocol()._broadcastDeviceList();
}

// Writes the default relay into an entry that names none, so that other devices can read it from
// the list. An entry that already has relays is left alone, which makes repeated calls harmless.
// This path does not broadcast the change.
QCoro::Task<void> BrindamelServiceRelay::_ensureMyRelays() {
  const DeviceInfo* entry = _myDeviceEntry();
  if (!entry || !entry->r.isEmpty() || !_service.identity) co_return;
  QList<RelayRef> relays;
  relays.append(BrindamelService::defaultRelay());
  DeviceInfo updated = entry->withRelays(relays);
  co_await _updateMyDeviceEntry(std::move(updated), false);
}

// Replaces this device's relays, in the order grace deadlines, signed list, settings, listening.
// Duplicates are removed first and an empty result is refused. Relays in graceFor stay in the list
// but get a deadline, after which _expireGraceRelays takes them out.
QCoro::Task<void> BrindamelServiceRelay::setMyRelays(QList<RelayRef> relays, QStringList graceFor) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const DeviceInfo* entry = _myDeviceEntry();
  if (!entry || !s.identity) throw WrongStateError(QStringLiteral("Conta bloqueada"));
  const QList<RelayRef> list = RelayRef::dedupe(relays);
  if (list.isEmpty()) throw WrongStateError(QStringLiteral("É preciso ao menos um relay"));
  auto holds = [&](const QString& url) {
    return std::any_of(list.cbegin(), list.cend(), [&](const RelayRef& r) { return r.u() == url; });
  };
  const QString defaultUrl = BrindamelService::defaultRelay().u();
  // A deadline is given just to a relay that is in the new list and is not the default one. With
  // list A, B and graceFor B, C, only B gets one: C is not held.
  for (const QString& url : graceFor) {
    if (url != defaultUrl && holds(url)) s.relayGrace.insert(url, s.nowMs() + kGraceMs);
  }
  // A deadline for a relay no longer in the list would later be treated as an ending, so it goes
  // now. erase returns the next iterator; advancing again after it would skip an entry.
  for (auto it = s.relayGrace.begin(); it != s.relayGrace.end();) {
    if (!holds(it.key())) it = s.relayGrace.erase(it);
    else ++it;
  }
  // The new entry is built from the pointer before the call can suspend; after this line the old
  // list may have been replaced and entry must not be read.
  co_await _updateMyDeviceEntry(entry->withRelays(list), true);
  if (!alive) co_return;
  co_await s.persistence()._saveSettings();
  if (!alive) co_return;
  // Listening was set up with the previous relays, so it has to be started again to take in the
  // new ones.
  _startMailboxPolling();
  s._change().settings = true;
  s._notify();
}

// Runs on each tick of the poll timer. A deadline equal to the current time has already ended.
// With relays A and B and B's time over, setMyRelays gets just A, which also signs and broadcasts
// the shorter list.
QCoro::Task<void> BrindamelServiceRelay::_expireGraceRelays() {
  BrindamelService& s = _service;
  if (s.relayGrace.isEmpty() || !_myDeviceEntry()) co_return;
  const qint64 now = s.nowMs();
  QStringList ended;
  for (auto it = s.relayGrace.cbegin(); it != s.relayGrace.cend(); ++it) {
    if (it.value() <= now) ended.append(it.key());
  }
  if (ended.isEmpty()) co_return;
  QList<RelayRef> remaining;
  const QList<RelayRef> current = myRelays();
  for (const RelayRef& relay : current) {
    if (!ended.contains(relay.u())) remaining.append(relay);
  }
  for (const QString& url : ended) s.relayGrace.remove(url);
  // Either the ended relays were all this device had, or none of them was in the list. The relays
  // then stay as they are and just the forgotten deadlines are saved; passing an empty list on
  // would make setMyRelays throw.
  if (remaining.isEmpty() || remaining.size() == current.size()) {
    co_await s.persistence()._saveSettings();
    co_return;
  }
  log(QStringLiteral("[Relay] Fim do período de graça: removendo ") + ended.join(QStringLiteral(", ")));
  co_await setMyRelays(remaining);
}

// Cancels the deadline so the relay stays for good. A relay with no deadline needs no save and no
// notice.
QCoro::Task<void> BrindamelServiceRelay::keepRelay(QString url) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (s.relayGrace.remove(url) == 0) co_return;
  co_await s.persistence()._saveSettings();
  if (!alive) co_return;
  s._change().settings = true;
  s._notify();
}

QMap<QString, QDateTime> BrindamelServiceRelay::relayGraceExpirations() const {
  QMap<QString, QDateTime> out;
  for (auto it = _service.relayGrace.cbegin(); it != _service.relayGrace.cend(); ++it) {
    out.insert(it.key(), QDateTime::fromMSecsSinceEpoch(it.value()));
  }
  return out;
}

QList<RelayConnectionStatus> BrindamelServiceRelay::relayStatuses() const {
  return _service.relayPool->statuses();
}

// Tests an address in stages: normalize it, read the relay's info, check that a required token was
// given, then make a real deposit into this device's own mailbox. Returning the info means the
// relay accepted that deposit; other outcomes throw. The relay is not added here, so the caller
// still has to pass it to setMyRelays.
QCoro::Task<RelayInfo> BrindamelServiceRelay::validateRelay(QString url, QString token) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const std::optional<QString> normal = RelayRef::normalizeUrl(url);
  if (!normal) {
    throw RelayValidationError(
        QStringLiteral("Endereço inválido. Use https://… (http só para relays na sua rede local)."));
  }
  const std::optional<RelayInfo> info = co_await s.relayPool->client(*normal).fetchInfo();
  if (!alive) throw WrongStateError(QStringLiteral("Sessão encerrada"));
  if (!info || !info->isBrindamelV2()) {
    throw RelayValidationError(
        QStringLiteral("Esse endereço não respondeu como um relay do Brindamel (GET /v2/info)."));
  }
  // Trimming comes before the check, so a token of blanks counts as no token.
  token = token.trimmed();
  if (info->depositTokenRequired && token.isEmpty()) {
    throw RelayValidationError(QStringLiteral("Esse relay exige um token de depósito. Informe o token do operador."));
  }
  // Checked after the wait on the relay's info, since the keys may have gone meanwhile, and before
  // myMailboxId, which would otherwise give an empty id.
  if (!s.deviceKeys) throw RelayValidationError(QStringLiteral("Conta bloqueada"));
  // Named, not a temporary of a conditional inside the co_await: g++ 12 destroys such a
  // temporary twice once the call resumes.
  std::optional<QString> depositToken;
  if (!token.isEmpty()) depositToken = token;
  QCoro::Task<DepositStatus> probing =
      s.relayPool->client(*normal).depositDetailed(myMailboxId(), kProbeText, std::move(depositToken), 60);
  const DepositStatus status = co_await probing;
  if (status == DepositStatus::ok) co_return *info;
  if (info->depositTokenRequired) {
    throw RelayValidationError(QStringLiteral("O relay recusou o depósito de teste. Confira o token."));
  }
  throw RelayValidationError(
      QStringLiteral("O relay respondeu, mas recusou o depósito de teste. Tente de novo mais tarde."));
}

// Starts, restarts or stops relay listening according to the current settings, so callers change
// mailboxEnabled, showOnline or the relays first and then call this. A second call is fine: the
// timer is stopped and its old handler removed before a new one is connected.
void BrindamelServiceRelay::_startMailboxPolling() {
  BrindamelService& s = _service;
  s.pollTimer.stop();
  if (s.mailboxEnabled && s.deviceKeys && !s.isShutDown) {
    QPointer<BrindamelService> alive(&s);
    // The pool can call these closures late, so they hold a QPointer instead of a bare reference.
    // The presence hash is handed over just when showOnline is set, which is why changing that
    // setting needs a restart of listening.
    s.relayPool->listen(
        myRelays(), !s.showOnline, myMailboxId(),
        [alive](const QString& url, const QList<RelayEnvelope>& batch) {
          if (!alive || alive->isShutDown) return;
          alive->runInBackground(alive->protocol()._handleRelayEnvelopes(url, batch), QString());
        },
        [alive](const QString& url, bool connected) {
          if (alive) alive->relay()._onRelayStatus(url, connected);
        },
        s.showOnline ? _myPresenceHash() : std::nullopt, s.deviceKeys->deviceId, deviceSigner());
    _refreshRelayState();
    // Without this, each restart would add one more handler and a single tick would poll several
    // times.
    QObject::disconnect(&s.pollTimer, nullptr, &s, nullptr);
    QObject::connect(&s.pollTimer, &QTimer::timeout, &s, [this] {
      BrindamelService& service = _service;
      const QList<RelayConnectionStatus> statuses = service.relayPool->statuses();
      const bool allUp = std::all_of(statuses.cbegin(), statuses.cend(),
                                     [](const RelayConnectionStatus& st) { return st.connected; });
      // Connected relays push their mail, so the two-minute fetch is needed just when one is down.
      // With no statuses at all, all_of is true and the tick does not fetch.
      if (!allUp) {
        service.runInBackground([](BrindamelServiceRelay& self) -> QCoro::Task<void> {
          co_await self.pollPendingMailboxMessages();
        }(*this), QStringLiteral("[Relay] Falha na busca: "));
      }
      service.runInBackground(_expireGraceRelays(), QString());
    });
    s.pollTimer.start(120000);
    return;
  }
  // Relays switched off on purpose are not an outage, so the time since which they were down is
  // cleared as well.
  s.relayPool->stopListening();
  s.relayConnected = false;
  s.relayDownSince.reset();
  s._change().settings = true;
  s._notify();
}

// The shared state is refreshed before the signal, so a slot that reads relayConnected sees the
// new value. On a connection, the fetch covers relays still down and the forced flush sends
// envelopes without waiting for their next due time.
void BrindamelServiceRelay::_onRelayStatus(const QString& url, bool connected) {
  BrindamelService& s = _service;
  log(connected ? QStringLiteral("[Relay] Conectado a ") + url + QStringLiteral(" (push).")
                : QStringLiteral("[Relay] Sem conexão com ") + url + QStringLiteral("; reconectando..."));
  _refreshRelayState();
  emit s.relayStatusChanged(url, connected);
  if (connected) {
    triggerImmediateMailboxPoll();
    s.runInBackground(_flushOutbox(true), QStringLiteral("[Outbox] "));
  }
}

// Copies the pool's combined state into the service and notifies just on a change. One connected
// relay is enough to count as connected. While disconnected, relayDownSince takes the pool's time,
// or the current time if the pool has none.
void BrindamelServiceRelay::_refreshRelayState() {
  BrindamelService& s = _service;
  const bool connected = s.relayPool->anyConnected();
  const std::optional<QDateTime> downSince = s.relayPool->allDownSince();
  if (connected == s.relayConnected && downSince == s.relayDownSince) return;
  s.relayConnected = connected;
  s.relayDownSince = connected ? std::nullopt
                               : std::optional<QDateTime>(downSince.value_or(QDateTime::fromMSecsSinceEpoch(s.nowMs())));
  s.relayOfflineTimer.stop();
  // No event marks the passing of time during an outage, so a second notice goes out 8.2 seconds
  // later and lets views that depend on its length look again. The stop above cancels a notice
  // left from an earlier state.
  if (!connected) {
    QObject::disconnect(&s.relayOfflineTimer, nullptr, &s, nullptr);
    QObject::connect(&s.relayOfflineTimer, &QTimer::timeout, &s, [&s] {
      s._change().settings = true;
      s._notify();
    });
    s.relayOfflineTimer.start(8200);
  }
  s._change().settings = true;
  s._notify();
}

// Fetches from the disconnected relays and returns how many envelopes came, counted before they
// are handled. A call made while another runs returns 0 at once, so 0 does not prove the mailboxes
// are empty. The flag is cleared on failure too, or later polls would all be turned away.
QCoro::Task<int> BrindamelServiceRelay::pollPendingMailboxMessages() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.mailboxEnabled || !s.identity || !s.deviceKeys || s.pollInFlight) co_return 0;
  s.pollInFlight = true;
  int count = 0;
  try {
    const QHash<QString, QList<RelayEnvelope>> batches =
        co_await s.relayPool->fetchPendingFromDisconnected(myMailboxId(), s.deviceKeys->deviceId, deviceSigner());
    if (!alive) co_return 0;
    std::vector<QCoro::Task<void>> handling;
    for (auto it = batches.cbegin(); it != batches.cend(); ++it) {
      count += int(it.value().size());
      handling.push_back(s.protocol()._handleRelayEnvelopes(it.key(), it.value()));
    }
    // The batches stay in this frame until the last task is done. pollInFlight remains set through
    // the handling, not just the fetch.
    for (auto& task : handling) co_await std::move(task);
  } catch (...) {
    if (alive) s.pollInFlight = false;
    throw;
  }
  if (alive) s.pollInFlight = false;
  co_return count;
}

// Asks for a fetch unless all relays are connected. Unlike the timer's check, an empty status list
// counts here as not connected, so a fetch is tried before any relay has reported.
void BrindamelServiceRelay::triggerImmediateMailboxPoll() {
  BrindamelService& s = _service;
  if (!s.mailboxEnabled || !s.identity) return;
  const QList<RelayConnectionStatus> statuses = s.relayPool->statuses();
  const bool allUp = !statuses.isEmpty() &&
                     std::all_of(statuses.cbegin(), statuses.cend(),
                                 [](const RelayConnectionStatus& st) { return st.connected; });
  if (allUp) return;
  QPointer<BrindamelService> alive(&s);
  // The zero delay moves the fetch to the event loop, after the caller's work is finished; by then
  // the service may be gone or shut down, hence the second check.
  QTimer::singleShot(0, &s, [alive] {
    if (!alive || alive->isShutDown) return;
    alive->runInBackground([](BrindamelServiceRelay& self) -> QCoro::Task<void> {
      co_await self.pollPendingMailboxMessages();
    }(alive->relay()), QStringLiteral("[Relay] Falha na busca: "));
  });
}

// The outbox is installed in the service just after a complete load. If loading fails, s.outbox is
// not replaced, and a null one makes flushing and scheduling do nothing.
QCoro::Task<void> BrindamelServiceRelay::_loadOutbox() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  s._repo();
  auto outbox = std::make_unique<RelayOutbox>(std::shared_ptr<RatchetStore>(s.ratchetStore), [&s] { return s.nowMs(); });
  try {
    co_await outbox->load();
  } catch (const std::exception& error) {
    if (alive) log(QStringLiteral("[Outbox] Fila de saída indisponível neste início: ") + errorText(error));
    co_return;
  }
  if (!alive) co_return;
  s.outbox = std::move(outbox);
  if (!s.outbox->isEmpty()) {
    log(QStringLiteral("[Outbox] ") + QString::number(s.outbox->length()) +
        QStringLiteral(" envelope(s) esperando para sair"));
  }
  _scheduleOutboxFlush();
}

void BrindamelServiceRelay::_scheduleOutboxFlush() {
  BrindamelService& s = _service;
  s.outboxTimer.stop();
  if (!s.outbox || s.isShutDown) return;
  const std::optional<qint64> due = s.outbox->nextDueAtMs();
  if (!due) return;
  QObject::disconnect(&s.outboxTimer, nullptr, &s, nullptr);
  QObject::connect(&s.outboxTimer, &QTimer::timeout, &s, [this] {
    _service.runInBackground(_flushOutbox(false), QStringLiteral("[Outbox] "));
  });
  // The wait is held between one second and thirty minutes: an envelope due in the past gives 1000
  // ms rather than a negative interval, and one due in two hours gives 1800000 ms, after which the
  // time is worked out again. Clamping before the cast also keeps the value within int.
  s.outboxTimer.start(int(std::clamp<qint64>(*due - s.nowMs(), 1000, 1800000)));
}

// Sends waiting envelopes, one run at a time. A call that arrives during a run leaves its wish in
// _flushAgain and returns, and the running call makes another round for it. Results of all rounds
// are gathered and reported once at the end.
QCoro::Task<void> BrindamelServiceRelay::_flushOutbox(bool force) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.outbox || s.outbox->isEmpty() || !s.deviceKeys || !s.mailboxEnabled) co_return;
  if (_flushRunning) {
    // A forced request is not weakened by a later ordinary one: true then false stays true. An
    // empty value means no request, while false means an ordinary round is wanted.
    _flushAgain = _flushAgain.value_or(false) || force;
    co_return;
  }
  _flushRunning = true;
  OutboxFlushResult result;
  try {
    for (;;) {
      RelayOutbox::Deposit deposit = [alive](OutboxItem item) -> QCoro::Task<DepositStatus> {
        if (!alive) co_return DepositStatus::retry;
        // Turns the remaining life into seconds, kept between 10 and 604800, which is seven days.
        // An envelope with 90000 ms left gets 90, and one whose time passes just before the
        // deposit still gets 10 instead of zero or less.
        const qint64 ttl = std::clamp<qint64>((item.exp - alive->nowMs()) / 1000, 10, 604800);
        co_return co_await alive->protocol()._depositEnvelope(item.x, item.d, item.e, ttl);
      };
      const OutboxFlushResult round = co_await s.outbox->flush(deposit, force);
      if (!alive) co_return;
      result.sent.append(round.sent);
      result.dropped.append(round.dropped);
      if (!_flushAgain || !s.outbox || s.outbox->isEmpty()) break;
      // Takes the request and clears it in one step, so a call arriving during the next round is
      // seen as a new one.
      force = *std::exchange(_flushAgain, std::nullopt);
    }
  } catch (...) {
    if (alive) {
      _flushRunning = false;
      _flushAgain.reset();
    }
    throw;
  }
  _flushRunning = false;
  _flushAgain.reset();
  if (!result.sent.isEmpty()) {
    log(QStringLiteral("[Outbox] ") + QString::number(result.sent.size()) +
        QStringLiteral(" envelope(s) da fila entregue(s) ao relay"));
    // Several envelopes can carry the same message reference, and the set passes it on once.
    // Envelopes without a reference mark no message.
    QSet<QString> refs;
    for (const OutboxItem& item : result.sent) {
      if (item.ref) refs.insert(*item.ref);
    }
    s.protocol()._markMessagesSent(refs);
  }
  if (!result.dropped.isEmpty()) {
    log(QStringLiteral("[Outbox] ") + QString::number(result.dropped.size()) +
        QStringLiteral(" envelope(s) vencido(s) ou recusado(s) descartado(s)"));
  }
  // Sending changes what is due next, so the timer is set anew from what remains.
  _scheduleOutboxFlush();
  if (!result.sent.isEmpty() || !result.dropped.isEmpty()) {
    s._change().settings = true;
    s._notify();
  }
}

QCoro::Task<void> BrindamelServiceRelay::reconnectRelay() {
  _startMailboxPolling();
  co_await _flushOutbox(true);
}

// The flag is changed before _startMailboxPolling, which reads it to choose between listening and
// stopping.
void BrindamelServiceRelay::updateMailboxSettings(bool enabled) {
  BrindamelService& s = _service;
  if (s.mailboxEnabled == enabled) return;
  s.mailboxEnabled = enabled;
  s.runInBackground(s.persistence()._saveSettings(), QString());
  s._change().settings = true;
  s._notify();
  _startMailboxPolling();
  if (enabled) {
    s.runInBackground(_flushOutbox(true), QStringLiteral("[Outbox] "));
    // Sent while the relays were off, with no direct path: pending and in no queue, they would
    // otherwise wait for the next start.
    s.protocol()._resendStrandedMessages();
  }
}

// The choice is saved before listening restarts; the restart is what gives the relays, or
// withholds from them, this device's presence hash.
QCoro::Task<void> BrindamelServiceRelay::setShowOnline(bool show) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (s.showOnline == show) co_return;
  s.showOnline = show;
  s._change().settings = true;
  s._notify();
  co_await s.persistence()._saveSettings();
  if (alive) _startMailboxPolling();
}

// Going to the background just records the flag, which the presence watch reads. Coming back does
// the catching up: reconnect if no relay is up, fetch, send presence, flush the outbox, and mark
// the open conversation as read.
void BrindamelServiceRelay::setAppForeground(bool foreground) {
  BrindamelService& s = _service;
  if (s.appForeground == foreground) return;
  s.appForeground = foreground;
  if (!foreground) return;
  if (s.mailboxEnabled && !s.relayConnected) s.runInBackground(reconnectRelay(), QStringLiteral("[Relay] "));
  triggerImmediateMailboxPoll();
  s.protocol()._sendPresenceHeartbeat();
  s.runInBackground(_flushOutbox(true), QStringLiteral("[Outbox] "));
  if (s.visibleConversation) s.messaging().markMessagesAsRead(*s.visibleConversation);
}

// Watches one conversation at a time; a null key ends the watch. Groups and saved messages stop
// the timer but are still recorded as the watched key. For others it asks at once and then every
// minute.
void BrindamelServiceRelay::watchPresence(std::optional<QString> key) {
  BrindamelService& s = _service;
  s.presenceWatchTimer.stop();
  s.watchedConversation = key;
  if (!key || key->startsWith(QLatin1String("group_")) || *key == QLatin1String("saved_messages")) return;
  s.runInBackground(refreshPresence(*key), QString());
  QObject::disconnect(&s.presenceWatchTimer, nullptr, &s, nullptr);
  // The handler keeps its own copy of the key and compares it, so it asks just while that
  // conversation is still the watched one and the app is in front.
  QObject::connect(&s.presenceWatchTimer, &QTimer::timeout, &s, [this, watched = *key] {
    BrindamelService& service = _service;
    if (service.appForeground && service.watchedConversation == watched) {
      service.runInBackground(refreshPresence(watched), QString());
    }
  });
  s.presenceWatchTimer.start(60000);
}

void BrindamelServiceRelay::unwatchPresence(const QString& key) {
  if (_service.watchedConversation == key) watchPresence(std::nullopt);
}

QCoro::Task<void> BrindamelServiceRelay::refreshPresence(QString account) {
  BrindamelService& s = _service;
  if (!s.mailboxEnabled || account == s.accountKey()) co_return;
  // An answer younger than 50 seconds is reused. The limit lies below the one-minute watch
  // interval, so an answer that came 5 seconds after one tick is 55 seconds old at the next and is
  // asked for again.
  if (const auto cached = s.presenceCache.constFind(account);
      cached != s.presenceCache.cend() && s.nowMs() - cached->atMs < 50000) {
    co_return;
  }
  co_await _askRelaysForPresence(account);
}

// Called on each heartbeat round. It asks about contacts who gave a presence key and are not
// blocked, leaving out those already being asked about, so slow relays do not gather a pile of
// equal questions.
void BrindamelServiceRelay::refreshContactsPresence() {
  BrindamelService& s = _service;
  if (!s.mailboxEnabled || !s.identity) return;
  const qint64 now = s.nowMs();
  for (const Contact& contact : std::as_const(s.contactsByKey)) {
    const QString account = contact.peerId;
    if (account == s.accountKey() || !contact.presenceKey || s.blocked.contains(account)) continue;
    if (_presenceAsking.contains(account)) continue;
    // A contact heard on the direct path within the last round is there, and that path tells
    // when it goes; an older relay answer saying online must not outlast it.
    const qint64 heard = s.protocol().lastAcceptedPacketMs(account);
    if (heard && now - heard < kPresenceRoundMs) {
      s.presenceCache.remove(account);
      continue;
    }
    // Half a round, not a whole one: an answer arrives a little after its round began, so at the
    // next round it is slightly less than a round old and a full-round limit would skip every
    // second round.
    if (const auto cached = s.presenceCache.constFind(account);
        cached != s.presenceCache.cend() && now - cached->atMs < kPresenceRoundMs / 2) {
      continue;
    }
    _presenceAsking.insert(account);
    s.runInBackground(
        [](BrindamelServiceRelay& relay, QPointer<BrindamelService> alive, QString who) -> QCoro::Task<void> {
          co_await relay._askRelaysForPresence(who);
          if (alive) relay._presenceAsking.remove(who);
        }(*this, QPointer<BrindamelService>(&s), account),
        QString());
  }
}

// Asks about each device on the contact's list, at that device's own relays, and counts the
// account as online if one of them is. Answers of none, false and true give online; if no relay
// answers, the cached answer stays and simply ages.
QCoro::Task<void> BrindamelServiceRelay::_askRelaysForPresence(QString account) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const auto contact = s.contactsByKey.constFind(account);
  if (contact == s.contactsByKey.cend() || !contact->presenceKey || s.blocked.contains(account)) co_return;
  // The key and the list are copied out before the first wait; contactsByKey may change during it,
  // so the iterator is not used afterwards.
  const QString key = *contact->presenceKey;
  const std::optional<SignedDeviceList> list = s.protocol()._deviceListOf(account);
  if (!list) co_return;
  std::vector<QCoro::Task<std::optional<bool>>> questions;
  for (const DeviceInfo& device : list->list().d) {
    const QString mailbox = MailboxClient::mailboxIdFor(device.id);
    questions.push_back(s.relayPool->presence(BrindamelService::effectiveRelays(device), mailbox,
                                              PresenceToken::forMailbox(key, mailbox)));
  }
  bool anyAnswer = false;
  bool online = false;
  // The questions were all created before the first is awaited, so they need not wait for one
  // another.
  for (auto& question : questions) {
    const std::optional<bool> answer = co_await std::move(question);
    if (answer) {
      anyAnswer = true;
      online = online || *answer;
    }
  }
  if (!alive || !anyAnswer) co_return;
  // Taken before the cache changes and compared after, so a fresh answer that leaves the overall
  // result the same causes no notice.
  const bool before = s.protocol().isPeerOnline(account);
  s.presenceCache.insert(account, PresenceAnswer{s.nowMs(), online});
  if (s.protocol().isPeerOnline(account) != before) {
    s._change().touchPresence(account);
    s._notify();
  }
}

// An online answer holds for less than 90 seconds, longer than the 50-second reuse limit, so a
// watched contact does not drop out between two refreshes. Later, silence counts as offline here.
bool BrindamelServiceRelay::_onlineViaRelay(const QString& account) const {
  const auto cached = _service.presenceCache.constFind(account);
  return cached != _service.presenceCache.cend() && cached->online && _service.nowMs() - cached->atMs < 90000;
}

std::optional<QString> BrindamelServiceRelay::_myPresenceHash() const {
  return _service.requests()._myPresenceHash();
}

}  // namespace brindamel
