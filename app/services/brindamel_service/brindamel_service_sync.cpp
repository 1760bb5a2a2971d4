/*
 * Applies the changes that the account's other devices report and sends those devices what they
 * lack. An incoming packet passes through one dispatcher, which picks the branch by "what", reads
 * the fields by type and hands them to an _apply method or to another part of the service. The
 * _apply methods work on the service's shared maps, record what changed, and save and notify only
 * after a real change. Digests close the gaps: a list of ids comes in, is compared with the
 * messages held here, and the missing ones go back as history first and media second. Coroutines
 * that wait between sends check that the service still exists before they touch it again.
 */
#include "services/brindamel_service/brindamel_service_sync.h"

#include "core/errors.h"
#include "core/strict_json.h"
#include "models/time_point.h"
#include "protocol/backup.h"
#include "protocol/device_list.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/notification_service.h"

#include <QDebug>
#include <QHash>
#include <QPointer>
#include <QSet>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

// A missing field and one of the wrong type both give nullopt, so callers treat them alike. An
// empty string counts as present, which is why the edit branch tests for emptiness itself.
std::optional<QString> textField(const Json& packet, const char* key) {
  const Json* value = json::find(packet, key);
  if (!value || !value->is_string()) return std::nullopt;
  return fromUtf8(value->get_ref<const std::string&>());
}

// Only a JSON true or false counts; 1 or "true" gives nullopt and the packet stays unapplied.
std::optional<bool> flagField(const Json& packet, const char* key) {
  const Json* value = json::find(packet, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<qint64> integerField(const Json& packet, const char* key) {
  const Json* value = json::find(packet, key);
  return value ? json::integerValue(*value) : std::nullopt;
}

// The text entries of a list field; nullopt when the field is not a list.
std::optional<QStringList> textsField(const Json& packet, const char* key) {
  const Json* value = json::find(packet, key);
  if (!value || !value->is_array()) return std::nullopt;
  QStringList texts;
  for (const Json& item : *value) {
    // Entries that are not text are dropped without failing the list: ["a", 5, "b"] yields a and
    // b.
    if (item.is_string()) texts << fromUtf8(item.get_ref<const std::string&>());
  }
  return texts;
}

// Either sign is enough, because a message can be flagged as having media while its bytes are not
// in memory.
bool hasMedia(const Message& message) { return message.hasMedia || message.mediaBytes.has_value(); }

}  // namespace

// True implies that s.identity is set; _mirrorIncomingToMyDevices relies on this when it reads the
// identity straight after the call.
bool BrindamelServiceSync::_hasSiblings() const {
  const BrindamelService& s = _service;
  return s.identity && s.myDeviceList && s.myDeviceList->list().d.size() >= 2;
}

// =============================================================================================
// Receiving "sync"

QCoro::Task<void> BrindamelServiceSync::_handleSyncFromMyDevice(Json packet, QString deviceId, QString deviceKey,
                                                                std::optional<qint64> sentAtMs) {
  // The parameters are taken by value because the coroutine can outlive the caller's expression;
  // references could dangle after the first co_await.
  BrindamelService& s = _service;
  if (!s.identity) co_return;
  const QString me = s.identity->publicId;
  const std::optional<QString> what = textField(packet, "what");
  if (!what) co_return;
  // Passed on to a device being handed the account, which my other device does not know of yet.
  s.pairing()._noteAccountChange(packet, deviceId);
  const auto conv = textField(packet, "conv");
  // An edit or a deletion is mine unless it names the peer whose own change my device passes on.
  auto authorOf = [&](const Json& change) {
    const std::optional<QString> from = textField(change, "from");
    // A "from" that is missing, not text or not an account key falls back to my own account.
    return from && BrindamelService::isAccountKey(*from) ? *from : me;
  };

  // The kinds are compared one after the other, and an unknown one matches no branch and changes
  // nothing here. A new kind needs its own branch with its own field checks.
  if (*what == QLatin1String("read")) {
    const auto ids = textsField(packet, "ids");
    if (conv && ids) _applyReadSync(*conv, *ids);
  } else if (*what == QLatin1String("contact_upsert")) {
    const Json* contact = json::find(packet, "contact");
    if (contact && contact->is_object()) _applyContactUpsert(*contact);
  } else if (*what == QLatin1String("block")) {
    const auto account = textField(packet, "account");
    const auto blocked = flagField(packet, "blocked");
    // My own account is excluded, so a packet cannot make the account block itself.
    if (account && blocked && BrindamelService::isAccountKey(*account) && *account != me) {
      s.requests()._applyBlock(*account, *blocked);
    }
  } else if (*what == QLatin1String("invite")) {
    s.requests()._adoptInviteSettings(packet);
  } else if (*what == QLatin1String("presence_key")) {
    // Both values are passed on as raw JSON; only their presence is checked here, not their type.
    const Json* key = json::find(packet, "k");
    const Json* ts = json::find(packet, "ts");
    if (key && ts) s.requests()._adoptPresenceKey(*key, *ts);
  } else if (*what == QLatin1String("contact_delete")) {
    if (const auto keys = textsField(packet, "keys")) _applyContactDelete(*keys);
  } else if (*what == QLatin1String("conversation_delete")) {
    const auto keys = textsField(packet, "keys");
    if (!keys) co_return;
    const qint64 now = s.nowMs();
    // A missing or non-integer "at" falls back to the current time below. With now = 1000, an "at"
    // of 900 stays 900, while 1200 or none becomes 1000.
    const std::optional<qint64> at = integerField(packet, "at");
    // A time in the future would hide messages that have not been written yet.
    s.addressBook()._applyConversationDelete(*keys, at && *at < now ? *at : now);
  } else if (*what == QLatin1String("conversation_mute")) {
    const auto muted = flagField(packet, "muted");
    if (conv && muted) _applyConversationMuteSync(*conv, *muted);
  } else if (*what == QLatin1String("conversation_pin")) {
    const auto pinned = flagField(packet, "pinned");
    if (conv && pinned) _applyConversationPinSync(*conv, *pinned);
  } else if (*what == QLatin1String("profile")) {
    const auto username = textField(packet, "username");
    // Without a timestamp the profile counts as set now. The comparison below lets an equal
    // timestamp through, so only a strictly older profile is turned away.
    const qint64 ts = integerField(packet, "ts").value_or(s.nowMs());
    if (username && ts >= s.profileTs) {
      co_await s.persistence()._applyProfile(*username, textField(packet, "avatar"), ts);
    }
  } else if (*what == QLatin1String("group_left")) {
    if (const auto group = textField(packet, "group_id")) {
      auto leave = s.groupsPart()._applyLeaveGroup(*group, sentAtMs);
      co_await std::move(leave);
    }
  } else if (*what == QLatin1String("view_once_opened")) {
    const auto id = textField(packet, "id");
    if (conv && id) {
      // Opened on another of my devices: consumed here without telling my devices again.
      auto open = s.messaging().openViewOnce(*conv, *id, /*syncToMyDevices=*/false);
      co_await std::move(open);
    }
  } else if (*what == QLatin1String("message_delete_local")) {
    const auto ids = textsField(packet, "ids");
    if (conv && ids) _applyLocalMessageDelete(*conv, *ids);
  } else if (*what == QLatin1String("message_delete_everyone")) {
    const auto ids = textsField(packet, "ids");
    if (conv && ids && !ids->isEmpty()) {
      co_await s.protocol()._handleChatDeleteReceived(authorOf(packet), *conv, *ids, {});
    }
  } else if (*what == QLatin1String("message_edit")) {
    const auto id = textField(packet, "id");
    const auto text = textField(packet, "text");
    // An empty text is ignored, so an edit cannot blank a message; removal has its own kinds.
    if (conv && id && text && !id->isEmpty() && !text->isEmpty()) {
      co_await s.protocol()._handleChatEditReceived(authorOf(packet), *conv, *id, *text, {});
    }
  } else if (*what == QLatin1String("chat_received")) {
    const auto from = textField(packet, "from");
    const auto payload = textField(packet, "payload");
    if (from && payload) {
      co_await s.protocol()._handleIncomingMessage(
          *from, *payload, BrindamelServiceProtocol::IncomingMessageOptions{.fromSiblingSync = true});
    }
  } else if (*what == QLatin1String("history_chunk")) {
    const Json* messages = json::find(packet, "messages");
    if (messages && messages->is_object()) _applyHistoryChunkSync(*messages);
  } else if (*what == QLatin1String("media_blob")) {
    const auto id = textField(packet, "id");
    const auto media = textField(packet, "media_b64");
    if (conv && id && media) _applyMediaBlobSync(*conv, *id, *media);
  } else if (*what == QLatin1String("digest")) {
    // The callee takes the device key before the device id, the reverse of this method's own
    // order. Both are QString, so a swap would compile without complaint.
    co_await _handleSyncDigestFromSibling(deviceKey, deviceId, packet);
  }
}

// My own messages and those already read are passed over, and unknown ids match nothing. If no
// status changes, nothing is saved or announced, so a repeated packet costs only the scan.
void BrindamelServiceSync::_applyReadSync(const QString& conversation, const QStringList& ids) {
  BrindamelService& s = _service;
  auto found = s.conversationsByKey.find(conversation);
  if (found == s.conversationsByKey.end() || ids.isEmpty()) return;
  bool changed = false;
  for (Message& message : found->messages) {
    if (message.isMine || message.status == MessageStatus::read || !ids.contains(message.id)) continue;
    message.status = MessageStatus::read;
    s._change().changeMessage(conversation, message.id);
    changed = true;
  }
  if (!changed) return;
  // The persistence part is a parameter, not a capture. Captures live in the lambda object, a
  // temporary that is gone at the end of this statement, while parameters are kept in the
  // coroutine's frame and last until the save is done. The same form is used for the other
  // background lambdas here.
  s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> { co_await p._saveMessages(); }(s.persistence()),
                    QString());
  s._notify();
}

// Adds an unknown contact or merges into a known one field by field. A device list that verifies
// for this account is required to add a contact, but not to merge: without it a known contact
// still gets its nickname and profile.
void BrindamelServiceSync::_applyContactUpsert(const Json& object) {
  BrindamelService& s = _service;
  Contact incoming;
  // Contact::fromJson can throw on a malformed object; the contact is then logged and dropped, and
  // the exception does not leave the packet handler.
  try {
    incoming = Contact::fromJson(object);
  } catch (const std::exception& error) {
    log(QStringLiteral("[Sync] Contato ilegível ignorado: ") + QString::fromUtf8(error.what()));
    return;
  }
  const QString account = incoming.peerId;
  if (!BrindamelService::isAccountKey(account) || account == s.accountKey()) return;
  const std::optional<SignedDeviceList> list = SignedDeviceList::verifyString(s.bridge, incoming.deviceListJson, account);
  auto known = s.contactsByKey.find(account);
  if (known == s.contactsByKey.end()) {
    if (!list) return;
    // The list is stored as encoded from the verified object, not as the received text, so the
    // contact and the cache hold the same list.
    incoming.deviceListJson = list->encode();
    s.deviceListCache.insert(account, *list);
    known = s.contactsByKey.insert(account, incoming);
  } else {
    // The later nickname wins, and a tie keeps the local one: incoming 7 replaces 5, but 7 against
    // 7 changes nothing. When neither side has a timestamp (0 and 0), a nickname that is not blank
    // is taken over and the timestamp stays 0.
    if (incoming.nicknameTs > known->nicknameTs) {
      known->setNickname(incoming.nickname, incoming.nicknameTs);
    } else if (incoming.nicknameTs == 0 && known->nicknameTs == 0 && incoming.nickname &&
               !incoming.nickname->trimmed().isEmpty()) {
      known->nickname = incoming.nickname;
    }
    known->applyProfile(incoming.avatarBase64, incoming.profileName, incoming.profileTs);
    // A verified list that does not supersede the held one is ignored. When it does, the contact's
    // stored text and the cache must change together.
    if (list && list->supersedes(s.protocol()._deviceListOf(account))) {
      known->deviceListJson = list->encode();
      s.deviceListCache.insert(account, *list);
    }
  }
  // The account is a contact from here on, so it must no longer be listed as a stranger's request.
  s.requests()._forgetMessageRequest(account);
  // The calls below work from a copy, so they do not depend on the iterator `known` staying valid
  // while the service's maps change.
  const Contact contact = *known;
  s.persistence()._ensureContactConversation(contact);
  // The conversation may have existed before under an older name, so its name is set again from
  // the merged contact.
  if (auto conversation = s.conversationsByKey.find(account); conversation != s.conversationsByKey.end()) {
    conversation->name = contact.displayName();
  }
  s._change().contacts = true;
  s._change().touchConversation(account);
  s.runInBackground(s.persistence()._saveContacts(), QString());
  s._notify();
}

void BrindamelServiceSync::_applyContactDelete(const QStringList& keys) {
  BrindamelService& s = _service;
  bool any = false;
  // The removal has to stand left of ||. With `any` first, short-circuiting would skip every key
  // after the first one removed. Only the contact entries go; conversations have a delete kind of
  // their own.
  for (const QString& key : keys) any = s.contactsByKey.remove(key) > 0 || any;
  if (!any) return;
  s._change().contacts = true;
  s.runInBackground(s.persistence()._saveContacts(), QString());
  s._notify();
}

void BrindamelServiceSync::_applyConversationMuteSync(const QString& conversation, bool muted) {
  BrindamelService& s = _service;
  // This must be worked out before the set is altered below; afterwards it would always come out
  // false, and the change would be neither saved nor announced.
  const bool changed = muted ? !s.mutedConversations.contains(conversation) : s.mutedConversations.contains(conversation);
  if (muted) {
    s.mutedConversations.insert(conversation);
    // Runs even if the conversation was already muted, so notifications still showing are cleared
    // in that case too.
    s.runInBackground(NotificationService::instance().clearConversation(conversation), QString());
  } else {
    s.mutedConversations.remove(conversation);
  }
  if (!changed) return;
  s._change().settings = true;
  s._change().touchConversation(conversation);
  s._notify();
  s.runInBackground(s.persistence()._saveSettings(), QString());
}

void BrindamelServiceSync::_applyConversationPinSync(const QString& conversation, bool pinned) {
  BrindamelService& s = _service;
  auto found = s.conversationsByKey.find(conversation);
  // Saved messages keep their pin state whatever another device says, and a packet that repeats
  // the present state ends here without a notification.
  if (found == s.conversationsByKey.end() || found->isSavedMessages() || found->isPinned == pinned) return;
  found->isPinned = pinned;
  s._change().touchConversation(conversation);
  s._notify();
}

void BrindamelServiceSync::_applyLocalMessageDelete(const QString& conversation, const QStringList& ids) {
  BrindamelService& s = _service;
  if (ids.isEmpty()) return;
  auto found = s.conversationsByKey.find(conversation);
  if (found == s.conversationsByKey.end()) return;
  const auto before = found->messages.size();
  // Each removal is recorded inside the predicate, while the message and its id still exist.
  std::erase_if(found->messages, [&](const Message& message) {
    if (!ids.contains(message.id)) return false;
    s._change().removeMessage(conversation, message.id);
    return true;
  });
  if (found->messages.size() == before) return;
  // Reached only when at least one message was removed, but then run for the whole list, including
  // ids that matched no message.
  for (const QString& id : ids) s.blobs().forget(conversation, id);
  s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> { co_await p._saveMessages(); }(s.persistence()),
                    QString());
  s._notify();
}

// Each conversation is merged in steps whose order matters: unwanted messages are filtered out,
// statuses of held messages move forward, waiting edits and deletions are applied to new messages,
// and then the rest is added and sorted. The result counts new messages only, not advanced
// statuses.
int BrindamelServiceSync::_applyHistoryChunkSync(const Json& messages) {
  BrindamelService& s = _service;
  if (!messages.is_object() || !s.identity) return 0;
  const TimePoint now = fromMillis(s.nowMs());
  int total = 0;
  bool advanced = false;
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (!it.value().is_array()) continue;
    const QString key = fromUtf8(it.key());
    // The prefix "group_" has six characters, so "group_abc" is looked up as "abc". History of a
    // group unknown here is skipped and does not create a conversation.
    if (key.startsWith(QLatin1String("group_")) && !s.groupsById.contains(key.mid(6))) continue;
    // The time up to which the conversation was deleted, or -1 if it never was. With 5000, a
    // message stamped 5000 is dropped and one stamped 5001 is kept, so history cannot bring back
    // what was deleted.
    const qint64 tombstone = s.deletedConversations.value(key, -1);
    std::vector<Message> kept;
    for (const Json& entry : it.value()) {
      if (!entry.is_object()) continue;
      try {
        Message message = AccountBackup::messageFromJson(entry);
        if (message.isExpired(now)) continue;
        // My own view-once messages are taken in already consumed, whatever state the other device
        // sent.
        if (message.isViewOnce && message.isMine) message = message.consumedViewOnce();
        if (toMillis(message.timestamp) > tombstone) kept.push_back(std::move(message));
      } catch (const std::exception&) {
        // One unreadable message is skipped alone; the rest of the conversation is still merged.
        continue;
      }
    }
    if (kept.empty()) continue;
    if (const auto held = s.conversationsByKey.find(key); held != s.conversationsByKey.end()) {
      // A status my other device holds further on than this copy was reached after it was taken
      // here; it never goes back.
      QHash<QString, const Message*> incoming;
      // The map points into `kept`, so `kept` must not grow or be moved from while the map is in
      // use.
      for (const Message& message : kept) incoming.insert(message.id, &message);
      for (Message& mine : held->messages) {
        const Message* message = incoming.value(mine.id);
        // The comparison relies on the numeric order of MessageStatus, where a higher value means
        // further on; reordering the enum would change how statuses merge. A copy that disagrees
        // on whether the message is mine is ignored.
        if (!message || mine.isMine != message->isMine || int(message->status) <= int(mine.status)) continue;
        mine.status = message->status;
        s._change().changeMessage(key, mine.id);
        advanced = true;
      }
    }
    // The size is read before the merge so that growth can be measured after it: from 50 to 53
    // messages adds 3 to the total. A conversation not held yet counts as 0, and it is looked up
    // again afterwards because the merge may have created it.
    const auto existing = s.conversationsByKey.constFind(key);
    const std::size_t before = existing == s.conversationsByKey.cend() ? 0 : existing->messages.size();
    // An edit or a deletion can overtake the message it changes, which then comes in history.
    QSet<QString> heldIds;
    if (existing != s.conversationsByKey.cend()) {
      for (const Message& message : existing->messages) heldIds.insert(message.id);
    }
    for (Message& message : kept) {
      if (!heldIds.contains(message.id)) s.messaging()._applyHeldChanges(key, message);
    }
    s._noteMerge(key, kept);
    s.persistence()._addLoadedMessages(key, kept);
    auto conversation = s.conversationsByKey.find(key);
    if (conversation == s.conversationsByKey.end() || conversation->messages.size() <= before) continue;
    total += int(conversation->messages.size() - before);
    // History can be older than what is held, so the list is put back in time order. Both sides of
    // the digest take the end of this list as the newest messages and would pick the wrong ones
    // otherwise. Messages with equal timestamps keep their relative order.
    std::stable_sort(conversation->messages.begin(), conversation->messages.end(),
                     [](const Message& a, const Message& b) { return a.timestamp < b.timestamp; });
  }
  // An advanced status alone is also saved and announced, although the returned total is then 0.
  if (total > 0 || advanced) {
    s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> { co_await p._saveMessages(); }(s.persistence()),
                      QString());
    s._notify();
  }
  return total;
}

void BrindamelServiceSync::_applyMediaBlobSync(const QString& conversation, const QString& id,
                                               const QString& mediaBase64) {
  BrindamelService& s = _service;
  auto found = s.conversationsByKey.find(conversation);
  if (found == s.conversationsByKey.end()) return;
  auto message = std::find_if(found->messages.begin(), found->messages.end(),
                              [&](const Message& m) { return m.id == id; });
  // Media never creates a message. It is dropped when its message is not here, so history has to
  // arrive first.
  if (message == found->messages.end()) return;
  // An opened view-once message must not get its media back from another device.
  if (message->isViewOnce && message->isOpened) return;
  // By default Qt skips invalid base64 characters; with this option one bad character makes the
  // whole decoding fail, so no damaged media is stored.
  const auto decoded = QByteArray::fromBase64Encoding(mediaBase64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return;
  std::optional<QByteArray> accepted = s.messaging()._acceptedMedia(*decoded);
  if (!accepted) return;
  message->mediaBytes = std::move(*accepted);
  message->hasMedia = true;
  s._change().changeMessage(conversation, id);
  s.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> { co_await p._saveMessages(); }(s.persistence()),
                    QString());
  s._notify();
}

// =============================================================================================
// Digest and history

void BrindamelServiceSync::sendSyncDigestToMyDevices() {
  BrindamelService& s = _service;
  if (!s.identity || s.myDevices().size() < 2) return;
  Json convs = Json::object();
  for (const Conversation& conversation : s.conversationsByKey) {
    Json ids = Json::array();
    QStringList all;
    for (const Message& message : conversation.messages) {
      if (message.id != QLatin1String("saved_intro")) all << message.id;
    }
    // A conversation with nothing to list is left out of the digest, which the receiver treats
    // like an empty list.
    if (all.isEmpty()) continue;
    // Keeps the last 80 ids: with 200 the slice starts at 120, with 50 the lower bound of 0 keeps
    // them all.
    for (const QString& id : all.mid(std::max<qsizetype>(0, all.size() - kDigestIdsPerConversation))) {
      ids.push_back(toUtf8(id));
    }
    convs[toUtf8(conversation.id)] = std::move(ids);
  }
  s.runInBackground([](BrindamelServicePersistence& p, Json fields) -> QCoro::Task<void> {
    co_await p._syncToMyDevices(QStringLiteral("digest"), std::move(fields));
  }(s.persistence(), Json{{"convs", convs}}), QStringLiteral("[Sync] Falha ao enviar o resumo: "));
}

QCoro::Task<void> BrindamelServiceSync::_handleSyncDigestFromSibling(QString deviceKey, QString deviceId, Json packet) {
  BrindamelService& s = _service;
  // Becomes null when the service is destroyed. It must be tested after a co_await before `s` or
  // its parts are used, since the service can go away while this coroutine waits.
  QPointer<BrindamelService> alive(&s);
  const Json* convs = json::find(packet, "convs");
  if (!s.identity || !convs || !convs->is_object()) co_return;
  // A device just handed the account tells by this digest that it holds it.
  s.runInBackground(s.pairing()._sendChangesSinceHandOver(deviceKey, deviceId),
                    QStringLiteral("[Sync] Falha ao enviar as mudanças ao novo aparelho: "));
  const TimePoint now = fromMillis(s.nowMs());
  Json answer = Json::object();
  MediaList media;
  // Walks the conversations held here, not those in the digest. What only the sibling has is not
  // requested; this device gets it by sending its own digest.
  for (const Conversation& conversation : s.conversationsByKey) {
    QStringList listed;
    // If the sibling did not list the conversation, `listed` stays empty and every message in the
    // window that passes the checks below counts as missing.
    if (const Json* ids = json::find(*convs, toUtf8(conversation.id).c_str()); ids && ids->is_array()) {
      for (const Json& id : *ids) {
        if (id.is_string()) listed << fromUtf8(id.get_ref<const std::string&>());
      }
    }
    const std::size_t count = conversation.messages.size();
    // The window matches the sender's 80 ids: 200 messages start at index 120. Comparing before
    // subtracting matters because the sizes are unsigned, and 50 - 80 would wrap to a huge index.
    const std::size_t from = count > std::size_t(kDigestIdsPerConversation) ? count - kDigestIdsPerConversation : 0;
    Json missing = Json::array();
    for (std::size_t i = from; i < count; ++i) {
      const Message& message = conversation.messages[i];
      // A message still held back from saves is not mine to hand on yet (see holdBackFromSaves).
      if (message.id == QLatin1String("saved_intro") || message.isViewOnce || message.isExpired(now) ||
          listed.contains(message.id) || s.persistence().holdsBack(conversation.id, message.id)) {
        continue;
      }
      missing.push_back(AccountBackup::messageToJson(message, /*includeAvatar=*/false));
      // The message is copied, because the list is used after waits during which the conversation
      // may have changed.
      if (hasMedia(message)) media.emplace_back(conversation.id, message);
    }
    if (!missing.empty()) answer[toUtf8(conversation.id)] = std::move(missing);
  }
  if (answer.empty()) co_return;
  // History goes before media, because _applyMediaBlobSync drops a blob whose message the receiver
  // does not hold.
  auto chunks = _sendChunkedSyncMessagesToDevice(deviceKey, deviceId, std::move(answer));
  co_await std::move(chunks);
  if (!alive || media.empty()) co_return;
  auto blobs = _sendMediaListOverLanToDevice(deviceKey, deviceId, std::move(media));
  co_await std::move(blobs);
}

QCoro::Task<int> BrindamelServiceSync::_sendChunkedSyncMessagesToDevice(QString deviceKey, QString deviceId,
                                                                        Json messages,
                                                                        std::optional<QList<RelayRef>> relays) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  int packets = 0;
  Json current = Json::object();
  int counted = 0;
  // Capturing by reference works here because the lambda is a local of this coroutine and each
  // flush is awaited before the next begins.
  auto flush = [&]() -> QCoro::Task<void> {
    // std::exchange hands over the collected messages and leaves an empty object for the next
    // packet.
    Json packet = Json{{"type", "sync_history"}, {"messages", std::exchange(current, Json::object())}};
    counted = 0;
    ++packets;
    auto send = s.protocol()._sendSecureToDevice(deviceKey, deviceId, std::move(packet), s.accountKey(),
                                                 /*mailboxFallback=*/true, relays);
    co_await std::move(send);
  };
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const Json& message : it.value()) {
      current[it.key()].push_back(message);
      // The count runs across conversations: 250 messages go out as 100, 100 and 50. A
      // conversation cut by the limit continues under the same key in the next packet.
      if (++counted == kMessagesPerHistoryPacket) {
        auto sent = flush();
        co_await std::move(sent);
        if (!alive) co_return packets;
      }
    }
  }
  // Sends the remainder. After an exact multiple such as 200 the counter is 0, so no empty packet
  // follows.
  if (counted > 0) {
    auto sent = flush();
    co_await std::move(sent);
  }
  co_return packets;
}

QCoro::Task<int> BrindamelServiceSync::_sendMediaListOverLanToDevice(QString deviceKey, QString deviceId, MediaList list) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  int sent = 0;
  for (const auto& [conversation, message] : list) {
    auto load = s.messaging().loadMessageMedia(conversation, message);
    const std::optional<QByteArray> bytes = co_await std::move(load);
    if (!alive) co_return sent;
    // Media that cannot be loaded is skipped, while a failed send ends the run. If the second of
    // five items has no bytes and the fourth fails, the result is 2.
    if (!bytes) continue;
    Json packet = Json{{"type", "sync"}, {"what", "media_blob"}, {"conv", toUtf8(conversation)},
                       {"id", toUtf8(message.id)}, {"media_b64", bytes->toBase64().toStdString()}};
    auto send = s.protocol()._sendSecureToDevice(deviceKey, deviceId, std::move(packet), s.accountKey(),
                                                 /*mailboxFallback=*/false);
    const bool delivered = co_await std::move(send);
    if (!alive || !delivered) co_return sent;
    ++sent;
  }
  co_return sent;
}

// Starts the sends in the background and returns without waiting, so the caller learns neither
// their order nor their outcome.
void BrindamelServiceSync::_mirrorIncomingToMyDevices(QString from, QString payload, std::optional<QByteArray> media) {
  BrindamelService& s = _service;
  if (!_hasSiblings()) return;
  const QString me = s.identity->publicId;
  auto send = [&](QString text, bool mailboxFallback) {
    Json packet = Json{{"type", "chat_mirror"}, {"from", toUtf8(from)}, {"payload", toUtf8(text)}};
    s.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p, bool fallback) -> QCoro::Task<void> {
      co_await road._sendSecure(to, p, fallback);
    }(s.protocol(), me, std::move(packet), mailboxFallback), QStringLiteral("[Sync] Falha ao espelhar a mensagem: "));
  };
  // The limit is inclusive and measured on the media bytes, not on their base64 text: 16384 bytes
  // still travel inside the payload, 16385 do not.
  if (!media || media->size() <= kMaxMirroredMediaBytes) {
    send(payload, true);
    return;
  }
  const std::string payloadText = toUtf8(payload);
  std::optional<Json> parsed = parseStrictJson(std::string_view(payloadText));
  // Media can only be cut out of a JSON object. Any other payload is sent whole with fallback, so
  // the message itself is not lost.
  if (!parsed || !parsed->is_object()) {
    send(payload, true);
    return;
  }
  // Large media leads to two sends: the full payload without mailbox fallback, then a copy without
  // the bytes that may use it. The copy carries "has_media", so a device that gets only this one
  // can still tell that media belongs to the message.
  send(payload, false);
  parsed->erase("media_b64");
  (*parsed)["has_media"] = true;
  send(fromUtf8(parsed->dump()), true);
}

}  // namespace brindamel
