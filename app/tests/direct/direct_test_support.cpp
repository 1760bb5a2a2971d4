/*
 * Starts the peer program and talks to it through its standard streams, one JSON object per line
 * each way. Its output becomes a list of events that grows as Qt delivers the data, so a test
 * waits by running the event loop and searching that list again. The raw client bypasses Qt and
 * blocks in system calls instead. Log lines of the test process itself collect in one list shared
 * by all tests.
 */
#include "direct_test_support.h"

#include "core/brindamel_ffi.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindamel {

namespace {

void keepLog(QtMsgType, const QMessageLogContext&, const QString& text) {
  capturedLogs() << text;
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// The variable holds both names with a space between, so "x y" gives "y". value() returns an empty
// string when there is no second name.
QString secondNamespace() {
  const QStringList names = QString::fromLocal8Bit(std::getenv(kNetnsEnvironment)).split(u' ');
  return names.value(1);
}

}  // namespace

void captureLogs() { qInstallMessageHandler(keepLog); }

QStringList& capturedLogs() {
  static QStringList logs;
  return logs;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout, and one last test follows the final wait. Each turn runs events for about 10 ms instead
// of spinning the processor.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

TestIdentity testIdentity(char byte) {
  const QString seed(64, QChar::fromLatin1(byte));
  const auto identity = BrindamelFFI::instance().importIdentity(seed);
  // A failed import shows up as a TestIdentity whose three strings are empty.
  if (!identity) return {};
  return {seed, identity->x25519PublicHex, identity->publicId};
}

QString envelopeDigest(const QString& envelope) {
  return QString::fromLatin1(
      QCryptographicHash::hash(envelope.toUtf8(), QCryptographicHash::Sha256).toHex());
}

PeerProcess::PeerProcess(QStringList arguments) : _process(std::make_unique<QProcess>()) {
  const QString peer = QCoreApplication::applicationDirPath() + QStringLiteral("/direct_test_peer");
  _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(_process.get(), &QProcess::readyReadStandardOutput, [this] {
    _buffer.append(_process->readAllStandardOutput());
    qsizetype newline;
    // A read may end in the middle of a line, so the unfinished rest stays in the buffer until its
    // newline arrives. Lines that do not parse are dropped.
    while ((newline = _buffer.indexOf('\n')) >= 0) {
      if (auto event = parseJsonObject(QString::fromUtf8(_buffer.left(newline)))) {
        _events << *event;
      }
      _buffer.remove(0, newline + 1);
    }
  });
  _process->start(QStringLiteral("ip"),
                  QStringList{"netns", "exec", secondNamespace(), peer} + arguments);
}

PeerProcess::~PeerProcess() {
  _process->closeWriteChannel();  // the peer stops at end of input
  if (!_process->waitForFinished(5000)) {
    _process->kill();
    _process->waitForFinished(5000);
  }
}

// Events are never removed, so the search also finds those that came before the call, and asking
// twice for the same name gives the same event unless `match` tells them apart.
std::optional<Json> PeerProcess::waitFor(const std::string& name,
                                         const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds timeout) {
  std::optional<Json> found;
  spinUntil(
      [&] {
        for (const Json& event : _events) {
          if (event.value("event", "") == name && (!match || match(event))) {
            found = event;
            return true;
          }
        }
        // A peer that has ended stops the wait early; the result is then empty, just as after a
        // timeout.
        return _process->state() == QProcess::NotRunning;
      },
      timeout);
  return found;
}

// Looks only at events already received and does not run the event loop, so false can mean that
// the line has not arrived yet.
bool PeerProcess::hasLog(const QString& text) const {
  for (const Json& event : _events) {
    if (event.value("event", "") == "log" &&
        QString::fromStdString(event.value("text", "")).contains(text)) {
      return true;
    }
  }
  return false;
}

// dump() escapes newlines inside strings, so the one added here is the only one and the peer reads
// exactly one command.
void PeerProcess::command(const Json& command) {
  _process->write(QByteArray::fromStdString(command.dump() + "\n"));
}

RawTcpClient::RawTcpClient(const QString& host, quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Set before connect() because on Linux the send timeout bounds that call too.
  const timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  _fd = fd;
}

RawTcpClient::~RawTcpClient() {
  if (_fd >= 0) ::close(_fd);
}

// send() may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL makes
// writing to a closed connection an error rather than a SIGPIPE that would end the test process.
bool RawTcpClient::sendAll(const QByteArray& bytes) {
  qsizetype sent = 0;
  while (_fd >= 0 && sent < bytes.size()) {
    const ssize_t count = ::send(_fd, bytes.constData() + sent,
                                 static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    sent += count;
  }
  return _fd >= 0;
}

// Closes one direction only: the peer sees the end of input, while its answer can still be read.
void RawTcpClient::shutdownWrite() {
  if (_fd >= 0) ::shutdown(_fd, SHUT_WR);
}

// The 10 s bound applies to each recv(), so arriving bytes restart it. A count of 0 is an orderly
// close, and an error other than the timeout is reported as a reset.
QByteArray RawTcpClient::readToEnd(End* end) {
  QByteArray received;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::recv(_fd, buffer, sizeof buffer, 0);
    if (count > 0) {
      received.append(buffer, count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    *end = count == 0                                         ? End::closed
           : (errno == EAGAIN || errno == EWOULDBLOCK)        ? End::timedOut
                                                              : End::reset;
    return received;
  }
}

}  // namespace brindamel
