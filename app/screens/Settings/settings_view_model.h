// SettingsViewModel: the settings page of the active account and of this device — what each
// row reads, the switches and choices handed to the services, and the flows behind the rows:
// the PIN, the backup file, the pending-mail poll, the update check and the emergency actions.
// A flow that needs the user's answer asks through askRequested() and waits for answer().
#pragma once

#include "platform/file_dialogs.h"
#include "services/accounts/account_manager.h"
#include "services/security_service.h"
#include "utils/pending_answers.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

class SettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* security READ security WRITE setSecurity NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
  Q_PROPERTY(QString avatarBase64 READ avatarBase64 NOTIFY changed)
  Q_PROPERTY(QString shortAccountId READ shortAccountId NOTIFY changed)
  Q_PROPERTY(bool hasProfiles READ hasProfiles NOTIFY changed)
  Q_PROPERTY(bool showOnline READ showOnline NOTIFY changed)
  Q_PROPERTY(bool contactsOnly READ contactsOnly NOTIFY changed)
  Q_PROPERTY(bool callsForceRelay READ callsForceRelay NOTIFY changed)
  Q_PROPERTY(bool mailboxEnabled READ mailboxEnabled NOTIFY changed)
  Q_PROPERTY(int disappearingTimer READ disappearingTimer NOTIFY changed)
  Q_PROPERTY(int inactivityPeriod READ inactivityPeriod NOTIFY changed)
  Q_PROPERTY(bool fileBackend READ fileBackend NOTIFY changed)
  // Rises on every change, so that bindings over row() follow.
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  explicit SettingsViewModel(QObject* parent = nullptr);
  ~SettingsViewModel() override;

  QObject* security() const { return _security.data(); }
  void setSecurity(QObject* security);

  QString displayName() const;
  QString avatarBase64() const;
  QString shortAccountId() const;
  bool hasProfiles() const { return !_manager().profiles().empty(); }
  bool showOnline() const;
  bool contactsOnly() const;
  bool callsForceRelay() const;
  bool mailboxEnabled() const;
  int disappearingTimer() const;
  int inactivityPeriod() const;
  bool fileBackend() const;
  int revision() const { return _revision; }

  // One row of the page by its key: {"title", "subtitle", "attention", "visible"}.
  Q_INVOKABLE QVariantMap row(const QString& key) const;

  Q_INVOKABLE void setShowOnline(bool value);
  Q_INVOKABLE void setContactsOnly(bool value);
  Q_INVOKABLE void setCallsForceRelay(bool value);
  Q_INVOKABLE void setMailboxEnabled(bool value);
  Q_INVOKABLE void setDisappearingTimer(int index);
  Q_INVOKABLE void setInactivityPeriod(int index);
  Q_INVOKABLE void pollPending();
  Q_INVOKABLE void checkForUpdates();

  Q_INVOKABLE void exportBackup();
  Q_INVOKABLE void importBackup();
  Q_INVOKABLE void pinRow();
  Q_INVOKABLE void setNewPin();
  Q_INVOKABLE void removeThisAccount();
  Q_INVOKABLE void deleteEverywhere();
  Q_INVOKABLE void wipeEverything();

  // The user's answer to the question `id`; an undefined or null value counts as dismissed.
  Q_INVOKABLE void answer(int id, const QVariant& value);

  // The PIN prompt's error line for a submit, empty when the prompt may close.
  Q_INVOKABLE static QString pinPromptError(const QString& pin, const QString& confirmation, bool confirm);
  // Whether the delete dialog's field enables "Excluir conta".
  Q_INVOKABLE static bool deleteConfirmationMatches(const QString& text);
  // "brindamel-" + the local date (yyyy-MM-dd) + ".qzbackup".
  static QString backupFileName(const QDateTime& localNow);
  static QString shortId(const QString& accountId);
  // The account as the emergency texts name it.
  QString accountLabel() const;
  QString removeMessage() const;

  void setAccountManagerForTesting(AccountManager* manager);
  void setFileDialogsForTesting(FileDialogs* dialogs) { _dialogsOverride = dialogs; }
  void setNowForTesting(std::function<QDateTime()> now) { _now = std::move(now); }
  // Receives the page's notices (text, SnackBars kind) instead of the window's snack bars.
  static void setNoticesForTesting(std::function<void(const QString&, int)> sink);

 signals:
  void changed();
  // kind: "pin" {title, confirm, fileBackend}, "pinAction", "confirm" {title, message,
  // confirmLabel, destructive}, "export", "deleteEverywhere" {label}, "wipe".
  void askRequested(int id, const QString& kind, const QVariantMap& args);
  void answered(int id);
  // The recovery-phrase flow of the shell should run for this page.
  void phraseFlowRequested();
  // A newer version is known: the page opens the update dialog.
  void updateDialogRequested();

 private:
  AccountManager& _manager() const;
  BrindamelService* _service() const { return _followed.data(); }
  void _follow();
  // Shared with the flows that wait on a dialog, so a page that closes meanwhile frees nothing
  // they still use.
  std::shared_ptr<FileDialogs> _dialogs();
  QCoro::Task<QVariant> _ask(QString kind, QVariantMap args = {});
  QCoro::Task<std::optional<QString>> _promptPin(QString title, bool confirm);
  // Outer none: the action stops. Inner none: no PIN is set.
  QCoro::Task<std::optional<std::optional<QString>>> _confirmWithPin();
  QCoro::Task<void> _exportBackup();
  QCoro::Task<void> _importBackup();
  QCoro::Task<void> _pinRow();
  QCoro::Task<void> _setNewPin();
  QCoro::Task<void> _pollPending();
  QCoro::Task<void> _checkForUpdates();
  QCoro::Task<void> _removeThisAccount();
  QCoro::Task<void> _deleteEverywhere();
  QCoro::Task<void> _wipeEverything();

  QPointer<SecurityService> _security;
  QPointer<AccountManager> _managerOverride;
  QPointer<BrindamelService> _followed;
  QMetaObject::Connection _serviceConnection;
  FileDialogs* _dialogsOverride = nullptr;
  std::shared_ptr<FileDialogs> _quickDialogs;
  std::function<QDateTime()> _now;
  PendingAnswers<QVariant> _questions{this};
  int _revision = 0;
};

}  // namespace brindamel
