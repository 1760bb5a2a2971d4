#include "peer_commands_contacts.h"

#include "core/errors.h"
#include "core/strict_json.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_requests.h"

#include <QPointer>

namespace brindamel::peer {
namespace {

QString text(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) {
    throw InvalidArgumentError(QStringLiteral("falta o texto \"") + QString::fromLatin1(key) + QStringLiteral("\""));
  }
  return fromUtf8(value->get_ref<const std::string&>());
}

Json entry(const QString& account, const QString& name) {
  return Json{{"account", toUtf8(account)}, {"name", toUtf8(name)}};
}

}  // namespace

QCoro::Task<std::optional<Json>> dispatchContactCommand(BrindamelService& s, std::string name, Json command) {
  QPointer<BrindamelService> alive(&s);
  if (name == "my_link") {
    const std::optional<QString> link = s.contactCard().getMyContactLink();
    if (!link) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
    co_return Json{{"link", toUtf8(*link)}};
  }
  if (name == "add_contact") {
    const std::optional<ContactPreview> preview = s.contactCard().previewContact(text(command, "link"));
    if (!preview) {
      throw InvalidArgumentError(QStringLiteral("Isso não é um contato do Brindamel (QR, link ou chave inválidos)."));
    }
    const Json* nickname = json::find(command, "nickname");
    s.contactCard().addContactFromPreview(
        *preview, nickname && nickname->is_string() ? fromUtf8(nickname->get<std::string>()) : QString());
    co_return Json{{"account", toUtf8(preview->accountId)}};
  }
  if (name == "restore") {
    auto restore = s.contactCard().setupRestoreAccount(text(command, "phrase"), text(command, "name"));
    const bool restored = co_await std::move(restore);
    if (!alive || !restored) throw InvalidArgumentError(QStringLiteral("Frase de recuperação inválida."));
    co_return Json{{"account", toUtf8(s.accountKey())}};
  }
  if (name == "contacts") {
    Json list = Json::array();
    for (const Contact& contact : s.contactsByKey) list.push_back(entry(contact.peerId, contact.displayName()));
    co_return Json{{"contacts", list}};
  }
  if (name == "requests") {
    Json list = Json::array();
    for (const Conversation& conversation : s.requests().messageRequests()) {
      list.push_back(entry(conversation.id, s.requests()._strangerName(conversation.id)));
    }
    co_return Json{{"requests", list}};
  }
  if (name == "accept_request") {
    s.requests().acceptMessageRequest(text(command, "account"));
    co_return Json::object();
  }
  if (name == "block") {
    s.requests().blockAccount(text(command, "account"));
    co_return Json::object();
  }
  if (name == "unblock") {
    s.requests().unblockAccount(text(command, "account"));
    co_return Json::object();
  }
  if (name == "contacts_only") {
    const Json* value = json::find(command, "value");
    if (!value || !value->is_boolean()) throw InvalidArgumentError(QStringLiteral("falta o valor \"value\""));
    s.requests().setContactsOnly(value->get<bool>());
    co_return Json::object();
  }
  if (name == "reset_link") {
    s.requests().resetMyContactLink();
    co_return Json::object();
  }
  co_return std::nullopt;
}

}  // namespace brindamel::peer
