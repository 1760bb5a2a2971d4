#include "services/brindamel_service/brindamel_service_messaging.h"

#include "core/errors.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/brindamel_service_sync.h"
#include "services/notification_service.h"
#include "utils/local_id.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

namespace brindamel {
namespace {

void log(const QString& text) { qDebug().noquote() << text; }

// What a deletion for everyone leaves of a message: a tombstone.
void clearDeletedFields(Message& message) {
  message.content.clear();
  message.isDeleted = true;
  message.isEdited = false;
  message.attachmentType.reset();
  message.attachmentName.reset();
  message.mediaBytes.reset();
  message.replyToId.reset();
  message.replyToSender.reset();
  message.replyToText.reset();
  message.hasMedia = false;
}

const QString kSaved = QString::fromUtf16(kSavedMessagesId);

std::optional<QString> cut(const std::optional<QString>& text, int limit) {
  if (!text || text->size() <= limit) return text;
  return text->left(limit) + QStringLiteral("…");
}

Json optionalJson(const std::optional<QString>& text) { return text ? Json(toUtf8(*text)) : Json(nullptr); }
Json optionalJson(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The chat payload as its reader takes it: keys in their order, reading stops at the first value
// of a wrong type and the rest keep their defaults.
struct ReadPayload {
  std::optional<qint64> timestamp;
  std::optional<QString> messageId;
  std::optional<QString> text;  // none: "text" was never read
  std::optional<QString> attachmentType;
  std::optional<QString> attachmentName;
  std::optional<QByteArray> inlineMedia;
  std::optional<BlobRef> blob;
  std::optional<bool> hasMedia;
  std::optional<qint64> mediaDuration;
  bool isViewOnce = false;
  std::optional<qint64> expiresInSeconds;
  std::optional<QString> replyToId;
  std::optional<QString> replyToSender;
  std::optional<QString> replyToText;
  qint64 senderProfileTs = 0;
  std::optional<QString> senderUsername;
  std::optional<QString> senderAvatar;
  std::optional<QString> invite;
  bool complete = false;
};

// `readAhead`: the same text as a worker already read it.
ReadPayload readPayload(const QString& payloadText, const Json* readAhead) {
  ReadPayload r;
  std::optional<Json> parsed;
  if (!readAhead) {
    parsed = parseJsonObject(payloadText);
    if (!parsed) return r;
  }
  const Json& p = readAhead ? *readAhead : *parsed;
  // Each reader answers false at a value of the wrong type.
  auto text = [&](const char* key, std::optional<QString>& out) {
    const Json* v = json::find(p, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = fromUtf8(v->get_ref<const std::string&>());
    return true;
  };
  auto integer = [&](const char* key, std::optional<qint64>& out) {
    const Json* v = json::find(p, key);
    if (!v || v->is_null()) return true;
    if (!v->is_number_integer()) return false;
    out = json::integerValue(*v);
    return out.has_value();
  };
  auto flag = [&](const char* key, std::optional<bool>& out) {
    const Json* v = json::find(p, key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  if (!integer("timestamp", r.timestamp)) return r;
  const bool hasText = json::find(p, "text") != nullptr;
  if (hasText && !text("message_id", r.messageId)) return r;
  {
    const Json* v = json::find(p, "text");
    if (v && !v->is_null() && !v->is_string()) return r;
    if (hasText) r.text = v && v->is_string() ? fromUtf8(v->get_ref<const std::string&>()) : QString();
  }
  if (!text("attachment_type", r.attachmentType)) return r;
  if (!text("attachment_name", r.attachmentName)) return r;
  {
    std::optional<QString> b64;
    if (!text("media_b64", b64)) return r;
    if (b64) {
      auto decoded = QByteArray::fromBase64Encoding(b64->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) return r;
      r.inlineMedia = *decoded;
    }
  }
  if (const Json* v = json::find(p, "blob"); v && !v->is_null()) {
    if (!v->is_object()) return r;
    r.blob = BlobRef::fromJson(*v);  // an invalid reference counts as absent
  }
  if (!flag("has_media", r.hasMedia)) return r;
  if (!integer("media_duration", r.mediaDuration)) return r;
  {
    std::optional<bool> viewOnce;
    if (!flag("is_view_once", viewOnce)) return r;
    r.isViewOnce = viewOnce.value_or(false);
  }
  if (!integer("expires_in_seconds", r.expiresInSeconds)) return r;
  if (!text("reply_to_id", r.replyToId)) return r;
  if (!text("reply_to_sender", r.replyToSender)) return r;
  if (!text("reply_to_text", r.replyToText)) return r;
  {
    std::optional<qint64> ts;
    if (!integer("sender_profile_ts", ts)) return r;
    r.senderProfileTs = ts.value_or(0);
  }
  if (!text("sender_username", r.senderUsername)) return r;
  if (!text("sender_avatar", r.senderAvatar)) return r;
  std::optional<QString> invite;
  if (!text("inv", invite)) return r;
  r.invite = invite;
  r.complete = true;
  return r;
}

}  // namespace

TimePoint BrindamelServiceMessaging::_now() const { return fromMillis(_service.nowMs()); }

Message* BrindamelServiceMessaging::_find(const QString& conversationKey, const QString& messageId) {
  auto conversation = _service.conversationsByKey.find(conversationKey);
  if (conversation == _service.conversationsByKey.end()) return nullptr;
  for (Message& message : conversation->messages) {
    if (message.id == messageId) return &message;
  }
  return nullptr;
}

void BrindamelServiceMessaging::_saveAndNotify() {
  _service.runInBackground([](BrindamelServicePersistence& p) -> QCoro::Task<void> {
    co_await p._saveMessages();
  }(_service.persistence()), QStringLiteral("[Mensagens] Falha ao salvar: "));
  _service._notify();
}

QCoro::Task<bool> BrindamelServiceMessaging::_saveBeforeTelling() {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  s._notify();
  QCoro::Task<bool> saving = s.persistence()._saveMessages();
  // Told even when the save failed (it logs why): the peers' copies should not keep what the user
  // undid.
  (void)co_await std::move(saving);
  co_return alive && s._sessionActive();
}

void BrindamelServiceMessaging::_sendInBackground(QString account, Json packet, qint64 ttlSeconds) {
  _service.runInBackground([](BrindamelServiceProtocol& road, QString to, Json p, qint64 ttl) -> QCoro::Task<void> {
    co_await road._sendSecure(std::move(to), std::move(p), true, ttl);
  }(_service.protocol(), std::move(account), std::move(packet), ttlSeconds), QStringLiteral("[v2] Falha ao enviar: "));
}

void BrindamelServiceMessaging::_sendOnceAtRest(QString account, Json packet, qint64 ttlSeconds) {
  // A receipt tells the sender the message is here for good: a stop before the save would leave
  // it counting as delivered while this device lost it.
  _service.runInBackground([](QPointer<BrindamelService> alive, QString to, Json p, qint64 ttl) -> QCoro::Task<void> {
    if (!alive) co_return;
    QCoro::Task<bool> saving = alive->persistence()._saveMessages();
    const bool saved = co_await std::move(saving);
    if (!alive || !saved) co_return;
    co_await alive->protocol()._sendSecure(std::move(to), std::move(p), true, ttl);
  }(QPointer<BrindamelService>(&_service), std::move(account), std::move(packet), ttlSeconds),
                           QStringLiteral("[v2] Falha ao enviar: "));
}

void BrindamelServiceMessaging::_syncInBackground(QString kind, Json data) {
  _service.runInBackground([](BrindamelServicePersistence& p, QString k, Json d) -> QCoro::Task<void> {
    co_await p._syncToMyDevices(std::move(k), std::move(d));
  }(_service.persistence(), std::move(kind), std::move(data)), QStringLiteral("[Sync] Falha ao sincronizar: "));
}

void BrindamelServiceMessaging::_passOnToMyDevices(QString kind, Json data, std::optional<qint64> senderListVersion) {
  BrindamelService& s = _service;
  if (!s.identity || !s.myDeviceList || s.myDeviceList->list().d.size() < 2) return;
  if (senderListVersion && *senderListVersion >= s.myDeviceList->list().v) return;
  Json sync = Json{{"type", "sync"}, {"what", toUtf8(kind)}};
  for (auto it = data.begin(); it != data.end(); ++it) sync[it.key()] = it.value();
  s.runInBackground([](BrindamelServiceProtocol& road, QString me, Json packet) -> QCoro::Task<void> {
    co_await road._sendSecureDurably(std::move(me), std::move(packet));
  }(s.protocol(), s.accountKey(), std::move(sync)), QStringLiteral("[Sync] Falha ao repassar a alteração: "));
}

QCoro::Task<void> BrindamelServiceMessaging::_queueChange(QString conversationKey, std::optional<Json> packet,
                                                         QString kind, Json data) {
  BrindamelService& s = _service;
  // An edit or a deletion has no status of its own that a later start could find and send again:
  // its copies are in the relay outbox, at rest, before it counts as done, and leave from there
  // (the direct path first) even if this process ends or the relays are down or off right now.
  // Both sends are started before either is awaited, so both are queued at the first wait.
  std::vector<QCoro::Task<void>> queueing;
  if (packet) queueing.push_back(s.protocol()._sendSecureDurably(conversationKey, std::move(*packet)));
  if (s.identity && s.myDeviceList && s.myDeviceList->list().d.size() >= 2) {
    // The fields of the kind stand beside "type" and "what", as my other devices read them.
    Json sync = Json{{"type", "sync"}, {"what", toUtf8(kind)}};
    for (auto it = data.begin(); it != data.end(); ++it) sync[it.key()] = it.value();
    queueing.push_back(s.protocol()._sendSecureDurably(s.accountKey(), std::move(sync)));
  }
  for (QCoro::Task<void>& task : queueing) co_await std::move(task);
}

// =============================================================================================
// Sending

QString BrindamelServiceMessaging::_chatPayload(const QString& conversationKey, const Message& message,
                                                const std::optional<BlobRef>& blob, bool withMediaBytes) const {
  const BrindamelService& s = _service;
  const bool hasBytes = withMediaBytes && message.mediaBytes.has_value();
  Json payload = Json::object();
  payload["message_id"] = toUtf8(message.id);
  payload["text"] = toUtf8(message.content);
  payload["sender_username"] = toUtf8(s.username);
  payload["sender_avatar"] = optionalJson(s.avatarBase64);
  payload["sender_profile_ts"] = s.profileTs;
  payload["timestamp"] = toMillis(message.timestamp);
  payload["attachment_type"] = optionalJson(message.attachmentType);
  payload["attachment_name"] = optionalJson(message.attachmentName);
  payload["media_b64"] = hasBytes && !blob ? Json(message.mediaBytes->toBase64().toStdString()) : Json(nullptr);
  if (blob) payload["blob"] = blob->toJson();
  if (hasBytes) payload["has_media"] = true;
  payload["media_duration"] = optionalJson(message.mediaDurationSeconds);
  payload["is_view_once"] = message.isViewOnce;
  payload["expires_in_seconds"] = optionalJson(message.expiresInSeconds);
  if (message.replyToId) payload["reply_to_id"] = toUtf8(*message.replyToId);
  if (message.replyToSender) payload["reply_to_sender"] = toUtf8(*message.replyToSender);
  if (message.replyToText) payload["reply_to_text"] = toUtf8(*message.replyToText);
  if (const auto contact = s.contactsByKey.constFind(conversationKey);
      contact != s.contactsByKey.cend() && contact->inviteToken) {
    payload["inv"] = toUtf8(*contact->inviteToken);
  }
  return toJsonText(payload);
}

QString BrindamelServiceMessaging::sendMessage(QString conversationKey, QString text,
                                               std::optional<QString> attachmentName,
                                               std::optional<QString> attachmentType, std::optional<BlobRef> blob,
                                               std::optional<QByteArray> mediaBytes,
                                               std::optional<qint64> mediaDurationSeconds,
                                               SendMessageOptions options) {
  BrindamelService& s = _service;
  if (!s.identity) return {};
  if (text.trimmed().isEmpty() && !attachmentType) return {};
  auto conversation = s.conversationsByKey.find(conversationKey);
  if (conversation == s.conversationsByKey.end()) return {};
  const bool saved = conversationKey == kSaved;
  const bool viewOnce = options.isViewOnce && !saved;
  const QString id = newLocalId(u"msg");
  MessageOptions fields{.senderDisplayName = s.username,
                        .senderAvatar = s.avatarBase64,
                        .expiresInSeconds = options.expiresInSeconds,
                        .attachmentType = attachmentType,
                        .attachmentName = attachmentName,
                        .mediaBytes = mediaBytes,
                        .mediaDurationSeconds = mediaDurationSeconds,
                        .isViewOnce = viewOnce,
                        .replyToId = options.replyToId,
                        .replyToSender = options.replyToSender,
                        .replyToText = options.replyToText};
  if (saved && mediaBytes) fields.hasMedia = true;
  Message message(id, s.accountKey(), conversationKey, text, _now(), true,
                  saved ? MessageStatus::read : MessageStatus::pending, std::move(fields));
  const QString payload = _chatPayload(conversationKey, message, blob, true);
  _scheduleExpiry(message);
  conversation->insertChronological(std::move(message));
  s._change().insertMessage(conversationKey, id);
  _saveAndNotify();
  Json copy = Json{{"type", "sent_copy"}, {"to", toUtf8(conversationKey)}, {"payload", toUtf8(payload)}};
  if (saved) {
    _service.runInBackground(s.protocol()._sendToMyOtherDevicesDurably(std::move(copy)), QString());
    return id;
  }
  const auto contact = s.contactsByKey.constFind(conversationKey);
  if (contact != s.contactsByKey.cend() && !contact->deviceListJson && !s.protocol()._deviceListOf(conversationKey)) {
    log(QStringLiteral("[v2] Contato ") + conversationKey +
        QStringLiteral(" é do protocolo antigo: readicione pelo QR novo."));
    return id;
  }
  s.runInBackground(_deliverChat(conversationKey, id, payload, std::move(copy), viewOnce), QString());
  s.relay().triggerImmediateMailboxPoll();
  return id;
}

QCoro::Task<void> BrindamelServiceMessaging::_deliverChat(QString conversationKey, QString messageId,
                                                          QString payload, Json copy, bool viewOnce) {
  QPointer<BrindamelService> alive(&_service);
  // My other devices' copy is at rest before the message leaves: a stop right after the send
  // (the message sent, or pending with its copies queued, and neither sent again at the next
  // start) would otherwise leave those devices without it for good.
  auto copying = _service.protocol()._sendToMyOtherDevicesDurably(std::move(copy));
  co_await std::move(copying);
  if (!alive) co_return;
  Json packet = Json{{"type", "chat"}, {"payload", toUtf8(payload)}};
  auto send = _service.protocol()._sendSecure(conversationKey, std::move(packet));
  const bool sent = co_await std::move(send);
  if (!alive || !sent) co_return;
  Message* message = _find(conversationKey, messageId);
  if (message && message->status == MessageStatus::pending) {
    message->status = MessageStatus::sent;
    _service._change().changeMessage(conversationKey, messageId);
    _saveAndNotify();
  }
  if (viewOnce) _consumeMyViewOnceAfterSend(conversationKey, messageId);
}

void BrindamelServiceMessaging::_consumeMyViewOnceAfterSend(const QString& conversationKey,
                                                            const QString& messageId) {
  auto conversation = _service.conversationsByKey.find(conversationKey);
  if (conversation == _service.conversationsByKey.end()) return;
  for (Message& message : conversation->messages) {
    if (message.id != messageId || !message.isMine || !message.isViewOnce || message.isOpened) continue;
    message = message.consumedViewOnce();
    _service._change().changeMessage(conversationKey, messageId);
    _saveAndNotify();
    return;
  }
}

// =============================================================================================
// Receiving

std::optional<QByteArray> BrindamelServiceMessaging::_acceptedMedia(std::optional<QByteArray> bytes) const {
  if (!bytes) return std::nullopt;
  if (bytes->size() > kInlineMediaLimit) {
    log(QStringLiteral("[Mídia] Anexo de ") + QString::number(bytes->size()) +
        QStringLiteral(" B descartado (acima do limite)"));
    return std::nullopt;
  }
  return bytes;
}

TrustedQuote BrindamelServiceMessaging::_trustedQuote(const QString& conversationKey,
                                                      const std::optional<QString>& replyId,
                                                      const std::optional<QString>& replySender,
                                                      const std::optional<QString>& replyText) const {
  if (!replyId) return {};
  const auto conversation = _service.conversationsByKey.constFind(conversationKey);
  if (conversation != _service.conversationsByKey.cend()) {
    for (const Message& quoted : conversation->messages) {
      if (quoted.id != *replyId) continue;
      QString sender = quoted.isMine ? QStringLiteral("Você")
                       : quoted.senderDisplayName ? *quoted.senderDisplayName
                                                  : _getPeerName(quoted.senderId);
      return {replyId, sender, quoted.previewText()};
    }
  }
  // A message I do not hold cannot be checked: a quote that claims to be mine would put words in
  // my mouth, so it is not shown at all.
  if (replySender) {
    const QString named = replySender->trimmed();
    const QString myName = _service.username.trimmed();
    if (named.compare(QStringLiteral("Você"), Qt::CaseInsensitive) == 0 ||
        (!myName.isEmpty() && named.compare(myName, Qt::CaseInsensitive) == 0)) {
      return {};
    }
  }
  return {replyId, cut(replySender, kQuoteSenderChars), cut(replyText, kQuoteTextChars)};
}

std::optional<qint64> BrindamelServiceMessaging::_incomingTime(std::optional<qint64> sentMs, const QString& messageId,
                                                               const QString& sender) const {
  const qint64 now = _service.nowMs();
  if (!sentMs) return now;
  if (*sentMs < kEarliestMessageMs || *sentMs - now > BrindamelServiceProtocol::kFutureSkewMs) {
    log(QStringLiteral("[Segurança] Mensagem ") + messageId + QStringLiteral(" de ") + sender +
        QStringLiteral(" descartada: horário fora do intervalo aceito (") + QString::number(*sentMs) +
        QStringLiteral(")"));
    return std::nullopt;
  }
  // A clock a little ahead would keep the message last, editable and unexpired until then.
  return std::min(*sentMs, now);
}

bool BrindamelServiceMessaging::_isDuplicateMessage(const QString& conversationKey, const QString& messageId) {
  BrindamelService& s = _service;
  const QString key = conversationKey + QLatin1Char('|') + messageId;
  if (s.seenMessageKeys.contains(key)) return true;
  if (const auto conversation = s.conversationsByKey.constFind(conversationKey);
      conversation != s.conversationsByKey.cend()) {
    for (const Message& message : conversation->messages) {
      if (message.id == messageId) return true;
    }
  }
  const qint64 now = s.nowMs();
  s.seenMessageKeys.insert(key, now);
  if (s.seenMessageKeys.size() > kSeenKeysLimit) {
    for (auto it = s.seenMessageKeys.begin(); it != s.seenMessageKeys.end();) {
      it = now - it.value() > kSeenKeysAgeMs ? s.seenMessageKeys.erase(it) : std::next(it);
    }
  }
  return false;
}

std::optional<Message> BrindamelServiceMessaging::_storableIncoming(Message message) const {
  if (message.isExpired(_now())) return std::nullopt;
  if (message.isViewOnce && message.isMine) return message.consumedViewOnce();
  return message;
}

QString BrindamelServiceMessaging::_getPeerName(const QString& accountKey, std::optional<QString> fallbackName) const {
  const BrindamelService& s = _service;
  if (s.identity && accountKey == s.identity->publicId) return QStringLiteral("Você");
  if (const auto contact = s.contactsByKey.constFind(accountKey); contact != s.contactsByKey.cend()) {
    return contact->displayName();
  }
  if (fallbackName && !fallbackName->trimmed().isEmpty()) return fallbackName->trimmed();
  if (accountKey.size() <= 8) return accountKey;
  return QStringLiteral("Peer ") + accountKey.left(6) + QStringLiteral("...");
}

QCoro::Task<void> BrindamelServiceMessaging::_fillMissingMedia(QString conversationKey, QString messageId,
                                                               QString sender, QByteArray media) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  // Only the sender's own message may take a file, and only one it never had: a peer must not
  // attach or swap media on my messages or on one whose file is already here.
  auto lacksMedia = [&](const Message* stored) {
    return stored && !stored->isMine && stored->senderId == sender && !stored->mediaBytes && !stored->isDeleted &&
           !stored->isViewOnce && !s.blobs().pendingBlob(conversationKey, messageId);
  };
  if (!lacksMedia(_find(conversationKey, messageId)) || !s._sessionActive()) co_return;
  // Files stay on disk, not in memory, after a restart: the store decides whether one exists.
  auto loadBytes = s._repo().loadMedia(conversationKey, messageId);
  const std::optional<QByteArray> storedBytes = co_await std::move(loadBytes);
  if (!alive || storedBytes) co_return;
  auto loadRef = s._repo().loadBlobRef(conversationKey, messageId);
  const std::optional<QString> storedRef = co_await std::move(loadRef);
  if (!alive || storedRef) co_return;
  Message* stored = _find(conversationKey, messageId);
  if (!lacksMedia(stored)) co_return;
  stored->mediaBytes = std::move(media);
  stored->hasMedia = true;
  s._change().changeMessage(conversationKey, messageId);
  _saveAndNotify();
}

QCoro::Task<void> BrindamelServiceMessaging::_handleIncomingMessage(QString sender, QString payload,
                                                                    bool fromSiblingSync,
                                                                    std::optional<qint64> senderListVersion,
                                                                    std::optional<QString> sentCopyTo) {
  BrindamelService& s = _service;
  if (!s.identity) co_return;
  const QString me = s.identity->publicId;
  const bool isSentCopy = sentCopyTo.has_value();
  if (sender == me && !isSentCopy) co_return;
  const QString key = isSentCopy ? *sentCopyTo : sender;

  const bool stranger = !isSentCopy && !s.protocol()._isKnownAccount(sender);
  if (stranger) {
    if (s.blocked.contains(sender)) co_return;
    if (!s.requestsByAccount.contains(sender) && s.requestsByAccount.size() >= 100) co_return;
  }
  const ReadPayload read = readPayload(payload, s.protocol()._payloadReadAhead(payload));
  const QString id = read.text && read.messageId ? *read.messageId : newLocalId(u"msg");
  const std::optional<qint64> sentAt = _incomingTime(read.timestamp, id, sender);
  if (!sentAt) co_return;
  const qint64 timeMs = *sentAt;

  const bool created = !s.conversationsByKey.contains(key);
  if (created) {
    Conversation conversation;
    conversation.id = key;
    if (key == kSaved) conversation.name = QStringLiteral("Mensagens Salvas");
    else if (const auto contact = s.contactsByKey.constFind(key); contact != s.contactsByKey.cend())
      conversation.name = contact->displayName();
    else conversation.name = s.requests()._strangerName(key);
    conversation.peer = key == kSaved ? me : key;
    conversation.isPinned = key == kSaved;
    s.conversationsByKey.insert(key, std::move(conversation));
    s._change().touchConversation(key);
  }
  auto dropEmpty = [&] {
    const auto c = s.conversationsByKey.constFind(key);
    if (c != s.conversationsByKey.cend() && c->messages.empty()) {
      s.conversationsByKey.remove(key);
      s._change().touchConversation(key);
    }
  };

  const QString content = read.text ? *read.text : payload;
  const TrustedQuote quote = _trustedQuote(key, read.replyToId, read.replyToSender, read.replyToText);
  const std::optional<QString> invite = read.complete ? read.invite : std::nullopt;

  if (stranger) {
    const Json inv = invite ? Json(toUtf8(*invite)) : Json(nullptr);
    if (!s.requests()._strangerMayWrite(sender, inv, fromSiblingSync)) {
      dropEmpty();
      co_return;
    }
    if (!s.requests()._admitStrangerMessage(sender, read.senderAvatar, read.senderUsername, read.senderProfileTs)) {
      dropEmpty();
      co_return;
    }
  } else if (!isSentCopy) {
    s.persistence()._applyContactProfile(sender, read.senderAvatar, read.senderProfileTs, read.senderUsername);
  }

  if (fromSiblingSync) {
    const auto deleted = s.deletedConversations.constFind(key);
    if (deleted != s.deletedConversations.cend() && *deleted >= timeMs) {
      dropEmpty();
      co_return;
    }
  }

  const std::optional<QByteArray> media = _acceptedMedia(read.inlineMedia);
  if (_isDuplicateMessage(key, id)) {
    log(QStringLiteral("[Segurança Anti-Replay] Mensagem ") + id + QStringLiteral(" repetida descartada!"));
    if (media && !read.isViewOnce) co_await _fillMissingMedia(key, id, sender, *media);
    co_return;
  }
  auto conversation = s.conversationsByKey.find(key);
  if (conversation == s.conversationsByKey.end()) co_return;

  std::optional<QString> avatar;
  if (isSentCopy) {
    avatar = s.avatarBase64;
  } else if (const auto contact = s.contactsByKey.constFind(sender); contact != s.contactsByKey.cend()) {
    avatar = contact->avatarBase64;
    if (avatar && conversation->avatarBase64 != avatar) {
      conversation->avatarBase64 = avatar;
      s._change().touchConversation(key);
    }
  }

  const bool foreground =
      s.appForeground || NotificationService::instance().lifecycleState() == AppLifecycleState::resumed;
  const bool openAndVisible = !isSentCopy && s.visibleConversation == key && foreground;
  const MessageStatus status = key == kSaved || openAndVisible ? MessageStatus::read
                               : isSentCopy                    ? MessageStatus::sent
                                                               : MessageStatus::delivered;
  MessageOptions fields{.senderDisplayName = isSentCopy ? std::optional<QString>(s.username)
                                                        : std::optional<QString>(_getPeerName(sender)),
                        .senderAvatar = avatar,
                        .expiresInSeconds = read.expiresInSeconds,
                        .attachmentType = read.attachmentType,
                        .attachmentName = read.attachmentName,
                        .mediaBytes = media,
                        .hasMedia = read.hasMedia.value_or(false) || media.has_value() ||
                                    (read.blob.has_value() && !read.hasMedia.has_value()),
                        .mediaDurationSeconds = read.mediaDuration,
                        .isViewOnce = read.isViewOnce,
                        .replyToId = quote.id,
                        .replyToSender = quote.sender,
                        .replyToText = quote.text};
  Message message(id, isSentCopy ? me : sender, isSentCopy ? key : me, content, fromMillis(timeMs), isSentCopy,
                  status, std::move(fields));
  std::optional<Message> storable = _storableIncoming(std::move(message));
  if (!storable) {
    if (created) dropEmpty();
    co_return;
  }
  _applyEarlyChanges(key, *storable);
  const Message stored = *storable;
  conversation->insertChronological(std::move(*storable));
  s._change().insertMessage(key, id);
  _saveAndNotify();
  _scheduleExpiry(stored);
  if (read.blob && !media && !stored.isOpened && !stored.isDeleted) {
    // A stranger must not make this device reach a server of its choosing by itself.
    const bool autoDownload = !stranger && !s.requests().isMessageRequest(key);
    s.runInBackground(s.blobs()._rememberBlob(key, id, *read.blob, autoDownload), QString());
  }
  if (key != kSaved && !stored.isDeleted) {
    if (const auto c = s.conversationsByKey.constFind(key); c != s.conversationsByKey.cend()) {
      s.notifications()._notifyIncomingMessage(*c, stored);
    }
  }
  if (isSentCopy || fromSiblingSync || stranger) co_return;

  if (openAndVisible) {
    _sendOnceAtRest(sender, Json{{"type", "ack"}, {"message_ids", Json::array({toUtf8(id)})}, {"status", "read"}},
                    kReadAckTtl);
    _syncInBackground(QStringLiteral("read"), Json{{"conv", toUtf8(key)}, {"ids", Json::array({toUtf8(id)})}});
  } else {
    _sendOnceAtRest(sender, Json{{"type", "ack"}, {"message_id", toUtf8(id)}, {"status", "delivered"}},
                    kDeliveredAckTtl);
  }
  const qint64 myVersion = s.myDeviceList ? s.myDeviceList->list().v : 0;
  if (!senderListVersion || *senderListVersion < myVersion) {
    ++_mirrorRequests;
    s.sync()._mirrorIncomingToMyDevices(sender, payload, media);
  }
}

// =============================================================================================
// Receipts, edits, deletions

void BrindamelServiceMessaging::_handleMessageAckReceived(const QString& sender, const QString& messageId,
                                                          const QString& status) {
  BrindamelService& s = _service;
  log(QStringLiteral("[P2P Ack] Mensagem ") + messageId + QStringLiteral(" confirmada como ") + status +
      QStringLiteral(" por ") + sender);
  DiscoveredPeer& peer = s.discoveredByKey[sender];
  peer.account = sender;
  peer.lastSeenMs = s.nowMs();
  s._change().touchPresence(sender);
  auto conversation = s.conversationsByKey.find(sender);
  if (conversation == s.conversationsByKey.end()) return;
  bool changed = false;
  for (Message& message : conversation->messages) {
    if (message.id != messageId || !message.isMine) continue;
    if (status == QLatin1String("read") && message.status != MessageStatus::read) {
      message.status = MessageStatus::read;
      changed = true;
    } else if (status == QLatin1String("delivered") && message.status != MessageStatus::read &&
               message.status != MessageStatus::delivered) {
      message.status = MessageStatus::delivered;
      changed = true;
    }
    if (changed) s._change().changeMessage(sender, message.id);
  }
  if (changed) _saveAndNotify();
}

void BrindamelServiceMessaging::markMessagesAsRead(const QString& conversationKey) {
  BrindamelService& s = _service;
  BrindamelServiceNotifications::fire(NotificationService::instance().clearConversation(conversationKey));
  auto conversation = s.conversationsByKey.find(conversationKey);
  if (conversation == s.conversationsByKey.end()) return;
  QStringList ids;
  for (Message& message : conversation->messages) {
    if (message.isMine || message.status == MessageStatus::read) continue;
    message.status = MessageStatus::read;
    ids.append(message.id);
    s._change().changeMessage(conversationKey, message.id);
  }
  if (ids.isEmpty()) return;
  _saveAndNotify();
  if (!s.requests().isMessageRequest(conversationKey) && !s.blocked.contains(conversationKey)) {
    _sendInBackground(conversationKey, Json{{"type", "ack"}, {"message_ids", json::textArray(ids)}, {"status", "read"}},
                      kReadAckTtl);
  }
  _syncInBackground(QStringLiteral("read"), Json{{"conv", toUtf8(conversationKey)}, {"ids", json::textArray(ids)}});
}

void BrindamelServiceMessaging::_sendHeldReceipts(const QString& conversationKey) {
  const auto conversation = _service.conversationsByKey.constFind(conversationKey);
  if (conversation == _service.conversationsByKey.cend()) return;
  QStringList delivered;
  QStringList read;
  for (const Message& message : conversation->messages) {
    if (message.isMine || message.senderId != conversationKey) continue;
    (message.status == MessageStatus::read ? read : delivered).append(message.id);
  }
  if (!delivered.isEmpty()) {
    _sendInBackground(conversationKey,
                      Json{{"type", "ack"}, {"message_ids", json::textArray(delivered)}, {"status", "delivered"}},
                      kDeliveredAckTtl);
  }
  if (!read.isEmpty()) {
    _sendInBackground(conversationKey, Json{{"type", "ack"}, {"message_ids", json::textArray(read)}, {"status", "read"}},
                      kReadAckTtl);
  }
}

QCoro::Task<void> BrindamelServiceMessaging::editMessage(QString conversationKey, QString messageId, QString text) {
  BrindamelService& s = _service;
  text = text.trimmed();
  if (!s.identity || text.isEmpty()) co_return;
  auto conversation = s.conversationsByKey.find(conversationKey);
  if (conversation == s.conversationsByKey.end()) co_return;
  Message* message = _find(conversationKey, messageId);
  if (!message || !message->canStillEdit(_now()) || message->content == text) co_return;
  message->content = text;
  message->isEdited = true;
  const std::optional<QString> groupId = conversation->isGroup ? conversation->groupId : std::nullopt;
  s._change().changeMessage(conversationKey, messageId);
  QCoro::Task<bool> saving = _saveBeforeTelling();
  if (!co_await std::move(saving)) co_return;
  if (conversationKey != kSaved && groupId) {
    const auto group = s.groupsById.constFind(*groupId);
    if (group != s.groupsById.cend() && !group->isKicked) {
      s.groupsPart().sendGroupOperation(*groupId, Json{{"op", "edit"}, {"group_id", toUtf8(*groupId)},
                                                       {"actor_pubkey", toUtf8(s.accountKey())},
                                                       {"message_id", toUtf8(messageId)}, {"text", toUtf8(text)}});
    }
    co_return;
  }
  std::optional<Json> toPeer;
  if (conversationKey != kSaved && !groupId) {
    toPeer = Json{{"type", "chat_edit"}, {"message_id", toUtf8(messageId)}, {"text", toUtf8(text)}};
  }
  Json sync = Json{{"conv", toUtf8(conversationKey)}, {"id", toUtf8(messageId)}, {"text", toUtf8(text)}};
  co_await _queueChange(conversationKey, std::move(toPeer), QStringLiteral("message_edit"), std::move(sync));
}

bool BrindamelServiceMessaging::_handleChatEditReceived(const QString& conversationKey, const QString& author,
                                                        const QString& messageId, const QString& text) {
  BrindamelService& s = _service;
  const QString newText = text.trimmed();
  if (messageId.isEmpty() || newText.isEmpty()) return false;
  auto conversation = s.conversationsByKey.find(conversationKey);
  if (conversation == s.conversationsByKey.end()) return _holdEarlyChange(conversationKey, author, messageId, newText);
  const bool authorIsMe = author == s.accountKey();
  const TimePoint now = _now();
  bool held = false;
  for (Message& message : conversation->messages) {
    if (message.id != messageId) continue;
    held = true;
    if (message.isDeleted || message.isViewOnce) continue;
    if (now - message.timestamp > std::chrono::seconds(kEditAcceptSeconds)) continue;
    if (!(message.senderId == author || (authorIsMe && message.isMine))) continue;
    message.content = newText;
    message.isEdited = true;
    s._change().changeMessage(conversationKey, messageId);
    _saveAndNotify();
    return true;
  }
  return !held && _holdEarlyChange(conversationKey, author, messageId, newText);
}

QCoro::Task<void> BrindamelServiceMessaging::deleteMessagesForEveryone(QString conversationKey, QStringList ids) {
  BrindamelService& s = _service;
  if (!s.identity || ids.isEmpty()) co_return;
  auto conversation = s.conversationsByKey.find(conversationKey);
  if (conversation == s.conversationsByKey.end()) co_return;
  const bool isGroup = conversation->isGroup && conversation->groupId;
  const auto group = isGroup ? s.groupsById.constFind(*conversation->groupId) : s.groupsById.cend();
  const bool groupLoaded = group != s.groupsById.cend();
  const bool admin = groupLoaded && group->isAdmin(s.accountKey());
  QStringList collected;
  for (Message& message : conversation->messages) {
    if (!ids.contains(message.id) || message.isDeleted || message.senderId == QLatin1String("system")) continue;
    if (!message.isMine && !(isGroup && admin)) continue;
    collected.append(message.id);
    _markMessageDeletedInMemory(conversationKey, message);
  }
  if (collected.isEmpty()) co_return;
  const std::optional<QString> groupId = isGroup ? conversation->groupId : std::nullopt;
  QCoro::Task<bool> saving = _saveBeforeTelling();
  if (!co_await std::move(saving)) co_return;
  if (conversationKey != kSaved && groupId && groupLoaded) {
    s.groupsPart().sendGroupOperation(*groupId, Json{{"op", "delete"}, {"group_id", toUtf8(*groupId)},
                                                     {"actor_pubkey", toUtf8(s.accountKey())},
                                                     {"message_ids", json::textArray(collected)}});
    co_return;
  }
  std::optional<Json> toPeer;
  if (conversationKey != kSaved && !isGroup) {
    toPeer = Json{{"type", "chat_delete"}, {"message_ids", json::textArray(collected)}};
  }
  Json sync = Json{{"conv", toUtf8(conversationKey)}, {"ids", json::textArray(collected)}};
  co_await _queueChange(conversationKey, std::move(toPeer), QStringLiteral("message_delete_everyone"), std::move(sync));
}

bool BrindamelServiceMessaging::_handleChatDeleteReceived(const QString& conversationKey, const QString& author,
                                                          const QStringList& ids) {
  BrindamelService& s = _service;
  auto conversation = s.conversationsByKey.find(conversationKey);
  QSet<QString> present;
  bool taken = false;
  if (conversation != s.conversationsByKey.end()) {
    const bool authorIsMe = author == s.accountKey();
    bool changed = false;
    for (Message& message : conversation->messages) {
      if (!ids.contains(message.id)) continue;
      present.insert(message.id);
      if (message.isDeleted) continue;
      if (!(message.senderId == author || (authorIsMe && message.isMine))) continue;
      _markMessageDeletedInMemory(conversationKey, message);
      changed = true;
    }
    if (changed) _saveAndNotify();
    taken = changed;
  }
  for (const QString& id : ids) {
    if (!id.isEmpty() && !present.contains(id)) {
      taken = _holdEarlyChange(conversationKey, author, id, std::nullopt) || taken;
    }
  }
  return taken;
}

bool BrindamelServiceMessaging::_holdEarlyChange(const QString& conversationKey, const QString& author,
                                                 const QString& messageId, std::optional<QString> text) {
  BrindamelService& s = _service;
  // Only the author's own word on a message of theirs can wait, and only from someone who may write here.
  // My own change, told by my other device, can overtake its copy of my message on the way here too;
  // that copy is taken even when I blocked the one I wrote to, so my change must wait for it as well.
  const bool mine = author == s.accountKey();
  if ((author != conversationKey && !mine) || conversationKey == kSaved) return false;
  if (!mine && s.blocked.contains(conversationKey)) return false;
  if (!s.conversationsByKey.contains(conversationKey) && !s.protocol()._isKnownAccount(conversationKey)) return false;
  _dropStaleEarlyChanges();
  const qint64 bytes = (messageId.size() + (text ? text->size() : 0)) * qint64(sizeof(QChar));
  if (bytes > kEarlyBytesPerConversation) return false;
  std::deque<EarlyChange>& held = _earlyChanges[conversationKey];
  qint64 heldBytes = 0;
  for (const EarlyChange& change : held) heldBytes += change.bytes;
  // The newest is likelier to belong to a message still on its way, so the oldest make room.
  while (!held.empty() &&
         (held.size() >= std::size_t(kEarlyChangesPerConversation) || heldBytes + bytes > kEarlyBytesPerConversation)) {
    heldBytes -= held.front().bytes;
    _earlyBytes -= held.front().bytes;
    held.pop_front();
  }
  if (_earlyBytes + bytes > kEarlyBytesTotal) {
    if (held.empty()) _earlyChanges.remove(conversationKey);
    return false;
  }
  held.push_back(EarlyChange{messageId, std::move(text), _now(), bytes, mine});
  _earlyBytes += bytes;
  return true;
}

void BrindamelServiceMessaging::_dropStaleEarlyChanges() {
  const TimePoint oldest = _now() - std::chrono::seconds(kEditAcceptSeconds);
  for (auto it = _earlyChanges.begin(); it != _earlyChanges.end();) {
    std::deque<EarlyChange>& held = it.value();
    while (!held.empty() && held.front().receivedAt < oldest) {
      _earlyBytes -= held.front().bytes;
      held.pop_front();
    }
    it = held.empty() ? _earlyChanges.erase(it) : std::next(it);
  }
}

void BrindamelServiceMessaging::_applyEarlyChanges(const QString& conversationKey, Message& message) {
  if (_earlyChanges.isEmpty()) return;
  _dropStaleEarlyChanges();
  const auto found = _earlyChanges.find(conversationKey);
  if (found == _earlyChanges.end()) return;
  std::deque<EarlyChange>& held = found.value();
  std::optional<QString> edit;
  bool deleted = false;
  for (auto it = held.begin(); it != held.end();) {
    if (it->messageId != message.id) {
      ++it;
      continue;
    }
    // A change counts only from the message's own author: mine for my message, the peer's for theirs.
    if (it->mine == message.isMine) {
      if (it->text) edit = it->text;
      else deleted = true;
    }
    _earlyBytes -= it->bytes;
    it = held.erase(it);
  }
  if (held.empty()) _earlyChanges.erase(found);
  if (message.isMine ? message.senderId != _service.accountKey() : message.senderId != conversationKey) return;
  if (deleted) {
    clearDeletedFields(message);
  } else if (edit && !message.isDeleted && !message.isViewOnce &&
             _now() - message.timestamp <= std::chrono::seconds(kEditAcceptSeconds)) {
    message.content = *edit;
    message.isEdited = true;
  }
}

void BrindamelServiceMessaging::_markMessageDeletedInMemory(const QString& conversationKey, Message& message) {
  clearDeletedFields(message);
  _service._change().changeMessage(conversationKey, message.id);
  _service.blobs().forget(conversationKey, message.id);
}

QCoro::Task<void> BrindamelServiceMessaging::deleteMessagesForMe(QString conversationKey, QStringList ids) {
  BrindamelService& s = _service;
  if (ids.isEmpty()) co_return;
  auto conversation = s.conversationsByKey.find(conversationKey);
  if (conversation == s.conversationsByKey.end()) co_return;
  const auto before = conversation->messages.size();
  std::erase_if(conversation->messages, [&](const Message& m) {
    if (!ids.contains(m.id)) return false;
    s._change().removeMessage(conversationKey, m.id);
    return true;
  });
  if (conversation->messages.size() == before) co_return;
  for (const QString& id : ids) s.blobs().forget(conversationKey, id);
  _saveAndNotify();
  _syncInBackground(QStringLiteral("message_delete_local"),
                    Json{{"conv", toUtf8(conversationKey)}, {"ids", json::textArray(ids)}});
}

QCoro::Task<std::optional<Message>> BrindamelServiceMessaging::openViewOnce(QString conversationKey,
                                                                           QString messageId,
                                                                           bool syncToMyDevices) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  auto unopened = [&]() -> Message* {
    auto conversation = s.conversationsByKey.find(conversationKey);
    if (conversation == s.conversationsByKey.end()) return nullptr;
    for (Message& message : conversation->messages) {
      if (message.id == messageId && message.isViewOnce && !message.isMine && !message.isOpened) return &message;
    }
    return nullptr;
  };
  if (!unopened()) co_return std::nullopt;
  const QString flight = conversationKey + QLatin1Char('|') + messageId;
  std::optional<QByteArray> bytes;
  if (syncToMyDevices) {
    // A second tap while the media loads finds nothing to open.
    if (_openingViewOnce.contains(flight)) co_return std::nullopt;
    _openingViewOnce.insert(flight);
    try {
      auto load = loadMessageMedia(conversationKey, *unopened());
      bytes = co_await std::move(load);
    } catch (...) {
      if (alive) _openingViewOnce.remove(flight);
      throw;
    }
    if (!alive) co_return std::nullopt;
    _openingViewOnce.remove(flight);
    const Message* waiting = unopened();
    if (!waiting) co_return std::nullopt;  // deleted, expired or opened on another device meanwhile
    if (!bytes) bytes = waiting->mediaBytes;  // a download that ended during the load
    // Opening uses the message up: a file still on the relay is fetched first, and the tap that
    // finds it here opens it. Media that no relay holds any more cannot come, so that one opens as it is.
    if (waiting->hasMedia && !bytes && s.blobs().pendingBlob(conversationKey, messageId)) {
      s.runInBackground(s.blobs().downloadBlob(conversationKey, messageId), QString());
      co_return std::nullopt;
    }
  }
  // Opened on another of my devices: used up here whether or not its media ever arrived.
  Message* found = unopened();
  if (!found) co_return std::nullopt;
  Message original = *found;
  original.mediaBytes = bytes;
  *found = found->consumedViewOnce();
  s._change().changeMessage(conversationKey, messageId);
  s.blobs().forget(conversationKey, messageId);
  if (syncToMyDevices) {
    _syncInBackground(QStringLiteral("view_once_opened"),
                      Json{{"conv", toUtf8(conversationKey)}, {"id", toUtf8(messageId)}});
  }
  auto save = s.persistence()._saveMessages();
  co_await std::move(save);
  if (!alive) co_return original;
  s._notify();
  co_return original;
}

// =============================================================================================
// Expiry, older pages, media

namespace {

// Lifetimes beyond this are left to the regular sweep: a peer's value must not overflow the sum.
constexpr qint64 kLongestScheduledLifetimeSeconds = 10LL * 366 * 86400;

// The first instant at which `message` counts as expired, when it expires at all.
std::optional<TimePoint> expiryOf(const Message& message) {
  if (!message.expiresInSeconds || *message.expiresInSeconds <= 0 ||
      *message.expiresInSeconds > kLongestScheduledLifetimeSeconds) {
    return std::nullopt;
  }
  // Expired once the whole seconds elapsed exceed the lifetime.
  return message.timestamp + std::chrono::seconds(*message.expiresInSeconds + 1);
}

}  // namespace

void BrindamelServiceMessaging::_startExpirySweep() {
  BrindamelService& s = _service;
  s.expiryTimer.stop();
  s.expiryTimer.disconnect();
  s.expiryTimer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&s.expiryTimer, &QTimer::timeout, &s, [this] { _purgeExpiredMessages(); });
  s.expiryTimer.start(kExpirySweepMs);
  _purgeExpiredMessages();
}

void BrindamelServiceMessaging::_rearmExpiryTimer() {
  BrindamelService& s = _service;
  if (!s.expiryTimer.isActive()) return;  // the sweep is not running (yet, or any more)
  const TimePoint now = _now();
  std::optional<TimePoint> next;
  for (const Conversation& conversation : s.conversationsByKey) {
    for (const Message& message : conversation.messages) {
      const std::optional<TimePoint> due = expiryOf(message);
      if (due && (!next || *due < *next)) next = due;
    }
  }
  qint64 delayMs = kExpirySweepMs;
  if (next) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    delayMs = std::clamp<qint64>(left, 1, kExpirySweepMs);
  }
  s.expiryTimer.start(int(delayMs));
}

void BrindamelServiceMessaging::_scheduleExpiry(const Message& message) {
  BrindamelService& s = _service;
  const std::optional<TimePoint> due = expiryOf(message);
  if (!due || !s.expiryTimer.isActive()) return;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - _now()).count();
  if (left < s.expiryTimer.remainingTime()) s.expiryTimer.start(int(std::max<qint64>(left, 1)));
}

void BrindamelServiceMessaging::_purgeExpiredMessages() {
  BrindamelService& s = _service;
  if (s._sessionActive()) {
    s.runInBackground([](BrindamelRepository& repo) -> QCoro::Task<void> {
      try {
        co_await repo.deleteExpiredMessages();
      } catch (const std::exception& error) {
        log(QStringLiteral("[Temporárias] Falha ao limpar no banco: ") + QString::fromUtf8(error.what()));
      }
    }(s._repo()), QString());
  }
  const TimePoint now = _now();
  int removed = 0;
  for (auto conversation = s.conversationsByKey.begin(); conversation != s.conversationsByKey.end(); ++conversation) {
    const QString& key = conversation.key();
    removed += int(std::erase_if(conversation->messages, [&](const Message& m) {
      if (!m.isExpired(now)) return false;
      s._change().removeMessage(key, m.id);
      return true;
    }));
  }
  _rearmExpiryTimer();
  if (removed == 0) return;
  log(QStringLiteral("[Temporárias] ") + QString::number(removed) + QStringLiteral(" mensagem(ns) vencida(s) apagada(s)"));
  _saveAndNotify();
}

bool BrindamelServiceMessaging::hasOlderMessages(const QString& conversationKey) const {
  return _service.hasOlderByKey.value(conversationKey, false);
}

QCoro::Task<int> BrindamelServiceMessaging::loadOlderMessages(QString conversationKey) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.conversationsByKey.contains(conversationKey) || !hasOlderMessages(conversationKey) || !s._sessionActive() ||
      _loadingOlder.contains(conversationKey)) {
    co_return 0;
  }
  _loadingOlder.insert(conversationKey);
  int added = 0;
  try {
    // The page ends at the oldest loaded message by time and then id: many messages may share
    // one stored second, and a page must never stop short of them.
    const auto& loaded = s.conversationsByKey[conversationKey].messages;
    const TimePoint reference = loaded.empty() ? _now() : loaded.front().timestamp;
    const std::optional<QString> referenceId = loaded.empty() ? std::nullopt : std::optional(loaded.front().id);
    auto load = s._repo().loadOlderMessages(conversationKey, reference, referenceId);
    std::vector<Message> page = co_await std::move(load);
    if (!alive) co_return 0;
    if (int(page.size()) < kOlderPage) s.hasOlderByKey[conversationKey] = false;
    auto conversation = s.conversationsByKey.find(conversationKey);
    if (conversation != s.conversationsByKey.end()) {
      QSet<QString> have;
      for (const Message& m : conversation->messages) have.insert(m.id);
      const TimePoint now = _now();
      std::vector<Message> fresh;
      for (Message& m : page) {
        if (!have.contains(m.id) && !m.isExpired(now)) fresh.push_back(std::move(m));
      }
      if (fresh.empty()) {
        s.hasOlderByKey[conversationKey] = false;
      } else {
        added = int(fresh.size());
        for (const Message& m : fresh) s._change().insertMessage(conversationKey, m.id);
        conversation->messages.insert(conversation->messages.begin(), std::make_move_iterator(fresh.begin()),
                                      std::make_move_iterator(fresh.end()));
        s._notify();
      }
    }
  } catch (const std::exception& error) {
    log(QStringLiteral("[Mensagens] Falha ao carregar as antigas: ") + QString::fromUtf8(error.what()));
    added = 0;
  }
  if (alive) _loadingOlder.remove(conversationKey);
  co_return added;
}

QCoro::Task<std::optional<QByteArray>> BrindamelServiceMessaging::loadMessageMedia(QString conversationKey,
                                                                                  Message message) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (message.mediaBytes || !message.hasMedia) co_return message.mediaBytes;
  if (!s._sessionActive()) co_return std::nullopt;
  auto load = s._repo().loadMedia(conversationKey, message.id);
  std::optional<QByteArray> bytes = co_await std::move(load);
  if (!alive) co_return bytes;
  if (Message* stored = _find(conversationKey, message.id); stored && !stored->isOpened && !stored->isDeleted) {
    stored->mediaBytes = bytes;
  }
  if (!bytes) {
    auto pending = s.blobs()._loadPendingBlob(conversationKey, message.id);
    const std::optional<BlobRef> ref = co_await std::move(pending);
    if (!alive) co_return bytes;
    // A message request's file waits for the user's tap, as on arrival.
    const bool request = BrindamelService::isAccountKey(conversationKey) &&
                         !s.protocol()._isKnownAccount(conversationKey);
    if (ref && ref->p <= BrindamelServiceBlobs::kAutoDownloadBytes && !request) {
      s.runInBackground(s.blobs().downloadBlob(conversationKey, message.id), QString());
    }
  }
  co_return bytes;
}

// =============================================================================================
// The packet road's handlers

QCoro::Task<void> BrindamelServiceProtocol::_handleIncomingMessage(QString sender, QString payload,
                                                                  IncomingMessageOptions options) {
  if (_failHandlersForTesting) throw WrongStateError(QStringLiteral("falha ao tratar chat"));
  auto handle = _service.messaging()._handleIncomingMessage(std::move(sender), std::move(payload),
                                                            options.fromSiblingSync, options.senderListVersion,
                                                            options.sentCopyTo);
  co_await std::move(handle);
}

QCoro::Task<void> BrindamelServiceProtocol::_handleChatDeleteReceived(QString sender, QString conversation,
                                                                     QStringList ids, ChangeOrigin origin) {
  if (_failHandlersForTesting) throw WrongStateError(QStringLiteral("falha ao tratar chat_delete"));
  BrindamelServiceMessaging& messaging = _service.messaging();
  if (messaging._handleChatDeleteReceived(conversation, sender, ids) && origin.fromAuthor) {
    messaging._passOnToMyDevices(QStringLiteral("message_delete_everyone"),
                                 Json{{"conv", toUtf8(conversation)}, {"ids", json::textArray(ids)},
                                      {"from", toUtf8(sender)}},
                                 origin.listVersion);
  }
  co_return;
}

QCoro::Task<void> BrindamelServiceProtocol::_handleChatEditReceived(QString sender, QString conversation,
                                                                   QString id, QString text, ChangeOrigin origin) {
  if (_failHandlersForTesting) throw WrongStateError(QStringLiteral("falha ao tratar chat_edit"));
  BrindamelServiceMessaging& messaging = _service.messaging();
  if (messaging._handleChatEditReceived(conversation, sender, id, text) && origin.fromAuthor) {
    messaging._passOnToMyDevices(QStringLiteral("message_edit"),
                                 Json{{"conv", toUtf8(conversation)}, {"id", toUtf8(id)}, {"text", toUtf8(text)},
                                      {"from", toUtf8(sender)}},
                                 origin.listVersion);
  }
  co_return;
}

QCoro::Task<void> BrindamelServiceProtocol::_handleMessageAckReceived(QString sender, QString id, QString status) {
  if (_failHandlersForTesting) throw WrongStateError(QStringLiteral("falha ao tratar ack"));
  _service.messaging()._handleMessageAckReceived(sender, id, status);
  co_return;
}

}  // namespace brindamel
