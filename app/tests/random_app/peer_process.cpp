#include "peer_process.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>

#include <memory>
#include <optional>

namespace brindamel::testing {

PeerProcess::PeerProcess(QString program, QString dataDir, QString relayUrl)
    : _program(std::move(program)), _dataDir(std::move(dataDir)), _relayUrl(std::move(relayUrl)) {
  connect(&_process, &QProcess::readyReadStandardOutput, this, [this] { _read(); });
  connect(&_process, &QProcess::finished, this, [this] { _ended(); });
}

PeerProcess::~PeerProcess() {
  disconnect(&_process, nullptr, this, nullptr);
  kill();
}

void PeerProcess::start() {
  if (running()) return;
  _stopping = false;
  _state.clear();
  _buffer.clear();
  QDir().mkpath(_dataDir);
  _process.setProgram(_program);
  _process.setArguments({QStringLiteral("--data-dir"), _dataDir, QStringLiteral("--relay"), _relayUrl});
  _process.setStandardErrorFile(_dataDir + QStringLiteral(".log"), QIODevice::Append);
  _process.start();
}

void PeerProcess::send(const std::string& name, Json args, std::function<void(Json)> done) {
  if (!running()) {
    if (done) done(Json{{"ok", false}, {"error", "parou"}});
    return;
  }
  const int id = ++_nextId;
  Json line = Json{{"id", id}, {"cmd", name}};
  for (auto it = args.begin(); it != args.end(); ++it) line[it.key()] = it.value();
  _pending[id] = done ? std::move(done) : [](Json) {};
  _process.write(QByteArray::fromStdString(line.dump() + "\n"));
}

QCoro::Task<Json> PeerProcess::call(std::string name, Json args, std::chrono::milliseconds timeout) {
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
  _process.closeWriteChannel();
}

void PeerProcess::kill() {
  if (_process.state() != QProcess::NotRunning) {
    _process.kill();
    _process.waitForFinished(10000);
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
      _events.push_back(std::move(*value));
      continue;
    }
    const auto id = value->find("id");
    if (id == value->end() || !id->is_number_integer()) continue;
    const auto pending = _pending.find(id->get<int>());
    if (pending == _pending.end()) continue;
    std::function<void(Json)> done = std::move(pending->second);
    _pending.erase(pending);
    done(std::move(*value));
  }
}

void PeerProcess::_ended() {
  _read();
  _state.clear();
  // The callbacks may send again; take them all first.
  std::map<int, std::function<void(Json)>> pending = std::exchange(_pending, {});
  for (auto& [id, done] : pending) done(Json{{"ok", false}, {"error", "parou"}});
}

}  // namespace brindamel::testing
