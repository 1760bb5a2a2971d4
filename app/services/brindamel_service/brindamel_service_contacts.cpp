#include "services/brindamel_service/brindamel_service_contacts.h"

#include "core/errors.h"
#include "protocol/device_list.h"
#include "protocol/invite_token.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"

#include <QDebug>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

const QString kSavedMessages = QString::fromUtf16(kSavedMessagesId);
const QString kGroupPrefix = QString::fromUtf16(kGroupConversationPrefix);

Json keysJson(const QStringList& keys) {
  Json list = Json::array();
  for (const QString& key : keys) list.push_back(toUtf8(key));
  return list;
}

}  // namespace

void BrindamelServiceContacts::_sync(const QString& kind, Json data) {
  _service.runInBackground([](BrindamelServicePersistence& persistence, QString k, Json d) -> QCoro::Task<void> {
    co_await persistence._syncToMyDevices(k, d);
  }(_service.persistence(), kind, std::move(data)), QString());
}

void BrindamelServiceContacts::addContact(const QString& peerId, const std::optional<QString>& profileName,
                                          const QString& accountKey, AddContactOptions options) {
  BrindamelService& s = _service;
  if (!BrindamelService::isAccountKey(accountKey)) return;

  std::optional<SignedDeviceList> given;
  if (options.deviceListJson) given = SignedDeviceList::verifyString(s.bridge, *options.deviceListJson, accountKey);
  const std::optional<SignedDeviceList> known = s.protocol()._deviceListOf(accountKey);
  const std::optional<SignedDeviceList> taken = (given && given->supersedes(known)) ? given : known;

  auto it = s.contactsByKey.find(accountKey);
  if (it == s.contactsByKey.end()) {
    Contact contact = Contact::withKey(accountKey);
    contact.peerId = peerId;
    contact.x25519PubkeyHex = accountKey;
    contact.addedAt = fromMillis(s.nowMs());
    it = s.contactsByKey.insert(accountKey, contact);
  }
  Contact& contact = *it;
  if (options.nickname && !options.nickname->trimmed().isEmpty()) contact.setNickname(options.nickname->trimmed(), s.nowMs());
  contact.applyProfile(options.avatarBase64, profileName, options.profileTs);
  if (options.publicEndpoint) contact.publicEndpoint = options.publicEndpoint;
  if (options.inviteToken && InviteToken::isValid(*options.inviteToken) && !contact.presenceKey) {
    contact.inviteToken = options.inviteToken;
  }
  contact.deviceListJson = taken ? std::optional<QString>(taken->encode()) : std::nullopt;
  if (taken) s.deviceListCache.insert(accountKey, *taken);
  const Contact saved = contact;

  s.requests()._forgetMessageRequest(accountKey);
  s.runInBackground(s.persistence()._saveContacts(), QString());
  if (!known && taken) s.protocol()._resendPendingMessages(accountKey);

  s.persistence()._ensureContactConversation(saved);
  if (auto conversation = s.conversationsByKey.find(accountKey); conversation != s.conversationsByKey.end()) {
    conversation->name = saved.displayName();
  }
  s._change().contacts = true;
  s._change().touchConversation(accountKey);
  _sync(QStringLiteral("contact_upsert"), Json{{"contact", saved.toJson()}});
  if (saved.deviceListJson && !s.blocked.contains(accountKey)) {
    s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json packet) -> QCoro::Task<void> {
      co_await road._sendSecure(to, packet);
    }(s.protocol(), accountKey, s.persistence()._profilePacket()), QString());
  }
  s._notify();
}

void BrindamelServiceContacts::editContact(const QString& accountKey, const QString& nickname) {
  BrindamelService& s = _service;
  auto contact = s.contactsByKey.find(accountKey);
  if (contact == s.contactsByKey.end()) return;
  const QString trimmed = nickname.trimmed();
  contact->setNickname(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed), s.nowMs());
  const Contact saved = *contact;
  s.runInBackground(s.persistence()._saveContacts(), QString());
  _sync(QStringLiteral("contact_upsert"), Json{{"contact", saved.toJson()}});
  s._change().contacts = true;
  if (auto conversation = s.conversationsByKey.find(accountKey); conversation != s.conversationsByKey.end()) {
    conversation->name = saved.displayName();
    s._change().touchConversation(accountKey);
    s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> {
      co_await p._saveMessages();
    }(s.persistence()), QString());
  }
  s._notify();
}

void BrindamelServiceContacts::deleteContact(const QString& accountKey) { deleteContacts({accountKey}); }

void BrindamelServiceContacts::deleteContacts(const QStringList& accountKeys) {
  BrindamelService& s = _service;
  for (const QString& key : accountKeys) s.contactsByKey.remove(key);
  s._change().contacts = true;
  s.runInBackground(s.persistence()._saveContacts(), QString());
  _sync(QStringLiteral("contact_delete"), Json{{"keys", keysJson(accountKeys)}});
  s._notify();
}

void BrindamelServiceContacts::deleteConversation(const QString& conversationKey) {
  deleteConversations({conversationKey});
}

void BrindamelServiceContacts::deleteConversations(const QStringList& conversationKeys) {
  const qint64 at = _service.nowMs();
  _applyConversationDelete(conversationKeys, at);
  _sync(QStringLiteral("conversation_delete"), Json{{"keys", keysJson(conversationKeys)}, {"at", at}});
}

void BrindamelServiceContacts::_applyConversationDelete(const QStringList& conversationKeys, qint64 atMs) {
  BrindamelService& s = _service;
  bool groupRemoved = false;
  const TimePoint limit = fromMillis(atMs);
  for (const QString& key : conversationKeys) {
    const bool saved = key == kSavedMessages;
    if (s._sessionActive()) {
      s.runInBackground([](std::shared_ptr<BrindamelRepository> repo, QString id,
                           std::optional<TimePoint> upTo) -> QCoro::Task<void> {
        try {
          co_await repo->deleteConversationHistory(id, upTo);
        } catch (const std::exception& error) {
          log(QStringLiteral("[Conversas] Falha ao apagar o histórico: ") + errorText(error));
        }
      }(s.repository, key, saved ? std::optional<TimePoint>(limit) : std::nullopt), QString());
    }
    s.hasOlderByKey.remove(key);
    if (saved) {
      auto conversation = s.conversationsByKey.find(key);
      if (conversation != s.conversationsByKey.end()) {
        auto& messages = conversation->messages;
        messages.erase(std::remove_if(messages.begin(), messages.end(),
                                      [&](const Message& m) {
                                        if (m.timestamp > limit) return false;
                                        s._change().removeMessage(key, m.id);
                                        return true;
                                      }),
                       messages.end());
      }
    } else {
      s.requests()._forgetMessageRequest(key);
      if (key.startsWith(kGroupPrefix) && s.groupsById.remove(key.mid(kGroupPrefix.size())) > 0) {
        s.groupsPart()._forgetGroup(key.mid(kGroupPrefix.size()));
        groupRemoved = true;
      }
      s._noteConversationRemoved(key);
      s.conversationsByKey.remove(key);
    }
    const auto tomb = s.deletedConversations.constFind(key);
    if (tomb == s.deletedConversations.cend() || *tomb < atMs) s.deletedConversations.insert(key, atMs);
  }
  // Tombstones are settings; a message request forgotten is an account's.
  s._change().settings = true;
  s._change().contacts = true;
  if (groupRemoved) {
    s._change().groups = true;
    s.runInBackground(s.persistence()._saveGroups(), QString());
  }
  s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> {
    co_await p._saveMessages();
  }(s.persistence()), QString());
  s.runInBackground(s.persistence()._saveSettings(), QString());
  s._notify();
}

Conversation& BrindamelServiceContacts::getOrCreateConversation(const QString& conversationKey, const QString& name) {
  BrindamelService& s = _service;
  auto it = s.conversationsByKey.find(conversationKey);
  if (it == s.conversationsByKey.end()) {
    Conversation conversation;
    conversation.id = conversationKey;
    conversation.peer = conversationKey;
    conversation.name = name;
    it = s.conversationsByKey.insert(conversationKey, std::move(conversation));
    s._change().touchConversation(conversationKey);
  }
  return *it;
}

void BrindamelServiceContacts::togglePinConversation(const QString& conversationKey) {
  BrindamelService& s = _service;
  auto it = s.conversationsByKey.find(conversationKey);
  if (it == s.conversationsByKey.end() || conversationKey == kSavedMessages) return;
  it->isPinned = !it->isPinned;
  s._change().touchConversation(conversationKey);
  _sync(QStringLiteral("conversation_pin"), Json{{"conv", toUtf8(conversationKey)}, {"pinned", it->isPinned}});
  s._notify();
}

std::optional<Conversation> BrindamelServiceContacts::getConversation(const QString& conversationKey) const {
  const auto it = _service.conversationsByKey.constFind(conversationKey);
  if (it == _service.conversationsByKey.cend()) return std::nullopt;
  return *it;
}

std::optional<Contact> BrindamelServiceContacts::getContact(const QString& accountKey) const {
  const auto it = _service.contactsByKey.constFind(accountKey);
  if (it == _service.contactsByKey.cend()) return std::nullopt;
  return *it;
}

int BrindamelServiceContacts::deviceCountOf(const QString& accountKey) {
  const std::optional<SignedDeviceList> list = _service.protocol()._deviceListOf(accountKey);
  return list ? int(list->list().d.size()) : 0;
}

QList<Group> BrindamelServiceContacts::groupsInCommonWith(const QString& accountKey) const {
  const BrindamelService& s = _service;
  QList<std::pair<qint64, Group>> found;
  for (const Group& group : s.groupsById) {
    if (group.isKicked || !group.isMember(accountKey)) continue;
    qint64 activity = toMillis(group.createdAt);
    const auto conversation = s.conversationsByKey.constFind(kGroupPrefix + group.id);
    if (conversation != s.conversationsByKey.cend() && conversation->lastMessage()) {
      activity = toMillis(conversation->lastMessage()->timestamp);
    }
    found.append({activity, group});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QList<Group> groups;
  for (const auto& entry : found) groups.append(entry.second);
  return groups;
}

QString BrindamelServiceContacts::getSafetyNumbers(const QString& accountKey) {
  if (!_service.identity) return QString();
  return _service.bridge.computeSafetyNumbers(_service.identity->publicId, accountKey);
}

}  // namespace brindamel
