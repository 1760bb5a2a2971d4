// A D-Bus daemon of the test's own, reached by address; it stops with the object.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace brindamel::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  const QString& address() const { return _address; }
  // A new connection to the bus under `name`; closed when the bus stops.
  QDBusConnection connect(const QString& name);

 private:
  QTemporaryDir _dir;
  QProcess _daemon;
  QString _address;
  QStringList _connections;
};

}  // namespace brindamel::testing
