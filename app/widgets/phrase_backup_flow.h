// PhraseBackupFlow: makes sure the user writes the recovery phrase down. It shows the phrase
// behind the PIN (or a warning when no PIN is set), then asks for a few of its words and marks
// the phrase confirmed when they match. The banner of the conversations tab and the settings
// screen start it; the settings screen also uses its permission step alone.
#pragma once

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#include <QJSEngine>
#include <QList>
#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace brindamel {

class KeyVaultService;
class SecurityService;

class PhraseBackupFlow final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // The account whose phrase is shown.
  struct Account {
    std::function<bool()> hasIdentity;
    std::function<bool()> phraseConfirmed;
    std::function<QString()> phrase;  // may throw; its message ends the flow in red
    std::function<void()> markConfirmed;
  };
  // What the flow runs over; empty fields mean the running account, the process's vault and
  // the system's secure random source.
  struct Dependencies {
    KeyVaultService* vault = nullptr;
    std::optional<Account> account;
    std::function<quint32(quint32 bound)> randomBelow;  // uniform in [0, bound)
    std::function<void(QString text, int kind)> showMessage;  // a SnackBars kind
  };

  static PhraseBackupFlow& instance();
  static PhraseBackupFlow* create(QQmlEngine*, QJSEngine*) { return &instance(); }

  // The words of a phrase: trimmed, split at every run of white space, empty pieces dropped;
  // the words keep their case.
  Q_INVOKABLE static QStringList wordsOf(const QString& phrase);
  // min(3, wordCount) distinct positions drawn uniformly, ascending.
  static QList<int> quizPositions(int wordCount, const std::function<quint32(quint32)>& randomBelow);
  // Every answer, trimmed and lower-cased, equals its word lower-cased.
  static bool quizPasses(const QStringList& words, const QList<int>& positions, const QStringList& answers);

  // The whole flow over the window of `context`; ends silently once `context` is gone.
  QCoro::Task<void> showRecoveryPhraseFlow(QQuickItem* context);
  // May the phrase be shown: the warning's "Mostrar" without a PIN, else a correct PIN (a wrong
  // one counts on the vault's lock-out ladder). `security` may be null: the vault's own PIN
  // flag is the same.
  QCoro::Task<bool> _authenticate(QQuickItem* context, SecurityService* security);
  // The PIN typed (possibly empty), or none when cancelled.
  QCoro::Task<std::optional<QString>> _askPin(QQuickItem* context);
  // True when every asked word matches, false when one does not, none when cancelled.
  QCoro::Task<std::optional<bool>> _quiz(QQuickItem* context, QStringList words);

  // From QML: PhraseBackupFlow.show(item); PhraseBackupFlow.authenticate(item, security)
  // .then(allowed => ...). Without `security`, the one the root view holds is used.
  Q_INVOKABLE QCoro::QmlTask show(QQuickItem* context);
  Q_INVOKABLE QCoro::QmlTask authenticate(QQuickItem* context, QObject* security = nullptr);

  void setDependenciesForTesting(Dependencies dependencies) { _dependencies = std::move(dependencies); }
  // The positions the last quiz asked for.
  QList<int> lastQuizPositionsForTesting() const { return _lastPositions; }

 private:
  PhraseBackupFlow();
  KeyVaultService& _vault() const;
  Account _account() const;
  static SecurityService* _securityFrom(QQuickItem* context);

  void _show(const QString& text, int kind) const;

  Dependencies _dependencies;
  QList<int> _lastPositions;
};

}  // namespace brindamel
