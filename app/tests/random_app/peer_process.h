// The programs a random run starts beside the application: brindamel-peer programs driven
// without blocking (commands go out at once and their replies come back to a callback on the
// event loop, so that the application in this process keeps running undisturbed while the peers
// act), and the relay. The run watches both: an end it did not ask for, an unclean end of a
// stop it asked for, or a sanitizer's report in a program's log is a fault of the run.
#pragma once

#include "core/strict_json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindamel::testing {

// The first line of `text` that shows a sanitizer's report or a failed assertion.
std::optional<std::string> faultSign(const QByteArray& text);

// A program's log file, read as it grows.
class WatchedLog {
 public:
  explicit WatchedLog(QString path) : _path(std::move(path)) {}
  const QString& path() const { return _path; }
  // The first line with a fault sign among the lines written since the last look.
  std::optional<std::string> newSign();
  // The last `lines` lines, for a failure's report.
  std::string tail(int lines = 40) const;

 private:
  QString _path;
  qint64 _read = 0;
  QByteArray _partial;
};

// What a watched program did wrong: its name, what happened, and its log's tail.
using FaultSink = std::function<void(std::string)>;

class PeerProcess final : public QObject {
 public:
  // `name` names it in failures ("peer 0"); its stderr goes to `dataDir`.log.
  PeerProcess(std::string name, QString program, QString dataDir, QString relayUrl, FaultSink onFault);
  ~PeerProcess() override;

  // Starts the program; `state` is "" until its "ready" event came.
  void start();
  bool running() const { return _process.state() != QProcess::NotRunning; }
  const std::string& state() const { return _state; }
  // Sends a command; `done` gets its reply, or {"ok": false, "error": "parou"} when the
  // program ended first. Commands are answered in order.
  void send(const std::string& name, Json args, std::function<void(Json)> done = {});
  // As send, awaited; {"ok": false, "error": "sem resposta"} after `timeout`.
  QCoro::Task<Json> call(std::string name, Json args = Json::object(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool busy() const { return !_pending.empty(); }
  // Asks the program to stop (it closes its session first); running() turns false once it ended,
  // which must be with exit code 0.
  void stop();
  // Asked to stop and not started again since.
  bool stopping() const { return _stopping; }
  // Ends it at once; a fault unless it had ended.
  void kill(const std::string& why);
  const std::vector<Json>& events() const { return _events; }
  // Each event as it comes.
  std::function<void(const Json&)> onEvent;
  // Reads what its log gained; a fault sign in it is a fault.
  void checkLog();
  qint64 pid() const { return _process.processId(); }
  const std::string& name() const { return _name; }

 private:
  void _read();
  void _ended();

  std::string _name;
  QString _program;
  bool _stopping = false;
  bool _killed = false;
  QString _dataDir;
  QString _relayUrl;
  FaultSink _onFault;
  WatchedLog _log;
  QProcess _process;
  QByteArray _buffer;
  std::string _state;
  std::vector<Json> _events;
  std::map<int, std::function<void(Json)>> _pending;
  int _nextId = 0;
};

// A brindamel-relay on 127.0.0.1 whose stderr goes to `dataDir`.log.
class RelayProcess final : public QObject {
 public:
  RelayProcess(QString dataDir, FaultSink onFault);
  ~RelayProcess() override;
  // Starts it and waits for the port it listens on; false when it did not start.
  bool start();
  const QString& url() const { return _url; }
  bool running() const { return _process.state() != QProcess::NotRunning; }
  void checkLog();
  // Ends it the way its operators do (SIGTERM) and waits for it: it must end with exit code 0
  // and a clean log.
  void stop();

 private:
  void _ended();

  QString _dataDir;
  FaultSink _onFault;
  WatchedLog _log;
  QProcess _process;
  QString _url;
  bool _stopping = false;
};

}  // namespace brindamel::testing
