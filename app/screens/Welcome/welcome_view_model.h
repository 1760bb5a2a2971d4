// WelcomeViewModel: the first steps of a profile without identity — which step shows, whether
// an action runs, the error under the fields, and the three ways in (a new account, a restore
// from the phrase, a temporary identity for joining another device).
#pragma once

#include "services/accounts/account_manager.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace brindamel {

class AccountManager;
class BrindamelService;

class WelcomeViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int step READ step NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool otherAccounts READ otherAccounts NOTIFY changed)
  Q_PROPERTY(QString avatarBase64 READ avatarBase64 WRITE setAvatarBase64 NOTIFY changed)

 public:
  enum Step { Start, Create, Restore, Link };
  Q_ENUM(Step)

  static constexpr int kMaxNameLength = 40;
  static constexpr int kPhraseWords = 32;

  explicit WelcomeViewModel(QObject* parent = nullptr);

  int step() const { return _step; }
  bool busy() const { return _busy; }
  QString error() const { return _error; }
  bool otherAccounts() const;
  QString avatarBase64() const { return _avatarBase64; }
  void setAvatarBase64(const QString& base64);

  Q_INVOKABLE void go(int step);
  Q_INVOKABLE void create(const QString& name);
  Q_INVOKABLE void restore(const QString& phrase, const QString& name);
  // Gives this device a temporary identity, then opens the devices page on `navigator` (taken
  // before the wait: the welcome steps go away as soon as the identity loads).
  Q_INVOKABLE void link(QObject* navigator);
  Q_INVOKABLE void cancelNewAccount();

  // The non-empty pieces of the text split at runs of white space.
  static int wordCount(const QString& text);

  void setAccountManagerForTesting(AccountManager* manager);
  // Replaces pushing the devices page after the link set-up.
  void setOpenDevicesForTesting(std::function<void()> open) { _openDevicesOverride = std::move(open); }

 signals:
  void changed();
  // Why the account that was here went; shown at the bottom of the window.
  void notice(const QString& text);

 private:
  AccountManager& _manager() const;
  void _watchManager();
  void _showRemovalNotice();
  BrindamelService* _service() const;
  // Runs `action` once at a time; a set-up of the profile's identity (`setUp`) runs as one step
  // of the account manager, which a switch asked meanwhile waits for.
  void _run(std::function<QCoro::Task<void>(BrindamelService&)> action, bool setUp);
  static void _openDevices(QPointer<QObject> navigator);

  QPointer<AccountManager> _managerOverride;
  std::function<void()> _openDevicesOverride;
  int _step = Start;
  bool _busy = false;
  QString _error;
  QString _avatarBase64;
};

}  // namespace brindamel
