// An account held in memory for the shared-content tests: conversations, contacts and message
// requests set by hand, and a record of every media load asked of it.
#pragma once

#include "platform/file_dialogs.h"
#include "screens/Chat/chat_source.h"

#include <QDateTime>
#include <QImage>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <functional>

namespace brindamel::testing {

class SharedFakeAccount final : public ChatSource {
 public:
  QMap<QString, Conversation> conversations;
  QMap<QString, Contact> contacts;
  QSet<QString> requests;
  // Bytes the account gives for a message id; a message without an entry has none.
  QMap<QString, QByteArray> media;
  QStringList loads;  // message ids, in the order their media was asked for

  // Adds a message to a conversation (made on first use) and notifies.
  void add(const QString& key, Message message);
  void notify() { Q_EMIT changed(); }

  QString ownKey() const override { return QStringLiteral("me"); }
  QString username() const override { return QStringLiteral("Eu"); }
  std::optional<Conversation> conversation(const QString& key) const override;
  std::optional<Contact> contact(const QString& accountKey) const override;
  std::optional<Group> group(const QString&) const override { return std::nullopt; }
  bool isMessageRequest(const QString& key) const override { return requests.contains(key); }
  bool isBlocked(const QString&) const override { return false; }
  bool isMuted(const QString&) const override { return false; }
  bool isPeerOnline(const QString&) const override { return false; }
  bool isForeground() const override { return true; }
  void opened(const QString&) override {}
  void closed(const QString&) override {}
  void markRead(const QString&) override {}
  void setMuted(const QString&, bool) override {}
  bool hasOlderMessages(const QString&) const override { return false; }
  void loadOlderMessages(const QString&) override {}
  void send(const QString&, const ChatOutgoing&) override {}
  void edit(const QString&, const QString&, const QString&) override {}
  void deleteMessages(const QString&, const QStringList&, bool) override {}
  QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString key, Message message) override;
  // The shared-content views neither upload, download nor open view-once messages.
  std::shared_ptr<ChatAccount> account() override { return nullptr; }
  std::optional<BlobRef> pendingBlob(const QString&, const QString&) const override { return std::nullopt; }
  std::optional<double> blobProgress(const QString&, const QString&) const override { return std::nullopt; }
  std::optional<QString> blobError(const QString&, const QString&) const override { return std::nullopt; }
  void downloadBlob(const QString&, const QString&) override {}
  QCoro::Task<std::optional<Message>> openViewOnce(QString, QString) override { co_return std::nullopt; }
};

// Answers the save dialog as scripted and remembers what it was asked.
class ScriptedSaveDialog final : public FileDialogs {
 public:
  QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName, QByteArray bytes) override;
  QCoro::Task<std::optional<QString>> openFile(QString) override { co_return std::nullopt; }

  std::optional<QString> path;  // none: the user cancels
  QString failure;              // not empty: writing fails with this text
  int asked = 0;
  QString title;
  QString suggestedName;
  QByteArray bytes;
};

// A message at `at`; "me" is the own account.
Message sharedMessage(const QString& id, const QString& sender, const QDateTime& at, MessageOptions options = {},
                      const QString& text = QString());

// The bytes of a PNG picture of the given size.
QByteArray pngOf(int width, int height);

// Runs the event loop until `condition` holds or a few seconds have passed.
bool waitUntil(const std::function<bool()>& condition);

}  // namespace brindamel::testing
