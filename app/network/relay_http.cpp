#include "network/relay_http.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>

#include <memory>

namespace brindamel {

namespace {

struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

}  // namespace

RelayHttp::RelayHttp() {
  _nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

RelayHttp::~RelayHttp() {
  close();
}

void RelayHttp::close() {
  _closed = true;
  // Aborting emits finished, which resumes the waiting coroutine at once; copy the list first,
  // since a resumed request may finish and be deleted meanwhile.
  QList<QPointer<QNetworkReply>> running;
  for (QNetworkReply* reply : _nam.findChildren<QNetworkReply*>()) running.append(reply);
  for (const QPointer<QNetworkReply>& reply : running) {
    if (reply && reply->isRunning()) reply->abort();
  }
}

QCoro::Task<HttpResponse> RelayHttp::send(HttpRequest request) {
  HttpResponse response;
  if (_closed) {
    response.error = QStringLiteral("cliente HTTP fechado");
    co_return response;
  }

  QNetworkRequest http(request.url);
  http.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                    QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : request.headers) http.setRawHeader(name, value);

  std::unique_ptr<QNetworkReply, DeleteLater> reply;
  switch (request.method) {
    case HttpMethod::get: reply.reset(_nam.get(http)); break;
    case HttpMethod::post: reply.reset(_nam.post(http, request.body)); break;
    case HttpMethod::put: reply.reset(_nam.put(http, request.body)); break;
  }

  // Both the timer and the connections below point into this frame; the timer dies with it and
  // the connections are cut before it ends.
  bool timedOut = false;
  QNetworkReply* raw = reply.get();
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, raw, [raw, &timedOut] {
    timedOut = true;
    raw->abort();
  });
  deadline.start(request.timeout);

  // The body is collected as it arrives so that an oversized answer is refused before it is
  // held whole.
  QByteArray body;
  bool tooLarge = false;
  const std::optional<qint64> limit = request.maxBodyBytes;
  auto collect = [raw, &body, &tooLarge, limit] {
    if (tooLarge) return;
    body.append(raw->readAll());
    if (limit && body.size() > *limit) {
      tooLarge = true;
      body.clear();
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
    response.error = QStringLiteral("resposta grande demais");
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
