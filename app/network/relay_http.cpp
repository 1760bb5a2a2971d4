#include "network/relay_http.h"

#include <QNetworkRequest>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>

namespace brindamel {

namespace {

struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

// The manager of this thread, made when the first client needs it and released (later, from
// the event loop) once no client and no request holds it. Released later because the last
// holder is often a request resumed from inside one of the manager's own replies.
std::shared_ptr<QNetworkAccessManager> sharedManager() {
  thread_local std::weak_ptr<QNetworkAccessManager> current;
  if (std::shared_ptr<QNetworkAccessManager> manager = current.lock()) return manager;
  std::shared_ptr<QNetworkAccessManager> manager(new QNetworkAccessManager, DeleteLater{});
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  current = manager;
  return manager;
}

}  // namespace

RelayHttp::RelayHttp() : _manager(sharedManager()) {}

RelayHttp::~RelayHttp() {
  close();
}

void RelayHttp::close() {
  _closed = true;
  // Aborting emits finished, and the waiting request resumes from the event loop; the reply
  // stays alive until then because the request holds the manager that owns it.
  const QList<QPointer<QNetworkReply>> replies = std::exchange(_replies, {});
  for (const QPointer<QNetworkReply>& reply : replies) {
    if (reply && reply->isRunning()) reply->abort();
  }
}

QCoro::Task<HttpResponse> RelayHttp::send(HttpRequest request) {
  HttpResponse response;
  if (_closed) {
    response.error = QStringLiteral("cliente HTTP fechado");
    co_return response;
  }
  // Declared before the reply, so the reply goes first: the manager owns it.
  const std::shared_ptr<QNetworkAccessManager> manager = _manager;

  QNetworkRequest http(request.url);
  http.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                    QNetworkRequest::ManualRedirectPolicy);
  // The relay protocol has no cookies; on the shared manager one relay's would reach another
  // on the same host.
  http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : request.headers) http.setRawHeader(name, value);

  std::unique_ptr<QNetworkReply, DeleteLater> reply;
  switch (request.method) {
    case HttpMethod::get: reply.reset(manager->get(http)); break;
    case HttpMethod::post: reply.reset(manager->post(http, request.body)); break;
    case HttpMethod::put: reply.reset(manager->put(http, request.body)); break;
  }
  QNetworkReply* raw = reply.get();
  _replies.removeAll(nullptr);
  _replies.append(raw);
  // From here on `this` may be gone whenever the frame resumes: only locals are used.

  // Both the timer and the connections below point into this frame; the timer dies with it and
  // the connections are cut before it ends.
  bool timedOut = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, raw, [raw, &timedOut] {
    timedOut = true;
    raw->abort();
  });
  deadline.start(request.timeout);

  // The body is read as it arrives, never more than one byte past the cap, so an oversized
  // answer is stopped before it is held whole.
  QByteArray body;
  bool tooLarge = false;
  const std::optional<qint64> limit = request.maxBodyBytes;
  auto collect = [raw, &body, &tooLarge, limit] {
    if (tooLarge) return;
    if (!limit) {
      body.append(raw->readAll());
      return;
    }
    body.append(raw->read(*limit - body.size() + 1));
    if (body.size() > *limit) {
      tooLarge = true;
      body.truncate(*limit);
      raw->abort();
    }
  };
  QObject::connect(raw, &QNetworkReply::readyRead, raw, collect);

  if (!raw->isFinished()) {
    QCoro::Task<bool> finished = qCoro(raw).waitForFinished();
    co_await finished;
  }
  deadline.stop();
  QObject::disconnect(raw, &QNetworkReply::readyRead, nullptr, nullptr);
  collect();

  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (tooLarge) {
    response.tooLarge = true;
    if (request.oversized == OversizedBody::cut && status.isValid()) {
      response.status = status.toInt();
      response.body = std::move(body);
    } else {
      response.error = QStringLiteral("resposta grande demais");
    }
  } else if (timedOut) {
    response.error = QStringLiteral("tempo esgotado");
  } else if (raw->error() == QNetworkReply::OperationCanceledError) {
    // Closed while the answer was arriving: a partial body is no answer.
    response.error = QStringLiteral("cliente HTTP fechado");
  } else if (status.isValid()) {
    response.status = status.toInt();
    response.body = std::move(body);
  } else {
    response.error = raw->errorString();
  }
  co_return response;
}

}  // namespace brindamel
