// The calls service's ICE servers: what a TURN credential answer gives, and for how long it is
// kept, against a one-route HTTP server inside the test.
#include "calls/calls_service.h"

#include <QCoro/QCoroTask>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

// Answers every request with the status and body it holds, and counts the requests.
class CannedHttp final : public QObject {
public:
  CannedHttp() {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          _pending[socket] += socket->readAll();
          if (!_pending[socket].contains("\r\n\r\n")) return;
          ++requests;
          lastRequest = _pending.take(socket);
          socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(_server.serverPort()); }

  int status = 200;
  QByteArray body;
  int requests = 0;
  QByteArray lastRequest;

private:
  QTcpServer _server;
  QHash<QTcpSocket*, QByteArray> _pending;
};

class NoAccountHost final : public CallsHost {
public:
  explicit NoAccountHost(QString relay) : _relay(std::move(relay)) {}
  BrindamelFFI& bridge() override { return BrindamelFFI::instance(); }
  QString accountId() const override { return {}; }
  std::optional<DeviceKeys> deviceKeys() const override { return std::nullopt; }
  std::optional<SignedDeviceList> myDeviceList() const override { return std::nullopt; }
  QString myName() const override { return {}; }
  bool forceRelay() const override { return false; }
  QString defaultRelayUrl() const override { return _relay; }
  std::optional<SignedDeviceList> knownDeviceList(const QString&) override { return std::nullopt; }
  bool isGroupMember(const QString&, const QString&) override { return false; }
  std::optional<VoiceRoomSecret> groupRoom(const QString&) override { return std::nullopt; }
  QString displayName(const QString& account, const QString&) override { return account; }
  QString groupName(const QString&) override { return QStringLiteral("Grupo"); }
  void announceGroupVoice(const QString&) override {}

private:
  QString _relay;
};

const QByteArray kTurn = R"({"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"1:ab","credential":"c"})";

TEST(CallsServiceIce, CredentialsAreKeptForTheirTtlLessTenMinutesWithinBounds) {
  struct Case {
    const char* name;
    QByteArray body;
    qint64 keptSeconds;
  };
  const Case cases[] = {{"3600", R"({"iceServers":[)" + kTurn + R"(],"ttl":3600})", 3000},
                        {"600", R"({"iceServers":[)" + kTurn + R"(],"ttl":600})", 60},
                        {"200000", R"({"iceServers":[)" + kTurn + R"(],"ttl":200000})", 86400},
                        {"sem ttl", R"({"iceServers":[)" + kTurn + R"(]})", 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttp http;
    http.body = c.body;
    qint64 now = 1'000'000'000;
    CallsEnvironment environment;
    environment.nowMs = [&now] { return now; };
    CallsService service(std::make_unique<NoAccountHost>(http.url()), environment);

    const QList<QVariantMap> servers = QCoro::waitFor(service.iceServers());
    ASSERT_EQ(servers.size(), 1);
    EXPECT_EQ(servers[0].value(QStringLiteral("username")).toString(), QStringLiteral("1:ab"));
    EXPECT_TRUE(http.lastRequest.startsWith("POST /v2/media/turn HTTP/1.1"));
    now += c.keptSeconds * 1000 - 1;
    QCoro::waitFor(service.iceServers());
    EXPECT_EQ(http.requests, 1);
    now += 1;
    QCoro::waitFor(service.iceServers());
    EXPECT_EQ(http.requests, 2);
  }
}

TEST(CallsServiceIce, AnUnusableAnswerKeepsTheCacheOrFallsBack) {
  CannedHttp http;
  qint64 now = 1'000'000'000;
  CallsEnvironment environment;
  environment.nowMs = [&now] { return now; };
  CallsService service(std::make_unique<NoAccountHost>(http.url()), environment);

  struct Case {
    const char* name;
    int status;
    QByteArray body;
  };
  const Case unusable[] = {{"404", 404, "{}"},
                           {"lista vazia", 200, R"({"iceServers":[],"ttl":3600})"},
                           {"sem urls", 200, R"({"iceServers":[{"urls":null},3],"ttl":3600})"},
                           {"não é JSON", 200, "<html>"}};
  for (const Case& c : unusable) {
    SCOPED_TRACE(c.name);
    http.status = c.status;
    http.body = c.body;
    EXPECT_EQ(QCoro::waitFor(service.iceServers()), MeshCall::fallbackIceServers());
  }

  http.status = 200;
  http.body = R"({"iceServers":[)" + kTurn + R"(],"ttl":3600})";
  const QList<QVariantMap> good = QCoro::waitFor(service.iceServers());
  ASSERT_EQ(good.size(), 1);
  // Expired, and the relay now answers with nothing usable: the old servers are still used, and
  // the expiry does not move, so the next call asks again.
  now += 3000 * 1000;
  http.body = R"({"iceServers":[],"ttl":3600})";
  const int before = http.requests;
  EXPECT_EQ(QCoro::waitFor(service.iceServers()), good);
  EXPECT_EQ(QCoro::waitFor(service.iceServers()), good);
  EXPECT_EQ(http.requests, before + 2);
}

}  // namespace
}  // namespace brindamel
