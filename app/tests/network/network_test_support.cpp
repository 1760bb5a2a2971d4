/*
 * Sets up controlled surroundings for network tests and undoes them again, mostly by scope:
 * several helpers take effect in their constructor and are reversed in their destructor. The relay
 * child process reports failure only through an empty URL, so a test has to check started() before
 * using it. Timers are entries in a map that run when a test fires them, while the HTTP responder
 * needs a turning Qt event loop, which waitUntil supplies. Captured log lines and the previous
 * message handler are file-level state shared by all LogCapture objects, so two captures must not
 * overlap.
 */
#include "network_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QMutex>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QThreadPool>

namespace brindamel::testing {

RelayProcess::RelayProcess(QStringList extraArgs) {
  const QString program = qEnvironmentVariable("BRINDAMEL_RELAY");
  // Leaving early keeps _url empty, so started() is false and no process is launched.
  if (program.isEmpty() || !_dataDir.isValid()) return;
  // Port 0 lets the system pick a free port; the real one is read back from the relay's output
  // below.
  QStringList args = {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                      QStringLiteral("--data-dir"), _dataDir.path(), QStringLiteral("--threads"),
                      QStringLiteral("1")};
  args += extraArgs;
  _process.setProgram(program);
  _process.setArguments(args);
  _process.setProcessChannelMode(QProcess::SeparateChannels);
  _process.start();
  if (!_process.waitForStarted(10000)) return;

  static const QRegularExpression line(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
  QByteArray seen;
  // One ten-second budget covers the whole loop: a wait gets only the time that remains, and a
  // relay that exits early ends it with _url still empty.
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
    if (_process.waitForReadyRead(int(deadline.remainingTime()))) {
      seen += _process.readAllStandardOutput();
      const auto match = line.match(QString::fromUtf8(seen));
      if (match.hasMatch()) {
        _url = QStringLiteral("http://127.0.0.1:") + match.captured(1);
        return;
      }
    }
  }
}

// Members go in reverse order after this body, so the process is killed and waited for before
// _dataDir, declared first, removes its folder.
RelayProcess::~RelayProcess() {
  kill();
}

void RelayProcess::kill() {
  if (_process.state() != QProcess::NotRunning) {
    _process.kill();
    _process.waitForFinished(10000);
  }
}

TestDevice::TestDevice() {
  const BrindamelIdentityData identity = BrindamelFFI::instance().generateIdentity();
  pubHex = identity.publicId;
  seedHex = identity.secretSeedHex;
  // Derived from the public key, so pubHex must be set first.
  mailboxId = MailboxClient::mailboxIdFor(pubHex);
}

MailboxSigner TestDevice::signer() const {
  // The seed is captured by value, so the signer still works after its TestDevice is gone.
  return [seed = seedHex](const QString& text) {
    return BrindamelFFI::instance().signMessage(seed, text);
  };
}

MailboxSigner TestDevice::wrongSigner() const {
  return [seed = seedHex](const QString& text) {
    return BrindamelFFI::instance().signMessage(seed, text + QStringLiteral("!"));
  };
}

// The handle a client owns: destroying it cancels the timer by erasing its entry. It holds a plain
// reference, so the ManualTimers must outlive it.
class ManualTimer final : public PushTimer {
public:
  ManualTimer(ManualTimers& owner, int id) : _owner(owner), _id(id) {}
  ~ManualTimer() override { _owner._timers.erase(_id); }

private:
  ManualTimers& _owner;
  int _id;
};

std::unique_ptr<PushTimer> ManualTimers::start(std::chrono::milliseconds interval, Repeat repeat,
                                               std::function<void()> onFire) {
  // Ids are not reused, so a handle destroyed late cannot erase a newer timer's entry.
  const int id = _nextId++;
  _timers[id] = Entry{interval, repeat, std::move(onFire)};
  return std::make_unique<ManualTimer>(*this, id);
}

QList<int> ManualTimers::pending(Repeat repeat) const {
  QList<int> seconds;
  for (const auto& [id, entry] : _timers) {
    if (entry.repeat == repeat) {
      // Truncates: an interval of 1500 ms is listed as 1.
      seconds.append(int(std::chrono::duration_cast<std::chrono::seconds>(entry.interval).count()));
    }
  }
  return seconds;
}

// Counts the matches before running anything, so with none or several nothing fires. Firing does
// not remove the entry; even a one-shot timer stays listed until its handle is destroyed.
bool ManualTimers::fireOnly(Repeat repeat) {
  std::function<void()> fire;
  int found = 0;
  for (auto it = _timers.begin(); it != _timers.end(); ++it) {
    if (it->second.repeat != repeat) continue;
    ++found;
    fire = it->second.onFire;  // a copy: the callback may destroy its own timer
  }
  if (found != 1) return false;
  fire();
  return true;
}

bool ManualTimers::fireOnly(Repeat repeat, int seconds) {
  std::function<void()> fire;
  int found = 0;
  for (const auto& [id, entry] : _timers) {
    if (entry.repeat != repeat ||
        std::chrono::duration_cast<std::chrono::seconds>(entry.interval).count() != seconds) {
      continue;
    }
    ++found;
    fire = entry.onFire;
  }
  if (found != 1) return false;
  fire();
  return true;
}

CannedHttpServer::CannedHttpServer(Responder answer) : _answer(std::move(answer)) {
  _server.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      // One buffer per connection, kept alive by the lambda, because a request may arrive over
      // several readyRead signals.
      auto received = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
        received->append(socket->readAll());
        const qsizetype headEnd = received->indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        static const QRegularExpression lengthLine(
            QStringLiteral("\r\ncontent-length:\\s*(\\d+)"),
            QRegularExpression::CaseInsensitiveOption);
        const auto match = lengthLine.match(QString::fromLatin1(received->left(headEnd)));
        const qsizetype bodyLength = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        // The 4 is the blank line's "\r\n\r\n": with headEnd 100 and a body of 20 bytes, the
        // request is complete at 124.
        if (received->size() < headEnd + 4 + bodyLength) return;
        const QList<QByteArray> requestLine = received->left(received->indexOf("\r\n")).split(' ');
        received->clear();
        // Counted before the answer is chosen, so a request left in silence counts too.
        ++_requests;
        const std::optional<Answer> answer =
            _answer(requestLine.value(0), requestLine.value(1));
        if (!answer) return;  // silent: the connection stays open
        socket->write("HTTP/1.1 " + QByteArray::number(answer->status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(answer->body.size()) + "\r\nConnection: close\r\n\r\n");
        socket->write(answer->body);
        socket->disconnectFromHost();
      });
      // Deferred, since the socket is still emitting its own signal here.
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

QString CannedHttpServer::url() const {
  return QStringLiteral("http://127.0.0.1:") + QString::number(_server.serverPort());
}

namespace {

QMutex capturedMutex;
QStringList captured;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  {
    // Messages can come from several threads. The lock ends before forwarding, so a previous
    // handler that logs again cannot deadlock on it.
    const QMutexLocker lock(&capturedMutex);
    captured.append(text);
  }
  if (previousHandler) previousHandler(type, context, text);
}

}  // namespace

LogCapture::LogCapture() {
  // Held across the installation, so a message from another thread waits until previousHandler is
  // set.
  const QMutexLocker lock(&capturedMutex);
  captured.clear();
  previousHandler = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(previousHandler);
}

QStringList LogCapture::lines() const {
  const QMutexLocker lock(&capturedMutex);
  return captured;
}

BusyWorkers::BusyWorkers() {
  QThreadPool* pool = QThreadPool::globalInstance();
  _count = pool->maxThreadCount();
  QSemaphore started;
  for (int i = 0; i < _count; ++i) {
    pool->start([this, &started] {
      started.release();
      _gate.acquire();
    });
  }
  // Returns once all the jobs are running, when each occupies a pool thread and none is free.
  started.acquire(_count);
}

BusyWorkers::~BusyWorkers() {
  release();
  // The jobs use _gate, so they must end before this object does.
  QThreadPool::globalInstance()->waitForDone();
}

void BusyWorkers::release() {
  if (_released) return;
  _released = true;
  _gate.release(_count);
}

int threadCount() {
  // Linux lists one directory per thread here.
  return int(QDir(QStringLiteral("/proc/self/task"))
                 .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                 .size());
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return QTest::qWaitFor(condition, int(timeout.count()));
}

void drainDeletions() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  // The events run in between may have posted further deletions.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace brindamel::testing
