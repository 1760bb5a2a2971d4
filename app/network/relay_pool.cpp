/*
 * Routes the account's relay traffic through one cached client per address. `listen` sets the list
 * of own relays and starts their down times; the socket status callbacks then keep those times
 * current for `statuses` and `allDownSince`. `deposit` and `presence` ask one relay after another
 * until one gives a usable answer, while `fetchPendingFromDisconnected` starts its requests
 * together. Closing is final: after it, listening and the relay operations return without asking a
 * client.
 */
#include "network/relay_pool.h"

#include <QPointer>
#include <QSet>

#include <vector>

namespace brindamel {

namespace {

// `mid` clamps the count, so a shorter list comes back whole and an empty one stays empty.
QList<RelayRef> firstThree(const QList<RelayRef>& relays) {
  return relays.mid(0, kMaxRelays);
}

}  // namespace

RelayPool::RelayPool(ClientFactory factory, QObject* parent)
    : QObject(parent),
      _factory(factory ? std::move(factory)
                       : [](const QString& url) { return std::make_unique<MailboxClient>(url); }),
      _clock([] { return QDateTime::currentDateTimeUtc(); }) {}

RelayPool::~RelayPool() {
  close();
}

// The reference stays valid while other clients are added, because each client lives on the heap
// behind its map entry; it ends with `close`. This does not look at `_closed`, so the operations
// here check that first.
MailboxClient& RelayPool::client(const QString& url) {
  auto it = _clients.find(url);
  if (it == _clients.end()) it = _clients.emplace(url, _factory(url)).first;
  return *it->second;
}

void RelayPool::listen(
    QList<RelayRef> relays, bool hidePresence, QString mailboxId,
    std::function<void(const QString&, const QList<RelayEnvelope>&)> onEnvelopes,
    std::function<void(const QString&, bool)> onStatus, std::optional<QString> presenceHash,
    QString pubHex, MailboxSigner signer) {
  if (_closed) return;
  const QList<RelayRef> wanted = firstThree(relays);
  QSet<QString> addresses;
  for (const RelayRef& relay : wanted) addresses.insert(relay.u());

  // Must run before `_listening` is replaced, as the old list tells which relays to leave. Going
  // from A, B to B, C unsubscribes A and forgets its down time, keeps a down time B already has,
  // and starts C's now.
  for (const RelayRef& old : std::as_const(_listening)) {
    if (addresses.contains(old.u())) continue;
    if (auto it = _clients.find(old.u()); it != _clients.end()) it->second->unsubscribe();
    _downSince.remove(old.u());
  }
  _listening = wanted;

  for (const RelayRef& relay : wanted) {
    const QString url = relay.u();
    // `value` gives nullopt both for an unknown address and for one last reported connected;
    // either is stamped with the present time. A relay already down keeps its earlier time.
    if (!_downSince.value(url).has_value()) _downSince.insert(url, _clock());
    PushSubscription subscription;
    subscription.hidePresence = hidePresence;
    subscription.mailboxId = mailboxId;
    subscription.presenceHash = presenceHash;
    subscription.pubHex = pubHex;
    subscription.signer = signer;
    subscription.onEnvelopes = [url, onEnvelopes](const QList<RelayEnvelope>& envelopes) {
      if (onEnvelopes) onEnvelopes(url, envelopes);
    };
    // The pool outlives its clients' callbacks: close unsubscribes every client first.
    subscription.onStatus = [this, url, onStatus](bool connected) {
      if (connected) {
        _downSince.insert(url, std::nullopt);
      } else if (!_downSince.value(url).has_value()) {
        // Only the first report of a loss sets the time: down at 10:00 and reported down again at
        // 10:01 still reads 10:00.
        _downSince.insert(url, _clock());
      }
      // Called after the table is updated, so a callback that asks the pool for down times reads
      // the new state.
      if (onStatus) onStatus(url, connected);
    };
    client(url).subscribe(std::move(subscription));
  }
}

QList<RelayConnectionStatus> RelayPool::statuses() const {
  QList<RelayConnectionStatus> rows;
  for (const RelayRef& relay : _listening) {
    const auto it = _clients.find(relay.u());
    const bool connected = it != _clients.end() && it->second->connected();
    // A time left in the table by a renewed `listen` is hidden while the socket is open.
    rows.append({relay, connected, connected ? std::nullopt : _downSince.value(relay.u())});
  }
  return rows;
}

std::optional<QDateTime> RelayPool::allDownSince() const {
  if (_listening.isEmpty() || anyConnected()) return std::nullopt;
  // All relays are down only from the moment the last one went: losses at 10:00, 10:05 and 10:03
  // give 10:05.
  std::optional<QDateTime> latest;
  for (const RelayRef& relay : _listening) {
    const std::optional<QDateTime> since = _downSince.value(relay.u());
    if (since && (!latest || *since > *latest)) latest = since;
  }
  return latest ? latest : std::optional<QDateTime>(_clock());
}

bool RelayPool::anyConnected() const {
  for (const RelayRef& relay : _listening) {
    const auto it = _clients.find(relay.u());
    if (it != _clients.end() && it->second->connected()) return true;
  }
  return false;
}

QCoro::Task<DepositStatus> RelayPool::deposit(QList<RelayRef> relays, QString mailboxId,
                                              QString envelope, qint64 ttlSeconds) {
  // The pool may be destroyed while a deposit is awaited, so `self` is tested before any member is
  // touched on the next round.
  QPointer<RelayPool> self(this);
  for (const RelayRef& relay : firstThree(relays)) {
    if (!self || _closed) co_return DepositStatus::retry;
    // Named before it is awaited: GCC 12 may destroy a temporary argument inside a co_await
    // expression twice.
    QCoro::Task<DepositStatus> depositing =
        client(relay.u()).depositDetailed(mailboxId, envelope, relay.t(), ttlSeconds);
    const DepositStatus status = co_await depositing;
    // A final refusal ends the search just as a success does; only `retry` moves on to the next
    // relay.
    if (status != DepositStatus::retry) co_return status;
  }
  co_return DepositStatus::retry;
}

QCoro::Task<std::optional<bool>> RelayPool::presence(QList<RelayRef> relays, QString mailboxId,
                                                     QString token) {
  QPointer<RelayPool> self(this);
  for (const RelayRef& relay : firstThree(relays)) {
    if (!self || _closed) co_return std::nullopt;
    QCoro::Task<std::optional<bool>> asking = client(relay.u()).presence(mailboxId, token);
    const std::optional<bool> online = co_await asking;
    // An answer of false counts as an answer too; only nullopt leads to the next relay.
    if (online) co_return online;
  }
  co_return std::nullopt;
}

QCoro::Task<void> RelayPool::ack(QString url, QStringList ids, QString mailboxId, QString pubHex,
                                 MailboxSigner signer) {
  if (_closed) co_return;
  QCoro::Task<void> acknowledging = client(url).ack(ids, mailboxId, pubHex, signer);
  // Nothing of the pool is used after this wait, so no guard on its life is needed here.
  co_await acknowledging;
}

QCoro::Task<QHash<QString, QList<RelayEnvelope>>> RelayPool::fetchPendingFromDisconnected(
    QString mailboxId, QString pubHex, MailboxSigner signer) {
  QHash<QString, QList<RelayEnvelope>> result;
  if (_closed) co_return result;
  // Every fetch starts before the first is awaited, so they run side by side.
  std::vector<std::pair<QString, QCoro::Task<QList<RelayEnvelope>>>> running;
  for (const RelayRef& relay : std::as_const(_listening)) {
    MailboxClient& c = client(relay.u());
    if (c.connected()) continue;
    running.emplace_back(relay.u(), c.fetchPending(mailboxId, pubHex, signer));
  }
  for (auto& [url, task] : running) {
    QList<RelayEnvelope> envelopes = co_await task;
    // Each relay asked gets an entry, even when its list is empty. This loop touches only the
    // coroutine's own variables, not the pool.
    result.insert(url, envelopes);
  }
  co_return result;
}

// The clients themselves stay, so deposits and other requests can still use them.
void RelayPool::stopListening() {
  for (const RelayRef& relay : std::as_const(_listening)) {
    if (auto it = _clients.find(relay.u()); it != _clients.end()) it->second->unsubscribe();
  }
  _listening.clear();
  _downSince.clear();
}

void RelayPool::close() {
  if (_closed) return;
  stopListening();
  // Set before the clients are closed, so that a request resumed by the closing finds the flag
  // already up and does not make a new client.
  _closed = true;
  // Closing a client makes its waiting requests finish on the next turn of the event loop;
  // they see the pool closed and stop.
  for (auto& [url, c] : _clients) c->close();
  _clients.clear();
}

}  // namespace brindamel
