/*
 * Runs relay and peer programs as child processes and lets a test drive them. A relay is ready
 * once its standard output names the port it listens on; its standard error goes to a log that is
 * searched for sanitizer reports when the test ends. A peer takes one JSON command per line and
 * prints replies and events, which are sorted into two lists. Those lists grow only while a wait
 * pumps the peer's output, so a test sees new events after a command or a pumpUntil(), not by
 * itself. Both runners can be started again on the same data directory.
 */
#include "peer_harness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <utility>

namespace brindamel::testing {

// Polls about every 100 ms, handling Qt events in between so that objects living in the test's
// process make progress. The condition is tried before the deadline is looked at, so it runs at
// least once even with a zero timeout.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(100);
  }
  return true;
}

RelayRunner::RelayRunner(QString dataDir, QStringList extraArgs)
    : _dataDir(std::move(dataDir)), _extraArgs(std::move(extraArgs)) {}

// A destructor can't hand the problem back, so it is printed. After an explicit finish() the same
// problem isn't reported twice, since that call clears what it reported.
RelayRunner::~RelayRunner() {
  const std::string problem = finish();
  if (!problem.empty()) std::fprintf(stderr, "relay: %s\n", problem.c_str());
}

// The port read from the output is kept in _port and passed to --listen on the next start, so a
// relay brought back after kill() or stop() has the URL that peers already hold.
bool RelayRunner::start() {
  const QString program = qEnvironmentVariable("BRINDAMEL_RELAY");
  if (program.isEmpty()) return false;
  QStringList args = {QStringLiteral("--listen"), QStringLiteral("%1:%2").arg(listenHost).arg(_port),
                      QStringLiteral("--data-dir"), _dataDir, QStringLiteral("--threads"),
                      QStringLiteral("1")};
  args += _extraArgs;
  _process.setProgram(program);
  _process.setArguments(args);
  if (!launcher.isEmpty()) {
    // The launcher's first word becomes the program and the rest goes before the real command:
    // {ip, netns, exec, ns} gives "ip netns exec ns <relay> --listen ...".
    _process.setArguments(launcher.mid(1) + QStringList{program} + args);
    _process.setProgram(launcher.first());
  }
  _process.setProcessChannelMode(QProcess::SeparateChannels);
  _process.setStandardErrorFile(logPath(), QIODevice::Append);
  _process.start();
  if (!_process.waitForStarted(10000)) return false;
  // The host is escaped because its dots would otherwise match any character.
  const QRegularExpression line(QStringLiteral("listening on %1:(\\d+)").arg(QRegularExpression::escape(listenHost)));
  QByteArray seen;
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
    if (_process.waitForReadyRead(int(deadline.remainingTime()))) {
      seen += _process.readAllStandardOutput();
      const auto match = line.match(QString::fromUtf8(seen));
      if (match.hasMatch()) {
        _port = match.captured(1).toInt();
        _url = QStringLiteral("http://%1:%2").arg(listenHost).arg(_port);
        // From here on, an exit that neither kill() nor stop() asked for is reported by finish().
        _watching = true;
        return true;
      }
    }
  }
  return false;
}

void RelayRunner::kill() {
  if (_process.state() != QProcess::NotRunning) {
    // Cleared first, so that finish() doesn't take this death for a crash.
    _watching = false;
    _process.kill();
    _process.waitForFinished(10000);
  }
}

// Returns true only for a normal exit with code 0. A failure is also kept in _unclean, first one
// only, so finish() reports it even if the caller ignores the result.
bool RelayRunner::stop() {
  if (_process.state() == QProcess::NotRunning) return false;
  _watching = false;
  _process.terminate();
  if (!_process.waitForFinished(30000)) {
    _process.kill();
    _process.waitForFinished(10000);
    if (_unclean.empty()) _unclean = "não terminou em 30 s depois de SIGTERM";
    return false;
  }
  const bool clean = _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0;
  if (!clean && _unclean.empty()) _unclean = "terminou com código " + std::to_string(exitCode()) + " depois de SIGTERM";
  return clean;
}

std::string RelayRunner::finish() {
  std::string problems;
  const auto add = [&](const std::string& problem) { problems += (problems.empty() ? "" : "; ") + problem; };
  if (_process.state() != QProcess::NotRunning) {
    // The result can be dropped: a bad ending is in _unclean, which is read below.
    stop();
  } else if (_watching) {
    add("terminou sem que o teste pedisse (código " + std::to_string(exitCode()) + ")");
  }
  _watching = false;
  if (!_unclean.empty()) add(std::exchange(_unclean, std::string()));
  // The sanitizers report at the relay's exit, on its stderr: whatever this run of the test
  // appended to the log since the last look.
  QFile log(logPath());
  // The log is appended to across restarts, so reading resumes at the last offset: with 1200 bytes
  // already checked and 300 added, only those 300 are searched and the offset becomes 1500.
  if (log.open(QIODevice::ReadOnly) && log.seek(_logChecked)) {
    static const QRegularExpression report(
        QStringLiteral("ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|ThreadSanitizer"));
    const QByteArray text = log.readAll();
    _logChecked += text.size();
    QStringList found;
    for (const QByteArray& line : text.split('\n')) {
      if (report.match(QString::fromUtf8(line)).hasMatch()) found.append(QString::fromUtf8(line).trimmed());
    }
    if (!found.isEmpty()) {
      add("relatório de sanitizador no log " + logPath().toStdString() + ": " +
          found.mid(0, 5).join(QStringLiteral(" | ")).toStdString());
    }
  }
  return problems;
}

// Returns nullopt when the figures could not be read, which callers must keep apart from a count
// of 0. The mailbox is pasted into the SQL text, hence the check for 64 lowercase hex digits
// first.
std::optional<RelayRunner::Stored> RelayRunner::stored(const QString& mailbox) const {
  static const QRegularExpression mailboxId(QStringLiteral("^[0-9a-f]{64}$"));
  const QString program = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
  if (program.isEmpty() || !mailboxId.match(mailbox).hasMatch()) return std::nullopt;
  // One statement reads one snapshot: both figures come from the same commit.
  const QString query = QStringLiteral("SELECT (SELECT value FROM relay_state WHERE key = 'indexed_through'), "
                                       "(SELECT count(*) FROM envelopes WHERE mailbox = '%1');")
                            .arg(mailbox);
  QProcess sqlite;
  // The options after the user's ~/.sqliterc win over it, so the output is always "N|M".
  sqlite.start(program, {QStringLiteral("-readonly"), QStringLiteral("-batch"), QStringLiteral("-list"),
                         QStringLiteral("-noheader"), QStringLiteral("-separator"), QStringLiteral("|"),
                         QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"),
                         QDir(_dataDir).filePath(QStringLiteral("relay.sqlite")), query});
  if (!sqlite.waitForFinished(30000)) {
    sqlite.kill();
    sqlite.waitForFinished(10000);
    return std::nullopt;
  }
  if (sqlite.exitStatus() != QProcess::NormalExit || sqlite.exitCode() != 0) return std::nullopt;
  const QStringList fields = QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().split(QLatin1Char('|'));
  if (fields.size() != 2) return std::nullopt;
  bool indexedRead = false;
  bool heldRead = false;
  const Stored out{fields[0].toLongLong(&indexedRead), fields[1].toLongLong(&heldRead)};
  // A missing indexed_through row gives NULL, printed as an empty field by default: "|3" has two
  // fields, but the first is no number.
  if (!indexedRead || !heldRead) return std::nullopt;
  return out;
}

PeerRunner::PeerRunner(QString dataDir, QString relayUrl)
    : _dataDir(std::move(dataDir)), _relayUrl(std::move(relayUrl)) {}

PeerRunner::~PeerRunner() { kill(); }

QString PeerRunner::start() {
  // Leftover events would mislead this run: an old "ready" would end the wait below at once, and
  // an old "stopped" would satisfy stop().
  _events.clear();
  _replies.clear();
  _buffer.clear();
  QDir().mkpath(_dataDir);
  _process.setProgram(qEnvironmentVariable("BRINDAMEL_PEER"));
  _process.setArguments(QStringList{QStringLiteral("--data-dir"), _dataDir, QStringLiteral("--relay"), _relayUrl} + extraArgs);
  if (!launcher.isEmpty()) {
    // This must come before setProgram(), as it still reads the peer's own path from
    // _process.program().
    _process.setArguments(launcher.mid(1) + QStringList{_process.program()} + _process.arguments());
    _process.setProgram(launcher.first());
  }
  _process.setStandardErrorFile(logPath(), QIODevice::Append);
  _process.start();
  if (!_process.waitForStarted(10000)) return {};
  if (!pumpUntil([&] { return !eventsNamed("ready").empty(); }, std::chrono::seconds(30))) return {};
  return QString::fromStdString(eventsNamed("ready").front().value("state", std::string()));
}

// Output arrives in arbitrary pieces, so only complete lines are parsed and an unfinished tail
// stays in _buffer for the next read. Lines that aren't valid JSON are dropped.
void PeerRunner::_readLines() {
  _buffer += _process.readAllStandardOutput();
  qsizetype end;
  while ((end = _buffer.indexOf('\n')) >= 0) {
    const QByteArray line = _buffer.left(end);
    _buffer.remove(0, end + 1);
    std::optional<Json> value = parseStrictJson(std::string_view(line.constData(), size_t(line.size())));
    if (!value) continue;
    // Replies carry "ok"; events may carry an "id" of their own (a message's, a notification's).
    if (value->contains("event") && !value->contains("ok")) _events.push_back(std::move(*value));
    else _replies.push_back(std::move(*value));
  }
}

bool PeerRunner::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  _readLines();
  while (!condition()) {
    if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) {
      // A peer that has just ended may have left output unread; one last read lets its final lines
      // count.
      _readLines();
      return condition();
    }
    _process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 10)));
    // An account running in the test's own process keeps working while the peer is waited on.
    QCoreApplication::processEvents();
    _readLines();
  }
  return true;
}

// The keys of args are merged beside "id" and "cmd", so they must not use those two names. Ids
// keep rising, so an older reply still in _replies can't be taken for this one.
Json PeerRunner::command(const std::string& name, Json args, std::chrono::milliseconds timeout) {
  const int id = ++_nextId;
  Json line = Json{{"id", id}, {"cmd", name}};
  for (auto it = args.begin(); it != args.end(); ++it) line[it.key()] = it.value();
  _process.write(QByteArray::fromStdString(line.dump() + "\n"));
  _process.waitForBytesWritten(1000);
  // Returned as it is on a timeout or when the peer ends, so callers can test "ok" without a
  // separate failure path.
  Json reply = Json{{"id", id}, {"ok", false}, {"error", "sem resposta"}};
  pumpUntil([&] {
    for (const Json& r : _replies) {
      if (const auto found = r.find("id"); found != r.end() && found->is_number_integer() && *found == id) {
        reply = r;
        return true;
      }
    }
    return false;
  }, timeout);
  return reply;
}

// Gives copies in order of arrival; events aren't consumed, so counts add up until the next
// start().
std::vector<Json> PeerRunner::eventsNamed(const std::string& name) const {
  std::vector<Json> out;
  for (const Json& e : _events) {
    if (e.value("event", std::string()) == name) out.push_back(e);
  }
  return out;
}

bool PeerRunner::stop() {
  if (_process.state() == QProcess::NotRunning) return false;
  command("stop", Json::object(), std::chrono::seconds(30));
  const bool said = !eventsNamed("stopped").empty();
  _process.closeWriteChannel();
  // The state is checked first because waitForFinished() returns false for a process that has
  // already ended, as it may have while command() was pumping.
  const bool ended = _process.state() == QProcess::NotRunning || _process.waitForFinished(30000);
  return said && ended && _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0;
}

// Ends the peer without the "stop" command. Events already read stay available until start().
void PeerRunner::kill() {
  if (_process.state() != QProcess::NotRunning) {
    _process.kill();
    _process.waitForFinished(10000);
  }
}

}  // namespace brindamel::testing
