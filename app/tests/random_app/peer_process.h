// A brindamel-peer program driven without blocking: commands go out at once and their replies
// come back to a callback on the event loop, so that the application in this process keeps
// running undisturbed while the peers act.
#pragma once

#include "core/strict_json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace brindamel::testing {

class PeerProcess final : public QObject {
 public:
  PeerProcess(QString program, QString dataDir, QString relayUrl);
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
  // Asks the program to stop (it closes its session first); running() turns false once it ended.
  void stop();
  // Asked to stop and not started again since.
  bool stopping() const { return _stopping; }
  void kill();
  const std::vector<Json>& events() const { return _events; }

 private:
  void _read();
  void _ended();

  QString _program;
  bool _stopping = false;
  QString _dataDir;
  QString _relayUrl;
  QProcess _process;
  QByteArray _buffer;
  std::string _state;
  std::vector<Json> _events;
  std::map<int, std::function<void(Json)>> _pending;
  int _nextId = 0;
};

}  // namespace brindamel::testing
