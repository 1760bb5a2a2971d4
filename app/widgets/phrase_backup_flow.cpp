#include "widgets/phrase_backup_flow.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/key_vault/key_vault_service.h"
#include "services/security_service.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_runner.h"
#include "widgets/snack_bars.h"

#include <QCoro/QCoroQml>
#include <QPointer>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace brindamel {

PhraseBackupFlow& PhraseBackupFlow::instance() {
  static auto* flow = [] {
    auto* created = new PhraseBackupFlow;
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *flow;
}

PhraseBackupFlow::PhraseBackupFlow() { QCoro::Qml::registerTypes(); }

QStringList PhraseBackupFlow::wordsOf(const QString& phrase) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  return phrase.trimmed().split(spaces, Qt::SkipEmptyParts);
}

QList<int> PhraseBackupFlow::quizPositions(int wordCount, const std::function<quint32(quint32)>& randomBelow) {
  const int wanted = std::min(3, wordCount);
  std::set<int> drawn;
  while (int(drawn.size()) < wanted) drawn.insert(int(randomBelow(quint32(wordCount))));
  return QList<int>(drawn.begin(), drawn.end());
}

bool PhraseBackupFlow::quizPasses(const QStringList& words, const QList<int>& positions, const QStringList& answers) {
  if (answers.size() != positions.size()) return false;
  for (int i = 0; i < positions.size(); ++i) {
    if (positions[i] < 0 || positions[i] >= words.size()) return false;
    if (answers[i].trimmed().toLower() != words[positions[i]].toLower()) return false;
  }
  return true;
}

KeyVaultService& PhraseBackupFlow::_vault() const {
  return _dependencies.vault ? *_dependencies.vault : KeyVaultService::instance();
}

PhraseBackupFlow::Account PhraseBackupFlow::_account() const {
  if (_dependencies.account) return *_dependencies.account;
  // The running service when each step runs: an account switch mid-way finds no account.
  const auto running = [] { return AccountManager::instance().running(); };
  return Account{
      [running] { return running() && running()->identity.has_value(); },
      [running] { return running() && running()->phraseConfirmed; },
      [running] { return running() ? running()->contactCard().getMyRecoveryPhrase() : QString(); },
      [running] {
        if (running()) running()->contactCard().markPhraseConfirmed();
      },
  };
}

SecurityService* PhraseBackupFlow::_securityFrom(QQuickItem* context) {
  // The root view holds the security service in its "security" property.
  for (QObject* item = context; item; item = item->parent()) {
    if (auto* security = qobject_cast<SecurityService*>(item->property("security").value<QObject*>())) return security;
  }
  QQuickItem* root = context && context->window() ? context->window()->contentItem() : nullptr;
  for (QQuickItem* child : root ? root->childItems() : QList<QQuickItem*>{}) {
    if (auto* security = qobject_cast<SecurityService*>(child->property("security").value<QObject*>())) return security;
  }
  return nullptr;
}

QCoro::Task<void> PhraseBackupFlow::showRecoveryPhraseFlow(QQuickItem* context) {
  QPointer<QQuickItem> mounted(context);
  const Account account = _account();
  const bool allowed = co_await _authenticate(context, _securityFrom(context));
  if (!allowed || !mounted) co_return;

  QString phrase;
  try {
    phrase = account.phrase();
  } catch (const std::exception& error) {
    _show(QString::fromUtf8(error.what()), SnackBars::Failure);
    co_return;
  }
  const QStringList words = wordsOf(phrase);
  const bool canConfirm = account.hasIdentity() && !account.phraseConfirmed() && !words.isEmpty();
  QVariantMap properties;
  properties.insert(QStringLiteral("phrase"), phrase);
  properties.insert(QStringLiteral("canConfirm"), canConfirm);
  const QVariant written = co_await DialogRunner::run(context, QStringLiteral("PhraseDialog.qml"), properties);
  if (!mounted || written != QVariant(true)) co_return;

  const std::optional<bool> passed = co_await _quiz(context, words);
  if (!mounted || !passed) co_return;
  if (*passed) {
    account.markConfirmed();
    _show(QStringLiteral("Frase conferida. Guarde o papel em local seguro."), SnackBars::Success);
  } else {
    _show(QStringLiteral("As palavras não conferem. Confira o que anotou e tente de novo."),
                               SnackBars::Failure);
  }
}

QCoro::Task<bool> PhraseBackupFlow::_authenticate(QQuickItem* context, SecurityService* security) {
  QPointer<QQuickItem> mounted(context);
  const bool pinConfigured = security ? security->pinConfigured() : _vault().pinEnabled();
  if (!pinConfigured) {
    co_return co_await confirmDialog(
        context, QStringLiteral("Mostrar a frase?"),
        QStringLiteral("Quem vir estas palavras toma a sua conta para sempre. Confira se ninguém está olhando a "
                       "tela.\n\nDica: defina um PIN em Configurações → Privacidade e segurança para proteger a frase."),
        QStringLiteral("Mostrar"));
  }
  const std::optional<QString> pin = co_await _askPin(context);
  if (!pin || !mounted) co_return false;
  const PinCheck check = co_await _vault().unlockWithPin(*pin);
  if (check == PinCheck::normal) co_return true;
  if (mounted) {
    _show(check == PinCheck::lockedOut
                                   ? QStringLiteral("Muitas tentativas erradas. Aguarde e tente de novo.")
                                   : QStringLiteral("PIN incorreto."),
                               SnackBars::Failure);
  }
  co_return false;
}

QCoro::Task<std::optional<QString>> PhraseBackupFlow::_askPin(QQuickItem* context) {
  const QVariant answer = co_await DialogRunner::run(context, QStringLiteral("PinPromptDialog.qml"), QVariantMap());
  if (answer.typeId() != QMetaType::QString) co_return std::nullopt;
  co_return answer.toString();
}

QCoro::Task<std::optional<bool>> PhraseBackupFlow::_quiz(QQuickItem* context, QStringList words) {
  const auto randomBelow = _dependencies.randomBelow
                               ? _dependencies.randomBelow
                               : std::function<quint32(quint32)>(
                                     [](quint32 bound) { return QRandomGenerator::system()->bounded(bound); });
  const QList<int> positions = quizPositions(int(words.size()), randomBelow);
  _lastPositions = positions;
  QVariantList numbers;
  for (int position : positions) numbers.append(position + 1);
  QVariantMap properties;
  properties.insert(QStringLiteral("positions"), numbers);
  const QVariant answer = co_await DialogRunner::run(context, QStringLiteral("PhraseQuizDialog.qml"), properties);
  if (!answer.isValid() || answer.isNull()) co_return std::nullopt;
  co_return quizPasses(words, positions, answer.toStringList());
}

QCoro::QmlTask PhraseBackupFlow::show(QQuickItem* context) { return showRecoveryPhraseFlow(context); }

QCoro::QmlTask PhraseBackupFlow::authenticate(QQuickItem* context, QObject* security) {
  auto* service = qobject_cast<SecurityService*>(security);
  return _authenticate(context, service ? service : _securityFrom(context));
}

void PhraseBackupFlow::_show(const QString& text, int kind) const {
  if (_dependencies.showMessage) return _dependencies.showMessage(text, kind);
  SnackBars::instance().show(text, kind);
}

}  // namespace brindamel
