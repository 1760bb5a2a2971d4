// ChatSource: everything the chat screen reads of the account and asks of it, behind one small
// interface so that the chat's view-models run against the running account's service and against
// a test's fake alike. ServiceChatSource is the running account's service; it re-reads the
// account manager on every switch.
#pragma once

#include "models/contact.h"
#include "models/conversation.h"
#include "models/group.h"
#include "models/message.h"
#include "network/blob_ref.h"
#include "screens/Chat/chat_account.h"
#include "services/service_change.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace brindamel {

class BrindamelService;

// What goes with a message the chat sends besides its text.
struct ChatOutgoing {
  QString text;
  std::optional<QString> attachmentType;
  std::optional<QString> attachmentName;
  std::optional<QByteArray> mediaBytes;
  std::optional<qint64> mediaDurationSeconds;
  std::optional<qint64> expiresInSeconds;
  bool isViewOnce = false;
  std::optional<QString> replyToId;
  std::optional<QString> replyToSender;
  std::optional<QString> replyToText;
  // An attachment already uploaded; `mediaBytes` then only keeps the local copy.
  std::optional<BlobRef> blob;
};

class ChatSource : public QObject {
  Q_OBJECT
  // Anonymous: an uncreatable base would make ServiceChatSource uncreatable too.
  QML_ANONYMOUS

 public:
  using QObject::QObject;
  ~ChatSource() override;

  virtual QString ownKey() const = 0;
  virtual QString username() const = 0;
  virtual std::optional<Conversation> conversation(const QString& key) const = 0;
  virtual std::optional<Contact> contact(const QString& accountKey) const = 0;
  virtual std::optional<Group> group(const QString& groupId) const = 0;
  virtual bool isMessageRequest(const QString& accountKey) const = 0;
  virtual bool isBlocked(const QString& accountKey) const = 0;
  virtual bool isMuted(const QString& conversationKey) const = 0;
  virtual bool isPeerOnline(const QString& accountKey) const = 0;
  // The application window is in the foreground.
  virtual bool isForeground() const = 0;

  // Presence watch, the visible conversation (no notices for it) and read receipts.
  virtual void opened(const QString& conversationKey) = 0;
  virtual void closed(const QString& conversationKey) = 0;
  virtual void markRead(const QString& conversationKey) = 0;
  virtual void setMuted(const QString& conversationKey, bool muted) = 0;

  virtual bool hasOlderMessages(const QString& conversationKey) const = 0;
  // One page at a time per conversation; the service prepends it and notifies.
  virtual void loadOlderMessages(const QString& conversationKey) = 0;

  // Stores the message at once and sends it in the background (no waiting for the network).
  virtual void send(const QString& conversationKey, const ChatOutgoing& message) = 0;
  virtual void edit(const QString& conversationKey, const QString& messageId, const QString& text) = 0;
  // Deletes on this account's devices only, or for everyone in the conversation.
  virtual void deleteMessages(const QString& conversationKey, const QStringList& ids,
                              bool forEveryone) = 0;
  virtual QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString conversationKey,
                                                                  Message message) = 0;
  // The running account, held for work that may outlive the screen; null without one.
  virtual std::shared_ptr<ChatAccount> account() = 0;

  // Attachments still on the relay, by conversation key and message id: the reference (its "p"
  // is the plaintext size), the download's progress 0…1 while it runs, the last failure's text.
  virtual std::optional<BlobRef> pendingBlob(const QString& conversationKey,
                                             const QString& messageId) const = 0;
  virtual std::optional<double> blobProgress(const QString& conversationKey,
                                             const QString& messageId) const = 0;
  virtual std::optional<QString> blobError(const QString& conversationKey,
                                           const QString& messageId) const = 0;
  // Starts the download unless it already runs; progress and the result arrive as changes.
  virtual void downloadBlob(const QString& conversationKey, const QString& messageId) = 0;
  // Consumes a received view-once message: the message as it was (with its media), or none.
  virtual QCoro::Task<std::optional<Message>> openViewOnce(QString conversationKey,
                                                           QString messageId) = 0;

  // The messages of the conversation that the last change notice added, removed or changed, when
  // the account can name them and nothing else the chat shows changed with them (names, contacts);
  // none when it cannot say, and the chat then compares every message.
  virtual std::optional<QSet<QString>> changedMessageIds(const QString& conversationKey) const;

  // What the change being announced touched, for the listeners of `changed`; everything outside
  // of an announcement and after one announced within another's handling.
  const ServiceChange& lastChange() const { return _lastChange; }

  // The conversation as the account holds it, read without copying its messages: for work done at
  // once on a change notice, never to be kept. It stays valid until the account changes again (the
  // next notice) or the next read of it; null when the conversation is unknown.
  virtual const Conversation* conversationRef(const QString& key) const;

 Q_SIGNALS:
  // Any change of the account's state, or another account becoming the running one.
  void changed();

 protected:
  // Emits `changed` with `change` as lastChange().
  void announce(const ServiceChange& change);

 private:
  // What `conversationRef` hands out for an account that keeps no conversation of its own to point at.
  mutable std::unique_ptr<Conversation> _conversationCopy;
  ServiceChange _lastChange = ServiceChange::all();
};

// The running account's service, through the account manager.
class ServiceChatSource : public ChatSource {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit ServiceChatSource(QObject* parent = nullptr);
  // Over one given service, whatever the account manager runs (tests, benchmarks).
  explicit ServiceChatSource(BrindamelService& service, QObject* parent = nullptr);

  QString ownKey() const override;
  QString username() const override;
  std::optional<Conversation> conversation(const QString& key) const override;
  std::optional<Contact> contact(const QString& accountKey) const override;
  std::optional<Group> group(const QString& groupId) const override;
  bool isMessageRequest(const QString& accountKey) const override;
  bool isBlocked(const QString& accountKey) const override;
  bool isMuted(const QString& conversationKey) const override;
  bool isPeerOnline(const QString& accountKey) const override;
  bool isForeground() const override;
  void opened(const QString& conversationKey) override;
  void closed(const QString& conversationKey) override;
  void markRead(const QString& conversationKey) override;
  void setMuted(const QString& conversationKey, bool muted) override;
  bool hasOlderMessages(const QString& conversationKey) const override;
  void loadOlderMessages(const QString& conversationKey) override;
  void send(const QString& conversationKey, const ChatOutgoing& message) override;
  void edit(const QString& conversationKey, const QString& messageId, const QString& text) override;
  void deleteMessages(const QString& conversationKey, const QStringList& ids, bool forEveryone) override;
  QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString conversationKey,
                                                          Message message) override;
  std::shared_ptr<ChatAccount> account() override;
  std::optional<BlobRef> pendingBlob(const QString& conversationKey,
                                     const QString& messageId) const override;
  std::optional<double> blobProgress(const QString& conversationKey,
                                     const QString& messageId) const override;
  std::optional<QString> blobError(const QString& conversationKey,
                                   const QString& messageId) const override;
  void downloadBlob(const QString& conversationKey, const QString& messageId) override;
  QCoro::Task<std::optional<Message>> openViewOnce(QString conversationKey, QString messageId) override;
  const Conversation* conversationRef(const QString& key) const override;

 private:
  void _follow();
  BrindamelService* _service() const;

  QPointer<BrindamelService> _current;
  QMetaObject::Connection _connection;
  QMetaObject::Connection _presenceConnection;
};

}  // namespace brindamel
