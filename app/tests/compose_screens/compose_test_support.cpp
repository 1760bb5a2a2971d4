/*
 * Draws four-colour pictures, encodes them in memory and samples them again, so that a test can
 * tell from the colours alone how a picture was turned or cut.
 */
#include "compose_test_support.h"

#include "utils/image_pipeline.h"

#include <QBuffer>
#include <QPainter>

#include <cstdlib>

namespace brindamel::testing {

QImage quartersImage(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  const int w = size.width() / 2;
  const int h = size.height() / 2;
  QPainter painter(&image);
  painter.fillRect(0, 0, w, h, Qt::red);
  // The right and bottom quarters take the remainder, so odd sizes leave no unpainted edge: a
  // width of 5 splits into 2 and 3.
  painter.fillRect(w, 0, size.width() - w, h, Qt::green);
  painter.fillRect(0, h, w, size.height() - h, Qt::blue);
  painter.fillRect(w, h, size.width() - w, size.height() - h, Qt::yellow);
  return image;
}

QByteArray quarters(QSize size, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  quartersImage(size).save(&buffer, format);
  return bytes;
}

QByteArray preparedForEditing(const QByteArray& bytes) {
  // A picture that cannot be prepared gives empty bytes.
  return image_pipeline::normalizeForEditingNow(bytes).value_or(QByteArray());
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

QuarterColours quarterColours(const QImage& image) {
  const int w = image.width();
  const int h = image.height();
  // Quarter centres lie far from the colour borders, where JPEG blends neighbours: 640 × 480 is
  // read at x 160 and 480, y 120 and 360.
  return {image.pixelColor(w / 4, h / 4), image.pixelColor(3 * w / 4, h / 4), image.pixelColor(w / 4, 3 * h / 4),
          image.pixelColor(3 * w / 4, 3 * h / 4)};
}

QByteArray resultBytes(const QVariant& result) {
  return result.toMap().value(QStringLiteral("bytes")).toByteArray();
}

}  // namespace brindamel::testing
