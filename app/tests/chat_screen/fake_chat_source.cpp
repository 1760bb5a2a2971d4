#include "fake_chat_source.h"

namespace brindamel::testing {

void FakeChatSource::add(const QString& key, Message message) {
  Conversation& conversation = conversations[key];
  if (conversation.id.isEmpty()) {
    conversation.id = key;
    conversation.peer = key;
    conversation.name = key;
  }
  conversation.insertChronological(std::move(message));
  notify();
}

std::optional<Conversation> FakeChatSource::conversation(const QString& key) const {
  ++conversationReads;
  const auto found = conversations.constFind(key);
  if (found == conversations.cend()) return std::nullopt;
  return *found;
}

const Conversation* FakeChatSource::conversationRef(const QString& key) const {
  ++conversationReads;
  const auto found = conversations.constFind(key);
  return found == conversations.cend() ? nullptr : &*found;
}

std::optional<Contact> FakeChatSource::contact(const QString& accountKey) const {
  const auto found = contacts.constFind(accountKey);
  if (found == contacts.cend()) return std::nullopt;
  return *found;
}

std::optional<Group> FakeChatSource::group(const QString& groupId) const {
  const auto found = groups.constFind(groupId);
  if (found == groups.cend()) return std::nullopt;
  return *found;
}

void FakeChatSource::setMuted(const QString& key, bool muted) {
  if (muted) {
    mutedKeys.insert(key);
  } else {
    mutedKeys.remove(key);
  }
  notify();
}

void FakeChatSource::send(const QString& key, const ChatOutgoing& message) {
  sent.push_back({key, message});
}

void FakeChatSource::edit(const QString& key, const QString& id, const QString& text) {
  edits.push_back({key, id, text});
}

QCoro::Task<std::optional<QByteArray>> FakeChatSource::loadMessageMedia(QString, Message message) {
  ++mediaLoads;
  co_return message.mediaBytes;
}

std::optional<BlobRef> FakeChatSource::pendingBlob(const QString& key, const QString& id) const {
  const auto found = pendingBlobs.constFind(key + QLatin1Char('|') + id);
  if (found == pendingBlobs.cend()) return std::nullopt;
  return *found;
}

std::optional<double> FakeChatSource::blobProgress(const QString& key, const QString& id) const {
  const auto found = progress.constFind(key + QLatin1Char('|') + id);
  if (found == progress.cend()) return std::nullopt;
  return *found;
}

std::optional<QString> FakeChatSource::blobError(const QString& key, const QString& id) const {
  const auto found = blobErrors.constFind(key + QLatin1Char('|') + id);
  if (found == blobErrors.cend()) return std::nullopt;
  return *found;
}

void FakeChatSource::downloadBlob(const QString& key, const QString& id) {
  downloads.append(key + QLatin1Char('|') + id);
}

QCoro::Task<std::optional<Message>> FakeChatSource::openViewOnce(QString key, QString id) {
  viewOnceOpened.append(key + QLatin1Char('|') + id);
  auto conversation = conversations.find(key);
  if (conversation == conversations.end()) co_return std::nullopt;
  for (Message& message : conversation->messages) {
    if (message.id != id) continue;
    const Message before = message;
    message = message.consumedViewOnce();
    notify();
    co_return before;
  }
  co_return std::nullopt;
}

Message textMessage(const QString& id, const QString& sender, const QString& text,
                    const QDateTime& at, bool mine, MessageStatus status, MessageOptions options) {
  return Message(id, sender, mine ? QStringLiteral("peer") : QStringLiteral("me"), text,
                 fromQDateTime(at), mine, status, std::move(options));
}

}  // namespace brindamel::testing
