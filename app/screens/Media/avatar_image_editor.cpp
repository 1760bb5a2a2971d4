#include "avatar_image_editor.h"

#include "image_crop_editor.h"
#include "image_crop_when_done.h"
#include "screens/Media/media_actions.h"
#include "utils/image_pipeline.h"

#include <QCoro/QCoroTask>

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

namespace brindamel {
namespace {

QString toBase64(const std::optional<QByteArray>& bytes) {
  return bytes && !bytes->isEmpty() ? QString::fromLatin1(bytes->toBase64()) : QString();
}

QByteArray fromBase64(const QString& text) {
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  return decoded ? *decoded : QByteArray();
}

// The dialogs are held until the user answers, whatever happens to the editor meanwhile.
QCoro::Task<std::optional<QString>> choosePicture(std::shared_ptr<FileDialogs> dialogs, QStringList nameFilters) {
  try {
    co_return co_await dialogs->openFileFiltered(QString(), nameFilters);
  } catch (const std::exception& error) {
    qWarning("%s", error.what());
    co_return std::nullopt;
  }
}

}  // namespace

void AvatarImageEditor::pick(QObject* context, const QStringList& nameFilters) {
  QCoro::connect(choosePicture(mediaFileDialogs(context ? context : this), nameFilters), this,
                 [this](std::optional<QString> path) {
                   if (path) {
                     open(QUrl::fromLocalFile(*path));
                   } else {
                     emit pickCancelled();
                   }
                 });
}

std::optional<QByteArray> AvatarImageEditor::openNow(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return image_pipeline::normalizeForEditingNow(file.readAll());
}

std::optional<QByteArray> AvatarImageEditor::cropNow(const QByteArray& bytes, const QRectF& area) {
  const std::optional<QByteArray> png = ImageCropEditor::cropNow(bytes, area, /*ratio=*/1.0);
  if (!png) return std::nullopt;
  return image_pipeline::finalizeImageNow(*png, maxSideOf(ImagePurpose::avatar), jpegQualityOf(ImagePurpose::avatar));
}

template <typename Work, typename Done>
void AvatarImageEditor::_run(Work work, Done done) {
  if (_busy) return;
  _busy = true;
  emit busyChanged();
  whenDone(this, QtConcurrent::run(std::move(work)), [self = this, done](std::optional<QByteArray> result) {
    self->_busy = false;
    emit self->busyChanged();
    done(self, toBase64(result));
  });
}

void AvatarImageEditor::open(const QUrl& file) {
  if (_busy) return;
  const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
  struct Opened {
    std::optional<QByteArray> image;
    QString error;
  };
  _busy = true;
  emit busyChanged();
  whenDone(this, QtConcurrent::run([path] {
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) return Opened{std::nullopt, source.errorString()};
    const QByteArray bytes = source.readAll();
    if (source.error() != QFileDevice::NoError) return Opened{std::nullopt, source.errorString()};
    return Opened{image_pipeline::normalizeForEditingNow(bytes), QString()};
  }), [self = this](Opened result) {
    self->_busy = false;
    emit self->busyChanged();
    if (!result.error.isEmpty()) {
      emit self->openFailed(result.error);
    } else {
      emit self->opened(toBase64(result.image));
    }
  });
}

void AvatarImageEditor::rotate(const QString& base64Image) {
  const QByteArray bytes = fromBase64(base64Image);
  _run([bytes] { return image_pipeline::rotateClockwiseNow(bytes); },
       [](AvatarImageEditor* self, const QString& result) { emit self->rotated(result); });
}

void AvatarImageEditor::crop(const QString& base64Image, const QRectF& area) {
  const QByteArray bytes = fromBase64(base64Image);
  _run([bytes, area] { return cropNow(bytes, area); },
       [](AvatarImageEditor* self, const QString& result) { emit self->cropped(result); });
}

}  // namespace brindamel
