// A TCP connection over a non-blocking POSIX socket watched by QSocketNotifier. The direct
// transport needs what QTcpSocket cannot do: close only the sending side and keep reading, and
// keep writing after the peer closed its sending side.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace brindamel {

class P2PTcpStream final : public QObject {
  Q_OBJECT

 public:
  // Takes ownership of `fd`, a connected socket (made non-blocking here).
  explicit P2PTcpStream(int fd, QObject* parent = nullptr);
  // Starts a non-blocking connection; nullptr when no socket could be made or the system
  // refused at once. progress() reports when isConnected() or hasFailed() becomes true.
  static std::unique_ptr<P2PTcpStream> connectTo(const QHostAddress& host, quint16 port);
  ~P2PTcpStream() override;

  P2PTcpStream(const P2PTcpStream&) = delete;
  P2PTcpStream& operator=(const P2PTcpStream&) = delete;

  bool isOpen() const { return _fd >= 0; }
  bool isConnected() const { return isOpen() && !_connecting; }
  bool hasFailed() const { return _failed; }
  bool readEnded() const { return _readEnded; }
  qsizetype bytesToWrite() const { return _outgoing.size() - _outgoingOffset; }
  // The remote IPv4 address, or a null address when it cannot be read.
  QHostAddress peerAddress() const;

  // Queues `bytes`; they leave as the socket accepts them. Ignored once closed.
  void write(const QByteArray& bytes);
  // Closes the sending side (the peer reads end of stream) and keeps reading. Call once
  // bytesToWrite() is 0.
  void shutdownWrite();
  // Closes the socket at once; nothing is emitted afterwards.
  void close();
  // Closes the socket and reports a failure through progress(), so that a wait on it ends now.
  void abort();

 signals:
  // Each chunk as it is read.
  void received(const QByteArray& chunk);
  // Connected, failed, flushed or end of stream: the state getters tell which.
  void progress();

 private:
  P2PTcpStream() = default;
  void _watch();
  void _onReadable();
  void _onWritable();
  void _flush();
  void _fail();

  int _fd = -1;
  bool _connecting = false;
  bool _failed = false;
  bool _readEnded = false;
  QByteArray _outgoing;
  qsizetype _outgoingOffset = 0;
  std::unique_ptr<QSocketNotifier> _readNotifier;
  std::unique_ptr<QSocketNotifier> _writeNotifier;
};

// One request and, optionally, its reply on a fresh connection to host:port.
struct TcpExchange {
  enum class Reply { none, untilClosed };
  QHostAddress host;
  quint16 port = 0;
  QByteArray request;
  Reply reply = Reply::none;
  std::chrono::milliseconds connectTimeout{700};
  // Writing the request and reading the reply together, after connecting.
  std::chrono::milliseconds replyTimeout{3000};
  // A reply that grows past this is a failed exchange.
  qsizetype maxReplyBytes = 16 * 1024 * 1024;
  // When given, the exchange fails at once when this object is destroyed, and does not start
  // when it is already gone.
  std::optional<QPointer<QObject>> abortWith;
};

// Connects within connectTimeout, writes the request, and with Reply::untilClosed closes the
// sending side and collects what the peer sends until it closes. The reply bytes (empty with
// Reply::none) or nullopt on any failure: refused, time-out, reset, a reply too large.
QCoro::Task<std::optional<QByteArray>> runTcpExchange(TcpExchange exchange);

}  // namespace brindamel
