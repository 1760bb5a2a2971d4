#include "screens/Profile/profile_view_models.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "widgets/snack_bars.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>

namespace brindamel {

IdentityViewModel::IdentityViewModel(QObject* parent) : QObject(parent) {}

void IdentityViewModel::setService(BrindamelService* service) {
  disconnect(_serviceConnection);
  _service = service;
  if (service) _serviceConnection = connect(service, &BrindamelService::changed, this, &IdentityViewModel::_refresh);
  _refresh();
}

void IdentityViewModel::componentComplete() {
  if (!_service) setService(AccountManager::instance().running());
}

void IdentityViewModel::_refresh() {
  BrindamelService* service = _service.data();
  _loaded = service && service->identity.has_value();
  _displayName = service ? service->username : QString();
  _avatarBase64 = service ? service->avatarBase64.value_or(QString()) : QString();
  _link = _loaded ? service->contactCard().getMyContactLink() : std::nullopt;
  _accountId = _loaded ? service->identity->publicId : QString();
  _directConnection = service && service->publicEndpoint.has_value();
  emit changed();
}

void IdentityViewModel::_show(const QString& text) {
  SnackBars::instance().show(text);
  emit notice(text);
}

QCoro::Task<void> IdentityViewModel::_updateProfile(QPointer<IdentityViewModel> self,
                                                    QPointer<BrindamelService> service, QString name,
                                                    std::optional<QString> avatar, QString doneNotice) {
  if (!service) co_return;
  try {
    co_await service->persistence().updateMyProfile(std::move(name), std::move(avatar));
  } catch (const std::exception&) {
    // Applied locally before it is sent; a failed send is the service's to retry.
  }
  if (self && !doneNotice.isEmpty()) self->_show(doneNotice);
}

void IdentityViewModel::setAvatar(const QString& base64) {
  if (!_service || base64.isEmpty()) return;
  QCoro::connect(_updateProfile(this, _service, _displayName, base64,
                                QStringLiteral("Foto de perfil atualizada com sucesso!")),
                 this, [] {});
}

void IdentityViewModel::removeAvatar() {
  if (!_service) return;
  QCoro::connect(_updateProfile(this, _service, _displayName, std::nullopt, QStringLiteral("Foto de perfil removida.")),
                 this, [] {});
}

bool IdentityViewModel::saveName(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return false;
  if (_service) {
    const std::optional<QString> avatar = _avatarBase64.isEmpty() ? std::nullopt : std::optional<QString>(_avatarBase64);
    QCoro::connect(_updateProfile(this, _service, trimmed, avatar, QString()), this, [] {});
  }
  _show(QStringLiteral("Nome de usuário atualizado!"));
  return true;
}

void IdentityViewModel::copyLink() {
  // Nothing to hand out before the link exists; the button stays disabled until then.
  if (!_link) return;
  QGuiApplication::clipboard()->setText(*_link);
  _show(QStringLiteral("Link copiado: quem abrir pode adicionar você."));
}

void IdentityViewModel::resetLink() {
  if (!_service) return;
  _service->requests().resetMyContactLink();
  _show(QStringLiteral("Link novo criado. Os antigos não abrem mais conversa."));
}

void IdentityViewModel::copyId() {
  QGuiApplication::clipboard()->setText(_accountId);
  _show(QStringLiteral("ID copiado."));
}

SafetyViewModel::SafetyViewModel(QObject* parent) : QObject(parent) {}

void SafetyViewModel::setService(BrindamelService* service) {
  disconnect(_serviceConnection);
  _service = service;
  if (service) _serviceConnection = connect(service, &BrindamelService::changed, this, &SafetyViewModel::_refresh);
  _refresh();
}

void SafetyViewModel::componentComplete() {
  if (!_service) setService(AccountManager::instance().running());
}

void SafetyViewModel::setAccountKey(const QString& key) {
  if (key == _accountKey) return;
  _accountKey = key;
  _refresh();
}

void SafetyViewModel::setConversationName(const QString& name) {
  if (name == _conversationName) return;
  _conversationName = name;
  emit changed();
}

QString SafetyViewModel::intro() const {
  return QStringLiteral("Compare com ") + _conversationName +
         QStringLiteral(", pessoalmente ou por outro meio (ligação, vídeo). Se os números forem iguais nos dois "
                        "aparelhos, a conversa é só entre vocês.");
}

void SafetyViewModel::_refresh() {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  _groups.clear();
  _errorText.clear();
  if (_service && !_accountKey.isEmpty()) {
    try {
      _groups = _service->addressBook().getSafetyNumbers(_accountKey).split(blanks, Qt::SkipEmptyParts);
    } catch (const std::exception& error) {
      _errorText = QString::fromUtf8(error.what());
    }
  }
  emit changed();
}

}  // namespace brindamel
