// The ratchet store the service hands to its session manager and outbox, and the record of
// packets that were opened but not yet acknowledged to their relay.
//
// A ratchet packet can be opened once: the session moves on as it is read. A relay envelope is
// acknowledged only after its packet was handled and saved, so if the process ends between the
// two, the relay delivers it again while the session already stepped past it. Its inner packet
// is therefore kept (encrypted at rest) until the acknowledgement, and every write of session
// state waits one turn of the event loop, so the kept packet is always queued to the database
// before the session state that consumed it.
#pragma once

#include "models/json.h"
#include "protocol/ratchet_store.h"

#include <QHash>

#include <memory>

namespace brindamel {

class OrderedRatchetStore final : public RatchetStore {
 public:
  static inline const QString kOpenedPrefix = QStringLiteral("opened_packet_v1:");

  explicit OrderedRatchetStore(std::shared_ptr<RatchetStore> inner) : _inner(std::move(inner)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override { return _inner->read(std::move(key)); }
  // Waits one turn of the event loop, then writes.
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override { return _inner->remove(std::move(key)); }
  QCoro::Task<QMap<QString, QString>> readAllWithPrefix(QString prefix) override {
    return _inner->readAllWithPrefix(std::move(prefix));
  }

  // --- Opened packets, by envelope nonce ---
  // Reads the kept packets; those whose envelope is past `oldestTsMs` are deleted.
  QCoro::Task<void> loadOpened(qint64 oldestTsMs);
  const Json* opened(const QString& nonce) const;
  // Keeps the packet; the database write is queued before this call returns.
  void keepOpened(const QString& nonce, const Json& packet, qint64 envelopeTs);
  // Forgets the packet once its envelope was acknowledged.
  void forgetOpened(const QString& nonce);
  // Completes when every write and removal of kept packets started so far has ended.
  QCoro::Task<void> settle();

 private:
  std::shared_ptr<RatchetStore> _inner;
  QHash<QString, Json> _opened;
  std::shared_ptr<int> _writesInFlight = std::make_shared<int>(0);
};

}  // namespace brindamel
