#include "screens/Media/media_saving.h"

#include "utils/media_text.h"

#include <exception>

namespace brindamel {

QCoro::Task<MediaSaveOutcome> saveMediaToFile(FileDialogs& dialogs, QByteArray bytes, QString name,
                                              QString fallback) {
  // The name came from the sender: it may hold a path, control characters or direction
  // overrides, none of which may reach the dialog.
  const QString suggested = suggestedSaveName(name, fallback);
  try {
    const std::optional<QString> path = co_await dialogs.saveFile(QStringLiteral("Salvar"), suggested, bytes);
    if (!path) co_return MediaSaveOutcome{};
    co_return MediaSaveOutcome{MediaSaveOutcome::Kind::saved, QStringLiteral("Arquivo salvo.")};
  } catch (const std::exception& error) {
    co_return MediaSaveOutcome{MediaSaveOutcome::Kind::failed,
                               QStringLiteral("Falha ao salvar: ") + QString::fromUtf8(error.what())};
  }
}

QString defaultMediaName(bool isVideo) {
  return isVideo ? QString::fromUtf16(kDefaultVideoName) : QString::fromUtf16(kDefaultPhotoName);
}

}  // namespace brindamel
