// The address book and the conversation list: adding, renaming and deleting contacts, deleting
// and pinning conversations (with tombstones, so a deletion sticks on every device), and the
// lookups the screens and the other parts of the service read.
#pragma once

#include "models/contact.h"
#include "models/conversation.h"
#include "models/group.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace brindamel {

class BrindamelService;

// What a card, a request or a sync may add to a contact beside its key and name.
struct ContactAddOptions {
  std::optional<QString> avatarBase64 = std::nullopt;
  std::optional<QString> deviceListJson = std::nullopt;  // SignedDeviceList text
  std::optional<QString> inviteToken = std::nullopt;
  std::optional<QString> nickname = std::nullopt;
  qint64 profileTs = 0;
  std::optional<QString> publicEndpoint = std::nullopt;
};

class BrindamelServiceContacts final {
 public:
  using AddContactOptions = ContactAddOptions;

  explicit BrindamelServiceContacts(BrindamelService& service) : _service(service) {}

  // Adds or updates the contact; nothing happens for a key that is not an account key.
  void addContact(const QString& peerId, const std::optional<QString>& profileName, const QString& accountKey,
                  AddContactOptions options = {});
  // Sets the nickname of a known contact (empty clears it).
  void editContact(const QString& accountKey, const QString& nickname);
  // Contacts leave the book; their conversations, cached lists and requests stay.
  void deleteContact(const QString& accountKey);
  void deleteContacts(const QStringList& accountKeys);
  // Deletes the conversations now on every device of the account.
  void deleteConversation(const QString& conversationKey);
  void deleteConversations(const QStringList& conversationKeys);
  // Deletes what the conversations held up to `atMs` and records the tombstones.
  void _applyConversationDelete(const QStringList& conversationKeys, qint64 atMs);

  // The existing conversation, or a new empty one added to the map (not saved).
  Conversation& getOrCreateConversation(const QString& conversationKey, const QString& name);
  void togglePinConversation(const QString& conversationKey);
  std::optional<Conversation> getConversation(const QString& conversationKey) const;
  std::optional<Contact> getContact(const QString& accountKey) const;
  int deviceCountOf(const QString& accountKey);
  // The groups not left that list the account, newest activity first.
  QList<Group> groupsInCommonWith(const QString& accountKey) const;
  // Empty without an identity; a library failure raises its wrong-state error.
  QString getSafetyNumbers(const QString& accountKey);

 private:
  void _sync(const QString& kind, Json data);

  BrindamelService& _service;
};

}  // namespace brindamel
