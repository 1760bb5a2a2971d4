// The ratchet store the service hands to its session manager and outbox, and the record of
// packets that were opened but not yet acknowledged to their relay.
//
// A ratchet packet can be opened once: the session moves on as it is read. A relay envelope is
// acknowledged only after its packet was handled and saved, so if the process ends between the
// two, the relay delivers it again while the session already stepped past it. The inner packets
// of each relay batch are therefore kept (encrypted at rest, one record a batch) until their
// acknowledgement, and every write of session state waits one turn of the event loop, so a
// batch's record is always queued to the database before the session state that consumed it.
#pragma once

#include "models/json.h"
#include "protocol/ratchet_store.h"

#include <QHash>
#include <QSet>

#include <memory>

namespace brindamel {

class OrderedRatchetStore final : public RatchetStore {
 public:
  static inline const QString kOpenedPrefix = QStringLiteral("opened_packets_v1:");

  explicit OrderedRatchetStore(std::shared_ptr<RatchetStore> inner) : _inner(std::move(inner)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override { return _inner->read(std::move(key)); }
  // Waits one turn of the event loop, then writes, unless the key already holds this very
  // value from this store's last write (the session manager rewrites unchanged states).
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  QCoro::Task<QMap<QString, QString>> readAllWithPrefix(QString prefix) override {
    return _inner->readAllWithPrefix(std::move(prefix));
  }

  // --- Opened packets, by envelope nonce ---
  // Reads the kept packets; records whose newest envelope is older than `oldestTsMs` go.
  QCoro::Task<void> loadOpened(qint64 oldestTsMs);
  const Json* opened(const QString& nonce) const;
  // Keeps the packets of one batch (nonce -> inner packet); the database write is queued before
  // this call returns.
  void keepOpened(const QHash<QString, Json>& packets, qint64 newestTs);
  // Forgets a packet once its envelope was acknowledged; a record goes when all of its are.
  void forgetOpened(const QString& nonce);
  // Completes when every write and removal of kept packets started so far has ended.
  QCoro::Task<void> settle();

 private:
  void _track(QCoro::Task<void> task, QString what);

  std::shared_ptr<RatchetStore> _inner;
  QHash<QString, QString> _lastWritten;
  QHash<QString, Json> _opened;              // nonce -> packet
  QHash<QString, QString> _recordOf;         // nonce -> record key
  QHash<QString, QSet<QString>> _records;    // record key -> nonces still waiting
  std::shared_ptr<int> _writesInFlight = std::make_shared<int>(0);
  // Gone with the store: a write that resumes later checks it before touching the store.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace brindamel
