// Helpers of the relay client tests: a real relay process, a device identity that signs, hand-run
// push timers and bounded waits.
#pragma once

#include "core/brindamel_ffi.h"
#include "network/mailbox_client.h"
#include "network/push_timers.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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
