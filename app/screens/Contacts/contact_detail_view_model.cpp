#include "screens/Contacts/contact_detail_view_model.h"

#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "widgets/account_keys.h"
#include "widgets/snack_bars.h"
#include "widgets/presence.h"

#include <QClipboard>
#include <QGuiApplication>

namespace brindamel {

namespace {
constexpr int kGroupRowsShown = 5;
}

ContactDetailViewModel::ContactDetailViewModel(QObject* parent) : QObject(parent) {}

QString ContactDetailViewModel::shortId(const QString& id) { return AccountKeys::shortId(id); }

void ContactDetailViewModel::setService(BrindamelService* service) {
  disconnect(_serviceConnection);
  disconnect(_presenceConnection);
  _service = service;
  if (service) {
    _serviceConnection = connect(service, &BrindamelService::changeNamed, this, [this](const ServiceChange& change) {
      // Another conversation's messages, or another account seen, leave this page as it is.
      const bool elsewhere = !change.everything && !change.contacts && !change.groups && !change.settings &&
                             !change.presence && !change.calls && !change.conversations.contains(_accountKey) &&
                             !change.seen.contains(_accountKey);
      if (!elsewhere) _refresh();
    });
    _presenceConnection = connect(&Presence::of(*service), &Presence::changed, this, &ContactDetailViewModel::_refresh);
  }
  _refresh();
}

void ContactDetailViewModel::componentComplete() {
  if (!_service) setService(AccountManager::instance().running());
}

void ContactDetailViewModel::setAccountKey(const QString& key) {
  if (key == _accountKey) return;
  _accountKey = key;
  _refresh();
}

void ContactDetailViewModel::setFallbackName(const QString& name) {
  if (name == _fallbackName) return;
  _fallbackName = name;
  _refresh();
}

QString ContactDetailViewModel::deleteContactMessage() const {
  return QStringLiteral("\"") + _shownName +
         QStringLiteral("\" sai da sua lista de contatos. A conversa continua, a menos que você a apague.");
}

void ContactDetailViewModel::_refresh() {
  BrindamelService* service = _service.data();
  std::optional<Contact> contact;
  // Read in place: a copy would carry the whole history on every notice of the account.
  const QMap<QString, Conversation>* conversations = service ? &std::as_const(service->conversationsByKey) : nullptr;
  const auto conversationOf = [&](const QString& key) -> const Conversation* {
    if (!conversations) return nullptr;
    const auto found = conversations->constFind(key);
    return found == conversations->cend() ? nullptr : &*found;
  };
  const Conversation* conversation = nullptr;
  if (service && !isGroupKey()) {
    contact = service->addressBook().getContact(_accountKey);
    conversation = conversationOf(_accountKey);
  }
  _isContact = contact.has_value();
  if (contact) {
    _shownName = contact->displayName();
  } else if (conversation) {
    _shownName = conversation->name;
  } else if (!_fallbackName.isEmpty()) {
    _shownName = _fallbackName;
  } else {
    _shownName = QStringLiteral("Peer ") + _accountKey.left(6) + QStringLiteral("...");
  }
  _conversationName = conversation ? conversation->name : _shownName;

  if (contact) {
    const std::optional<QString> secondary = contact->secondaryName();
    _subtitle = secondary ? QStringLiteral("No perfil: ") + *secondary : QString();
  } else {
    _subtitle = QStringLiteral("Não está nos seus contatos");
  }
  _avatarBase64 = contact && contact->avatarBase64 ? *contact->avatarBase64
                  : conversation && conversation->avatarBase64 ? *conversation->avatarBase64
                                                               : QString();

  _online = false;
  bool sameNetwork = false;
  _groupRows.clear();
  _moreGroupsText.clear();
  _groupsTitle = QStringLiteral("Grupos em comum");
  _muted = false;
  _deviceCount = 0;
  _blocked = false;
  if (service && !isGroupKey()) {
    _online = Presence::of(*service).isOnline(_accountKey);
    // Only an address heard directly says the same network; a peer known from its mailbox packets
    // alone has none.
    for (const DiscoveredPeer& peer : service->discoveredPeers()) {
      sameNetwork |= peer.account == _accountKey && !peer.address.isEmpty();
    }
    _muted = service->notifications().isConversationMuted(_accountKey);
    _deviceCount = service->addressBook().deviceCountOf(_accountKey);
    _blocked = service->requests().isBlocked(_accountKey);

    const QList<Group> groups = service->addressBook().groupsInCommonWith(_accountKey);
    if (!groups.isEmpty()) _groupsTitle = QStringLiteral("Grupos em comum · %1").arg(groups.size());
    for (qsizetype i = 0; i < groups.size() && i < kGroupRowsShown; ++i) {
      const Group& group = groups[i];
      const Conversation* chat = conversationOf(QStringLiteral("group_") + group.id);
      const Message* last = chat ? chat->lastMessage() : nullptr;
      _groupRows.append(QVariantMap{
          {QStringLiteral("groupId"), group.id},
          {QStringLiteral("name"), group.name},
          {QStringLiteral("imageBase64"), group.imageBase64.value_or(QString())},
          {QStringLiteral("subtitle"), last                              ? last->previewText()
                                       : group.memberPubkeys.size() == 1 ? QStringLiteral("1 participante")
                                                                         : QStringLiteral("%1 participantes").arg(group.memberPubkeys.size())},
          {QStringLiteral("conversationKey"), chat ? chat->id : QString()},
      });
    }
    if (groups.size() > kGroupRowsShown) {
      _moreGroupsText = QStringLiteral("e mais %1").arg(groups.size() - kGroupRowsShown);
    }
  }
  _statusText = !_online ? QStringLiteral("Offline")
                : sameNetwork ? QStringLiteral("Online · mesma rede")
                              : QStringLiteral("Online");
  _idText = shortId(_accountKey);
  if (_deviceCount >= 1) {
    _idText += QStringLiteral("\n%1 %2").arg(_deviceCount).arg(_deviceCount == 1 ? QStringLiteral("aparelho")
                                                                                  : QStringLiteral("aparelhos"));
  }

  _nickname = contact ? contact->nickname.value_or(QString()) : QString();
  const QString profileName = contact ? contact->profileName.value_or(QString()).trimmed() : QString();
  _nicknameHint = profileName.isEmpty() ? _shownName : profileName;
  _nicknameHelp = profileName.isEmpty()
                      ? QStringLiteral("Só você vê. Em branco, aparece o nome que a pessoa escolher.")
                      : QStringLiteral("Só você vê. Em branco, aparece \"") + profileName + QStringLiteral("\".");
  emit changed();
}

void ContactDetailViewModel::setMuted(bool muted) {
  if (!_service) return;
  _service->runInBackground(_service->notifications().setConversationMuted(_accountKey, muted), QString());
}

void ContactDetailViewModel::block() {
  if (_service) _service->requests().blockAccount(_accountKey);
}

void ContactDetailViewModel::unblock() {
  if (_service) _service->requests().unblockAccount(_accountKey);
}

void ContactDetailViewModel::copyId() {
  QGuiApplication::clipboard()->setText(_accountKey);
  SnackBars::instance().show(QStringLiteral("ID copiado."));
}

QString ContactDetailViewModel::saveNickname(const QString& text) {
  const QString trimmed = text.trimmed();
  if (_service) _service->addressBook().editContact(_accountKey, trimmed);
  return trimmed.isEmpty() ? QStringLiteral("Apelido removido.") : QStringLiteral("Apelido salvo.");
}

QString ContactDetailViewModel::saveAsContact(const QString& text) {
  const QString shown = _shownName;
  const QString trimmed = text.trimmed();
  ContactAddOptions options;
  if (!trimmed.isEmpty() && trimmed != shown) options.nickname = trimmed;
  // The generated placeholder is no name the person chose.
  const std::optional<QString> name =
      shown.startsWith(QStringLiteral("Peer ")) ? std::nullopt : std::optional<QString>(shown);
  if (_service) _service->addressBook().addContact(_accountKey, name, _accountKey, std::move(options));
  return QStringLiteral("Contato salvo.");
}

QString ContactDetailViewModel::deleteConversation() {
  if (_service) _service->addressBook().deleteConversation(_accountKey);
  return QStringLiteral("Conversa apagada.");
}

QString ContactDetailViewModel::deleteContact() {
  const QString notice = QStringLiteral("\"") + _shownName + QStringLiteral("\" removido dos contatos.");
  if (_service) _service->addressBook().deleteContact(_accountKey);
  return notice;
}

}  // namespace brindamel
