#include "network/relay_outbox.h"

#include <QDateTime>
#include <QDebug>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <array>
#include <utility>

namespace brindamel {

namespace {

constexpr QLatin1String kKeyPrefix("outbox_");
constexpr qint64 kFirstWaitMs = 15000;
// Seconds before the next attempt, by failed attempts so far (the last entry repeats).
constexpr std::array<qint64, 7> kBackoffSeconds = {15, 30, 60, 120, 300, 600, 1800};

void logOutbox(const QString& text) {
  qDebug().noquote() << QStringLiteral("[Outbox] ") + text;
}

std::optional<QString> textMember(const Json& object, std::string_view key) {
  const Json* member = jsonMember(object, key);
  return member ? jsonText(*member) : std::nullopt;
}

}  // namespace

Json OutboxItem::toJson() const {
  Json out = Json::object();
  out["id"] = id.toStdString();
  out["a"] = a.toStdString();
  out["d"] = d.toStdString();
  out["x"] = x.toStdString();
  out["e"] = e.toStdString();
  if (ref) out["ref"] = ref->toStdString();
  out["c"] = c;
  out["exp"] = exp;
  out["n"] = n;
  out["next"] = next;
  if (keep) out["keep"] = true;
  if (s) out["s"] = s->toStdString();
  if (p) out["p"] = p->toStdString();
  return out;
}

std::optional<OutboxItem> OutboxItem::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  OutboxItem item;
  const auto id = textMember(value, "id");
  const auto a = textMember(value, "a");
  const auto d = textMember(value, "d");
  const auto x = textMember(value, "x");
  const auto e = textMember(value, "e");
  const Json* c = jsonMember(value, "c");
  const Json* exp = jsonMember(value, "exp");
  if (!id || !a || !d || !x || !e || !c || !exp || !jsonInt64(*c) || !jsonInt64(*exp)) {
    return std::nullopt;
  }
  item.id = *id;
  item.a = *a;
  item.d = *d;
  item.x = *x;
  item.e = *e;
  item.c = *jsonInt64(*c);
  item.exp = *jsonInt64(*exp);
  if (const Json* ref = jsonMember(value, "ref")) {
    item.ref = jsonText(*ref);
    if (!item.ref) return std::nullopt;
  }
  for (auto [key, target] : {std::pair{"n", &item.n}, std::pair{"next", &item.next}}) {
    if (const Json* member = jsonMember(value, key)) {
      const auto number = jsonInt64(*member);
      if (!number) return std::nullopt;
      *target = *number;
    }
  }
  if (const Json* keep = jsonMember(value, "keep")) {
    if (!keep->is_boolean()) return std::nullopt;
    item.keep = keep->get<bool>();
  }
  for (auto [key, target] : {std::pair{"s", &item.s}, std::pair{"p", &item.p}}) {
    if (const Json* member = jsonMember(value, key)) {
      *target = jsonText(*member);
      if (!*target) return std::nullopt;
    }
  }
  return item;
}

RelayOutbox::RelayOutbox(RatchetStore& store, Clock clock)
    : _store(store),
      _clock(clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); }) {}

RelayOutbox::RelayOutbox(std::shared_ptr<RatchetStore> store, Clock clock)
    : RelayOutbox(*store, std::move(clock)) {
  _storeHold = std::move(store);
}

RelayOutbox::~RelayOutbox() = default;

QString RelayOutbox::_randomId() {
  std::array<quint32, 3> words;
  QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(words.data()), sizeof words).toHex());
}

QString RelayOutbox::_key(const QString& id) {
  return kKeyPrefix + id;
}

QList<OutboxItem> RelayOutbox::items() const {
  QList<OutboxItem> sorted = _items.values();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const OutboxItem& l, const OutboxItem& r) { return l.c < r.c; });
  return sorted;
}

bool RelayOutbox::holds(const QString& deviceId) const {
  return std::any_of(_items.cbegin(), _items.cend(),
                     [&](const OutboxItem& item) { return item.d == deviceId; });
}

std::optional<qint64> RelayOutbox::nextDueAtMs() const {
  // A later item of a device cannot leave before the oldest one, whatever its own time says.
  std::optional<qint64> earliest;
  QSet<QString> seen;
  for (const OutboxItem& item : items()) {
    if (seen.contains(item.d)) continue;
    seen.insert(item.d);
    const qint64 due = std::min(item.next, item.exp);
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

QCoro::Task<void> RelayOutbox::_persist(QString id) {
  const std::weak_ptr<int> alive = _alive;
  const std::shared_ptr<RatchetStore> hold = _storeHold;
  RatchetStore& store = _store;
  const QString key = _key(id);
  // The item as it is when the write is promised; written so if the outbox is gone by the time
  // this write's turn comes (the store outlives it, and the caller was promised the write).
  std::optional<OutboxItem> item;
  if (const auto it = _items.constFind(id); it != _items.cend()) item = *it;
  // Whatever happens below, the next write may go once this turn is over.
  const SerialChain::Turn turn = _writeChain.take();
  const QFuture<void> previous = turn.previous();
  if (!previous.isFinished()) co_await previous;

  // While the outbox lives, the item is written as it is now, so an earlier write never undoes a
  // later change.
  if (!alive.expired()) {
    const auto it = _items.constFind(id);
    item = it == _items.cend() ? std::nullopt : std::optional<OutboxItem>(*it);
  }
  // Tasks are named before they are awaited: GCC 12 may destroy a temporary argument inside a
  // co_await expression twice.
  if (!item) {
    QCoro::Task<void> removing = store.remove(key);
    co_await removing;
  } else {
    QCoro::Task<void> writing = store.write(key, toJsonText(item->toJson()));
    co_await writing;
  }
}

QCoro::Task<void> RelayOutbox::_remove(QString id) {
  _items.remove(id);
  QCoro::Task<void> removing = _persist(id);
  _roomMade();
  return removing;
}

void RelayOutbox::_roomMade() {
  if (!_onRoomMade) return;
  QTimer::singleShot(0, std::exchange(_onRoomMade, nullptr));
}

QCoro::Task<void> RelayOutbox::_awaitAll(std::vector<QCoro::Task<void>> writes) {
  for (QCoro::Task<void>& write : writes) co_await write;
}

QCoro::Task<void> RelayOutbox::load() {
  RatchetStore& store = _store;
  const std::weak_ptr<int> alive = _alive;
  _items.clear();
  const qint64 now = _clock();
  QCoro::Task<QMap<QString, QString>> reading = store.readAllWithPrefix(kKeyPrefix);
  const QMap<QString, QString> stored = co_await reading;
  QStringList unusable;
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    const std::optional<Json> json = parseStrictJson(it.value());
    const std::optional<OutboxItem> item = json ? OutboxItem::fromJson(*json) : std::nullopt;
    if (!item || item->exp <= now) {
      unusable.append(it.key());
    } else if (!alive.expired()) {
      // Inserted, not assigned: an item enqueued while the store was read stays queued.
      _items.insert(item->id, *item);
    }
  }
  // Only the store from here on: the outbox may go while these run.
  for (const QString& key : std::as_const(unusable)) {
    QCoro::Task<void> removing = store.remove(key);
    co_await removing;
  }
}

QCoro::Task<OutboxItem> RelayOutbox::enqueue(QString a, QString d, QString x, QString e,
                                             std::optional<QString> ref, qint64 ttlSeconds,
                                             bool dueNow, bool keep, std::optional<OutboxSession> session) {
  const qint64 now = _clock();
  // Two items of one millisecond would otherwise be ordered by their random ids. The creation
  // time only orders: it may run ahead of the clock (many items in one millisecond, a clock
  // stepped back), so the due time and the lifetime are taken from the clock itself.
  qint64 created = now;
  for (const OutboxItem& queued : std::as_const(_items)) created = std::max(created, queued.c + 1);
  OutboxItem item;
  item.id = _randomId();
  item.a = a;
  item.d = d;
  item.x = x;
  item.e = e;
  item.ref = ref;
  item.c = created;
  item.exp = now + ttlSeconds * 1000;
  item.n = 0;
  item.next = dueNow ? now : now + kFirstWaitMs;
  item.keep = keep;
  if (session) {
    item.s = std::move(session->sid);
    item.p = std::move(session->packet);
  }
  _items.insert(item.id, item);
  // Every write is promised before the first wait, so they all reach the store even when the
  // outbox is replaced meanwhile.
  std::vector<QCoro::Task<void>> writes;
  writes.push_back(_persist(item.id));
  for (const QString& evicted : _evictOverLimits(item)) writes.push_back(_persist(evicted));
  QCoro::Task<void> writing = _awaitAll(std::move(writes));
  co_await writing;
  co_return item;
}

bool RelayOutbox::canHold(qint64 count, qint64 chars, const std::optional<QString>& ref) const {
  qint64 stayingCount = 0;
  qint64 stayingChars = 0;
  for (const OutboxItem& item : std::as_const(_items)) {
    if (!item.keep && (!ref || item.ref != ref)) continue;
    ++stayingCount;
    stayingChars += item.chars();
  }
  return stayingCount + count <= kMaxItems && stayingChars + chars <= kMaxEnvelopeChars;
}

QStringList RelayOutbox::_evictOverLimits(const OutboxItem& newest) {
  QStringList evicted;
  qint64 total = 0;
  for (const OutboxItem& item : std::as_const(_items)) total += item.chars();
  const auto over = [&] { return _items.size() > kMaxItems || total > kMaxEnvelopeChars; };
  const auto evict = [&](const OutboxItem& item) {
    logOutbox(QStringLiteral("Fila cheia: descartando o envelope mais antigo (") + item.id + QLatin1Char(')'));
    total -= item.chars();
    _items.remove(item.id);
    evicted.append(item.id);
  };
  if (!over()) return evicted;
  for (const OutboxItem& oldest : items()) {
    if (!over()) break;
    // Group changes stay, and so do the other copies of the same send.
    if (oldest.keep || oldest.id == newest.id || (newest.ref && oldest.ref == newest.ref)) continue;
    evict(oldest);
  }
  if (over() && !newest.keep) evict(newest);
  return evicted;
}

QCoro::Task<OutboxFlushResult> RelayOutbox::flush(Deposit deposit, bool force) {
  OutboxFlushResult result;
  if (_flushing || _items.isEmpty()) co_return result;

  const std::weak_ptr<int> alive = _alive;
  _flushing = true;
  struct Finish {
    const std::weak_ptr<int>& alive;
    bool& flushing;
    ~Finish() {
      if (!alive.expired()) flushing = false;
    }
  } finish{alive, _flushing};

  // Devices whose earlier item stays queued: their later items wait behind it.
  QSet<QString> held;
  for (OutboxItem item : items()) {
    if (alive.expired()) break;
    // dropForDevice or clear may have run while an earlier deposit was awaited.
    if (!_items.contains(item.id)) continue;
    const qint64 now = _clock();
    if (item.exp <= now) {
      QCoro::Task<void> removing = _remove(item.id);
      co_await removing;
      result.dropped.append(item);
      continue;
    }
    if (held.contains(item.d)) continue;
    if (!force && item.next > now) {
      held.insert(item.d);
      continue;
    }

    DepositStatus status = DepositStatus::retry;
    try {
      QCoro::Task<DepositStatus> depositing = deposit(item);
      status = co_await depositing;
    } catch (const std::exception& error) {
      logOutbox(QStringLiteral("Falha ao reenviar ") + item.id + QStringLiteral(": ") +
                QString::fromUtf8(error.what()));
    } catch (...) {
      logOutbox(QStringLiteral("Falha ao reenviar ") + item.id + QStringLiteral(": erro desconhecido"));
    }
    if (alive.expired()) break;
    // Removed while its deposit was awaited (evicted, dropped for its device, cleared): it is no
    // longer ours to write back, but one a relay took was delivered all the same.
    if (!_items.contains(item.id)) {
      if (status == DepositStatus::ok) {
        _noteDelivered(item);
        result.sent.append(item);
      }
      continue;
    }

    switch (status) {
      case DepositStatus::ok: {
        _noteDelivered(item);
        QCoro::Task<void> removing = _remove(item.id);
        co_await removing;
        result.sent.append(item);
        break;
      }
      case DepositStatus::rejected: {
        QCoro::Task<void> removing = _remove(item.id);
        co_await removing;
        result.dropped.append(item);
        break;
      }
      case DepositStatus::retry: {
        held.insert(item.d);
        item.n += 1;
        const qint64 wait = kBackoffSeconds[size_t(std::min<qint64>(item.n, 6))];
        item.next = _clock() + wait * 1000;
        _items.insert(item.id, item);
        QCoro::Task<void> persisting = _persist(item.id);
        co_await persisting;
        break;
      }
    }
  }
  co_return result;
}

QCoro::Task<void> RelayOutbox::dropForDevice(QString deviceId) {
  QStringList ids;
  for (const OutboxItem& item : std::as_const(_items)) {
    if (item.d == deviceId) ids.append(item.id);
  }
  // Out of memory first, all at once, so a running flush sees none of them any more; every
  // removal is promised to the store before the first wait.
  for (const QString& id : ids) _items.remove(id);
  std::vector<QCoro::Task<void>> writes;
  for (const QString& id : ids) writes.push_back(_persist(id));
  if (!ids.isEmpty()) _roomMade();
  QCoro::Task<void> writing = _awaitAll(std::move(writes));
  co_await writing;
}

QCoro::Task<void> RelayOutbox::remove(QString id) {
  const auto found = _items.constFind(id);
  if (found == _items.cend()) co_return;
  _noteDelivered(*found);
  QCoro::Task<void> removing = _remove(id);
  co_await removing;
}

QCoro::Task<QList<OutboxItem>> RelayOutbox::takeSealedIn(QString deviceId, QString sid) {
  QList<OutboxItem> taken;
  for (const OutboxItem& item : items()) {
    if (item.d == deviceId && item.s == sid) taken.append(item);
  }
  // Out of memory at once, so a running flush deposits none of them any more.
  for (const OutboxItem& item : std::as_const(taken)) _items.remove(item.id);
  std::vector<QCoro::Task<void>> writes;
  for (const OutboxItem& item : std::as_const(taken)) writes.push_back(_persist(item.id));
  if (!taken.isEmpty()) _roomMade();
  QCoro::Task<void> writing = _awaitAll(std::move(writes));
  co_await writing;
  co_return taken;
}

bool RelayOutbox::delivered(const QString& ref, const QString& deviceId) const {
  return _delivered.contains({ref, deviceId});
}

void RelayOutbox::_noteDelivered(const OutboxItem& item) {
  if (!item.ref) return;
  std::pair<QString, QString> key{*item.ref, item.d};
  if (_delivered.contains(key)) return;
  _delivered.insert(key);
  _deliveredOrder.push_back(std::move(key));
  if (int(_deliveredOrder.size()) > kDeliveredKept) {
    _delivered.remove(_deliveredOrder.front());
    _deliveredOrder.pop_front();
  }
}

QCoro::Task<void> RelayOutbox::clear() {
  const QStringList ids = _items.keys();
  _items.clear();
  std::vector<QCoro::Task<void>> writes;
  for (const QString& id : ids) writes.push_back(_persist(id));
  if (!ids.isEmpty()) _roomMade();
  QCoro::Task<void> writing = _awaitAll(std::move(writes));
  co_await writing;
}

}  // namespace brindamel
