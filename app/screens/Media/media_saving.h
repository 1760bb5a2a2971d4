// Saving media to a file through the desktop's save dialog, and the notice that tells how it went.
#pragma once

#include "platform/file_dialogs.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace brindamel {

struct MediaSaveOutcome {
  enum class Kind { saved, cancelled, failed };
  Kind kind = Kind::cancelled;
  // "Arquivo salvo." or "Falha ao salvar: " + the error; empty when cancelled.
  QString notice;
};

// Asks where to save with the dialog titled "Salvar", suggesting `name` cleaned for a file system
// (or `fallback` when nothing of it is usable), and writes the bytes there. Never throws.
QCoro::Task<MediaSaveOutcome> saveMediaToFile(FileDialogs& dialogs, QByteArray bytes, QString name,
                                              QString fallback);

// The name a photo or video is saved under when it came without one.
QString defaultMediaName(bool isVideo);

}  // namespace brindamel
