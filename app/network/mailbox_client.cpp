/*
 * Carries the mailbox operations over HTTP: builds a URL under "/v2", hands the request to `_http`
 * with a time limit and a body cap, waits, and reduces the answer to a small result. Fetching, and
 * acknowledging without an open push socket, first go through `authQuery`, and nothing is sent
 * when it gives nullopt. Deposits, presence and the relay's description go unsigned. What an
 * operation needs of the client is read before its await. Acknowledging shares `_connected` and
 * `_channel` with the push socket code, and closing ends both sides.
 */
#include "network/mailbox_client.h"

#include "core/errors.h"
#include "protocol/relay_ref.h"

#include "brindamel_labels.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QUrl>
#include <QWebSocket>

namespace brindamel {

namespace {

using namespace std::chrono_literals;

constexpr auto kInfoTimeout = 10s;
constexpr auto kMailboxTimeout = 15s;
constexpr auto kPresenceTimeout = 8s;
constexpr qsizetype kLoggedBodyChars = 200;

void logRelay(const QString& text) {
  qDebug().noquote() << QStringLiteral("[Relay] ") + text;
}

// Path segments and the presence token are hex in every well-formed call; encoding them keeps a
// malformed one from reshaping the request.
QString segment(const QString& text) {
  // A text such as "a/b&c" becomes "a%2Fb%26c", so it stays one path segment or one parameter
  // value.
  return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// A refused deposit's body goes to the log for whoever reads it, but it is the relay's text: only
// its beginning, and without control characters that could forge or hide log lines.
QString logExcerpt(const QByteArray& body) {
  // A UTF-8 character takes at most 4 bytes, so 800 bytes are enough for 200 characters before
  // control characters are dropped, and a longer body is not decoded in full.
  const QString text = QString::fromUtf8(body.left(kLoggedBodyChars * 4));
  QString excerpt;
  excerpt.reserve(kLoggedBodyChars);
  for (const QChar c : text) {
    if (excerpt.size() >= kLoggedBodyChars) break;
    if (c.category() != QChar::Other_Control) excerpt.append(c);
  }
  // The limit counts UTF-16 units, so it can fall inside a surrogate pair. With 199 plain
  // characters and then an emoji, unit 200 is a lone high surrogate; it is dropped and 199 remain.
  if (!excerpt.isEmpty() && excerpt.back().isHighSurrogate()) excerpt.chop(1);
  return excerpt;
}

// Shared by both ways of acknowledging, so the socket frame and the HTTP body carry the same "ids"
// array.
Json idsJson(const QStringList& ids) {
  Json list = Json::array();
  for (const QString& id : ids) list.push_back(id.toStdString());
  return list;
}

}  // namespace

// The default address is passed with its explicit length, so it needs no terminating null. The
// clock is wall time in milliseconds and feeds the timestamp of signed requests.
MailboxClient::MailboxClient(const QString& url, PushTimerSource& timers, QObject* parent)
    : QObject(parent),
      _url(url.trimmed().isEmpty() ? QString::fromLatin1(kDefaultRelayUrl.data(),
                                                         qsizetype(kDefaultRelayUrl.size()))
                                   : url.trimmed()),
      _timers(timers),
      _clock([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

MailboxClient::~MailboxClient() {
  // Requests still waiting finish (failed) on the next turn of the event loop.
  close();
}

QString MailboxClient::_base() const {
  return _url.endsWith(QLatin1Char('/')) ? _url.chopped(1) : _url;
}

QString MailboxClient::mailboxIdFor(const QString& pubHex) {
  static const QRegularExpression evenHex(QStringLiteral("^(?:[0-9a-fA-F]{2})*$"));
  // `fromHex` skips characters that are not hex, so without this check a mistyped key would
  // quietly name a different mailbox. The empty text passes, as zero pairs.
  if (!evenHex.match(pubHex).hasMatch()) {
    throw InvalidArgumentError(QStringLiteral("Chave pública inválida para a caixa do relay"));
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView(labels::kMailboxIdLabel.data(),
                              qsizetype(labels::kMailboxIdLabel.size())));
  // The key's bytes are hashed, not its text, so "AB" and "ab" give the same mailbox id.
  hash.addData(QByteArray::fromHex(pubHex.toLatin1()));
  return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> MailboxClient::authQuery(const QString& mailboxId, const QString& pubHex,
                                                const MailboxSigner& signer) const {
  // Calling an empty `std::function` would throw, so a missing signer is treated like one that
  // cannot sign.
  if (!signer) return std::nullopt;
  const QString ts = QString::number(_clock());
  // The signature covers the label, the mailbox id, a colon and the timestamp: for mailbox "ab12"
  // at 5000 the text ends in "ab12:5000". The same `ts` string must go into the query, or the
  // signature would not match what is sent.
  const QString text = QString::fromLatin1(labels::kMailboxAuthLabel.data(),
                                           qsizetype(labels::kMailboxAuthLabel.size())) +
                       mailboxId + QLatin1Char(':') + ts;
  const std::optional<QString> signature = signer(text);
  if (!signature) return std::nullopt;
  // The three values are hex or digits in every honest call; encoding keeps any other from
  // adding parameters.
  return QStringLiteral("pub=") + segment(pubHex) + QStringLiteral("&ts=") + ts +
         QStringLiteral("&sig=") + segment(*signature);
}

// Parameters are taken by value because the coroutine outlives the call expression; references
// could dangle after the first suspension.
QCoro::Task<QList<RelayEnvelope>> MailboxClient::fetchPending(QString mailboxId, QString pubHex,
                                                              MailboxSigner signer) {
  const std::optional<QString> query = authQuery(mailboxId, pubHex, signer);
  if (!query) co_return {};

  HttpRequest request;
  request.url = QUrl(_base() + QStringLiteral("/v2/mailbox/") + segment(mailboxId) +
                     QLatin1Char('?') + *query);
  request.timeout = kMailboxTimeout;
  request.maxBodyBytes = kMaxEnvelopeAnswerBytes;
  // Nothing of `this` is used once a request was awaited: the client may be gone by then.
  QCoro::Task<HttpResponse> sending = _http.send(std::move(request));
  HttpResponse response = co_await sending;
  if (!response.status) {
    logRelay(QStringLiteral("Falha ao consultar caixa: ") + response.error);
    co_return {};
  }
  if (*response.status != 200) co_return {};

  QCoro::Task<EnvelopeBatch> reading =
      readEnvelopeBatch(std::move(response.body), EnvelopeSource::fetchAnswer);
  const EnvelopeBatch batch = co_await reading;
  // For a fetch answer, nullopt here means the text was refused and `error` says why. An answer
  // without an "envelopes" member is not refused: it gives an empty list and no log line.
  if (batch.envelopes) co_return *batch.envelopes;
  logRelay(QStringLiteral("Falha ao consultar caixa: ") + batch.error);
  co_return {};
}

QCoro::Task<DepositStatus> MailboxClient::depositDetailed(QString mailboxId, QString envelope,
                                                          std::optional<QString> token,
                                                          qint64 ttlSeconds) {
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = QUrl(_base() + QStringLiteral("/v2/mailbox/") + segment(mailboxId) +
                     QStringLiteral("/deposit?ttl=") + QString::number(ttlSeconds));
  request.addHeader("Content-Type", "text/plain; charset=utf-8");
  if (token && !token->isEmpty()) request.addHeader("X-Brindamel-Token", token->toUtf8());
  request.body = envelope.toUtf8();
  request.timeout = kMailboxTimeout;
  // Only the status matters; the body is for the log.
  request.maxBodyBytes = kMaxShortAnswerBytes;
  // The status alone decides the outcome. Were a long body to count as no answer, a 413 with a
  // 10000-byte page would come out as `retry` instead of `rejected`.
  request.oversized = OversizedBody::cut;
  // Copied now because the log lines after the await need it, when `this` may no longer exist.
  const QString base = _base();
  QCoro::Task<HttpResponse> sending = _http.send(std::move(request));
  const HttpResponse response = co_await sending;

  if (!response.status) {
    logRelay(QStringLiteral("Falha ao depositar em ") + base + QStringLiteral(": ") +
             response.error);
    co_return DepositStatus::retry;
  }
  const int status = *response.status;
  if (status == 200) co_return DepositStatus::ok;
  logRelay(QStringLiteral("Depósito recusado por ") + base + QStringLiteral(" (") +
           QString::number(status) + QStringLiteral("): ") + logExcerpt(response.body));
  // Only 400 and 413 are final. Anything else but 200, such as 429 or 503, leaves the envelope to
  // be tried again.
  co_return (status == 400 || status == 413) ? DepositStatus::rejected : DepositStatus::retry;
}

QCoro::Task<void> MailboxClient::ack(QStringList ids, QString mailboxId, QString pubHex,
                                     MailboxSigner signer) {
  if (ids.isEmpty()) co_return;
  // While a socket is still opening, `_channel` is set but `_connected` is false, so the ids go
  // over HTTP. The frame needs no signature of its own: the socket's URL already carried one.
  if (_connected && _channel) {
    Json frame = Json::object();
    frame["type"] = "ack";
    frame["ids"] = idsJson(ids);
    _channel->sendTextMessage(toJsonText(frame));
    co_return;
  }
  const std::optional<QString> query = authQuery(mailboxId, pubHex, signer);
  if (!query) co_return;

  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = QUrl(_base() + QStringLiteral("/v2/mailbox/") + segment(mailboxId) +
                     QStringLiteral("/ack?") + *query);
  request.addHeader("Content-Type", "application/json");
  Json body = Json::object();
  body["ids"] = idsJson(ids);
  request.body = toJsonText(body).toUtf8();
  request.timeout = kMailboxTimeout;
  request.maxBodyBytes = kMaxShortAnswerBytes;
  request.oversized = OversizedBody::cut;
  QCoro::Task<HttpResponse> sending = _http.send(std::move(request));
  // The answer is not looked at; waiting only keeps the task unfinished until the exchange is
  // over.
  co_await sending;
}

QCoro::Task<std::optional<bool>> MailboxClient::presence(QString mailboxId, QString token) {
  HttpRequest request;
  request.url = QUrl(_base() + QStringLiteral("/v2/mailbox/") + segment(mailboxId) +
                     QStringLiteral("/presence?t=") + segment(token));
  request.timeout = kPresenceTimeout;
  request.maxBodyBytes = kMaxShortAnswerBytes;
  QCoro::Task<HttpResponse> sending = _http.send(std::move(request));
  const HttpResponse response = co_await sending;
  // An empty optional also differs from 200, so a network failure and a refusal both end here.
  if (response.status != 200) co_return std::nullopt;
  const auto body = parseJsonObject(QString::fromUtf8(response.body));
  if (!body) co_return std::nullopt;
  const Json* online = jsonMember(*body, "online");
  // Only a JSON boolean counts. An "online" of 1 gives nullopt, meaning unknown, rather than being
  // read as true.
  if (online == nullptr || !online->is_boolean()) co_return std::nullopt;
  co_return online->get<bool>();
}

QCoro::Task<std::optional<RelayInfo>> MailboxClient::fetchInfo() {
  HttpRequest request;
  request.url = QUrl(_base() + QStringLiteral("/v2/info"));
  request.timeout = kInfoTimeout;
  request.maxBodyBytes = kMaxInfoAnswerBytes;
  QCoro::Task<HttpResponse> sending = _http.send(std::move(request));
  const HttpResponse response = co_await sending;
  if (response.status != 200) co_return std::nullopt;
  // Any JSON value may come through here; `RelayInfo::fromJson` is what refuses one that is not an
  // object.
  const auto body = parseStrictJson(QString::fromUtf8(response.body));
  if (!body) co_return std::nullopt;
  std::optional<RelayInfo> info = RelayInfo::fromJson(*body);
  if (!info || !info->isBrindamelV2()) co_return std::nullopt;
  co_return info;
}

// The push side stops first, taking its reconnect timer with it, so no new socket is opened once
// the HTTP client is closed.
void MailboxClient::close() {
  unsubscribe();
  _http.close();
}

}  // namespace brindamel
