// One running program per profile. Two programs on the same data folder would both fetch,
// decrypt and store every message and write the same database and session state, which can
// leave sessions that no longer decrypt. The first start holds a lock file in the data folder and
// listens on a local socket named after the folder; a later start finds the lock held, asks the
// running one over that socket to bring its window to the front, and exits. A lock left by a
// process that no longer runs (a crash, a kill) is taken over.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace brindamel::host {

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    primary,    // this process holds the folder
    secondary,  // another running process holds it
    unguarded,  // the folder cannot be locked (not writable): nothing to share it with either
  };

  // Takes the lock of `dataFolder` (made when missing) when no running process holds it.
  explicit SingleInstance(const QString& dataFolder, QObject* parent = nullptr);
  ~SingleInstance() override;

  Role role() const { return _role; }
  // Secondary: the process that holds the folder, or 0 when the lock does not say.
  qint64 runningProcessId() const;

  // Primary: calls `activate` whenever a later start asks for the window.
  void listen(std::function<void()> activate);
  // Secondary: asks the running process to bring its window to the front; true once it took the
  // request. Waits at most `timeoutMs` (the running one may be starting and not listen yet).
  bool activateRunning(int timeoutMs);

  // The local socket's name for a data folder: one per folder and user, short enough for a
  // socket path.
  static QString serverName(const QString& dataFolder);

 private:
  void _onConnection();

  Role _role = Role::unguarded;
  QString _name;
  std::unique_ptr<QLockFile> _lock;
  QLocalServer _server;
  std::function<void()> _activate;
};

}  // namespace brindamel::host
