/*
 * Starts a dbus-daemon on a socket in a temporary directory and hands out named connections to it.
 * The constructor blocks until the daemon prints its address, which every later connection uses.
 */
#include "private_bus.h"

#include <QFile>

namespace brindamel::testing {

PrivateBus::PrivateBus() {
  // A configuration of its own: the session one would start an installed notification server
  // on demand, which a test of "no server" must not get.
  QFile config(_dir.filePath(QStringLiteral("bus.conf")));
  // Each early return leaves the address empty, the sign of failure.
  if (!config.open(QIODevice::WriteOnly)) return;
  config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(_dir.path()).toUtf8());
  config.close();
  _daemon.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
  if (!_daemon.waitForStarted(5000)) return;
  // Output may come in pieces, so this reads on until a whole line is there; five seconds of
  // silence, or the daemon's end, stops it.
  while (!_daemon.canReadLine() && _daemon.waitForReadyRead(5000)) {
  }
  _address = QString::fromUtf8(_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
  // Qt keeps named connections in a global table, so they are removed by name before the daemon
  // goes.
  for (const QString& name : _connections) QDBusConnection::disconnectFromBus(name);
  _daemon.terminate();
  if (!_daemon.waitForFinished(3000)) _daemon.kill();
  _daemon.waitForFinished(3000);
}

QDBusConnection PrivateBus::connect(const QString& name) {
  _connections.append(name);
  return QDBusConnection::connectToBus(_address, name);
}

}  // namespace brindamel::testing
