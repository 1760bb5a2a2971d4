// What the media view tests share: a save dialog that answers as scripted, pictures made on the
// spot, media messages, and waiting on the event loop.
#pragma once

#include "fake_chat_source.h"
#include "platform/file_dialogs.h"

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace brindamel::testing {

class ScriptedSaveDialog final : public FileDialogs {
 public:
  // None: the user cancels. A failure text: the write fails with it.
  std::optional<QString> path;
  std::optional<QString> failure;
  int asked = 0;
  QString title;
  QString suggestedName;
  QByteArray written;

  QCoro::Task<std::optional<QString>> saveFile(QString dialogTitle, QString name, QByteArray bytes) override;
  QCoro::Task<std::optional<QString>> openFile(QString) override;
};

// A JPEG (or PNG) of the given size in one colour.
QByteArray pictureBytes(int width, int height, QColor color = QColor(40, 120, 200), const char* format = "JPEG");

// A media message from `sender` ("me" for an own one) at `at`.
Message mediaMessage(const QString& id, const QString& sender, const QString& type, const QDateTime& at,
                     MessageOptions options = {});

// An attachment reference still on the relay, of `plaintextBytes`.
BlobRef pendingOf(qint64 plaintextBytes);

void spin(int ms);
bool waitUntil(const std::function<bool()>& condition, int ms = 5000);

}  // namespace brindamel::testing
