// ServiceChange: what one change notice of an account's service touched, so that a list behind
// it updates only the rows named and compares nothing else. A notice that cannot say what it
// touched (a full load, an unlock, a change made outside the service's own paths) says
// `everything`, and its listeners then read the whole account again.
//
// Listeners treat the names as "read these again from the service", never as deltas: a notice
// received out of order (one raised inside another's handling) then still leaves them right.
#pragma once

#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>

#include <optional>

namespace brindamel {

// One conversation's part of a notice. A message is in at most one of the three sets.
struct ConversationTouch {
  QSet<QString> inserted;  // messages now held that were not before
  QSet<QString> changed;   // messages held before and after whose fields changed
  QSet<QString> removed;   // messages held before and gone now
  // The conversation itself: created, removed, renamed, pinned, its picture or its listing.
  bool conversation = false;
  // Its messages changed in ways this notice does not name one by one (a history merged in):
  // a listener compares all of them.
  bool allMessages = false;

  bool touchesMessages() const {
    return allMessages || !inserted.isEmpty() || !changed.isEmpty() || !removed.isEmpty();
  }
  bool operator==(const ConversationTouch&) const = default;
};

struct ServiceChange {
  bool everything = false;
  QHash<QString, ConversationTouch> conversations;  // by conversation key
  bool contacts = false;  // contacts, message requests, blocked accounts
  bool groups = false;    // groups, their members and roles
  bool settings = false;  // the account's settings, profile, devices, relays and state
  bool calls = false;     // the call log, a ringing call, calls in progress
  bool presence = false;  // who is online or was seen: anyone
  QSet<QString> seen;     // who is online or was seen: these accounts only

  static ServiceChange all() {
    ServiceChange change;
    change.everything = true;
    return change;
  }
  // Someone's presence may read differently now; nothing else changed.
  static ServiceChange presenceOnly() {
    ServiceChange change;
    change.presence = true;
    return change;
  }

  void insertMessage(const QString& key, const QString& id);
  void changeMessage(const QString& key, const QString& id);
  void removeMessage(const QString& key, const QString& id);
  void touchConversation(const QString& key) { conversations[key].conversation = true; }
  void touchAllMessages(const QString& key) { conversations[key].allMessages = true; }
  void touchPresence(const QString& account) { seen.insert(account); }
  // Both notices' names together; `everything` wins.
  void merge(const ServiceChange& other);

  // Nothing named at all.
  bool isEmpty() const;
  // Whether a conversation's row or messages may differ: always under `everything`.
  bool touches(const QString& key) const { return everything || conversations.contains(key); }
  // The messages of `key` named as inserted, changed or removed; none when the notice cannot
  // name them (everything, or all of the conversation's messages).
  std::optional<QSet<QString>> messageIds(const QString& key) const;
};

}  // namespace brindamel

Q_DECLARE_METATYPE(brindamel::ServiceChange)
