// Helpers of the relay client tests: a real relay process, a device identity that signs, hand-run
// push timers and bounded waits.
#pragma once

#include "core/brindamel_ffi.h"
#include "network/mailbox_client.h"
#include "network/push_timers.h"

#include <QByteArray>
#include <QProcess>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include <chrono>
#include <ostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace brindamel::testing {

// A brindamel-relay process on 127.0.0.1 with a port the system chose and a fresh data folder.
class RelayProcess {
public:
  explicit RelayProcess(QStringList extraArgs = {});
  ~RelayProcess();

  bool started() const { return !_url.isEmpty(); }
  // "http://127.0.0.1:PORT"
  const QString& url() const { return _url; }
  // Ends the process at once (sockets to it drop).
  void kill();

private:
  QTemporaryDir _dataDir;
  QProcess _process;
  QString _url;
};

// A device key that signs mailbox requests.
struct TestDevice {
  TestDevice();
  QString pubHex;
  QString seedHex;
  QString mailboxId;
  MailboxSigner signer() const;
  // Signs something else than asked: the relay refuses it.
  MailboxSigner wrongSigner() const;
};

// Push timers that fire only when the test says so.
class ManualTimers : public PushTimerSource {
public:
  std::unique_ptr<PushTimer> start(std::chrono::milliseconds interval, Repeat repeat,
                                   std::function<void()> onFire) override;

  // The live timers of that kind, as their intervals in whole seconds.
  QList<int> pending(Repeat repeat) const;
  // Fires the live timer of that kind (exactly one must be live); false when there is none.
  bool fireOnly(Repeat repeat);
  // Fires the live timer of that kind and interval (exactly one must be live).
  bool fireOnly(Repeat repeat, int seconds);
  int liveCount() const { return int(_timers.size()); }

private:
  struct Entry {
    std::chrono::milliseconds interval;
    Repeat repeat;
    std::function<void()> onFire;
  };
  friend class ManualTimer;
  std::map<int, Entry> _timers;
  int _nextId = 0;
};

// An HTTP server on 127.0.0.1 that answers each request with what `answer` gives for its method
// and target ("GET", "/v2/info"), or never answers when that is nullopt (the connection stays
// open and silent). Every answer closes its connection.
class CannedHttpServer {
public:
  struct Answer {
    int status = 200;
    QByteArray body;
  };
  using Responder =
      std::function<std::optional<Answer>(const QByteArray& method, const QByteArray& target)>;

  explicit CannedHttpServer(Responder answer);
  // "http://127.0.0.1:PORT"
  QString url() const;
  int requests() const { return _requests; }

private:
  QTcpServer _server;
  Responder _answer;
  int _requests = 0;
};

// Captures the application's log lines while it lives.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  QStringList lines() const;
};

// Keeps every thread of the global thread pool busy until released, so work handed to a worker
// cannot start meanwhile.
class BusyWorkers {
public:
  BusyWorkers();
  ~BusyWorkers();  // releases them
  void release();

private:
  QSemaphore _gate;
  int _count = 0;
  bool _released = false;
};

// Where a task that was started and not awaited stands: `done` once it ended, with its value.
template <typename T>
struct Outcome {
  bool done = false;
  T value{};
};

// Starts awaiting `task` and records its end in the returned outcome.
template <typename T>
std::shared_ptr<Outcome<T>> track(QCoro::Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  auto run = [](QCoro::Task<T> running, std::shared_ptr<Outcome<T>> out) -> QCoro::Task<void> {
    out->value = co_await running;
    out->done = true;
  };
  run(std::move(task), outcome);
  return outcome;
}

inline std::shared_ptr<Outcome<bool>> track(QCoro::Task<void> task) {
  auto outcome = std::make_shared<Outcome<bool>>();
  auto run = [](QCoro::Task<void> running,
                std::shared_ptr<Outcome<bool>> out) -> QCoro::Task<void> {
    co_await running;
    out->done = out->value = true;
  };
  run(std::move(task), outcome);
  return outcome;
}

// The threads of this process now.
int threadCount();

// Runs the event loop until `condition` holds, at most `timeout`.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Lets posted deletions run, so objects released with deleteLater are gone before a test ends.
void drainDeletions();

}  // namespace brindamel::testing

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
