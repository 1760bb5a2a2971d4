/*
 * Backs the shared-content tests with an in-memory account and a scripted save dialog, and builds
 * their messages and pictures. Adding a message stores it and emits changed; views and models then
 * read it back and ask for its media. The coroutines never suspend, so their work is done within
 * the call, while waitUntil runs the events that callers depend on.
 */
#include "shared_fake_account.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <stdexcept>

namespace brindamel::testing {

void SharedFakeAccount::add(const QString& key, Message message) {
  Conversation& conversation = conversations[key];
  // An empty id marks an entry that the lookup has just created.
  if (conversation.id.isEmpty()) {
    conversation.id = key;
    conversation.peer = key;
    conversation.name = key;
  }
  conversation.insertChronological(std::move(message));
  notify();
}

std::optional<Conversation> SharedFakeAccount::conversation(const QString& key) const {
  const auto found = conversations.constFind(key);
  if (found == conversations.cend()) return std::nullopt;
  return *found;
}

std::optional<Contact> SharedFakeAccount::contact(const QString& accountKey) const {
  const auto found = contacts.constFind(accountKey);
  if (found == contacts.cend()) return std::nullopt;
  return *found;
}

QCoro::Task<std::optional<QByteArray>> SharedFakeAccount::loadMessageMedia(QString, Message message) {
  // Recorded before the lookup, so requests for missing media count too.
  loads << message.id;
  const auto found = media.constFind(message.id);
  if (found == media.cend()) co_return std::nullopt;
  co_return *found;
}

QCoro::Task<std::optional<QString>> ScriptedSaveDialog::saveFile(QString title_, QString name, QByteArray data) {
  ++asked;
  title = title_;
  suggestedName = name;
  bytes = data;
  // The exception reaches the caller when it awaits the task. The arguments are already stored by
  // then.
  if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
  co_return path;
}

Message sharedMessage(const QString& id, const QString& sender, const QDateTime& at, MessageOptions options,
                      const QString& text) {
  const bool mine = sender == QStringLiteral("me");
  return Message(id, sender, mine ? QStringLiteral("peer") : QStringLiteral("me"), text, fromQDateTime(at), mine,
                 MessageStatus::delivered, std::move(options));
}

QByteArray pngOf(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(QStringLiteral("#2f74db")));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

bool waitUntil(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents leaves deleteLater deletions pending here, so they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

}  // namespace brindamel::testing
