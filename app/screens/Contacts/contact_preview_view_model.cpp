#include "screens/Contacts/contact_preview_view_model.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"

#include <QVariantMap>

namespace brindamel {

ContactPreviewViewModel::ContactPreviewViewModel(QObject* parent) : QObject(parent) {}

void ContactPreviewViewModel::setService(BrindamelService* service) { _service = service; }

BrindamelService* ContactPreviewViewModel::_svc() {
  if (!_service) _service = AccountManager::instance().running();
  return _service.data();
}

bool ContactPreviewViewModel::load(const QString& text) {
  BrindamelService* service = _svc();
  _preview = service ? service->contactCard().previewContact(text) : std::nullopt;
  _added = false;
  emit changed();
  return _preview.has_value();
}

QString ContactPreviewViewModel::name() const {
  const QString trimmed = _preview ? _preview->name.value_or(QString()).trimmed() : QString();
  return trimmed.isEmpty() ? QStringLiteral("Sem nome") : trimmed;
}

QString ContactPreviewViewModel::shortKey() const {
  if (!_preview) return {};
  return _preview->accountId.left(8) + QStringLiteral("\u2026") + _preview->accountId.mid(56);
}

QString ContactPreviewViewModel::devicesText() const {
  if (!_preview || _preview->devices.isEmpty()) return QStringLiteral("não informados");
  QStringList names;
  for (const DeviceInfo& device : _preview->devices) names << device.n;
  return names.join(QStringLiteral(", "));
}

QString ContactPreviewViewModel::knownText() const {
  if (_added) return QStringLiteral("Adicionado aos seus contatos.");
  if (_preview && _preview->existing) {
    return QStringLiteral("Já está nos seus contatos como \"") + _preview->existing->displayName() +
           QStringLiteral("\".");
  }
  return {};
}

QString ContactPreviewViewModel::_serviceName() const {
  if (_service && _preview) {
    if (const std::optional<Contact> contact = _service->addressBook().getContact(_preview->accountId)) {
      return contact->displayName();
    }
  }
  return name();
}

QString ContactPreviewViewModel::add(const QString& nickname) {
  BrindamelService* service = _svc();
  if (!service || !_preview) return {};
  service->contactCard().addContactFromPreview(*_preview, nickname);
  _added = true;
  emit changed();
  return _serviceName() + QStringLiteral(" adicionado aos contatos.");
}

QVariantMap ContactPreviewViewModel::openChat() {
  BrindamelService* service = _svc();
  if (!service || !_preview) return {};
  const QString shown = _serviceName();
  const Conversation& conversation = service->addressBook().getOrCreateConversation(_preview->accountId, shown);
  return {{QStringLiteral("key"), conversation.id}, {QStringLiteral("name"), conversation.name}};
}

}  // namespace brindamel
