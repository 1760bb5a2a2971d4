// RelayPool: the account's single entry point to its relays and those of other devices.
//
// One MailboxClient per relay address (the deposit token is passed per deposit, never part of
// the key). The device's own relays, at most three, are listened to over their push sockets;
// the pool remembers since when each of them has been without an open socket, so the service can
// poll those over HTTP and show when every relay is down. No operation throws.
#pragma once

#include "network/mailbox_client.h"
#include "protocol/relay_ref.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace brindamel {

struct RelayConnectionStatus {
  RelayRef relay;
  bool connected = false;
  std::optional<QDateTime> downSince;  // always nullopt while connected
};

class RelayPool : public QObject {
  Q_OBJECT

public:
  using ClientFactory = std::function<std::unique_ptr<MailboxClient>(const QString& url)>;
  using Clock = std::function<QDateTime()>;

  // An empty pool whose clients are plain MailboxClients (or what `factory` makes).
  explicit RelayPool(ClientFactory factory = {}, QObject* parent = nullptr);
  ~RelayPool() override;

  // The client of `url`, made on first use and kept until close.
  MailboxClient& client(const QString& url);

  // Listens on the first three relays: relays no longer listed are unsubscribed, the others are
  // (re)subscribed. Callbacks get the relay address first.
  void listen(QList<RelayRef> relays, bool hidePresence, QString mailboxId,
              std::function<void(const QString& url, const QList<RelayEnvelope>&)> onEnvelopes,
              std::function<void(const QString& url, bool connected)> onStatus,
              std::optional<QString> presenceHash, QString pubHex, MailboxSigner signer);

  QList<RelayConnectionStatus> statuses() const;
  // Since when every listened relay has been down; nullopt when nothing is listened or some
  // relay is connected.
  std::optional<QDateTime> allDownSince() const;
  bool anyConnected() const;
  QList<RelayRef> listening() const { return _listening; }

  // Tries the first three relays in order and returns the first answer that is not `retry`;
  // `retry` when all said so or the list is empty.
  QCoro::Task<DepositStatus> deposit(QList<RelayRef> relays, QString mailboxId, QString envelope,
                                     qint64 ttlSeconds);
  // The first answer of the first three relays, asked one after the other.
  QCoro::Task<std::optional<bool>> presence(QList<RelayRef> relays, QString mailboxId,
                                            QString token);
  QCoro::Task<void> ack(QString url, QStringList ids, QString mailboxId, QString pubHex,
                        MailboxSigner signer);
  // Fetches at once from every listened relay whose socket is not open; relays with an open
  // socket get their envelopes by push and are not asked.
  QCoro::Task<QHash<QString, QList<RelayEnvelope>>> fetchPendingFromDisconnected(
      QString mailboxId, QString pubHex, MailboxSigner signer);

  void stopListening();
  // Stops listening, closes every client and forgets them.
  void close();

  void setClockForTesting(Clock clock) { _clock = std::move(clock); }

private:
  ClientFactory _factory;
  Clock _clock;
  std::map<QString, std::unique_ptr<MailboxClient>> _clients;
  QHash<QString, std::optional<QDateTime>> _downSince;
  QList<RelayRef> _listening;
  bool _closed = false;
};

}  // namespace brindamel
