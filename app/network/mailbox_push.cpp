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
  _channel = channel;
  auto attempt = std::make_shared<Attempt>();
  attempt->channel = channel;

  connect(channel, &QWebSocket::connected, this, [this, attempt, subscription] {
    if (attempt->closed || _channel != attempt->channel) return;
    attempt->opened = true;
    _connected = true;
    _backoffSeconds = kMinBackoffSeconds;
    if (subscription->onStatus) subscription->onStatus(true);
    // The status callback may have replaced or dropped this socket.
    if (_channel != attempt->channel || attempt->closed) return;
    _pingTimer = _timers.start(kPingInterval, PushTimerSource::Repeat::periodic, [this, attempt] {
      if (_channel == attempt->channel && attempt->channel) {
        attempt->channel->sendTextMessage(QStringLiteral("ping"));
      }
    });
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
            _onFrame(text, *subscription);
          });
  // Binary frames carry nothing of ours: no handler.
  channel->open(url);
}

void MailboxClient::_onClosed(const std::shared_ptr<Attempt>& attempt,
                              const std::shared_ptr<PushSubscription>& subscription) {
  if (attempt->closed) return;
  attempt->closed = true;
  if (_channel != attempt->channel) return;  // already replaced or dropped on purpose

  _connected = false;
  _pingTimer.reset();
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

void MailboxClient::_onFrame(const QString& text, const PushSubscription& subscription) {
  if (text == QLatin1String("pong")) return;
  const std::optional<Json> frame = parseStrictJson(text);
  if (!frame || !frame->is_object()) {
    logRelay(QStringLiteral("Mensagem inválida do relay: não é um objeto JSON"));
    return;
  }
  const Json* type = jsonMember(*frame, "type");
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "envelopes") return;
  QString error;
  const auto envelopes = RelayEnvelope::listFromJson(jsonMember(*frame, "envelopes"), &error);
  if (!envelopes) {
    logRelay(QStringLiteral("Mensagem inválida do relay: ") + error);
    return;
  }
  if (subscription.onEnvelopes) subscription.onEnvelopes(*envelopes);
}

}  // namespace brindamel
