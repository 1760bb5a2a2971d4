#include "network_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QRegularExpression>
#include <QTest>

namespace brindamel::testing {

RelayProcess::RelayProcess(QStringList extraArgs) {
  const QString program = qEnvironmentVariable("BRINDAMEL_RELAY");
  if (program.isEmpty() || !_dataDir.isValid()) return;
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
  mailboxId = MailboxClient::mailboxIdFor(pubHex);
}

MailboxSigner TestDevice::signer() const {
  return [seed = seedHex](const QString& text) {
    return BrindamelFFI::instance().signMessage(seed, text);
  };
}

MailboxSigner TestDevice::wrongSigner() const {
  return [seed = seedHex](const QString& text) {
    return BrindamelFFI::instance().signMessage(seed, text + QStringLiteral("!"));
  };
}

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
  const int id = _nextId++;
  _timers[id] = Entry{interval, repeat, std::move(onFire)};
  return std::make_unique<ManualTimer>(*this, id);
}

QList<int> ManualTimers::pending(Repeat repeat) const {
  QList<int> seconds;
  for (const auto& [id, entry] : _timers) {
    if (entry.repeat == repeat) {
      seconds.append(int(std::chrono::duration_cast<std::chrono::seconds>(entry.interval).count()));
    }
  }
  return seconds;
}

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

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return QTest::qWaitFor(condition, int(timeout.count()));
}

void drainDeletions() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace brindamel::testing
