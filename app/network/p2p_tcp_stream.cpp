/*
 * Moves bytes over a non-blocking IPv4 socket and builds a one-shot request/reply exchange on top.
 * A read notifier passes arriving chunks on through received(); writes go straight to the socket,
 * and the write notifier is enabled only while a connection is pending or the socket accepts no
 * more. progress() wakes waiters without saying what changed, so they test the getters again. The
 * exchange is a coroutine over such waits: connect, send, then, if a reply is wanted, end the
 * sending side and read to end of stream.
 */
#include "network/p2p_tcp_stream.h"

#include "core/signal_wait.h"

#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindamel {

namespace {

constexpr qsizetype kReadChunk = 64 * 1024;

}  // namespace

P2PTcpStream::P2PTcpStream(int fd, QObject* parent) : QObject(parent), _fd(fd) {
  const int flags = ::fcntl(_fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
  _watch();
}

std::unique_ptr<P2PTcpStream> P2PTcpStream::connectTo(const QHostAddress& host, quint16 port) {
  bool isIpv4 = false;
  const quint32 ipv4 = host.toIPv4Address(&isIpv4);
  if (!isIpv4) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0 && errno != EINPROGRESS) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<P2PTcpStream> stream(new P2PTcpStream());
  stream->_fd = fd;
  // A connection made at once leaves this false, and no progress() follows for it; waiters must
  // therefore test isConnected() before they wait.
  stream->_connecting = result < 0;
  stream->_watch();
  return stream;
}

P2PTcpStream::~P2PTcpStream() { close(); }

void P2PTcpStream::_watch() {
  _readNotifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
  _writeNotifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Write);
  connect(_readNotifier.get(), &QSocketNotifier::activated, this, &P2PTcpStream::_onReadable);
  connect(_writeNotifier.get(), &QSocketNotifier::activated, this, &P2PTcpStream::_onWritable);
  // While connecting, writability tells that the connection finished (or failed).
  _readNotifier->setEnabled(!_connecting);
  // Off once connected: a socket with room to send is always writable, and the notifier would fire
  // on every turn of the event loop.
  _writeNotifier->setEnabled(_connecting);
}

QHostAddress P2PTcpStream::peerAddress() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (_fd < 0 || ::getpeername(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return {};
  }
  return QHostAddress(ntohl(address.sin_addr.s_addr));
}

void P2PTcpStream::write(const QByteArray& bytes) {
  if (_fd < 0 || bytes.isEmpty()) return;
  _outgoing.append(bytes);
  // Bytes queued while connecting are sent by _onWritable(). A flush that completes here emits no
  // progress(), so callers check bytesToWrite() themselves.
  if (!_connecting) _flush();
}

void P2PTcpStream::shutdownWrite() {
  if (_fd >= 0) ::shutdown(_fd, SHUT_WR);
}

void P2PTcpStream::close() {
  // A notifier may be the sender of the signal being handled: let it go later, never on the
  // spot, and never leave it watching a closed descriptor.
  for (auto* notifier : {&_readNotifier, &_writeNotifier}) {
    if (*notifier) {
      (*notifier)->setEnabled(false);
      (*notifier)->disconnect(this);
      // The unique_ptr is left null, so a second close(), such as the destructor's after abort(),
      // finds nothing to do.
      notifier->release()->deleteLater();
    }
  }
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
  _outgoing.clear();
  _outgoingOffset = 0;
}

void P2PTcpStream::abort() {
  close();
  _failed = true;
  emit progress();
}

// Leaves the descriptor open for the owner to close. The notifiers go off because a socket in
// error stays ready and would fire again and again.
void P2PTcpStream::_fail() {
  _failed = true;
  if (_readNotifier) _readNotifier->setEnabled(false);
  if (_writeNotifier) _writeNotifier->setEnabled(false);
  emit progress();
}

// Reads once per activation; the notifier fires again while data remains, so 150 KiB takes at
// least three reads. Signals are emitted last, since a slot may close the stream.
void P2PTcpStream::_onReadable() {
  if (_fd < 0) return;
  QByteArray chunk(kReadChunk, Qt::Uninitialized);
  const ssize_t count = ::recv(_fd, chunk.data(), static_cast<size_t>(chunk.size()), 0);
  if (count > 0) {
    chunk.truncate(count);
    emit received(chunk);
  } else if (count == 0) {
    _readEnded = true;
    // At end of stream the socket stays readable for good; sending may still go on.
    _readNotifier->setEnabled(false);
    emit progress();
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    _fail();
  }
}

void P2PTcpStream::_onWritable() {
  if (_fd < 0) return;
  if (_connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      _connecting = false;
      _fail();
      return;
    }
    _connecting = false;
    _readNotifier->setEnabled(true);
    _writeNotifier->setEnabled(false);
    emit progress();
    // A slot of progress() may have closed the stream, hence the second look at _fd.
    if (_fd >= 0 && bytesToWrite() > 0) _flush();
    return;
  }
  _flush();
  // After a failure _fail() has already emitted progress().
  if (_fd >= 0 && !_failed && bytesToWrite() == 0) emit progress();
}

// Sends until the queue is empty or the socket is full. If 60 of 100 bytes are accepted, the
// offset becomes 60 and the next send starts there with 40 left; the buffer is cleared only when
// all are sent.
void P2PTcpStream::_flush() {
  while (bytesToWrite() > 0) {
    // MSG_NOSIGNAL: a peer that went away must not end the whole program with SIGPIPE.
    const ssize_t count = ::send(_fd, _outgoing.constData() + _outgoingOffset,
                                 static_cast<size_t>(bytesToWrite()), MSG_NOSIGNAL);
    if (count > 0) {
      _outgoingOffset += count;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      _writeNotifier->setEnabled(true);
      return;
    }
    _fail();
    return;
  }
  _outgoing.clear();
  _outgoingOffset = 0;
  _writeNotifier->setEnabled(false);
}

namespace {

// Waits until `done()` holds, the stream fails or closes, or `timeout` passes; true when
// `done()` holds. The stream must outlive the wait.
template <typename Predicate>
QCoro::Task<bool> waitForStream(P2PTcpStream* stream, Predicate done,
                                std::chrono::milliseconds timeout) {
  // One deadline spans all wake-ups, so unrelated progress() signals do not extend the wait.
  QDeadlineTimer deadline(timeout);
  while (!done()) {
    if (stream->hasFailed() || !stream->isOpen() || deadline.hasExpired()) co_return false;
    const auto left = std::chrono::milliseconds(deadline.remainingTime());
    auto signal = waitForSignal(stream, &P2PTcpStream::progress, left);
    if (!co_await signal && !done()) co_return false;
  }
  co_return true;
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> runTcpExchange(TcpExchange exchange) {
  // The outer optional tells whether an object was given; a null QPointer inside it means that
  // object is already destroyed.
  if (exchange.abortWith && !*exchange.abortWith) co_return std::nullopt;
  const std::unique_ptr<P2PTcpStream> stream =
      P2PTcpStream::connectTo(exchange.host, exchange.port);
  if (!stream) co_return std::nullopt;
  P2PTcpStream* const s = stream.get();
  // The waits below resume on a queued signal, so the stream is not deleted under abort().
  if (exchange.abortWith) {
    QObject::connect(exchange.abortWith->data(), &QObject::destroyed, s, [s] { s->abort(); });
  }
  // Arguments of a coroutine call are kept out of co_await expressions: g++ 12 destroys such
  // temporaries twice.
  const auto connected = [s] { return s->isConnected(); };
  const auto flushed = [s] { return s->bytesToWrite() == 0; };
  const auto ended = [s] { return s->readEnded(); };
  auto connecting = waitForStream(s, connected, exchange.connectTimeout);
  if (!co_await std::move(connecting)) co_return std::nullopt;

  QByteArray reply;
  bool tooLarge = false;
  QObject::connect(s, &P2PTcpStream::received, s, [&](const QByteArray& chunk) {
    // Tested before appending: a reply of exactly maxReplyBytes passes, one byte more aborts.
    if (reply.size() + chunk.size() > exchange.maxReplyBytes) {
      tooLarge = true;
      s->abort();
      return;
    }
    reply.append(chunk);
  });

  // Shared by both waits: of 3000 ms, a write that takes 1000 leaves 2000 for the reply.
  QDeadlineTimer deadline(exchange.replyTimeout);
  const auto left = [&] { return std::chrono::milliseconds(deadline.remainingTime()); };
  s->write(exchange.request);
  auto writing = waitForStream(s, flushed, left());
  if (!co_await std::move(writing)) co_return std::nullopt;
  // An empty array, unlike nullopt, counts as success; it does not show that the peer has read the
  // request.
  if (exchange.reply == TcpExchange::Reply::none) co_return QByteArray();

  // P2PTcpServer calls its handler only at end of stream; without this, both sides would wait
  // until a time-out.
  s->shutdownWrite();
  auto reading = waitForStream(s, ended, left());
  if (!co_await std::move(reading) || tooLarge) co_return std::nullopt;
  co_return reply;
}

}  // namespace brindamel
