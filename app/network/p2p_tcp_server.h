// The direct transport's TCP server: one request per connection, read until the peer closes its
// sending side, then one reply, then close. It bounds what strangers can make it hold.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace brindamel {

class P2PIncomingConnection;

struct P2PTcpServerLimits {
  int maxConnections = 64;
  // More than this on one connection closes it without a reply.
  qint64 maxRequestBytes = 16 * 1024 * 1024;
  // Across all open connections: 64 connections of 16 MiB each would otherwise pin 1 GiB.
  qint64 maxBufferedBytes = 64 * 1024 * 1024;
  // A connection still sending after this is closed without a reply.
  std::chrono::milliseconds connectionTimeout{20000};
  // A request whose reply is not made and written within this is closed without one, so that
  // a handler that never finishes cannot keep a connection's place.
  std::chrono::milliseconds serveTimeout{20000};
};

class P2PTcpServer final : public QTcpServer {
  Q_OBJECT

 public:
  // The reply to one whole request from `remoteIp`; called when the peer ends its sending side.
  using Handler = std::function<QCoro::Task<QByteArray>(QByteArray request, QString remoteIp)>;

  P2PTcpServer(P2PTcpServerLimits limits, Handler handler, QObject* parent = nullptr);
  ~P2PTcpServer() override;

  int openConnections() const { return _openConnections; }
  qint64 bufferedBytes() const { return _bufferedBytes; }
  // Connections whose request was read whole: their reply is being made or written.
  int servingConnections() const { return _servingConnections; }
  // Closes, without a reply, every connection still reading its request.
  void closeUnserved();

 signals:
  // The last connection being served has closed. Always delivered from the event loop, never
  // from inside a closing connection, so a receiver may delete the server.
  void servingEnded();

 protected:
  void incomingConnection(qintptr socketDescriptor) override;

 private:
  friend class P2PIncomingConnection;

  P2PTcpServerLimits _limits;
  Handler _handler;
  QSet<P2PIncomingConnection*> _connections;
  int _openConnections = 0;
  int _servingConnections = 0;
  qint64 _bufferedBytes = 0;
};

}  // namespace brindamel
