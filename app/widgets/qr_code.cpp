#include "widgets/qr_code.h"

#include <QPainter>
#include <QQuickWindow>

#include <qrencode.h>

#include <cmath>
#include <memory>

namespace brindamel {

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Module edges stay sharp; smoothing would blur them into grey.
  setAntialiasing(false);
  setImplicitSize(200, 200);
}

std::optional<QrMatrix> QrCode::encode(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  const QByteArray bytes = text.toUtf8();
  // Byte mode over the exact UTF-8: the text is never reinterpreted as Kanji or upper-cased.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()),
                        /*version=*/0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  QrMatrix matrix;
  matrix.size = code->width;
  matrix.modules.resize(static_cast<size_t>(code->width) * code->width);
  for (size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = (code->data[i] & 1) != 0;
  return matrix;
}

void QrCode::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  _matrix = encode(text);
  emit textChanged();
  update();
}

void QrCode::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  emit colorChanged();
  update();
}

void QrCode::setBackgroundColor(const QColor& color) {
  if (color == _background) return;
  _background = color;
  emit colorChanged();
  update();
}

void QrCode::paint(QPainter* painter) {
  const qreal side = std::min(width(), height());
  if (side <= 0) return;
  const qreal left = (width() - side) / 2;
  const qreal top = (height() - side) / 2;
  painter->fillRect(QRectF(left, top, side, side), _background);
  if (!_matrix) return;
  const int total = _matrix->size + 2 * kQuietZone;
  // Whole pixels per module where the item is large enough, so every module has the same size.
  const qreal pixelRatio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  qreal module = side / total;
  if (module * pixelRatio >= 1.0) module = std::floor(module * pixelRatio) / pixelRatio;
  const qreal offset = (side - module * total) / 2 + kQuietZone * module;
  painter->setPen(Qt::NoPen);
  painter->setBrush(_color);
  for (int y = 0; y < _matrix->size; ++y) {
    for (int x = 0; x < _matrix->size; ++x) {
      if (_matrix->dark(x, y)) {
        painter->drawRect(QRectF(left + offset + x * module, top + offset + y * module, module, module));
      }
    }
  }
}

}  // namespace brindamel
