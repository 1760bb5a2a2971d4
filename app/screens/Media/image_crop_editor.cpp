#include "image_crop_editor.h"

#include "image_crop_when_done.h"
#include "utils/image_pipeline.h"
#include "widgets/avatar_helper.h"

#include <QBuffer>
#include <QImage>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace brindamel {

std::optional<QByteArray> ImageCropEditor::cropNow(const QByteArray& image, const QRectF& area,
                                                   std::optional<double> ratio) {
  const QImage picture = decodeImageBounded(image, 0);
  if (picture.isNull()) return std::nullopt;
  // Fractions from the screen may stray a little past the edges after rounding on its side.
  const QRectF bounded = area.intersected(QRectF(0, 0, 1, 1));
  if (bounded.width() <= 0 || bounded.height() <= 0) return std::nullopt;
  const QRectF exact(bounded.x() * picture.width(), bounded.y() * picture.height(),
                     bounded.width() * picture.width(), bounded.height() * picture.height());
  const int width = std::max(1, static_cast<int>(std::lround(exact.width())));
  int height = std::max(1, static_cast<int>(std::lround(exact.height())));
  // A rectangle of a chosen ratio must keep it in pixels: the height follows the rounded width,
  // unless the area was cut short at an edge and the ratio no longer holds anyway.
  if (ratio && *ratio > 0 && std::abs(exact.width() / *ratio - exact.height()) < 2.0) {
    height = std::max(1, static_cast<int>(std::lround(width / *ratio)));
  }
  const int x = std::clamp(static_cast<int>(std::lround(exact.x())), 0, std::max(0, picture.width() - width));
  const int y = std::clamp(static_cast<int>(std::lround(exact.y())), 0, std::max(0, picture.height() - height));
  const QImage cut = picture.copy(QRect(x, y, width, height).intersected(picture.rect()));
  if (cut.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!cut.save(&buffer, "PNG")) return std::nullopt;
  return png;
}

void ImageCropEditor::_setBusy(bool busy) {
  if (_busy == busy) return;
  _busy = busy;
  emit busyChanged();
}

void ImageCropEditor::normalize(const QByteArray& bytes) {
  whenDone(this, normalizeForEditing(bytes), [self = this](std::optional<QByteArray> result) {
    emit self->normalized(result && !result->isEmpty() ? QVariant(*result) : QVariant());
  });
}

void ImageCropEditor::crop(const QByteArray& image, const QRectF& area, double ratio) {
  if (_busy) return;
  _setBusy(true);
  const std::optional<double> kept = ratio > 0 ? std::optional<double>(ratio) : std::nullopt;
  whenDone(this, QtConcurrent::run([image, area, kept] { return cropNow(image, area, kept); }),
           [self = this](std::optional<QByteArray> png) {
        self->_setBusy(false);
        if (png && !png->isEmpty()) {
          emit self->cropped(*png);
        } else {
          emit self->failed();
        }
      });
}

QUrl ImageCropEditor::pictureUrl(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  return QUrl(QStringLiteral("image://%1/").arg(QString::fromLatin1(AvatarHelper::kProviderId)) +
              QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

QString ImageCropEditor::toBase64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

QByteArray ImageCropEditor::fromBase64(const QString& text) {
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  return decoded ? decoded.decoded : QByteArray();
}

}  // namespace brindamel
