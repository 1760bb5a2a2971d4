#include "screens/Settings/settings_view_model.h"

#include "protocol/backup.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/update_service.h"
#include "widgets/snack_bars.h"

#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace brindamel {
namespace {

std::function<void(const QString&, int)>& noticeSink() {
  static std::function<void(const QString&, int)> sink;
  return sink;
}

void show(const QString& text, int kind) {
  if (noticeSink()) {
    noticeSink()(text, kind);
  } else {
    SnackBars::instance().show(text, kind);
  }
}
void notice(const QString& text) { show(text, SnackBars::Neutral); }
void failureNotice(const QString& text) { show(text, SnackBars::Failure); }

QString previewLabel(NotificationPreview preview) {
  switch (preview) {
    case NotificationPreview::full: return QStringLiteral("Nome e mensagem");
    case NotificationPreview::senderOnly: return QStringLiteral("Só o nome");
    case NotificationPreview::hidden: return QStringLiteral("Nada (só \"Nova mensagem\")");
  }
  return {};
}

constexpr std::array<InactivityPeriod, 5> kPeriods = {InactivityPeriod::oneMonth, InactivityPeriod::threeMonths,
                                                      InactivityPeriod::sixMonths, InactivityPeriod::oneYear,
                                                      InactivityPeriod::never};

QVariantMap makeRow(const QString& title, const QString& subtitle, bool attention = false, bool visible = true) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("subtitle"), subtitle},
          {QStringLiteral("attention"), attention},
          {QStringLiteral("visible"), visible}};
}

QVariantMap confirmArgs(const QString& title, const QString& message, const QString& confirmLabel, bool destructive) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("message"), message},
          {QStringLiteral("confirmLabel"), confirmLabel},
          {QStringLiteral("destructive"), destructive}};
}

QVariantMap pinArgs(const QString& title, bool confirm, bool fileBackend) {
  return {{QStringLiteral("title"), title}, {QStringLiteral("confirm"), confirm}, {QStringLiteral("fileBackend"), fileBackend}};
}

const QString kPinCurrent = QStringLiteral("PIN atual");
const QString kPinNew = QStringLiteral("Novo PIN");
const QString kPinFirst = QStringLiteral("Definir PIN de desbloqueio");
const QString kPinConfirm = QStringLiteral("Confirme com o PIN");
const QString kAskPin = QStringLiteral("pin");
const QString kAskPinAction = QStringLiteral("pinAction");
const QString kAskConfirm = QStringLiteral("confirm");
const QString kAskExport = QStringLiteral("export");
const QString kAskDelete = QStringLiteral("deleteEverywhere");
const QString kAskWipe = QStringLiteral("wipe");

}  // namespace

void SettingsViewModel::setNoticesForTesting(std::function<void(const QString&, int)> sink) {
  noticeSink() = std::move(sink);
}

SettingsViewModel::SettingsViewModel(QObject* parent)
    : QObject(parent), _now([] { return QDateTime::currentDateTime(); }) {
  connect(this, &SettingsViewModel::changed, this, [this] { ++_revision; });
  connect(&_manager(), &AccountManager::changed, this, &SettingsViewModel::_follow);
  connect(&UpdateService::instance(), &UpdateService::changed, this, &SettingsViewModel::changed);
  _follow();
}

SettingsViewModel::~SettingsViewModel() = default;

void SettingsViewModel::setSecurity(QObject* security) {
  auto* service = qobject_cast<SecurityService*>(security);
  if (service == _security) return;
  if (_security) disconnect(_security, nullptr, this, nullptr);
  _security = service;
  if (_security) connect(_security, &SecurityService::changed, this, &SettingsViewModel::changed);
  emit changed();
}

void SettingsViewModel::setAccountManagerForTesting(AccountManager* manager) {
  disconnect(&_manager(), &AccountManager::changed, this, &SettingsViewModel::_follow);
  _managerOverride = manager;
  connect(&_manager(), &AccountManager::changed, this, &SettingsViewModel::_follow);
  _follow();
}

AccountManager& SettingsViewModel::_manager() const {
  return _managerOverride ? *_managerOverride : AccountManager::instance();
}

void SettingsViewModel::_follow() {
  BrindamelService* running = _manager().running();
  if (running != _followed) {
    disconnect(_serviceConnection);
    _followed = running;
    if (running) _serviceConnection = connect(running, &BrindamelService::changed, this, &SettingsViewModel::changed);
  }
  emit changed();
}

std::shared_ptr<FileDialogs> SettingsViewModel::_dialogs() {
  // A test's dialogs belong to the test.
  if (_dialogsOverride) return std::shared_ptr<FileDialogs>(std::shared_ptr<FileDialogs>(), _dialogsOverride);
  if (!_quickDialogs) {
    auto* item = qobject_cast<QQuickItem*>(parent());
    _quickDialogs = std::make_shared<QuickFileDialogs>(qmlEngine(this), item ? item->window() : nullptr);
  }
  return _quickDialogs;
}

// --- What the rows read ---

QString SettingsViewModel::displayName() const { return _service() ? _service()->username : QString(); }

QString SettingsViewModel::avatarBase64() const {
  return _service() ? _service()->avatarBase64.value_or(QString()) : QString();
}

QString SettingsViewModel::shortId(const QString& accountId) {
  if (accountId.size() <= 20) return accountId;
  return accountId.left(8) + QStringLiteral(" … ") + accountId.right(8);
}

QString SettingsViewModel::shortAccountId() const { return shortId(_service() ? _service()->accountKey() : QString()); }

bool SettingsViewModel::showOnline() const { return _service() && _service()->showOnline; }
bool SettingsViewModel::contactsOnly() const { return _service() && _service()->contactsOnly; }
bool SettingsViewModel::callsForceRelay() const { return _service() && _service()->callsForceRelay; }
bool SettingsViewModel::mailboxEnabled() const { return _service() && _service()->mailboxEnabled; }

int SettingsViewModel::disappearingTimer() const {
  return _security ? static_cast<int>(_security->disappearingTimer()) : 0;
}

int SettingsViewModel::inactivityPeriod() const {
  return _security ? static_cast<int>(_security->inactivityPeriod()) : static_cast<int>(InactivityPeriod::sixMonths);
}

bool SettingsViewModel::fileBackend() const {
  BrindamelService* service = _service();
  return service && service->vault().backend() == KeyBackend::file;
}

QVariantMap SettingsViewModel::row(const QString& key) const {
  BrindamelService* service = _followed.data();
  const int devices = service ? static_cast<int>(service->myDevices().size()) : 0;
  if (key == QLatin1String("devices")) {
    return makeRow(QStringLiteral("Aparelhos"), devices < 2 ? QStringLiteral("Só este aparelho · vincular outro")
                                                            : QString::number(devices) + QStringLiteral(" aparelhos nesta conta"));
  }
  if (key == QLatin1String("phrase")) {
    const bool pending = service && service->identity && !service->phraseConfirmed;
    return makeRow(QStringLiteral("Frase de recuperação"),
                   pending ? QStringLiteral("Ainda não conferida · anote agora")
                           : QStringLiteral("32 palavras que restauram a conta em qualquer aparelho"),
                   pending);
  }
  if (key == QLatin1String("export")) {
    return makeRow(QStringLiteral("Exportar backup"), QStringLiteral("Contatos, grupos e conversas, cifrados com a sua frase"));
  }
  if (key == QLatin1String("import")) {
    return makeRow(QStringLiteral("Importar backup"),
                   QStringLiteral("Junta um arquivo .qzbackup desta conta ao que já existe"));
  }
  if (key == QLatin1String("keystore")) {
    return makeRow(QStringLiteral("Chaveiro do sistema indisponível"),
                   QStringLiteral("Suas chaves estão protegidas só por um arquivo. Defina um PIN."), true,
                   _security && _security->keysProtectedOnlyByFile());
  }
  if (key == QLatin1String("blocked")) {
    const int blocked = service ? static_cast<int>(service->requests().blockedAccounts().size()) : 0;
    return makeRow(QStringLiteral("Pessoas bloqueadas"),
                   blocked == 0   ? QStringLiteral("Ninguém")
                   : blocked == 1 ? QStringLiteral("1 pessoa")
                                  : QString::number(blocked) + QStringLiteral(" pessoas"));
  }
  if (key == QLatin1String("pin")) {
    const bool on = service && service->vault().pinEnabled();
    return makeRow(QStringLiteral("PIN"), on ? QStringLiteral("Ativado") : QStringLiteral("Desativado · proteja o app com um PIN"));
  }
  if (key == QLatin1String("timer")) {
    return makeRow(QStringLiteral("Mensagens temporárias"),
                   label(_security ? _security->disappearingTimer() : DisappearingTimer::off));
  }
  if (key == QLatin1String("inactivity")) {
    return makeRow(QStringLiteral("Apagar conta por inatividade"),
                   QStringLiteral("Depois de ") + label(kPeriods[inactivityPeriod()]) + QStringLiteral(" sem abrir o app"));
  }
  if (key == QLatin1String("notifications")) {
    const bool on = !service || service->notificationsEnabled;
    return makeRow(QStringLiteral("Notificações"),
                   on ? previewLabel(service ? service->notificationPreview : NotificationPreview::senderOnly) +
                            QStringLiteral(" · contatos, grupos, chamadas e mais")
                      : QStringLiteral("Desligadas nesta conta"));
  }
  if (key == QLatin1String("relays")) {
    const bool offline = service && service->relayOffline();
    const int relays = service ? static_cast<int>(service->relay().myRelays().size()) : 0;
    return makeRow(QStringLiteral("Relays deste aparelho"),
                   offline        ? QStringLiteral("Sem conexão")
                   : relays == 1 ? QStringLiteral("Conectado · 1 relay")
                                  : QStringLiteral("Conectado · ") + QString::number(relays) + QStringLiteral(" relays"),
                   offline);
  }
  if (key == QLatin1String("poll")) {
    return makeRow(QStringLiteral("Buscar mensagens pendentes"),
                   QStringLiteral("Normalmente chegam sozinhas; use se algo parecer atrasado"));
  }
  if (key == QLatin1String("update")) {
    const UpdateService& updates = UpdateService::instance();
    return makeRow(QStringLiteral("Brindamel ") + updates.currentVersion(),
                   updates.hasUpdate() ? QStringLiteral("Versão ") + updates.version() +
                                             QStringLiteral(" disponível · toque para atualizar")
                                       : QStringLiteral("Procurar atualização"),
                   updates.hasUpdate());
  }
  if (key == QLatin1String("remove")) {
    const bool only = devices < 2;
    return makeRow(QStringLiteral("Remover esta conta deste aparelho"),
                   only ? QStringLiteral("Apaga daqui as conversas e as chaves desta conta")
                        : QStringLiteral("Os seus outros aparelhos e os contatos ficam sabendo; a conta continua neles"));
  }
  if (key == QLatin1String("deleteEverywhere")) {
    return makeRow(QStringLiteral("Excluir conta em todos os aparelhos"),
                   QStringLiteral("Some dos seus aparelhos, e os contatos apagam as conversas com você"));
  }
  if (key == QLatin1String("wipe")) {
    return makeRow(QStringLiteral("Apagar tudo agora"),
                   QStringLiteral("Todas as contas deste aparelho, com conversas e chaves. Uma conta nova é criada."));
  }
  return {};
}

// --- Switches and choices ---

void SettingsViewModel::setShowOnline(bool value) {
  if (_service()) QCoro::connect(_service()->relay().setShowOnline(value), this, [] {});
}

void SettingsViewModel::setContactsOnly(bool value) {
  if (_service()) _service()->requests().setContactsOnly(value);
}

void SettingsViewModel::setCallsForceRelay(bool value) {
  if (_service()) QCoro::connect(_service()->setCallsForceRelay(value), this, [] {});
}

void SettingsViewModel::setMailboxEnabled(bool value) {
  if (_service()) _service()->relay().updateMailboxSettings(value);
}

void SettingsViewModel::setDisappearingTimer(int index) {
  if (!_security || index < 0 || index >= static_cast<int>(kDisappearingTimers.size())) return;
  _security->setDisappearingTimer(kDisappearingTimers[index]);
}

void SettingsViewModel::setInactivityPeriod(int index) {
  if (!_security || index < 0 || index >= static_cast<int>(kPeriods.size())) return;
  _security->setInactivityPeriod(kPeriods[index]);
}

void SettingsViewModel::pollPending() { QCoro::connect(_pollPending(), this, [] {}); }

QCoro::Task<void> SettingsViewModel::_pollPending() {
  QPointer<SettingsViewModel> self(this);
  QPointer<BrindamelService> service = _service();
  int handled = 0;
  try {
    if (service) handled = co_await service->relay().pollPendingMailboxMessages();
  } catch (const std::exception&) {
    handled = 0;
  }
  if (!self) co_return;
  notice(handled < 1 ? QStringLiteral("Nada pendente.")
                     : QString::number(handled) + QStringLiteral(" mensagem(ns) recebida(s)."));
}

void SettingsViewModel::checkForUpdates() { QCoro::connect(_checkForUpdates(), this, [] {}); }

QCoro::Task<void> SettingsViewModel::_checkForUpdates() {
  QPointer<SettingsViewModel> self(this);
  notice(QStringLiteral("Procurando atualização…"));
  const std::optional<UpdateInfo> found = co_await UpdateService::instance().checkForUpdates(/*silent=*/false);
  if (!self) co_return;
  if (found) {
    emit updateDialogRequested();
  } else if (UpdateService::instance().lastCheckFailed()) {
    notice(QStringLiteral("Não deu para procurar atualização agora. Veja a página de downloads."));
  } else {
    notice(QStringLiteral("Você já está na versão mais recente."));
  }
}

// --- Questions to the page ---

void SettingsViewModel::answer(int id, const QVariant& value) {
  if (_questions.answer(id, value)) emit answered(id);
}

// A page that closes with the question open ends it as dismissed: every flow below stops at an
// invalid answer and at a gone page alike.
QCoro::Task<QVariant> SettingsViewModel::_ask(QString kind, QVariantMap args) {
  QPointer<SettingsViewModel> self(this);
  const int id = _questions.ask();
  emit askRequested(id, kind, args);
  if (!self) co_return QVariant();
  const std::optional<QVariant> answer = co_await _questions.wait(id);
  co_return answer.value_or(QVariant());
}

QString SettingsViewModel::pinPromptError(const QString& pin, const QString& confirmation, bool confirm) {
  if (!KeyVaultService::isValidPin(pin)) return QStringLiteral("Use de 4 a 8 dígitos.");
  if (confirm && confirmation != pin) return QStringLiteral("Os PINs não conferem.");
  return {};
}

QCoro::Task<std::optional<QString>> SettingsViewModel::_promptPin(QString title, bool confirm) {
  const QVariantMap args = pinArgs(title, confirm, fileBackend());
  const QVariant pin = co_await _ask(kAskPin, args);
  // The prompt closes only with a PIN that passed pinPromptError; anything else is a dismissal.
  if (!pin.isValid() || pin.isNull() || !pinPromptError(pin.toString(), pin.toString(), false).isEmpty()) {
    co_return std::nullopt;
  }
  co_return pin.toString();
}

// --- PIN ---

void SettingsViewModel::pinRow() { QCoro::connect(_pinRow(), this, [] {}); }
void SettingsViewModel::setNewPin() { QCoro::connect(_setNewPin(), this, [] {}); }

QCoro::Task<void> SettingsViewModel::_pinRow() {
  QPointer<SettingsViewModel> self(this);
  QPointer<SecurityService> security = _security;
  if (!security) co_return;
  if (!security->pinConfigured()) {
    co_await _setNewPin();
    co_return;
  }
  const QVariant choice = co_await _ask(kAskPinAction);
  if (!self || !choice.isValid() || choice.isNull()) co_return;
  const bool change = choice.toInt() == 0;
  const std::optional<QString> current = co_await _promptPin(kPinCurrent, false);
  if (!self || !current) co_return;
  try {
    if (change) {
      const std::optional<QString> next = co_await _promptPin(kPinNew, true);
      if (!self || !next || !security) co_return;
      co_await security->setPin(*next, *current);
      if (self) notice(QStringLiteral("PIN alterado."));
    } else {
      co_await security->removePin(*current);
      if (self) notice(QStringLiteral("PIN removido."));
    }
  } catch (const std::exception& error) {
    if (self) failureNotice(QString::fromUtf8(error.what()));
  }
}

QCoro::Task<void> SettingsViewModel::_setNewPin() {
  QPointer<SettingsViewModel> self(this);
  QPointer<SecurityService> security = _security;
  const std::optional<QString> pin = co_await _promptPin(kPinFirst, true);
  if (!self || !pin || !security) co_return;
  try {
    co_await security->setPin(*pin);
    if (self) notice(QStringLiteral("PIN definido. Guarde-o bem: sem ele, só a frase de recuperação restaura a conta."));
  } catch (const std::exception& error) {
    if (self) failureNotice(QString::fromUtf8(error.what()));
  }
}

// --- Backup ---

QString SettingsViewModel::backupFileName(const QDateTime& localNow) {
  return QStringLiteral("brindamel-") + localNow.date().toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".qzbackup");
}

void SettingsViewModel::exportBackup() { QCoro::connect(_exportBackup(), this, [] {}); }
void SettingsViewModel::importBackup() { QCoro::connect(_importBackup(), this, [] {}); }

QCoro::Task<void> SettingsViewModel::_exportBackup() {
  QPointer<SettingsViewModel> self(this);
  const QVariant include = co_await _ask(kAskExport);
  if (!self || !include.isValid() || include.isNull()) co_return;
  QPointer<BrindamelService> service = _service();
  if (!service) co_return;
  // The notices go to the window's host, so they show even if the page closes meanwhile.
  try {
    const QByteArray bytes = co_await service->persistence().exportAccountBackup(include.toBool());
    // A page closed while the history was read asks nothing more: no dialog, nothing written.
    if (!self) co_return;
    const QString name = backupFileName(_now());
    const QString title = QStringLiteral("Salvar backup do Brindamel");
    const std::shared_ptr<FileDialogs> dialogs = _dialogs();
    const std::optional<QString> saved = co_await dialogs->saveFile(title, name, bytes);
    if (!saved) co_return;
    notice(QStringLiteral("Backup salvo. Guarde-o longe do aparelho (ex.: pendrive ou nuvem)."));
  } catch (const BrindamelError& error) {
    failureNotice(QStringLiteral("Falha ao exportar: ") + QString::fromUtf8(error.what()));
  } catch (const std::exception& error) {
    // The system's own text (in English) goes to the log; the user reads what failed.
    qWarning("[Settings] backup export failed: %s", error.what());
    failureNotice(QStringLiteral("Falha ao exportar: não foi possível gravar o arquivo escolhido."));
  }
}

QCoro::Task<void> SettingsViewModel::_importBackup() {
  QPointer<SettingsViewModel> self(this);
  QPointer<BrindamelService> service = _service();
  if (!service) co_return;
  try {
    const QString title = QStringLiteral("Escolha o backup (.qzbackup)");
    const std::shared_ptr<FileDialogs> dialogs = _dialogs();
    const std::optional<QString> path = co_await dialogs->openFile(title);
    if (!self || !path || !service) co_return;
    // Measured first and read on a worker: any file can be chosen, however large.
    const BackupImportSummary summary = co_await service->persistence().importAccountBackupFile(*path);
    notice(QStringLiteral("Backup importado: %1 contato(s), %2 grupo(s) e %3 mensagem(ns) novos.")
               .arg(summary.contactsAdded)
               .arg(summary.groupsAdded)
               .arg(summary.messagesAdded));
  } catch (const BackupException& error) {
    failureNotice(QString::fromUtf8(error.what()));
  } catch (const BrindamelError& error) {
    failureNotice(QStringLiteral("Falha ao importar: ") + QString::fromUtf8(error.what()));
  } catch (const std::exception& error) {
    qWarning("[Settings] backup import failed: %s", error.what());
    failureNotice(QStringLiteral("Falha ao importar: não foi possível ler o arquivo escolhido."));
  }
}

// --- Emergency ---

QString SettingsViewModel::accountLabel() const {
  const QString name = displayName();
  return name.isEmpty() ? QStringLiteral("esta conta") : QLatin1Char('"') + name + QLatin1Char('"');
}

bool SettingsViewModel::deleteConfirmationMatches(const QString& text) {
  return text.trimmed().toUpper() == QLatin1String("EXCLUIR");
}

QString SettingsViewModel::removeMessage() const {
  const BrindamelService* service = _followed.data();
  const bool only = !service || service->myDevices().size() < 2;
  const QString label = accountLabel();
  QString message = only ? QStringLiteral("Este é o único aparelho de ") + label +
                               QStringLiteral(": ela só volta com a frase de recuperação.")
                         : QStringLiteral("Os seus outros aparelhos e os contatos são avisados de que este aparelho "
                                          "saiu; a conta continua neles.");
  message += QStringLiteral("\n\nConversas, contatos, mídias e chaves de ") + label +
             QStringLiteral(" são apagados deste aparelho.");
  if (_manager().profiles().size() < 2) message += QStringLiteral(" É a única conta daqui: uma conta nova será criada.");
  return message;
}

QCoro::Task<std::optional<std::optional<QString>>> SettingsViewModel::_confirmWithPin() {
  QPointer<SettingsViewModel> self(this);
  BrindamelService* service = _service();
  if (!service || !service->vault().pinEnabled()) co_return std::optional<QString>();
  KeyVaultService* vault = &service->vault();
  const std::optional<QString> pin = co_await _promptPin(kPinConfirm, false);
  if (!self || !pin) co_return std::nullopt;
  const PinCheck check = co_await vault->unlockWithPin(*pin);
  if (check == PinCheck::lockedOut) {
    notice(QStringLiteral("Muitas tentativas erradas. Aguarde."));
    co_return std::nullopt;
  }
  if (check == PinCheck::wrong) {
    notice(QStringLiteral("PIN incorreto."));
    co_return std::nullopt;
  }
  if (!self) co_return std::nullopt;
  co_return std::optional<QString>(*pin);
}

void SettingsViewModel::removeThisAccount() { QCoro::connect(_removeThisAccount(), this, [] {}); }
void SettingsViewModel::deleteEverywhere() { QCoro::connect(_deleteEverywhere(), this, [] {}); }
void SettingsViewModel::wipeEverything() { QCoro::connect(_wipeEverything(), this, [] {}); }

QCoro::Task<void> SettingsViewModel::_removeThisAccount() {
  QPointer<SettingsViewModel> self(this);
  BrindamelService* service = _service();
  if (!service) co_return;
  if (service->pairing().isOnlyDeviceOfAccount() && service->identity && !service->phraseConfirmed) {
    const QVariantMap args = confirmArgs(
        QStringLiteral("Anote a frase antes"),
        QStringLiteral("Este é o único aparelho desta conta e a frase de recuperação ainda não foi conferida. Se "
                       "remover agora, a conta, os contatos e os grupos se perdem para sempre."),
        QStringLiteral("Anotar a frase"), /*destructive=*/false);
    const QVariant write = co_await _ask(kAskConfirm, args);
    if (self && write.toBool()) emit phraseFlowRequested();
    co_return;
  }
  const QVariantMap args = confirmArgs(QStringLiteral("Remover ") + accountLabel() + QStringLiteral("?"),
                                       removeMessage(), QStringLiteral("Remover"), /*destructive=*/true);
  const QVariant confirmed = co_await _ask(kAskConfirm, args);
  if (!self || !confirmed.toBool()) co_return;
  const std::optional<std::optional<QString>> pin = co_await _confirmWithPin();
  if (!self || !pin) co_return;
  AccountManager* manager = &_manager();
  QPointer<SecurityService> security = _security;
  const bool last = manager->profiles().size() < 2;
  try {
    RemoveAccountOptions options;
    options.pin = *pin;
    co_await manager->removeActiveAccount(options);
  } catch (const std::exception& error) {
    if (self) failureNotice(QStringLiteral("Não foi possível remover a conta: ") + QString::fromUtf8(error.what()));
    co_return;
  }
  // Only a removal that happened resets the device's security settings; the service outlives
  // this page, which the removal has usually closed.
  if (last && security) co_await security->resetSecurity();
}

QCoro::Task<void> SettingsViewModel::_deleteEverywhere() {
  QPointer<SettingsViewModel> self(this);
  const QVariantMap args = {{QStringLiteral("label"), accountLabel()}};
  const QVariant confirmed = co_await _ask(kAskDelete, args);
  if (!self || !confirmed.toBool()) co_return;
  const std::optional<std::optional<QString>> pin = co_await _confirmWithPin();
  if (!self || !pin) co_return;
  notice(QStringLiteral("Avisando seus aparelhos e contatos…"));
  AccountManager* manager = &_manager();
  QPointer<SecurityService> security = _security;
  const bool last = manager->profiles().size() < 2;
  try {
    co_await manager->deleteActiveAccountEverywhere(*pin);
  } catch (const std::exception& error) {
    if (self) failureNotice(QStringLiteral("Não foi possível excluir a conta: ") + QString::fromUtf8(error.what()));
    co_return;
  }
  if (last && security) co_await security->resetSecurity();
}

QCoro::Task<void> SettingsViewModel::_wipeEverything() {
  QPointer<SettingsViewModel> self(this);
  const QVariant confirmed = co_await _ask(kAskWipe);
  if (!self || !confirmed.toBool()) co_return;
  AccountManager* manager = &_manager();
  QPointer<SecurityService> security = _security;
  if (security) co_await security->resetSecurity();
  try {
    co_await manager->destroyEverything(/*leaveAccount=*/true);
  } catch (const std::exception& error) {
    // Nothing may claim an erase that left data behind.
    failureNotice(QString::fromUtf8(error.what()));
  }
}

}  // namespace brindamel
