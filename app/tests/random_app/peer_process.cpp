/*
 * Runs the peer programs and the relay as child processes and reports what goes wrong with them to
 * a fault sink. A command goes to a peer as one JSON line with an id; _read cuts its output into
 * lines and hands each to onEvent or to the callback waiting under that id, and _ended answers the
 * callbacks still waiting. Standard error goes to a log file, which WatchedLog reads on from where
 * it last stopped. The stopping and killed flags must be set before a program ends, since _ended
 * judges the end by them.
 */
#include "peer_process.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <memory>
#include <optional>

namespace brindamel::testing {
namespace {

// How a program ended, for a failure's text.
std::string howEnded(const QProcess& process) {
  if (process.exitStatus() == QProcess::CrashExit) return "by signal " + std::to_string(process.exitCode());
  return "with exit code " + std::to_string(process.exitCode());
}

}  // namespace

std::optional<std::string> faultSign(const QByteArray& text) {
  static const char* const signs[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                      "LeakSanitizer: detected", "AddressSanitizer:DEADLYSIGNAL",
                                      "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer",
                                      "ThreadSanitizer", "ASSERT: ", "ASSERT failure in", "terminate called"};
  for (const QByteArray& line : text.split('\n')) {
    for (const char* sign : signs) {
      // Searched anywhere in the line, because sanitizers put a process id or a source position
      // before these words.
      if (line.contains(sign)) return line.trimmed().toStdString();
    }
  }
  return std::nullopt;
}

std::optional<std::string> WatchedLog::newSign() {
  QFile file(_path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // A program started again appends to the same file; one that truncated it starts over.
  if (file.size() < _read) _read = 0;
  file.seek(_read);
  // The unfinished line of the last read goes in front, so a sign cut in two by a read is still
  // found whole.
  QByteArray fresh = _partial + file.readAll();
  _read = file.pos();
  const qsizetype end = fresh.lastIndexOf('\n');
  // Only whole lines are searched. From "a\nERR" the part "ERR" is kept for the next call and
  // "a\n" is searched; with no newline at all end is -1, everything is kept and nothing searched.
  _partial = fresh.mid(end + 1);
  fresh.truncate(end + 1);
  return faultSign(fresh);
}

std::string WatchedLog::tail(int lines) const {
  QFile file(_path);
  if (!file.open(QIODevice::ReadOnly)) return "  (no log at " + _path.toStdString() + ")\n";
  // Reads at most the last 64 KiB, so a huge log stays cheap; the first line read may then be cut.
  const qint64 from = std::max<qint64>(0, file.size() - 64 * 1024);
  file.seek(from);
  QList<QByteArray> all = file.readAll().split('\n');
  if (!all.isEmpty() && all.back().isEmpty()) all.removeLast();
  std::string out = "  last lines of " + _path.toStdString() + ":\n";
  for (qsizetype i = std::max<qsizetype>(0, all.size() - lines); i < all.size(); ++i) {
    out += "  | " + all[i].toStdString() + "\n";
  }
  return out;
}

// The log's path is built from the member _dataDir, since the parameter has been moved from; this
// needs _dataDir declared before _log.
PeerProcess::PeerProcess(std::string name, QString program, QString dataDir, QString relayUrl, FaultSink onFault)
    : _name(std::move(name)), _program(std::move(program)), _dataDir(std::move(dataDir)),
      _relayUrl(std::move(relayUrl)), _onFault(std::move(onFault)), _log(_dataDir + QStringLiteral(".log")) {
  connect(&_process, &QProcess::readyReadStandardOutput, this, [this] { _read(); });
  connect(&_process, &QProcess::finished, this, [this] { _ended(); });
}

PeerProcess::~PeerProcess() {
  // Waiting for the killed program would otherwise emit finished and run _ended on an object being
  // destroyed. Callbacks still waiting are dropped unanswered.
  disconnect(&_process, nullptr, this, nullptr);
  if (_process.state() != QProcess::NotRunning) {
    _process.kill();
    _process.waitForFinished(10000);
  }
}

void PeerProcess::start() {
  if (running()) return;
  // The same object is started again after a stop, so what the last program left is cleared.
  // Events and the id counter carry on.
  _stopping = false;
  _killed = false;
  _state.clear();
  _buffer.clear();
  QDir().mkpath(_dataDir);
  _process.setProgram(_program);
  _process.setArguments({QStringLiteral("--data-dir"), _dataDir, QStringLiteral("--relay"), _relayUrl});
  _process.setStandardErrorFile(_log.path(), QIODevice::Append);
  _process.start();
}

void PeerProcess::send(const std::string& name, Json args, std::function<void(Json)> done) {
  if (!running()) {
    // The callback runs before send returns here, so a caller must be ready for that.
    if (done) done(Json{{"ok", false}, {"error", "parou"}});
    return;
  }
  const int id = ++_nextId;
  Json line = Json{{"id", id}, {"cmd", name}};
  // Copied after id and cmd, so args must not use those two names.
  for (auto it = args.begin(); it != args.end(); ++it) line[it.key()] = it.value();
  // A command without a callback gets an empty one, so that busy() counts it until its reply
  // comes.
  _pending[id] = done ? std::move(done) : [](Json) {};
  _process.write(QByteArray::fromStdString(line.dump() + "\n"));
}

QCoro::Task<Json> PeerProcess::call(std::string name, Json args, std::chrono::milliseconds timeout) {
  // Shared with the callback, which stays in _pending after a timeout and may still write here
  // once this coroutine is gone.
  auto reply = std::make_shared<std::optional<Json>>();
  send(name, std::move(args), [reply](Json r) { *reply = std::move(r); });
  QDeadlineTimer deadline(timeout);
  while (!*reply && !deadline.hasExpired()) co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  if (!*reply) co_return Json{{"ok", false}, {"error", "sem resposta"}};
  co_return std::move(**reply);
}

void PeerProcess::stop() {
  if (!running()) return;
  _stopping = true;
  send("stop", Json::object());
  // Qt closes the channel only after the queued "stop" line is written; the program then sees the
  // end of its input.
  _process.closeWriteChannel();
}

void PeerProcess::kill(const std::string& why) {
  // Does nothing for a program that has ended, so it can be called on every peer after a stop.
  if (_process.state() == QProcess::NotRunning) return;
  // Set before the kill, because _ended runs inside the wait below and would report the same end
  // as a second fault.
  _killed = true;
  _onFault(_name + " killed: " + why + "\n" + _log.tail());
  _process.kill();
  _process.waitForFinished(10000);
}

void PeerProcess::checkLog() {
  if (const std::optional<std::string> sign = _log.newSign()) {
    _onFault(_name + " reported: " + *sign + "\n" + _log.tail());
  }
}

void PeerProcess::_read() {
  _buffer += _process.readAllStandardOutput();
  qsizetype end;
  while ((end = _buffer.indexOf('\n')) >= 0) {
    const QByteArray line = _buffer.left(end);
    _buffer.remove(0, end + 1);
    std::optional<Json> value = parseStrictJson(std::string_view(line.constData(), size_t(line.size())));
    if (!value || !value->is_object()) continue;
    if (value->contains("event") && !value->contains("ok")) {
      if (value->value("event", std::string()) == "ready") _state = value->value("state", std::string());
      // Called before the event is moved into _events, which would leave the value empty.
      if (onEvent) onEvent(*value);
      _events.push_back(std::move(*value));
      continue;
    }
    const auto id = value->find("id");
    if (id == value->end() || !id->is_number_integer()) continue;
    const auto pending = _pending.find(id->get<int>());
    if (pending == _pending.end()) continue;
    std::function<void(Json)> done = std::move(pending->second);
    // Taken out before the call, so that busy() no longer counts this command when the callback
    // runs or sends another.
    _pending.erase(pending);
    done(std::move(*value));
  }
}

void PeerProcess::_ended() {
  // Replies written just before the end are still delivered, instead of being answered as "parou"
  // below.
  _read();
  _state.clear();
  const bool clean = _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0;
  if (!_killed) {
    // Nothing restarts a program that ended unasked: the run fails with what it wrote last.
    if (!_stopping) _onFault(_name + " ended without being asked, " + howEnded(_process) + "\n" + _log.tail());
    else if (!clean) _onFault(_name + " ended " + howEnded(_process) + " when asked to stop\n" + _log.tail());
  }
  // Also after a clean exit: a sanitizer may write its report only as the program ends.
  checkLog();
  // The callbacks may send again; take them all first.
  std::map<int, std::function<void(Json)>> pending = std::exchange(_pending, {});
  for (auto& [id, done] : pending) done(Json{{"ok", false}, {"error", "parou"}});
}

RelayProcess::RelayProcess(QString dataDir, FaultSink onFault)
    : _dataDir(std::move(dataDir)), _onFault(std::move(onFault)), _log(_dataDir + QStringLiteral(".log")) {
  connect(&_process, &QProcess::finished, this, [this] { _ended(); });
}

RelayProcess::~RelayProcess() {
  disconnect(&_process, nullptr, this, nullptr);
  if (_process.state() != QProcess::NotRunning) {
    _process.kill();
    _process.waitForFinished(10000);
  }
}

// Blocks the caller for up to 10 s for the program and 30 s for its port. False also when
// BRINDAMEL_RELAY is empty or the relay ends first.
bool RelayProcess::start() {
  const QString program = qEnvironmentVariable("BRINDAMEL_RELAY");
  if (program.isEmpty()) return false;
  QDir().mkpath(_dataDir);
  _process.setProgram(program);
  _process.setArguments({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--data-dir"),
                         _dataDir, QStringLiteral("--threads"), QStringLiteral("1")});
  // Its stdout carries the one line that names its port; its log goes to a file the run reads.
  _process.setStandardErrorFile(_log.path(), QIODevice::Append);
  _process.start();
  if (!_process.waitForStarted(10000)) return false;
  static const QRegularExpression line(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
  QByteArray seen;
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
    // False on a timeout or when the program ended; the loop's condition tells which and stops.
    if (!_process.waitForReadyRead(int(deadline.remainingTime()))) continue;
    seen += _process.readAllStandardOutput();
    const auto match = line.match(QString::fromUtf8(seen));
    if (match.hasMatch()) {
      _url = QStringLiteral("http://127.0.0.1:%1").arg(match.captured(1));
      return true;
    }
  }
  return false;
}

void RelayProcess::checkLog() {
  if (const std::optional<std::string> sign = _log.newSign()) {
    _onFault("the relay reported: " + *sign + "\n" + _log.tail());
  }
}

void RelayProcess::stop() {
  if (_process.state() == QProcess::NotRunning) return;
  _stopping = true;
  _process.terminate();
  // The finished signal comes during this wait, so _ended has judged the exit and read the log
  // when stop returns.
  if (!_process.waitForFinished(60000)) {
    _onFault("the relay did not end within 60 s of SIGTERM\n" + _log.tail());
    // The missed deadline is already reported; without this, _ended would report the kill as
    // another fault.
    disconnect(&_process, nullptr, this, nullptr);
    _process.kill();
    _process.waitForFinished(10000);
  }
}

void RelayProcess::_ended() {
  const bool clean = _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0;
  if (!_stopping) _onFault("the relay ended without being asked, " + howEnded(_process) + "\n" + _log.tail());
  else if (!clean) _onFault("the relay ended " + howEnded(_process) + " on SIGTERM\n" + _log.tail());
  checkLog();
}

}  // namespace brindamel::testing
