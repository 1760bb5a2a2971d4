// RelayHttp: the one HTTP client of a relay client, with a total time-out per request, a cap on
// the size of an answer, and redirects never followed.
//
// A redirect is answered as the status it is: following one would carry a signed query (or a
// deposit token) to whatever address the relay, or anyone between, names.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace brindamel {

enum class HttpMethod { get, post, put };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  void addHeader(QByteArray name, QByteArray value) { headers.append({name, value}); }
  QByteArray body;
  std::chrono::milliseconds timeout{15000};
  // An answer body longer than this is cut off: the request fails as soon as it is known.
  std::optional<qint64> maxBodyBytes;
};

struct HttpResponse {
  // The status the server answered; nullopt when no answer came (network error, time-out,
  // closed client, an answer cut off for its size).
  std::optional<int> status;
  QByteArray body;
  // Why no answer came; empty when one came.
  QString error;
  bool tooLarge = false;
};

class RelayHttp {
public:
  RelayHttp();
  ~RelayHttp();
  RelayHttp(const RelayHttp&) = delete;
  RelayHttp& operator=(const RelayHttp&) = delete;

  // Never throws for network trouble; it comes back in the response. The object must stay
  // alive until the task finishes, or be closed first (close resumes every waiting request).
  QCoro::Task<HttpResponse> send(HttpRequest request);

  // Aborts every request in flight (they finish with an error) and refuses later ones.
  void close();
  bool isClosed() const { return _closed; }

private:
  QNetworkAccessManager _nam;
  bool _closed = false;
};

}  // namespace brindamel
