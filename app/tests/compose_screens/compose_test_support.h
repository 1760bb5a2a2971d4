// Pictures and small helpers shared by the compose screens' tests.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QVariant>

namespace brindamel::testing {

// A picture in four coloured quarters: red top left, green top right, blue bottom left, yellow
// bottom right; encoded as `format` ("PNG", "JPEG").
QByteArray quarters(QSize size, const char* format = "PNG");
QImage quartersImage(QSize size);

// The picture as the crop screen receives it: upright, fitted, JPEG.
QByteArray preparedForEditing(const QByteArray& bytes);

// Colours that survive a JPEG round trip count as equal.
bool near(QColor a, QColor b);

// The colours at the centres of the four quarters, in the order above.
struct QuarterColours {
  QColor topLeft, topRight, bottomLeft, bottomRight;
};
QuarterColours quarterColours(const QImage& image);

// Bytes of a result map handed to QML callers.
QByteArray resultBytes(const QVariant& result);

}  // namespace brindamel::testing
