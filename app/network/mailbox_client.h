// MailboxClient: relay protocol version 2 towards one relay.
//
// Every device has a mailbox on each of its relays, named by an id derived from its public
// signing key. Anyone may deposit into a mailbox (some relays ask for their operator's deposit
// token); only the owner fetches, acknowledges and opens the push socket, with requests signed by
// its device key. No HTTP operation here throws: failures come back as empty lists, `retry`,
// nullopt, and a log line.
//
// Usage:
//   MailboxClient client(QStringLiteral("https://relay.example"));
//   const QString box = MailboxClient::mailboxIdFor(devicePubHex);
//   DepositStatus s = co_await client.depositDetailed(box, envelope, token, 604800);
//   QList<RelayEnvelope> waiting = co_await client.fetchPending(box, devicePubHex, signer);
#pragma once

#include "network/mailbox_records.h"
#include "network/push_timers.h"
#include "network/relay_http.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace brindamel {

// Signs a text with the device's signing key: its Ed25519 signature in hex, or nullopt when the
// device cannot sign (then the signed request is not made at all).
using MailboxSigner = std::function<std::optional<QString>(const QString& text)>;

// What the push socket needs, kept for every reconnection.
struct PushSubscription {
  bool hidePresence = false;
  QString mailboxId;
  std::function<void(const QList<RelayEnvelope>&)> onEnvelopes;
  std::function<void(bool connected)> onStatus;
  std::optional<QString> presenceHash;  // published as "ph" unless presence is hidden
  QString pubHex;
  MailboxSigner signer;
};

class MailboxClient : public QObject {
  Q_OBJECT

public:
  using Clock = std::function<qint64()>;  // milliseconds since the epoch

  // The most of an answer that is ever held. A fetch answer or a pushed frame carries envelopes
  // (a relay hands out up to tens of MiB at once); the other answers are a few bytes of JSON or
  // a status worth logging. Larger answers count as no answer (a deposit keeps its status).
  static constexpr qint64 kMaxEnvelopeAnswerBytes = 48ll * 1048576;
  static constexpr qint64 kMaxInfoAnswerBytes = 65536;
  static constexpr qint64 kMaxShortAnswerBytes = 4096;
  // How long a push socket may take to open, and to answer a "ping", before it counts as closed.
  static constexpr std::chrono::seconds kHandshakeTimeout{15};
  static constexpr std::chrono::seconds kPongTimeout{20};

  // `url` is trimmed; a blank one means the built-in default relay. `timers` must outlive the
  // client.
  explicit MailboxClient(const QString& url, PushTimerSource& timers = qtPushTimers(),
                         QObject* parent = nullptr);
  ~MailboxClient() override;

  // The relay address as given (trimmed, or the default relay's).
  const QString& url() const { return _url; }

  // Lower-case hex SHA-256 of the mailbox-id label followed by the key bytes. Raises
  // InvalidArgumentError when `pubHex` is not an even-length hex text.
  static QString mailboxIdFor(const QString& pubHex);

  // "pub=…&ts=…&sig=…" over the signed auth text, or nullopt when the signer gives nothing.
  std::optional<QString> authQuery(const QString& mailboxId, const QString& pubHex,
                                   const MailboxSigner& signer) const;

  // Every envelope the relay holds for the mailbox; empty on any problem.
  QCoro::Task<QList<RelayEnvelope>> fetchPending(QString mailboxId, QString pubHex,
                                                 MailboxSigner signer);
  // `token` goes out as "X-Brindamel-Token" only when present and not empty.
  QCoro::Task<DepositStatus> depositDetailed(QString mailboxId, QString envelope,
                                             std::optional<QString> token, qint64 ttlSeconds);
  // Over the push socket when it is open, else as a signed request; errors are ignored.
  QCoro::Task<void> ack(QStringList ids, QString mailboxId, QString pubHex, MailboxSigner signer);
  // Whether the mailbox's owner is online; nullopt when no usable answer came.
  QCoro::Task<std::optional<bool>> presence(QString mailboxId, QString token);
  // The relay's description; nullopt unless it describes a version 2 relay of this system.
  QCoro::Task<std::optional<RelayInfo>> fetchInfo();

  // --- Push socket ---
  // Starts afresh (unsubscribing first) and connects at once; reconnects by itself with a
  // back-off of 2, 4, 8, 16, then 30 s, reset to 2 whenever a socket opens.
  void subscribe(PushSubscription subscription);
  // Stops the socket and every timer; does not report a status change.
  void unsubscribe();
  bool connected() const { return _connected; }
  // The wait before the next reconnection, in seconds.
  int backoffSeconds() const { return _backoffSeconds; }

  // Unsubscribes and closes the HTTP client: requests in flight finish failed on the next turn
  // of the event loop, later ones fail at once. The client is not used again afterwards. The
  // request tasks may outlive the client; they use nothing of it once they resume.
  void close();

  void setClockForTesting(Clock clock) { _clock = std::move(clock); }

private:
  struct Attempt;

  QString _base() const;
  void _connect(std::shared_ptr<PushSubscription> subscription);
  void _onClosed(const std::shared_ptr<Attempt>& attempt,
                 const std::shared_ptr<PushSubscription>& subscription);
  void _onFrame(QString text, const std::shared_ptr<Attempt>& attempt,
               const std::shared_ptr<PushSubscription>& subscription);
  // Reads the attempt's queued frames one after the other, so batches keep their order even
  // when a large one is read on a worker.
  QCoro::Task<void> _readFrames(std::shared_ptr<Attempt> attempt,
                                std::shared_ptr<PushSubscription> subscription);
  void _onPingDue(const std::shared_ptr<Attempt>& attempt,
                  const std::shared_ptr<PushSubscription>& subscription);
  void _scheduleReconnect(std::shared_ptr<PushSubscription> subscription);
  void _dropChannel();

  QString _url;
  RelayHttp _http;
  PushTimerSource& _timers;
  Clock _clock;

  // Push socket state.
  QPointer<QWebSocket> _channel;
  std::unique_ptr<PushTimer> _reconnectTimer;
  std::unique_ptr<PushTimer> _pingTimer;
  std::unique_ptr<PushTimer> _handshakeTimer;  // runs while the socket is opening
  std::unique_ptr<PushTimer> _pongTimer;       // runs from a "ping" until the relay answers
  int _backoffSeconds = 2;
  bool _wanted = false;
  bool _connected = false;
};

}  // namespace brindamel
