#include "services/brindamel_service/opened_packet_store.h"

#include "core/strict_json.h"

#include <QCoro/QCoroTimer>
#include <QDebug>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

}  // namespace

QCoro::Task<void> OrderedRatchetStore::write(QString key, QString value) {
  auto inner = _inner;
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  co_await inner->write(std::move(key), std::move(value));
}

QCoro::Task<void> OrderedRatchetStore::loadOpened(qint64 oldestTsMs) {
  auto inner = _inner;
  const QMap<QString, QString> stored = co_await inner->readAllWithPrefix(kOpenedPrefix);
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    const QString nonce = it.key().mid(kOpenedPrefix.size());
    const std::optional<Json> record = parseJsonObject(it.value());
    const Json* packet = record ? json::find(*record, "p") : nullptr;
    const qint64 ts = record ? json::lenientInteger(*record, "ts", 0) : 0;
    if (!packet || !packet->is_object() || ts < oldestTsMs) {
      co_await inner->remove(it.key());
      continue;
    }
    _opened.insert(nonce, *packet);
  }
}

const Json* OrderedRatchetStore::opened(const QString& nonce) const {
  const auto it = _opened.constFind(nonce);
  return it == _opened.cend() ? nullptr : &*it;
}

void OrderedRatchetStore::keepOpened(const QString& nonce, const Json& packet, qint64 envelopeTs) {
  _opened.insert(nonce, packet);
  ++*_writesInFlight;
  auto run = [](std::shared_ptr<RatchetStore> inner, QString key, QString value, std::shared_ptr<int> counter) -> QCoro::Task<void> {
    try {
      co_await inner->write(std::move(key), std::move(value));
    } catch (const std::exception& error) {
      log(QStringLiteral("[v2] Falha ao guardar pacote aberto: ") + QString::fromUtf8(error.what()));
    }
    --*counter;
  };
  run(_inner, kOpenedPrefix + nonce, toJsonText(Json{{"p", packet}, {"ts", envelopeTs}}), _writesInFlight);
}

void OrderedRatchetStore::forgetOpened(const QString& nonce) {
  if (_opened.remove(nonce) == 0) return;
  ++*_writesInFlight;
  auto run = [](std::shared_ptr<RatchetStore> inner, QString key, std::shared_ptr<int> counter) -> QCoro::Task<void> {
    try {
      co_await inner->remove(std::move(key));
    } catch (const std::exception& error) {
      log(QStringLiteral("[v2] Falha ao apagar pacote aberto: ") + QString::fromUtf8(error.what()));
    }
    --*counter;
  };
  run(_inner, kOpenedPrefix + nonce, _writesInFlight);
}

QCoro::Task<void> OrderedRatchetStore::settle() {
  while (*_writesInFlight > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

}  // namespace brindamel
