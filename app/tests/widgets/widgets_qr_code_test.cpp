// The QR code item: the symbol of a text and how it is drawn.
#include "widgets_test_support.h"

#include "widgets/qr_code.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::Window;

// A finder pattern's 7x7 rings: dark border, light ring, dark 3x3 core.
bool hasFinderAt(const QrMatrix& m, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const bool border = x == 0 || y == 0 || x == 6 || y == 6;
      const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (m.dark(left + x, top + y) != (border || core)) return false;
    }
  }
  return true;
}

TEST(QrCodeTest, EncodesTheUtf8TextInTheSmallestVersion) {
  const struct {
    const char* name;
    QString text;
    int size;  // 17 + 4 × version
  } cases[] = {{"short", QStringLiteral("oi"), 21},
               // Version 1-M holds 14 bytes, 2-M 26, 7-M 122 and 8-M 152; "ação" is 6 bytes of UTF-8.
               {"14 bytes", QString(14, QLatin1Char('a')), 21},
               {"15 bytes", QString(15, QLatin1Char('a')), 25},
               {"accents count as their bytes", QStringLiteral("ação ação ação"), 25},
               {"pairing offer", QStringLiteral("qzpair1:") + QString(120, QLatin1Char('x')), 49}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QrMatrix> matrix = QrCode::encode(c.text);
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(matrix->size, c.size);
    EXPECT_TRUE(hasFinderAt(*matrix, 0, 0));
    EXPECT_TRUE(hasFinderAt(*matrix, matrix->size - 7, 0));
    EXPECT_TRUE(hasFinderAt(*matrix, 0, matrix->size - 7));
  }
  EXPECT_FALSE(QrCode::encode(QString()).has_value());
  EXPECT_FALSE(QrCode::encode(QString(3000, QLatin1Char('x'))).has_value());  // past version 40-M
}

TEST(QrCodeTest, DrawsWholeModulesInsideAQuietZone) {
  Window window(QSize(400, 400));
  auto* item = qobject_cast<QrCode*>(window.load(R"(
    import QtQuick
    import Brindamel.Widgets
    QrCode { x: 0; y: 0; width: 330; height: 330; text: "brindamel:contato:abc" })"));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->valid());
  const QImage shot = window.grab(QStringLiteral("qr_code"));
  const std::optional<QrMatrix> matrix = QrCode::encode(QStringLiteral("brindamel:contato:abc"));
  ASSERT_TRUE(matrix.has_value());
  // 330 px over 25 + 8 modules (version 2): 10 px a module, no remainder.
  const int module = 330 / (matrix->size + 2 * QrCode::kQuietZone);
  ASSERT_EQ(module, 10);
  const qreal ratio = window.window.effectiveDevicePixelRatio();
  for (int y = 0; y < matrix->size; ++y) {
    for (int x = 0; x < matrix->size; ++x) {
      const QPoint centre(int(((QrCode::kQuietZone + x) * module + module / 2) * ratio),
                          int(((QrCode::kQuietZone + y) * module + module / 2) * ratio));
      ASSERT_EQ(shot.pixelColor(centre) == QColor(Qt::black), matrix->dark(x, y)) << x << "," << y;
    }
  }
  // The quiet zone stays light all round.
  for (int i = 0; i < 330; i += 7) {
    EXPECT_EQ(shot.pixelColor(QPoint(int(i * ratio), int(5 * ratio))), QColor(Qt::white));
    EXPECT_EQ(shot.pixelColor(QPoint(int(5 * ratio), int(i * ratio))), QColor(Qt::white));
  }
}

}  // namespace
}  // namespace brindamel
