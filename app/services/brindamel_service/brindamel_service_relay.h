// Relay management of the service: this device's relay list with its grace periods, push
// listening and polling, the relay-offline state, the persistent outbox and relay presence.
#pragma once

#include "network/mailbox_client.h"
#include "network/mailbox_records.h"
#include "network/relay_pool.h"
#include "protocol/device_list.h"
#include "protocol/relay_ref.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QSet>

#include <optional>

namespace brindamel {

class BrindamelService;

class BrindamelServiceRelay final {
 public:
  static inline const QString kProbeText = QStringLiteral("brindamel-relay-probe");
  static constexpr qint64 kGraceMs = 1209600000ll;  // 14 days

  explicit BrindamelServiceRelay(BrindamelService& service) : _service(service) {}

  QList<RelayRef> myRelays() const;
  const DeviceInfo* _myDeviceEntry() const;
  QCoro::Task<void> _updateMyDeviceEntry(DeviceInfo info, bool broadcast = true);
  QCoro::Task<void> _ensureMyRelays();
  QCoro::Task<void> setMyRelays(QList<RelayRef> relays, QStringList graceFor = {});
  QCoro::Task<void> _expireGraceRelays();
  QCoro::Task<void> keepRelay(QString url);
  QMap<QString, QDateTime> relayGraceExpirations() const;
  QList<RelayConnectionStatus> relayStatuses() const;
  QCoro::Task<RelayInfo> validateRelay(QString url, QString token);

  void _startMailboxPolling();
  void _refreshRelayState();
  QCoro::Task<int> pollPendingMailboxMessages();
  void triggerImmediateMailboxPoll();
  QCoro::Task<void> _loadOutbox();
  void _scheduleOutboxFlush();
  QCoro::Task<void> _flushOutbox(bool force = false);
  QCoro::Task<void> reconnectRelay();
  void updateMailboxSettings(bool enabled);
  QCoro::Task<void> setShowOnline(bool show);
  void setAppForeground(bool foreground);

  void watchPresence(std::optional<QString> key);
  void unwatchPresence(const QString& key);
  QCoro::Task<void> refreshPresence(QString account);
  // Asks the relays about every contact whose last answer is older than half a round, so that
  // every screen sees a contact come and go within about one round, open chat or not. A contact
  // still being asked about is not asked again.
  void refreshContactsPresence();
  bool _onlineViaRelay(const QString& account) const;
  // How often the heartbeat asks again about every contact.
  static constexpr qint64 kPresenceRoundMs = 10000;

  MailboxSigner deviceSigner() const;
  QString myMailboxId() const;

  // --- Seams ---
  // The requests part gives the hash of my presence key that relays publish.
  std::optional<QString> _myPresenceHash() const;

 private:
  void _onRelayStatus(const QString& url, bool connected);
  // One question to the relays of each of the account's devices; the answer goes to the cache.
  QCoro::Task<void> _askRelaysForPresence(QString account);

  BrindamelService& _service;
  // A flush asked for while one runs is run once more right after it, so what was queued
  // meanwhile does not wait for the timer.
  bool _flushRunning = false;
  std::optional<bool> _flushAgain;  // asked for meanwhile; with force when true
  QSet<QString> _presenceAsking;  // accounts whose relay presence is being asked by a round
};

}  // namespace brindamel
