// The push socket side of MailboxClient: one WebSocket per listened relay, reconnected with a
// doubling back-off.
#include "network/mailbox_client.h"

#include <QDebug>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>

namespace brindamel {

namespace {

using namespace std::chrono_literals;

constexpr auto kPingInterval = 45s;
constexpr int kMinBackoffSeconds = 2;
constexpr int kMaxBackoffSeconds = 30;

void logRelay(const QString& text) {
  qDebug().noquote() << QStringLiteral("[Relay] ") + text;
}

}  // namespace

// One connection attempt. Its callbacks compare `channel` with the client's current one, so a
// socket that was replaced or dropped can never schedule a reconnection.
struct MailboxClient::Attempt {
  QPointer<QWebSocket> channel;
  bool opened = false;
  bool closed = false;  // the closed handling runs once, whether an error, the end or both came
  QStringList frames;   // received, not yet read
  bool reading = false;
};

void MailboxClient::subscribe(PushSubscription subscription) {
  unsubscribe();
  _wanted = true;
  _connect(std::make_shared<PushSubscription>(std::move(subscription)));
}

void MailboxClient::unsubscribe() {
  _wanted = false;
  _connected = false;
  _reconnectTimer.reset();
  _pingTimer.reset();
  _handshakeTimer.reset();
  _pongTimer.reset();
  _dropChannel();
}

void MailboxClient::_dropChannel() {
  QWebSocket* channel = _channel;
  _channel = nullptr;
  if (channel == nullptr) return;
  // Cut our connections first: closing on purpose is not a drop to report or recover from.
  QObject::disconnect(channel, nullptr, this, nullptr);
  channel->abort();
  channel->deleteLater();
}

void MailboxClient::_connect(std::shared_ptr<PushSubscription> subscription) {
  if (!_wanted) return;
  const std::optional<QString> query =
      authQuery(subscription->mailboxId, subscription->pubHex, subscription->signer);
  if (!query) return;  // no signature: stay closed until the next subscribe

  QString base = _base();
  if (base.startsWith(QLatin1String("http"))) base.replace(0, 4, QStringLiteral("ws"));
  const QString presencePart = (subscription->hidePresence || !subscription->presenceHash)
                                   ? QStringLiteral("&presence=0")
                                   : QStringLiteral("&ph=") + *subscription->presenceHash;
  const QUrl url(base + QStringLiteral("/v2/mailbox/") +
                 QString::fromLatin1(QUrl::toPercentEncoding(subscription->mailboxId)) +
                 QStringLiteral("/ws?") + *query + presencePart);

  auto* channel = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  // A frame is at most one fetch answer's worth; larger ones close the socket unread.
  channel->setMaxAllowedIncomingMessageSize(quint64(kMaxEnvelopeAnswerBytes));
  channel->setMaxAllowedIncomingFrameSize(quint64(kMaxEnvelopeAnswerBytes));
  _channel = channel;
  auto attempt = std::make_shared<Attempt>();
  attempt->channel = channel;

  connect(channel, &QWebSocket::connected, this, [this, attempt, subscription] {
    if (attempt->closed || _channel != attempt->channel) return;
    attempt->opened = true;
    _handshakeTimer.reset();
    _connected = true;
    _backoffSeconds = kMinBackoffSeconds;
    if (subscription->onStatus) subscription->onStatus(true);
    // The status callback may have replaced or dropped this socket.
    if (_channel != attempt->channel || attempt->closed) return;
    _pingTimer = _timers.start(kPingInterval, PushTimerSource::Repeat::periodic,
                               [this, attempt, subscription] { _onPingDue(attempt, subscription); });
  });
  connect(channel, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, attempt, subscription] {
    if (!attempt->opened && !attempt->closed && attempt->channel) {
      logRelay(QStringLiteral("WebSocket não conectou: ") + attempt->channel->errorString());
    }
    _onClosed(attempt, subscription);
  });
  connect(channel, &QWebSocket::disconnected, this,
          [this, attempt, subscription] { _onClosed(attempt, subscription); });
  connect(channel, &QWebSocket::textMessageReceived, this,
          [this, attempt, subscription](const QString& text) {
            if (attempt->closed || _channel != attempt->channel) return;
            _onFrame(text, attempt, subscription);
          });
  // Binary frames carry nothing of ours: no handler.

  // A relay (or anything between) that accepts the connection and never completes the
  // handshake would otherwise leave the socket "connecting" for good.
  const auto onHandshakeTimeout = [this, attempt, subscription] {
    if (attempt->opened || attempt->closed) return;
    logRelay(QStringLiteral("WebSocket não conectou: tempo esgotado"));
    _onClosed(attempt, subscription);
  };
  _handshakeTimer =
      _timers.start(kHandshakeTimeout, PushTimerSource::Repeat::once, onHandshakeTimeout);
  channel->open(url);
}

void MailboxClient::_onPingDue(const std::shared_ptr<Attempt>& attempt,
                               const std::shared_ptr<PushSubscription>& subscription) {
  if (_channel != attempt->channel || !attempt->channel) return;
  attempt->channel->sendTextMessage(QStringLiteral("ping"));
  if (_pongTimer) return;  // still waiting for the answer to an earlier ping
  // A socket whose peer vanished stays open until TCP gives up, many minutes later; meanwhile
  // the relay would count as connected and never be polled.
  const auto onPongTimeout = [this, attempt, subscription] {
    if (attempt->closed || _channel != attempt->channel) return;
    logRelay(QStringLiteral("WebSocket sem resposta ao ping; reconectando"));
    _onClosed(attempt, subscription);
  };
  _pongTimer = _timers.start(kPongTimeout, PushTimerSource::Repeat::once, onPongTimeout);
}

void MailboxClient::_onClosed(const std::shared_ptr<Attempt>& attempt,
                              const std::shared_ptr<PushSubscription>& subscription) {
  if (attempt->closed) return;
  attempt->closed = true;
  if (_channel != attempt->channel) return;  // already replaced or dropped on purpose

  _connected = false;
  _pingTimer.reset();
  _handshakeTimer.reset();
  _pongTimer.reset();
  if (subscription->onStatus) subscription->onStatus(false);

  // The status callback may have subscribed anew or unsubscribed; then this attempt is over.
  if (_channel != attempt->channel) return;
  _dropChannel();
  if (!_wanted) return;
  _scheduleReconnect(subscription);
}

void MailboxClient::_scheduleReconnect(std::shared_ptr<PushSubscription> subscription) {
  const std::chrono::seconds wait(_backoffSeconds);
  _reconnectTimer = _timers.start(wait, PushTimerSource::Repeat::once, [this, subscription] {
    _reconnectTimer.reset();
    _connect(subscription);
  });
  _backoffSeconds = std::clamp(_backoffSeconds * 2, kMinBackoffSeconds, kMaxBackoffSeconds);
}

void MailboxClient::_onFrame(QString text, const std::shared_ptr<Attempt>& attempt,
                             const std::shared_ptr<PushSubscription>& subscription) {
  _pongTimer.reset();  // any frame shows the relay is there
  if (text == QLatin1String("pong")) return;
  attempt->frames.append(std::move(text));
  if (!attempt->reading) QCoro::connect(_readFrames(attempt, subscription), this, [] {});
}

QCoro::Task<void> MailboxClient::_readFrames(std::shared_ptr<Attempt> attempt,
                                             std::shared_ptr<PushSubscription> subscription) {
  const QPointer<MailboxClient> self(this);
  attempt->reading = true;
  while (!attempt->frames.isEmpty()) {
    QCoro::Task<EnvelopeBatch> reading =
        readEnvelopeBatch(attempt->frames.takeFirst(), EnvelopeSource::pushedFrame);
    const EnvelopeBatch batch = co_await reading;
    // A socket dropped or replaced meanwhile takes its frames with it: the relay hands
    // unacknowledged envelopes out again.
    if (!self || attempt->closed || _channel != attempt->channel) break;
    if (!batch.error.isEmpty()) {
      logRelay(QStringLiteral("Mensagem inválida do relay: ") + batch.error);
      continue;
    }
    if (batch.envelopes && subscription->onEnvelopes) subscription->onEnvelopes(*batch.envelopes);
  }
  attempt->reading = false;
}

}  // namespace brindamel
