// AccountSyncViewModel: the devices page — the account's devices, both sides of pairing (the
// offer on a device that has the account, the join request on a new one), the recovery phrase
// behind a PIN or a warning, and the replacement of this device's account by a phrase.
#pragma once

#include "services/accounts/account_manager.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QQuickItem>
#include <QVariantList>

#include <functional>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class AccountManager;
class BrindamelService;
class KeyVaultService;

class AccountSyncViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasIdentity READ hasIdentity NOTIFY changed)
  Q_PROPERTY(bool removedRemotely READ removedRemotely NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY changed)
  Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY changed)
  Q_PROPERTY(QString offerText READ offerText NOTIFY changed)
  Q_PROPERTY(bool hasRequest READ hasRequest NOTIFY changed)
  Q_PROPERTY(QString requestName READ requestName NOTIFY changed)
  Q_PROPERTY(QString requestCode READ requestCode NOTIFY changed)
  Q_PROPERTY(bool joining READ joining NOTIFY changed)
  Q_PROPERTY(QString joinCode READ joinCode NOTIFY changed)
  Q_PROPERTY(bool showPhrase READ showPhrase NOTIFY changed)
  Q_PROPERTY(QString phrase READ phrase NOTIFY changed)
  Q_PROPERTY(QString phraseError READ phraseError NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  static constexpr int kMaxDevices = 5;

  explicit AccountSyncViewModel(QObject* parent = nullptr);
  ~AccountSyncViewModel() override;

  bool hasIdentity() const;
  bool removedRemotely() const;
  QVariantList devices() const;
  int deviceCount() const;
  bool canGenerate() const { return deviceCount() < kMaxDevices; }
  QString offerText() const { return _offerText; }
  bool hasRequest() const;
  QString requestName() const;
  QString requestCode() const;
  bool joining() const { return _joining && !_joinCode.isEmpty(); }
  QString joinCode() const { return _joinCode; }
  bool showPhrase() const { return _showPhrase; }
  QString phrase() const { return _phrase; }
  QString phraseError() const { return _phraseError; }
  // Approve, join and restore each run once at a time: a second tap meanwhile does nothing.
  bool busy() const { return _approving || _requesting || _restoring || _authenticating; }

  Q_INVOKABLE void generate();
  Q_INVOKABLE void cancelOffer();
  Q_INVOKABLE void approve();
  Q_INVOKABLE void join(const QString& offer);
  Q_INVOKABLE void cancelJoin();
  Q_INVOKABLE void revoke(const QString& deviceId, const QString& name);
  // Shows the phrase once the shell's check allows it: the PIN (a wrong one counts on the
  // vault's ladder) or, without a PIN, the warning's "Mostrar".
  Q_INVOKABLE void reveal(QQuickItem* context);
  Q_INVOKABLE void restore(const QString& text);
  Q_INVOKABLE void copyText(const QString& text) const;
  Q_INVOKABLE QString clipboardText() const;

  void setAccountManagerForTesting(AccountManager* manager);
  void handlePairingEventForTesting(const QString& event) { _onPairingEvent(event); }
  // Receives the page's notices (text, SnackBars kind) instead of the window's snack bars.
  static void setNoticesForTesting(std::function<void(const QString&, int)> sink);

 signals:
  void changed();
  // A restore succeeded: the page closes.
  void closeRequested();

 private:
  AccountManager& _manager() const;
  BrindamelService* _service() const { return _followed.data(); }
  void _follow();
  void _onPairingEvent(const QString& event);
  void _loadPhrase();
  QCoro::Task<void> _approve();
  QCoro::Task<void> _join(QString offer);
  QCoro::Task<void> _revoke(QString deviceId, QString name);
  QCoro::Task<void> _reveal(QPointer<QQuickItem> context);
  QCoro::Task<void> _restore(QString text);

  QPointer<AccountManager> _managerOverride;
  QPointer<BrindamelService> _followed;
  QList<QMetaObject::Connection> _connections;
  QString _offerText;
  QString _joinCode;
  bool _joining = false;
  bool _showPhrase = false;
  QString _phrase;
  QString _phraseError;
  bool _approving = false;
  bool _requesting = false;
  bool _restoring = false;
  bool _authenticating = false;
};

}  // namespace brindamel
