// ActiveSession: what the root view reads of the account manager and its running service, each
// flag announced only when it really changes (so the set-up gate is rebuilt by needsSetup
// alone, not by every change of the service).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class AccountManager;
class BrindamelService;

class ActiveSession final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int generation READ generation NOTIFY generationChanged)
  Q_PROPERTY(bool needsSetup READ needsSetup NOTIFY needsSetupChanged)
  Q_PROPERTY(bool vaultLocked READ vaultLocked NOTIFY vaultLockedChanged)
  Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)

 public:
  static ActiveSession& instance();
  static ActiveSession* create(QQmlEngine*, QJSEngine*) { return &instance(); }
  explicit ActiveSession(AccountManager& manager, QObject* parent = nullptr);

  int generation() const { return _generation; }
  bool needsSetup() const { return _needsSetup; }
  bool vaultLocked() const { return _vaultLocked; }
  bool isReady() const { return _isReady; }

 signals:
  void generationChanged();
  void needsSetupChanged();
  void vaultLockedChanged();
  void isReadyChanged();

 private:
  void _follow();
  void _read();

  AccountManager& _manager;
  QPointer<BrindamelService> _service;
  QMetaObject::Connection _serviceConnection;
  int _generation = -1;
  bool _needsSetup = false;
  bool _vaultLocked = false;
  bool _isReady = false;
};

}  // namespace brindamel
