#include "single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

namespace brindamel::host {
namespace {

const QByteArray kRequest = QByteArrayLiteral("activate\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");
// Anyone of this user can reach the socket; nothing longer than a request is read.
constexpr qint64 kMaxRequest = 64;

}  // namespace

SingleInstance::SingleInstance(const QString& dataFolder, QObject* parent)
    : QObject(parent), _name(serverName(dataFolder)) {
  if (dataFolder.isEmpty() || !QDir().mkpath(dataFolder)) return;
  auto lock = std::make_unique<QLockFile>(QDir(dataFolder).filePath(QStringLiteral("brindamel.lock")));
  // The lock is held for the whole run, however long; only a holder that no longer runs loses it.
  lock->setStaleLockTime(0);
  if (lock->tryLock(0)) {
    _role = Role::primary;
    _lock = std::move(lock);
    return;
  }
  if (lock->error() == QLockFile::LockFailedError) {
    _role = Role::secondary;
    _lock = std::move(lock);
  }
}

SingleInstance::~SingleInstance() {
  _server.close();
  if (_role == Role::primary) _lock->unlock();
}

QString SingleInstance::serverName(const QString& dataFolder) {
  const QByteArray folder = QDir(dataFolder).absolutePath().toUtf8();
  const QString name = QStringLiteral("brindamel-") +
                       QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(24));
#if defined(Q_OS_UNIX)
  // The user's own runtime folder rather than the shared temporary one.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!runtime.isEmpty()) return QDir(runtime).filePath(name);
#endif
  return name;
}

qint64 SingleInstance::runningProcessId() const {
  if (_role != Role::secondary) return 0;
  qint64 pid = 0;
  QString hostName, appName;
  return _lock->getLockInfo(&pid, &hostName, &appName) ? pid : 0;
}

void SingleInstance::listen(std::function<void()> activate) {
  if (_role != Role::primary) return;
  _activate = std::move(activate);
  // A socket left by a process that no longer runs: the lock says none runs on this folder.
  QLocalServer::removeServer(_name);
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
  _server.listen(_name);
}

void SingleInstance::_onConnection() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequest) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine(kMaxRequest);
      if (line == kRequest) {
        socket->write(kAnswer);
        socket->flush();
        if (_activate) _activate();
      }
      socket->disconnectFromServer();
    });
  }
}

bool SingleInstance::activateRunning(int timeoutMs) {
  if (_role != Role::secondary) return false;
  const QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(_name);
    const auto step = [&deadline] { return int(std::clamp<qint64>(deadline.remainingTime(), 1, 2000)); };
    if (socket.waitForConnected(step())) {
      socket.write(kRequest);
      socket.waitForBytesWritten(step());
      while (!socket.canReadLine() && !deadline.hasExpired() && socket.state() == QLocalSocket::ConnectedState) {
        socket.waitForReadyRead(step());
      }
      if (socket.canReadLine() && socket.readLine(kMaxRequest) == kAnswer) return true;
    }
    // The running one may still be starting and not listen yet.
    if (deadline.hasExpired()) return false;
    QThread::msleep(100);
  }
}

}  // namespace brindamel::host
