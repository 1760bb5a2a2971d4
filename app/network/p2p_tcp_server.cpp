#include "network/p2p_tcp_server.h"

#include "network/p2p_tcp_stream.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>

#include <unistd.h>

namespace brindamel {

// One served connection. It counts itself in the server from birth to close(), and releases
// its share of the buffered bytes on close.
class P2PIncomingConnection final : public QObject {
 public:
  P2PIncomingConnection(P2PTcpServer& server, int fd) : QObject(&server), _server(server) {
    _stream = new P2PTcpStream(fd, this);
    _remoteIp = _stream->peerAddress().toString();
    _server._connections.insert(this);
    ++_server._openConnections;
    _timer.setSingleShot(true);
    _timer.callOnTimeout(this, [this] { close(); });
    _timer.start(_server._limits.connectionTimeout);
    connect(_stream, &P2PTcpStream::received, this, &P2PIncomingConnection::_onReceived);
    connect(_stream, &P2PTcpStream::progress, this, &P2PIncomingConnection::_onProgress);
  }

  ~P2PIncomingConnection() override {
    _release();
    _server._connections.remove(this);
  }

  bool isServing() const { return _replying; }

  void close() {
    if (_closed) return;
    _closed = true;
    _timer.stop();
    _stream->close();
    _release();
    deleteLater();
  }

 private:
  void _release() {
    if (_counted) {
      _counted = false;
      --_server._openConnections;
      _server._bufferedBytes -= _buffered;
      _buffered = 0;
      if (_replying && --_server._servingConnections == 0) {
        P2PTcpServer* server = &_server;
        QMetaObject::invokeMethod(server, [server] { emit server->servingEnded(); }, Qt::QueuedConnection);
      }
    }
  }

  void _onReceived(const QByteArray& chunk) {
    if (_closed || _replying) return;
    // Checked before the bytes are kept, on every read, so neither bound is ever passed.
    if (_request.size() + chunk.size() > _server._limits.maxRequestBytes ||
        _server._bufferedBytes + chunk.size() > _server._limits.maxBufferedBytes) {
      close();
      return;
    }
    _request.append(chunk);
    _buffered += chunk.size();
    _server._bufferedBytes += chunk.size();
  }

  void _onProgress() {
    if (_closed) return;
    if (_stream->hasFailed()) {
      close();
    } else if (_replying) {
      if (_stream->bytesToWrite() == 0) close();
    } else if (_stream->readEnded()) {
      _timer.start(_server._limits.serveTimeout);
      _replying = true;
      ++_server._servingConnections;
      // The handler may take the whole server, and this connection with it, before it returns
      // (a packet that makes the service replace its transport): nothing here may be touched
      // then, and the task, left to finish alone, must not call back into freed memory.
      const QPointer<P2PIncomingConnection> self(this);
      auto serving = _server._handler(std::move(_request), _remoteIp);
      if (!self) return;
      QCoro::connect(std::move(serving), this, [this](const QByteArray& reply) { _reply(reply); });
    }
  }

  void _reply(const QByteArray& reply) {
    if (_closed) return;
    _stream->write(reply);
    if (_stream->hasFailed() || _stream->bytesToWrite() == 0) close();
  }

  P2PTcpServer& _server;
  P2PTcpStream* _stream = nullptr;
  QTimer _timer;
  QString _remoteIp;
  QByteArray _request;
  qint64 _buffered = 0;
  bool _counted = true;
  bool _closed = false;
  bool _replying = false;
};

P2PTcpServer::P2PTcpServer(P2PTcpServerLimits limits, Handler handler, QObject* parent)
    : QTcpServer(parent), _limits(limits), _handler(std::move(handler)) {}

P2PTcpServer::~P2PTcpServer() {
  // Connections count themselves down in the server: they go while its counters still exist.
  while (!_connections.isEmpty()) delete *_connections.begin();
}

void P2PTcpServer::closeUnserved() {
  const QSet<P2PIncomingConnection*> connections = _connections;
  for (P2PIncomingConnection* connection : connections) {
    if (!connection->isServing()) connection->close();
  }
}

void P2PTcpServer::incomingConnection(qintptr socketDescriptor) {
  if (_openConnections >= _limits.maxConnections) {
    ::close(static_cast<int>(socketDescriptor));
    return;
  }
  new P2PIncomingConnection(*this, static_cast<int>(socketDescriptor));
}

}  // namespace brindamel
