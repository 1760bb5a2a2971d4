// Helpers of the namespace tests: the peer process in the second namespace, a blocking raw TCP
// client (used only against that peer, so it never blocks this process's own transport), test
// identities and captured log lines.
#pragma once

#include "core/strict_json.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

// Set by the outer run to "<first namespace> <second namespace>".
inline constexpr const char* kNetnsEnvironment = "BRINDAMEL_DIRECT_NETNS";
inline const QString kHostA = QStringLiteral("10.200.0.1");
inline const QString kHostB = QStringLiteral("10.200.0.2");

// Every log line written by this process since the last clear.
void captureLogs();
QStringList& capturedLogs();

// Runs the event loop until `done()` or `timeout`; true when `done()` held.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

struct TestIdentity {
  QString seed;
  QString key;       // X25519 public, hex: the peer key
  QString deviceId;  // Ed25519 public, hex
};
// The identity of a seed made of `byte` repeated.
TestIdentity testIdentity(char byte);
// SHA-256 of the envelope in lowercase hex, as the service hashes it for acknowledgements.
QString envelopeDigest(const QString& envelope);

// direct_test_peer in the second namespace.
class PeerProcess {
 public:
  explicit PeerProcess(QStringList arguments);
  ~PeerProcess();

  // The first event (at or after `from`) whose "event" is `name` and that `match` accepts.
  std::optional<Json> waitFor(const std::string& name,
                              const std::function<bool(const Json&)>& match = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool hasLog(const QString& text) const;
  void command(const Json& command);
  const QList<Json>& events() const { return _events; }

 private:
  std::unique_ptr<QProcess> _process;
  QList<Json> _events;
  QByteArray _buffer;
};

// A blocking TCP client with 10 s bounds on every call.
class RawTcpClient {
 public:
  enum class End { closed, reset, timedOut };

  RawTcpClient(const QString& host, quint16 port);
  ~RawTcpClient();
  bool isConnected() const { return _fd >= 0; }
  // False when the peer stopped taking bytes (closed or reset).
  bool sendAll(const QByteArray& bytes);
  void shutdownWrite();
  // Everything until the peer closes, resets or the bound passes.
  QByteArray readToEnd(End* end);

 private:
  int _fd = -1;
};

}  // namespace brindamel
