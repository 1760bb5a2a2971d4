// An account held in memory for the chat screen tests: conversations, contacts and groups set by
// hand, and a record of what the chat asked of it.
#pragma once

#include "screens/Chat/chat_source.h"

#include <QMap>
#include <QSet>
#include <QStringList>

#include <functional>
#include <vector>

namespace brindamel::testing {

class FakeChatSource final : public ChatSource {
 public:
  QString own = QStringLiteral("me");
  QString name = QStringLiteral("Eu");
  QMap<QString, Conversation> conversations;
  QMap<QString, Contact> contacts;
  QMap<QString, Group> groups;
  QSet<QString> requests;
  QSet<QString> blockedKeys;
  QSet<QString> mutedKeys;
  QSet<QString> online;
  bool foreground = true;
  QSet<QString> withOlder;
  // What the next notices name as changed; unset, they name nothing.
  std::optional<QSet<QString>> changedIds;

  QStringList openedKeys;
  QStringList closedKeys;
  QStringList readKeys;
  QStringList olderLoads;
  struct Sent {
    QString key;
    ChatOutgoing message;
  };
  std::vector<Sent> sent;
  struct Edit {
    QString key;
    QString id;
    QString text;
  };
  std::vector<Edit> edits;
  struct Deletion {
    QStringList ids;
    bool forEveryone = false;
  };
  std::vector<Deletion> deletions;

  // Adds a message to a conversation (made on first use) and notifies.
  void add(const QString& key, Message message);
  void notify() { Q_EMIT changed(); }

  QString ownKey() const override { return own; }
  QString username() const override { return name; }
  std::optional<Conversation> conversation(const QString& key) const override;
  std::optional<Contact> contact(const QString& accountKey) const override;
  std::optional<Group> group(const QString& groupId) const override;
  bool isMessageRequest(const QString& key) const override { return requests.contains(key); }
  bool isBlocked(const QString& key) const override { return blockedKeys.contains(key); }
  bool isMuted(const QString& key) const override { return mutedKeys.contains(key); }
  bool isPeerOnline(const QString& key) const override { return key == own || online.contains(key); }
  bool isForeground() const override { return foreground; }
  void opened(const QString& key) override { openedKeys.append(key); }
  void closed(const QString& key) override { closedKeys.append(key); }
  void markRead(const QString& key) override { readKeys.append(key); }
  void setMuted(const QString& key, bool muted) override;
  bool hasOlderMessages(const QString& key) const override { return withOlder.contains(key); }
  void loadOlderMessages(const QString& key) override { olderLoads.append(key); }
  void send(const QString& key, const ChatOutgoing& message) override;
  void edit(const QString& key, const QString& id, const QString& text) override;
  void deleteMessages(const QString&, const QStringList& ids, bool forEveryone) override {
    deletions.push_back({ids, forEveryone});
  }
  QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString key, Message message) override;
  // The account a test hands out for work that outlives the screen; none unless set.
  std::shared_ptr<ChatAccount> pinned;
  std::shared_ptr<ChatAccount> account() override { return pinned; }

  // Attachments on the relay and view-once opening, keyed by conversation key + "|" + message id.
  QMap<QString, BlobRef> pendingBlobs;
  QMap<QString, double> progress;
  QMap<QString, QString> blobErrors;
  QStringList downloads;
  QStringList viewOnceOpened;
  int mediaLoads = 0;
  std::optional<BlobRef> pendingBlob(const QString& key, const QString& id) const override;
  std::optional<double> blobProgress(const QString& key, const QString& id) const override;
  std::optional<QString> blobError(const QString& key, const QString& id) const override;
  void downloadBlob(const QString& key, const QString& id) override;
  // Replaces the message by its consumed form and yields it as it was.
  QCoro::Task<std::optional<Message>> openViewOnce(QString key, QString id) override;
  std::optional<QSet<QString>> changedMessageIds(const QString&) const override { return changedIds; }
  const Conversation* conversationRef(const QString& key) const override;
  // How often the chat read a conversation, copied or not.
  mutable int conversationReads = 0;
};

// A message at `msAgo` before `now`.
Message textMessage(const QString& id, const QString& sender, const QString& text,
                    const QDateTime& at, bool mine = false,
                    MessageStatus status = MessageStatus::delivered, MessageOptions options = {});

}  // namespace brindamel::testing
