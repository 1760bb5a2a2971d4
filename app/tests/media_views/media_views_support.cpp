/*
 * Makes the inputs of the media view tests and runs the event loop for them. Pictures are painted
 * in memory and encoded to bytes, messages are addressed from their sender ("me" makes them one's
 * own), and a scripted dialog answers in place of the user. spin() runs for a fixed time, for
 * checks that nothing happens; waitUntil() stops as soon as its condition holds.
 */
#include "media_views_support.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>

namespace brindamel::testing {

QCoro::Task<std::optional<QString>> ScriptedSaveDialog::saveFile(QString dialogTitle, QString name, QByteArray bytes) {
  ++asked;
  title = dialogTitle;
  suggestedName = name;
  // The request is recorded before this, so a failed save still counts as asked. The exception
  // reaches the caller when it awaits the task.
  if (failure) throw std::runtime_error(failure->toStdString());
  if (path) written = bytes;
  co_return path;
}

QCoro::Task<std::optional<QString>> ScriptedSaveDialog::openFile(QString) { co_return std::nullopt; }

QByteArray pictureBytes(int width, int height, QColor color, const char* format) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

Message mediaMessage(const QString& id, const QString& sender, const QString& type, const QDateTime& at,
                     MessageOptions options) {
  options.attachmentType = type;
  const bool mine = sender == QStringLiteral("me");
  return Message(id, sender, mine ? QStringLiteral("peer") : QStringLiteral("me"), QString(), fromQDateTime(at), mine,
                 MessageStatus::delivered, std::move(options));
}

BlobRef pendingOf(qint64 plaintextBytes) {
  BlobRef ref;
  ref.p = plaintextBytes;
  return ref;
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents() alone leaves deleteLater() objects alive here, so their deletion is
    // triggered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

bool waitUntil(const std::function<bool()>& condition, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace brindamel::testing
