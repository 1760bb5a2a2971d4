#include "avatar_image_editor.h"

#include "utils/image_pipeline.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace brindamel {
namespace {

QString toBase64(const std::optional<QByteArray>& bytes) {
  return bytes && !bytes->isEmpty() ? QString::fromLatin1(bytes->toBase64()) : QString();
}

QByteArray fromBase64(const QString& text) {
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  return decoded ? *decoded : QByteArray();
}

}  // namespace

std::optional<QByteArray> AvatarImageEditor::openNow(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return image_pipeline::normalizeForEditingNow(file.readAll());
}

std::optional<QByteArray> AvatarImageEditor::cropNow(const QByteArray& bytes, const QRectF& area) {
  const QImage image = decodeImageBounded(bytes, 0);
  if (image.isNull()) return std::nullopt;
  // Fractions from the screen may stray a little past the edges after rounding on its side.
  const QRectF bounded = area.intersected(QRectF(0, 0, 1, 1));
  if (bounded.width() <= 0 || bounded.height() <= 0) return std::nullopt;
  // A square on screen must stay square in pixels: both sides are rounded once, together.
  const QRectF exact(bounded.x() * image.width(), bounded.y() * image.height(), bounded.width() * image.width(),
                     bounded.height() * image.height());
  const bool square = std::abs(exact.width() - exact.height()) < 2.0;
  const int width = std::max(1, static_cast<int>(std::lround(exact.width())));
  const int height = square ? width : std::max(1, static_cast<int>(std::lround(exact.height())));
  const int x = std::clamp(static_cast<int>(std::lround(exact.x())), 0, std::max(0, image.width() - width));
  const int y = std::clamp(static_cast<int>(std::lround(exact.y())), 0, std::max(0, image.height() - height));
  const QRect pixels(x, y, width, height);
  const QImage cut = image.copy(pixels.intersected(image.rect()));
  if (cut.isNull()) return std::nullopt;
  // Lossless between the cut and the final encoding, so the picture is compressed only once.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!cut.save(&buffer, "PNG")) return std::nullopt;
  return image_pipeline::finalizeImageNow(png, maxSideOf(ImagePurpose::avatar), jpegQualityOf(ImagePurpose::avatar));
}

template <typename Work, typename Done>
void AvatarImageEditor::_run(Work work, Done done) {
  if (_busy) return;
  _busy = true;
  emit busyChanged();
  QtConcurrent::run(std::move(work)).then(this, [self = QPointer<AvatarImageEditor>(this), done](std::optional<QByteArray> result) {
    if (!self) return;
    self->_busy = false;
    emit self->busyChanged();
    done(self.data(), toBase64(result));
  });
}

void AvatarImageEditor::open(const QUrl& file) {
  const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
  _run([path] { return openNow(path); }, [](AvatarImageEditor* self, const QString& result) { emit self->opened(result); });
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
