// ChatAccount: one account's service, held for chat work that may outlive the chat screen (an
// upload that ends after the user left the chat, a forward that goes on to its last message).
// Unlike ChatSource, which follows whichever account is running, a ChatAccount stays bound to
// the account it was taken from: what it sends reaches that account, or nothing once that
// account's service has shut down.
#pragma once

#include "models/contact.h"
#include "models/group.h"
#include "models/message.h"
#include "network/blob_ref.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace brindamel {

class BrindamelService;
struct ChatOutgoing;

class ChatAccount {
 public:
  using Progress = std::function<void(double fraction)>;
  virtual ~ChatAccount() = default;

  // False once the account's service has shut down or is gone; nothing is sent then.
  virtual bool isLive() const = 0;
  virtual QList<Group> groups() const = 0;
  // In the order the service keeps them.
  virtual QList<Contact> contacts() const = 0;
  // The message's stored media (starting the download of a small pending file), or none.
  virtual QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString conversationKey,
                                                                  Message message) = 0;
  // The reference of an attachment still waiting for download, or none.
  virtual std::optional<BlobRef> pendingBlob(const QString& conversationKey,
                                             const QString& messageId) const = 0;
  // Throws BlobUnavailable (its text is for the user) or another error.
  virtual QCoro::Task<BlobRef> uploadLargeAttachment(QByteArray bytes, Progress onProgress) = 0;
  // A key "group_<id>" goes to that group, any other to that one-to-one or saved-messages chat.
  // Not awaited: the service stores the message and sends it in the background.
  virtual void send(const QString& conversationKey, const ChatOutgoing& message) = 0;
};

// The account of one BrindamelService.
class ServiceChatAccount final : public ChatAccount {
 public:
  explicit ServiceChatAccount(BrindamelService* service);

  bool isLive() const override;
  QList<Group> groups() const override;
  QList<Contact> contacts() const override;
  QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString conversationKey,
                                                          Message message) override;
  std::optional<BlobRef> pendingBlob(const QString& conversationKey,
                                     const QString& messageId) const override;
  QCoro::Task<BlobRef> uploadLargeAttachment(QByteArray bytes, Progress onProgress) override;
  void send(const QString& conversationKey, const ChatOutgoing& message) override;

 private:
  QPointer<BrindamelService> _service;
};

// Sends through the service: to the group when `groupId` is given, else to the conversation.
void sendThroughService(BrindamelService& service, const QString& conversationKey,
                        const std::optional<QString>& groupId, const ChatOutgoing& message);

}  // namespace brindamel
