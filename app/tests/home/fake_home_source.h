// An account held in plain fields, for the home screen's tests; every change is announced as the
// service announces its own, and every action is recorded in order.
#pragma once

#include "screens/Home/home_source.h"

#include <QMap>
#include <QSet>
#include <QStringList>

#include <stdexcept>

namespace brindamel::testing {

// Tests fill the public fields directly and read `calls` afterwards. The actions mostly just
// record themselves and leave the fields alone, so a test that expects a result, such as a row
// gone after a delete, has to edit the fields itself. getOrCreateConversation() is the exception.
class FakeHomeSource : public HomeSource {
 public:
  bool ready = true;
  QString own = QString(64, QLatin1Char('0'));
  QList<Conversation> conversationList;
  QList<Contact> contactList;
  QList<SeenPeer> peers;
  QMap<QString, Group> groupsById;
  QSet<QString> muted;
  QSet<QString> online;
  bool offline = false;
  QList<CallRecord> log;
  std::optional<RingingCall> ringing;
  bool inCall = false;
  QStringList calls;  // "verb:argument", in the order made
  QSet<QString> refusedLeaves;  // groups whose leave is refused, as with a full outbox

  // Assigning a field emits nothing, so call this after editing fields for listeners to look
  // again.
  void notify() { emit changed(); }

  bool isReady() const override { return ready; }
  QString ownKey() const override { return own; }
  QList<Conversation> conversations() const override { return conversationList; }
  // The pointers lead into conversationList itself and hold only until that list is next modified.
  // The const loop matters: it does not detach the list, which may share its data with a copy
  // given out by conversations().
  QList<const Conversation*> conversationRefs() const override {
    QList<const Conversation*> refs;
    for (const Conversation& c : conversationList) refs.append(&c);
    return refs;
  }
  std::optional<Conversation> conversation(const QString& key) const override {
    for (const Conversation& c : conversationList) {
      if (c.id == key) return c;
    }
    return std::nullopt;
  }
  QList<Contact> contacts() const override { return contactList; }
  std::optional<Contact> contact(const QString& accountKey) const override {
    for (const Contact& c : contactList) {
      if (c.x25519PubkeyHex == accountKey) return c;
    }
    return std::nullopt;
  }
  QList<SeenPeer> seenPeers() const override { return peers; }
  // The contains() check keeps an unknown id apart from a stored group, since value() alone would
  // return a default Group.
  std::optional<Group> group(const QString& groupId) const override {
    if (!groupsById.contains(groupId)) return std::nullopt;
    return groupsById.value(groupId);
  }
  bool isMuted(const QString& key) const override { return muted.contains(key); }
  bool isOnline(const QString& accountKey) const override { return online.contains(accountKey); }
  bool relayOffline() const override { return offline; }
  QList<CallRecord> callLogs() const override { return log; }
  std::optional<RingingCall> incomingCall() const override { return ringing; }
  bool hasCallInProgress() const override { return inCall; }

  void togglePin(const QString& key) override { calls << "pin:" + key; }
  void markRead(const QString& key) override { calls << "read:" + key; }
  // The entry is made whether or not the state would change, and `muted` stays as it was:
  // isMuted() answers the same until the test edits the set.
  QCoro::Task<void> setMuted(QString key, bool value) override {
    calls << (value ? "mute:" : "unmute:") + key;
    co_return;
  }
  // A refused leave is recorded too. With "g1" in refusedLeaves, the log gets "leave:g1" and the
  // task yields false.
  QCoro::Task<bool> leaveGroup(QString groupId) override {
    calls << "leave:" + groupId;
    co_return !refusedLeaves.contains(groupId);
  }
  // One call makes one entry however many keys it has: a and b give "delete:a,b".
  void deleteConversations(const QStringList& keys) override { calls << "delete:" + keys.join(','); }
  void deleteContacts(const QStringList& keys) override { calls << "deleteContacts:" + keys.join(','); }
  void editContact(const QString& key, const QString& nickname) override { calls << "edit:" + key + "=" + nickname; }
  // An existing conversation is returned unchanged, with its old name and no entry in `calls`. A
  // new one is appended before changed() is emitted, so that listeners already find it in the
  // list.
  Conversation getOrCreateConversation(const QString& key, const QString& name) override {
    if (std::optional<Conversation> existing = conversation(key)) return *existing;
    calls << "create:" + key;
    conversationList.append(Conversation{.id = key, .name = name, .peer = key});
    emit changed();
    return conversationList.last();
  }
  // Yields no group whatever the input, so callers take their no-group path; the unnamed last
  // argument is not recorded.
  QCoro::Task<std::optional<Group>> createGroup(QString name, QStringList members, std::optional<QString>) override {
    calls << "group:" + name + "=" + members.join(',');
    co_return std::nullopt;
  }
  // Looks at the length alone, after trimming; the characters need not be hex digits.
  bool canPreviewContact(const QString& text) override { return text.trimmed().size() == 64; }
  void lock() override { calls << "lock"; }
  // What the account was told of the window, in order; apart from `calls`.
  QStringList lifecycle;
  void setAppForeground(bool foreground) override { lifecycle << (foreground ? "foreground" : "background"); }
  bool refreshFails = false;
  // The attempt is recorded before the failure. The exception is kept in the task and reaches
  // whoever awaits it.
  QCoro::Task<void> refresh() override {
    calls << "refresh";
    if (refreshFails) throw std::runtime_error("relay fora do ar");
    co_return;
  }
};

// Account keys of 64 hex digits that start with `prefix`.
inline QString accountKey(const QString& prefix) { return prefix + QString(64 - prefix.size(), QLatin1Char('a')); }

// The id comes from the time: atMs 1000 gives "m1000". Messages in one conversation therefore need
// different times to have different ids.
inline Message message(const QString& text, bool mine, MessageStatus status, int64_t atMs,
                       std::optional<QString> sender = std::nullopt) {
  return Message(QStringLiteral("m") + QString::number(atMs), mine ? "me" : "peer", "x", text, fromMillis(atMs),
                 mine, status, {.senderDisplayName = sender});
}

inline Conversation oneToOne(const QString& key, const QString& name, std::vector<Message> messages = {}) {
  return Conversation{.id = key, .name = name, .peer = key, .messages = std::move(messages)};
}

// The id and peer carry the "group_" prefix while groupId stays bare: for "g1", conversation()
// must be asked for "group_g1".
inline Conversation groupChat(const QString& groupId, const QString& name, std::vector<Message> messages = {}) {
  return Conversation{.id = "group_" + groupId, .name = name, .peer = "group_" + groupId,
                      .messages = std::move(messages), .isGroup = true, .groupId = groupId};
}

}  // namespace brindamel::testing
