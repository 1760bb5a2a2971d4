/*
 * Forwards chat work to one BrindamelService, held through a QPointer that turns null when the
 * service is deleted. The lists, uploads and sends ask isLive() first, while loading media and
 * looking up a pending blob need just a service that still exists. When the check fails, reads
 * give an empty result, an upload throws and a send does nothing. send() works out from the
 * conversation key whether a group is meant and leaves the delivery to sendThroughService, which
 * can also be called directly with a service and group id.
 */
#include "screens/Chat/chat_account.h"

#include "screens/Chat/chat_source.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"

#include <stdexcept>

namespace brindamel {

namespace {

const QString kGroupKeyPrefix = QStringLiteral("group_");

}  // namespace

ServiceChatAccount::ServiceChatAccount(BrindamelService* service) : _service(service) {}

bool ServiceChatAccount::isLive() const {
  // The pointer is tested first, as the two flags can be read only from a service that still
  // exists.
  return _service && !_service->isShutDown && !_service->isDisposed;
}

QList<Group> ServiceChatAccount::groups() const {
  return isLive() ? _service->groups() : QList<Group>();
}

QList<Contact> ServiceChatAccount::contacts() const {
  return isLive() ? _service->contacts() : QList<Contact>();
}

QCoro::Task<std::optional<QByteArray>> ServiceChatAccount::loadMessageMedia(QString conversationKey,
                                                                           Message message) {
  // The coroutine keeps its own pointer and by-value arguments, and reads no member after the
  // co_await, so this object may be destroyed while the media loads.
  const QPointer<BrindamelService> service = _service;
  if (!service) co_return std::nullopt;
  QCoro::Task<std::optional<QByteArray>> loading =
      service->messaging().loadMessageMedia(conversationKey, message);
  std::optional<QByteArray> media = co_await loading;
  co_return media;
}

std::optional<BlobRef> ServiceChatAccount::pendingBlob(const QString& conversationKey,
                                                       const QString& messageId) const {
  if (!_service) return std::nullopt;
  return _service->blobs().pendingBlob(conversationKey, messageId);
}

QCoro::Task<BlobRef> ServiceChatAccount::uploadLargeAttachment(QByteArray bytes, Progress onProgress) {
  const QPointer<BrindamelService> service = _service;
  // Thrown inside a coroutine, so the error reaches the caller when it awaits the task, not at the
  // call itself.
  if (!service || !isLive()) throw std::runtime_error("Conta não carregada");
  QCoro::Task<BlobRef> upload = service->blobs().uploadLargeAttachment(std::move(bytes), std::move(onProgress));
  BlobRef ref = co_await upload;
  co_return ref;
}

void sendThroughService(BrindamelService& service, const QString& conversationKey,
                        const std::optional<QString>& groupId, const ChatOutgoing& message) {
  // On the group route the conversation key is not used: the group id alone names the target. An
  // empty id still counts as given.
  if (groupId) {
    service.groupsPart().sendGroupMessage(*groupId, message.text,
                                          {.attachmentName = message.attachmentName,
                                           .attachmentType = message.attachmentType,
                                           .blob = message.blob,
                                           .expiresInSeconds = message.expiresInSeconds,
                                           .isViewOnce = message.isViewOnce,
                                           .mediaBytes = message.mediaBytes,
                                           .mediaDurationSeconds = message.mediaDurationSeconds,
                                           .replyToId = message.replyToId,
                                           .replyToSender = message.replyToSender,
                                           .replyToText = message.replyToText});
    return;
  }
  service.messaging().sendMessage(conversationKey, message.text, message.attachmentName,
                                  message.attachmentType, message.blob, message.mediaBytes,
                                  message.mediaDurationSeconds,
                                  {.expiresInSeconds = message.expiresInSeconds,
                                   .isViewOnce = message.isViewOnce,
                                   .replyToId = message.replyToId,
                                   .replyToSender = message.replyToSender,
                                   .replyToText = message.replyToText});
}

void ServiceChatAccount::send(const QString& conversationKey, const ChatOutgoing& message) {
  // The message is dropped without a word to the caller, who can ask isLive() beforehand if the
  // user should be told.
  if (!isLive()) return;
  // "group_42" gives the id "42"; a key without the prefix gives no id and goes on whole as a
  // conversation key.
  const std::optional<QString> groupId =
      conversationKey.startsWith(kGroupKeyPrefix)
          ? std::optional<QString>(conversationKey.mid(kGroupKeyPrefix.size()))
          : std::nullopt;
  sendThroughService(*_service, conversationKey, groupId, message);
}

}  // namespace brindamel
