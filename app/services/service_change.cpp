/*
 * Folds successive message events into one net result per conversation, so that an id put in and
 * taken out again leaves no trace in the sets. merge() replays another notice's ids through the
 * same three methods, which makes the order matter: the argument has to be the later notice.
 * messageIds() then tells listeners which messages to read again.
 */
#include "services/service_change.h"

namespace brindamel {

void ServiceChange::insertMessage(const QString& key, const QString& id) {
  ConversationTouch& touch = conversations[key];
  // Removed and put back within one notice: held before and after, perhaps different.
  if (touch.removed.remove(id)) {
    touch.changed.insert(id);
    return;
  }
  touch.inserted.insert(id);
}

void ServiceChange::changeMessage(const QString& key, const QString& id) {
  ConversationTouch& touch = conversations[key];
  // An inserted message is read whole anyway, and a removed one has no fields left to read.
  if (touch.inserted.contains(id) || touch.removed.contains(id)) return;
  touch.changed.insert(id);
}

void ServiceChange::removeMessage(const QString& key, const QString& id) {
  ConversationTouch& touch = conversations[key];
  // Put in and taken out within one notice: nobody saw it.
  if (touch.inserted.remove(id)) return;
  // An earlier change no longer matters once the message is gone; dropping it keeps the id in one
  // set.
  touch.changed.remove(id);
  touch.removed.insert(id);
}

void ServiceChange::merge(const ServiceChange& other) {
  everything = everything || other.everything;
  contacts = contacts || other.contacts;
  groups = groups || other.groups;
  settings = settings || other.settings;
  calls = calls || other.calls;
  presence = presence || other.presence;
  seen.unite(other.seen);
  for (auto it = other.conversations.cbegin(); it != other.conversations.cend(); ++it) {
    const QString& key = it.key();
    const ConversationTouch& touch = it.value();
    // An id removed here and inserted by the other notice ends as changed; one inserted here and
    // removed there drops out.
    for (const QString& id : touch.removed) removeMessage(key, id);
    for (const QString& id : touch.inserted) insertMessage(key, id);
    for (const QString& id : touch.changed) changeMessage(key, id);
    ConversationTouch& mine = conversations[key];
    mine.conversation = mine.conversation || touch.conversation;
    mine.allMessages = mine.allMessages || touch.allMessages;
  }
}

bool ServiceChange::isEmpty() const {
  return !everything && !contacts && !groups && !settings && !calls && !presence && seen.isEmpty() &&
         conversations.isEmpty();
}

std::optional<QSet<QString>> ServiceChange::messageIds(const QString& key) const {
  if (everything) return std::nullopt;
  const auto touch = conversations.constFind(key);
  // An empty set means no message is touched, while nullopt means the touched ones cannot be
  // named.
  if (touch == conversations.cend()) return QSet<QString>{};
  if (touch->allMessages) return std::nullopt;
  QSet<QString> ids = touch->inserted;
  ids.unite(touch->changed);
  ids.unite(touch->removed);
  return ids;
}

}  // namespace brindamel
