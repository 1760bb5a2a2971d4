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
  ~RelayRunner();
  // Set before start(): the file the relay's log (its stderr) is appended to; empty leaves it
  // unread, as a pipe.
  QString logFile;
  // Set before start(): a command the relay runs under (such as `ip netns exec NAME`), and the
  // address it listens on.
  QStringList launcher;
  QString listenHost = QStringLiteral("127.0.0.1");
  // Starts the relay (on the port it had before, after a stop); false when it did not start.
  bool start();
  void kill();
  // Asks the relay to end (SIGTERM) and waits; true when it ended by itself with status 0.
  bool stop();
  // False once the relay ended, whatever ended it.
  bool isRunning() const { return _process.state() != QProcess::NotRunning; }
  // How the relay ended: its exit code, or -1 when a signal ended it.
  int exitCode() const {
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
  }
  qint64 processId() const { return _process.processId(); }
  const QString& url() const { return _url; }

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
