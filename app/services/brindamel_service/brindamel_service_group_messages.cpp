// Group messages: encrypted once under the group key and sent to each member; sequence numbers
// reveal missed messages, which a fresh invite from the sender repairs.
#include "services/brindamel_service/brindamel_service_groups.h"

#include "core/errors.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_group_directory.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/opened_packet_store.h"
#include "core/strict_json.h"
#include "utils/local_id.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

const QString kGroupPrefix = QString::fromUtf16(kGroupConversationPrefix);
constexpr qint64 kEditWindowMs = 1200000;

// Orders the messages of the waiting rooms by arrival, across groups.
qint64 nextWaitingOrder() {
  static qint64 order = 0;
  return ++order;
}

Json nullable(const std::optional<QString>& value) { return value ? Json(toUtf8(*value)) : Json(nullptr); }

// A text field, none when absent or null; another kind is an error of the packet.
std::optional<QString> optionalText(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw InvalidArgumentError(QStringLiteral("campo \"") + QString::fromLatin1(key) + QStringLiteral("\" não é texto"));
  return fromUtf8(value->get<std::string>());
}

std::optional<qint64> optionalInteger(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_number_integer()) throw InvalidArgumentError(QStringLiteral("campo \"") + QString::fromLatin1(key) + QStringLiteral("\" não é inteiro"));
  return value->get<qint64>();
}

}  // namespace

void BrindamelServiceGroups::requestGroupsFromMyDevices() {
  BrindamelService& s = _service;
  if (!s.identity) return;
  for (const Group& group : std::as_const(s.groupsById)) _requestSync(s.accountKey(), group.id);
}

void BrindamelServiceGroups::_requestSync(const QString& sender, const QString& groupId) {
  ++_syncRequests;
  _send(sender, Json{{"type", "group_sync_request"}, {"group_id", toUtf8(groupId)}});
}

QString BrindamelServiceGroups::sendGroupMessage(const QString& groupId, const QString& text,
                                                 GroupMessageOptions options) {
  BrindamelService& s = _service;
  if (!s.identity || (text.trimmed().isEmpty() && !options.attachmentType)) return {};
  const auto group = s.groupsById.constFind(groupId);
  const QString key = kGroupPrefix + groupId;
  if (group == s.groupsById.cend() || group->isKicked || !s.conversationsByKey.contains(key)) return {};
  const QString me = s.accountKey();
  const QString id = newLocalId(QStringLiteral("grp_msg"));
  const qint64 seq = ++_groupSendSeq[groupId];
  const qint64 now = s.nowMs();
  const bool inlineMedia = options.mediaBytes && !options.blob;
  Json inner = Json{{"message_id", toUtf8(id)},
                    {"group_id", toUtf8(groupId)},
                    {"seq", seq},
                    {"epoch", group->epoch},
                    {"sender_pubkey", toUtf8(me)},
                    {"sender_public_id", toUtf8(me)},
                    {"sender_display_name", toUtf8(s.username)},
                    {"sender_avatar", nullable(s.avatarBase64)},
                    {"text", toUtf8(text)},
                    {"timestamp", now},
                    {"attachment_type", nullable(options.attachmentType)},
                    {"attachment_name", nullable(options.attachmentName)},
                    {"media_b64", inlineMedia ? Json(options.mediaBytes->toBase64().toStdString()) : Json(nullptr)}};
  if (options.blob) inner["blob"] = options.blob->toJson();
  inner["media_duration"] = options.mediaDurationSeconds ? Json(*options.mediaDurationSeconds) : Json(nullptr);
  inner["is_view_once"] = options.isViewOnce;
  inner["expires_in_seconds"] = options.expiresInSeconds ? Json(*options.expiresInSeconds) : Json(nullptr);
  if (options.replyToId) inner["reply_to_id"] = toUtf8(*options.replyToId);
  if (options.replyToSender) inner["reply_to_sender"] = toUtf8(*options.replyToSender);
  if (options.replyToText) inner["reply_to_text"] = toUtf8(*options.replyToText);
  const std::optional<QString> envelope =
      s.bridge.encryptSymmetric(group->groupKeyHex, fromUtf8(inner.dump()));
  if (!envelope) return {};

  MessageOptions fields{.senderDisplayName = s.username,
                        .senderAvatar = s.avatarBase64,
                        .expiresInSeconds = options.expiresInSeconds,
                        .attachmentType = options.attachmentType,
                        .attachmentName = options.attachmentName,
                        .mediaBytes = options.mediaBytes,
                        .mediaDurationSeconds = options.mediaDurationSeconds,
                        .isViewOnce = options.isViewOnce,
                        .replyToId = options.replyToId,
                        .replyToSender = options.replyToSender,
                        .replyToText = options.replyToText};
  Message message(id, me, key, text, fromMillis(now), /*isMine=*/true, MessageStatus::pending, std::move(fields));
  s.messaging()._scheduleExpiry(message);
  s.conversationsByKey[key].insertChronological(std::move(message));
  s._change().insertMessage(key, id);
  // Stored, as pending, before any copy is queued: a stop between the two writes then leaves it
  // waiting here, and the next start sends it, instead of copies that leave for a message its
  // sender no longer holds.
  _saveMessagesLater();
  s._notify();

  const Json packet = Json{{"type", "group_message"}, {"payload", Json{{"group_id", toUtf8(groupId)}, {"envelope", toUtf8(*envelope)}}}};
  QStringList others;
  for (const QString& member : group->memberPubkeys) {
    if (member != me) others.append(member);
  }
  // Every copy's write is promised before the first wait inside, so before this returns.
  QCoro::Task<bool> queueing = s.protocol()._sendGroupCopies(std::move(others), packet, id);
  s.runInBackground([](BrindamelServiceGroups& self, QCoro::Task<bool> queueing, Json p, QString conversation,
                       QString messageId) -> QCoro::Task<void> {
    QPointer<BrindamelService> alive(&self._service);
    const bool queued = co_await std::move(queueing);
    if (!alive) co_return;
    // Refused by a full outbox, it stays pending: shown as not sent rather than sent to some.
    if (!queued) co_return;
    Message* sent = nullptr;
    if (auto conversationIt = self._service.conversationsByKey.find(conversation);
        conversationIt != self._service.conversationsByKey.end()) {
      for (Message& message : conversationIt->messages) {
        if (message.id == messageId) sent = &message;
      }
    }
    if (sent && sent->status == MessageStatus::pending) {
      sent->status = MessageStatus::sent;
      self._service._change().changeMessage(conversation, messageId);
      self._saveMessagesLater();
      self._service._notify();
    }
    self._service.runInBackground([](BrindamelServiceProtocol& road, Json copy) -> QCoro::Task<void> {
      co_await road._sendToMyOtherDevices(copy);
    }(self._service.protocol(), std::move(p)), QString());
  }(*this, std::move(queueing), packet, key, id), QString());
  if (options.isViewOnce) s.messaging()._consumeMyViewOnceAfterSend(key, id);
  s.relay().triggerImmediateMailboxPoll();
  return id;
}

bool BrindamelServiceGroups::sendGroupOperation(const QString& groupId, const Json& operation) {
  BrindamelService& s = _service;
  if (!s.identity) return false;
  const auto group = s.groupsById.constFind(groupId);
  if (group == s.groupsById.cend() || group->isKicked) return false;
  const std::optional<QString> envelope = s.bridge.encryptSymmetric(group->groupKeyHex, fromUtf8(operation.dump()));
  if (!envelope) return false;
  const QString me = s.accountKey();
  const Json packet = Json{{"type", "group_message"}, {"payload", Json{{"group_id", toUtf8(groupId)}, {"envelope", toUtf8(*envelope)}}}};
  // An edit or a deletion has no status that a later start could send it again by: the copies for
  // the members and my other devices are queued at rest before this returns.
  QStringList accounts;
  for (const QString& member : group->memberPubkeys) {
    if (member != me) accounts.append(member);
  }
  accounts.append(me);
  s.runInBackground([](QCoro::Task<bool> queueing) -> QCoro::Task<void> {
    co_await std::move(queueing);
  }(_sendDurably(std::move(accounts), packet)), QString());
  return true;
}

void BrindamelServiceGroups::_handleGroupMessageReceived(const QString& sender, const Json& payload) {
  BrindamelService& s = _service;
  if (!s.identity) return;
  const std::optional<QString> groupId = optionalText(payload, "group_id");
  const std::optional<QString> envelope = optionalText(payload, "envelope");
  if (!groupId || !envelope) return;
  const auto group = s.groupsById.constFind(*groupId);
  if (group == s.groupsById.cend()) {
    log(QStringLiteral("[Grupo P2P] Mensagem para grupo não cadastrado (") + *groupId +
        QStringLiteral("). Solicitando sync/convite a ") + sender + QStringLiteral("..."));
    // The relay has it acknowledged already: dropped here, it would be lost for good although the
    // answer to this request usually follows at once. Kept at rest, so that a restart loses it
    // no more than the relay would. A stranger gets neither.
    if (s.contactsByKey.contains(sender) && !s.blocked.contains(sender)) {
      _requestSync(sender, *groupId);
      _keepBeforeItsGroup(*groupId, WaitingGroupMessage{sender, payload, envelope->size() + groupId->size(),
                                                        s.protocol().groupDirectory().keepEarlyMessage(sender, payload),
                                                        nextWaitingOrder()});
    }
    return;
  }
  if (group->isKicked) return;
  const std::optional<QString> plain = _openGroupEnvelope(*group, *envelope);
  if (!plain) {
    // Sealed under a key that has not reached me yet, or under none of this group's: kept a
    // while, at rest, in a bounded room, in case the key is only late. Only a member's: nobody
    // else's message would be read under any key.
    if (sender != s.accountKey() && !group->isMember(sender)) return;
    _keepUntilReadable(*groupId, WaitingGroupMessage{sender, payload, envelope->size() + groupId->size(),
                                                   s.protocol().groupDirectory().keepEarlyMessage(sender, payload),
                                                   nextWaitingOrder()});
    if (!_previousKeysLoaded.contains(*groupId)) {
      _previousKeysLoaded.insert(*groupId);
      s.runInBackground(_loadPreviousKeys(*groupId), QString());
    }
    return;
  }
  if (plain->isEmpty()) return;
  if (sender != s.accountKey() && !group->isMember(sender) && _addedUnheard(*group, sender, *envelope)) {
    log(QStringLiteral("[Grupo P2P] Mensagem de ") + sender + QStringLiteral(" guardada até chegar a sua adição ao grupo ") + *groupId);
    _keepUntilReadable(*groupId, WaitingGroupMessage{sender, payload, envelope->size() + groupId->size(),
                                                   s.protocol().groupDirectory().keepEarlyMessage(sender, payload),
                                                   nextWaitingOrder()});
    return;
  }
  const Group copy = *group;
  try {
    const Json inner = Json::parse(toUtf8(*plain));
    if (!inner.is_object()) throw InvalidArgumentError(QStringLiteral("mensagem não é um objeto"));
    const std::optional<QString> op = optionalText(inner, "op");
    if (op == QLatin1String("delete") || op == QLatin1String("edit")) _groupOperation(sender, copy, inner);
    else _newGroupMessage(sender, copy, inner);
  } catch (const std::exception& error) {
    log(QStringLiteral("[Grupo P2P] Erro ao processar mensagem do grupo: ") + QString::fromUtf8(error.what()));
  }
}

void BrindamelServiceGroups::_newGroupMessage(const QString& sender, const Group& group, const Json& inner) {
  BrindamelService& s = _service;
  const QString declared = optionalText(inner, "sender_pubkey").value_or(sender);
  if (declared != sender) {
    log(QStringLiteral("[Grupo P2P] Mensagem descartada: remetente declarado ≠ remetente autenticado"));
    return;
  }
  if (!group.isMember(sender)) {
    log(QStringLiteral("[Grupo P2P] Mensagem descartada: remetente ") + sender + QStringLiteral(" não é membro do grupo!"));
    return;
  }
  const QString key = kGroupPrefix + group.id;
  const QString id = optionalText(inner, "message_id").value_or(newLocalId(QStringLiteral("msg")));
  const std::optional<qint64> sentAt = s.messaging()._incomingTime(optionalInteger(inner, "timestamp"), id, sender);
  if (!sentAt) return;
  const std::optional<qint64> seq = optionalInteger(inner, "seq");
  if (seq && (*seq < 1 || *seq > kMaxGroupSeq)) {
    log(QStringLiteral("[Grupo P2P] Mensagem %1 de %2 descartada: sequência %3 fora do intervalo")
            .arg(id, sender)
            .arg(*seq));
    return;
  }
  if (s.messaging()._isDuplicateMessage(key, id)) return;
  if (seq) {
    QMap<QString, qint64>& marks = _groupReceiveSeq[group.id];
    const auto mark = marks.constFind(sender);
    if (mark != marks.cend() && *seq > *mark + kMaxGroupSeqStep) {
      // Taken as the sender's new mark all the same, so that a sender who really ran that far
      // ahead loses one message, not every later one.
      log(QStringLiteral("[Grupo P2P] Mensagem %1 de %2 descartada: sequência %3 salta além de %4")
              .arg(id, sender)
              .arg(*seq)
              .arg(*mark));
      marks[sender] = *seq;
      _requestSync(sender, group.id);
      return;
    }
    if (mark != marks.cend() && *mark + 1 < *seq) {
      log(QStringLiteral("[Grupo P2P] Lacuna de sequência detectada no grupo %1 (Esperava %2, recebeu %3). "
                         "Solicitando re-sincronização automática...")
              .arg(group.id)
              .arg(*mark + 1)
              .arg(*seq));
      _requestSync(sender, group.id);
    }
    marks[sender] = mark == marks.cend() ? *seq : std::max(*mark, *seq);
  }
  const QString me = s.accountKey();
  const bool mine = sender == me;
  const std::optional<QString> text = optionalText(inner, "text");
  const std::optional<QString> attachmentType = optionalText(inner, "attachment_type");
  const std::optional<QString> attachmentName = optionalText(inner, "attachment_name");
  std::optional<QByteArray> media;
  if (const std::optional<QString> b64 = optionalText(inner, "media_b64")) {
    auto decoded = QByteArray::fromBase64Encoding(b64->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw InvalidArgumentError(QStringLiteral("\"media_b64\" não é base64"));
    media = s.messaging()._acceptedMedia(decoded.decoded);
  }
  std::optional<BlobRef> blob;
  if (const Json* value = json::find(inner, "blob"); value && !value->is_null()) {
    if (!value->is_object()) throw InvalidArgumentError(QStringLiteral("campo \"blob\" não é objeto"));
    blob = BlobRef::fromJson(*value);
  }
  const std::optional<qint64> duration = optionalInteger(inner, "media_duration");
  bool viewOnce = false;
  if (const Json* value = json::find(inner, "is_view_once"); value && !value->is_null()) {
    if (!value->is_boolean()) throw InvalidArgumentError(QStringLiteral("campo \"is_view_once\" não é booleano"));
    viewOnce = value->get<bool>();
  }
  const std::optional<qint64> expires = optionalInteger(inner, "expires_in_seconds");
  const TrustedQuote quote = s.messaging()._trustedQuote(key, optionalText(inner, "reply_to_id"),
                                                        optionalText(inner, "reply_to_sender"),
                                                        optionalText(inner, "reply_to_text"));

  std::optional<QString> avatar = optionalText(inner, "sender_avatar");
  const auto contact = s.contactsByKey.find(sender);
  if (!avatar && contact != s.contactsByKey.end()) avatar = contact->avatarBase64;
  const QString name = mine ? s.username : s.messaging()._getPeerName(sender, optionalText(inner, "sender_display_name"));
  if (!mine && avatar && !avatar->isEmpty() && contact != s.contactsByKey.end() && contact->avatarBase64 != avatar) {
    contact->avatarBase64 = avatar;
    s._change().contacts = true;
    s.runInBackground(s.persistence()._saveContacts(), QString());
  }
  auto conversation = s.conversationsByKey.find(key);
  if (conversation == s.conversationsByKey.end()) return;
  const qint64 at = *sentAt;
  MessageOptions fields{.senderDisplayName = name,
                        .senderAvatar = avatar,
                        .expiresInSeconds = expires,
                        .attachmentType = attachmentType,
                        .attachmentName = attachmentName,
                        .mediaBytes = media,
                        .hasMedia = media.has_value() || blob.has_value(),
                        .mediaDurationSeconds = duration,
                        .isViewOnce = viewOnce,
                        .replyToId = quote.id,
                        .replyToSender = quote.sender,
                        .replyToText = quote.text};
  std::optional<Message> storable = s.messaging()._storableIncoming(
      Message(id, sender, key, text.value_or(QString()), fromMillis(at), mine,
              mine ? MessageStatus::sent : MessageStatus::delivered, std::move(fields)));
  if (!storable) return;
  const Message stored = *storable;
  conversation->insertChronological(std::move(*storable));
  s._change().insertMessage(key, id);
  _saveMessagesLater();
  s._notify();
  s.messaging()._scheduleExpiry(stored);
  if (blob && !media && !stored.isOpened) s.runInBackground(s.blobs()._rememberBlob(key, id, *blob), QString());
  if (const auto kept = s.conversationsByKey.constFind(key); kept != s.conversationsByKey.cend()) {
    s.notifications()._notifyIncomingMessage(*kept, stored);
  }
}

void BrindamelServiceGroups::_groupOperation(const QString& sender, const Group& group, const Json& inner) {
  BrindamelService& s = _service;
  const QString actor = optionalText(inner, "actor_pubkey").value_or(sender);
  auto conversation = s.conversationsByKey.find(kGroupPrefix + group.id);
  if (actor != sender || !group.isMember(actor) || conversation == s.conversationsByKey.end()) return;
  bool changed = false;
  if (optionalText(inner, "op") == QLatin1String("delete")) {
    QSet<QString> ids;
    if (const Json* list = json::find(inner, "message_ids"); list && list->is_array()) {
      for (const Json& item : *list) {
        if (item.is_string()) ids.insert(fromUtf8(item.get<std::string>()));
      }
    }
    for (Message& message : conversation->messages) {
      if (!ids.contains(message.id) || message.isDeleted || message.senderId == QLatin1String("system")) continue;
      if (message.senderId != actor && !group.isAdmin(actor)) continue;
      s.messaging()._markMessageDeletedInMemory(conversation.key(), message);
      changed = true;
    }
  } else {
    const QString id = optionalText(inner, "message_id").value_or(QString());
    const QString text = optionalText(inner, "text").value_or(QString()).trimmed();
    if (id.isEmpty() || text.isEmpty()) return;
    const qint64 now = s.nowMs();
    for (Message& message : conversation->messages) {
      if (message.id != id || message.isDeleted || message.isViewOnce) continue;
      if (now - toMillis(message.timestamp) > kEditWindowMs || message.senderId != actor) continue;
      message.content = text;
      message.isEdited = true;
      s._change().changeMessage(conversation.key(), message.id);
      changed = true;
      break;
    }
  }
  if (!changed) return;
  _saveMessagesLater();
  s._notify();
}

std::optional<QString> BrindamelServiceGroups::_openGroupEnvelope(const Group& group, const QString& envelope) const {
  if (auto plain = _service.bridge.decryptSymmetric(group.groupKeyHex, envelope)) return plain;
  for (const QString& earlier : _previousGroupKeys.value(group.id)) {
    if (auto plain = _service.bridge.decryptSymmetric(earlier, envelope)) return plain;
  }
  // Removals signed without seeing each other each bring a key, and their epoch's key comes from
  // all of them; until it hears of the others, each admin seals under its own removal's key. That
  // key need never have been my current one (another removal of the epoch came first): the
  // removals held of the last few epochs, as far back as the earlier keys go, lend theirs.
  const auto held = _membership.constFind(group.id);
  if (held == _membership.cend()) return std::nullopt;
  for (const GroupChange& change : held->changes.changes()) {
    if (!change.newKey || change.action.epoch + kPreviousGroupKeys < group.epoch) continue;
    if (*change.newKey == group.groupKeyHex) continue;
    if (auto plain = _service.bridge.decryptSymmetric(*change.newKey, envelope)) return plain;
  }
  return std::nullopt;
}

bool BrindamelServiceGroups::_addedUnheard(const Group& group, const QString& sender, const QString& envelope) {
  // The group's current key reaches only those an admin added since the last removal: an
  // account that holds it and that my copy does not list was added by a change still on its way
  // to me (its admin's copy for this device may wait in a queue until that admin is back).
  // Dropped, its message would be lost for good; it waits for that change instead. One that left
  // keeps the key, and its late messages stay dropped.
  if (!_service.bridge.decryptSymmetric(group.groupKeyHex, envelope)) return false;
  const std::optional<GroupChange> last = _membershipOf(group).changes.newestNaming(sender);
  return !last || last->action.action != QLatin1String("leave_group");
}

void BrindamelServiceGroups::_groupKeyReplaced(const QString& groupId, const QString& oldKey) {
  const auto group = _service.groupsById.constFind(groupId);
  if (group == _service.groupsById.cend() || group->groupKeyHex == oldKey) return;
  QStringList& earlier = _previousGroupKeys[groupId];
  earlier.removeAll(group->groupKeyHex);
  earlier.removeAll(oldKey);
  earlier.prepend(oldKey);
  while (earlier.size() > kPreviousGroupKeys) earlier.removeLast();
  if (_previousKeysLoaded.contains(groupId)) {
    _storePreviousKeys(groupId);
  } else {
    // The keys stored before this start are not in memory yet: written now, the list would
    // replace them. Read first, joined behind the new one, then written.
    _previousKeysLoaded.insert(groupId);
    _service.runInBackground(_loadPreviousKeys(groupId), QString());
  }
  // Taken out first: a message that still opens under nothing goes back to the room.
  _retryWaiting(groupId);
}

void BrindamelServiceGroups::_retryWaiting(const QString& groupId) {
  const QList<WaitingGroupMessage> waiting = _waitingGroupMessages.take(groupId);
  QStringList taken;
  for (const WaitingGroupMessage& m : waiting) {
    taken.append(m.storedAs);
    _handleGroupMessageReceived(m.sender, m.payload);
  }
  _service.protocol().groupDirectory().forgetEarlyMessagesOnceSaved(std::move(taken));
}

void BrindamelServiceGroups::_keepUntilReadable(const QString& groupId, WaitingGroupMessage message) {
  QList<WaitingGroupMessage>& waiting = _waitingGroupMessages[groupId];
  waiting.append(std::move(message));
  BrindamelServiceGroupDirectory& directory = _service.protocol().groupDirectory();
  if (waiting.size() > kWaitingGroupMessages) directory.forgetEarlyMessage(waiting.takeFirst().storedAs);
  qsizetype total = 0;
  for (const QList<WaitingGroupMessage>& group : std::as_const(_waitingGroupMessages)) {
    for (const WaitingGroupMessage& m : group) total += m.size;
  }
  // One budget for every group: the group heard of least recently gives up its oldest first.
  while (total > kWaitingGroupBytes) {
    auto stalest = _waitingGroupMessages.end();
    for (auto it = _waitingGroupMessages.begin(); it != _waitingGroupMessages.end(); ++it) {
      if (it->isEmpty()) continue;
      if (stalest == _waitingGroupMessages.end() || it->back().order < stalest->back().order) stalest = it;
    }
    if (stalest == _waitingGroupMessages.end()) break;
    const WaitingGroupMessage dropped = stalest->takeFirst();
    total -= dropped.size;
    directory.forgetEarlyMessage(dropped.storedAs);
    if (stalest->isEmpty()) _waitingGroupMessages.erase(stalest);
  }
}

void BrindamelServiceGroups::_keepBeforeItsGroup(const QString& groupId, WaitingGroupMessage message) {
  const auto held = std::find_if(_messagesBeforeGroup.begin(), _messagesBeforeGroup.end(),
                                 [&](const MessagesBeforeGroup& g) { return g.groupId == groupId; });
  MessagesBeforeGroup entry{groupId, {}};
  if (held != _messagesBeforeGroup.end()) {
    entry = std::move(*held);
    _messagesBeforeGroup.erase(held);
  } else if (_messagesBeforeGroup.size() >= kWaitingUnknownGroups) {
    const MessagesBeforeGroup stalest = _messagesBeforeGroup.takeFirst();
    for (const WaitingGroupMessage& m : stalest.messages) _service.protocol().groupDirectory().forgetEarlyMessage(m.storedAs);
  }
  entry.messages.append(std::move(message));
  if (entry.messages.size() > kWaitingGroupMessages) {
    _service.protocol().groupDirectory().forgetEarlyMessage(entry.messages.takeFirst().storedAs);
  }
  _messagesBeforeGroup.append(std::move(entry));
  qsizetype total = 0;
  for (const MessagesBeforeGroup& g : std::as_const(_messagesBeforeGroup)) {
    for (const WaitingGroupMessage& m : g.messages) total += m.size;
  }
  // One budget for all: the group heard of least recently gives up its oldest first.
  while (total > kWaitingGroupBytes && !_messagesBeforeGroup.isEmpty()) {
    QList<WaitingGroupMessage>& oldest = _messagesBeforeGroup.front().messages;
    total -= oldest.front().size;
    _service.protocol().groupDirectory().forgetEarlyMessage(oldest.takeFirst().storedAs);
    if (oldest.isEmpty()) _messagesBeforeGroup.removeFirst();
  }
}

void BrindamelServiceGroups::_replayBeforeItsGroup(const QString& groupId) {
  const auto held = std::find_if(_messagesBeforeGroup.begin(), _messagesBeforeGroup.end(),
                                 [&](const MessagesBeforeGroup& g) { return g.groupId == groupId; });
  if (held == _messagesBeforeGroup.end()) return;
  // Taken out first: handling them may keep or drop others.
  const QList<WaitingGroupMessage> waiting = std::move(held->messages);
  _messagesBeforeGroup.erase(held);
  log(QStringLiteral("[Grupo P2P] Processando %1 mensagem(ns) que chegaram antes do grupo %2")
          .arg(waiting.size())
          .arg(groupId));
  QStringList taken;
  for (const WaitingGroupMessage& m : waiting) {
    taken.append(m.storedAs);
    _handleGroupMessageReceived(m.sender, m.payload);
  }
  _service.protocol().groupDirectory().forgetEarlyMessagesOnceSaved(std::move(taken));
}

void BrindamelServiceGroups::_dropWaiting(const QString& groupId) {
  BrindamelServiceGroupDirectory& directory = _service.protocol().groupDirectory();
  for (const WaitingGroupMessage& m : _waitingGroupMessages.take(groupId)) directory.forgetEarlyMessage(m.storedAs);
  _messagesBeforeGroup.removeIf([&](const MessagesBeforeGroup& g) {
    if (g.groupId != groupId) return false;
    for (const WaitingGroupMessage& m : g.messages) directory.forgetEarlyMessage(m.storedAs);
    return true;
  });
}

int BrindamelServiceGroups::messagesBeforeTheirGroupForTesting() const {
  int count = 0;
  for (const MessagesBeforeGroup& g : _messagesBeforeGroup) count += int(g.messages.size());
  return count;
}

void BrindamelServiceGroups::_storePreviousKeys(const QString& groupId) {
  BrindamelService& s = _service;
  if (!s.ratchetStore) return;
  Json list = Json::array();
  for (const QString& key : _previousGroupKeys.value(groupId)) list.push_back(toUtf8(key));
  // Queued at once, as the membership is: ahead of the group save with the replay marker of
  // the envelope whose removal set the new key.
  if (!s.repository) return;
  s.runInBackground(s.repository->ratchetStore()->write(kPreviousKeysPrefix + groupId, fromUtf8(list.dump())),
                    QString());
}

QCoro::Task<void> BrindamelServiceGroups::_loadPreviousKeys(QString groupId) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const std::shared_ptr<OrderedRatchetStore> store = s.ratchetStore;
  if (!store) co_return;
  const std::optional<QString> stored = co_await store->read(kPreviousKeysPrefix + groupId);
  if (!alive) co_return;
  const std::optional<Json> parsed = stored ? parseStrictJson(*stored) : std::nullopt;
  const Json list = parsed && parsed->is_array() ? *parsed : Json::array();
  QStringList& earlier = _previousGroupKeys[groupId];
  const QString current = s.groupsById.value(groupId).groupKeyHex;
  QStringList read;
  for (const Json& item : list) {
    if (!item.is_string()) continue;
    const QString key = fromUtf8(item.get<std::string>());
    read.append(key);
    if (earlier.size() < kPreviousGroupKeys && key != current && !earlier.contains(key)) earlier.append(key);
  }
  // Keys that changed while the read ran are in memory only so far.
  if (earlier != read) _storePreviousKeys(groupId);
  _retryWaiting(groupId);
}

void BrindamelServiceGroups::_handleGroupSyncRequested(const QString& sender, const GroupSyncRequester& device,
                                                       const QString& groupId) {
  BrindamelService& s = _service;
  if (!s.identity) return;
  const auto group = s.groupsById.constFind(groupId);
  if (group == s.groupsById.cend()) return;
  if (sender == s.accountKey() && !group->isMember(sender)) {
    // My other device still counts me in: it is told of the removal itself, signed by the admin
    // who made it. An invitation from a copy without me would only be refused there.
    const std::optional<GroupChange> last = _membershipOf(*group).changes.newestNaming(sender);
    if (!last || last->action.action != QLatin1String("kick_member") || last->action.actorPubkey == sender) return;
    const Json mirror = Json{{"type", "group_mirror"},
                             {"from", toUtf8(last->action.actorPubkey)},
                             {"packet", Json{{"type", "group_action"}, {"payload", last->action.toJson()}}}};
    _service.runInBackground(
        [](BrindamelServiceProtocol& road, QString account, GroupSyncRequester to, Json packet) -> QCoro::Task<void> {
          co_await road._sendSecureToDevice(to.deviceKey, to.deviceId, std::move(packet), std::move(account));
        }(s.protocol(), sender, device, mirror),
        QString());
    return;
  }
  if (!group->isMember(sender)) return;
  log(QStringLiteral("[Grupo P2P] Auto-healing: reenviando convite do grupo ") + groupId + QStringLiteral(" para ") + sender);
  // With the lists of the members the requester may not have as contacts.
  Json payload = _invitePayload(*group, s.accountKey());
  s.protocol().groupDirectory().addTo(payload, *group);
  // Only the device that asked: my copy may still list an account whose other device has left
  // the group, its departure on its way to me, and that device would take my answer as being
  // added again (an admin's invitation of its own epoch and key).
  _service.runInBackground(
      [](BrindamelServiceProtocol& road, QString account, GroupSyncRequester to, Json packet) -> QCoro::Task<void> {
        co_await road._sendSecureToDevice(to.deviceKey, to.deviceId, std::move(packet), std::move(account));
      }(s.protocol(), sender, device, Json{{"type", "group_invite"}, {"payload", payload}}),
      QString());
}

}  // namespace brindamel

namespace brindamel {

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupMessageReceived(QString sender, Json payload) {
  _service.groupsPart()._handleGroupMessageReceived(sender, payload);
  co_return;
}

QCoro::Task<void> BrindamelServiceProtocol::_handleGroupSyncRequested(QString sender, GroupSyncRequester device,
                                                                     QString groupId) {
  if (_syncRequestSink) {
    _syncRequestSink->emplace_back(std::move(sender), std::move(device), std::move(groupId));
    co_return;
  }
  _service.groupsPart()._handleGroupSyncRequested(sender, device, groupId);
  co_return;
}

}  // namespace brindamel
