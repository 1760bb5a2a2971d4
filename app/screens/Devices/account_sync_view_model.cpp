#include "screens/Devices/account_sync_view_model.h"

#include "core/errors.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/key_vault/key_vault_service.h"
#include "widgets/phrase_backup_flow.h"
#include "widgets/snack_bars.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QVariantMap>

namespace brindamel {
namespace {

const QString kAlreadyHere = QStringLiteral("Essa conta já está neste aparelho. Troque para ela pelo seletor de contas.");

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
void success(const QString& text) { show(text, SnackBars::Success); }
void failure(const QString& text) { show(text, SnackBars::Failure); }

}  // namespace

void AccountSyncViewModel::setNoticesForTesting(std::function<void(const QString&, int)> sink) {
  noticeSink() = std::move(sink);
}

AccountSyncViewModel::AccountSyncViewModel(QObject* parent) : QObject(parent) {
  connect(&_manager(), &AccountManager::changed, this, &AccountSyncViewModel::_follow);
  _follow();
}

AccountSyncViewModel::~AccountSyncViewModel() = default;

void AccountSyncViewModel::setAccountManagerForTesting(AccountManager* manager) {
  disconnect(&_manager(), &AccountManager::changed, this, &AccountSyncViewModel::_follow);
  _managerOverride = manager;
  connect(&_manager(), &AccountManager::changed, this, &AccountSyncViewModel::_follow);
  _follow();
}

AccountManager& AccountSyncViewModel::_manager() const {
  return _managerOverride ? *_managerOverride : AccountManager::instance();
}

void AccountSyncViewModel::_follow() {
  BrindamelService* running = _manager().running();
  if (running != _followed) {
    for (const auto& connection : _connections) disconnect(connection);
    _connections.clear();
    _followed = running;
    if (running) {
      _connections << connect(running, &BrindamelService::changed, this, &AccountSyncViewModel::changed);
      _connections << connect(running, &BrindamelService::pairingEvent, this, &AccountSyncViewModel::_onPairingEvent);
    }
  }
  emit changed();
}

bool AccountSyncViewModel::hasIdentity() const { return _service() && _service()->identity.has_value(); }

bool AccountSyncViewModel::removedRemotely() const { return _service() && _service()->removedRemotely; }

QVariantList AccountSyncViewModel::devices() const {
  QVariantList list;
  const BrindamelService* service = _service();
  if (!service || !service->myDeviceList) return list;
  const QString mine = service->deviceKeys ? service->deviceKeys->deviceId : QString();
  for (const DeviceInfo& device : service->myDevices()) {
    const bool isThis = device.id == mine;
    list << QVariantMap{
        {QStringLiteral("id"), device.id},
        {QStringLiteral("name"), device.n},
        {QStringLiteral("title"), isThis ? device.n + QStringLiteral(" (este aparelho)") : device.n},
        {QStringLiteral("since"), QStringLiteral("Desde ") +
                                      QDateTime::fromMSecsSinceEpoch(device.t).toLocalTime().toString(
                                          QStringLiteral("dd/MM/yyyy"))},
        {QStringLiteral("isThis"), isThis},
        {QStringLiteral("isPhone"), device.n == QLatin1String("Android") || device.n == QLatin1String("iPhone")},
    };
  }
  return list;
}

int AccountSyncViewModel::deviceCount() const {
  const BrindamelService* service = _service();
  return service && service->myDeviceList ? static_cast<int>(service->myDevices().size()) : 0;
}

bool AccountSyncViewModel::hasRequest() const {
  return _followed && _followed->pairing().pendingPairRequest.has_value();
}

QString AccountSyncViewModel::requestName() const {
  return hasRequest() ? _followed->pairing().pendingPairRequest->device.n : QString();
}

QString AccountSyncViewModel::requestCode() const {
  return hasRequest() ? _followed->pairing().pendingPairRequest->code : QString();
}

void AccountSyncViewModel::generate() {
  if (!_service() || !canGenerate()) return;
  const std::optional<QString> offer = _service()->pairing().startDevicePairing();
  if (!offer) return;
  _offerText = *offer;
  emit changed();
}

void AccountSyncViewModel::cancelOffer() {
  if (_service()) _service()->pairing().cancelDevicePairing();
  _offerText.clear();
  emit changed();
}

void AccountSyncViewModel::approve() {
  if (_approving || !hasRequest()) return;
  _approving = true;
  emit changed();
  QCoro::connect(_approve(), this, [] {});
}


QCoro::Task<void> AccountSyncViewModel::_approve() {
  QPointer<AccountSyncViewModel> self(this);
  QPointer<BrindamelService> service = _service();
  try {
    if (service) co_await service->pairing().approveDevicePairing();
  } catch (const std::exception& error) {
    if (self) failure(QString::fromUtf8(error.what()));
  }
  if (!self) co_return;
  _approving = false;
  emit changed();
}

void AccountSyncViewModel::join(const QString& offer) {
  if (_requesting || _joining || !_service()) return;
  _requesting = true;
  emit changed();
  QCoro::connect(_join(offer), this, [] {});
}

QCoro::Task<void> AccountSyncViewModel::_join(QString offer) {
  QPointer<AccountSyncViewModel> self(this);
  QPointer<BrindamelService> service = _service();
  std::optional<QString> code;
  std::optional<QString> error;
  try {
    if (service) code = co_await service->pairing().requestJoinAccount(offer);
  } catch (const AccountAlreadyHereError&) {
    error = kAlreadyHere;
  } catch (const std::exception& other) {
    error = QString::fromUtf8(other.what());
  }
  if (!self) co_return;
  _requesting = false;
  if (error) {
    failure(*error);
  } else if (!code) {
    failure(QStringLiteral("Código de vínculo inválido. Ele começa com \"qzpair1:\"."));
  } else {
    _joining = true;
    _joinCode = *code;
  }
  emit changed();
}

void AccountSyncViewModel::cancelJoin() {
  if (_service()) _service()->pairing().cancelJoinAccount();
  _joining = false;
  _joinCode.clear();
  emit changed();
}

void AccountSyncViewModel::_onPairingEvent(const QString& event) {
  if (event == QLatin1String("join_ok")) {
    _joining = false;
    _joinCode.clear();
    success(QStringLiteral("Aparelho vinculado! Esta é agora a mesma conta do outro dispositivo."));
  } else if (event.startsWith(QLatin1String("join_failed"))) {
    _joining = false;
    const qsizetype colon = event.indexOf(QLatin1Char(':'));
    failure(QStringLiteral("Falha ao vincular: ") + (colon < 0 ? QString() : event.mid(colon + 1)));
  } else if (event == QLatin1String("pair_done")) {
    _offerText.clear();
    success(QStringLiteral("Novo aparelho adicionado à conta."));
  } else if (event == QLatin1String("pair_conflict")) {
    _offerText.clear();
    failure(QStringLiteral("Vínculo cancelado: dois aparelhos usaram o mesmo código. Alguém pode ter visto o "
                           "código; gere outro e mostre só para o seu aparelho."));
  } else {
    return;
  }
  emit changed();
}

void AccountSyncViewModel::revoke(const QString& deviceId, const QString& name) {
  QCoro::connect(_revoke(deviceId, name), this, [] {});
}

QCoro::Task<void> AccountSyncViewModel::_revoke(QString deviceId, QString name) {
  QPointer<AccountSyncViewModel> self(this);
  QPointer<BrindamelService> service = _service();
  if (!service) co_return;
  try {
    co_await service->pairing().revokeDevice(deviceId);
  } catch (const std::exception& error) {
    if (self) failure(QString::fromUtf8(error.what()));
    co_return;
  }
  if (self) success(QLatin1Char('"') + name + QStringLiteral("\" removido da conta."));
}

void AccountSyncViewModel::reveal(QQuickItem* context) {
  if (_authenticating || _showPhrase || !_service()) return;
  _authenticating = true;
  _phraseError.clear();
  emit changed();
  QCoro::connect(_reveal(context), this, [] {});
}

QCoro::Task<void> AccountSyncViewModel::_reveal(QPointer<QQuickItem> context) {
  QPointer<AccountSyncViewModel> self(this);
  bool allowed = false;
  if (context) allowed = co_await PhraseBackupFlow::instance()._authenticate(context, nullptr);
  if (!self) co_return;
  _authenticating = false;
  if (allowed) _loadPhrase();
  emit changed();
}

void AccountSyncViewModel::_loadPhrase() {
  BrindamelService* service = _service();
  if (!service) return;
  try {
    _phrase = service->contactCard().getMyRecoveryPhrase();
    _phraseError.clear();
    _showPhrase = true;
  } catch (const std::exception& error) {
    _phraseError = QString::fromUtf8(error.what());
  }
}

void AccountSyncViewModel::restore(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || _restoring || !_service()) return;
  _restoring = true;
  emit changed();
  QCoro::connect(_restore(trimmed), this, [] {});
}

QCoro::Task<void> AccountSyncViewModel::_restore(QString text) {
  QPointer<AccountSyncViewModel> self(this);
  QPointer<BrindamelService> service = _service();
  bool restored = false;
  std::optional<QString> error;
  QPointer<AccountManager> manager = &_manager();
  // One step of the account manager: the new identity is stored between awaits, and a switch in
  // the middle would have it stored into the account switched to.
  const bool held = service && manager && manager->running() == service && manager->beginSetUp();
  try {
    if (!held) throw WrongStateError(QStringLiteral("Aguarde a troca de conta terminar"));
    restored = co_await service->contactCard().importAccount(text);
  } catch (const AccountAlreadyHereError&) {
    error = kAlreadyHere;
  } catch (const std::exception& other) {
    error = QString::fromUtf8(other.what());
  }
  if (held && manager) manager->endSetUp();
  if (!self) co_return;
  _restoring = false;
  emit changed();
  if (error) {
    failure(*error);
  } else if (restored) {
    success(QStringLiteral("Conta restaurada pela frase de recuperação."));
    emit closeRequested();
  } else {
    failure(QStringLiteral("Frase de recuperação inválida."));
  }
}

void AccountSyncViewModel::copyText(const QString& text) const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString AccountSyncViewModel::clipboardText() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text() : QString();
}

}  // namespace brindamel
