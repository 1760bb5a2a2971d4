/*
 * Fakes the account, dialogs and media pages that chat attachments talk to. Their answers come
 * from plain fields a test sets beforehand, and uploads, dialog titles and page calls are recorded
 * for checking afterwards. The fixture joins them: its source gets the account, the chat view
 * model is built on that source, and the attachments take the chat plus the scripted dialogs,
 * pages, notice sink and clock.
 */
#include "attach_fakes.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>

namespace brindamel::testing {

QCoro::Task<std::optional<QByteArray>> FakeChatAccount::loadMessageMedia(QString, Message message) {
  // Bytes carried by the message win over the stored ones. An entry holding an empty array still
  // counts as found; only a missing id gives nullopt.
  if (message.mediaBytes) co_return message.mediaBytes;
  const auto found = stored.constFind(message.id);
  if (found == stored.cend()) co_return std::nullopt;
  co_return *found;
}

std::optional<BlobRef> FakeChatAccount::pendingBlob(const QString&, const QString& messageId) const {
  const auto found = pending.constFind(messageId);
  if (found == pending.cend()) return std::nullopt;
  return *found;
}

QCoro::Task<BlobRef> FakeChatAccount::uploadLargeAttachment(QByteArray bytes, Progress onProgress) {
  // A refusal throws before any progress is reported or a size recorded, so a refused upload
  // leaves uploadedSizes as it was.
  if (refuseWith) throw BlobUnavailable(*refuseWith);
  if (onProgress) onProgress(0.5);
  if (holdUploads) {
    // One gate serves all uploads. After releaseUploads() it stays finished, so later uploads pass
    // straight through even with holdUploads still set.
    QFuture<void> released = gate.future();
    co_await released;
  }
  uploadedSizes.push_back(bytes.size());
  BlobRef ref;
  // The count is taken after the push, so the first upload gets 63 zeros and a 1, the second ends
  // in 2, and refs stay distinct.
  ref.i = QStringLiteral("%1").arg(uploadedSizes.size(), 64, 10, QLatin1Char('0'));
  ref.p = bytes.size();
  co_return ref;
}

QCoro::Task<std::optional<QString>> ScriptedDialogs::openFile(QString title) {
  titles << title;
  co_return answer;
}

QCoro::Task<std::optional<QString>> ScriptedDialogs::openFileFiltered(QString title, QStringList filters) {
  titles << title;
  lastFilters = filters;
  co_return answer;
}

QCoro::Task<std::optional<ChatComposedMedia>> ScriptedScreens::composeChatImage(QByteArray bytes, QString caption) {
  calls.push_back({QStringLiteral("image"), caption, QString(), bytes});
  co_return composed;
}

QCoro::Task<std::optional<ChatComposedMedia>> ScriptedScreens::composeChatVideo(QString caption, QString name,
                                                                                QByteArray bytes) {
  calls.push_back({QStringLiteral("video"), caption, name, bytes});
  co_return composed;
}

QCoro::Task<std::optional<ChatCapturedMedia>> ScriptedScreens::openCamera(QString caption) {
  calls.push_back({QStringLiteral("camera"), caption, QString(), QByteArray()});
  if (cameraMissing) throw std::runtime_error("sem câmera");
  co_return captured;
}

AttachFixture::AttachFixture() {
  source.pinned = account;
  Conversation conversation;
  conversation.id = kPeer;
  conversation.peer = kPeer;
  conversation.name = QStringLiteral("Ana");
  source.conversations.insert(kPeer, conversation);
  chat = std::make_unique<ChatViewModel>(&source, audio, *clock, [] { return QDateTime::currentDateTime(); });
  chat->setConversationKey(kPeer);
  attachments = std::make_unique<ChatAttachments>();
  attachments->setChat(chat.get());
  attachments->setFileDialogsForTesting(&dialogs);
  attachments->setMediaScreensForTesting(&screens);
  attachments->setNoticeSinkForTesting(
      [this](const QString& text, int durationMs, bool failure) { notices.push_back({text, durationMs, failure}); });
  attachments->setClockForTesting([] { return qint64(1700000000000); });
}

QString AttachFixture::file(const QString& name, qint64 size, const QByteArray& head) {
  const QString path = QDir(folder.path()).filePath(name);
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return {};
  out.write(head.left(size));
  // With size 10 and a 4-byte head, 4 bytes are written and resizing adds the other 6, so big
  // files need no buffer.
  if (size > head.size()) out.resize(size);
  return path;
}

QByteArray bytesOfSize(qint64 size, const QByteArray& head) {
  QByteArray bytes = head.left(size);
  bytes.append(QByteArray(size - bytes.size(), 'x'));
  return bytes;
}

}  // namespace brindamel::testing
