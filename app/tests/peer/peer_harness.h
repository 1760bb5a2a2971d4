// Runs relay and peer programs for the end-to-end tests: a brindamel-relay that can be stopped
// and started again on the same port and data folder, and brindamel-peer processes driven by
// their JSON lines.
#pragma once

#include "core/strict_json.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindamel::testing {

// How long a test waits for something that should happen: CI machines run other heavy work beside
// the tests, so this is generous; only a failing test ever waits that long.
inline constexpr std::chrono::seconds kPatience{60};

// Calls `done` until it holds or `timeout` passes, letting the test's own event loop run between
// the calls; true when it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

class RelayRunner {
 public:
  RelayRunner(QString dataDir, QStringList extraArgs = {});
  // Ends the relay as finish() does; what finish() would report goes to stderr.
  ~RelayRunner();
  // Set before start(): the file the relay's log (its stderr) is appended to; empty for
  // "<data folder>.log". A pipe nobody reads would stop the relay once it filled.
  QString logFile;
  // Set before start(): a command the relay runs under (such as `ip netns exec NAME`), and the
  // address it listens on.
  QStringList launcher;
  QString listenHost = QStringLiteral("127.0.0.1");
  // Starts the relay (on the port it had before, after a stop); false when it did not start.
  bool start();
  // Ends the relay at once (SIGKILL), as a crash would: a test's own way to take it away.
  void kill();
  // Asks the relay to end (SIGTERM) and waits; true when it ended by itself with status 0.
  bool stop();
  // The relay's end, checked: asks it to end when it still runs, and describes what went
  // wrong, empty when nothing did: a relay that did not end cleanly when asked, that ended
  // unasked, or whose log holds a sanitizer's report. A relay the test killed is no fault.
  std::string finish();
  // False once the relay ended, whatever ended it.
  bool isRunning() const { return _process.state() != QProcess::NotRunning; }
  // How the relay ended: its exit code, or -1 when a signal ended it.
  int exitCode() const {
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
  }
  qint64 processId() const { return _process.processId(); }
  const QString& url() const { return _url; }
  QString logPath() const { return logFile.isEmpty() ? _dataDir + QStringLiteral(".log") : logFile; }

  // What the relay's database holds: the highest envelope id it has taken in (a fresh deposit
  // is served from memory until then, so the database alone does not show it yet) and how many
  // envelopes it keeps for `mailbox`. Read with the sqlite3 program beside the running relay;
  // nullopt when that could not be done.
  struct Stored {
    qint64 indexedThrough = 0;
    qint64 held = 0;
  };
  std::optional<Stored> stored(const QString& mailbox) const;

 private:
  QString _dataDir;
  QStringList _extraArgs;
  QProcess _process;
  // Started and not yet asked to end: an end now is one nobody asked for.
  bool _watching = false;
  // The first unclean end of a stop(), kept for finish().
  std::string _unclean;
  // How much of the log finish() has read.
  qint64 _logChecked = 0;
  int _port = 0;
  QString _url;
};

class PeerRunner {
 public:
  PeerRunner(QString dataDir, QString relayUrl);
  ~PeerRunner();
  // Set before start(): a command the program runs under (such as `ip netns exec NAME`), and
  // arguments added after the usual ones.
  QStringList launcher;
  QStringList extraArgs;
  // Starts the program and reads its "ready" event; its state, or "" when it did not start.
  QString start();
  // Sends a command and returns its reply (an {"ok": false, "error": "sem resposta"} object
  // when none came in time).
  Json command(const std::string& name, Json args = Json::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every event printed so far, in order.
  const std::vector<Json>& events() const { return _events; }
  // Events named `name` printed so far.
  std::vector<Json> eventsNamed(const std::string& name) const;
  // Sends "stop" and waits for the program to end; true when it said "stopped" and exited 0.
  bool stop();
  void kill();
  // False once the program ended, whatever ended it.
  bool isRunning() const { return _process.state() != QProcess::NotRunning; }
  // How the program ended: its exit code, or -1 when a signal ended it.
  int exitCode() const {
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
  }
  qint64 processId() const { return _process.processId(); }
  // The file the program's log (its stderr) is appended to, across restarts.
  QString logPath() const { return _dataDir + QStringLiteral(".log"); }
  // Reads what the program printed until `condition` holds or time runs out.
  bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  void _readLines();

  QString _dataDir;
  QString _relayUrl;
  QProcess _process;
  QByteArray _buffer;
  std::vector<Json> _events;
  std::vector<Json> _replies;
  int _nextId = 0;
};

}  // namespace brindamel::testing
