#include "screens/Home/home_actions.h"

#include <QClipboard>
#include <QGuiApplication>

namespace brindamel {

QVariantMap HomeActions::conversationName(const QString& key) const {
  if (!_source) return {};
  const std::optional<Conversation> conversation = _source->conversation(key);
  if (!conversation) return {};
  return {{"name", conversation->name}};
}

bool HomeActions::hasConversation(const QString& key) const {
  return _source && _source->conversation(key).has_value();
}

QVariantMap HomeActions::contact(const QString& accountKey) const {
  if (!_source) return {};
  const std::optional<Contact> contact = _source->contact(accountKey);
  if (!contact) return {};
  return {{"key", contact->x25519PubkeyHex},
          {"name", contact->displayName()},
          {"nickname", contact->nickname.value_or(QString())},
          {"profileName", contact->profileName.value_or(QString()).trimmed()}};
}

QVariantList HomeActions::contactList() const {
  QVariantList list;
  if (!_source) return list;
  for (const Contact& contact : _source->contacts()) {
    list.append(QVariantMap{{"key", contact.x25519PubkeyHex},
                            {"name", contact.displayName()},
                            {"avatar", contact.avatarBase64.value_or(QString())},
                            {"online", _source->isOnline(contact.x25519PubkeyHex)}});
  }
  return list;
}

QString HomeActions::callName(const QString& accountKey, const QString& fallback) const {
  if (_source) {
    if (const std::optional<Conversation> conversation = _source->conversation(accountKey)) return conversation->name;
  }
  return fallback;
}

QString HomeActions::openConversationWith(const QString& accountKey, const QString& name) {
  if (!_source) return accountKey;
  return _source->getOrCreateConversation(accountKey, name).id;
}

QString HomeActions::saveNickname(const QString& accountKey, const QString& text) {
  const QString nickname = text.trimmed();
  if (_source) _source->editContact(accountKey, nickname);
  if (nickname.isEmpty()) return QStringLiteral("Apelido removido: aparece o nome que a pessoa escolheu");
  return QStringLiteral("Apelido salvo: \"") + nickname + QLatin1Char('"');
}

QString HomeActions::deleteContacts(const QStringList& accountKeys, bool single) {
  QString name;
  if (single && !accountKeys.isEmpty()) name = contact(accountKeys.first()).value("name").toString();
  if (_source) _source->deleteContacts(accountKeys);
  if (single) return QStringLiteral("Contato \"") + name + QStringLiteral("\" removido");
  return QString::number(accountKeys.size()) + QStringLiteral(" contato(s) removido(s).");
}

void HomeActions::createGroup(const QString& name, const QStringList& members, const QString& image) {
  if (!_source) return;
  std::optional<QString> picture = image.isEmpty() ? std::nullopt : std::optional<QString>(image);
  QCoro::connect(_source->createGroup(name.trimmed(), members, picture), this,
                 [this](const std::optional<Group>& group) {
                   if (!group || !_source) return;
                   const QString key = QStringLiteral("group_") + group->id;
                   if (_source->conversation(key)) emit groupOpened(key);
                 });
}

QString HomeActions::clipboardText() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text().trimmed() : QString();
}

QString HomeActions::groupNameProblem(const QString& name) {
  return name.trimmed().isEmpty() ? QStringLiteral("Por favor, informe o nome do grupo.") : QString();
}

}  // namespace brindamel
