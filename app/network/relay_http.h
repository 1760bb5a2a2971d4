// RelayHttp: the HTTP client of a relay client, with a total time-out per request, a cap on the
// size of an answer, and redirects never followed.
//
// A redirect is answered as the status it is: following one would carry a signed query (or a
// deposit token) to whatever address the relay, or anyone between, names.
//
// Every RelayHttp of a thread sends through one shared network manager (one HTTP thread however
// many relays are in use). Each request holds the manager too, so a request still waiting when
// its RelayHttp closes or goes away finishes on the next turn of the event loop instead of dying
// with its reply.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace brindamel {

enum class HttpMethod { get, post, put };

// What a request does with an answer body longer than its cap.
enum class OversizedBody {
  fail,  // no answer: the request fails as soon as the size is known
  cut,   // keep the status and the first maxBodyBytes bytes; the rest is never read
};

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  void addHeader(QByteArray name, QByteArray value) { headers.append({name, value}); }
  QByteArray body;
  std::chrono::milliseconds timeout{15000};
  // No more of an answer body than this is ever held.
  std::optional<qint64> maxBodyBytes;
  OversizedBody oversized = OversizedBody::fail;
};

struct HttpResponse {
  // The status the server answered; nullopt when no answer came (network error, time-out,
  // closed client, an answer refused for its size).
  std::optional<int> status;
  QByteArray body;
  // Why no answer came; empty when one came.
  QString error;
  // The body was longer than the request's cap (cut, or refused with no status).
  bool tooLarge = false;
};

class RelayHttp {
public:
  RelayHttp();
  ~RelayHttp();
  RelayHttp(const RelayHttp&) = delete;
  RelayHttp& operator=(const RelayHttp&) = delete;

  // Never throws for network trouble; it comes back in the response. The task may outlive this
  // object: closing or destroying it makes every waiting request finish with an error on the
  // next turn of the event loop.
  QCoro::Task<HttpResponse> send(HttpRequest request);

  // Aborts every request of this client still in flight (they finish with an error) and refuses
  // later ones. Requests of other clients on the shared manager go on.
  void close();
  bool isClosed() const { return _closed; }

private:
  std::shared_ptr<QNetworkAccessManager> _manager;
  QList<QPointer<QNetworkReply>> _replies;
  bool _closed = false;
};

}  // namespace brindamel
