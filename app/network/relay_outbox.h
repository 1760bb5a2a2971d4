// RelayOutbox: envelopes that no relay took yet, kept across restarts and offered again with a
// growing back-off until they are delivered, refused for good, or their lifetime ends.
//
// Each item lives in the account's store under "outbox_<id>" as its JSON text. The service
// decides when to flush and supplies the deposit; the outbox keeps, orders, times and evicts.
// Envelopes to one device leave in the order they were queued: one that waits for its retry
// holds back the later ones to that device (a group message must not reach a member before the
// invitation that makes it one); other devices are not held up.
// All operations run on one event loop. The outbox's store writes run one at a time, in order,
// and each writes the item as it is at that moment: an item removed while a flush waited on
// its deposit is never written back. The outbox may be destroyed while its tasks wait (the
// service replaces it); the writes they promised still reach the store, and nothing of the
// outbox is touched afterwards.
#pragma once

#include "utils/serial_chain.h"
#include "core/strict_json.h"
#include "network/mailbox_records.h"
#include "protocol/ratchet_store.h"

#include <QFuture>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel {

struct OutboxItem {
  QString id;                 // 24 lower-case hex
  QString a;                  // the recipient's account key
  QString d;                  // the recipient device's id
  QString x;                  // the recipient device's X25519 public key, hex
  QString e;                  // the sealed envelope, not yet wrapped for the relay
  std::optional<QString> ref; // the local id of the message it carries
  qint64 c = 0;               // created, ms since the epoch
  qint64 exp = 0;             // end of its lifetime, ms since the epoch
  qint64 n = 0;               // failed deposits so far
  qint64 next = 0;            // earliest next attempt, ms since the epoch
  bool keep = false;          // never evicted to make room (a group change)
  // For an envelope wrapped in an end-to-end session: that session's id, and the packet's JSON
  // text before the wrap, sealed again in a fresh session should the device lose this one.
  std::optional<QString> s;
  std::optional<QString> p;

  // What the item weighs against the queue's character limit.
  qint64 chars() const { return e.size() + (p ? p->size() : 0); }

  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;

  // "id", "a", "d", "x", "e", "ref" only when present, "c", "exp", "n", "next", "keep" only when
  // set, "s" and "p" only when present.
  Json toJson() const;
  // nullopt when a required key is missing or of the wrong type.
  static std::optional<OutboxItem> fromJson(const Json& value);
};

// The session an envelope was wrapped in and the packet's JSON text before the wrap.
struct OutboxSession {
  QString sid;
  QString packet;
};

struct OutboxFlushResult {
  QList<OutboxItem> sent;     // deposited and removed
  QList<OutboxItem> dropped;  // removed undelivered: expired or refused for good
};

class RelayOutbox {
public:
  using Clock = std::function<qint64()>;  // ms since the epoch
  using Deposit = std::function<QCoro::Task<DepositStatus>(OutboxItem)>;

  static constexpr int kMaxItems = 2000;
  static constexpr qint64 kMaxEnvelopeChars = 64ll * 1048576;

  // `store` must outlive the outbox and every write it promised.
  explicit RelayOutbox(RatchetStore& store, Clock clock = {});
  // The outbox's promised writes keep the store alive until they are done: its owner may go
  // while a write still waits for its turn.
  explicit RelayOutbox(std::shared_ptr<RatchetStore> store, Clock clock = {});
  ~RelayOutbox();

  // Replaces the queue by the stored items; unreadable and expired ones are deleted.
  QCoro::Task<void> load();
  // Stores a new item (`ttlSeconds` already bounded by the caller), then evicts the oldest items
  // while the queue is over its limits. Eviction passes over kept items and over the items of
  // the same send (those carrying the new item's `ref`): a send never pushes out its own copies,
  // nor a group change. Returns the item even when it was evicted itself, which only an item
  // that is not kept can be, when nothing else makes room. `dueNow` makes its first attempt due
  // at once instead of after the first back-off step. Creation times are kept distinct (a later
  // item gets at least the newest one's plus 1 ms), so the queue order of one device's items
  // survives a restart.
  // `session`: the envelope is wrapped in that session (kept as the item's "s" and "p").
  QCoro::Task<OutboxItem> enqueue(QString a, QString d, QString x, QString e,
                                  std::optional<QString> ref, qint64 ttlSeconds, bool dueNow = false,
                                  bool keep = false, std::optional<OutboxSession> session = std::nullopt);
  // Whether `count` more items weighing `chars` characters in all (OutboxItem::chars) fit within
  // the limits once every item that eviction may take (neither kept nor carrying `ref`) is gone.
  // A send that asks this first, and is told yes, is queued whole.
  bool canHold(qint64 count, qint64 chars, const std::optional<QString>& ref = std::nullopt) const;
  // Offers every due item (every item when `force`) to `deposit`, oldest first. An item of a
  // device whose earlier item is not due or was not taken is left for later. Single-flight:
  // a call while one runs returns an empty result. A store failure reaches the caller.
  QCoro::Task<OutboxFlushResult> flush(Deposit deposit, bool force);
  QCoro::Task<void> dropForDevice(QString deviceId);
  QCoro::Task<void> clear();
  // Removes one item (delivered by other means); nothing when it is gone already.
  QCoro::Task<void> remove(QString id);
  // Takes out, oldest first, the items of that device wrapped in session `sid`, which the device
  // can no longer open; they are not counted as delivered.
  QCoro::Task<QList<OutboxItem>> takeSealedIn(QString deviceId, QString sid);

  // Calls `callback` once, soon after the next item leaves the queue (delivered, refused,
  // expired, dropped or cleared): a send the queue could not hold may be tried again then. A
  // later call replaces an earlier one that did not run yet. The callback must not rely on the
  // outbox still being there.
  void whenRoomIsMade(std::function<void()> callback) { _onRoomMade = std::move(callback); }

  // Whether an item for that device waits: a new envelope to it must queue behind.
  bool holds(const QString& deviceId) const;
  // Whether an item carrying `ref` for that device left the queue delivered (by a flush, or
  // removed as delivered by other means) since this outbox was made. A send taken up again at
  // start asks it beside `items()`: a copy that left meanwhile was told, not lost.
  bool delivered(const QString& ref, const QString& deviceId) const;
  // When the next flush can take something: per device, the due time of its oldest item (or the
  // end of its life, when that comes first).
  std::optional<qint64> nextDueAtMs() const;
  // Oldest first.
  QList<OutboxItem> items() const;
  int length() const { return int(_items.size()); }
  bool isEmpty() const { return _items.isEmpty(); }

private:
  static QString _randomId();
  static QString _key(const QString& id);
  // Writes the item `id` (or deletes it when it is gone) after every earlier write of this
  // outbox finished: as it is then, or, when the outbox is gone by then, as it was at the call.
  // The write is promised at the call; the task holds nothing of the outbox.
  QCoro::Task<void> _persist(QString id);
  QCoro::Task<void> _remove(QString id);
  static QCoro::Task<void> _awaitAll(std::vector<QCoro::Task<void>> writes);
  // Takes the oldest evictable items out of memory while the queue is over its limits, and at
  // last `newest` itself unless it is kept; their ids.
  QStringList _evictOverLimits(const OutboxItem& newest);
  // Runs the room-made callback, if any, from the event loop: never inside an operation that
  // is still changing the queue.
  void _roomMade();

  RatchetStore& _store;
  std::shared_ptr<RatchetStore> _storeHold;  // null when the caller vouches for the store's life
  Clock _clock;
  void _noteDelivered(const OutboxItem& item);

  QMap<QString, OutboxItem> _items;
  // (ref, device) of delivered items, oldest first, within kDeliveredKept.
  static constexpr int kDeliveredKept = 4096;
  std::deque<std::pair<QString, QString>> _deliveredOrder;
  QSet<std::pair<QString, QString>> _delivered;
  bool _flushing = false;
  std::function<void()> _onRoomMade;
  SerialChain _writeChain;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace brindamel
