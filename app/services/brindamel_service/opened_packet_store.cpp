/*
 * Keeps opened packets in memory and in the inner store, one record a batch, until they are
 * forgotten. loadOpened fills the lookup tables from the stored records, keepOpened adds a batch
 * to both places, and forgetOpened clears them nonce by nonce. The last two do not wait for the
 * database: _track counts their work and settle waits until that count is zero.
 */
#include "services/brindamel_service/opened_packet_store.h"

#include "core/strict_json.h"

#include <QCoro/QCoroTimer>
#include <QDebug>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

}  // namespace

QCoro::Task<void> OrderedRatchetStore::write(QString key, QString value) {
  // Own copies, because the store may be destroyed while this sleeps: the inner write still goes
  // out, and members are touched only while `alive` has not expired.
  auto inner = _inner;
  std::weak_ptr<int> alive = _alive;
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!alive.expired()) {
    const auto last = _lastWritten.constFind(key);
    if (last != _lastWritten.cend() && *last == value) co_return;
  }
  co_await inner->write(key, value);
  // Noted only once the inner write ended without throwing, so a value that failed is tried again.
  if (!alive.expired()) _lastWritten.insert(key, value);
}

QCoro::Task<void> OrderedRatchetStore::remove(QString key) {
  // Forgotten first, or a later write of the same value would be skipped as already stored.
  _lastWritten.remove(key);
  return _inner->remove(std::move(key));
}

QCoro::Task<void> OrderedRatchetStore::loadOpened(qint64 oldestTsMs) {
  auto inner = _inner;
  const QMap<QString, QString> stored = co_await inner->readAllWithPrefix(kOpenedPrefix);
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    const std::optional<Json> record = parseJsonObject(it.value());
    const Json* packets = record ? json::find(*record, "p") : nullptr;
    const qint64 ts = record ? json::lenientInteger(*record, "ts", 0) : 0;
    if (!packets || !packets->is_object() || ts < oldestTsMs) {
      co_await inner->remove(it.key());
      continue;
    }
    for (auto p = packets->begin(); p != packets->end(); ++p) {
      if (!p.value().is_object()) continue;
      const QString nonce = fromUtf8(p.key());
      _opened.insert(nonce, p.value());
      _recordOf.insert(nonce, it.key());
      _records[it.key()].insert(nonce);
    }
  }
}

const Json* OrderedRatchetStore::opened(const QString& nonce) const {
  const auto it = _opened.constFind(nonce);
  return it == _opened.cend() ? nullptr : &*it;
}

void OrderedRatchetStore::keepOpened(const QHash<QString, Json>& packets, qint64 newestTs) {
  if (packets.isEmpty()) return;
  Json record = Json{{"ts", newestTs}, {"p", Json::object()}};
  const QString key = kOpenedPrefix + packets.constBegin().key();
  for (auto it = packets.cbegin(); it != packets.cend(); ++it) {
    _opened.insert(it.key(), it.value());
    _recordOf.insert(it.key(), key);
    _records[key].insert(it.key());
    record["p"][toUtf8(it.key())] = it.value();
  }
  _track(_inner->write(key, toJsonText(record)), QStringLiteral("[v2] Falha ao guardar pacotes abertos: "));
}

void OrderedRatchetStore::forgetOpened(const QString& nonce) {
  if (_opened.remove(nonce) == 0) return;
  const QString key = _recordOf.take(nonce);
  auto record = _records.find(key);
  if (record == _records.end()) return;
  record->remove(nonce);
  // With nonces a, b and c in one record, forgetting a and b changes memory only; forgetting c
  // deletes the stored record.
  if (!record->isEmpty()) return;
  _records.erase(record);
  _track(_inner->remove(key), QStringLiteral("[v2] Falha ao apagar pacotes abertos: "));
}

void OrderedRatchetStore::_track(QCoro::Task<void> task, QString what) {
  ++*_writesInFlight;
  // The counter is passed as a parameter, so it lives in the coroutine's frame and outlasts both
  // this lambda and the store.
  auto run = [](QCoro::Task<void> inner, QString label, std::shared_ptr<int> counter) -> QCoro::Task<void> {
    try {
      co_await std::move(inner);
    } catch (const std::exception& error) {
      log(label + QString::fromUtf8(error.what()));
    }
    --*counter;
  };
  run(std::move(task), std::move(what), _writesInFlight);
}

QCoro::Task<void> OrderedRatchetStore::settle() {
  auto counter = _writesInFlight;
  while (*counter > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

}  // namespace brindamel
